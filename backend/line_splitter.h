#pragma once
// Splitting a stream into lines, with a bound on what is kept of one line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quenda {

// What is kept of one line. A ready line is short; a longer line is echoed in pieces.
inline constexpr std::size_t kMaxBackendLine = 64 * 1024;

enum class LinePart : unsigned char { Whole, First, Middle, Last };

// No byte >= 0x80.
inline bool is_ascii(std::string_view bytes) {
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::uint64_t any = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        any |= word;
    }
    for (; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
    return (any & 0x8080808080808080ull) == 0;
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

}  // namespace quenda
