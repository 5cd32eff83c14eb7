// The output line splitter: what it keeps of a line is bounded, and it cuts exactly where the
// plain byte-by-byte rules say, however the stream is split into reads.
#include <gtest/gtest.h>

#include <random>

#include "plain_splitter.h"

namespace quenda {
namespace {

using namespace quenda::test;

TEST(LineSplitter, CutsLongLinesIntoPiecesAtCharacterBoundaries) {
    using enum LinePart;
    struct {
        const char* name;
        std::string input;
        std::size_t max_line;
        std::vector<std::pair<std::string, LinePart>> lines;
        // clang-format off
    } cases[] = {
        {"lines up to the bound come whole", "abcd\n\nxy", 4, {{"abcd", Whole}, {"", Whole}, {"xy", Whole}}},
        {"a longer line comes in pieces", "abcdefghij\n", 4, {{"abcd", First}, {"efgh", Middle}, {"ij", Last}}},
        {"a cut never splits a character", "abc\xc3\xa9z\n", 4, {{"abc", First}, {"\xc3\xa9z", Last}}},
        {"a four-byte character moves to the next piece", "ab\xf0\x9f\x98\x80\n", 4,
         {{"ab", First}, {"\xf0\x9f\x98\x80", Last}}},
        {"at most three bytes back", "abcd\x80\x80\x80\x80\x80\n", 8, {{"abcd\x80", First}, {"\x80\x80\x80\x80", Last}}},
        {"a long last line without a line feed", "abcdef", 4, {{"abcd", First}, {"ef", Last}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, LinePart>> got;
        for (const auto& line : split_in_blocks(c.input, c.max_line, {1000})) got.emplace_back(line.bytes, line.part);
        EXPECT_EQ(got, c.lines);
    }
}

TEST(LineSplitter, MatchesThePlainSplitterOnRandomStreams) {
    // Mostly line feeds, ASCII and UTF-8 lead and continuation bytes, so that cuts, back-offs and
    // lines across reads all happen often.
    const std::string alphabet = "\n\nab \xc3\xa9\x80\xbf\xe2\xf0\xff";
    std::mt19937 random(7741);
    for (int round = 0; round < 3000; ++round) {
        std::string input(random() % 400, '\0');
        for (char& c : input) c = alphabet[random() % alphabet.size()];
        if (round % 7 == 0) input += std::string(random() % 300, 'x');  // long ASCII runs
        const std::size_t max_line = std::vector<std::size_t>{1, 2, 3, 4, 5, 8, 33, 300}[random() % 8];
        std::vector<std::size_t> blocks(1 + random() % 5);
        for (auto& b : blocks) b = 1 + random() % 64;
        auto difference = first_difference(split_in_blocks(input, max_line, blocks), split_plainly(input, max_line));
        ASSERT_EQ(difference, "") << "round " << round << ", max_line " << max_line;
    }
}

}  // namespace
}  // namespace quenda
