#pragma once
// Minisign signature verification (libsodium).
//
// Texts as the update settings and manifests carry them:
// - public key: base64 of the whole public-key file: an "untrusted comment:" line, then the
//   base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key. Its length varies (148 or 152
//   characters), so it is never checked.
// - signature: base64 of the whole .minisig file: "untrusted comment:" line, base64 of the
//   algorithm ("ED" prehashed or legacy "Ed") + key id + 64-byte signature, the
//   "trusted comment: " line, and the base64 global signature over the 64-byte signature
//   followed by the trusted comment's text.
//   "ED" signs the unkeyed BLAKE2b-512 of the data; "Ed" signs the data itself.
//
// Ed25519 is libsodium's. BLAKE2b-512 of a streamed package is OpenSSL's (already in the
// process through libcurl): hashing bounds how fast a package downloads, and libsodium's
// vectorised BLAKE2b runs at about 0.6 GB/s on the machines measured, OpenSSL's at 0.9-1.1.
// Where OpenSSL offers no BLAKE2b (a FIPS-only provider set), libsodium's hashes instead.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quenda {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_text);
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_text);

// The key id as minisign prints it (upper-case hex, most significant byte first).
std::string minisign_key_id_text(const MinisignKeyId& id);

// Verifies data as it arrives, so a prehashed signature costs nothing after the last chunk.
// start() rejects a signature made with another key before any data is read.
class MinisignVerifier {
public:
    enum class Hasher { fastest, libsodium };
    static std::expected<MinisignVerifier, std::string> start(const MinisignPublicKey& key,
                                                              const MinisignSignature& sig,
                                                              Hasher hasher = Hasher::fastest);
    // Feed every chunk, in order (only hashed for "ED"; "Ed" works on the whole data in finish).
    void update(std::span<const std::uint8_t> chunk);
    // whole: all the data fed so far (read only by the legacy algorithm).
    std::expected<void, std::string> finish(std::span<const std::uint8_t> whole);

private:
    struct Blake2b;
    struct Blake2bFree {
        void operator()(Blake2b* hash) const;
    };
    MinisignVerifier() = default;
    MinisignPublicKey key_{};
    MinisignSignature sig_{};
    std::unique_ptr<Blake2b, Blake2bFree> hash_;  // "ED" only
};

// All in one: parse both texts and verify data.
std::expected<void, std::string> minisign_verify(std::string_view public_key_base64, std::string_view signature_base64,
                                                 std::span<const std::uint8_t> data);

}  // namespace quenda
