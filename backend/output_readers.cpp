// The readers of the backend's stdout and stderr: lines with a bound, the ready line, and the echo
// of every other line from the buffer it was read into.
#include <algorithm>
#include <cstring>
#include <span>

#include "backend/backend.h"
#include "backend/echo_output.h"
#include "backend/line_splitter.h"
#include "backend/ready_line.h"
#include "platform/pipe_io.h"
#include "platform/utf8.h"

namespace quenda {
namespace {

// A quarter of what the stdout pipe holds (the launch asks for a large pipe): the backend goes on
// writing into the rest while a read is handled, and a read holds the pipe's lock for a short
// time only. With small reads or pipes the reader spends its time waking up rather than reading.
constexpr std::size_t kStdoutReadSize = static_cast<std::size_t>(kBackendStdoutPipeSize) / 4;
constexpr std::size_t kStderrReadSize = 64 * 1024;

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

    // A line of the last read with its line feed (`size` counts it), or a run of `lines` such
    // lines, echoed from the block.
    void as_read(const char* text, std::size_t size, std::size_t lines = 1) { lines_.add(text, size, block_, lines); }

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

// The masks of 64 bytes: line feeds, bytes that are not plain (a line feed, white space, a
// control byte or a byte >= 0x80), bytes >= 0x80, and '{' or '['.
struct GroupMasks {
    std::uint64_t feeds = 0, unplain = 0, high = 0, braces = 0;
};

inline GroupMasks group_masks(const char* at) {
    GroupMasks m;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i above_space = _mm_set1_epi8(0x21);
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i brace = _mm_set1_epi8('{');  // '[' | 0x20 is '{'
    for (int k = 0; k < 4; ++k) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at) + k);
        auto bits = [&](__m128i v) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * k);
        };
        m.feeds |= bits(_mm_cmpeq_epi8(bytes, feed));
        m.unplain |= bits(_mm_cmplt_epi8(bytes, above_space));  // signed: bytes >= 0x80 too
        m.high |= bits(bytes);
        m.braces |= bits(_mm_cmpeq_epi8(_mm_or_si128(bytes, case_bit), brace));
    }
#else
    for (int k = 0; k < 64; ++k) {
        const auto c = static_cast<unsigned char>(at[k]);
        m.feeds |= static_cast<std::uint64_t>(c == '\n') << k;
        m.unplain |= static_cast<std::uint64_t>(!plain(static_cast<char>(c))) << k;
        m.high |= static_cast<std::uint64_t>(c >= 0x80) << k;
        m.braces |= static_cast<std::uint64_t>(c == '{' || c == '[') << k;
    }
#endif
    return m;
}

// Set bits, without the library call that a build for any x86-64 makes of the builtin.
inline std::size_t count_bits(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}

// What one pass over a slice of a read tells. Plain: no byte >= 0x80, and on both sides of every
// line feed a plain byte, which with records is no '{' or '[' after it. Every line that ends in
// a plain slice and starts in it (or in plain slices before it, with a plain first byte) is a
// plain line, so the run of them is echoed as it stands.
struct SliceScan {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    bool plain = true;
    bool ascii = true;
    std::size_t first_feed = kNone, last_feed = kNone;  // offsets in the slice
    std::size_t feeds = 0;
};

