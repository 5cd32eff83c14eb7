#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

#include "config/siphash.h"

namespace quenda {
namespace {

template <class Entry>
const Entry* find_slot_entry(std::span<const DisplacementPair> displacements, std::span<const Entry> entries,
                             std::uint64_t hash_key, std::string_view key) noexcept {
    if (displacements.empty() || entries.empty()) return nullptr;
    const AssetKeyHashes h = asset_key_hashes(hash_key, key);
    const DisplacementPair& pair = displacements[h.g % displacements.size()];
    const Entry& entry = entries[asset_slot(h, pair.d1, pair.d2, static_cast<std::uint32_t>(entries.size()))];
    // The hash only chooses which entry to compare; the comparison alone decides.
    return entry.path == key ? &entry : nullptr;
}

constexpr std::size_t kPieceSize = 4096;

// A stream of several meta-blocks makes the decoder allocate a ring buffer the size of the
// declared window (4 MiB here). Handing fresh pages to every request costs more than the
// decoding, so each thread keeps its one largest such block for the next request.
class DecoderBlockCache {
public:
    ~DecoderBlockCache() { std::free(cached_); }

    static void* allocate(void*, std::size_t size) {
        DecoderBlockCache& self = instance();
        if (size >= kCachedMin && self.cached_ != nullptr && self.cached_->capacity >= size) {
            return std::exchange(self.cached_, nullptr) + 1;
        }
        auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
        if (h == nullptr) return nullptr;
        h->capacity = size;
        return h + 1;
    }

    static void release(void*, void* p) {
        if (p == nullptr) return;
        DecoderBlockCache& self = instance();
        Header* h = static_cast<Header*>(p) - 1;
        if (h->capacity >= kCachedMin && (self.cached_ == nullptr || self.cached_->capacity < h->capacity)) {
            std::swap(h, self.cached_);
        }
        std::free(h);
    }

private:
    struct alignas(16) Header {
        std::size_t capacity;
    };
    static constexpr std::size_t kCachedMin = 1024 * 1024;

    static DecoderBlockCache& instance() {
        thread_local DecoderBlockCache cache;
        return cache;
    }

    Header* cached_ = nullptr;
};

// Replaces every maximal ill-formed subsequence with U+FFFD, as web decoders do.
std::string utf8_lossy(std::span<const std::uint8_t> in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint8_t b = in[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int need = 0;
        std::uint8_t lower = 0x80;
        std::uint8_t upper = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lower = 0xA0;
            if (b == 0xED) upper = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lower = 0x90;
            if (b == 0xF4) upper = 0x8F;
        }
        std::size_t j = i + 1;
        bool ok = need > 0;
        for (int k = 0; ok && k < need; ++k, ++j) {
            if (j >= in.size() || in[j] < lower || in[j] > upper) {
                ok = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(in.data() + i), j - i);
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i = j;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes the byte XX; a "%" without two hex digits stays as it is.
std::vector<std::uint8_t> percent_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<std::uint8_t>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(static_cast<std::uint8_t>(text[i]));
        }
    }
    return out;
}

// "/" + segments; "/" and "\" separate, empty and "." segments go, ".." stays (and so never
// matches a stored path), which keeps every key inside the table.
std::string candidate_key(std::string_view candidate) {
    std::string key;
    key.reserve(candidate.size() + 1);
    std::size_t start = 0;
    while (start <= candidate.size()) {
        std::size_t end = candidate.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = candidate.size();
        const std::string_view segment = candidate.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            key.push_back('/');
            key.append(segment);
        }
        start = end + 1;
    }
    if (key.empty()) key.push_back('/');
    return key;
}

bool starts_with_bytes(std::span<const std::uint8_t> content, std::initializer_list<std::uint8_t> prefix) {
    return content.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), content.begin());
}

