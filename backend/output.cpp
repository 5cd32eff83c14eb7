#include "backend/output.h"

#include <emmintrin.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "backend/backend.h"
#include "backend/ready_line.h"
#include "platform/cat.h"
#include "platform/utf8.h"

namespace quenda {
namespace {

// Half of what the stdout pipe holds (the launch asks for a large pipe): the backend goes on
// writing into the other half while a read is handled. With small reads or pipes the reader
// spends its time waking up rather than reading.
constexpr std::size_t kStdoutReadSize = static_cast<std::size_t>(kBackendStdoutPipeSize) / 2;
constexpr std::size_t kStderrReadSize = 64 * 1024;
// A reader hands its echo lines over in batches of about this size, and after each read: few
// enough to wake the writer seldom.
constexpr std::size_t kEchoBatchSize = 1024 * 1024;
// Written buffers kept for the producers' next batches; more are freed.
constexpr std::size_t kSpareBuffers = 4;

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
            while (sigtimedwait(&pipe_signal_, nullptr, &none) == SIGPIPE) {}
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

// Waits until the descriptor takes more: a non-blocking one says EAGAIN when it is full.
void wait_writable(int fd) {
    pollfd room{fd, POLLOUT, 0};
    while (::poll(&room, 1, -1) < 0 && errno == EINTR) {}
}

// Writes all pieces, waiting while the descriptor takes no more. On an error (nobody to tell)
// the rest is left: the result is what was not written.
std::size_t write_pieces(int fd, iovec* pieces, std::size_t count) {
    std::size_t first = 0;
    while (first < count) {
        const int n_pieces = static_cast<int>(std::min<std::size_t>(count - first, IOV_MAX));
        ssize_t n = ::writev(fd, pieces + first, n_pieces);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_writable(fd);
                continue;
            }
            break;
        }
        auto left = static_cast<std::size_t>(n);
        while (first < count && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
        if (left > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return first;
}

void write_whole(int fd, const char* data, std::size_t size) {
    iovec piece{const_cast<char*>(data), size};
    write_pieces(fd, &piece, 1);
}

bool plain(char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; }

// One reader's echo lines on their way to the echo output, written straight into the buffer:
// this runs once per line of a chatty backend.
class EchoBatch {
public:
    EchoBatch(EchoOutput& output, std::string_view prefix) : output_(output), prefix_size_(prefix.size()) {
        std::memcpy(prefix_, prefix.data(), std::min(prefix.size(), sizeof prefix_));
        make_room(0);
    }
    ~EchoBatch() { flush(); }
    EchoBatch(const EchoBatch&) = delete;
    EchoBatch& operator=(const EchoBatch&) = delete;

    void line(std::string_view text) {
        char* out = room_for(text.size() + 1);
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\n';
        done(text.size() + 1);
    }

    // A plain line of a read with its line feed (`size` bytes), copied in 16-byte blocks: the read
    // has room past its end, and the batch past what is used.
    void line_as_read(const char* line, std::size_t size) {
        char* out = room_for(size);
        for (std::size_t i = 0; i < size; i += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i)));
        }
        done(size);
    }

    void flush() {
        if (used_ == 0) return;
        lines_.resize(used_);
        output_.submit(lines_);
        used_ = 0;
        make_room(0);
    }

private:
    // Where a line of `size` bytes goes, after the prefix.
    char* room_for(std::size_t size) {
        if (lines_.size() - used_ < sizeof prefix_ + size + kSlack) {
            flush();
            make_room(size);
        }
        char* out = lines_.data() + used_;
        // The whole prefix block in one fixed-size copy; the line overwrites what lies past the prefix.
        std::memcpy(out, prefix_, sizeof prefix_);
        return out + prefix_size_;
    }
    void done(std::size_t size) {
        used_ += prefix_size_ + size;
        if (used_ >= kEchoBatchSize) flush();
    }
    // Room for a batch and one more line, left uninitialised: it is written before it is read.
    void make_room(std::size_t size) {
        lines_.resize_and_overwrite(kEchoBatchSize + std::max(size, kMaxBackendLine + 1) + sizeof prefix_ + kSlack,
                                    [](char*, std::size_t n) { return n; });
    }

