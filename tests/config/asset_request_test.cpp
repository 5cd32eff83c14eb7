// Serving the web view's requests from the fixture table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "config/assets.h"

namespace quenda {
namespace {

// Origin given to every request here; it comes back unchanged as the Access-Control-Allow-Origin
// value, so the header check at the end of the first test depends on it.
constexpr std::string_view kOrigin = "quenda://localhost";

// Reads the fixture file behind a table key straight from disk. substr(1) drops the key's leading
// "/" because std::filesystem's operator/ replaces the left side with a rooted right side, which
// would lose the fixture folder. A file that fails to open fails the test and yields an empty
// vector.
std::vector<std::uint8_t> fixture(std::string_view key) {
    std::ifstream in(std::filesystem::path(QUENDA_ASSET_FIXTURE_DIR) / key.substr(1), std::ios::binary);
    EXPECT_TRUE(in) << key;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies a literal's bytes so expected bodies written as strings compare with the byte vectors
// returned by fixture() and held in AssetResponse::body.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One expected answer: the URI asked for, the key of the file whose bytes must come back, and the
// Content-Type to report. served differs from the URI whenever a fallback candidate answers, and
// type differs from the served file's extension whenever sniffing or the requested path decides.
struct Case {
    std::string_view uri;
    std::string_view served;  // key whose content is the body
    std::string_view type;
};

// Every case must answer 200: an address that matches nothing, decodes badly or lies outside the
// origin falls back to /index.html rather than failing. The rows walk through normalization,
// candidate lookup, percent-decoding, origin matching and content typing in that order.
TEST(AssetRequest, ServesTheRightFileWithTheRightType) {
    // clang-format off
    const Case cases[] = {
        // Empty path, "/" and one trailing "/" removed; query and fragment cut.
        {"quenda://localhost", "/index.html", "text/html"},
        {"quenda://localhost/", "/index.html", "text/html"},
        {"quenda://localhost/index.html/", "/index.html", "text/html"},
        {"quenda://localhost/index.html?tab=1#top", "/index.html", "text/html"},
        {"quenda://localhost?/404.html", "/index.html", "text/html"},
        {"quenda://localhost/404#/api/changelog", "/404.html", "text/html"},
        {"quenda://localhost/api/changelog?v=2#/404", "/api/changelog", "text/html"},
        // Candidates: as asked, + ".html", + "/index.html", then the main page.
        {"quenda://localhost/404", "/404.html", "text/html"},
        {"quenda://localhost/_not-found", "/_not-found.html", "text/html"},
        {"quenda://localhost/docs", "/docs/index.html", "text/html"},
        {"quenda://localhost/docs/", "/docs/index.html", "text/html"},
        {"quenda://localhost/settings", "/index.html", "text/html"},
        {"quenda://localhost/settings/profile/", "/index.html", "text/html"},
        {"quenda://localhost/index", "/index.html", "text/html"},
        {"quenda://localhost/Index.html", "/index.html", "text/html"},
        {"quenda://localhost/missing.js", "/index.html", "text/html"},
        {"quenda://localhost/missing.css", "/index.html", "text/html"},
        // Percent-decoding, segment rules; ".." never matches.
        {"quenda://localhost/%69ndex.html", "/index.html", "text/html"},
        {"quenda://localhost/api%5Cchangelog", "/api/changelog", "text/html"},
        {"quenda://localhost/api%5capi%5C..%5Cchangelog", "/index.html", "text/html"},
        {"quenda://localhost/api\\catalogue", "/api/catalogue", "text/html"},
        {"quenda://localhost//404.html", "/404.html", "text/html"},
        {"quenda://localhost/./api//./changelog", "/api/changelog", "text/html"},
        {"quenda://localhost/docs/../404.html", "/index.html", "text/html"},
        {"quenda://localhost/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
        {"quenda://localhost/../../../../etc/passwd", "/index.html", "text/html"},
        {"quenda://localhost/space%20dir/caf%C3%A9.txt", "/space dir/café.txt", "text/plain"},
        {"quenda://localhost/space%20dir/caf%E9.txt", "/index.html", "text/html"},  // U+FFFD, no match
        {"quenda://localhost/100%", "/index.html", "text/html"},
        {"quenda://localhost/%zz404", "/index.html", "text/html"},
        // Requests not under the origin have the empty path.
        {"https://example.com/404.html", "/index.html", "text/html"},
        {"quenda://localhostile/404.html", "/index.html", "text/html"},
        {"quenda://other/404.html", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        // Types: leading bytes first, then the requested path's extension, then text/html.
        {"quenda://localhost/_next/static/chunks/main.js", "/_next/static/chunks/main.js", "text/javascript"},
        {"quenda://localhost/_next/static/css/app.css", "/_next/static/css/app.css", "text/css"},
        {"quenda://localhost/_next/static/media/inter.woff2", "/_next/static/media/inter.woff2", "application/font-woff"},
        {"quenda://localhost/_next/static/media/inter.woff", "/_next/static/media/inter.woff", "application/font-woff"},
        {"quenda://localhost/_next/static/media/mono.ttf", "/_next/static/media/mono.ttf", "application/font-sfnt"},
        {"quenda://localhost/_next/static/media/serif.woff2", "/_next/static/media/serif.woff2", "text/html"},
        {"quenda://localhost/app-icons/chip.png", "/app-icons/chip.png", "image/png"},
        {"quenda://localhost/icon.svg", "/icon.svg", "image/svg+xml"},
        {"quenda://localhost/glyph.svg", "/glyph.svg", "image/svg+xml"},  // would sniff as HTML
        {"quenda://localhost/notes.txt", "/notes.txt", "text/plain"},
        {"quenda://localhost/fragment.txt", "/fragment.txt", "text/html"},  // opens with "<b>"
        {"quenda://localhost/empty.txt", "/empty.txt", "text/plain"},
        {"quenda://localhost/feed.json", "/feed.json/index.html", "application/json"},  // requested path decides
        {"quenda://localhost/feed.json/index.html", "/feed.json/index.html", "text/html"},
    };
    // clang-format on
    const EmbeddedAssetTable& table = embedded_frontend_table();
    for (const Case& c : cases) {
        // Tags each failure with its URI, since every case fails on the same few expectation
        // lines.
        SCOPED_TRACE(std::string(c.uri));
        const AssetResponse r = resolve_asset_request(table, c.uri, kOrigin);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, c.type);
        // Compared with the bytes on disk rather than with another read of the table, so this
        // checks the table's decoding as well as which file was chosen.
        EXPECT_EQ(r.body, fixture(c.served)) << "expected " << c.served;
        // Told by lookups alone, for the window shell to choose where to make the answer.
        EXPECT_EQ(asset_request_size(table, c.uri, kOrigin), r.body.size());
        using Header = AssetResponse::Header;
        // Exactly two headers in this order, and the allowed origin is the caller's kOrigin rather
        // than a wildcard.
        EXPECT_EQ(r.headers,
                  (std::array<Header, 2>{{{"Content-Type", c.type}, {"Access-Control-Allow-Origin", kOrigin}}}));
    }
}

// Whatever the address, an intact table answers with one of its files.
TEST(AssetRequest, AnyAddressIsAnsweredWithAFile) {
    // Every entry is decoded up front so each random answer can be checked against the table's own
    // files.
    const EmbeddedAssetTable& table = embedded_frontend_table();
    std::vector<AssetBytes> contents;
    for (const AssetEntry& e : table.assets.entries) contents.push_back(*read_embedded_asset(table, e.path));
    // Fragments chosen to hit each parsing rule: separators, dot segments, partial and invalid
    // percent escapes, query and fragment markers, known names and extensions, raw non-ASCII bytes
    // and a second copy of the origin. Joining several of them gives addresses the first test
    // never lists.
    const std::string_view pieces[] = {"/",    "\\",        ".",         "..",    "%",        "%2",
                                       "%2e",  "%2F",       "%5C",       "%C3",   "%A9",      "%FF",
                                       "%00",  "?",         "#",         "index", ".html",    "404",
                                       "docs", "api",       "changelog", "\xff",  "\xc3\xa9", "quenda://localhost",
                                       " ",    "feed.json", "_next"};
    // A fixed seed makes every generated URI, and so any failure, repeat from run to run.
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        // rng() % 4 is nonzero three times in four, so most addresses start with the origin and
        // the rest start empty and take the non-local path.
        std::string uri = rng() % 4 ? "quenda://localhost" : "";
        // Appends between 0 and 7 pieces; zero leaves the bare origin or the empty string.
        for (int n = static_cast<int>(rng() % 8); n > 0; --n) uri += pieces[rng() % std::size(pieces)];
        const AssetResponse r = resolve_asset_request(table, uri, kOrigin);
        // ASSERT stops at the first failing URI instead of logging thousands of failures for one
        // broken rule.
        ASSERT_EQ(r.status, 200) << uri;
        ASSERT_FALSE(r.content_type.empty()) << uri;
        // Pages go out as lossy UTF-8; everything else byte for byte.
        if (std::find(contents.begin(), contents.end(), r.body) == contents.end()) {
            // Only one page in the fixtures changes under lossy conversion, so this is the only
            // body allowed to be missing from contents.
            EXPECT_EQ(r.body, bytes("<HTML><body>caf\xEF\xBF\xBD \xF0\x9F\x98\x80 end</body></HTML>\n")) << uri;
        }
    }
}

// Another scheme and host behave the same once passed as the origin: /404 still resolves to
// /404.html and the header repeats exactly the string given.
TEST(AssetRequest, OriginIsTheCallersNeverAWildcard) {
    const AssetResponse r =
        resolve_asset_request(embedded_frontend_table(), "app://shell.local/404", "app://shell.local");
    EXPECT_EQ(r.body, fixture("/404.html"));
    // at(1) is the second header, Access-Control-Allow-Origin; at() throws if fewer than two
    // headers come back.
    EXPECT_EQ(r.headers.at(1), (AssetResponse::Header{"Access-Control-Allow-Origin", "app://shell.local"}));
}

TEST(AssetRequest, PagesAreServedAsLossyUtf8) {
    // Requested without an extension, the page still comes back as text/html, and its body is the
    // lossy re-encoding rather than the stored bytes.
    const AssetResponse r = resolve_asset_request(embedded_frontend_table(), "quenda://localhost/legacy", kOrigin);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(r.body, bytes("<HTML><body>caf\xEF\xBF\xBD \xF0\x9F\x98\x80 end</body></HTML>\n"));
}

// A copy of the fixture table whose streams for the given paths are cut short by one byte.
struct DamagedTable {
    // Owns the altered entries; table.assets.entries views this vector, so it has to live as long
    // as table does and must not be resized.
    std::vector<AssetEntry> entries;
    EmbeddedAssetTable table;

    // Copies the original entry list, shortens the data of each named path, then copies the rest
    // of the original table and points its entry list at the copy. Displacements and hash key are
    // kept, so lookups still reach the same slots.
    explicit DamagedTable(std::set<std::string_view> damaged) {
        const EmbeddedAssetTable& original = embedded_frontend_table();
        entries.assign(original.assets.entries.begin(), original.assets.entries.end());
        for (AssetEntry& e : entries) {
            // first(size - 1) only narrows this entry's view; the stored bytes stay as they are,
            // so entries that share the stream, and the original table, still decode.
            if (damaged.contains(e.path)) e.data = e.data.first(e.data.size() - 1);
        }
        table = original;
        table.assets.entries = entries;
    }
};

// A damaged stream is skipped even when its file is asked for by full name, and resolution moves
// on to the next candidate, here ending at the main page. Files outside the damaged set are served
// as before.
TEST(AssetRequest, DamagedStreamsFallThroughToTheNextCandidate) {
    const DamagedTable d({"/404.html", "/docs/index.html"});
    // A stream one byte short gives no content at all rather than a partial file.
    EXPECT_FALSE(read_embedded_asset(d.table, "/404.html"));
    EXPECT_EQ(resolve_asset_request(d.table, "quenda://localhost/404", kOrigin).body, fixture("/index.html"));
    EXPECT_EQ(resolve_asset_request(d.table, "quenda://localhost/404.html", kOrigin).body, fixture("/index.html"));
    // /docs would be served by /docs/index.html, which is damaged, so the main page answers.
    EXPECT_EQ(resolve_asset_request(d.table, "quenda://localhost/docs", kOrigin).body, fixture("/index.html"));
    EXPECT_EQ(resolve_asset_request(d.table, "quenda://localhost/notes.txt", kOrigin).body, fixture("/notes.txt"));
}

// With the main page itself undecodable there is nothing left to fall back on, so a request that
// reaches that last candidate gets 500 with a non-empty plain-text body and the same two headers.
TEST(AssetRequest, AnswersFiveHundredWhenNothingDecodes) {
    const DamagedTable d({"/index.html", "/404.html"});
    // Each URI ends at the main page: "/" directly, /404 after its damaged file, /settings after
    // no candidate exists.
    for (std::string_view uri : {"quenda://localhost/", "quenda://localhost/404", "quenda://localhost/settings"}) {
        SCOPED_TRACE(std::string(uri));
        const AssetResponse r = resolve_asset_request(d.table, uri, kOrigin);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.content_type, "text/plain");
        EXPECT_FALSE(r.body.empty());
        EXPECT_EQ(r.headers.at(0), (AssetResponse::Header{"Content-Type", "text/plain"}));
        EXPECT_EQ(r.headers.at(1), (AssetResponse::Header{"Access-Control-Allow-Origin", kOrigin}));
    }
    // A file of its own still decodes.
    EXPECT_EQ(resolve_asset_request(d.table, "quenda://localhost/notes.txt", kOrigin).status, 200);
}

TEST(AssetContentType, LeadingBytesThenExtensionThenHtml) {
    // Same shape as Case above, except the content is given inline instead of through a fixture
    // key.
    struct TypeCase {
        std::string_view path;
        std::string_view content;
        std::string_view type;
    };
    using namespace std::string_view_literals;
    // clang-format off
    const TypeCase cases[] = {
        // Extension table: exact and case-sensitive; the text after the last "." of the path.
        {"a.css", "x", "text/css"}, {"a.less", "x", "text/css"}, {"a.sass", "x", "text/css"},
        {"a.styl", "x", "text/css"}, {"a.csv", "x", "text/csv"}, {"a.html", "x", "text/html"},
        {"a.ico", "x", "image/vnd.microsoft.icon"}, {"a.js", "x", "text/javascript"},
        {"a.mjs", "x", "text/javascript"}, {"a.json", "x", "application/json"},
        {"a.jsonld", "x", "application/ld+json"}, {"a.mp4", "x", "video/mp4"},
        {"a.bin", "x", "application/octet-stream"}, {"a.rtf", "x", "application/rtf"},
        {"a.svg", "x", "image/svg+xml"}, {"a.txt", "x", "text/plain"},
        {"a.CSS", "x", "text/html"}, {"a.Js", "x", "text/html"}, {"a.woff2", "x", "text/html"},
        {"a.png", "x", "text/html"}, {"noext", "x", "text/html"}, {"a.b/c", "x", "text/html"},
        {"a.", "x", "text/html"}, {"dir.js/file", "x", "text/html"}, {"x.tar.txt", "x", "text/plain"},
        // Leading bytes.
        {"a.txt", "\x89PNG\r\n\x1a\n"sv, "image/png"},
        {"a.txt", "\x89PNG\r\n\x1a"sv, "text/plain"},
        {"a.txt", "wOFF\x00\x01\x00\x00"sv, "application/font-woff"},
        {"a.txt", "wOF2\x00\x01\x00\x00rest"sv, "application/font-woff"},
        {"a.txt", "wOF2OTTO"sv, "text/plain"},
        {"a.txt", "wOFF\x00\x01\x00"sv, "text/plain"},
        {"a.txt", "\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
        {"a.txt", "\x00\x01\x00\x00"sv, "text/plain"},
        {"a.js", "<!DOCTYPE html>"sv, "text/html"},
        {"a.js", "<!doctype html "sv, "text/html"},
        {"a.js", " \t\n\r\f<html>"sv, "text/html"},
        {"a.js", "\v<html>"sv, "text/javascript"},
        {"a.js", "<head>"sv, "text/html"}, {"a.js", "<SCRIPT "sv, "text/html"}, {"a.js", "<iframe>"sv, "text/html"},
        {"a.js", "<h1>"sv, "text/html"}, {"a.js", "<div "sv, "text/html"}, {"a.js", "<font>"sv, "text/html"},
        {"a.js", "<table>"sv, "text/html"}, {"a.js", "<a href"sv, "text/html"}, {"a.js", "<style>"sv, "text/html"},
        {"a.js", "<title>"sv, "text/html"}, {"a.js", "<B>"sv, "text/html"}, {"a.js", "<body>"sv, "text/html"},
        {"a.js", "<br>"sv, "text/html"}, {"a.js", "<p>"sv, "text/html"}, {"a.js", "<!-- x -->"sv, "text/html"},
        {"a.js", "<!-->"sv, "text/html"},
        {"a.js", "<html"sv, "text/javascript"},      // nothing after the name
        {"a.js", "<html\n>"sv, "text/javascript"},   // only ">" or a space end the name
        {"a.js", "<bx>"sv, "text/javascript"},
        {"a.js", "<h2>"sv, "text/javascript"},
        {"a.js", "<?xml version"sv, "text/javascript"},
        // ".svg" paths are never sniffed.
        {"a.svg", "<!-- x --><svg/>"sv, "image/svg+xml"},
        {"a.svg", "\x89PNG\r\n\x1a\n"sv, "image/svg+xml"},
        {"a.svgz", "<p>"sv, "text/html"},
        {"a.txt", ""sv, "text/plain"},
    };
    // clang-format on
    for (const TypeCase& c : cases) {
        // Views the literal's chars as unsigned bytes; the sv literals keep embedded zero bytes
        // that a plain char pointer would stop at.
        const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(c.content.data()),
                                                    c.content.size());
        // asset_content_type sees only a path and bytes, with no table, so these rows test the
        // typing rules apart from lookup.
        EXPECT_EQ(asset_content_type(c.path, content), c.type) << c.path << " / " << c.content;
    }
}

}  // namespace
}  // namespace quenda
