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

#include "platform/child_process.h"
#include "platform/pipe_io.h"

namespace quenda {
namespace {

// The read end and the write end.
std::pair<UniqueFd, UniqueFd> new_pipe() {
    auto pipe = make_pipe();
    EXPECT_TRUE(pipe.has_value());
    return pipe ? std::move(*pipe) : std::pair<UniqueFd, UniqueFd>{};
}

bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

TEST(PipeIo, ReadSaysBytesNothingYetAndTheEnd) {
    auto [reader, writer] = new_pipe();
    // A non-blocking read end lets read_some report NoneYet on an empty pipe instead of waiting
    // for bytes.
    set_nonblocking(reader.get());
    char buffer[16];
    EXPECT_EQ(read_some(reader.get(), buffer).status, ReadResult::NoneYet);
    ASSERT_EQ(::write(writer.get(), "abc", 3), 3);
    wait_readable(reader.get());
    const ReadResult got = read_some(reader.get(), buffer);
    EXPECT_EQ(got.status, ReadResult::Bytes);
    EXPECT_EQ(std::string(buffer, got.size), "abc");
    // Closing the only write end makes the next read reach end of file, which read_some reports as
    // End rather than NoneYet.
    writer.reset();
    wait_readable(reader.get());
    EXPECT_EQ(read_some(reader.get(), buffer).status, ReadResult::End);
}

TEST(PipeIo, WriteIfRoomNeverWaitsAndRaisesNoSigpipe) {
    const std::string line = "a line\n";
    {
        SCOPED_TRACE("room: the text goes whole");
        auto [reader, writer] = new_pipe();
        EXPECT_EQ(write_if_room(writer.get(), line), line.size());
        char buffer[16];
        EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), static_cast<ssize_t>(line.size()));
    }
    {
        SCOPED_TRACE("a full pipe, and a text longer than a pipe takes whole: nothing goes");
        auto [reader, writer] = new_pipe();
        set_nonblocking(writer.get());
        const std::string filler(4096, 'x');
        // The writer is non-blocking, so this loop ends when a write fails because the pipe is
        // full.
        while (::write(writer.get(), filler.data(), filler.size()) > 0) {}
        // A full pipe gives 0, not nullopt, so "no room now" stays apart from "the reader is
        // gone".
        EXPECT_EQ(write_if_room(writer.get(), line), std::optional<std::size_t>(0));
        auto [empty_reader, empty_writer] = new_pipe();
        // POSIX keeps a pipe write whole only up to PIPE_BUF bytes, so PIPE_BUF + 1 bytes can
        // never go whole, even into an empty pipe.
        EXPECT_EQ(write_if_room(empty_writer.get(), std::string(PIPE_BUF + 1, 'x')), std::optional<std::size_t>(0));
    }
    // Held back here, so that a SIGPIPE raised would show as pending instead of ending the test;
    // one that was pending before stays pending.
    sigset_t pipe_signal, old_mask;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // old_mask keeps the thread's mask, which is restored after the loop.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    for (bool pending_before : {false, true}) {
        SCOPED_TRACE(pending_before ? "the reader is gone, a SIGPIPE pending before" : "the reader is gone");
        auto [reader, writer] = new_pipe();
        reader.reset();
        // pthread_kill aims at this thread, where the blocked SIGPIPE stays pending.
        if (pending_before) ::pthread_kill(::pthread_self(), SIGPIPE);
        EXPECT_EQ(write_if_room(writer.get(), line), std::nullopt);
        EXPECT_EQ(sigpipe_pending(), pending_before);
        timespec none{};
        // A zero timeout clears every pending SIGPIPE without waiting, so each round starts with
        // none.
        while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(PipeIo, WriteWholeWaitsForANonBlockingPipeToTakeMore) {
    auto [reader, writer] = new_pipe();
    set_nonblocking(writer.get());
    const std::string text(1 << 20, 'y');  // many times what the pipe holds
    std::string read;
    // The drain reads until end of file, which comes only when writer.reset closes the write end.
    // Without this thread, write_whole could never finish a megabyte into a pipe that holds far
    // less.
    std::thread drain([&read, fd = reader.get()] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) read.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(write_whole(writer.get(), text.data(), text.size()), text.size());
    writer.reset();
    drain.join();
    EXPECT_EQ(read.size(), text.size());
    // Comparing with == keeps a megabyte of text out of the failure message.
    EXPECT_TRUE(read == text) << "the bytes differ";
}

}  // namespace
}  // namespace quenda
