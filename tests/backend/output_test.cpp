// The backend's output through the real launch and readers, with the shell's stderr a full pipe,
// a pipe read at its own pace, or a sink for a line that never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "support.h"

namespace quenda {
namespace {

using namespace quenda::test;
using namespace std::chrono_literals;

constexpr EndpointWaitTimings kPatient{.timeout = 60s, .poll_interval = 10ms, .restart_spacing = 2s};

// Reads a pipe on a thread of its own into a string, until every write end is closed.
class PipeReader {
public:
    explicit PipeReader(UniqueFd fd) : fd_(std::move(fd)), thread_([this] { run(); }) {}
    ~PipeReader() { thread_.join(); }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    void run() {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) return;
            std::lock_guard lock(mutex_);
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    UniqueFd fd_;
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

const std::string kDroppedNote = " lines of backend output were dropped while standard error took no more";

std::uint64_t dropped_in(const std::string& text) {
    std::uint64_t dropped = 0;
    const std::string note = kDroppedNote + "\n";
    for (auto at = text.find(note); at != std::string::npos; at = text.find(note, at + 1)) {
        auto start = text.rfind("[desktop-backend] ", at);
        dropped += std::stoull(text.substr(start + 18, at - start - 18));
    }
    return dropped;
}

// Reads the pipe that the shell's stderr points at until everything queued for it has come out,
// so that none of it reaches the test's own stderr afterwards. A numbered marker line follows the
// queue; while the queue is full a marker is dropped like any line, so another one follows until
// the last one written has come out.
void drain_standard_error(int pipe) {
    ::fcntl(pipe, F_SETFL, O_NONBLOCK);
    std::string text;
    int markers = 0;
    auto marker = [](int i) { return "-- end of the echo " + std::to_string(i) + " --\n"; };
    EXPECT_TRUE(eventually(
        [&] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(pipe, buffer, sizeof buffer)) > 0;) {
                text.append(buffer, static_cast<std::size_t>(n));
                if (text.size() > 4096) text.erase(0, text.size() - 4096);
            }
            if (markers > 0 && text.ends_with(marker(markers))) return true;
            const std::string next = marker(++markers);
            write_backend_diagnostic(next.substr(0, next.size() - 1));
            return false;
        },
        300s))
        << "the echo queued for stderr did not come out";
}

// The shell's stderr is a pipe that nobody reads (a launcher, a stuck journal): the ready line
// still gets through, and once stderr takes more, one line says how much echo was dropped.
TEST(Output, ReadyLineNeverWaitsForStderr) {
    FakeBackend backend("flood");
    // 36 MB on each stream: more than the echo queue's 16 MiB can hold, however little it keeps
    // beside a line's text.
    ScopedEnv lines("FAKE_FLOOD_LINES", "2000000");
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    auto state = std::make_shared<DesktopBackendState>();
    std::string text;
    {
        StderrTo full(pipe->second.get());
        auto endpoint = get_desktop_backend_endpoint(state, backend.context, kPatient);
        ASSERT_TRUE(endpoint) << endpoint.error();
        EXPECT_TRUE(endpoint->starts_with("ws://127.0.0.1:9/flood?pid="));
        // Now stderr takes more.
        ::fcntl(pipe->first.get(), F_SETFL, O_NONBLOCK);
        EXPECT_TRUE(eventually(
            [&] {
                char buffer[65536];
                for (ssize_t n; (n = ::read(pipe->first.get(), buffer, sizeof buffer)) > 0;) {
                    text.append(buffer, static_cast<std::size_t>(n));
                }
                return dropped_in(text) > 0;
            },
            300s))
            << "no line said how many lines were dropped";
    }
    stop_desktop_backend(*state);
}

// A chatty logger writes two-byte lines one write at a time while the shell's stderr is a pipe
// nobody reads: what the echo queue holds in memory stays near its 16 MiB cap, however little of
// each read is text.
TEST(Output, EchoQueueMemoryStaysNearItsCapForTinyWrites) {
    FakeBackend backend("chatty");
    ScopedEnv lines("FAKE_CHATTY_LINES", "400000");
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    // The cap, the readers' own buffers and what a sanitizer adds to what the queue holds (shadow
    // memory, redzones); far below the gigabytes the queue took when each tiny read held a buffer.
#if defined(__SANITIZE_THREAD__)
    constexpr long kBoundKib = 192 * 1024;
#else
    constexpr long kBoundKib = 64 * 1024;
#endif
    auto state = std::make_shared<DesktopBackendState>();
    {
        StderrTo unread(pipe->second.get());
        reset_peak_rss();
        const long before = status_kib("VmRSS:");
        ASSERT_GT(before, 0);
        auto grown = [&] { return status_kib("VmHWM:") - before; };
        ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
        // The ready line comes after the last of the lines; stop early once the bound is passed.
        EXPECT_TRUE(eventually([&] { return stored_endpoint(*state) || grown() > kBoundKib; }, 300s))
            << "no ready line";
        EXPECT_TRUE(stored_endpoint(*state));
        EXPECT_LT(grown(), kBoundKib) << "the shell's peak RSS grew by " << grown() / 1024 << " MiB";
        stop_desktop_backend(*state);
        drain_standard_error(pipe->first.get());
    }
}

