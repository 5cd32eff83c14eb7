// Reads and writes of pipes that stop giving or taking bytes: what a read says, and a write that
// never waits and never raises SIGPIPE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/pipe_io.h"

namespace quenda {
namespace {

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe() {
        close_reader();
        close_writer();
    }
    void close_reader() { close_end(0); }
    void close_writer() { close_end(1); }
    void close_end(int i) {
        if (ends[i] >= 0) ::close(ends[i]);
        ends[i] = -1;
    }
    int reader() const { return ends[0]; }
    int writer() const { return ends[1]; }
    int ends[2] = {-1, -1};
};

bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

TEST(PipeIo, ReadSaysBytesNothingYetAndTheEnd) {
    Pipe pipe;
    set_nonblocking(pipe.reader());
    char buffer[16];
    EXPECT_EQ(read_some(pipe.reader(), buffer).status, ReadResult::NoneYet);
    ASSERT_EQ(::write(pipe.writer(), "abc", 3), 3);
    wait_readable(pipe.reader());
    const ReadResult got = read_some(pipe.reader(), buffer);
    EXPECT_EQ(got.status, ReadResult::Bytes);
    EXPECT_EQ(std::string(buffer, got.size), "abc");
    pipe.close_writer();
    wait_readable(pipe.reader());
    EXPECT_EQ(read_some(pipe.reader(), buffer).status, ReadResult::End);
}

TEST(PipeIo, WriteIfRoomNeverWaitsAndRaisesNoSigpipe) {
    const std::string line = "a line\n";
    {
        SCOPED_TRACE("room: the text goes whole");
        Pipe pipe;
        EXPECT_EQ(write_if_room(pipe.writer(), line), line.size());
        char buffer[16];
        EXPECT_EQ(::read(pipe.reader(), buffer, sizeof buffer), static_cast<ssize_t>(line.size()));
    }
    {
        SCOPED_TRACE("a full pipe, and a text longer than a pipe takes whole: nothing goes");
        Pipe pipe;
        set_nonblocking(pipe.writer());
        const std::string filler(4096, 'x');
        while (::write(pipe.writer(), filler.data(), filler.size()) > 0) {}
        EXPECT_EQ(write_if_room(pipe.writer(), line), std::optional<std::size_t>(0));
        Pipe empty;
        EXPECT_EQ(write_if_room(empty.writer(), std::string(PIPE_BUF + 1, 'x')), std::optional<std::size_t>(0));
    }
    // Held back here, so that a SIGPIPE raised would show as pending instead of ending the test;
    // one that was pending before stays pending.
    sigset_t pipe_signal, old_mask;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    for (bool pending_before : {false, true}) {
        SCOPED_TRACE(pending_before ? "the reader is gone, a SIGPIPE pending before" : "the reader is gone");
        Pipe pipe;
        pipe.close_reader();
        if (pending_before) ::pthread_kill(::pthread_self(), SIGPIPE);
        EXPECT_EQ(write_if_room(pipe.writer(), line), std::nullopt);
        EXPECT_EQ(sigpipe_pending(), pending_before);
        timespec none{};
        while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(PipeIo, WriteWholeWaitsForANonBlockingPipeToTakeMore) {
    Pipe pipe;
    set_nonblocking(pipe.writer());
    const std::string text(1 << 20, 'y');  // many times what the pipe holds
    std::string read;
    std::thread reader([&read, fd = pipe.reader()] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) read.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(write_whole(pipe.writer(), text.data(), text.size()), text.size());
    pipe.close_writer();
    reader.join();
    EXPECT_EQ(read.size(), text.size());
    EXPECT_TRUE(read == text) << "the bytes differ";
}

}  // namespace
}  // namespace quenda
