#pragma once
// The front end compiled into the program: brotli streams in a perfect-hash table, and the
// serving of the web view's requests for the application's own pages from it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/asset_response.h"

namespace quenda {

struct DisplacementPair {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

struct AssetEntry {
    std::string_view path;               // "/" + path relative to the front-end folder
    std::span<const std::uint8_t> data;  // one complete brotli stream of the file
    std::size_t size = 0;                // the file's size: what the stream decodes to
};

// Hash-and-displace map: SipHash-1-3-128 of the key picks a pair, the pair picks the slot.
struct AssetMap {
    std::span<const DisplacementPair> displacements;
    std::span<const AssetEntry> entries;
    std::uint64_t hash_key = 0;
};

enum class CspHashKind : std::uint8_t { script = 0 };

struct CspSourceHash {
    CspHashKind kind = CspHashKind::script;
    std::string_view source;  // "'sha256-<base64 digest>'"
};

struct PageHashEntry {
    std::string_view path;
    std::span<const CspSourceHash> hashes;
};

// Same lookup as AssetMap, keyed with the assets' hash_key.
struct PageHashMap {
    std::span<const DisplacementPair> displacements;
    std::span<const PageHashEntry> entries;
    std::uint64_t hash_key = 0;
};

// Refers to constant data only; copying the record copies no file.
struct EmbeddedAssetTable {
    AssetMap assets;
    std::span<const CspSourceHash> global_hashes;
    PageHashMap page_hashes;
};

// Defined by each library that quenda_embed_frontend() generates.
const EmbeddedAssetTable& embedded_frontend_table();

// Constant time and allocation-free. nullptr when the key is not in the map.
const AssetEntry* find_asset_entry(const AssetMap& map, std::string_view key) noexcept;

// Decompressed content of one stream, decoded in one pass into a buffer of `size` bytes; none
// when the stream is damaged, truncated or does not decode to exactly `size` bytes (never
// part of it).
std::optional<AssetBytes> decode_asset_stream(std::span<const std::uint8_t> stored, std::size_t size);

std::optional<AssetBytes> read_embedded_asset(const EmbeddedAssetTable& table, std::string_view key);

// Every (path, stored bytes) pair in slot order.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_embedded_assets(
    const EmbeddedAssetTable& table);

std::vector<CspSourceHash> page_csp_hashes(const EmbeddedAssetTable& table, std::string_view page_path);

// Content type of a served file: its leading bytes (unless the requested path ends in ".svg"),
// then the text after the last "." of the requested path, then "text/html".
std::string_view asset_content_type(std::string_view requested_path, std::span<const std::uint8_t> content);

// Answers a web-view request for `uri` (a full address such as "quenda://localhost/a?b#c")
// from the table. `app_origin` is the window's own origin, e.g. "quenda://localhost": only
// requests under it have a path, and it is the "Access-Control-Allow-Origin" value.
AssetResponse resolve_asset_request(const EmbeddedAssetTable& table, std::string_view uri, std::string_view app_origin);

// What the answer to `uri` decodes to, found by lookups alone: the size of the first candidate
// that is in the table, 0 when none is. Decodes nothing; allocates only for very long addresses.
std::size_t asset_request_size(const EmbeddedAssetTable& table, std::string_view uri, std::string_view app_origin);

// Answers up to this size decode in well under a millisecond (about 0.1-0.2 ms: brotli decodes a
// front end's scripts at 0.6-1 GB/s here), so they are made on the main loop as the requests
// come; larger ones are made off it.
inline constexpr std::size_t kQuickAssetBytes = 128 * 1024;

}  // namespace quenda
