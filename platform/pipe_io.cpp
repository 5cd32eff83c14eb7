/*
 * These helpers wrap raw descriptor calls: interrupted calls are retried, and EAGAIN becomes
 * either "nothing yet" or a poll wait. write_if_room checks for room with a zero-timeout poll and
 * writes with SIGPIPE held back. write_whole may wait without bound, while write_if_room never
 * does.
 */
#include "platform/pipe_io.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quenda {

SigpipeHeld::SigpipeHeld() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal_, &old_mask_);
    sigset_t pending;
    sigpending(&pending);
    // This is recorded so that the destructor cannot take away a SIGPIPE that was already pending
    // before.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeHeld::~SigpipeHeld() {
    if (!was_pending_) {
        timespec none{};
        // A zero timeout makes each call return at once; the loop clears every SIGPIPE raised
        // while it was held.
        while (::sigtimedwait(&pipe_signal_, nullptr, &none) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

ReadResult read_some(int fd, std::span<char> into) {
    for (;;) {
        const ssize_t got = ::read(fd, into.data(), into.size());
        if (got > 0) return {ReadResult::Bytes, static_cast<std::size_t>(got)};
        if (got == 0) return {ReadResult::End};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadResult::NoneYet};
        // Any other error is reported as End: the caller stops reading.
        return {ReadResult::End};
    }
}

namespace {

void wait_for(int fd, short events) {
    pollfd what{fd, events, 0};
    // An infinite timeout is used; a hang-up or error wakes it too, and the next write then fails.
    while (::poll(&what, 1, -1) < 0 && errno == EINTR) {}
}

}  // namespace

void wait_readable(int fd) { wait_for(fd, POLLIN); }

std::size_t write_whole(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(fd, POLLOUT);
                continue;
            }
            // Any other error stops the loop, so the result counts only the bytes before it.
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    return written;
}

std::optional<std::size_t> write_if_room(int fd, std::string_view text) {
    // A line of up to PIPE_BUF bytes into a pipe that has room never waits.
    if (text.size() > PIPE_BUF) return 0;
    pollfd room{fd, POLLOUT, 0};
    // A zero timeout means no wait: a full pipe or an error without POLLOUT gives 0.
    if (::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) return 0;
    SigpipeHeld held;
    ssize_t n;
    while ((n = ::write(fd, text.data(), text.size())) < 0 && errno == EINTR) {}
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

}  // namespace quenda
