#include "backend/output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "backend/backend.h"
#include "backend/ready_line.h"
#include "platform/cat.h"
#include "platform/utf8.h"

namespace quenda {
namespace {
// Written chunks kept for the producers' next lines; more are freed.
constexpr std::size_t kSpareChunks = 32;
// The writer's buffer: a chunk of short lines in one call, and room for the longest line kept.
constexpr std::size_t kGatherSize = 256 * 1024;
}  // namespace

// A buffer that queued echo lines point into: read into by a reader, or holding copied text.
struct EchoBlock {
    explicit EchoBlock(std::size_t size) {
        bytes.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });  // filled before it is read
    }
    explicit EchoBlock(std::string&& text) : bytes(std::move(text)) {}
    char* data() { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
    bool contains(const char* p) const { return p >= bytes.data() && p < bytes.data() + bytes.size(); }

    std::string bytes;
    std::size_t queued = 0;  // queued chunks that point into it; under the output's lock
};

// One echo line: where its text lies (with the line feed that ends it) and which of the
// output's prefixes goes before it.
struct EchoLine {
    const char* text;
    std::uint32_t size;
    std::uint32_t prefix;
};

// Echo lines that the writer takes at once.
struct EchoChunk {
    static constexpr std::size_t kLines = 1024;

    std::size_t count = 0;
    std::vector<std::shared_ptr<EchoBlock>> blocks;  // what the texts lie in
    std::size_t counted = 0;                         // memory counted for it while queued
    EchoLine lines[kLines];

    std::size_t memory() const { return sizeof(EchoChunk) + blocks.capacity() * sizeof(blocks[0]); }
    bool holds(const EchoBlock* block) const {
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
            if (it->get() == block) return true;
        }
        return false;
    }
    EchoBlock* block_of(const void* text) const {
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
            if ((*it)->contains(static_cast<const char*>(text))) return it->get();
        }
        return nullptr;
    }
    void clear() {
        count = 0;
        blocks.clear();
    }
};

// One producer's lines on their way to an echo output, gathered in chunks of its own and handed
// over together: a reader hands over its lines once per read.
class EchoLines {
public:
    // prefix: text that lives as long as the program.
    EchoLines(EchoOutput& output, std::string_view prefix) : output_(output) {
        std::lock_guard lock(output_.mutex_);
        prefix_ = output_.prefix_index(prefix);
    }
    ~EchoLines() {
        submit(true);
        std::lock_guard lock(output_.mutex_);
        for (auto& chunk : own_) {
            if (output_.spare_.size() == kSpareChunks) break;
            output_.spare_.push_back(std::move(chunk));
        }
    }
    EchoLines(const EchoLines&) = delete;
    EchoLines& operator=(const EchoLines&) = delete;

    // A line whose text is followed by its line feed (`size` counts it, at most kMaxBackendLine
    // + 1) in `block`. This runs once per line of a chatty backend.
    [[gnu::always_inline]] void add(const char* text, std::size_t size, const std::shared_ptr<EchoBlock>& block) {
        if (next_ == end_ || block.get() != holding_) [[unlikely]]
            room_for(block);
        *next_++ = {text, static_cast<std::uint32_t>(size), prefix_};
    }

    // Hands the lines over. The writer is woken when `wake` says so, or once much is queued.
    void submit(bool wake) {
        bool notify = false;
        {
            std::lock_guard lock(output_.mutex_);
            if (chunk_) {
                chunk_->count = static_cast<std::size_t>(next_ - chunk_->lines);
                if (chunk_->count > 0) full_.push_back(std::move(chunk_));
            }
            if (!chunk_) next_ = end_ = nullptr;
            for (auto& chunk : full_) {
                if (!output_.admit(chunk)) own_.push_back(std::move(chunk));
            }
            full_.clear();
            // Enough chunks to go on with, from those written.
            while (own_.size() < kOwnChunks && !output_.spare_.empty()) {
                own_.push_back(std::move(output_.spare_.back()));
                output_.spare_.pop_back();
            }
            if (output_.direct_) output_.write_queued();
            notify = !output_.queue_.empty() && (wake || output_.held_ >= output_.capacity_ / 16);
        }
        if (notify) output_.wake_.notify_one();
    }

