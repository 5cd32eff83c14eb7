/*
 * Serves the web view's requests from the embedded table. A request address is reduced to a
 * decoded path and expanded into up to four lookup keys. Each key is looked up by
 * hash-and-displace and decoded, until one yields content. The chosen content gets its type from
 * byte sniffing or from the path's extension, and a page that is not valid UTF-8 is replaced by a
 * lossy copy. asset_request_size walks the same candidates with lookups alone, so it reports a
 * size without decoding anything.
 */
#include "config/assets.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <utility>

#include "config/siphash.h"
#include "platform/utf8.h"

namespace quenda {
namespace {

// Shared by both maps: the key's hashes pick a displacement pair by `g`, and the pair and the
// table size pick one slot. Only a byte-for-byte match of that slot's path returns it, so a key
// outside the table costs one comparison and gives nullptr.
template <class Entry>
const Entry* find_slot_entry(std::span<const DisplacementPair> displacements, std::span<const Entry> entries,
                             std::uint64_t hash_key, std::string_view key) noexcept {
    // An empty table has no slot; returning here keeps the modulo below from dividing by zero.
    if (displacements.empty() || entries.empty()) return nullptr;
    const AssetKeyHashes h = asset_key_hashes(hash_key, key);
    const DisplacementPair& pair = displacements[h.g % displacements.size()];
    const Entry& entry = entries[asset_slot(h, pair.d1, pair.d2, static_cast<std::uint32_t>(entries.size()))];
    // The hash only chooses which entry to compare; the comparison alone decides.
    return entry.path == key ? &entry : nullptr;
}

// Value 0-15 of one hex digit in either letter case, and -1 for any other character;
// percent_decode treats -1 as no escape at this position.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes the byte XX; a "%" without two hex digits stays as it is.
std::pmr::string percent_decode(std::string_view text, std::pmr::memory_resource* memory) {
    // Decoding only shrinks the text (three characters become one byte), so this reserve covers
    // the whole result. Example: "a%20b%zz" gives "a b%zz".
    std::pmr::string out(memory);
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The key of `candidate` + `suffix` into `key`: "/" + segments, where "/" and "\" separate,
// empty and "." segments go and ".." stays (and so never matches a stored path), which keeps
// every key inside the table.
void candidate_key(std::string_view candidate, std::string_view suffix, std::pmr::string& key) {
    // Example: candidate "docs/./a" with suffix ".html" gives "/docs/a.html", "a//b\c" gives
    // "/a/b/c", and "" gives "/". The join uses `key`'s allocator, so it lands in the same scratch
    // memory as the key.
    std::pmr::string joined(candidate, key.get_allocator());
    joined.append(suffix);
    const std::string_view text = joined;
    key.clear();
    std::size_t start = 0;
    // The `<=` lets the text after the last separator count as a segment; after it, `start`
    // becomes size()+1 and the loop ends, also for an empty text.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view segment = text.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            key.push_back('/');
            key.append(segment);
        }
        start = end + 1;
    }
    if (key.empty()) key.push_back('/');
}

// The requested path of `uri` (steps up to the candidates): query and fragment cut, one
// trailing "/" removed, percent-decoded as lossy UTF-8, one leading "/" removed; empty is
// "index.html".
std::pmr::string requested_path(std::string_view uri, std::string_view app_origin, std::pmr::memory_resource* memory) {
    uri = uri.substr(0, uri.find_first_of("?#"));
    std::string_view path;
    if (uri.starts_with(app_origin)) {
        const std::string_view rest = uri.substr(app_origin.size());
        if (rest.empty() || rest.front() == '/') path = rest;
    }
    if (path.ends_with('/')) path.remove_suffix(1);
    // Decoding happens before candidate_key splits segments, so "%2F" separates segments and
    // "%2E%2E" becomes a ".." segment that matches nothing.
    std::pmr::string requested = percent_decode(path, memory);
    if (!is_valid_utf8(requested)) requested = lossy_utf8(requested);
    if (requested.empty()) {
        requested = "index.html";
    } else if (requested.front() == '/') {
        requested.erase(0, 1);
    }
    return requested;
}

// Puts the key of each candidate in order into `key` and calls `take(key)`, until it returns
// true; false when none did.
template <class Take>
bool for_each_candidate_key(std::string_view requested, std::pmr::string& key, Take take) {
    // For "docs" the keys are "/docs", "/docs.html", "/docs/index.html" and "/index.html"; the
    // last makes every in-origin miss fall back to the main page. On return `key` still holds the
    // key that was taken, and resolve_asset_request relies on that.
    const std::pair<std::string_view, std::string_view> candidates[] = {
        {requested, ""}, {requested, ".html"}, {requested, "/index.html"}, {"index.html", ""}};
    for (const auto& [candidate, suffix] : candidates) {
        candidate_key(candidate, suffix, key);
        if (take(key)) return true;
    }
    return false;
}

bool starts_with_bytes(std::span<const std::uint8_t> content, std::initializer_list<std::uint8_t> prefix) {
    return content.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), content.begin());
}

