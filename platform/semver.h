#pragma once
// Semantic versions (major.minor.patch[-pre][+build]) and their order.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quenda {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers; empty = a release
    std::vector<std::string> build;  // dot-separated build metadata identifiers
};

// Strict parse of the whole text: no leading "v", no white space, no leading zeros in numbers.
// Errors read "invalid version \"<text>\": <reason>".
std::expected<SemVer, std::string> parse_semver(std::string_view text);

std::string to_string(const SemVer& v);

// Order: major, minor, patch, then pre-release precedence (a pre-release sorts before its
// release; identifiers compare numerically when both are numeric, numeric before
// alphanumeric, a shorter list first when all shared ones are equal), then build metadata as
// the last tie-break (none before some, identifiers compared the same way).
// Two versions are equal only when every part, build metadata included, is equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

inline std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) { return compare(a, b); }
inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

}  // namespace quenda