    // No queued line points into the block: it may be filled again.
    bool unqueued(const EchoBlock& block) {
        std::lock_guard lock(output_.mutex_);
        return output_.unqueued(block);
    }

private:
    // Chunks gathered before they are handed over, between two reads.
    static constexpr std::size_t kBatchChunks = 8;
    static constexpr std::size_t kOwnChunks = kBatchChunks + 1;

    // A chunk with room for a line, holding `block`.
    [[gnu::noinline]] void room_for(const std::shared_ptr<EchoBlock>& block) {
        if (next_ == end_) {
            if (chunk_) {
                chunk_->count = EchoChunk::kLines;
                full_.push_back(std::move(chunk_));
            }
            if (full_.size() >= kBatchChunks) submit(false);
            if (!own_.empty()) {
                chunk_ = std::move(own_.back());
                own_.pop_back();
            } else {
                std::lock_guard lock(output_.mutex_);
                chunk_ = output_.spare_chunk();
            }
            chunk_->clear();
            next_ = chunk_->lines;
            end_ = chunk_->lines + EchoChunk::kLines;
        }
        if (!chunk_->holds(block.get())) chunk_->blocks.push_back(block);
        holding_ = block.get();
    }

    EchoOutput& output_;
    std::uint32_t prefix_;
    std::unique_ptr<EchoChunk> chunk_;  // being filled: its lines up to next_ (count is set on the way out)
    EchoLine* next_ = nullptr;
    EchoLine* end_ = nullptr;
    EchoBlock* holding_ = nullptr;                  // the block of the last line
    std::vector<std::unique_ptr<EchoChunk>> full_;  // filled, not handed over yet
    std::vector<std::unique_ptr<EchoChunk>> own_;   // empty, to fill next
};

namespace {

// Half of what the stdout pipe holds (the launch asks for a large pipe): the backend goes on
// writing into the other half while a read is handled. With small reads or pipes the reader
// spends its time waking up rather than reading.
constexpr std::size_t kStdoutReadSize = static_cast<std::size_t>(kBackendStdoutPipeSize) / 2;
constexpr std::size_t kStderrReadSize = 64 * 1024;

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

// Writes all bytes, waiting while the descriptor takes no more. On an error (nobody to tell) the
// rest is left: the result is what was written.
std::size_t write_whole(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_writable(fd);
                continue;
            }
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    return written;
}

bool plain(char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; }

// One reader's echo: it reads into blocks that its echo lines point into, so that a line is
// echoed from where it was read. A block is filled again once no queued line points into it.
class ReaderEcho {
public:
    ReaderEcho(EchoOutput& output, std::string_view prefix, std::size_t read_size)
        : lines_(output, prefix), read_size_(read_size) {}
    ~ReaderEcho() { flush(true); }
    ReaderEcho(const ReaderEcho&) = delete;
    ReaderEcho& operator=(const ReaderEcho&) = delete;

    // Where the next read goes: after the last read while its block has room for a whole read.
    std::span<char> room() {
        if (!block_ || block_->size() - used_ < read_size_) {
            flush(false);
            block_ = fresh(read_blocks_, 2 * read_size_);
            used_ = 0;
        }
        return {block_->data() + used_, read_size_};
    }
    void read(std::size_t n) { used_ += n; }

    // A line of the last read with its line feed (`size` counts it), echoed from the block.
    void as_read(const char* text, std::size_t size) { lines_.add(text, size, block_); }

    // A line, or a piece of a long one. Text of the last read that ends a line is echoed from the
    // block: the byte after it (white space trimmed off, or its line feed) becomes its line feed.
    // Anything else is copied.
    void line(std::string_view text, LinePart part) {
        if ((part == LinePart::Whole || part == LinePart::Last) && block_->contains(text.data())) {
            const_cast<char&>(text.data()[text.size()]) = '\n';
            lines_.add(text.data(), text.size() + 1, block_);
            return;
        }
        if (!copies_ || copies_->size() - copied_ < text.size() + 1) {
            flush(false);
            copies_ = fresh(copy_blocks_, std::max(kCopyBlockSize, text.size() + 1));
            copied_ = 0;
        }
        char* out = copies_->data() + copied_;
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\n';
        copied_ += text.size() + 1;
        lines_.add(out, text.size() + 1, copies_);
    }

