#pragma once
// Reading and writing descriptors that may stop giving or taking bytes: pipes, terminals, the
// standard error a launcher hands us.
#include <signal.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quenda {

// The process's standard error.
inline constexpr int kStandardErrorFd = 2;

// Holds SIGPIPE back for this thread while it lives: a reader of ours that went away must not end
// the whole program (the write fails with EPIPE instead). A SIGPIPE raised meanwhile is taken off
// again before the mask is restored.
class SigpipeHeld {
public:
    SigpipeHeld();
    ~SigpipeHeld();
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_signal_;
    sigset_t old_mask_;
    bool was_pending_ = false;
};

// Makes reads of a descriptor that only we use return at once when there is nothing to read.
void set_nonblocking(int fd);

// What one read gave: `size` bytes, nothing for now (a non-blocking descriptor with nothing to
// read), or the end (of the stream, or an error: nothing more comes).
struct ReadResult {
    enum Status : unsigned char { Bytes, NoneYet, End };
    Status status;
    std::size_t size = 0;
};

// One read into `into`; interrupted reads are retried.
ReadResult read_some(int fd, std::span<char> into);

// Waits until the descriptor has something to read (or its end).
void wait_readable(int fd);

// Writes all bytes, waiting while the descriptor takes no more (a non-blocking one says so rather
// than waiting). On an error (nobody to tell) the rest is left: the result is what was written.
std::size_t write_whole(int fd, const char* data, std::size_t size);

// Writes `text` at once, if it is short enough to go into a pipe whole (PIPE_BUF) and the
// descriptor has room now; never waits and raises no SIGPIPE. The bytes written (0: none, it had
// no room or the text is longer), or none after an error.
std::optional<std::size_t> write_if_room(int fd, std::string_view text);

}  // namespace quenda
