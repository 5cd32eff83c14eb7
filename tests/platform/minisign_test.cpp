/*
 * Checks update-package verification against minisign signature files made by the suite's tool
 * helpers. Key pairs "a" and "b" and a 300000-byte package are made once per suite. The package is
 * signed by key a in prehashed and legacy form and by key b in prehashed form, and these are
 * shared by every test. Tests verify the tool's signatures whole and streamed in chunks, read
 * public keys with varied comment lines and line endings, and reject each forged case in a table
 * with an error containing a set phrase. Forgeries are made on the signature file's text, either
 * by replacing a line or by decoding a base64 line, editing its bytes and encoding it again.
 */
#include <gtest/gtest.h>

#include "platform/minisign.h"
#include "tests/support/update_server.h"

namespace quenda {
namespace {

using namespace quenda::testing;

// Replaces line `index` of a .minisig / .pub file's text.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
    // Splits on '\n'. getline drops each newline, and a final newline adds no empty line.
    std::vector<std::string> lines;
    std::stringstream ss(file);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    // at() throws for an index past the last line, so a wrong index fails loudly instead of
    // appending.
    lines.at(index) = line;
    std::string out;
    // Every line is written back with '\n', so a file lacking a final newline gains one.
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string line_of(const std::string& file, std::size_t index) {
    std::stringstream ss(file);
    std::string l;
    for (std::size_t i = 0; i <= index; ++i) std::getline(ss, l);
    return l;
}

// Decodes the signature line, lets f change its bytes, encodes it again.
template <class F>
std::string edit_sig_line(const std::string& sig_file, F f) {
    std::string line = line_of(sig_file, 1);
    // Base64 decodes to at most three bytes per four characters, so the text's length is always
    // room enough; len receives the decoded count.
    std::vector<unsigned char> raw(line.size());
    std::size_t len = 0;
    sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    raw.resize(len);
    f(raw);
    return with_line(sig_file, 1, base64(std::string_view(reinterpret_cast<char*>(raw.data()), raw.size())));
}

// The fixtures are static pointers built once in set_up_suite and deleted in reverse order of
// creation in TearDownTestSuite.
class Minisign : public SharedFixtureSuite<Minisign> {
protected:
    friend SharedFixtureSuite<Minisign>;
    static void set_up_suite() {
        dir_ = new TempDir();
        keys_ = new MinisignKeys(make_minisign_keys(dir_->path, "a"));
        other_ = new MinisignKeys(make_minisign_keys(dir_->path, "b"));
        std::string data(300000, '\0');
        // This gives a varied byte pattern, for example i = 300 gives 2100 + 1 = 2101, which wraps
        // to 53 as a byte.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 255);
        write_file(dir_->path / "package", data);
        data_ = new std::vector<std::uint8_t>(bytes_of(data));
        // The last argument picks the form. false gives prehashed and true gives legacy, as the
        // parse checks in the first test confirm.
        prehashed_ = new std::string(minisign_sign(*keys_, dir_->path / "package", false));
        legacy_ = new std::string(minisign_sign(*keys_, dir_->path / "package", true));
        by_other_ = new std::string(minisign_sign(*other_, dir_->path / "package", false));
    }
    static void TearDownTestSuite() {
        clear_setup_error();
        delete by_other_;
        delete legacy_;
        delete prehashed_;
        delete data_;
        delete other_;
        delete keys_;
        delete dir_;
    }
    static inline TempDir* dir_ = nullptr;
    static inline MinisignKeys* keys_ = nullptr;
    static inline MinisignKeys* other_ = nullptr;
    static inline std::vector<std::uint8_t>* data_ = nullptr;
    static inline std::string* prehashed_ = nullptr;
    static inline std::string* legacy_ = nullptr;
    static inline std::string* by_other_ = nullptr;
};

TEST_F(Minisign, ToolSignaturesOfBothAlgorithmsVerify) {
    ASSERT_TRUE(line_of(*prehashed_, 0).starts_with("untrusted comment:"));
    for (const std::string* sig : {prehashed_, legacy_}) {
        // minisign_verify takes the public key and the whole signature file as base64 text, along
        // with the package bytes.
        auto r = minisign_verify(keys_->public_base64, base64(*sig), *data_);
        EXPECT_TRUE(r) << r.error();
    }
    EXPECT_TRUE(parse_minisign_signature(base64(*prehashed_))->prehashed);
    EXPECT_FALSE(parse_minisign_signature(base64(*legacy_))->prehashed);
    auto sig = parse_minisign_signature(base64(*prehashed_));
    // The parsed trusted comment comes back without its "trusted comment: " prefix.
    EXPECT_EQ(sig->trusted_comment, "timestamp:1700000000\tfile:package");
}

// Either BLAKE2b (OpenSSL's, or libsodium's where OpenSSL has none) gives the signed digest.
TEST_F(Minisign, StreamedChunksVerifyLikeTheWholeBuffer) {
    auto key = parse_minisign_public_key(keys_->public_base64);
    std::vector<std::uint8_t> tampered(*data_);
    tampered[tampered.size() / 2] ^= 1;
    // 2 hashers × 2 signature forms × 2 data buffers give 8 runs, and only the untampered ones may
    // verify.
    for (auto hasher : {MinisignVerifier::Hasher::fastest, MinisignVerifier::Hasher::libsodium}) {
        for (const std::string* sig_text : {prehashed_, legacy_}) {
            for (const auto* data : {&*data_, &tampered}) {
                auto sig = parse_minisign_signature(base64(*sig_text));
                auto v = MinisignVerifier::start(*key, *sig, hasher);
                ASSERT_TRUE(v) << v.error();
                std::span<const std::uint8_t> all(*data);
                // 4093 does not divide 300000: that makes 73 full chunks of 298789 bytes, then a
                // last one of 1211 bytes.
                for (std::size_t at = 0; at < all.size(); at += 4093)
                    v->update(all.subspan(at, std::min<std::size_t>(4093, all.size() - at)));
                EXPECT_EQ(v->finish(all).has_value(), data == &*data_);
            }
        }
    }
}

// The public key's text length depends on its comment line and key id; it is never checked.
TEST_F(Minisign, PublicKeyOfAnyCommentLengthAndLineEndingIsRead) {
    const std::string pub = read_file(keys_->public_file);
    // The three variants are a short comment, a 40-character longer one, and CRLF between the
    // lines with no final newline.
    for (const std::string& file : {with_line(pub, 0, "untrusted comment: k"),
                                    with_line(pub, 0, "untrusted comment: minisign public key " + std::string(40, 'x')),
                                    line_of(pub, 0) + "\r\n" + line_of(pub, 1)}) {
        auto r = minisign_verify(base64(file), base64(*prehashed_), *data_);
        EXPECT_TRUE(r) << r.error();
    }
}

TEST_F(Minisign, RejectsEveryForgery) {
    auto tampered = *data_;
    tampered[tampered.size() / 2] ^= 1;
    auto truncated = *data_;
    truncated.pop_back();
    // Byte 1 holds the algorithm letter and bytes 2 onward the key id. Flipping the first id byte
    // makes it name no known key.
    const std::string other_id = edit_sig_line(*prehashed_, [](auto& raw) { raw[2] ^= 0xff; });
    // The other key's signature relabelled with our key id: only the signature check can tell.
    std::string relabelled = edit_sig_line(*by_other_, [&](auto& raw) {
        auto mine = parse_minisign_public_key(keys_->public_base64)->key_id;
        // Our key id is copied over the other key's id, so the id check passes.
        std::copy(mine.begin(), mine.end(), raw.begin() + 2);
    });
    // The global signature covers the trusted comment, so changing it fails authentication even
    // though the package matches.
    const std::string comment_changed =
        with_line(*prehashed_, 2, "trusted comment: timestamp:1800000000\tfile:package");
    // The error reports the algorithm as "EX", so byte 0 stays 'E'.
    const std::string unknown_alg = edit_sig_line(*prehashed_, [](auto& raw) { raw[1] = 'X'; });
    // The algorithm relabelled: the signature is then checked over the wrong message.
    const std::string prehashed_as_legacy = edit_sig_line(*prehashed_, [](auto& raw) { raw[1] = 'd'; });
    const std::string legacy_as_prehashed = edit_sig_line(*legacy_, [](auto& raw) { raw[1] = 'D'; });
    const std::string extra_line = *prehashed_ + "untrusted comment: one more\n";
    std::string global_with_more;
    {
        const std::string line = line_of(*prehashed_, 3);
        std::vector<unsigned char> raw(line.size());
        std::size_t len = 0;
        sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL);
        raw.resize(len);
        // One zero byte is appended, making the global signature 65 bytes where 64 are expected.
        raw.push_back(0);
        global_with_more =
            with_line(*prehashed_, 3, base64(std::string_view(reinterpret_cast<char*>(raw.data()), raw.size())));
    }
    // Text after the base64 on the global line makes that line fail to decode.
    const std::string text_after_global = with_line(*prehashed_, 3, line_of(*prehashed_, 3) + " x");

