// The table itself: the perfect hash, the generated fixture table, and decoding.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "config/assets.h"
#include "config/tools/asset_phf.h"

namespace quenda {
namespace {

namespace fs = std::filesystem;

// Whole file as bytes; a stream that fails to open yields an empty vector.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the fixture folder, keyed the way the generator keys them.
std::map<std::string, std::vector<std::uint8_t>> fixture_files() {
    // Keys are "/" plus the path relative to the fixture root in generic form, so separators are
    // "/" on every platform and keys compare equal to table paths. std::map keeps them sorted.
    std::map<std::string, std::vector<std::uint8_t>> files;
    const fs::path root = QUENDA_ASSET_FIXTURE_DIR;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Directories are skipped, so only files become keys.
        if (e.is_regular_file())
            files[std::string("/").append(fs::relative(e.path(), root).generic_string())] = file_bytes(e.path());
    }
    return files;
}

// Compresses at quality 9 with a 22-bit window, the settings the table's stored streams are
// checked for below, so sample streams match real ones.
std::vector<std::uint8_t> brotli(std::span<const std::uint8_t> data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    // The buffer starts at the encoder's worst-case bound and is cut down to the size the encoder
    // writes back.
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(), data.data(), &size, out.data()));
    out.resize(size);
    return out;
}

// Formats a content-security-policy source: the SHA-256 digest in padded standard base64, wrapped
// as 'sha256-…'. 32 digest bytes give 44 base64 characters, and the prefix and two quotes add 9,
// which is the 53 checked for table hashes.
std::string sha256_source(std::span<const std::uint8_t> data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data.data(), data.size());
    // The encoded length macro includes room for the terminating NUL that sodium_bin2base64
    // writes.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + b64 + "'";
}

// ---- perfect hash -------------------------------------------------------------------------

TEST(AssetPerfectHash, EveryKeyGetsItsOwnSlotAndAbsentKeysAreRejected) {
    // Seeded so the keys, and any failure, repeat between runs.
    std::mt19937 rng(7);
    // Sizes cover a single key, both sides of a five-key bucket boundary, and large sets.
    for (std::size_t n : {1u, 2u, 5u, 6u, 11u, 543u, 4000u}) {
        std::vector<std::string> keys;
        std::set<std::string> seen;
        while (keys.size() < n) {
            std::string k = "/_next/static/chunks/" + std::to_string(rng()) + (rng() % 2 ? ".js" : "/index.html");
            // Random numbers can repeat, so duplicates are dropped until n distinct keys exist.
            if (seen.insert(k).second) keys.push_back(k);
        }
        auto phf = build_asset_phf(keys);
        ASSERT_TRUE(phf) << phf.error();
        // One displacement per bucket of up to five keys, rounded up: n = 6 gives (6 + 4) / 5 = 2,
        // n = 5 gives 1, n = 4000 gives 800.
        EXPECT_EQ(phf->displacements.size(), (n + 4) / 5);

        std::vector<AssetEntry> entries(n);
        // Each key is written into its assigned slot; n keys fill all n slots only if no two share
        // one, so any empty path left over means a collision.
        for (std::size_t i = 0; i < n; ++i) entries[phf->slots[i]].path = keys[i];
        ASSERT_TRUE(std::none_of(entries.begin(), entries.end(), [](const AssetEntry& e) { return e.path.empty(); }))
            << "two keys share a slot";
        // The map views phf's displacements and the local entries, so both must outlive it.
        const AssetMap map{phf->displacements, entries, phf->hash_key};
        for (std::size_t i = 0; i < n; ++i) {
            const AssetEntry* found = find_asset_entry(map, keys[i]);
            ASSERT_NE(found, nullptr) << keys[i];
            // The lookup must return the entry in the key's own slot, not just an entry with an
            // equal path.
            EXPECT_EQ(found, &entries[phf->slots[i]]);
        }
        // Near misses of a real key: one character added, first or last character dropped, empty,
        // "/" and an uppercased name. A candidate that happens to be a real key is skipped.
        for (const std::string& k : {keys[0] + "x", keys[0].substr(1), keys[0].substr(0, keys[0].size() - 1),
                                     std::string(), std::string("/"), std::string("/INDEX.HTML")}) {
            if (!seen.contains(k)) {
                EXPECT_EQ(find_asset_entry(map, k), nullptr) << k;
            }
        }

        // Building again from the same keys gives the same hash key and slot assignment, so
        // generated tables come out the same every time.
        auto again = build_asset_phf(keys);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->hash_key, phf->hash_key);
        EXPECT_EQ(again->slots, phf->slots);
    }
}

