// libFuzzer target: any address the web view may ask for. The answer must be the file that
// the rules choose, written out plainly here (cut query and fragment, one trailing "/",
// percent-decoding, lossy UTF-8, segment rules, the four candidates), with its type and headers;
// and the size told beforehand by lookups alone is that file's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/assets.h"
#include "platform/utf8.h"

namespace {

constexpr std::string_view kOrigin = "quenda://localhost";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string plain_requested(std::string_view uri) {
    uri = uri.substr(0, uri.find_first_of("?#"));
    std::string path;
    if (uri.substr(0, kOrigin.size()) == kOrigin && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/')) {
        path = uri.substr(kOrigin.size());
    }
    if (!path.empty() && path.back() == '/') path.pop_back();
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
            decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    std::string requested = quenda::lossy_utf8(decoded);
    if (requested.empty()) return "index.html";
    if (requested.front() == '/') requested.erase(0, 1);
    return requested;
}

std::string plain_key(const std::string& candidate) {
    std::string key, segment;
    for (char c : candidate + "/") {
        if (c != '/' && c != '\\') {
            segment += c;
            continue;
        }
        if (!segment.empty() && segment != ".") key += "/" + segment;
        segment.clear();
    }
    return key.empty() ? "/" : key;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quenda;
    const EmbeddedAssetTable& table = embedded_frontend_table();
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    const AssetResponse r = resolve_asset_request(table, uri, kOrigin);

    // The fixture table is intact, so some candidate always has a file: "/index.html" at last.
    const std::string requested = plain_requested(uri);
    std::string key;
    for (const std::string& candidate :
         {requested, requested + ".html", requested + "/index.html", std::string("index.html")}) {
        key = plain_key(candidate);
        if (find_asset_entry(table.assets, key) != nullptr) break;
    }
    auto body = read_embedded_asset(table, key);
    check(body.has_value());
    check(asset_request_size(table, uri, kOrigin) == body->size());
    if (key.ends_with(".html")) {
        const std::string text =
            lossy_utf8(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        body->assign(text.begin(), text.end());
    }
    check(r.status == 200);
    check(r.body == *body);
    check(r.content_type == asset_content_type(requested, r.body));
    check(r.headers[0] == AssetResponse::Header{"Content-Type", r.content_type});
    check(r.headers[1] == AssetResponse::Header{"Access-Control-Allow-Origin", kOrigin});
    return 0;
}
