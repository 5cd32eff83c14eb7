// A line on standard error on the way out: written when it goes at once, dropped when standard
// error would make the caller wait, and never a SIGPIPE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "platform/stderr_line.h"
#include "platform/unique_fd.h"
#include "tests/support/helpers.h"

namespace quenda {
namespace {

using quenda::testing::StderrTo;

// Fills what `fd` leads to through a second, non-blocking open file description, as a stalled
// reader leaves it; fd itself stays blocking. The bytes written.
std::size_t fill(int fd, bool socket) {
    const std::string chunk(512, 'x');
    std::size_t total = 0;
    if (socket) {
        ssize_t n;
        while ((n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0) total += static_cast<std::size_t>(n);
        return total;
    }
    const UniqueFd filler(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ssize_t n;
    while ((n = ::write(filler.get(), chunk.data(), chunk.size())) > 0) total += static_cast<std::size_t>(n);
    return total;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Writes the line with fd 2 on `fd`, and fails rather than hang when the write waits.
void write_line_on(int fd, std::string_view line) {
    StderrTo redirect(fd);
    auto done = std::async(std::launch::async, [line] { write_stderr_line_now(line); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the write waited";
}

TEST(StderrLine, WrittenWhenItGoesAtOnceAndDroppedWhenItWouldWait) {
    struct {
        const char* name;
        bool socket;
        bool full;
    } cases[] = {
        {"a pipe", false, false},
        {"a full pipe", false, true},
        {"a socket", true, false},
        {"a full socket", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC), 0);
        const UniqueFd reader(ends[0]);
        UniqueFd writer(ends[1]);
        const std::size_t filled = c.full ? fill(writer.get(), c.socket) : 0;
        write_line_on(writer.get(), "the line");
        EXPECT_EQ(::fcntl(writer.get(), F_GETFL) & O_NONBLOCK, 0) << "the shared description was made non-blocking";
        writer.reset();
        std::string text = read_all(reader.get());
        EXPECT_EQ(text.size(), filled + (c.full ? 0 : 9));
        if (!c.full) {
            EXPECT_EQ(text, "the line\n");
        }
    }
}

TEST(StderrLine, FileKeepsWhatItHoldsAndAGoneReaderRaisesNoSigpipe) {
    {
        SCOPED_TRACE("a file");
        const UniqueFd file(::memfd_create("stderr-line", MFD_CLOEXEC));
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(::write(file.get(), "before\n", 7), 7);
        write_line_on(file.get(), "after");
        std::string text(64, '\0');
        text.resize(static_cast<std::size_t>(::pread(file.get(), text.data(), text.size(), 0)));
        EXPECT_EQ(text, "before\nafter\n");
    }
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "a socket whose reader is gone" : "a pipe whose reader is gone");
        int ends[2];
        ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC), 0);
        UniqueFd(ends[0]).reset();
        const UniqueFd writer(ends[1]);
        sigset_t pipe_signal, old_mask, pending;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // Held back here, so that a SIGPIPE raised would show as pending instead of ending the test.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
        {
            StderrTo redirect(writer.get());
            write_stderr_line_now("nobody reads this");
        }
        sigpending(&pending);
        EXPECT_FALSE(sigismember(&pending, SIGPIPE));
        timespec none{};
        while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {}
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
}

}  // namespace
}  // namespace quenda
