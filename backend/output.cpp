#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "backend/backend.h"
#include "backend/ready_line.h"
#include "backend/text.h"

namespace quenda {
namespace {

// Bigger than a pipe's 64 KiB so one read empties it: with small reads the reader cannot keep
// up with a chatty backend (a third of cat's rate at 8 KiB).
constexpr std::size_t kReadBufferSize = 128 * 1024;
// Echo output is batched and written before the reader blocks; this caps the batch.
constexpr std::size_t kEchoFlushSize = 256 * 1024;

// Holds SIGPIPE back while it lives: a reader of our stderr that went away must not end the
// whole program. A SIGPIPE raised meanwhile is taken off again before the mask is restored.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal_, &old_mask_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            timespec none{};
            while (sigtimedwait(&pipe_signal_, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_signal_;
    sigset_t old_mask_;
    bool was_pending_ = false;
};

// Writes everything, or gives up on an error: there is nobody to tell. Callers hold a SigpipeGuard.
void write_whole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

class EchoBuffer {
public:
    explicit EchoBuffer(int fd) : fd_(fd), buffer_(kEchoFlushSize) {}
    ~EchoBuffer() { flush(); }

    void line(std::string_view prefix, std::string_view text) {
        std::size_t need = prefix.size() + text.size() + 1;
        if (used_ + need > buffer_.size()) {
            flush();
            if (need > buffer_.size()) buffer_.resize(need);
        }
        char* out = buffer_.data() + used_;
        std::memcpy(out, prefix.data(), prefix.size());
        std::memcpy(out + prefix.size(), text.data(), text.size());
        out[need - 1] = '\n';
        used_ += need;
    }

    // Whole lines only, so that lines of different writers never interleave mid-line.
    // A failed write is dropped: there is nobody to tell, and the reader keeps draining.
    void flush() {
        write_whole(fd_, buffer_.data(), used_);
        used_ = 0;
        // A very long line may have grown the buffer; do not keep that memory.
        if (buffer_.size() > kEchoFlushSize) {
            buffer_.resize(kEchoFlushSize);
            buffer_.shrink_to_fit();
        }
    }

private:
    int fd_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

// Splits the stream into lines (a last line without a line feed included) and hands each, with
// its line feed removed, to on_line(line, known_valid_utf8). Returns at the end of the stream or
// on a read error.
template <class OnLine>
void for_each_line(int fd, EchoBuffer& echo, OnLine on_line) {
    auto buffer = std::make_unique<char[]>(kReadBufferSize);  // too big for a thread's stack
    std::string partial;
    for (;;) {
        echo.flush();
        ssize_t n = ::read(fd, buffer.get(), kReadBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        std::string_view chunk(buffer.get(), static_cast<std::size_t>(n));
        // One check per chunk spares the per-line UTF-8 check for ordinary ASCII output.
        const bool ascii = text::is_ascii(chunk);
        while (!chunk.empty()) {
            const void* found = std::memchr(chunk.data(), '\n', chunk.size());
            if (found == nullptr) {
                partial.append(chunk);
                break;
            }
            std::size_t length = static_cast<const char*>(found) - chunk.data();
            if (partial.empty()) {
                on_line(chunk.substr(0, length), ascii);
            } else {
                partial.append(chunk.substr(0, length));
                on_line(std::string_view(partial), false);
                partial.clear();
            }
            chunk.remove_prefix(length + 1);
        }
    }
    if (!partial.empty()) on_line(std::string_view(partial), false);
}

}  // namespace

void write_backend_diagnostic(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    SigpipeGuard guard;
    write_whole(STDERR_FILENO, text.data(), text.size());
}

void read_backend_stdout(std::shared_ptr<DesktopBackendState> state, UniqueFd pipe, std::uint64_t launch_id,
                         int echo_fd) {
    {
        SigpipeGuard guard;
        EchoBuffer echo(echo_fd);
        for_each_line(pipe.get(), echo, [&](std::string_view raw, bool known_valid) {
            // A line that is not UTF-8 is skipped: stopping here would leave the pipe undrained and
            // the backend blocked on its next write.
            if (!known_valid && !text::is_valid_utf8(raw)) return;
            std::string_view line = text::trim_white_space(raw);
            if (line.empty()) return;
            if (line.front() != '{' && line.front() != '[') {
                echo.line("[desktop-backend] ", line);
                return;
            }
            auto record = parse_desktop_backend_ready_line(line);
            if (!record || record->type != "ready") {
                echo.line("[desktop-backend] ", line);
                return;
            }
            auto endpoint = ready_line_endpoint(*record);
            if (!endpoint) return;
            auto stored = state->backend_endpoint.lock();
            if (!stored.broken()) *stored = std::move(*endpoint);
        });
    }

    // End of stream. The endpoint is cleared only while this launch is still the stored child, and
    // under the process lock, so a child started meanwhile never loses its endpoint to us.
    {
        auto process = state->process.lock();
        if (!process.broken() && *process && (*process)->launch_id == launch_id) {
            auto endpoint = state->backend_endpoint.lock();
            if (!endpoint.broken()) endpoint->reset();
        }
    }
    pipe.reset();
    state.reset();
}

void read_backend_stderr(UniqueFd pipe, int echo_fd) {
    SigpipeGuard guard;
    EchoBuffer echo(echo_fd);
    for_each_line(pipe.get(), echo, [&](std::string_view raw, bool known_valid) {
        if (!known_valid && !text::is_valid_utf8(raw)) return;
        std::string_view line = text::trim_white_space(raw);
        if (!line.empty()) echo.line("[desktop-backend:err] ", line);
    });
}

}  // namespace quenda
