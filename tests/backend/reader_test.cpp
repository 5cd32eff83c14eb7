// The two output readers, fed through real pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <random>

#include "backend/ready_line.h"
#include "plain_splitter.h"
#include "platform/utf8.h"
#include "support.h"

namespace quenda {
namespace {

using namespace quenda::test;
using namespace std::chrono_literals;

// Echo lines land in an in-memory file that the test reads back.
class EchoSink {
public:
    EchoSink() : fd_(::memfd_create("echo", MFD_CLOEXEC)) {}
    int fd() const { return fd_.get(); }
    std::string text() const {
        std::string out;
        char buffer[65536];
        ssize_t n;
        off_t offset = 0;
        while ((n = ::pread(fd_.get(), buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return out;
    }

private:
    UniqueFd fd_;
};

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Writes input into a pipe from another thread and returns the read end.
UniqueFd feed(std::string input) {
    auto pipe = make_pipe();
    EXPECT_TRUE(pipe.has_value());
    auto write_end = std::make_shared<UniqueFd>(std::move(pipe->second));
    std::thread([write_end, input = std::move(input)] {
        write_all(write_end->get(), input);
        write_end->reset();
    }).detach();
    return std::move(pipe->first);
}

// A real child stored under a launch id, as ensure_desktop_backend leaves it.
void store_child(DesktopBackendState& state, std::uint64_t launch_id, const char* program = "/bin/sleep") {
    SpawnOptions options;
    options.program = program;
    options.args = {"30"};
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    *state.process.lock() =
        std::make_shared<BackendChild>(BackendChild{.process = std::move(*child), .launch_id = launch_id});
}

struct Observed {
    std::string echo;                          // without the sync line
    std::optional<std::string> endpoint;       // while the stream is still open
    std::optional<std::string> after_the_end;  // once the reader has ended
};

// Runs a stdout reader on a pipe that stays open after the input: a sync line follows it, and once
// the sync line's echo is out, everything before it has been handled. So the stored endpoint is
// seen before the end of the stream clears it. Then the pipe is closed and the reader ends.
Observed observe_reader(const std::shared_ptr<DesktopBackendState>& state, std::uint64_t launch_id,
                        const std::string& input) {
    const std::string sync_echo = "[desktop-backend] --sync--\n";
    EchoSink sink;
    Observed seen;
    {
        EchoOutput echo(sink.fd());
        auto pipe = make_pipe();
        EXPECT_TRUE(pipe.has_value());
        std::thread reader([&, read_end = std::make_shared<UniqueFd>(std::move(pipe->first))] {
            read_backend_stdout(state, std::move(*read_end), launch_id, echo);
        });
        write_all(pipe->second.get(), input + "--sync--\n");
        EXPECT_TRUE(eventually([&] { return sink.text().ends_with(sync_echo); })) << "no echo of the sync line";
        seen.endpoint = stored_endpoint(*state);
        pipe->second.reset();
        reader.join();
        seen.after_the_end = stored_endpoint(*state);
    }
    seen.echo = sink.text();
    if (seen.echo.ends_with(sync_echo)) seen.echo.resize(seen.echo.size() - sync_echo.size());
    return seen;
}

struct StdoutCase {
    const char* name;
    std::string input;
    std::string echo;
    std::optional<std::string> endpoint;
};

TEST(StdoutReader, EchoesAndStoresLineByLine) {
    const std::string long_text(100000, 'x');
    const std::string accented = long_text + "\xc3\xa9" + long_text;
    const std::string long_ready = "{\"type\":\"ready\",\"endpoint\":\"e\",\"x\":\"" + long_text + "\"}";
    const std::size_t kept = kMaxBackendLine;
    auto pieces = [&](const std::string& line) {
        std::string echo;
        for (std::size_t at = 0; at < line.size(); at += kept)
            echo += "[desktop-backend] " + line.substr(at, kept) + "\n";
        return echo;
    };
    // clang-format off
    const StdoutCase cases[] = {
        {"ready object stored, not echoed", "{\"type\":\"ready\",\"wsEndpoint\":\"ws://a\"}\n", "", "ws://a"},
        {"ready array stored", "[\"ready\",\"http://e\",null,null,null]\n", "", "http://e"},
        {"ready type spelt with escapes stored", "{\"type\":\"\\u0072ead\\u0079\",\"endpoint\":\"esc\"}\n", "", "esc"},
        {"endpoint kept exactly", "{\"type\":\"ready\",\"endpoint\":\" http://sp \"}\n", "", " http://sp "},
        {"empty wsEndpoint stored", "{\"type\":\"ready\",\"wsEndpoint\":\"\",\"endpoint\":\"http://e\"}\n", "", ""},
        {"ready without endpoint stores nothing, echoes nothing", "{\"type\":\"ready\",\"pid\":3}\n", "", std::nullopt},
        {"later ready line replaces", "{\"type\":\"ready\",\"endpoint\":\"one\"}\n{\"type\":\"ready\",\"endpoint\":\"two\"}\n",
         "", "two"},
        {"other type echoed trimmed", "  {\"type\":\"log\",\"m\":1}  \r\n", "[desktop-backend] {\"type\":\"log\",\"m\":1}\n",
         std::nullopt},
        {"rejected record echoed", "{\"type\":\"ready\",\"pid\":-1,\"endpoint\":\"e\"}\n",
         "[desktop-backend] {\"type\":\"ready\",\"pid\":-1,\"endpoint\":\"e\"}\n", std::nullopt},
        {"blank and empty lines skipped", "\n   \n\r\n\t\nhello\n", "[desktop-backend] hello\n", std::nullopt},
        {"crlf and spaces trimmed before parsing", "  {\"type\":\"ready\",\"endpoint\":\"e\"}\r\n", "", "e"},
        {"invalid utf-8 skipped, reading goes on", "bad \xff line\n{\"type\":\"ready\",\"endpoint\":\"after\"}\nnext\n",
         "[desktop-backend] next\n", "after"},
        {"invalid byte after ascii words", std::string(40, 'a') + "\x80" + "\n", "", std::nullopt},
        {"unicode white space trimmed", "\xe3\x80\x80log line\xc2\xa0\n", "[desktop-backend] log line\n", std::nullopt},
        // A line longer than what is kept of one is echoed in pieces and never read as a record.
        {"line longer than what is kept", long_text + "\n", pieces(long_text), std::nullopt},
        {"long line trimmed at its two ends only", "  " + long_text + " \t\n",
         "[desktop-backend] " + long_text.substr(0, kept - 2) + "\n[desktop-backend] " + long_text.substr(kept - 2) + "\n",
         std::nullopt},
        {"invalid byte deep inside a long line: the rest of it is left out", long_text + "\xff" + long_text + "\nok\n",
         pieces(long_text.substr(0, kept)) + "[desktop-backend] ok\n", std::nullopt},
        {"valid multi-byte text in a long line", accented + "\n", pieces(accented), std::nullopt},
        {"a long ready line is no ready line", long_ready + "\n", pieces(long_ready), std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<DesktopBackendState>();
        store_child(*state, 1);
        Observed seen = observe_reader(state, 1, c.input);
        EXPECT_TRUE(seen.echo == c.echo) << seen.echo.size() << " bytes echoed, " << c.echo.size() << " expected";
        EXPECT_EQ(seen.endpoint, c.endpoint);
        EXPECT_EQ(seen.after_the_end, std::nullopt);  // its own child's endpoint goes with its stream
        stop_desktop_backend(*state);
    }
}

// The last line before the end of the stream, without a line feed, is read like any other: echoed,
// or taken as a ready line (and not echoed).
TEST(StdoutReader, LastLineWithoutALineFeed) {
    struct {
        const char* input;
        const char* echo;
        // clang-format off
    } cases[] = {
        {"first\n  last words ", "[desktop-backend] first\n[desktop-backend] last words\n"},
        {"first\n{\"type\":\"ready\",\"endpoint\":\"tail\"}", "[desktop-backend] first\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto state = std::make_shared<DesktopBackendState>();
        EchoSink sink;
        {
            EchoOutput echo(sink.fd());
            read_backend_stdout(state, feed(c.input), 0, echo);
        }
        EXPECT_EQ(sink.text(), c.echo);
    }
}

// The reader against a plain model of its rules, on a megabyte of random lines: line feeds,
// high bytes and invalid bytes land on every position of the reader's reads.
TEST(StdoutReader, MatchesItsRulesOnRandomLines) {
    const std::vector<std::string> pieces = {"a",        "bc",           " ",        "\t",   "\r",   "x",   "{", "[",
                                             "\xc3\xa9", "\xe2\x82\xac", "\xc2\xa0", "\xff", "\xc3", "\x80"};
    std::mt19937 random(20241214);
    std::string input;
    std::vector<std::string> lines;
    while (input.size() < (1u << 20)) {
        std::string line;
        std::size_t length = random() % 3 == 0 ? random() % 8 : random() % 300;
        while (line.size() < length) {
            // Mostly ASCII, so that both the plain and the checked paths run a lot.
            line += random() % 4 ? std::string(1, static_cast<char>('a' + random() % 26))
                                 : pieces[random() % pieces.size()];
        }
        lines.push_back(line);
        input += line + "\n";
    }
    std::string expected;
    for (const auto& raw : lines) {
        if (!is_valid_utf8(raw)) continue;
        std::string_view line = trim_unicode_whitespace_view(raw);
        if (line.empty()) continue;
        expected += "[desktop-backend] " + std::string(line) + "\n";
    }
    auto state = std::make_shared<DesktopBackendState>();
    EchoSink sink;
    {
        EchoOutput echo(sink.fd());
        read_backend_stdout(state, feed(input), 0, echo);
    }
    std::string got = sink.text();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// Writes input into a pipe from another thread in writes of the given sizes (repeated as needed),
// so that the reader's reads end in other places; returns the read end.
UniqueFd feed_in_writes(std::string input, std::vector<std::size_t> sizes) {
    auto pipe = make_pipe();
    EXPECT_TRUE(pipe.has_value());
    auto write_end = std::make_shared<UniqueFd>(std::move(pipe->second));
    std::thread([write_end, input = std::move(input), sizes = std::move(sizes)] {
        std::string_view rest = input;
        for (std::size_t i = 0; !rest.empty(); ++i) {
            const std::size_t size = std::min(rest.size(), sizes[i % sizes.size()]);
            write_all(write_end->get(), rest.substr(0, size));
            rest.remove_prefix(size);
        }
        write_end->reset();
    }).detach();
    return std::move(pipe->first);
}

// The echo the readers' rules give, written plainly: a line longer than what is kept comes in
// pieces (the splitter's plain rules); white space is trimmed at the two ends of a line; text
// that is not UTF-8 is left out from the piece where it shows to the end of its line; nothing
// is left of a blank line; on stdout a whole line that is a ready line is not echoed.
std::string echo_plainly(std::string_view input, std::string_view prefix, bool stdout_reader) {
    std::string echo;
    bool skipping = false, started = false;
    for (const auto& [bytes, part, ascii] : test::split_plainly(input, kMaxBackendLine)) {
        if (part == LinePart::Whole || part == LinePart::First) skipping = started = false;
        if (skipping) continue;
        if (!is_valid_utf8(bytes)) {
            skipping = true;
            continue;
        }
        std::string_view text = bytes;
        const std::string_view trimmed = trim_unicode_whitespace_view(text);
        const std::size_t lead = trimmed.empty() ? text.size() : static_cast<std::size_t>(trimmed.data() - text.data());
        const std::size_t trail = trimmed.empty() ? text.size() : text.size() - lead - trimmed.size();
        if (part == LinePart::Whole) {
            text = trimmed;
        } else {
            if (!started) text.remove_prefix(lead);
            if (part == LinePart::Last) text.remove_suffix(std::min(trail, text.size()));
        }
        if (text.empty()) continue;
        started = true;
        if (stdout_reader && part == LinePart::Whole) {
            auto record = parse_desktop_backend_ready_line(text);
            if (record && record->type == "ready") continue;
        }
        echo.append(prefix).append(text).push_back('\n');
    }
    return echo;
}

// The echo is byte for byte what those rules give, whatever the lines and wherever the reads of
// the pipe end: each input of the table goes to both readers, whole and in writes of odd sizes.
TEST(Readers, EchoIsByteForByteTheRules) {
    const std::string kept(kMaxBackendLine, 'k');
    auto lines_of = [](std::size_t count, auto line) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += line(i) + "\n";
        return text;
    };
    // Non-ASCII bytes and line feeds at every position of the reader's 16-byte steps, and across reads.
    std::string at_boundaries;
    for (std::size_t i = 0; at_boundaries.size() < (1u << 20); ++i) {
        std::string line(i % 131, static_cast<char>('a' + i % 26));
        if (i % 97 == 0) line += "\xc3\xa9";
        if (i % 389 == 0) line += "\xff";
        if (i % 53 == 0) line = " \t" + line + " \r";
        at_boundaries += line + "\n";
    }
    // One line that is not plain among thousands that are.
    auto among_plain = [&](std::string odd) {
        auto plain = [](std::size_t i) { return "plain line " + std::to_string(i) + " of a chatty backend"; };
        return lines_of(3000, plain) + odd + "\n" + lines_of(3000, plain);
    };
    struct {
        const char* name;
        std::string input;
        bool small;  // also fed a byte or two at a time
        // clang-format off
    } cases[] = {
        {"short lines past many chunks of the writer", lines_of(30000, [](std::size_t i) {
             return "line " + std::to_string(i) + std::string(i % 37, '.'); }), false},
        {"white space at the ends, carriage returns, Unicode spaces",
         "  a  \r\n\tb\t\n\xc2\xa0" "c\xe3\x80\x80\n \r\n\n   \nd\re\n", true},
        {"lines that are not UTF-8 among ASCII and UTF-8 ones",
         "ok\n\xc3\xa9t\xc3\xa9\nbad \xff byte\n\xc3\nafter\n\xe2\x82\xac\n", true},
        {"non-ASCII bytes at slice and group boundaries", at_boundaries, false},
        {"records: a ready line, a log record, a bracket", "{\"type\":\"ready\",\"endpoint\":\"e\"}\n"
         "{\"type\":\"log\"}\n[\"ready\",\"e\",null,null,null]\n[1,2]\n  {\"type\":\"ready\"}  \r\n", true},
        {"lines of exactly the kept length and one more", kept + "\n" + kept + "x\n" + " " + kept + "\n", false},
        {"a long line with characters at its cuts and spaces at its ends",
         "  " + kept.substr(0, kMaxBackendLine - 3) + "\xe2\x82\xac" + kept + "\xf0\x9f\x98\x80" + kept + "  \r\n", false},
        {"a long line not UTF-8 in its second piece", kept + "x\xff" + kept + "\nnext\n", false},
        {"a long line that is blank after its first piece", "x" + kept + std::string(kMaxBackendLine * 2, ' ') + "\n",
         false},
        {"a line longer than a read", std::string(3 << 20, 'r') + "\nshort\n", false},
        {"a ready line among plain lines", among_plain("{\"type\":\"ready\",\"endpoint\":\"e\"}"), false},
        {"a blank line among plain lines", among_plain(""), false},
        {"white space at one end of a line among plain lines", among_plain("end "), false},
        {"white space at the start of a line among plain lines", among_plain("\tstart"), false},
        {"a byte >= 0x80 inside a line among plain lines", among_plain("bad \xff byte"), false},
        {"a last line without a line feed", "first\n  last  ", true},
    };
    // clang-format on
    const std::vector<std::vector<std::size_t>> writes = {{1 << 30}, {4093, 17, 65543}, {1, 2}};
    for (const auto& c : cases) {
        for (const auto& sizes : writes) {
            if (sizes.front() < 4 && !c.small) continue;
            SCOPED_TRACE(std::string(c.name) + ", writes of " + std::to_string(sizes.front()) + " bytes first");
            EchoSink out_sink, err_sink;
            {
                EchoOutput out(out_sink.fd()), err(err_sink.fd());
                read_backend_stdout(std::make_shared<DesktopBackendState>(), feed_in_writes(c.input, sizes), 0, out);
                read_backend_stderr(feed_in_writes(c.input, sizes), err);
            }
            const std::string out_expected = echo_plainly(c.input, "[desktop-backend] ", true);
            const std::string err_expected = echo_plainly(c.input, "[desktop-backend:err] ", false);
            const std::string out_echo = out_sink.text(), err_echo = err_sink.text();
            EXPECT_TRUE(out_echo == out_expected)
                << "stdout: " << out_echo.size() << " bytes, " << out_expected.size()
                << " expected, first difference at "
                << std::mismatch(out_echo.begin(), out_echo.end(), out_expected.begin(), out_expected.end()).first -
                       out_echo.begin();
            EXPECT_TRUE(err_echo == err_expected)
                << "stderr: " << err_echo.size() << " bytes, " << err_expected.size()
                << " expected, first difference at "
                << std::mismatch(err_echo.begin(), err_echo.end(), err_expected.begin(), err_expected.end()).first -
                       err_echo.begin();
        }
    }
}

TEST(StderrReader, EchoesNonBlankLinesAndSkipsInvalidOnes) {
    EchoSink sink;
    {
        EchoOutput echo(sink.fd());
        read_backend_stderr(feed("warn: one\r\n\n   \nbad \xc0\xaf bytes\n  two  \nlast without newline"), echo);
    }
    EXPECT_EQ(
        sink.text(),
        "[desktop-backend:err] warn: one\n[desktop-backend:err] two\n[desktop-backend:err] last without newline\n");
}

TEST(Readers, SurviveAStderrNobodyReads) {
    // Echo into a pipe whose reader is gone: the write fails with EPIPE, and the SIGPIPE it
    // raises must not end this process. Both readers still read on to the end.
    auto sink = make_pipe();
    ASSERT_TRUE(sink);
    sink->first.reset();
    auto state = std::make_shared<DesktopBackendState>();
    store_child(*state, 1);
    {
        EchoOutput echo(sink->second.get());
        auto pipe = make_pipe();
        ASSERT_TRUE(pipe);
        std::thread reader([&, read_end = std::make_shared<UniqueFd>(std::move(pipe->first))] {
            read_backend_stdout(state, std::move(*read_end), 1, echo);
        });
        write_all(pipe->second.get(), "one\n{\"type\":\"ready\",\"endpoint\":\"e\"}\n");
        EXPECT_TRUE(eventually([&] { return stored_endpoint(*state) == "e"; })) << "the ready line after a failed echo";
        write_all(pipe->second.get(), "two\n");
        pipe->second.reset();
        reader.join();
        read_backend_stderr(feed("three\nfour\n"), echo);
    }
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    stop_desktop_backend(*state);
}

TEST(StdoutReader, EndOfStreamClearsOnlyItsOwnChildsEndpoint) {
    struct {
        const char* name;
        std::uint64_t stored_launch;
        std::uint64_t reader_launch;
        std::optional<std::string> left;
        // clang-format off
    } cases[] = {
        {"own child still stored", 7, 7, std::nullopt},
        // The newer child's endpoint is neither replaced by the old reader's ready line nor
        // cleared at the old reader's end.
        {"a newer child is stored", 8, 7, "ws://new"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<DesktopBackendState>();
        store_child(*state, c.stored_launch);
        if (c.stored_launch != c.reader_launch) *state->backend_endpoint.lock() = "ws://new";
        EchoSink sink;
        {
            EchoOutput echo(sink.fd());
            read_backend_stdout(state, feed("{\"type\":\"ready\",\"endpoint\":\"ws://old\"}\n"), c.reader_launch, echo);
        }
        EXPECT_EQ(stored_endpoint(*state), c.left);
        stop_desktop_backend(*state);
    }
}

// A reader that lags behind its pipe meets its ready line only after its child was reaped (and
// maybe replaced): it must neither store that endpoint nor let the endpoint wait hand it out.
TEST(StdoutReader, LaggingReaderNeverStoresADeadChildsEndpoint) {
    enum class Stored { Newer, Nothing, OwnEnded, OwnRunning };
    struct {
        const char* name;
        Stored stored;
        std::optional<std::string> endpoint;
        // clang-format off
    } cases[] = {
        {"a newer launch is stored", Stored::Newer, std::nullopt},
        {"no child is stored", Stored::Nothing, std::nullopt},
        {"its own launch is stored but has ended", Stored::OwnEnded, std::nullopt},
        {"its own launch runs", Stored::OwnRunning, "ws://old"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<DesktopBackendState>();
        if (c.stored == Stored::Newer) store_child(*state, 8);
        if (c.stored == Stored::OwnRunning) store_child(*state, 7);
        if (c.stored == Stored::OwnEnded) {
            store_child(*state, 7, "/bin/true");
            pid_t pid = *stored_child_pid(*state);
            ASSERT_TRUE(eventually([&] {
                for (const auto& child : children_of_self()) {
                    if (child.pid == pid) return child.state == 'Z';
                }
                return false;
            })) << "the child did not end";
        }
        Observed seen = observe_reader(state, 7, "{\"type\":\"ready\",\"wsEndpoint\":\"ws://old\"}\n");
        EXPECT_EQ(seen.endpoint, c.endpoint);
        EXPECT_EQ(seen.echo, "");
        if (c.stored == Stored::Newer) {
            // The wait finds the newer child running and no endpoint: it never answers the old one.
            auto answer = wait_for_desktop_backend_endpoint(*state, 50ms, 10ms, 10s,
                                                            [] { return std::expected<void, std::string>{}; });
            EXPECT_EQ(answer, std::unexpected(std::string("desktop backend endpoint not ready")));
        }
        stop_desktop_backend(*state);
    }
}

TEST(StdoutReader, BrokenLocksAreLeftAlone) {
    {
        SCOPED_TRACE("broken endpoint lock drops the endpoint");
        auto state = std::make_shared<DesktopBackendState>();
        store_child(*state, 5);
        state->backend_endpoint.break_lock();
        EchoSink sink;
        {
            EchoOutput echo(sink.fd());
            read_backend_stdout(state, feed("{\"type\":\"ready\",\"endpoint\":\"ws://e\"}\n"), 5, echo);
        }
        {
            auto lock = state->backend_endpoint.lock();
            EXPECT_TRUE(lock.broken());
            EXPECT_EQ(*lock, std::nullopt);
        }
        EXPECT_EQ(sink.text(), "");
        stop_desktop_backend(*state);
    }
    {
        SCOPED_TRACE("broken process lock: the checks of the child are skipped, the endpoint kept at the end");
        auto state = std::make_shared<DesktopBackendState>();
        store_child(*state, 5);
        state->process.break_lock();
        EchoSink sink;
        {
            EchoOutput echo(sink.fd());
            read_backend_stdout(state, feed("{\"type\":\"ready\",\"endpoint\":\"ws://e\"}\n"), 5, echo);
        }
        EXPECT_EQ(stored_endpoint(*state), "ws://e");
        // The broken lock leaves the child to us.
        auto lock = state->process.lock();
        (void)(*lock)->process.kill();
        (void)(*lock)->process.wait();
    }
}

}  // namespace
}  // namespace quenda
