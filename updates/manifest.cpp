/*
 * Turns the body an update endpoint sends into a ReleaseManifest, then picks this build's package
 * and decides whether the release is newer. parse_release_manifest wraps parse_manifest_json,
 * which reads the version, the optional notes and pub_date, and then either a "platforms" map or a
 * top-level url and signature pair, both through read_package. Each platform entry is stored with
 * its own error, so a bad entry fails only when choose_platform_package picks it.
 * release_from_manifest compares versions first and only then chooses the package.
 */
#include "updates/manifest.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "platform/cat.h"

namespace quenda {
namespace {

// A date and time of RFC 3339 with a long fraction of a second still fits.
constexpr std::size_t kMaxQuotedDateBytes = 64;

// Fails on a short string or a non-digit and then leaves out unchanged; "07" at 0 gives 7.
bool two_digits(std::string_view s, std::size_t at, int& out) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// date-time of RFC 3339: YYYY-MM-DD, "T" (or "t" or a space), hh:mm:ss[.frac], "Z" (or "z") or ±hh:mm.
bool is_rfc3339(std::string_view s) {
    int y1, y2, mo, d, h, mi, sec;
    // Twenty bytes is the shortest form, "YYYY-MM-DDThh:mm:ssZ", so every fixed index read here is
    // in range; the year is read as two pairs, "2024" giving 20 and 24.
    if (s.size() < 20 || !two_digits(s, 0, y1) || !two_digits(s, 2, y2) || s[4] != '-' || !two_digits(s, 5, mo) ||
        s[7] != '-' || !two_digits(s, 8, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        !two_digits(s, 11, h) || s[13] != ':' || !two_digits(s, 14, mi) || s[16] != ':' || !two_digits(s, 17, sec))
        return false;
    const int year = y1 * 100 + y2;
    // 2000 is a leap year, 1900 is not, 2024 is.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month test runs first, so days[mo - 1] is only indexed for 1 to 12; 29 February passes
    // only in a leap year.
    if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
    // A second of 60 lets a leap second through.
    if (h > 23 || mi > 59 || sec > 60) return false;
    std::size_t i = 19;
    // A dot must be followed by at least one digit.
    if (s[i] == '.') {
        const std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    // The offset is required: a text that ends after the seconds or the fraction is refused.
    if (i == s.size()) return false;
    if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return true;
    int oh, om;
    // An offset is exactly six bytes, as in "+05:30", so nothing may follow it.
    return (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && two_digits(s, i + 1, oh) && s[i + 3] == ':' &&
           two_digits(s, i + 4, om) && oh <= 23 && om <= 59;
}

// A missing key and a JSON null both give no value without an error; any type other than a string
// is an error that names the key.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(cat("\"", key, "\" is not a text"));
    return it->get<std::string>();
}

// Both "url" and "signature" must be strings; where prefixes every error so it names the platform
// or the manifest.
std::expected<PlatformPackage, std::string> read_package(const nlohmann::json& obj, std::string_view where) {
    if (!obj.is_object()) return std::unexpected(cat(where, " is not an object"));
    PlatformPackage p;
    for (auto [key, out] : {std::pair{"url", &p.url}, std::pair{"signature", &p.signature}}) {
        auto v = optional_text(obj, key);
        if (!v) return std::unexpected(cat(where, ": ", v.error()));
        if (!*v) return std::unexpected(cat(where, " has no \"", key, "\""));
        *out = std::move(**v);
    }
    // The limit holds because the url is quoted in the status's error texts.
    if (p.url.size() > kMaxUpdateUrlBytes)
        return std::unexpected(cat(where, ": the \"url\" is ", p.url.size(), " bytes long, more than the limit of ",
                                   kMaxUpdateUrlBytes, " bytes"));
    return p;
}

std::expected<ReleaseManifest, std::string> parse_manifest_json(std::string_view body) {
    // With exceptions off, malformed input yields a discarded value instead of a throw.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return std::unexpected(std::string("the body is not JSON"));
    if (!json.is_object()) return std::unexpected(std::string("the body is not a JSON object"));

    ReleaseManifest m;
    // "name" is read only when "version" is absent; a null "version" gives the "no version" error
    // and does not fall back to "name".
    const char* version_key = json.contains("version") ? "version" : "name";
    auto version = optional_text(json, version_key);
    if (!version) return std::unexpected(version.error());
    if (!*version) return std::unexpected(std::string("it has no \"version\""));
    // Every leading "v" goes, so "vv1.2.0" becomes "1.2.0", and version_text keeps that stripped
    // form.
    std::string_view text = **version;
    while (text.starts_with('v')) text.remove_prefix(1);
    // Before anything else reads it: a longer text is not repeated in the error either.
    if (text.size() > kMaxUpdateVersionBytes)
        return std::unexpected(cat("the version is ", text.size(), " bytes long, more than the limit of ",
                                   kMaxUpdateVersionBytes, " bytes"));
    auto parsed = parse_semver(text);
    if (!parsed) return std::unexpected(parsed.error());
    m.version = std::move(*parsed);
    m.version_text = std::string(text);

    auto notes = optional_text(json, "notes");
    if (!notes) return std::unexpected(notes.error());
    m.notes = std::move(*notes);
    auto pub_date = optional_text(json, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    // A date is short; a longer text is not repeated in the error, which every status answer carries.
    if (*pub_date && !is_rfc3339(**pub_date)) {
        // Past 64 bytes only the length is reported.
        if ((*pub_date)->size() > kMaxQuotedDateBytes)
            return std::unexpected(
                cat("\"pub_date\" is not an RFC 3339 date and time (", (*pub_date)->size(), " bytes)"));
        return std::unexpected(cat("\"pub_date\" is not an RFC 3339 date and time: \"", **pub_date, "\""));
    }
    m.pub_date = std::move(*pub_date);

    // With "platforms" absent or null, the top-level pair is required instead.
    if (auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
        if (!it->is_object()) return std::unexpected(std::string("\"platforms\" is not an object"));
        m.platforms.emplace();
        // Failed entries are kept with their reason, so the parse itself does not fail on them.
        for (const auto& [key, value] : it->items())
            m.platforms->emplace(key, read_package(value, cat("platform \"", key, "\"")));
    } else {
        auto single = read_package(json, "the manifest");
        if (!single) return std::unexpected(single.error());
        m.single = std::move(*single);
    }
    return m;
}

}  // namespace

std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view body) {
    auto m = parse_manifest_json(body);
    if (!m) return std::unexpected("invalid update manifest: " + m.error());
    return m;
}

std::expected<PlatformPackage, std::string> choose_platform_package(const ReleaseManifest& manifest) {
    if (!manifest.platforms) {
        if (manifest.single) return *manifest.single;
        return std::unexpected(std::string("invalid update manifest: it has no \"url\""));
    }
    // The key with the bundle type, "linux-x86_64-run", is tried before "linux-x86_64".
    const std::string keys[] = {cat(kUpdateTarget, "-", kUpdateArch, "-", kUpdateBundleType),
                                cat(kUpdateTarget, "-", kUpdateArch)};
    for (const auto& key : keys) {
        auto it = manifest.platforms->find(key);
        if (it == manifest.platforms->end()) continue;
        // The first key present decides: if its entry is unusable, this is an error even when the
        // other key would be usable.
        if (!it->second) return std::unexpected("invalid update manifest: " + it->second.error());
        return *it->second;
    }
    return std::unexpected(cat("the update manifest offers no package for ", keys[0], " or ", keys[1]));
}

std::expected<std::optional<Release>, std::string> release_from_manifest(const ReleaseManifest& manifest,
                                                                         const SemVer& current) {
    // An equal version also gives none, and the package is looked up only for a newer one.
    if (manifest.version <= current) return std::nullopt;
    auto package = choose_platform_package(manifest);
    if (!package) return std::unexpected(package.error());
    return Release{.version = manifest.version_text,
                   .semver = manifest.version,
                   .notes = manifest.notes,
                   .pub_date = manifest.pub_date,
                   .url = std::move(package->url),
                   .signature = std::move(package->signature)};
}

}  // namespace quenda