// `carry`: bit 0, the byte before the slice was a line feed; bit 1, it was not plain. Zero at the
// start of a run of slices, whose first byte is checked on its own.
inline SliceScan scan_slice(const char* at, std::size_t size, bool records, unsigned& carry) {
    SliceScan scan;
    std::uint64_t bad = 0, high = 0;
    auto group = [&](const GroupMasks& m, std::size_t offset) {
        const std::uint64_t after_feed = m.feeds << 1 | (carry & 1);
        const std::uint64_t before_feed_unplain = (m.unplain << 1 | (carry >> 1 & 1)) & m.feeds;
        bad |= (after_feed & (m.unplain | (records ? m.braces : 0))) | before_feed_unplain;
        high |= m.high;
        carry = static_cast<unsigned>(m.feeds >> 63 | (m.unplain >> 63) << 1);
        if (m.feeds != 0) {
            if (scan.first_feed == SliceScan::kNone)
                scan.first_feed = offset + static_cast<std::size_t>(__builtin_ctzll(m.feeds));
            scan.last_feed = offset + 63 - static_cast<std::size_t>(__builtin_clzll(m.feeds));
            scan.feeds += count_bits(m.feeds);
        }
    };
    std::size_t offset = 0;
    for (; offset + 64 <= size; offset += 64) group(group_masks(at + offset), offset);
    if (offset < size) {
        // The rest, in a group padded with a plain byte that changes nothing.
        char tail[64];
        std::memset(tail, 'a', sizeof tail);
        std::memcpy(tail, at + offset, size - offset);
        group(group_masks(tail), offset);
    }
    scan.ascii = high == 0;
    scan.plain = bad == 0 && high == 0;
    return scan;
}

// Reads the pipe to its end (or to a read error), handing each line or piece that needs more than
// an echo to on_line and each read's echo lines to the echo output before reading on. The plain
// lines of a read, nearly all lines of a chatty backend, are echoed where they were read: a run of
// them at once where a slice holds nothing else, else one by one; everything else goes through the
// splitter.
template <class OnLine>
void read_lines(int fd, ReaderEcho& echo, bool records, OnLine on_line) {
    // The echo writer is woken when this reader is about to wait for the pipe or has a block's
    // worth queued, not after every small read: a wake-up costs more than a few lines. It is not
    // put off longer: a writer that starts late has to catch up with a full queue, and under load
    // it may not get there before the queue is full.
    set_nonblocking(fd);
    LineSplitter splitter;
    for (;;) {
        const std::span<char> room = echo.room();
        const ReadResult got = read_some(fd, room);
        if (got.status == ReadResult::NoneYet) {
            echo.flush(true);
            wait_readable(fd);
            continue;
        }
        if (got.status == ReadResult::End) break;
        const std::size_t n = got.size;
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
        // The read in slices that stay in the first-level cache from the one pass that finds what
        // a slice holds to the echo of its lines. A line that starts after the last slice with a
        // byte >= 0x80 and ends in a slice without one is ASCII; only other lines need a check of
        // their own. A line that starts after the last slice that was not plain and ends in a
        // plain one is plain, as are the rest of the slice's lines.
        auto other = [&](std::size_t feed) __attribute__((noinline)) {
            splitter.feed(block.substr(start, feed + 1 - start), on_line);
        };
        std::size_t ascii_from = start;
        std::size_t plain_from = start;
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
        unsigned carry = 0;
        for (std::size_t slice = start; slice < n; slice += kSlice) {
            const std::size_t size = std::min(kSlice, n - slice);
            const SliceScan scan = scan_slice(data + slice, size, records, carry);
            slice_ascii = scan.ascii;
            if (!scan.ascii) ascii_from = slice + size;
            if (scan.feeds > 0) {
                const std::size_t first = slice + scan.first_feed;
                const std::size_t last = slice + scan.last_feed;
                if (scan.plain && start >= plain_from && plain(data[start]) &&
                    !(records && (data[start] == '{' || data[start] == '[')) && first - start <= kMaxBackendLine &&
                    scan.feeds <= EchoLines::kMaxRunLines) [[likely]] {
                    echo.as_read(data + start, last + 1 - start, scan.feeds);
                    start = last + 1;
                } else {
                    // One line at a time: a mask of the line feeds of 64 bytes, then one step per
                    // line, since lines are short (a call per line that looks for its end costs
                    // more than the line). The rest of the last slice is left to the look below.
                    for (std::size_t group = slice; group + 64 <= slice + size; group += 64) {
                        for (std::uint64_t feeds = feed_mask(data + group); feeds != 0; feeds &= feeds - 1) {
                            at_feed(group + static_cast<std::size_t>(__builtin_ctzll(feeds)));
                        }
                    }
                }
            }
            if (!scan.plain) plain_from = slice + size;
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