    static constexpr std::size_t kSlack = 16;

    EchoOutput& output_;
    char prefix_[32] = {};
    std::size_t prefix_size_;
    std::string lines_;
    std::size_t used_ = 0;
};

std::string_view trim_start(std::string_view text) {
    std::string_view kept = trim_unicode_whitespace_view(text);
    return kept.empty() ? kept : text.substr(static_cast<std::size_t>(kept.data() - text.data()));
}

std::string_view trim_end(std::string_view text) {
    std::string_view kept = trim_unicode_whitespace_view(text);
    return kept.empty() ? kept : text.substr(0, static_cast<std::size_t>(kept.data() + kept.size() - text.data()));
}

// What of a line, or of a piece of a long line, is echoed: white space is trimmed at the ends of
// the line, and text that is not UTF-8 is left out (of a long line, everything from the piece
// where that shows). Empty: nothing.
class EchoText {
public:
    std::string_view operator()(std::string_view raw, LinePart part, bool ascii) {
        if (part == LinePart::Whole || part == LinePart::First) {
            skipping_ = false;
            started_ = false;
        }
        if (skipping_) return {};
        if (!ascii && !is_valid_utf8(raw)) {
            skipping_ = true;
            return {};
        }
        if (part == LinePart::Whole) return trim_unicode_whitespace_view(raw);
        std::string_view text = started_ ? raw : trim_start(raw);
        if (part == LinePart::Last) text = trim_end(text);
        if (!text.empty()) started_ = true;
        return text;
    }

private:
    bool skipping_ = false;
    bool started_ = false;  // a piece of this line has been echoed
};

// The usual log line: ASCII, nothing to trim, short enough to keep, and (where records are read)
// no record. It is echoed as it is.
bool plain_line(std::string_view line, bool records) {
    return !line.empty() && line.size() <= kMaxBackendLine && plain(line.front()) && plain(line.back()) &&
           !(records && (line.front() == '{' || line.front() == '['));
}

// Of the 64 bytes at `at`: bit k of `feeds` is set when byte k is a line feed, of `high` when it
// is 0x80 or more.
struct Masks {
    std::uint64_t feeds;
    std::uint64_t high;
};
Masks masks_of(const char* at) {
    const __m128i feed = _mm_set1_epi8('\n');
    Masks m{0, 0};
    for (int k = 0; k < 4; ++k) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k));
        m.feeds |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed))))
                   << (16 * k);
        m.high |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(bytes))) << (16 * k);
    }
    return m;
}

// Reads the pipe to its end (or to a read error), handing each line or piece that needs more than
// an echo to on_line and each read's echo lines to the echo output before reading on. The plain
// lines of a read, nearly all lines of a chatty backend, are echoed in one pass over the read;
// everything else goes through the splitter.
template <class OnLine>
void read_lines(int fd, std::size_t read_size, EchoBatch& echo, bool records, OnLine on_line) {
    // Room past the end: reads look at 64 bytes at a time, and lines are copied in blocks of 16.
    auto buffer = std::make_unique_for_overwrite<char[]>(read_size + 64);
    const char* data = buffer.get();
    LineSplitter splitter;
    for (;;) {
        ssize_t got = ::read(fd, buffer.get(), read_size);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (got == 0) break;
        const auto n = static_cast<std::size_t>(got);
        const std::string_view block(data, n);
        std::size_t line_start = 0;
        if (!splitter.at_line_start()) {
            // The end of a line that began in an earlier read.
            const void* feed = std::memchr(data, '\n', n);
            line_start = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - data) + 1 : n;
            splitter.feed(block.substr(0, line_start), on_line);
        }
        bool line_high = false;  // a byte >= 0x80 in the line so far
        for (std::size_t group = line_start; group < n; group += 64) {
            Masks m = masks_of(data + group);
            if (n - group < 64) {
                const std::uint64_t inside = (std::uint64_t{1} << (n - group)) - 1;
                m.feeds &= inside;
                m.high &= inside;
            }
            for (; m.feeds != 0; m.feeds &= m.feeds - 1) {
                const auto bit = static_cast<unsigned>(__builtin_ctzll(m.feeds));
                const std::size_t feed = group + bit;
                // High bytes of this line within this group: from its start (or the group's) to its feed.
                const std::uint64_t from = line_start > group ? (std::uint64_t{1} << (line_start - group)) - 1 : 0;
                line_high = line_high || (m.high & ((std::uint64_t{1} << bit) - 1) & ~from) != 0;
                const std::string_view line = block.substr(line_start, feed - line_start);
                if (!line_high && plain_line(line, records)) {
                    echo.line_as_read(line.data(), line.size() + 1);
                } else {
                    splitter.feed(block.substr(line_start, feed + 1 - line_start), on_line);
                }
                line_start = feed + 1;
                line_high = false;
            }
            if (line_start < group + 64) {
                const std::uint64_t from = line_start > group ? (std::uint64_t{1} << (line_start - group)) - 1 : 0;
                line_high = line_high || (m.high & ~from) != 0;
            }
        }
        // A line that goes on in the next read.
        splitter.feed(block.substr(std::min(line_start, n)), on_line);
        echo.flush();
    }
    splitter.finish(on_line);
    echo.flush();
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

