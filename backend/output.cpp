#include <emmintrin.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "backend/backend.h"
#include "backend/ready_line.h"
#include "platform/utf8.h"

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
//
// One SSE2 pass over each read finds the line feeds and notes which lines hold a byte >= 0x80;
// pure-ASCII lines (the usual log line) then need no UTF-8 check. That is cheaper than a memchr
// per line plus a separate pass for the check.
template <class OnLine>
void for_each_line(int fd, EchoBuffer& echo, OnLine on_line) {
    auto buffer = std::make_unique<char[]>(kReadBufferSize);  // too big for a thread's stack
    std::string partial;  // the start of a line that continues in the next read
    for (;;) {
        echo.flush();
        ssize_t n = ::read(fd, buffer.get(), kReadBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        const char* data = buffer.get();
        const auto size = static_cast<std::size_t>(n);
        std::size_t line_start = 0;
        bool line_high = false;  // a byte >= 0x80 seen since line_start
        auto end_line = [&](std::size_t end) {
            std::string_view piece(data + line_start, end - line_start);
            if (partial.empty()) {
                on_line(piece, !line_high);
            } else {
                partial.append(piece);
                on_line(std::string_view(partial), false);
                partial.clear();
            }
            line_start = end + 1;
            line_high = false;
        };

        // 64 bytes per round: bit k of feeds/high stands for byte i + k.
        std::size_t i = 0;
        const __m128i line_feed = _mm_set1_epi8('\n');
        auto masks = [&](const char* at, std::uint64_t& high) {
            std::uint64_t feeds = 0;
            high = 0;
            for (int k = 0; k < 4; ++k) {
                __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k));
                feeds |= static_cast<std::uint64_t>(
                             static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, line_feed))))
                         << (16 * k);
                high |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(block))) << (16 * k);
            }
            return feeds;
        };
        for (; i + 64 <= size; i += 64) {
            std::uint64_t high;
            std::uint64_t feeds = masks(data + i, high);
            while (feeds != 0) {
                unsigned bit = static_cast<unsigned>(__builtin_ctzll(feeds));
                unsigned from = line_start > i ? static_cast<unsigned>(line_start - i) : 0;  // <= bit
                std::uint64_t in_line = ((std::uint64_t{1} << bit) - 1) & ~((std::uint64_t{1} << from) - 1);
                if ((high & in_line) != 0) line_high = true;
                end_line(i + bit);
                feeds &= feeds - 1;
            }
            unsigned from = line_start > i ? static_cast<unsigned>(line_start - i) : 0;  // <= 64
            if (from < 64 && (high >> from) != 0) line_high = true;
        }
        for (; i < size; ++i) {
            auto c = static_cast<unsigned char>(data[i]);
            if (c == '\n') {
                end_line(i);
            } else if (c >= 0x80) {
                line_high = true;
            }
        }
        if (line_start < size) partial.append(data + line_start, size - line_start);
    }
    if (!partial.empty()) on_line(std::string_view(partial), false);
}

// Stores a ready line's endpoint only while this reader's launch is the stored child and still
// runs: a reader that lags behind its pipe must never hand out the endpoint of a child that has
// been reaped or replaced meanwhile. Process lock first, then the endpoint lock; with the process
// lock broken the check is skipped.
void store_endpoint(DesktopBackendState& state, std::uint64_t launch_id, std::string endpoint) {
    auto process = state.process.lock();
    if (!process.broken()) {
        if (!*process || (*process)->launch_id != launch_id) return;
        auto status = (*process)->process.try_wait();
        if (!status || status->has_value()) return;
    }
    auto stored = state.backend_endpoint.lock();
    if (!stored.broken()) *stored = std::move(endpoint);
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
            if (!known_valid && !is_valid_utf8(raw)) return;
            std::string_view line = trim_unicode_whitespace_view(raw);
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
            if (auto endpoint = ready_line_endpoint(*record)) store_endpoint(*state, launch_id, std::move(*endpoint));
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
        if (!known_valid && !is_valid_utf8(raw)) return;
        std::string_view line = trim_unicode_whitespace_view(raw);
        if (!line.empty()) echo.line("[desktop-backend:err] ", line);
    });
}

}  // namespace quenda