bool looks_like_html(std::span<const std::uint8_t> content) {
    // An opening counts only when, after leading whitespace, it appears in any letter case and is
    // followed by '>' or a space. "  <div>" matches; "<abbr>" does not, since "<A" is followed by
    // 'B'.
    static constexpr auto kOpenings = std::to_array<std::string_view>(
        {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
         "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"});
    std::size_t i = 0;
    // Skips tab, line feed, form feed, carriage return and space.
    while (i < content.size() && (content[i] == 0x09 || content[i] == 0x0A || content[i] == 0x0C ||
                                  content[i] == 0x0D || content[i] == 0x20)) {
        ++i;
    }
    const auto rest = content.subspan(i);
    for (std::string_view opening : kOpenings) {
        // Requiring at least one byte past the opening keeps the read of `after` in range.
        if (rest.size() <= opening.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < opening.size() && same; ++k) {
            std::uint8_t c = rest[k];
            if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
            same = c == static_cast<std::uint8_t>(opening[k]);
        }
        const std::uint8_t after = rest[opening.size()];
        if (same && (after == '>' || after == ' ')) return true;
    }
    return false;
}

std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> content) {
    // Fixed leading-byte signatures are checked in order before the HTML test, and the first that
    // fits decides.
    if (starts_with_bytes(content, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    // This type also needs bytes 4 to 7 to equal the listed values, so content shorter than 8
    // bytes never gets it.
    if ((starts_with_bytes(content, {0x77, 0x4F, 0x46, 0x46}) ||
         starts_with_bytes(content, {0x77, 0x4F, 0x46, 0x32})) &&
        content.size() >= 8 && content[4] == 0x00 && content[5] == 0x01 && content[6] == 0x00 && content[7] == 0x00) {
        return "application/font-woff";
    }
    if (starts_with_bytes(content, {0x00, 0x01, 0x00, 0x00, 0x00})) return "application/font-sfnt";
    if (looks_like_html(content)) return "text/html";
    return std::nullopt;
}

std::string_view content_type_for_extension(std::string_view requested_path) {
    // The last '.' anywhere in the path decides, and the comparison is case-sensitive. "a.CSS" and
    // "v1.0/page" both fall through to text/html, as does a path with no '.'.
    const std::size_t dot = requested_path.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    const std::string_view ext = requested_path.substr(dot + 1);
    struct Kind {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr auto kKinds = std::to_array<Kind>({
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    });
    for (const Kind& kind : kKinds) {
        if (kind.ext == ext) return kind.type;
    }
    return "text/html";
}

}  // namespace

const AssetEntry* find_asset_entry(const AssetMap& map, std::string_view key) noexcept {
    return find_slot_entry(map.displacements, map.entries, map.hash_key, key);
}

// A key absent from the table and a stream that fails to decode both give nullopt, so a caller
// cannot tell the two apart.
std::optional<AssetBytes> read_embedded_asset(const EmbeddedAssetTable& table, std::string_view key) {
    const AssetEntry* entry = find_asset_entry(table.assets, key);
    if (entry == nullptr) return std::nullopt;
    return decode_asset_stream(entry->data, entry->size);
}

// Nothing is decoded, and each pair views the table's own data rather than a copy.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_embedded_assets(
    const EmbeddedAssetTable& table) {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    out.reserve(table.assets.entries.size());
    for (const AssetEntry& entry : table.assets.entries) out.emplace_back(entry.path, entry.data);
    return out;
}

// Global hashes come first and the page's own follow. `page_path` must equal a stored path
// exactly; an unknown page gets the global hashes alone.
std::vector<CspSourceHash> page_csp_hashes(const EmbeddedAssetTable& table, std::string_view page_path) {
    std::vector<CspSourceHash> out(table.global_hashes.begin(), table.global_hashes.end());
    const PageHashMap& pages = table.page_hashes;
    if (const PageHashEntry* page = find_slot_entry(pages.displacements, pages.entries, pages.hash_key, page_path)) {
        out.insert(out.end(), page->hashes.begin(), page->hashes.end());
    }
    return out;
}

std::string_view asset_content_type(std::string_view requested_path, std::span<const std::uint8_t> content) {
    // Paths ending in ".svg" skip sniffing, so an SVG file that opens with a comment or tag is not
    // labelled text/html by looks_like_html.
    if (!requested_path.ends_with(".svg")) {
        if (auto sniffed = sniff_content_type(content)) return *sniffed;
    }
    return content_type_for_extension(requested_path);
}

std::size_t asset_request_size(const EmbeddedAssetTable& table, std::string_view uri, std::string_view app_origin) {
    // The 2048 stack bytes hold the requested path and each candidate key. Beyond them the
    // monotonic resource takes more from its default upstream, and nothing is freed until return.
    std::array<std::byte, 2048> scratch;
    std::pmr::monotonic_buffer_resource memory(scratch.data(), scratch.size());
    const std::pmr::string requested = requested_path(uri, app_origin, &memory);
    std::pmr::string key(&memory);
    std::size_t size = 0;
    for_each_candidate_key(requested, key, [&](std::string_view k) {
        const AssetEntry* entry = find_asset_entry(table.assets, k);
        // The result is 0 both when no candidate matches and when the matched file is empty.
        if (entry != nullptr) size = entry->size;
        return entry != nullptr;
    });
    return size;
}

AssetResponse resolve_asset_request(const EmbeddedAssetTable& table, std::string_view uri,
                                    std::string_view app_origin) {
    // The path's working copies live on the stack; only a very long address reaches the heap.
    std::array<std::byte, 2048> scratch;
    std::pmr::monotonic_buffer_resource memory(scratch.data(), scratch.size());
    const std::pmr::string requested = requested_path(uri, app_origin, &memory);

    // The candidates in order, the first that gives content being served.
    std::pmr::string key(&memory);
    std::optional<AssetBytes> content;
    // A candidate whose stream is in the table but fails to decode counts as a miss, and the next
    // candidate is tried.
    for_each_candidate_key(requested, key, [&](std::string_view k) {
        content = read_embedded_asset(table, k);
        return content.has_value();
    });

    AssetResponse response;
    if (!content) {
        static constexpr std::string_view kNotFound = "asset not found: ";
        // A miss answers with status 500 and a plain-text body naming the decoded requested path,
        // for example "asset not found: docs/x".
        response.status = 500;
        response.content_type = "text/plain";
        response.body.reserve(kNotFound.size() + requested.size());
        response.body.assign(kNotFound.begin(), kNotFound.end());
        response.body.insert(response.body.end(), requested.begin(), requested.end());
    } else {
        // Pages are read as UTF-8 text; one that is well formed (as built pages are) is served
        // as it is, without a copy.
        const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
        // `key` is the candidate that matched, so a request for "docs" served from
        // "/docs/index.html" counts as a page here.
        if (key.ends_with(".html") && !is_valid_utf8(text)) {
            const std::string lossy = lossy_utf8(text);
            content->assign(lossy.begin(), lossy.end());
        }
        // The type comes from the requested path, not the matched key. For "docs" served from
        // "/docs/index.html", the extension step sees no '.' and gives text/html unless sniffing
        // decided first.
        response.content_type = asset_content_type(requested, *content);
        response.body = std::move(*content);
    }
    // Both headers are set on every answer, the miss included.
    response.headers = {{{"Content-Type", response.content_type}, {"Access-Control-Allow-Origin", app_origin}}};
    return response;
}

}  // namespace quenda
