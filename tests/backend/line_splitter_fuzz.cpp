// libFuzzer target, differential: the output line splitter against the plain byte-by-byte rules
// on the same input. The first bytes choose the line bound and how the stream is cut into reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "plain_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t max_line = 1 + data[0] % 96;
    std::vector<std::size_t> blocks;
    for (std::uint8_t shape = data[1], i = 0; i < 1 + data[2] % 6; ++i) {
        blocks.push_back(1 + (shape * 37u + i * 101u) % 131);
        shape = static_cast<std::uint8_t>(shape * 5 + 3);
    }
    std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
    auto difference = quenda::test::first_difference(quenda::test::split_in_blocks(input, max_line, blocks),
                                                     quenda::test::split_plainly(input, max_line));
    if (!difference.empty()) {
        std::fprintf(stderr, "splitter and plain rules differ (max_line %zu): %s\n", max_line, difference.c_str());
        std::abort();
    }
    return 0;
}
