/*
 * Tests reading an update manifest. parse_release_manifest turns the body into a manifest;
 * release_from_manifest compares its version with the current one and picks this platform's
 * package; choose_platform_package makes that choice on its own; expand_endpoint fills in the
 * template variables of an endpoint URL. The table cases run the two reading stages in sequence
 * and check for a chosen release, for no update, or for an error substring. Length limits on the
 * URL and the version are tested on their exact boundaries.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updates/manifest.h"
#include "updates/updater.h"

namespace quenda {
namespace {

// The installed version every case is compared with. 0.0.77 and later count as updates, and so
// does 0.0.77-beta.1.
const SemVer kCurrent = *parse_semver("0.0.76");

// One table row. The expected outcome depends on which of version and error is set; with neither
// set, the manifest is read but offers no update.
struct ManifestCase {
    const char* name;
    const char* body;
    const char* version;  // expected version text; nullptr when none (no update or error)
    const char* url;
    const char* error;  // substring of the expected error; nullptr when no error
};

// From body to release: reading, the version test and the platform choice together.
TEST(ReleaseManifest, ReadsReleasesForThisPlatform) {
    // clang-format off
    const ManifestCase cases[] = {
        {"platform key with bundle type", R"({"version":"0.1.0","notes":"n","pub_date":"2024-05-01T10:00:00Z",
            "platforms":{"linux-x86_64-run":{"url":"https://h/run","signature":"s1"},
                         "linux-x86_64":{"url":"https://h/plain","signature":"s2"}}})",
         "0.1.0", "https://h/run", nullptr},
        {"falls back to target-arch", R"({"version":"0.1.0",
            "platforms":{"windows-x86_64-nsis":{"url":"https://h/win","signature":"s"},
                         "linux-x86_64":{"url":"https://h/plain","signature":"s2"}}})",
         "0.1.0", "https://h/plain", nullptr},
        {"top-level url and signature", R"({"version":"1.0.0","url":"https://h/one","signature":"s"})",
         "1.0.0", "https://h/one", nullptr},
        {"platforms win over the top-level pair", R"({"version":"1.0.0","url":"https://h/one","signature":"s",
            "platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
         "1.0.0", "https://h/p", nullptr},
        {"name instead of version, leading v's dropped", R"({"name":"vv0.0.77","url":"https://h/u","signature":"s"})",
         "0.0.77", "https://h/u", nullptr},
        {"pre-release of a later version", R"({"version":"0.0.77-beta.1","url":"u","signature":"s"})",
         "0.0.77-beta.1", "u", nullptr},
        {"other keys and other platforms' broken entries are ignored",
         R"({"version":"0.1.0","extra":[1,2],"platforms":{"darwin-aarch64":{"url":7},"linux-x86_64":{"url":"u","signature":"s"}}})",
         "0.1.0", "u", nullptr},
        {"null optional values", R"({"version":"0.1.0","notes":null,"pub_date":null,"url":"u","signature":"s"})",
         "0.1.0", "u", nullptr},
        {"pub_date with offset and fraction", R"({"version":"0.1.0","pub_date":"2024-02-29T23:59:60.123+05:30","url":"u","signature":"s"})",
         "0.1.0", "u", nullptr},

        // No update: the version is not greater (even when nothing fits this platform).
        {"same version", R"({"version":"0.0.76","url":"u","signature":"s"})", nullptr, nullptr, nullptr},
        {"older version", R"({"version":"v0.0.75","platforms":{}})", nullptr, nullptr, nullptr},
        {"pre-release of the current version", R"({"version":"0.0.76-rc.1","url":"u","signature":"s"})", nullptr, nullptr, nullptr},

        {"not JSON", "<html>", nullptr, nullptr, "invalid update manifest: the body is not JSON"},
        {"not an object", "[1]", nullptr, nullptr, "not a JSON object"},
        {"no version", R"({"url":"u","signature":"s"})", nullptr, nullptr, "has no \"version\""},
        {"version not a text", R"({"version":1,"url":"u","signature":"s"})", nullptr, nullptr, "\"version\" is not a text"},
        {"version not semantic", R"({"version":"1.0","url":"u","signature":"s"})", nullptr, nullptr, "invalid version \"1.0\""},
        {"no url without platforms", R"({"version":"1.0.0","signature":"s"})", nullptr, nullptr, "has no \"url\""},
        {"no signature without platforms", R"({"version":"1.0.0","url":"u"})", nullptr, nullptr, "has no \"signature\""},
        {"bad pub_date", R"({"version":"1.0.0","pub_date":"2024-02-30T00:00:00Z","url":"u","signature":"s"})",
         nullptr, nullptr, "RFC 3339"},
        {"notes not a text", R"({"version":"1.0.0","notes":{},"url":"u","signature":"s"})", nullptr, nullptr, "\"notes\" is not a text"},
        {"platforms not an object", R"({"version":"1.0.0","platforms":[]})", nullptr, nullptr, "\"platforms\" is not an object"},
        {"unknown platforms only", R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         nullptr, nullptr, "no package for linux-x86_64-run or linux-x86_64"},
        {"chosen entry without signature", R"({"version":"1.0.0","platforms":{"linux-x86_64-run":{"url":"u"}}})",
         nullptr, nullptr, "platform \"linux-x86_64-run\" has no \"signature\""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the outcome of either stage, so errors from parsing and from choosing the release
        // are checked the same way. It starts as an error and is overwritten on both paths.
        std::expected<std::optional<Release>, std::string> result = std::unexpected(std::string());
        auto manifest = parse_release_manifest(c.body);
        // The version check comes before the platform choice. A version not greater than 0.0.76
        // gives no update, even when platforms is empty. A pre-release of 0.0.76 sorts below
        // 0.0.76.
        if (manifest) result = release_from_manifest(*manifest, kCurrent);
        else result = std::unexpected(manifest.error());

        // Platform order, as the rows show: linux-x86_64-run first, then linux-x86_64. Both take
        // precedence over the top-level url and signature. Entries under other keys are never
        // validated.
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        } else if (c.version) {
            ASSERT_TRUE(result) << result.error();
            ASSERT_TRUE(result->has_value());
            EXPECT_EQ((*result)->version, c.version);
            EXPECT_EQ((*result)->url, c.url);
            // The parsed version prints back as the expected text, including after leading v's
            // were dropped.
            EXPECT_EQ(to_string((*result)->semver), c.version);
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_FALSE(result->has_value());
        }
    }
}

// Notes, pub_date and signature are kept as given: the lowercase z and the non-ASCII notes come
// back unchanged.
TEST(ReleaseManifest, KeepsNotesAndDate) {
    auto m = parse_release_manifest(R"({"version":"1.0.0","notes":"Fixes.\nMore ✓","pub_date":"2024-05-01T10:00:00z",
        "url":"https://h/p.run","signature":"c2ln"})");
    ASSERT_TRUE(m) << m.error();
    auto r = release_from_manifest(*m, kCurrent);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->notes, "Fixes.\nMore ✓");
    EXPECT_EQ((*r)->pub_date, "2024-05-01T10:00:00z");
    EXPECT_EQ((*r)->signature, "c2ln");
}

// Texts that error answers repeat cannot make every status answer megabytes long.
TEST(ReleaseManifest, BoundsWhatItsErrorsRepeat) {
    const std::string url = "https://h/" + std::string(kMaxUpdateUrlBytes - 10, 'p');
    const struct {
        nlohmann::json body;
        const char* error;  // nullptr: read
    } cases[] = {
        {{{"version", "1.0.0"}, {"url", url}, {"signature", "s"}}, nullptr},
        {{{"version", "1.0.0"}, {"url", url + "p"}, {"signature", "s"}},
         "invalid update manifest: the manifest: the \"url\" is 8193 bytes long, more than the limit of 8192 bytes"},
        {{{"version", "1.0.0"}, {"pub_date", "2024-05-01"}, {"url", "u"}, {"signature", "s"}},
         "invalid update manifest: \"pub_date\" is not an RFC 3339 date and time: \"2024-05-01\""},
        {{{"version", "1.0.0"}, {"pub_date", std::string(4'000'000, '2')}, {"url", "u"}, {"signature", "s"}},
         "invalid update manifest: \"pub_date\" is not an RFC 3339 date and time (4000000 bytes)"},
    };
    // A short bad pub_date is quoted in the error; a 4,000,000-byte one is reported only by its
    // length.
    for (const auto& c : cases) {
        auto m = parse_release_manifest(c.body.dump());
        if (!c.error) {
            EXPECT_TRUE(m) << m.error();
        } else {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error(), c.error);
        }
    }
    // An entry of "platforms" that is not chosen may be unusable; the chosen one may not.
    const nlohmann::json platforms = {{"version", "1.0.0"},
                                      {"platforms",
                                       {{"linux-x86_64-run", {{"url", url + "p"}, {"signature", "s"}}},
                                        {"other", {{"url", url + "p"}, {"signature", "s"}}}}}};
    // Parsing accepts this body although both entries' URLs are too long, because a platform entry
    // is validated only when chosen. choose_platform_package then rejects the chosen
    // linux-x86_64-run entry and never looks at other.
    auto m = parse_release_manifest(platforms.dump());
    ASSERT_TRUE(m) << m.error();
    auto chosen = choose_platform_package(*m);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(),
              "invalid update manifest: platform \"linux-x86_64-run\": the \"url\" is 8193 bytes long, more than the "
              "limit of 8192 bytes");
}

TEST(ReleaseManifest, BoundsTheVersionLength) {
    // 6 plus (kMaxUpdateVersionBytes - 6) bytes: exactly the 256-byte limit.
    const std::string longest = "1.0.0-" + std::string(kMaxUpdateVersionBytes - 6, 'x');
    const struct {
        std::string key, text;
        const char* error;  // nullptr: read
        // clang-format off
    } cases[] = {
        {"version", longest, nullptr},
        {"version", "vv" + longest, nullptr},  // the bound applies to the version as used
        {"version", longest + "x", "invalid update manifest: the version is 257 bytes long, more than the limit of 256 bytes"},
        {"name", longest + "x", "invalid update manifest: the version is 257 bytes long, more than the limit of 256 bytes"},
        {"version", "1.0" + std::string(300, '0'), "invalid update manifest: the version is 303 bytes long, more than the limit of 256 bytes"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The version is given under either "version" or "name".
        const nlohmann::json body = {{c.key, c.text}, {"url", "u"}, {"signature", "s"}};
        auto m = parse_release_manifest(body.dump());
        // "1.0" followed by 300 zeros is reported by its length of 303 bytes rather than as an
        // invalid version, so the length is checked first.
        if (c.error) {
            ASSERT_FALSE(m) << c.text;
            EXPECT_EQ(m.error(), c.error);
        } else {
            ASSERT_TRUE(m) << m.error();
            // Leading v's are dropped, so both accepted rows store the same 256-byte text.
            EXPECT_EQ(m->version_text, longest);
        }
    }
}

// {{target}}, {{arch}}, {{bundle_type}} and {{current_version}} become linux, x86_64, run and the
// version. Their percent-encoded forms, with %7B and %7D in either case, are replaced too, and
// every occurrence is replaced. An unknown name is left as written.
TEST(UpdateEndpoint, FillsTemplateVariablesPlainAndPercentEncoded) {
    const SemVer v = *parse_semver("0.0.76");
    EXPECT_EQ(expand_endpoint("https://h/updates/latest.json", v), "https://h/updates/latest.json");
    EXPECT_EQ(expand_endpoint("https://h/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}", v),
              "https://h/linux/x86_64/run/0.0.76");
    EXPECT_EQ(expand_endpoint(
                  "https://h/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d?v=%7B%7Bcurrent_version%7D%7D&b={{bundle_type}}", v),
              "https://h/linux-x86_64?v=0.0.76&b=run");
    EXPECT_EQ(expand_endpoint("https://h/{{unknown}}/{{target}}{{target}}", v), "https://h/{{unknown}}/linuxlinux");
}

}  // namespace
}  // namespace quenda