    struct Case {
        const char* name;
        std::string key;
        std::string sig;
        const std::vector<std::uint8_t>* data;
        const char* error;
    };
    // clang-format off
    const Case cases[] = {
        {"tampered bytes, prehashed", keys_->public_base64, base64(*prehashed_), &tampered, "the update signature does not match the package"},
        {"tampered bytes, legacy", keys_->public_base64, base64(*legacy_), &tampered, "the update signature does not match the package"},
        {"truncated package", keys_->public_base64, base64(*prehashed_), &truncated, "does not match the package"},
        {"signed with another key", keys_->public_base64, base64(*by_other_), data_, "the update was signed with key"},
        {"checked against another key", other_->public_base64, base64(*prehashed_), data_, "the update was signed with key"},
        {"mismatching key id", keys_->public_base64, base64(other_id), data_, "not with the configured key"},
        {"another key under our key id", keys_->public_base64, base64(relabelled), data_, "does not match the package"},
        {"altered trusted comment", keys_->public_base64, base64(comment_changed), data_,
         "the trusted comment of the update signature is not authentic"},
        {"unsupported algorithm", keys_->public_base64, base64(unknown_alg), data_, "unsupported signature algorithm \"EX\""},
        {"prehashed relabelled legacy", keys_->public_base64, base64(prehashed_as_legacy), data_, "does not match the package"},
        {"legacy relabelled prehashed", keys_->public_base64, base64(legacy_as_prehashed), data_, "does not match the package"},
        {"an extra line", keys_->public_base64, base64(extra_line), data_, "the update signature is malformed: expected four lines"},
        {"bytes after the global signature", keys_->public_base64, base64(global_with_more), data_,
         "the global signature holds 65 bytes, not 64"},
        {"text after the global signature", keys_->public_base64, base64(text_after_global), data_,
         "the update signature is not valid base64"},
        {"signature not base64", keys_->public_base64, "not*base64!", data_, "the update signature is not valid base64"},
        {"signature line not base64", keys_->public_base64, base64(with_line(*prehashed_, 1, "@@@@")), data_,
         "the update signature is not valid base64"},
        {"global signature not base64", keys_->public_base64, base64(with_line(*prehashed_, 3, "%%")), data_,
         "the update signature is not valid base64"},
        {"signature of three lines", keys_->public_base64, base64(line_of(*prehashed_, 0) + "\n" + line_of(*prehashed_, 1) + "\n"),
         data_, "the update signature is malformed"},
        {"short signature line", keys_->public_base64, base64(with_line(*prehashed_, 1, "RUQ=")), data_, "the update signature is malformed"},
        {"no trusted comment prefix", keys_->public_base64, base64(with_line(*prehashed_, 2, "comment: x")), data_,
         "the update signature is malformed"},
        {"public key not base64", "RWQ$", base64(*prehashed_), data_, "the update public key is not valid base64"},
        {"public key line not base64", base64("untrusted comment: x\n!!!\n"), base64(*prehashed_), data_,
         "the update public key is not valid base64"},
        {"public key of one line", base64(line_of(read_file(keys_->public_file), 1)), base64(*prehashed_), data_,
         "the update public key is malformed"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each case must fail, and its error must contain the phrase, so partial phrases such as
        // "does not match the package" match several messages.
        auto r = minisign_verify(c.key, c.sig, *c.data);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
}

}  // namespace
}  // namespace quenda
