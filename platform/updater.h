#pragma once
// The update service: asks the update endpoints for a newer release, downloads and verifies
// its package, and starts its installer.
//
// Typical use, one check (each step may fail with a text meant for the user):
//
//   auto updater = make_updater(endpoints, pubkey, current_version, ca_file);
//   auto found = updater->check();                          // none = no update
//   auto bytes = updater->download(**found, on_chunk);      // verified, or an error
//   auto started = install_update_package(app_name, found->version, *bytes, app_args, roots);
//   // on success the caller exits with code 0 so the installer can replace the program
//
// An Updater is immutable after make_updater; its calls are blocking and may run on any
// thread, also at the same time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/http.h"
#include "platform/minisign.h"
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
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339
    // "platforms": each key with its entry, or the reason that entry is unusable (only the
    // entry that is chosen has to be usable).
    std::optional<std::map<std::string, std::expected<PlatformPackage, std::string>>> platforms;
    std::optional<PlatformPackage> single;  // top-level "url" and "signature"
};

// A newer release for this platform.
struct Release {
    std::string version;  // e.g. "1.2.0-beta.1" (no leading "v")
    SemVer semver;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// Reads a manifest body. Errors: "invalid update manifest: <reason>".
std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view body);

// The package for this platform: from "platforms" the first of "linux-x86_64-run" and
// "linux-x86_64" that is present, else the top-level pair.
std::expected<PlatformPackage, std::string> choose_platform_package(const ReleaseManifest& manifest);

// None when the manifest's version is not greater than current; else the release with this
// platform's package (an error when the manifest has none for it).
std::expected<std::optional<Release>, std::string> release_from_manifest(const ReleaseManifest& manifest,
                                                                         const SemVer& current);

// Fills "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}" in an endpoint
// address, also written percent-encoded ("%7B%7Btarget%7D%7D").
std::string expand_endpoint(std::string_view url, const SemVer& current);

// A package's bytes in memory of their own: address space set aside for the largest package,
// whose pages are committed and faulted in just ahead of the bytes as they arrive. The bytes
// never move and are never copied while they grow, and no more memory is taken than they
// need. Move-only.
class PackageBytes {
public:
    PackageBytes() = default;
    // Room for up to max_bytes; throws std::bad_alloc when the address space cannot be had.
    explicit PackageBytes(std::size_t max_bytes);
    // A closed copy of bytes.
    static PackageBytes copy_of(std::span<const std::uint8_t> bytes);
    PackageBytes(PackageBytes&& other) noexcept;
    PackageBytes& operator=(PackageBytes&& other) noexcept;
    PackageBytes(const PackageBytes&) = delete;
    PackageBytes& operator=(const PackageBytes&) = delete;
    ~PackageBytes();

    // Adds bytes at the end; the bytes before stay where they are. Throws std::length_error
    // past the room and std::bad_alloc when the memory cannot be had.
    void append(std::span<const std::uint8_t> bytes);
    // No more bytes will come: the memory past them goes back to the kernel.
    void close();

    std::size_t capacity() const { return room_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    operator std::span<const std::uint8_t>() const { return {data_, size_}; }

private:
    static constexpr std::size_t kCommitStep = std::size_t{16} << 20;
    static constexpr std::size_t kPopulateAhead = std::size_t{1} << 20;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t room_ = 0;       // the most bytes it may hold
    std::size_t mapped_ = 0;     // address space from data_ on
    std::size_t writable_ = 0;   // committed (readable and writable) from data_ on
    std::size_t populated_ = 0;  // faulted in from data_ on
};

// Called once per received package chunk with its length and the announced total length
// (none when the server announced none).
using DownloadChunkHook = std::function<void(std::size_t chunk_len, std::optional<std::uint64_t> content_length)>;

enum class UpdatePackageKind { installer, zip, unknown };

// An installer is an ELF executable or a script ("#!"); a ZIP is recognised by its header.
UpdatePackageKind detect_update_package_kind(std::span<const std::uint8_t> package);

// From a ZIP (stored or deflated entries), the one entry whose name ends in ".run".
// Archives with none or with several such entries are refused.
std::expected<std::vector<std::uint8_t>, std::string> extract_installer_from_zip(std::span<const std::uint8_t> zip);

struct StartedInstaller {
    // <temp_root>/<name>-<version>-updater-XXXXXX/<name>-<version>-installer.run, where the
    // version is cut as far as both names need to fit one name component of temp_root.
    std::filesystem::path path;
    pid_t pid = -1;  // in a session of its own; nobody waits for it
};

// The folders an installer may be written to, in order of preference: the system's temporary
// folder ($TMPDIR, else /tmp), $XDG_RUNTIME_DIR, the user's cache folder ($XDG_CACHE_HOME,
// else ~/.cache). Hardened hosts mount the temporary folder noexec, so one is not enough.
std::vector<std::filesystem::path> installer_folder_candidates();

// Writes the installer (the package itself or the one inside its ZIP) into a new private
// folder under the first of temp_roots where it can run, as a 0700 file, and starts it
// detached, without a shell, with only standard input (/dev/null), output and error open, and
// with "--passive", "--update", "--args" and app_args. A root mounted noexec is passed over,
// as is one where the folder, the file or the start fails. Returns once it has started; the
// caller then ends the process (exit code 0). Errors: unknown package kind, archive, or the
// failure at each root ("; " between them); nothing is left behind then.
std::expected<StartedInstaller, std::string> install_update_package(
    std::string_view app_name, std::string_view version, std::span<const std::uint8_t> package,
    const std::vector<std::string>& app_args, const std::vector<std::filesystem::path>& temp_roots);

// Time limits of the update requests. A manifest is a small document, so its request as a
// whole is bounded; a package may be large and the line slow, so its download has a floor on
// the average speed instead, one that any working connection keeps.
struct UpdateTimeLimits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds manifest{60'000};
    long package_min_bytes_per_second = 1024;
    std::chrono::seconds package_speed_window{60};
};

class Updater {
public:
    // Asks each endpoint in turn (GET, "Accept: application/json"). 204 = no update; a
    // transport failure, a status outside 2xx or a body that is no manifest moves on to the
    // next endpoint; when none is left, the last failure's text is the error. A manifest
    // whose version is not greater than the running one is no update. Each request ends
    // within the manifest time limit.
    std::expected<std::optional<Release>, std::string> check() const;

    // Downloads the package (GET, "Accept: application/octet-stream") into memory and
    // verifies its Minisign signature against the configured key. Only verified bytes are
    // ever returned. Fails on a status outside 2xx, on a transfer or TLS error, on a
    // transfer that stays below the speed floor, on a package above kMaxUpdatePackageBytes
    // and on every signature rejection.
    std::expected<PackageBytes, std::string> download(const Release& release, const DownloadChunkHook& on_chunk) const;

private:
    friend std::expected<Updater, std::string> make_updater(std::vector<std::string>, std::string_view, const SemVer&,
                                                            std::string, const UpdateTimeLimits&);
    Updater() = default;
    std::vector<std::string> endpoints_;
    MinisignPublicKey key_;
    SemVer current_;
    HttpConfig http_;
    UpdateTimeLimits limits_;
};

// endpoints: the configured addresses (at least one); pubkey: base64 Minisign public key;
// ca_file: CA bundle for the update server, empty = the system's. The user agent is
// "quenda-code/<current_version>".
std::expected<Updater, std::string> make_updater(std::vector<std::string> endpoints, std::string_view pubkey,
                                                 const SemVer& current_version, std::string ca_file,
                                                 const UpdateTimeLimits& limits = {});

}  // namespace quenda
