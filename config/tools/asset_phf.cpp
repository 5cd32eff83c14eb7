/*
 * Builds a perfect hash over the front-end paths. build_asset_phf draws successive hash keys from
 * a fixed splitmix64 seed, hashes every path with asset_key_hashes, and hands the hashes to
 * try_key, which groups them into buckets and gives each bucket a displacement pair. The first key
 * for which every bucket fits wins, and its slots and pairs are left in the result.
 */
#include "config/tools/asset_phf.h"

#include <algorithm>
#include <numeric>

#include "config/siphash.h"

namespace quenda {
namespace {

// Each call advances state, so the sequence of candidate hash keys, and with it the output, is the
// same on every run.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Places the buckets, largest first, each at the first (d1, d2) whose slots are all free.
bool try_key(const std::vector<AssetKeyHashes>& hashes, std::uint32_t pair_count, AssetPhf& out) {
    const auto n = static_cast<std::uint32_t>(hashes.size());
    std::vector<std::vector<std::uint32_t>> buckets(pair_count);
    // For example, 12 keys give 3 pairs, so a key with g = 7 lands in bucket 1.
    for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % pair_count].push_back(i);
    std::vector<std::uint32_t> order(pair_count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });

    std::vector<bool> taken(n, false);
    // Bumping generation for each (d1, d2) makes earlier marks stale without clearing the vector.
    // It catches two keys of one bucket that map to the same slot.
    std::vector<std::uint32_t> tried_in(n, 0);  // generation marks for collisions inside a bucket
    std::uint32_t generation = 0;
    out.displacements.assign(pair_count, DisplacementPair{});
    out.slots.assign(n, 0);
    for (std::uint32_t b : order) {
        const auto& bucket = buckets[b];
        if (bucket.empty()) continue;
        bool placed = false;
        // Up to n × n pairs are tried. Buckets that stay empty keep the default pair.
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                ++generation;
                bool fits = true;
                for (std::uint32_t key : bucket) {
                    const std::uint32_t slot = asset_slot(hashes[key], d1, d2, n);
                    if (taken[slot] || tried_in[slot] == generation) {
                        fits = false;
                        break;
                    }
                    tried_in[slot] = generation;
                }
                if (!fits) continue;
                for (std::uint32_t key : bucket) {
                    const std::uint32_t slot = asset_slot(hashes[key], d1, d2, n);
                    taken[slot] = true;
                    out.slots[key] = slot;
                }
                out.displacements[b] = DisplacementPair{d1, d2};
                placed = true;
            }
        }
        // One bucket that cannot be placed rejects this hash key as a whole.
        if (!placed) return false;
    }
    return true;
}

}  // namespace

std::expected<AssetPhf, std::string> build_asset_phf(const std::vector<std::string>& keys) {
    AssetPhf out;
    // Empty input gives hash key 0 and empty tables.
    if (keys.empty()) return out;
    if (keys.size() > 0xFFFFFFFFu / 2) return std::unexpected("too many front-end files for one asset table");
    // Rounds up: 12 keys give (12 + 4) / 5 = 3 pairs, and 1 key gives 1.
    const auto pair_count = static_cast<std::uint32_t>((keys.size() + 4) / 5);
    std::uint64_t seed = 0x5175656E64614B79ULL;  // fixed, so that builds are reproducible
    std::vector<AssetKeyHashes> hashes(keys.size());
    for (int attempt = 0; attempt < 256; ++attempt) {
        out.hash_key = splitmix64(seed);
        for (std::size_t i = 0; i < keys.size(); ++i) hashes[i] = asset_key_hashes(out.hash_key, keys[i]);
        if (try_key(hashes, pair_count, out)) return out;
    }
    // Two equal keys have equal hashes and share every slot, so every attempt fails on them.
    return std::unexpected("no perfect hash found for the front-end paths (are two paths the same?)");
}

}  // namespace quenda
