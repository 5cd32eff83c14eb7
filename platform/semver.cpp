/*
 * Parses, prints and orders semantic versions. parse_semver splits off build metadata at the first
 * '+', then pre-release at the first '-' of what remains, checks each part with parse_identifiers,
 * and reads the three dot-separated numbers with parse_number. compare orders by the numbers, then
 * release over pre-release, then the identifier lists through compare_lists and
 * compare_identifier, with build metadata as the final tie-break. to_string joins the lists back
 * with dots.
 */
#include "platform/semver.h"
#include "platform/cat.h"

#include <algorithm>
#include <charconv>
#include <concepts>

namespace quenda {
namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
    if (!is_digits(s)) return std::unexpected(cat(what, " is not a number"));
    // A lone "0" passes, but "01" is rejected.
    if (s.size() > 1 && s[0] == '0') return std::unexpected(cat(what, " has a leading zero"));
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The text is already known to be digits, so a failure here means the value does not fit in 64
    // bits.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::unexpected(cat(what, " is too large"));
    return value;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s, bool pre) {
    std::vector<std::string> out;
    const std::string_view what = pre ? "pre-release" : "build metadata";
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        // A dot with nothing after it leaves an empty id: in "rc." the second id is substr(3),
        // which is empty and rejected. ".." and a bare "1.0.0+" are rejected the same way.
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return std::unexpected(cat("empty ", what, " identifier"));
        if (!std::all_of(id.begin(), id.end(), is_identifier_char))
            return std::unexpected(cat("invalid character in ", what, " identifier \"", id, "\""));
        // Build metadata may keep leading zeros; pre-release numbers may not.
        if (pre && is_digits(id) && id.size() > 1 && id[0] == '0')
            return std::unexpected(cat("pre-release identifier \"", id, "\" has a leading zero"));
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers by value (leading zeros only break ties), numeric before alphanumeric,
// alphanumeric by ASCII.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = is_digits(a), bn = is_digits(b);
    if (an && bn) {
        // Stripping zeros and then comparing length before text gives numeric order without
        // converting: "10" outranks "9" by length, and "007" ties "7" on the stripped text. The
        // tie is then broken by original length, so "007" sorts after "7"; "0" and "00" both strip
        // to empty.
        auto strip = [](std::string_view s) {
            auto i = s.find_first_not_of('0');
            return i == std::string_view::npos ? std::string_view{} : s.substr(i);
        };
        auto sa = strip(a), sb = strip(b);
        if (auto c = sa.size() <=> sb.size(); c != 0) return c;
        if (auto c = sa <=> sb; c != 0) return c;
        return a.size() <=> b.size();
    }
    // A numeric identifier is lower than an alphanumeric one, so "1" sorts before "alpha".
    if (an) return std::strong_ordering::less;
    if (bn) return std::strong_ordering::greater;
    return a <=> b;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    // When all shared identifiers are equal, the shorter list is lower: [alpha] sorts before
    // [alpha, 1].
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += '.';
        out += id;
    }
    return out;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    auto fail = [&](const std::string& reason) {
        return std::unexpected(cat("invalid version \"", text, "\": ", reason));
    };
    std::string_view rest = text;
    SemVer v;

    // The '+' is split off first because build metadata may itself hold '-', as in
    // "1.0.0+build-5".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(rest.substr(plus + 1), false);
        if (!build) return fail(build.error());
        v.build = std::move(*build);
        rest = rest.substr(0, plus);
    }
    // Only the first '-' splits, so "1.0.0-x-y" gives the single pre-release identifier "x-y".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto pre = parse_identifiers(rest.substr(dash + 1), true);
        if (!pre) return fail(pre.error());
        v.pre = std::move(*pre);
        rest = rest.substr(0, dash);
    }

    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    const char* names[] = {"major version", "minor version", "patch version"};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = rest.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return fail("expected three numbers separated by dots");
        auto n = parse_number(rest.substr(0, dot), names[i]);
        if (!n) return fail(n.error());
        *parts[i] = *n;
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    return v;
}

std::string to_string(const SemVer& v) {
    std::string out = cat(v.major, ".", v.minor, ".", v.patch);
    if (!v.pre.empty()) {
        out += '-';
        out += join(v.pre);
    }
    if (!v.build.empty()) {
        out += '+';
        out += join(v.build);
    }
    return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release outranks any of its pre-releases.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
    return compare_lists(a.build, b.build);
}

}  // namespace quenda
