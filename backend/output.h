#pragma once
// The pieces of the output readers: splitting a stream into lines with a bound on what is kept,
// and the echo to standard error that never makes a reader wait.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenda {

// What is kept of one line. A ready line is short; a longer line is echoed in pieces.
inline constexpr std::size_t kMaxBackendLine = 64 * 1024;

enum class LinePart : unsigned char { Whole, First, Middle, Last };

// No byte >= 0x80.
inline bool is_ascii(std::string_view bytes) {
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // A whole read at a time: the high bits of 64 bytes at once.
    __m128i any = _mm_setzero_si128();
    for (; i + 64 <= n; i += 64) {
        const auto* at = reinterpret_cast<const __m128i*>(p + i);
        any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                             _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3))));
    }
    if (_mm_movemask_epi8(any) != 0) return false;
#endif
    std::uint64_t any_bits = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        any_bits |= w;
    }
    for (; i < n; ++i) any_bits |= static_cast<unsigned char>(p[i]);
    return (any_bits & 0x8080808080808080ull) == 0;
}

// Splits a byte stream into lines, without their line feeds; a last line without a line feed
// comes at finish(). A line of up to max_line bytes comes Whole. A longer one comes as a First
// piece, Middle pieces and a Last piece, each of at most max_line bytes: a piece is cut as soon
// as the line has one byte more than fits, before the UTF-8 sequence that the cut would split
// (at most 3 bytes earlier), so a valid line is valid in every piece. Memory stays within
// max_line whatever the stream holds.
//
// on_line(std::string_view bytes, LinePart part, bool ascii): ascii is true when the bytes are
// known to hold no byte >= 0x80 (one check per fed block, not per line); false means unknown.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = kMaxBackendLine) : max_(max_line > 0 ? max_line : 1) {}

    template <class OnLine>
    void feed(std::string_view data, OnLine&& on_line) {
        const bool ascii = is_ascii(data);
        while (!data.empty()) {
            const void* feed = std::memchr(data.data(), '\n', data.size());
            std::size_t end =
                feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - data.data()) : data.size();
            std::string_view bytes = data.substr(0, end);
            data.remove_prefix(feed ? end + 1 : end);
            if (feed && kept_.empty() && !in_pieces_ && bytes.size() <= max_) {
                on_line(bytes, LinePart::Whole, ascii);  // the usual line: no copy
            } else {
                segment(bytes, feed != nullptr, ascii, on_line);
            }
        }
    }

    // No part of a line is kept: what comes next starts a line.
    bool at_line_start() const { return kept_.empty() && !in_pieces_; }

    template <class OnLine>
    void finish(OnLine&& on_line) {
        if (kept_.empty() && !in_pieces_) return;
        on_line(std::string_view(kept_), in_pieces_ ? LinePart::Last : LinePart::Whole, kept_ascii_);
        kept_.clear();
        in_pieces_ = false;
    }

private:
    static bool continues_sequence(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

    // The bytes up to the next line feed (ends_line) or to the end of the fed block.
    template <class OnLine>
    void segment(std::string_view bytes, bool ends_line, bool ascii, OnLine& on_line) {
        for (;;) {
            const std::size_t total = kept_.size() + bytes.size();
            if (total <= max_) {
                kept_ascii_ = (kept_.empty() || kept_ascii_) && ascii;
                if (!ends_line) {
                    kept_.append(bytes);
                    return;
                }
                const LinePart part = in_pieces_ ? LinePart::Last : LinePart::Whole;
                if (kept_.empty()) {
                    on_line(bytes, part, ascii);
                } else {
                    kept_.append(bytes);
                    on_line(std::string_view(kept_), part, kept_ascii_);
                    kept_.clear();
                }
                in_pieces_ = false;
                return;
            }
            // More than a piece: cut one, before a sequence that the cut would split.
            auto at = [&](std::size_t i) { return i < kept_.size() ? kept_[i] : bytes[i - kept_.size()]; };
            std::size_t cut = max_;
            while (cut > 1 && max_ - cut < 3 && continues_sequence(at(cut))) --cut;
            const LinePart part = in_pieces_ ? LinePart::Middle : LinePart::First;
            in_pieces_ = true;
            if (kept_.empty()) {
                on_line(bytes.substr(0, cut), part, ascii);
                bytes.remove_prefix(cut);
            } else if (cut <= kept_.size()) {
                on_line(std::string_view(kept_).substr(0, cut), part, kept_ascii_);
                kept_.erase(0, cut);
            } else {
                const std::size_t take = cut - kept_.size();
                kept_.append(bytes.substr(0, take));
                on_line(std::string_view(kept_), part, kept_ascii_ && ascii);
                kept_.clear();
                bytes.remove_prefix(take);
            }
        }
    }

    std::size_t max_;
    std::string kept_;  // the start of a line that goes on in the next block
    bool kept_ascii_ = true;
    bool in_pieces_ = false;
};

