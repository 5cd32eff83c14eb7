// The two output readers, fed through real pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <random>

#include "platform/utf8.h"
#include "support.h"

namespace quenda {
namespace {

using namespace quenda::test;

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

// Writes input into a pipe from another thread and returns the read end.
UniqueFd feed(std::string input) {
    auto pipe = make_pipe();
    EXPECT_TRUE(pipe.has_value());
    auto write_end = std::make_shared<UniqueFd>(std::move(pipe->second));
    std::thread([write_end, input = std::move(input)] {
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(write_end->get(), input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        write_end->reset();
    }).detach();
    return std::move(pipe->first);
}

struct StdoutCase {
    const char* name;
    std::string input;
    std::string echo;
    std::optional<std::string> endpoint;
};

TEST(StdoutReader, EchoesAndStoresLineByLine) {
    const std::string long_text(100000, 'x');
    const StdoutCase cases[] = {
        {"ready object stored, not echoed", "{\"type\":\"ready\",\"wsEndpoint\":\"ws://a\"}\n", "", "ws://a"},
        {"ready array stored", "[\"ready\",\"http://e\",null,null,null]\n", "", "http://e"},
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
        {"last line without a line feed", "first\n{\"type\":\"ready\",\"endpoint\":\"tail\"}", "[desktop-backend] first\n",
         "tail"},
        {"line longer than the read buffer", long_text + "\n", "[desktop-backend] " + long_text + "\n", std::nullopt},
        {"invalid byte deep inside a long line", long_text + "\xff" + long_text + "\nok\n", "[desktop-backend] ok\n",
         std::nullopt},
        {"valid multi-byte text in a long line", long_text + "\xc3\xa9" + long_text + "\n",
         "[desktop-backend] " + long_text + "\xc3\xa9" + long_text + "\n", std::nullopt},
        {"invalid byte after ascii words", std::string(40, 'a') + "\x80" + "\n", "", std::nullopt},
        {"unicode white space trimmed", "\xe3\x80\x80log line\xc2\xa0\n", "[desktop-backend] log line\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<DesktopBackendState>();
        EchoSink echo;
        read_backend_stdout(state, feed(c.input), /*launch_id=*/0, echo.fd());
        EXPECT_EQ(echo.text(), c.echo);
        EXPECT_EQ(stored_endpoint(*state), c.endpoint);
    }
}

// The reader against a plain model of its rules, on a megabyte of random lines: line feeds,
// high bytes and invalid bytes land on every position of the reader's scan blocks and reads.
TEST(StdoutReader, MatchesItsRulesOnRandomLines) {
    const std::vector<std::string> pieces = {"a", "bc", " ", "\t", "\r", "x", "{", "[",
                                             "\xc3\xa9", "\xe2\x82\xac", "\xc2\xa0", "\xff", "\xc3", "\x80"};
    std::mt19937 random(20241214);
    std::string input;
    std::vector<std::string> lines;
    while (input.size() < (1u << 20)) {
        std::string line;
        std::size_t length = random() % 3 == 0 ? random() % 8 : random() % 300;
        while (line.size() < length) {
            // Mostly ASCII, so that both the plain and the checked paths run a lot.
            line += random() % 4 ? std::string(1, static_cast<char>('a' + random() % 26)) : pieces[random() % pieces.size()];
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
    EchoSink echo;
    read_backend_stdout(state, feed(input), 0, echo.fd());
    std::string got = echo.text();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(StderrReader, EchoesNonBlankLinesAndSkipsInvalidOnes) {
    EchoSink echo;
    read_backend_stderr(feed("warn: one\r\n\n   \nbad \xc0\xaf bytes\n  two  \nlast without newline"), echo.fd());
    EXPECT_EQ(echo.text(),
              "[desktop-backend:err] warn: one\n[desktop-backend:err] two\n[desktop-backend:err] last without newline\n");
}

TEST(Readers, SurviveAStderrNobodyReads) {
    // Echo into a pipe whose reader is gone: the write fails with EPIPE, and the SIGPIPE it
    // raises must not end this process. Both readers still drain to the end.
    auto sink = make_pipe();
    ASSERT_TRUE(sink);
    sink->first.reset();
    auto state = std::make_shared<DesktopBackendState>();
    read_backend_stdout(state, feed("one\n{\"type\":\"ready\",\"endpoint\":\"e\"}\ntwo\n"), 0, sink->second.get());
    read_backend_stderr(feed("three\nfour\n"), sink->second.get());
    EXPECT_EQ(stored_endpoint(*state), "e");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// A real child stored under a launch id, as ensure_desktop_backend leaves it.
void store_sleeping_child(DesktopBackendState& state, std::uint64_t launch_id) {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    *state.process.lock() = std::make_shared<BackendChild>(BackendChild{std::move(*child), launch_id});
}

TEST(StdoutReader, EndOfStreamClearsOnlyItsOwnChildsEndpoint) {
    struct {
        const char* name;
        std::uint64_t stored_launch;
        std::uint64_t reader_launch;
        bool cleared;
    } cases[] = {
        {"own child still stored", 7, 7, true},
        {"a newer child is stored", 8, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<DesktopBackendState>();
        store_sleeping_child(*state, c.stored_launch);
        EchoSink echo;
        read_backend_stdout(state, feed("{\"type\":\"ready\",\"endpoint\":\"ws://e\"}\n"), c.reader_launch, echo.fd());
        EXPECT_EQ(stored_endpoint(*state), c.cleared ? std::nullopt : std::optional<std::string>("ws://e"));
        stop_desktop_backend(*state);
    }
}

TEST(StdoutReader, BrokenLocksAreLeftAlone) {
    {
        SCOPED_TRACE("broken endpoint lock drops the endpoint");
        auto state = std::make_shared<DesktopBackendState>();
        state->backend_endpoint.break_lock();
        EchoSink echo;
        read_backend_stdout(state, feed("{\"type\":\"ready\",\"endpoint\":\"ws://e\"}\n"), 0, echo.fd());
        auto lock = state->backend_endpoint.lock();
        EXPECT_TRUE(lock.broken());
        EXPECT_EQ(*lock, std::nullopt);
        EXPECT_EQ(echo.text(), "");
    }
    {
        SCOPED_TRACE("broken process lock keeps the endpoint at the end");
        auto state = std::make_shared<DesktopBackendState>();
        store_sleeping_child(*state, 5);
        state->process.break_lock();
        EchoSink echo;
        read_backend_stdout(state, feed("{\"type\":\"ready\",\"endpoint\":\"ws://e\"}\n"), 5, echo.fd());
        EXPECT_EQ(stored_endpoint(*state), "ws://e");
        // The broken lock leaves the child to us.
        auto lock = state->process.lock();
        (void)(*lock)->process.kill();
        (void)(*lock)->process.wait();
    }
}

}  // namespace
}  // namespace quenda
