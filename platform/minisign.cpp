/*
 * Parses minisign public-key and signature texts and checks Ed25519 signatures over data that is
 * either streamed or given whole. Both parsers base64-decode an outer text into a small line-based
 * file, split it into lines, then decode and size-check the fixed-layout binary lines.
 * MinisignVerifier::start matches the key ids and, for prehashed signatures, opens a BLAKE2b-512
 * state from OpenSSL or libsodium. update feeds chunks into that state. finish verifies the
 * signature over the digest or over the whole data, then the global signature over the signature
 * and trusted comment. libsodium is initialised once, before any parse or start.
 */
#include "platform/minisign.h"
#include "platform/cat.h"

#include <algorithm>
#include <concepts>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

namespace quenda {
namespace {

// Two hex digits for the low byte of v; higher bits are masked off, so 0x3A gives "3a" or "3A".
std::string hex2(unsigned v, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    return {digits[(v >> 4) & 15], digits[v & 15]};
}

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Fails only without a random source, which verification does not use.
        if (sodium_init() < 0) return;
    });
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text, const char* ignore) {
    // Every 4 characters decode to at most 3 bytes, plus room for a partial group: 148 characters
    // reserve 114 bytes. The resize below trims this to the decoded length.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // With an end pointer given, sodium_base642bin stops at the first character it cannot decode
    // and still reports success. Requiring end to reach the input's end rejects trailing garbage.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("invalid base64"));
    out.resize(len);
    return out;
}

// The file's lines without "\r\n" endings and without trailing empty lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Using <= means text ending in '\n' yields a final empty line, which the loop below removes:
    // "a\r\nb\n" gives "a", "b", "" and then "a", "b". Empty lines in the middle are kept and
    // count toward the line checks.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Used for algorithm bytes in error messages; any byte outside printable ASCII becomes \xNN, so
// 0x01 becomes \x01.
std::string printable(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c)) : cat("\\x", hex2(c, false));
    return out;
}

// Matched byte for byte, including the single space after the colon.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Whitespace is skipped only in the outer base64, where line breaks may wrap it; the inner lines
// accept none.
constexpr const char* kOuterIgnore = " \t\r\n";

}  // namespace

std::string minisign_key_id_text(const MinisignKeyId& id) {
    std::string out;
    // Bytes are printed last first, so stored bytes 01 02 03 04 05 06 07 08 print as
    // 0807060504030201.
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += cat(hex2(*it, true));
    return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_text) {
    ensure_sodium();
    auto file = base64_decode(base64_text, kOuterIgnore);
    if (!file) return std::unexpected(std::string("the update public key is not valid base64"));
    const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    auto lines = split_lines(text);
    // Exactly two lines must remain after trailing blanks are trimmed; the first line's text is
    // never examined.
    if (lines.size() != 2)
        return std::unexpected(
            std::string("the update public key is malformed: expected a comment line and a key line"));
    auto raw = base64_decode(lines[1], nullptr);
    if (!raw) return std::unexpected(std::string("the update public key is not valid base64"));
    // 2-byte algorithm, 8-byte key id and 32-byte Ed25519 key make 42.
    if (raw->size() != 2 + 8 + 32)
        return std::unexpected(
            cat("the update public key is malformed: the key line holds ", raw->size(), " bytes, not 42"));
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(cat("unsupported public key algorithm \"",
                                   printable(std::string_view(reinterpret_cast<const char*>(raw->data()), 2)), "\""));
    MinisignPublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_text) {
    ensure_sodium();
    auto file = base64_decode(base64_text, kOuterIgnore);
    if (!file) return std::unexpected(std::string("the update signature is not valid base64"));
    const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    auto lines = split_lines(text);
    // Expected lines: untrusted comment (not examined), algorithm with key id and signature,
    // trusted comment, global signature.
    if (lines.size() != 4)
        return std::unexpected(std::string("the update signature is malformed: expected four lines"));

    auto raw = base64_decode(lines[1], nullptr);
    if (!raw) return std::unexpected(std::string("the update signature is not valid base64"));
    if (raw->size() != 2 + 8 + 64)
        return std::unexpected(
            cat("the update signature is malformed: the signature line holds ", raw->size(), " bytes, not 74"));
    MinisignSignature sig;
    const std::string_view alg(reinterpret_cast<const char*>(raw->data()), 2);
    // Only these two exact spellings are accepted; any other pair is refused.
    if (alg == "ED") sig.prehashed = true;
    else if (alg == "Ed") sig.prehashed = false;
    else return std::unexpected(cat("unsupported signature algorithm \"", printable(alg), "\""));
    std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, sig.signature.begin());

    if (!lines[2].starts_with(kTrustedPrefix))
        return std::unexpected(
            std::string("the update signature is malformed: the third line is not a trusted comment"));
    // finish appends exactly this text to the signature for the global check, so any change to it
    // here changes what gets verified.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

    auto global = base64_decode(lines[3], nullptr);
    if (!global) return std::unexpected(std::string("the update signature is not valid base64"));
    if (global->size() != 64)
        return std::unexpected(
            cat("the update signature is malformed: the global signature holds ", global->size(), " bytes, not 64"));
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