TEST(AssetPerfectHash, MapWithoutPairsFindsNothing) {
    // With no displacements there are no buckets, so lookup finds nothing even though the only
    // entry holds the key.
    const AssetEntry entry{"/index.html", {}};
    EXPECT_EQ(find_asset_entry(AssetMap{{}, {&entry, 1}, 0}, "/index.html"), nullptr);
    // A default map with an empty key also yields null rather than reading any entry.
    EXPECT_EQ(find_asset_entry(AssetMap{}, ""), nullptr);
}

// ---- the generated fixture table ------------------------------------------------------------

TEST(EmbeddedFixtureTable, HoldsEveryFileByteForByte) {
    const EmbeddedAssetTable& table = embedded_frontend_table();
    const auto files = fixture_files();
    // Listed in slot order, so index slot in listed pairs with entries[slot].
    const auto listed = list_embedded_assets(table);
    ASSERT_EQ(listed.size(), files.size());
    // Same bucket rule as the perfect-hash test, applied to the fixture folder's file count.
    EXPECT_EQ(table.assets.displacements.size(), (files.size() + 4) / 5);

    std::set<std::string> listed_paths;
    for (std::size_t slot = 0; slot < listed.size(); ++slot) {
        const auto& [path, stored] = listed[slot];
        listed_paths.insert(std::string(path));
        EXPECT_EQ(find_asset_entry(table.assets, path), &table.assets.entries[slot]) << path;
        // Quality-9 streams declaring a 22-bit window: WBITS bit 1 then 101.
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(stored[0] & 0x0F, 0x0B) << path;
    }
    // Together with the equal counts above, this makes the table's paths and the folder's files
    // the same set, each decoding to its exact bytes.
    for (const auto& [path, bytes] : files) {
        EXPECT_TRUE(listed_paths.contains(path)) << path;
        const auto content = read_embedded_asset(table, path);
        ASSERT_TRUE(content) << path;
        EXPECT_EQ(*content, bytes) << path;
    }
}

TEST(EmbeddedFixtureTable, IdenticalFilesShareOneStream) {
    const AssetMap& m = embedded_frontend_table().assets;
    auto data_of = [&](std::string_view p) { return find_asset_entry(m, p)->data.data(); };
    // Identical files point at the same stored bytes, so equal data pointers show the stream is
    // shared.
    EXPECT_EQ(data_of("/404.html"), data_of("/_not-found.html"));
    EXPECT_EQ(data_of("/index.txt"), data_of("/_not-found/index.txt"));
    for (auto p : {"/app-icons/classic.png", "/app-icons/hologram.png", "/app-icons/midnight.png"}) {
        EXPECT_EQ(data_of(p), data_of("/app-icons/chip.png")) << p;
    }
    std::set<const std::uint8_t*> distinct;
    for (const AssetEntry& e : m.entries) distinct.insert(e.data.data());
    // The shared streams above account for 1 + 1 + 3 = 5 entries that reuse another entry's
    // stream; every other entry has a stream of its own.
    EXPECT_EQ(distinct.size(), m.entries.size() - 5);
}

TEST(EmbeddedFixtureTable, HashesEveryScriptAndNoPage) {
    const EmbeddedAssetTable& table = embedded_frontend_table();
    std::multiset<std::string> expected;
    for (const auto& [path, bytes] : fixture_files()) {
        // One expected hash per .js fixture file, taken over the file's raw bytes; a multiset
        // keeps two equal scripts counted twice.
        if (path.ends_with(".js")) expected.insert(sha256_source(bytes));
    }
    std::multiset<std::string> actual;
    for (const CspSourceHash& h : table.global_hashes) {
        EXPECT_EQ(h.kind, CspHashKind::script);
        EXPECT_EQ(h.source.size(), 53u);
        actual.insert(std::string(h.source));
    }
    EXPECT_EQ(actual, expected);
    // With no per-page hashes, page_csp_hashes must return the global list for any path, including
    // one the table does not hold.
    EXPECT_TRUE(table.page_hashes.displacements.empty());
    EXPECT_TRUE(table.page_hashes.entries.empty());
    for (auto page : {"/index.html", "/404.html", "/nothing"}) {
        const auto hashes = page_csp_hashes(table, page);
        ASSERT_EQ(hashes.size(), table.global_hashes.size());
        EXPECT_TRUE(std::equal(hashes.begin(), hashes.end(), table.global_hashes.begin(),
                               [](const CspSourceHash& a, const CspSourceHash& b) { return a.source == b.source; }));
    }
}

// ---- decoding -----------------------------------------------------------------------------

std::vector<std::uint8_t> sample_content(std::size_t n) {
    // Text-like but not trivially compressible, so the stream spans many 4,096-byte pieces.
    std::mt19937 rng(11);
    // Lowercase letters from a fixed seed: every call with the same n gives the same bytes.
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>('a' + rng() % 26);
    return out;
}

