#include <gtest/gtest.h>

#include "platform/semver.h"

namespace quenda {
namespace {

TEST(SemVer, ParsesAndPrintsBack) {
    for (const char* text : {"0.0.76", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                             "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001",
                             "1.0.0-rc-1+build-2", "18446744073709551615.0.0"}) {
        auto v = parse_semver(text);
        ASSERT_TRUE(v) << text << ": " << v.error();
        EXPECT_EQ(to_string(*v), text);
    }
    auto v = parse_semver("0.0.76");
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 0u);
    EXPECT_EQ(v->patch, 76u);
}

TEST(SemVer, RejectsMalformedTexts) {
    for (const char* text : {"",          "1",      "1.2",      "1.2.3.4",    "v1.2.3",
                             " 1.2.3",    "1.2.3 ", "01.2.3",   "1.02.3",     "1.2.03",
                             "1.2.3-",    "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b",
                             "1.2.3-a_b", "1..3",   "a.b.c",    "-1.2.3",     "18446744073709551616.0.0",
                             "1.2.3-é"}) {
        auto v = parse_semver(text);
        EXPECT_FALSE(v) << text;
        if (!v) {
            EXPECT_TRUE(v.error().starts_with("invalid version \"")) << v.error();
        }
    }
}

// Each row is strictly less than the next.
TEST(SemVer, OrderFollowsPrecedenceThenBuildMetadata) {
    // clang-format off
    const char* ascending[] = {
        "0.0.76",
        "0.0.77",
        "0.1.0",
        "0.9.0",
        "0.10.0",  // numeric, not textual
        "1.0.0-0",
        "1.0.0-2",
        "1.0.0-10",  // numeric identifiers by value
        "1.0.0-alpha",  // numeric before alphanumeric
        "1.0.0-alpha.1",  // more identifiers rank higher when the shared ones are equal
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",  // a release after its pre-releases
        "1.0.0+1",  // build metadata only breaks ties, none first
        "1.0.0+2",
        "1.0.0+10",
        "1.0.0+a",
        "1.0.1-alpha",  // patch outranks any build metadata
        "2.0.0",
    };
    // clang-format on
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(*b, *a) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_EQ(*parse_semver("1.2.3-rc.1+b"), *parse_semver("1.2.3-rc.1+b"));
    EXPECT_NE(*parse_semver("1.2.3+b"), *parse_semver("1.2.3"));
}

}  // namespace
}  // namespace quenda
