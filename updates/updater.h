#pragma once
// The update service: asks the update endpoints for a newer release and downloads and verifies
// its package.
//
// Typical use, one check (each step may fail with a text meant for the user):
//
//   auto updater = make_updater(endpoints, pubkey, current_version, ca_file);
//   auto found = updater->check();                          // none = no update
//   auto bytes = updater->download(**found, on_chunk);      // verified, or an error
//   auto started = install_update_package(app_name, (*found)->version, *bytes, app_args, roots);
//   // on success the caller exits with code 0 so the installer can replace the program
//
// An Updater is immutable after make_updater; its calls are blocking and may run on any
// thread, also at the same time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/minisign.h"
#include "platform/package_bytes.h"
#include "platform/semver.h"
#include "updates/manifest.h"

namespace quenda {

// Fills "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}" in an endpoint
// address, also written percent-encoded ("%7B%7Btarget%7D%7D").
std::string expand_endpoint(std::string_view url, const SemVer& current);

// Called once per received package chunk with its length and the announced total length
// (none when the server announced none).
using DownloadChunkHook = std::function<void(std::size_t chunk_len, std::optional<std::uint64_t> content_length)>;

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
