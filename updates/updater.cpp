/*
 * Builds update endpoint addresses, asks them for a newer release, and downloads and verifies its
 * package. make_updater rejects an empty endpoint list and parses the public key once, then fixes
 * the HTTP settings that every later request copies. check tries each expanded endpoint in order
 * and returns at the first 204 or parsed manifest. download starts signature verification before
 * fetching, streams the package into one preallocated buffer, and returns the bytes only after the
 * verifier accepts them.
 */
#include "updates/updater.h"

#include <span>
#include <utility>

#include "platform/cat.h"
#include "platform/package_hasher.h"

namespace quenda {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // Searching resumes after the inserted text, so a value that contains the placeholder is not
    // expanded again: replacing "a" with "aa" in "a" gives "aa" and stops.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string expand_endpoint(std::string_view url, const SemVer& current) {
    std::string out(url);
    const std::string version = to_string(current);
    // The views point into the local version string, which must outlive the loop below.
    const std::pair<std::string_view, std::string_view> vars[] = {{"current_version", version},
                                                                  {"target", kUpdateTarget},
                                                                  {"arch", kUpdateArch},
                                                                  {"bundle_type", kUpdateBundleType}};
    // Each name is matched in literal braces and in both hex cases of percent-encoding, so
    // "%7b%7barch%7d%7d" and "{{arch}}" both become kUpdateArch.
    for (auto [name, value] : vars) {
        replace_all(out, cat("{{", name, "}}"), value);
        replace_all(out, cat("%7B%7B", name, "%7D%7D"), value);
        replace_all(out, cat("%7b%7b", name, "%7d%7d"), value);
    }
    return out;
}

std::expected<Updater, std::string> make_updater(std::vector<std::string> endpoints, std::string_view pubkey,
                                                 const SemVer& current_version, std::string ca_file,
                                                 const UpdateTimeLimits& limits) {
    // Without endpoints, check would loop zero times and fail with an empty error text.
    if (endpoints.empty()) return std::unexpected(std::string("no update endpoints are configured"));
    auto key = parse_minisign_public_key(pubkey);
    if (!key) return std::unexpected(key.error());
    Updater u;
    u.endpoints_ = std::move(endpoints);
    u.key_ = *key;
    u.current_ = current_version;
    u.http_.user_agent = "quenda-code/" + to_string(current_version);
    u.http_.ca_file = std::move(ca_file);
    u.http_.connect_timeout = limits.connect;
    u.limits_ = limits;
    return u;
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
    // The request limits go on a copy because check is const and may run on several threads at
    // once.
    HttpConfig config = http_;
    config.max_body_bytes = kMaxUpdateManifestBytes;
    config.total_timeout = limits_.manifest;
    std::string last_error;
    for (const auto& endpoint : endpoints_) {
        const std::string url = expand_endpoint(endpoint, current_);
        std::string body;
        auto r = http_get(
            config, url, {"Accept: application/json"},
            [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t>) -> std::expected<void, std::string> {
                body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                return {};
            });
        if (!r) {
            last_error = r.error();
            continue;
        }
        // A 204 ends the search at once, without asking the remaining endpoints.
        if (r->status == 204) return std::nullopt;
        if (!is_success(r->status)) {
            last_error = cat("the update server answered ", url, " with HTTP status ", r->status);
            continue;
        }
        auto manifest = parse_release_manifest(body);
        if (!manifest) {
            last_error = manifest.error();
            continue;
        }
        return release_from_manifest(*manifest, current_);
    }
    // make_updater guarantees at least one endpoint, so last_error always holds the last
    // endpoint's failure here.
    return std::unexpected(last_error);
}

std::expected<PackageBytes, std::string> Updater::download(const Release& release,
                                                           const DownloadChunkHook& on_chunk) const {
    // A signature that cannot verify is refused before anything is fetched.
    auto sig = parse_minisign_signature(release.signature);
    if (!sig) return std::unexpected(sig.error());
    // A malformed signature or a key mismatch fails here, before any bytes are transferred.
    auto verifier = MinisignVerifier::start(key_, *sig);
    if (!verifier) return std::unexpected(verifier.error());

    HttpConfig config = http_;
    config.max_body_bytes = kMaxUpdatePackageBytes;
    config.low_speed_bytes = limits_.package_min_bytes_per_second;
    config.low_speed_time = limits_.package_speed_window;
    PackageBytes package;
    // Only the prehashed algorithm reads the data as it streams; the legacy one reads it whole.
    std::optional<PackageHasher> hasher;
    // The hasher is built from the verifier and only for prehashed signatures; legacy signatures
    // are checked over the complete buffer at the end.
    if (sig->prehashed) hasher.emplace(*verifier);
    auto r = http_get(config, release.url, {"Accept: application/octet-stream"},
                      [&](std::span<const std::uint8_t> chunk,
                          std::optional<std::uint64_t> length) -> std::expected<void, std::string> {
                          // On the first chunk, so that running out of memory is the transfer's error.
                          if (package.capacity() == 0) package = PackageBytes(kMaxUpdatePackageBytes);
                          package.append(chunk);  // within the room: the transfer stops at the same bound
                          // The hasher gets the whole buffer received so far, not just the new
                          // chunk.
                          if (hasher) hasher->arrived(package.data(), package.size());
                          // The hook gets only this chunk's size, so a progress total must be
                          // summed by the caller.
                          if (on_chunk) on_chunk(chunk.size(), length);
                          return {};
                      });
    // On a transport or status failure, the partly filled buffer is dropped unverified.
    if (!r) return std::unexpected(r.error());
    if (!is_success(r->status))
        return std::unexpected(cat("the update server answered ", release.url, " with HTTP status ", r->status));
    if (hasher) hasher->finish(package.data(), package.size());
    package.close();
    if (auto v = verifier->finish(package); !v) return std::unexpected(v.error());
    return package;
}

}  // namespace quenda