EchoOutput::EchoOutput(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        direct_ = true;
    }
}

EchoOutput::~EchoOutput() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void EchoOutput::submit(std::string& lines) {
    if (lines.empty()) return;
    if (direct_) {
        std::lock_guard lock(mutex_);
        SigpipeGuard guard;
        write_whole(fd_, lines.data(), lines.size());
        lines.clear();
        return;
    }
    std::size_t keep = lines.size();
    {
        // What the queue holds is counted by the capacity of its buffers: a small batch in a large
        // buffer holds the whole buffer.
        std::lock_guard lock(mutex_);
        std::size_t room = capacity_ > queued_bytes_ ? capacity_ - queued_bytes_ : 0;
        std::string* last = pending_.empty() ? nullptr : &pending_.back();
        if (last && last->capacity() - last->size() >= lines.size()) {
            last->append(lines);  // into room the queue holds already
        } else if (lines.capacity() <= room) {
            queued_bytes_ += lines.capacity();
            pending_.push_back(std::move(lines));
            lines.clear();
            if (!spare_.empty()) {
                lines.swap(spare_.back());  // the producer goes on with a written buffer
                spare_.pop_back();
            }
        } else {
            // Whole lines only, in a buffer of their size: up to the last line feed that fits.
            std::size_t feed = room > 0 ? std::string_view(lines).substr(0, room).rfind('\n') : std::string_view::npos;
            keep = feed == std::string_view::npos ? 0 : feed + 1;
            if (keep > 0) {
                pending_.push_back(lines.substr(0, keep));
                queued_bytes_ += pending_.back().capacity();
            }
        }
    }
    if (keep < lines.size()) {
        auto dropped = static_cast<std::uint64_t>(
            std::count(lines.begin() + static_cast<std::ptrdiff_t>(keep), lines.end(), '\n'));
        std::lock_guard lock(mutex_);
        dropped_ += dropped;
    }
    lines.clear();
    wake_.notify_one();
}

void EchoOutput::line(std::string_view text) {
    std::string lines;
    lines.reserve(text.size() + 1);
    lines.append(text);
    lines.push_back('\n');
    {
        // With nothing queued, a short line goes out at once when the descriptor has room for it
        // (a line of up to PIPE_BUF bytes then never waits): in order, and there when the caller
        // goes on.
        std::lock_guard lock(mutex_);
        pollfd room{fd_, POLLOUT, 0};
        if (!direct_ && queued_bytes_ == 0 && dropped_ == 0 && lines.size() <= PIPE_BUF && ::poll(&room, 1, 0) == 1 &&
            (room.revents & POLLOUT) != 0) {
            SigpipeGuard guard;
            ssize_t n;
            while ((n = ::write(fd_, lines.data(), lines.size())) < 0 && errno == EINTR) {}
            // A non-blocking descriptor may still take less: the writer finishes the line.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
            if (n > 0) lines.erase(0, static_cast<std::size_t>(n));
            if (lines.empty()) return;
        }
    }
    submit(lines);
}