    // Hands the lines over to the echo output; wake: the writer writes them now.
    void flush(bool wake) { lines_.submit(wake); }

private:
    static constexpr std::size_t kCopyBlockSize = 4 * kMaxBackendLine;
    // Enough to read on while the writer writes what the others hold.
    static constexpr std::size_t kKeptBlocks = 4;

    // A block to fill: one of ours that no queued line points into any more, or a new one. Called
    // after a flush, so that no line of ours that is not queued points into one.
    std::shared_ptr<EchoBlock> fresh(std::vector<std::shared_ptr<EchoBlock>>& blocks, std::size_t size) {
        for (auto& block : blocks) {
            if (block->size() >= size && lines_.unqueued(*block)) return block;
        }
        if (blocks.size() == kKeptBlocks) blocks.erase(blocks.begin());  // the queue frees it once written
        blocks.push_back(std::make_shared<EchoBlock>(size));
        return blocks.back();
    }

    EchoLines lines_;
    std::size_t read_size_;
    std::shared_ptr<EchoBlock> block_;  // the last read went into it
    std::size_t used_ = 0;
    std::shared_ptr<EchoBlock> copies_;
    std::size_t copied_ = 0;
    std::vector<std::shared_ptr<EchoBlock>> read_blocks_;
    std::vector<std::shared_ptr<EchoBlock>> copy_blocks_;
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

// The usual log line: nothing to trim, short enough to keep, and (where records are read) no
// record. It is echoed as it is, once it is known to be ASCII.
bool plain_line(std::string_view line, bool records) {
    return !line.empty() && line.size() <= kMaxBackendLine && plain(line.front()) && plain(line.back()) &&
           !(records && (line.front() == '{' || line.front() == '['));
}

// What a reader looks at in one go: stays in the first-level cache.
constexpr std::size_t kSlice = 16 * 1024;

// Bit k is set when at[k] is a line feed, for the 64 bytes at `at`.
inline std::uint64_t feed_mask(const char* at) {
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    auto mask16 = [&](int k) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at) + k);
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed))));
    };
    return mask16(0) | mask16(1) << 16 | mask16(2) << 32 | mask16(3) << 48;
#else
    std::uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= static_cast<std::uint64_t>(at[k] == '\n') << k;
    return mask;
#endif
}

