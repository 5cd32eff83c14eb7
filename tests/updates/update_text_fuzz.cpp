// libFuzzer target over everything of an update that is read before any signature check: the
// release manifest, the Minisign signature and public-key texts, and version strings.
// An input is up to four texts separated by a 0xFF byte (which none of them may hold):
// manifest, signature, public key, version.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/minisign.h"
#include "platform/semver.h"
#include "updates/manifest.h"

namespace {

std::vector<std::string_view> split(std::string_view input) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = input.find('\xff');
        parts.push_back(input.substr(0, at));
        if (at == std::string_view::npos || parts.size() == 4) return parts;
        input.remove_prefix(at + 1);
    }
}

void require(bool ok) {
    if (!ok) std::abort();
}

// A version that reads is written back as the same text, and equals itself.
void check_version(std::string_view text) {
    auto v = quenda::parse_semver(text);
    if (!v) {
        require(!v.error().empty());
        return;
    }
    require(quenda::to_string(*v) == text);
    require(*v == *v);
}

// The verifier may refuse, never crash; the data is whatever else the input holds.
void check_signature(std::string_view signature, const std::expected<quenda::MinisignPublicKey, std::string>& key,
                     std::string_view data) {
    auto sig = quenda::parse_minisign_signature(signature);
    if (!sig) {
        require(!sig.error().empty());
        return;
    }
    if (!key) return;
    auto verifier = quenda::MinisignVerifier::start(*key, *sig);
    if (!verifier) return;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    verifier->update(bytes);
    (void)verifier->finish(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = split(input);
    const std::string_view manifest_text = parts[0];
    const std::string_view signature = parts.size() > 1 ? parts[1] : std::string_view{};
    const std::string_view key_text = parts.size() > 2 ? parts[2] : std::string_view{};

    const auto key = quenda::parse_minisign_public_key(key_text);
    if (!key) require(!key.error().empty());
    if (parts.size() > 3) check_version(parts[3]);
    check_signature(signature, key, manifest_text);

    auto manifest = quenda::parse_release_manifest(manifest_text);
    if (!manifest) {
        require(manifest.error().starts_with("invalid update manifest: "));
        return 0;
    }
    check_version(manifest->version_text);
    const auto current = quenda::parse_semver("0.0.76");
    auto release = quenda::release_from_manifest(*manifest, *current);
    if (!release) {
        require(!release.error().empty());
        return 0;
    }
    if (!*release) {
        require(manifest->version <= *current);
        return 0;
    }
    require((*release)->version == manifest->version_text && (*release)->semver > *current);
    // As a download would begin: the manifest's signature is read before anything is fetched.
    check_signature((*release)->signature, key, input);
    return 0;
}
