#include "config/siphash.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "config/assets.h"

namespace quenda {
namespace {

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::vector<unsigned char> counting_message(std::size_t n) {
    std::vector<unsigned char> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i);
    return m;
}

TEST(SipHash, TwoFourMatchesThePublishedValue) {
    // SipHash-2-4-128 of the empty message under key 00..0f: a3817f04ba25a8e6 6df67214c7550293.
    const SipHash128 h = siphash_128<2, 4>(kK0, kK1, nullptr, 0);
    EXPECT_EQ(h.h1, 0xe6a825ba047f81a3ULL);
    EXPECT_EQ(h.h2, 0x930255c71472f66dULL);
}

// Produced by tests/config/siphash_vectors.py, an independent implementation that checks itself
// against the published SipHash-2-4 values first. Lengths 0..17 reach every tail length twice.
TEST(SipHash, OneThreeOneTwentyEightMatchesReferenceVectors) {
    struct Vector {
        std::size_t len;
        std::uint64_t h1, h2;
    };
    // clang-format off
    const Vector vectors[] = {
        {0, 0xbea58827b2bc7ee7ULL, 0x013030dd6adb62fdULL},  {1, 0xa8edd36004376ffcULL, 0x63f02f2bcc73055eULL},
        {2, 0x9b836905097f7875ULL, 0x95ea6a8c54c95b85ULL},  {3, 0x9ff7dc1efaccc56bULL, 0x43d7eb1277182348ULL},
        {4, 0x5a282bac714e780cULL, 0x252cbf8fe7928e9fULL},  {5, 0x0c625b3489db28f3ULL, 0x3e849526a4295279ULL},
        {6, 0x10e743f7293dd0dcULL, 0xf8a68539e8b05109ULL},  {7, 0xc3e0aaf223b98410ULL, 0x77ab4808c82e2fa6ULL},
        {8, 0xb4dae3d5e1fe12aaULL, 0x99c7f935ab164f72ULL},  {9, 0x9439f32c04b8dd81ULL, 0x427c1394000e72f4ULL},
        {10, 0x898e495d1d54aa4fULL, 0xb42fb287c3a40ebaULL}, {11, 0xdb914455f39a3b72ULL, 0x4e0c6efc3d63d6b1ULL},
        {12, 0xa819489e85923fe5ULL, 0x658cea9f739506dcULL}, {13, 0x1d80eac9c758f8b2ULL, 0x4478656d5903d653ULL},
        {14, 0x7222c9db6862e787ULL, 0x78e3645f66cab026ULL}, {15, 0x6c52bdb205557ec1ULL, 0x09017e1eeccd2129ULL},
        {16, 0xeb8e511557d9a8d0ULL, 0x93179e3df8b013b5ULL}, {17, 0x8d66bb3ff9264123ULL, 0xecf7bdfee8125197ULL},
    };
    // clang-format on
    for (const Vector& v : vectors) {
        const auto m = counting_message(v.len);
        const SipHash128 h = siphash_128<1, 3>(kK0, kK1, m.data(), m.size());
        EXPECT_EQ(h.h1, v.h1) << "length " << v.len;
        EXPECT_EQ(h.h2, v.h2) << "length " << v.len;
    }
}

// The lookup's use of the hash: g from bits 32..63 of h1, f1 from bits 0..31 of h1, f2 from
// bits 0..31 of h2, k0 = 0, k1 = hash_key, wrapping 32-bit slot arithmetic. Same script.
TEST(SipHash, AssetSlotsMatchReferenceVectors) {
    const std::array<DisplacementPair, 3> pairs = {{{3, 7}, {0xFFFFFFFFu, 1}, {12345, 0xFFFFFFF0u}}};
    struct Vector {
        std::string_view key;
        std::uint64_t hash_key;
        std::uint32_t slot;
    };
    // clang-format off
    const Vector vectors[] = {
        {"/index.html", 0x0000000000000000ULL, 10u},
        {"/_next/static/chunks/a.js", 0x0123456789abcdefULL, 5u},
        {"/api/changelog", 0xffffffffffffffffULL, 7u},
        {"", 0x000000000000002aULL, 4u},
    };
    // clang-format on
    for (const Vector& v : vectors) {
        const AssetKeyHashes h = asset_key_hashes(v.hash_key, v.key);
        const DisplacementPair& d = pairs[h.g % pairs.size()];
        EXPECT_EQ(asset_slot(h, d.d1, d.d2, 11), v.slot) << v.key;
    }
}

}  // namespace
}  // namespace quenda