// Reads the pipe to its end (or to a read error), handing each line or piece that needs more than
// an echo to on_line and each read's echo lines to the echo output before reading on. The plain
// lines of a read, nearly all lines of a chatty backend, are echoed where they were read, with no
// work but finding their ends; everything else goes through the splitter.
template <class OnLine>
void read_lines(int fd, ReaderEcho& echo, bool records, OnLine on_line) {
    // The echo writer is woken when this reader is about to wait for the pipe or has a block's
    // worth queued, not after every small read: a wake-up costs more than a few lines. It is not
    // put off longer: a writer that starts late has to catch up with a full queue, and under load
    // it may not get there before the queue is full.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    LineSplitter splitter;
    for (;;) {
        const std::span<char> room = echo.room();
        ssize_t got = ::read(fd, room.data(), room.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                echo.flush(true);
                pollfd more{fd, POLLIN, 0};
                while (::poll(&more, 1, -1) < 0 && errno == EINTR) {}
                continue;
            }
            break;
        }
        if (got == 0) break;
        const auto n = static_cast<std::size_t>(got);
        echo.read(n);
        const char* data = room.data();
        const std::string_view block(data, n);
        std::size_t start = 0;
        if (!splitter.at_line_start()) {
            // The end of a line that began in an earlier read.
            const void* feed = std::memchr(data, '\n', n);
            start = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - data) + 1 : n;
            splitter.feed(block.substr(0, start), on_line);
        }
        // The read in slices that stay in the first-level cache from the look for bytes >= 0x80 to
        // the look for line ends: a mask of the line feeds of 64 bytes, then one step per line, since
        // lines are short (a call per line that looks for its end costs more than the line). A line
        // that starts after the last slice with a byte >= 0x80 and ends in a slice without one is
        // ASCII; only other lines need a check of their own.
        auto other = [&](std::size_t feed) __attribute__((noinline)) {
            splitter.feed(block.substr(start, feed + 1 - start), on_line);
        };
        std::size_t ascii_from = start;
        bool slice_ascii = true;
        auto at_feed = [&](std::size_t feed) __attribute__((always_inline)) {
            const std::string_view line(data + start, feed - start);
            if (plain_line(line, records) && ((slice_ascii && start >= ascii_from) || is_ascii(line))) [[likely]] {
                echo.as_read(line.data(), line.size() + 1);
            } else {
                other(feed);
            }
            start = feed + 1;
        };
        for (std::size_t slice = start; slice < n; slice += kSlice) {
            const std::size_t size = std::min(kSlice, n - slice);
            slice_ascii = is_ascii(block.substr(slice, size));
            if (!slice_ascii) ascii_from = slice + size;
            for (std::size_t group = slice; group + 64 <= slice + size; group += 64) {
                for (std::uint64_t feeds = feed_mask(data + group); feeds != 0; feeds &= feeds - 1) {
                    at_feed(group + static_cast<std::size_t>(__builtin_ctzll(feeds)));
                }
            }
        }
        // Line feeds after the last whole group of the read.
        while (start < n) {
            const void* found = std::memchr(data + start, '\n', n - start);
            if (!found) break;
            at_feed(static_cast<std::size_t>(static_cast<const char*>(found) - data));
        }
        // A line that goes on in the next read.
        if (start < n) splitter.feed(block.substr(start), on_line);
        echo.flush(false);
    }
    splitter.finish(on_line);
    echo.flush(true);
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

bool EchoOutput::unqueued(const EchoBlock& block) const { return block.queued == 0; }

std::uint32_t EchoOutput::prefix_index(std::string_view prefix) {
    for (std::uint32_t i = 0; i < prefix_count_; ++i) {
        if (prefixes_[i] == prefix) return i;
    }
    if (prefix_count_ == prefixes_.size()) std::abort();  // a few prefixes, fixed in the code
    prefixes_[prefix_count_] = prefix;
    return prefix_count_++;
}

EchoOutput::Chunk EchoOutput::spare_chunk() {
    if (spare_.empty()) return std::make_unique_for_overwrite<EchoChunk>();  // lines are written before read
    Chunk chunk = std::move(spare_.back());
    spare_.pop_back();
    return chunk;
}

bool EchoOutput::admit(Chunk& chunk) {
    if (chunk->count == 0) return false;
    // A chunk of a few lines joins the last queued one, where that has room: a reader that gets a
    // line per read must not hold a chunk per line.
    const bool few = chunk->count <= EchoChunk::kLines / 4;
    if (!(few && !queue_.empty() && queue_.back()->count + chunk->count <= EchoChunk::kLines)) {
        std::size_t cost = chunk->memory();
        for (const auto& block : chunk->blocks) {
            if (block->queued == 0) cost += block->bytes.capacity();
        }
        if (held_ + cost <= capacity_) {
            for (const auto& block : chunk->blocks) ++block->queued;
            held_ += cost;
            chunk->counted = chunk->memory();
            queue_.push_back(std::move(chunk));
            return true;
        }
    }
    admit_lines(*chunk);
    chunk->clear();
    return false;
}

