#pragma once
// Build-time search for the asset map's hash key and displacement pairs.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "config/assets.h"

namespace quenda {

struct AssetPhf {
    std::uint64_t hash_key = 0;
    std::vector<DisplacementPair> displacements;  // one pair per five keys, rounded up
    std::vector<std::uint32_t> slots;             // slots[i] is the slot of keys[i]
};

// Deterministic: the same keys in the same order give the same result. Keys must be distinct.
std::expected<AssetPhf, std::string> build_asset_phf(const std::vector<std::string>& keys);

}  // namespace quenda