struct Tally {
    std::size_t whole = 0;
    std::size_t mixed = 0;
    std::uint64_t dropped = 0;
};

// The complete lines echoed by the two-streams backend: "<stream> <i> <n> " and n times "x".
Tally tally(const std::string& text, std::size_t lines) {
    Tally t;
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with(kDroppedNote) || line.starts_with("[desktop-backend] orphan guard")) continue;
        std::istringstream fields(line);
        std::string prefix, stream, payload;
        std::size_t index = 0, length = 0;
        fields >> prefix >> stream >> index >> length;
        std::getline(fields, payload);
        bool ok = ((prefix == "[desktop-backend]" && stream == "out") ||
                   (prefix == "[desktop-backend:err]" && stream == "err")) &&
                  index < lines && length == (index * 7919) % 4000 && line.size() < PIPE_BUF &&
                  payload == (length == 0 ? "" : " " + std::string(length, 'x'));
        ++(ok ? t.whole : t.mixed);
    }
    t.dropped = dropped_in(text);
    return t;
}

// Both readers echo to the same stderr, a pipe read at its own pace: every line of up to
// PIPE_BUF bytes arrives whole, never mixed with a line of the other stream. A stderr that a
// launcher left non-blocking says when it takes no more instead of making the writer wait; the
// echo then waits for it itself: no line is cut, and what is dropped is counted.
TEST(Output, EchoedLinesOfBothStreamsNeverMix) {
    constexpr std::size_t kLines = 20000;
    for (bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking ? "non-blocking stderr" : "blocking stderr");
        FakeBackend backend("two-streams");
        ScopedEnv lines("FAKE_LINES", std::to_string(kLines));
        auto pipe = make_pipe();
        ASSERT_TRUE(pipe);
        if (non_blocking) {
            ASSERT_EQ(::fcntl(pipe->second.get(), F_SETFL, O_NONBLOCK), 0);
        }
        auto state = std::make_shared<DesktopBackendState>();
        Tally seen;
        {
            PipeReader reader(std::move(pipe->first));
            UniqueFd write_end = std::move(pipe->second);  // closed before the reader is joined
            StderrTo echo(write_end.get());
            auto endpoint = get_desktop_backend_endpoint(state, backend.context, kPatient);
            ASSERT_TRUE(endpoint) << endpoint.error();
            // The ready line comes after every line of both streams, and the echo keeps their order.
            EXPECT_TRUE(eventually(
                [&] {
                    seen = tally(reader.text(), kLines);
                    return seen.whole + seen.mixed + seen.dropped >= 2 * kLines;
                },
                60s))
                << seen.whole << " whole lines, " << seen.mixed << " mixed, " << seen.dropped << " dropped";
        }
        EXPECT_EQ(seen.mixed, 0u) << "lines mixed or cut on the way to stderr";
        EXPECT_EQ(seen.whole + seen.dropped, 2 * kLines);
        stop_desktop_backend(*state);
    }
}

// A backend prints a gigabyte without a line feed: what the shell keeps stays small, and the
// ready line after it still gets through.
TEST(Output, ALineWithoutEndKeepsMemoryFlat) {
    FakeBackend backend("blob-line");
    UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto state = std::make_shared<DesktopBackendState>();
    {
        StderrTo quiet(devnull.get());
        reset_peak_rss();
        const long before = status_kib("VmRSS:");
        auto endpoint = get_desktop_backend_endpoint(state, backend.context, {.timeout = 600s, .poll_interval = 10ms});
        ASSERT_TRUE(endpoint) << endpoint.error();
        EXPECT_TRUE(endpoint->starts_with("ws://127.0.0.1:9/blob?pid="));
        const long peak = status_kib("VmHWM:");
        ASSERT_GT(before, 0);
        // Far below the line's size (a kept line costs twice the 1 GiB); the margin leaves room
        // for what a sanitizer keeps of freed buffers.
        EXPECT_LT(peak - before, 256 * 1024) << "the shell's peak RSS grew by " << (peak - before) / 1024 << " MiB";
    }
    stop_desktop_backend(*state);
}

}  // namespace
}  // namespace quenda
