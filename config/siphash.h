#pragma once
// SipHash with 128-bit output, header-only so that the build-time generator and the run-time
// lookup share one definition of the asset table's hash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quenda {

struct SipHash128 {
    std::uint64_t h1 = 0;  // first 64-bit half of the output (bytes 0..7, little-endian)
    std::uint64_t h2 = 0;  // second half (bytes 8..15)
    friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

namespace siphash_detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;

    constexpr void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

}  // namespace siphash_detail

// SipHash-c-d, 128-bit variant, over `bytes` exactly (no length prefix, no terminator).
template <int CRounds, int DRounds>
constexpr SipHash128 siphash_128(std::uint64_t k0, std::uint64_t k1, const unsigned char* bytes, std::size_t len) {
    siphash_detail::State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                            k1 ^ 0x7465646279746573ULL};
    s.v1 ^= 0xee;

    const std::size_t full = len - (len % 8);
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m = 0;
        for (int j = 0; j < 8; ++j) m |= std::uint64_t{bytes[i + j]} << (8 * j);
        s.v3 ^= m;
        for (int r = 0; r < CRounds; ++r) s.round();
        s.v0 ^= m;
    }
    std::uint64_t last = std::uint64_t{len & 0xff} << 56;
    for (std::size_t j = 0; j < len % 8; ++j) last |= std::uint64_t{bytes[full + j]} << (8 * j);
    s.v3 ^= last;
    for (int r = 0; r < CRounds; ++r) s.round();
    s.v0 ^= last;

    s.v2 ^= 0xee;
    for (int r = 0; r < DRounds; ++r) s.round();
    SipHash128 out;
    out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    for (int r = 0; r < DRounds; ++r) s.round();
    out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return out;
}

inline SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view text) {
    return siphash_128<1, 3>(k0, k1, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The three numbers the asset map's hash-and-displace lookup takes from a key's hash
// (k0 = 0, k1 = the map's key): g picks the displacement pair, f1 and f2 feed the slot.
struct AssetKeyHashes {
    std::uint32_t g = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};

inline AssetKeyHashes asset_key_hashes(std::uint64_t hash_key, std::string_view key) {
    const SipHash128 h = siphash13_128(0, hash_key, key);
    return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1), static_cast<std::uint32_t>(h.h2)};
}

// Slot of a key given its displacement pair; unsigned 32-bit wrapping arithmetic throughout.
constexpr std::uint32_t asset_slot(const AssetKeyHashes& h, std::uint32_t d1, std::uint32_t d2,
                                   std::uint32_t entry_count) {
    return (d2 + h.f1 * d1 + h.f2) % entry_count;
}

}  // namespace quenda
