// The package buffer: bytes that grow in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/package_bytes.h"
#include "tests/support/update_server.h"

namespace quenda {
namespace {

using namespace quenda::testing;

// A package grows as it arrives without its bytes moving (the hashing thread reads them in
// place), across pages, commit steps and chunks of every size, and ends with exactly its bytes.
TEST(PackageBytes, GrowsInPlaceAndKeepsEveryByte) {
    PackageBytes package(std::size_t{64} << 20);
    std::vector<std::uint8_t> expected;
    const std::uint8_t* start = nullptr;
    std::uint32_t seed = 1;
    for (const std::size_t n : {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, std::size_t{16384},
                                std::size_t{3} << 20, std::size_t{17} << 20, std::size_t{1}, std::size_t{21} << 20}) {
        std::vector<std::uint8_t> chunk(n);
        for (auto& b : chunk) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        package.append(chunk);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        if (!start) start = package.data();
        ASSERT_EQ(package.data(), start);
    }
    package.close();
    EXPECT_EQ(package.data(), start);
    ASSERT_EQ(package.size(), expected.size());
    EXPECT_TRUE(std::equal(package.begin(), package.end(), expected.begin()));
    EXPECT_THROW(package.append(bytes_of("x")), std::length_error);  // closed

    PackageBytes moved = std::move(package);
    EXPECT_EQ(moved.data(), start);
    EXPECT_EQ(moved.size(), expected.size());
    EXPECT_TRUE(package.empty());

    PackageBytes small(10);
    small.append(bytes_of("0123456789"));
    EXPECT_THROW(small.append(bytes_of("a")), std::length_error);
    EXPECT_EQ(bytes_of(PackageBytes::copy_of(bytes_of("abc"))), bytes_of("abc"));
    EXPECT_TRUE(PackageBytes::copy_of({}).empty());
}

}  // namespace
}  // namespace quenda
