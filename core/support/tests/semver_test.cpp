/*
 * Pins down a strict semantic version parser, its writer and its ordering. Accepted texts must
 * survive parsing and writing unchanged, and loose spellings must yield no version. Ordering is
 * then checked on parsed values, first along an ascending list and then for long numbers and build
 * metadata. Precedence and equality are separate questions here: two versions can rank the same
 * and still be unequal.
 */
#include "norvalis/support/semver.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ns = norvalis::support;

// The first hyphen after the numbers opens the pre-release part, so "1.2.3--1" holds the
// identifier "-1". Leading zeros are fine in build metadata ("+001"), though not in numeric
// pre-release identifiers. The largest accepted major is the 64-bit unsigned maximum.
TEST(SemanticVersion, ReadsStrictVersionsAndWritesThemBackUnchanged) {
    const std::vector<std::string> accepted = {"0.0.0",
                                               "1.2.3",
                                               "10.20.30",
                                               "1.0.0-alpha",
                                               "1.0.0-alpha.1",
                                               "1.0.0-0.3.7",
                                               "1.0.0-x.7.z.92",
                                               "1.0.0-x-y-z.--",
                                               "1.0.0+20130313144700",
                                               "1.0.0-beta+exp.sha.5114f85",
                                               "1.0.0+21AF26D3---117B344092BD",
                                               "1.0.0+001",
                                               "18446744073709551615.0.0",
                                               "1.2.3-0",
                                               "1.2.3--1"};
    for (const auto& text : accepted) {
        const auto version = ns::parse_semantic_version(text);
        ASSERT_TRUE(version) << text;
        EXPECT_EQ(ns::to_string(*version), text);
    }
    const auto parts = ns::parse_semantic_version("1.0.0-rc.1+build.7");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->major, 1U);
    // Identifiers are split at the dots and kept as text, even numeric ones such as "1".
    EXPECT_EQ(parts->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(parts->build, (std::vector<std::string>{"build", "7"}));
}

// Nothing is trimmed or repaired: a blank, a "v", a sign or an empty identifier is enough for
// refusal. 18446744073709551616 is one more than 64 bits can hold, so it must be refused and not
// wrap to 0.
TEST(SemanticVersion, RefusesEveryLooseSpelling) {
    const std::vector<std::string> refused = {
        "",           "1",           "1.2",        "1.2.3.4", "01.2.3", "1.02.3",
        "1.2.03",     "1.2.3-01",    "1.2.3-a.01", "1.2.3-",  "1.2.3+", "1.2.3-a..b",
        "1.2.3+a..b", "1.2.3-a+b+c", "v1.2.3",     " 1.2.3",  "1.2.3 ", "1.2.3-alpha_1",
        "1.2.3-é",    "-1.2.3",      "1.2.-3",     "1..3",    "a.b.c",  "18446744073709551616.0.0",
        "+1.2.3",     "1.2.3-+b",    "1.2.3+b.ü"};
    for (const auto& text : refused) EXPECT_FALSE(ns::parse_semantic_version(text)) << text;
}

TEST(SemanticVersion, OrdersByPrecedenceAndIgnoresBuildMetadata) {
    // Ascending precedence: each row's version comes before the next one.
    const std::vector<std::string> ascending = {"1.0.0-alpha",
                                                "1.0.0-alpha.1",
                                                "1.0.0-alpha.beta",
                                                "1.0.0-beta",
                                                "1.0.0-beta.2",
                                                "1.0.0-beta.11",
                                                "1.0.0-rc.1",
                                                "1.0.0",
                                                "1.0.1",
                                                "1.1.0",
                                                "1.10.0",
                                                "2.0.0",
                                                "18446744073709551615.0.0"};
    // Compares neighbours in both directions, so a comparison that is right one way only also
    // fails. Numeric identifiers count as numbers: beta.2 comes before beta.11, though text order
    // would reverse them. A pre-release ranks below its plain release.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        const auto lower = ns::parse_semantic_version(ascending[i]);
        const auto higher = ns::parse_semantic_version(ascending[i + 1]);
        ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
        EXPECT_EQ(ns::compare_precedence(*lower, *higher), std::strong_ordering::less) << ascending[i];
        EXPECT_EQ(ns::compare_precedence(*higher, *lower), std::strong_ordering::greater) << ascending[i];
    }

    // Thirty digits don't fit in 64 bits, so this order can't come from converting to such an
    // integer. Plain text order would fail too, since "9" sorts after "1".
    const auto numeric_long = ns::parse_semantic_version("1.0.0-123456789012345678901234567890");
    const auto numeric_short = ns::parse_semantic_version("1.0.0-99");
    const auto alphanumeric = ns::parse_semantic_version("1.0.0-0a");
    ASSERT_TRUE(numeric_long && numeric_short && alphanumeric);
    EXPECT_EQ(ns::compare_precedence(*numeric_short, *numeric_long), std::strong_ordering::less);
    // A numeric identifier ranks below an alphanumeric one whatever its size, so even this long
    // number comes before "0a".
    EXPECT_EQ(ns::compare_precedence(*numeric_long, *alphanumeric), std::strong_ordering::less);

    const auto plain = ns::parse_semantic_version("1.2.3");
    const auto built = ns::parse_semantic_version("1.2.3+build.9");
    ASSERT_TRUE(plain && built);
    EXPECT_EQ(ns::compare_precedence(*plain, *built), std::strong_ordering::equal);
    // Equality includes the build metadata that precedence ignores, so a rank of equal doesn't
    // mean the versions are interchangeable.
    EXPECT_NE(*plain, *built);
}