// Holds one of two hash states. evp is set when OpenSSL offered BLAKE2b-512; otherwise the
// libsodium state is used, and update and finish choose by whether evp is null.
struct MinisignVerifier::Blake2b {
    EVP_MD_CTX* evp = nullptr;  // none: libsodium's state below
    crypto_generichash_blake2b_state sodium;
    ~Blake2b() { EVP_MD_CTX_free(evp); }
};

// Defined here, where Blake2b is complete, so the header can hold a unique_ptr to the incomplete
// type.
void MinisignVerifier::Blake2bFree::operator()(Blake2b* hash) const { delete hash; }

std::expected<MinisignVerifier, std::string> MinisignVerifier::start(const MinisignPublicKey& key,
                                                                     const MinisignSignature& sig, Hasher hasher) {
    ensure_sodium();
    // Comparing ids first gives a readable error before any data is hashed.
    if (key.key_id != sig.key_id)
        return std::unexpected(cat("the update was signed with key ", minisign_key_id_text(sig.key_id),
                                   ", not with the configured key ", minisign_key_id_text(key.key_id)));
    MinisignVerifier v;
    v.key_ = key;
    v.sig_ = sig;
    if (sig.prehashed) {
        // Created only for prehashed signatures; for legacy ones hash_ stays null, and update and
        // finish never touch it.
        v.hash_.reset(new Blake2b);
        if (hasher == Hasher::fastest) {
            v.hash_->evp = EVP_MD_CTX_new();
            // If OpenSSL cannot set up BLAKE2b-512, the context is freed and evp reset to null so
            // libsodium takes over below; a failed EVP_MD_CTX_new takes the same path.
            if (v.hash_->evp && EVP_DigestInit_ex(v.hash_->evp, EVP_blake2b512(), nullptr) != 1) {
                EVP_MD_CTX_free(std::exchange(v.hash_->evp, nullptr));
            }
        }
        // Unkeyed, with a 64-byte output, which is BLAKE2b-512.
        if (!v.hash_->evp && crypto_generichash_blake2b_init(&v.hash_->sodium, nullptr, 0, 64) != 0)
            return std::unexpected(std::string("cannot hash the update: BLAKE2b-512 is not available"));
    }
    return v;
}

void MinisignVerifier::update(std::span<const std::uint8_t> chunk) {
    // Cannot fail for an initialised BLAKE2b state.
    if (!sig_.prehashed) return;
    if (hash_->evp) EVP_DigestUpdate(hash_->evp, chunk.data(), chunk.size());
    else crypto_generichash_blake2b_update(&hash_->sodium, chunk.data(), chunk.size());
}

std::expected<void, std::string> MinisignVerifier::finish(std::span<const std::uint8_t> whole) {
    int rc;
    if (sig_.prehashed) {
        // length starts at 64; EVP writes back the size it produced, and any other value counts as
        // failure.
        std::array<std::uint8_t, 64> digest{};
        unsigned int length = digest.size();
        const bool hashed = hash_->evp
                                ? EVP_DigestFinal_ex(hash_->evp, digest.data(), &length) == 1
                                : crypto_generichash_blake2b_final(&hash_->sodium, digest.data(), digest.size()) == 0;
        if (!hashed || length != digest.size())
            return std::unexpected(std::string("cannot hash the update: BLAKE2b-512 failed"));
        // For "ED", Ed25519 signs the 64-byte digest, not the data itself.
        rc = crypto_sign_verify_detached(sig_.signature.data(), digest.data(), digest.size(), key_.key.data());
    } else {
        // For the legacy algorithm, whole must hold all the data, since only it is read here.
        rc = crypto_sign_verify_detached(sig_.signature.data(), whole.data(), whole.size(), key_.key.data());
    }
    // The package check comes before the global one, so a mismatching package is reported as such
    // first.
    if (rc != 0) return std::unexpected(std::string("the update signature does not match the package"));

    // The global message is the 64-byte signature followed by the trusted comment's bytes: 84
    // bytes for a 20-character comment. This ties the comment to this signature.
    std::vector<std::uint8_t> global(sig_.signature.begin(), sig_.signature.end());
    global.insert(global.end(), sig_.trusted_comment.begin(), sig_.trusted_comment.end());
    if (crypto_sign_verify_detached(sig_.global_signature.data(), global.data(), global.size(), key_.key.data()) != 0)
        return std::unexpected(std::string("the trusted comment of the update signature is not authentic"));
    return {};
}

std::expected<void, std::string> minisign_verify(std::string_view public_key_base64, std::string_view signature_base64,
                                                 std::span<const std::uint8_t> data) {
    auto key = parse_minisign_public_key(public_key_base64);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_minisign_signature(signature_base64);
    if (!sig) return std::unexpected(sig.error());
    auto v = MinisignVerifier::start(*key, *sig);
    if (!v) return std::unexpected(v.error());
    // The data goes in once as a single chunk and again to finish; each algorithm reads only one
    // of the two.
    v->update(data);
    return v->finish(data);
}

}  // namespace quenda