TEST(AssetDecoding, DecodesWholeStreamsOnly) {
    // Large enough for a window-sized ring buffer, whose memory the next decodes reuse:
    // decoding again after a failure must give the same bytes.
    const auto content = sample_content(2'000'000);
    const auto stored = brotli(content);
    const std::size_t size = content.size();
    // Ensures the one-third cut below ends past the first 4096-byte pieces, in the middle of the
    // stream.
    ASSERT_GT(stored.size(), 3 * 4096u);
    EXPECT_EQ(decode_asset_stream(stored, size), content);
    EXPECT_FALSE(decode_asset_stream(std::span(stored).first(stored.size() / 3), size));
    // The same stream decodes again after the failed partial decode, giving the original bytes.
    EXPECT_EQ(decode_asset_stream(stored, size), content);

    // Every cut gives nothing.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                            std::size_t{8192}, stored.size() / 2, stored.size() - 1}) {
        // Cuts at, and one byte either side of, the 4096-byte piece boundaries, plus mid-stream
        // and one short of the end.
        EXPECT_FALSE(decode_asset_stream(std::span(stored).first(cut), size)) << "cut at " << cut;
    }

    auto bad_header = stored;
    bad_header[0] = 0x11;  // window-size code reserved by RFC 7932
    EXPECT_FALSE(decode_asset_stream(bad_header, size));

    auto trailing = stored;
    // One extra byte after a complete stream also fails, so the stream has to end exactly where
    // the data ends.
    trailing.push_back(0);
    EXPECT_FALSE(decode_asset_stream(trailing, size));
}

// The table says how large each file is; a stream that decodes to any other size is not the
// file that was built.
TEST(AssetDecoding, StreamMustDecodeToTheStoredSize) {
    const auto content = sample_content(100'000);
    const auto stored = brotli(content);
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, content.size() - 1, content.size() + 1, 2 * content.size()}) {
        EXPECT_FALSE(decode_asset_stream(stored, size)) << "size " << size;
    }
    EXPECT_EQ(decode_asset_stream(stored, content.size()), content);
    // Empty content still compresses to a valid stream, which decodes to zero bytes only when the
    // expected size is 0.
    const auto empty = brotli({});
    EXPECT_EQ(decode_asset_stream(empty, 0), std::vector<std::uint8_t>{});
    EXPECT_FALSE(decode_asset_stream(empty, 1));

    // Every real entry decodes only to its recorded size; the smaller size is skipped when the
    // size is 0, where subtracting would wrap around.
    for (const AssetEntry& e : embedded_frontend_table().assets.entries) {
        ASSERT_TRUE(decode_asset_stream(e.data, e.size)) << e.path;
        EXPECT_FALSE(decode_asset_stream(e.data, e.size + 1)) << e.path;
        if (e.size > 0) {
            EXPECT_FALSE(decode_asset_stream(e.data, e.size - 1)) << e.path;
        }
    }
}

// Requests are decoded on several threads at once (the main loop and the workers), which share
// the decoders' working memory.
TEST(AssetDecoding, ConcurrentDecodesEachGetTheirOwnBytes) {
    // A stream large enough to keep a decoder busy while other threads decode small entries.
    const auto large = sample_content(1'500'000);
    const auto large_stored = brotli(large);
    const EmbeddedAssetTable& table = embedded_frontend_table();
    std::vector<AssetBytes> expected;
    for (const AssetEntry& e : table.assets.entries) expected.push_back(*read_embedded_asset(table, e.path));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Six threads run 20 rounds each, reading every entry; (round + t) % 4 staggers which threads
    // decode the large stream in a given round.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < table.assets.entries.size(); ++i) {
                    // Mismatches are counted in an atomic and checked once after join.
                    if (read_embedded_asset(table, table.assets.entries[i].path) != expected[i]) ++wrong;
                }
                if ((round + t) % 4 == 0 && decode_asset_stream(large_stored, large.size()) != large) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(AssetDecoding, EveryPrefixOfASmallStreamGivesNothing) {
    const auto& entry = *find_asset_entry(embedded_frontend_table().assets, "/index.html");
    // Tries every length from 0 up to one byte short of the full stream.
    for (std::size_t cut = 0; cut < entry.data.size(); ++cut) {
        EXPECT_FALSE(decode_asset_stream(entry.data.first(cut), entry.size)) << "cut at " << cut;
    }
}

TEST(AssetDecoding, EmptyFileIsEmptyContent) {
    // An empty file is present but empty, while an absent path gives no value, so the two cases
    // stay distinguishable.
    const auto content = read_embedded_asset(embedded_frontend_table(), "/empty.txt");
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->empty());
    EXPECT_FALSE(read_embedded_asset(embedded_frontend_table(), "/absent.txt"));
}

}  // namespace
}  // namespace quenda