void EchoOutput::run() {
    // A reader of ours that went away must not end the whole program: the write fails with EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::vector<std::string> writing;
    std::size_t writing_bytes = 0;
    std::vector<iovec> pieces;
    for (;;) {
        std::uint64_t dropped = 0;
        {
            std::unique_lock lock(mutex_);
            queued_bytes_ -= writing_bytes;
            for (std::string& written : writing) {
                if (spare_.size() == kSpareBuffers) break;
                written.clear();
                spare_.push_back(std::move(written));
            }
            writing.clear();
            wake_.wait(lock, [&] { return !pending_.empty() || dropped_ > 0 || stopping_; });
            if (pending_.empty() && dropped_ == 0) return;  // stopping, and everything is out
            writing.swap(pending_);
            writing_bytes = 0;
            for (const std::string& batch : writing) writing_bytes += batch.capacity();
            dropped = std::exchange(dropped_, 0);
        }
        // All batches in as few calls as the system allows.
        pieces.clear();
        for (std::string& batch : writing) pieces.push_back({batch.data(), batch.size()});
        const std::size_t written = write_pieces(fd_, pieces.data(), pieces.size());
        if (written < pieces.size()) {
            // Nobody to tell now: the lines not written are counted with the dropped ones.
            std::uint64_t lost = 0;
            for (std::size_t i = written; i < pieces.size(); ++i) {
                const char* data = static_cast<const char*>(pieces[i].iov_base);
                lost += static_cast<std::uint64_t>(std::count(data, data + pieces[i].iov_len, '\n'));
            }
            std::lock_guard lock(mutex_);
            dropped_ += lost;
        }
        if (dropped > 0) {
            std::string note = cat("[desktop-backend] ", dropped,
                                   " lines of backend output were dropped while standard error took no more\n");
            write_whole(fd_, note.data(), note.size());
        }
    }
}

EchoOutput& EchoOutput::standard_error() {
    // Never destroyed: the process may end while the writer waits for standard error.
    static EchoOutput* output = new EchoOutput(STDERR_FILENO);
    return *output;
}

void write_backend_diagnostic(std::string_view line) { EchoOutput::standard_error().line(line); }

void read_backend_stdout(std::shared_ptr<DesktopBackendState> state, UniqueFd pipe, std::uint64_t launch_id,
                         EchoOutput& echo_output) {
    {
        EchoBatch echo(echo_output, "[desktop-backend] ");
        EchoText echo_text;
        read_lines(pipe.get(), kStdoutReadSize, echo, true, [&](std::string_view raw, LinePart part, bool ascii) {
            // A line that is not UTF-8 is skipped: stopping here would leave the pipe undrained and
            // the backend blocked on its next write.
            std::string_view line = echo_text(raw, part, ascii);
            if (line.empty()) return;
            // Only a whole line is read as a record; the pieces of a long one are only echoed.
            if (part == LinePart::Whole && (line.front() == '{' || line.front() == '[')) {
                if (auto record = parse_desktop_backend_ready_line(line); record && record->type == "ready") {
                    if (auto endpoint = ready_line_endpoint(*record))
                        store_endpoint(*state, launch_id, std::move(*endpoint));
                    return;
                }
            }
            echo.line(line);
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

void read_backend_stderr(UniqueFd pipe, EchoOutput& echo_output) {
    EchoBatch echo(echo_output, "[desktop-backend:err] ");
    EchoText echo_text;
    read_lines(pipe.get(), kStderrReadSize, echo, false, [&](std::string_view raw, LinePart part, bool ascii) {
        std::string_view line = echo_text(raw, part, ascii);
        if (!line.empty()) echo.line(line);
    });
}

}  // namespace quenda