// Line by line onto the end of the queue, each while what it adds to the held memory fits.
void EchoOutput::admit_lines(EchoChunk& chunk) {
    for (std::size_t i = 0; i < chunk.count; ++i) {
        EchoBlock* block = chunk.block_of(chunk.lines[i].text);
        if (!block) continue;  // every text lies in a block of the chunk
        EchoChunk* last = queue_.empty() ? nullptr : queue_.back().get();
        const bool new_chunk = !last || last->count == EchoChunk::kLines;
        std::size_t cost = new_chunk ? sizeof(EchoChunk) : 0;
        const bool new_hold = new_chunk || !last->holds(block);
        if (new_hold) {
            cost += sizeof(std::shared_ptr<EchoBlock>) * 2;  // room the list of held blocks may grow by
            if (block->queued == 0) cost += block->bytes.capacity();
        }
        if (held_ + cost > capacity_) {
            ++dropped_;
            continue;
        }
        if (new_chunk) {
            queue_.push_back(spare_chunk());
            last = queue_.back().get();
            last->clear();
            last->counted = last->memory();
            held_ += last->counted;
        }
        if (new_hold) {
            for (const auto& held : chunk.blocks) {
                if (held.get() == block) last->blocks.push_back(held);
            }
            if (block->queued++ == 0) held_ += block->bytes.capacity();
            held_ = held_ - last->counted + last->memory();
            last->counted = last->memory();
        }
        last->lines[last->count++] = chunk.lines[i];
    }
}

void EchoOutput::release(Chunk chunk, std::vector<std::shared_ptr<EchoBlock>>& unheld) {
    for (auto& block : chunk->blocks) {
        if (--block->queued == 0) held_ -= block->bytes.capacity();
        unheld.push_back(std::move(block));  // freed, if it is the last reference, after the lock
    }
    held_ -= chunk->counted;
    chunk->clear();
    if (spare_.size() < kSpareChunks) spare_.push_back(std::move(chunk));
}

std::string EchoOutput::dropped_note(std::uint64_t dropped) {
    return cat("[desktop-backend] ", dropped,
               " lines of backend output were dropped while standard error took no more\n");
}

// The lines go out gathered in the writer's buffer, a call per buffer: a descriptor that copies
// what it takes (a pipe, a terminal, a file) does one copy per call, not one per prefix and line.
std::uint64_t EchoOutput::write_chunk(const EchoChunk& chunk) {
    if (gather_.empty()) gather_.resize_and_overwrite(kGatherSize, [](char*, std::size_t n) { return n; });
    std::size_t used = 0;
    // Lines that did not go out whole: those in the buffer from the first byte not written, and
    // those from line `next` on.
    auto lost = [&](std::size_t written, std::size_t next) {
        return static_cast<std::uint64_t>(std::count(gather_.data() + written, gather_.data() + used, '\n') +
                                          static_cast<std::ptrdiff_t>(chunk.count - next));
    };
    for (std::size_t i = 0; i < chunk.count; ++i) {
        const EchoLine& line = chunk.lines[i];
        const std::string_view prefix = prefixes_[line.prefix];
        // A line stays in one call where it fits: lines of others that write to the same
        // descriptor come between calls, never into a line.
        if (used + prefix.size() + line.size > gather_.size()) {
            if (std::size_t written = write_whole(fd_, gather_.data(), used); written < used) return lost(written, i);
            used = 0;
        }
        std::memcpy(gather_.data() + used, prefix.data(), prefix.size());
        used += prefix.size();
        if (line.size > gather_.size() - used) {
            // A line longer than the buffer goes out from where it is.
            if (std::size_t written = write_whole(fd_, gather_.data(), used); written < used) return lost(written, i);
            used = 0;
            if (write_whole(fd_, line.text, line.size) < line.size) return lost(0, i);
            continue;
        }
        std::memcpy(gather_.data() + used, line.text, line.size);
        used += line.size;
    }
    if (std::size_t written = write_whole(fd_, gather_.data(), used); written < used) return lost(written, chunk.count);
    return 0;
}

void EchoOutput::write_queued() {
    SigpipeGuard guard;
    std::vector<std::shared_ptr<EchoBlock>> unheld;
    for (auto& chunk : queue_) {
        dropped_ += write_chunk(*chunk);
        release(std::move(chunk), unheld);
    }
    queue_.clear();
    if (dropped_ > 0) {
        const std::string note = dropped_note(std::exchange(dropped_, 0));
        write_whole(fd_, note.data(), note.size());
    }
}

