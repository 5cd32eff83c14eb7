#pragma once
// The line splitter's rules written the plain way, one byte at a time, to check the splitter
// against (a unit test on random input and a differential fuzz target).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/line_splitter.h"

namespace quenda::test {

struct SplitLine {
    std::string bytes;
    LinePart part;
    bool ascii;  // from the splitter: known to be ASCII; from the plain one: is ASCII
};

inline std::vector<SplitLine> split_plainly(std::string_view input, std::size_t max_line) {
    auto ascii = [](std::string_view s) {
        for (char c : s) {
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        }
        return true;
    };
    std::vector<SplitLine> lines;
    std::string line;
    bool in_pieces = false;
    for (char c : input) {
        if (c == '\n') {
            lines.push_back({line, in_pieces ? LinePart::Last : LinePart::Whole, ascii(line)});
            line.clear();
            in_pieces = false;
            continue;
        }
        line.push_back(c);
        if (line.size() <= max_line) continue;
        // One byte more than fits: cut a piece, before a UTF-8 sequence it would split.
        std::size_t cut = max_line;
        for (int back = 0; back < 3 && cut > 1 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back) --cut;
        lines.push_back(
            {line.substr(0, cut), in_pieces ? LinePart::Middle : LinePart::First, ascii(line.substr(0, cut))});
        line.erase(0, cut);
        in_pieces = true;
    }
    if (!line.empty() || in_pieces) lines.push_back({line, in_pieces ? LinePart::Last : LinePart::Whole, ascii(line)});
    return lines;
}

// The splitter on the same input, fed in blocks of the given sizes (repeated as needed).
inline std::vector<SplitLine> split_in_blocks(std::string_view input, std::size_t max_line,
                                              const std::vector<std::size_t>& blocks) {
    std::vector<SplitLine> lines;
    auto collect = [&](std::string_view bytes, LinePart part, bool ascii) {
        lines.push_back({std::string(bytes), part, ascii});
    };
    LineSplitter splitter(max_line);
    for (std::size_t i = 0, at = 0; at < input.size(); ++i) {
        std::size_t size = std::min(std::max<std::size_t>(blocks[i % blocks.size()], 1), input.size() - at);
        splitter.feed(input.substr(at, size), collect);
        at += size;
    }
    splitter.finish(collect);
    return lines;
}

// Empty when the splitter's lines are the plain ones; else where they first differ.
inline std::string first_difference(const std::vector<SplitLine>& got, const std::vector<SplitLine>& plain) {
    for (std::size_t i = 0; i < std::max(got.size(), plain.size()); ++i) {
        if (i >= got.size()) return "line " + std::to_string(i) + " missing";
        if (i >= plain.size()) return "line " + std::to_string(i) + " too many";
        if (got[i].bytes != plain[i].bytes) return "line " + std::to_string(i) + ": other bytes";
        if (got[i].part != plain[i].part) return "line " + std::to_string(i) + ": other part";
        if (got[i].ascii && !plain[i].ascii) return "line " + std::to_string(i) + ": called ASCII but is not";
    }
    return {};
}

}  // namespace quenda::test