struct EchoBlock;
struct EchoChunk;
class EchoLines;

// Echo lines on their way to a descriptor. A thread of its own writes them, so a producer never
// waits for the descriptor: when it stops taking more and the queue is full, lines are dropped,
// and once it takes more again one line says how many. Lines go out in the order queued and whole
// (on a non-blocking descriptor the writer waits for room to finish a line), so lines of
// different producers never mix. Queued lines point into the buffers they were read or written
// into; what the queue holds is counted by those buffers' capacity.
class EchoOutput {
public:
    // capacity: the memory that queued lines, or lines being written, may hold.
    explicit EchoOutput(int fd, std::size_t capacity = 16 * 1024 * 1024);
    // Writes what is queued, then ends the thread (which may wait for the descriptor).
    ~EchoOutput();
    EchoOutput(const EchoOutput&) = delete;
    EchoOutput& operator=(const EchoOutput&) = delete;

    // Queues whole lines, each ending in a line feed. Leaves `lines` empty.
    void submit(std::string& lines);
    // One line of text, without its line feed.
    void line(std::string_view text);

    // The shell's standard error; lives as long as the process.
    static EchoOutput& standard_error();

private:
    friend class EchoLines;
    using Chunk = std::unique_ptr<EchoChunk>;

    // Under the lock: queues the chunk's lines, dropping (and counting) those past the capacity.
    // True when the chunk itself went into the queue; else it is empty again and stays the caller's.
    bool admit(Chunk& chunk);
    void admit_lines(EchoChunk& chunk);
    // Under the lock: admits the chunk; what stays empty is kept for later chunks.
    void admit_or_spare(Chunk& chunk);
    // Under the lock: the chunk has been written; what it held is free.
    void release(Chunk chunk, std::vector<std::shared_ptr<EchoBlock>>& unheld);
    // Under the lock: a chunk to fill, from those written.
    Chunk spare_chunk();
    // Under the lock: no queued line points into the block any more.
    bool unqueued(const EchoBlock& block) const;
    // Under the lock: the index of a prefix (text that lives as long as the program).
    std::uint32_t prefix_index(std::string_view prefix);
    // Under the lock: queues text of whole lines (a line feed ends the last), without a prefix.
    void queue_lines(std::string&& lines);
    // Under the lock, with no thread of its own: the producer writes what is queued.
    void write_queued();
    // Writes the chunk's lines (waiting while the descriptor takes no more); the lines that did
    // not go out whole.
    std::uint64_t write_chunk(const EchoChunk& chunk);
    static std::string dropped_note(std::uint64_t dropped);
    void run();

    int fd_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Chunk> queue_;
    std::vector<Chunk> spare_;
    // The prefixes of the queued lines; an entry is never changed once set, so the writer reads
    // those of the lines it took without the lock.
    std::array<std::string_view, 8> prefixes_{""};
    std::uint32_t prefix_count_ = 1;
    std::size_t held_ = 0;  // memory of the queued chunks and those being written, with their blocks
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    bool direct_ = false;  // no thread could be started: write at once
    std::string gather_;   // the writer's buffer
    std::thread thread_;
};

}  // namespace quenda