void EchoOutput::admit_or_spare(Chunk& chunk) {
    if (!admit(chunk) && spare_.size() < kSpareChunks) spare_.push_back(std::move(chunk));
    chunk.reset();
}

void EchoOutput::queue_lines(std::string&& lines) {
    if (lines.back() != '\n') lines.push_back('\n');
    auto block = std::make_shared<EchoBlock>(std::move(lines));
    const char* data = block->data();
    Chunk chunk;
    for (std::size_t start = 0; start < block->size();) {
        if (!chunk) {
            chunk = spare_chunk();
            chunk->clear();
            chunk->blocks.push_back(block);
        }
        const auto* feed = static_cast<const char*>(std::memchr(data + start, '\n', block->size() - start));
        const auto end = static_cast<std::size_t>(feed - data) + 1;
        if (end - start <= std::numeric_limits<std::uint32_t>::max()) {
            chunk->lines[chunk->count++] = {data + start, static_cast<std::uint32_t>(end - start), 0};
        } else {
            ++dropped_;  // no diagnostic is that long
        }
        start = end;
        if (chunk->count == EchoChunk::kLines) admit_or_spare(chunk);
    }
    if (chunk) admit_or_spare(chunk);
    if (direct_) write_queued();
}

void EchoOutput::submit(std::string& lines) {
    if (lines.empty()) return;
    {
        std::lock_guard lock(mutex_);
        queue_lines(std::move(lines));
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
        std::lock_guard lock(mutex_);
        // With nothing queued, a short line goes out at once when the descriptor has room for it
        // (a line of up to PIPE_BUF bytes then never waits): in order, and there when the caller
        // goes on.
        pollfd room{fd_, POLLOUT, 0};
        if (!direct_ && held_ == 0 && dropped_ == 0 && lines.size() <= PIPE_BUF && ::poll(&room, 1, 0) == 1 &&
            (room.revents & POLLOUT) != 0) {
            SigpipeGuard guard;
            ssize_t n;
            while ((n = ::write(fd_, lines.data(), lines.size())) < 0 && errno == EINTR) {}
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
            if (n > 0) lines.erase(0, static_cast<std::size_t>(n));
            if (lines.empty()) return;
        }
        // What the descriptor did not take (a non-blocking one may take less) goes behind
        // everything queued, and before any other line: the writer finishes the line.
        queue_lines(std::move(lines));
    }
    wake_.notify_one();
}

void EchoOutput::run() {
    // A reader of ours that went away must not end the whole program: the write fails with EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::vector<Chunk> writing;
    std::vector<std::shared_ptr<EchoBlock>> unheld;  // blocks of written chunks, freed outside the lock
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0 || stopping_; });
        if (queue_.empty() && dropped_ == 0) return;  // stopping, and everything is out
        writing.swap(queue_);
        const std::uint64_t dropped = std::exchange(dropped_, 0);
        // A chunk per call where the descriptor takes it; what it held is free once it is out.
        for (auto& chunk : writing) {
            lock.unlock();
            unheld.clear();
            const std::uint64_t lost = write_chunk(*chunk);
            lock.lock();
            // Nobody to tell now: lines not written whole are counted with the dropped ones.
            dropped_ += lost;
            release(std::move(chunk), unheld);
        }
        writing.clear();
        lock.unlock();
        unheld.clear();
        if (dropped > 0) {
            const std::string note = dropped_note(dropped);
            write_whole(fd_, note.data(), note.size());
        }
        lock.lock();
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
        ReaderEcho echo(echo_output, "[desktop-backend] ", kStdoutReadSize);
        EchoText echo_text;
        read_lines(pipe.get(), echo, true, [&](std::string_view raw, LinePart part, bool ascii) {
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
            echo.line(line, part);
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
    ReaderEcho echo(echo_output, "[desktop-backend:err] ", kStderrReadSize);
    EchoText echo_text;
    read_lines(pipe.get(), echo, false, [&](std::string_view raw, LinePart part, bool ascii) {
        std::string_view line = echo_text(raw, part, ascii);
        if (!line.empty()) echo.line(line, part);
    });
}

}  // namespace quenda
