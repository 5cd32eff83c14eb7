#pragma once
// The release manifest an update endpoint answers with, and the release it offers this build.
// A manifest is read before any signature check: everything in it is untrusted.
//
// A new field: a member of ReleaseManifest read in parse_manifest_json (manifest.cpp), and of
// Release, filled in release_from_manifest, when the check, the download or the status needs
// it. The front end never sees the manifest: a field reaches it only through the update status
// (UpdateStatus in updates/update_state.h, set by the check in updates/check.cpp and written
// by write_update_status_json in updates/status.cpp), which carries the version alone today.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/semver.h"

namespace quenda {

// This build's values for the endpoint templates and the manifest's platform keys.
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdateBundleType = "run";

// The package is held in memory from download to installation, so its size is bounded:
// a larger package (announced or streamed) fails the download.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = std::uint64_t{1} << 30;  // 1 GiB
// A manifest is a small JSON document.
inline constexpr std::uint64_t kMaxUpdateManifestBytes = std::uint64_t{4} << 20;  // 4 MiB
// The version names the installer's folder and file and goes out with every status answer;
// no real one comes near this. A manifest with a longer one is refused.
inline constexpr std::size_t kMaxUpdateVersionBytes = 256;
// The package's address goes out in the status's error texts; no real one comes near this.
inline constexpr std::size_t kMaxUpdateUrlBytes = 8 * 1024;

struct PlatformPackage {
    std::string url;        // where the package is downloaded from
    std::string signature;  // base64 of the package's .minisig file
};

// A release manifest as read, before the version test and the platform choice.
struct ReleaseManifest {
    SemVer version;
    std::string version_text;  // "version" (or "name") with its leading "v"s dropped
    std::optional<std::string> notes{};
    std::optional<std::string> pub_date{};  // RFC 3339
    // "platforms": each key with its entry, or the reason that entry is unusable (only the
    // entry that is chosen has to be usable).
    std::optional<std::map<std::string, std::expected<PlatformPackage, std::string>>> platforms{};
    std::optional<PlatformPackage> single{};  // top-level "url" and "signature"
};

// A newer release for this platform. Built by designated initialisers; the optional members
// may be left out.
struct Release {
    std::string version;  // e.g. "1.2.0-beta.1" (no leading "v")
    SemVer semver;
    std::optional<std::string> notes{};
    std::optional<std::string> pub_date{};
    std::string url;
    std::string signature;
};

// Reads a manifest body. Errors: "invalid update manifest: <reason>".
std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view body);

// The package for this platform: with "platforms", the first of "linux-x86_64-run" and
// "linux-x86_64" that is present (an error when that one is unusable or neither is there);
// without it, the top-level pair.
std::expected<PlatformPackage, std::string> choose_platform_package(const ReleaseManifest& manifest);

// None when the manifest's version is not greater than current; else the release with this
// platform's package (an error when the manifest has none for it).
std::expected<std::optional<Release>, std::string> release_from_manifest(const ReleaseManifest& manifest,
                                                                         const SemVer& current);

}  // namespace quenda