bool looks_like_html(std::span<const std::uint8_t> content) {
    static constexpr std::array<std::string_view, 17> kOpenings = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",  "<DIV",  "<FONT", "<TABLE",
        "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P", "<!--"};
    std::size_t i = 0;
    while (i < content.size() &&
           (content[i] == 0x09 || content[i] == 0x0A || content[i] == 0x0C || content[i] == 0x0D || content[i] == 0x20)) {
        ++i;
    }
    const auto rest = content.subspan(i);
    for (std::string_view opening : kOpenings) {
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
    if (starts_with_bytes(content, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if ((starts_with_bytes(content, {0x77, 0x4F, 0x46, 0x46}) || starts_with_bytes(content, {0x77, 0x4F, 0x46, 0x32})) &&
        content.size() >= 8 && content[4] == 0x00 && content[5] == 0x01 && content[6] == 0x00 && content[7] == 0x00) {
        return "application/font-woff";
    }
    if (starts_with_bytes(content, {0x00, 0x01, 0x00, 0x00, 0x00})) return "application/font-sfnt";
    if (looks_like_html(content)) return "text/html";
    return std::nullopt;
}

std::string_view content_type_for_extension(std::string_view requested_path) {
    const std::size_t dot = requested_path.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    const std::string_view ext = requested_path.substr(dot + 1);
    struct Kind {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr std::array<Kind, 16> kKinds = {{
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
    }};
    for (const Kind& kind : kKinds) {
        if (kind.ext == ext) return kind.type;
    }
    return "text/html";
}

}  // namespace

const AssetEntry* find_asset_entry(const AssetMap& map, std::string_view key) noexcept {
    return find_slot_entry(map.displacements, map.entries, map.hash_key, key);
}

std::optional<std::vector<std::uint8_t>> decode_asset_stream(std::span<const std::uint8_t> stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(&DecoderBlockCache::allocate, &DecoderBlockCache::release, nullptr),
        &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::vector<std::uint8_t> result;
    result.reserve(stored.size());
    std::array<std::uint8_t, kPieceSize> out_buf;
    std::size_t fed = 0;
    const std::uint8_t* next_in = stored.data();
    std::size_t avail_in = 0;
    for (;;) {
        if (avail_in == 0 && fed < stored.size()) {
            // The stream is constant data: a piece is a window onto it, not a copy.
            next_in = stored.data() + fed;
            avail_in = std::min(kPieceSize, stored.size() - fed);
            fed += avail_in;
        }
        std::uint8_t* next_out = out_buf.data();
        std::size_t avail_out = out_buf.size();
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        result.insert(result.end(), out_buf.data(), next_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the stored data is not what was built.
                if (avail_in != 0 || fed != stored.size()) return std::nullopt;
                return result;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (fed == stored.size()) return std::nullopt;  // truncated
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

std::optional<std::vector<std::uint8_t>> read_embedded_asset(const EmbeddedAssetTable& table, std::string_view key) {
    const AssetEntry* entry = find_asset_entry(table.assets, key);
    if (entry == nullptr) return std::nullopt;
    return decode_asset_stream(entry->data);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_embedded_assets(
    const EmbeddedAssetTable& table) {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    out.reserve(table.assets.entries.size());
    for (const AssetEntry& entry : table.assets.entries) out.emplace_back(entry.path, entry.data);
    return out;
}

std::vector<CspSourceHash> page_csp_hashes(const EmbeddedAssetTable& table, std::string_view page_path) {
    std::vector<CspSourceHash> out(table.global_hashes.begin(), table.global_hashes.end());
    const PageHashMap& pages = table.page_hashes;
    if (const PageHashEntry* page = find_slot_entry(pages.displacements, pages.entries, pages.hash_key, page_path)) {
        out.insert(out.end(), page->hashes.begin(), page->hashes.end());
    }
    return out;
}

std::string_view asset_content_type(std::string_view requested_path, std::span<const std::uint8_t> content) {
    if (!requested_path.ends_with(".svg")) {
        if (auto sniffed = sniff_content_type(content)) return *sniffed;
    }
    return content_type_for_extension(requested_path);
}

AssetResponse resolve_asset_request(const EmbeddedAssetTable& table, std::string_view uri,
                                    std::string_view app_origin) {
    uri = uri.substr(0, uri.find_first_of("?#"));
    std::string_view path;
    if (uri.starts_with(app_origin)) {
        const std::string_view rest = uri.substr(app_origin.size());
        if (rest.empty() || rest.front() == '/') path = rest;
    }
    if (path.ends_with('/')) path.remove_suffix(1);

    const std::vector<std::uint8_t> raw = percent_decode(path);
    std::string requested = utf8_lossy(raw);
    if (requested.empty()) {
        requested = "index.html";
    } else if (requested.front() == '/') {
        requested.erase(0, 1);
    }

    const std::string candidates[] = {candidate_key(requested), candidate_key(requested + ".html"),
                                      candidate_key(requested + "/index.html"), candidate_key("index.html")};
    std::optional<std::vector<std::uint8_t>> content;
    std::string_view served_key;
    for (const std::string& key : candidates) {
        content = read_embedded_asset(table, key);
        if (content) {
            served_key = key;
            break;
        }
    }

    AssetResponse response;
    if (!content) {
        const std::string message = "asset not found: " + requested;
        response.status = 500;
        response.content_type = "text/plain";
        response.body.assign(message.begin(), message.end());
    } else {
        if (served_key.ends_with(".html")) {
            const std::string text = utf8_lossy(*content);
            content->assign(text.begin(), text.end());
        }
        response.content_type = std::string(asset_content_type(requested, *content));
        response.body = std::move(*content);
    }
    response.headers = {{"Content-Type", response.content_type},
                        {"Access-Control-Allow-Origin", std::string(app_origin)}};
    return response;
}

}  // namespace quenda
