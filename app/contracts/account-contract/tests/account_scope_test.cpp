/*
 * Checks that an auth-scope fingerprint is accepted only in one exact text form, and that the
 * status record carrying it treats null like an absent key. Each rejected text goes through both
 * the factory and the JSON decoder, so the two must agree. Expected errors include the path, which
 * is empty for a bare fingerprint and names the key inside a record.
 */
#include "norvalis/app/account_contract/account_scope.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "json_coding_test_support.hpp"

namespace norvalis::app::account_contract {

using support::encodeJSON;

namespace {

using namespace testing;
using namespace norvalis::app::support::test_support;
using Kind = support::DecodingErrorKind;
using Fingerprint = VelmoraAuthScopeFingerprint;

// Three characters of version, then 32 + 32 = 64 lower-case hex digits, 67 in all.
const std::string kValid = "v1:" + std::string(32, 'a') + "0123456789abcdef0123456789abcdef";

TEST(AuthScopeFingerprint, OnlyTheExactFormExistsAndIsKeptAsGiven) {
    auto fingerprint = Fingerprint::fromRawValue(kValid);
    ASSERT_TRUE(fingerprint.has_value());
    EXPECT_EQ(fingerprint->rawValue(), kValid);
    EXPECT_EQ(Fingerprint::currentVersion, "v1");

    std::string upper = kValid;
    // Only the last digit changes, f to F, so one upper-case digit must be enough for refusal.
    upper.back() = 'F';
    // Lengths 63 and 65 bracket the required 64; the space and newline cases show that nothing is
    // trimmed.
    for (const std::string& bad :
         {upper, "v1:" + std::string(64, 'A'), "v1:" + std::string(63, 'a'), "v1:" + std::string(65, 'a'),
          "v2:" + std::string(64, 'a'), " " + kValid, kValid + " ", kValid + "\n", std::string("v1:"), std::string()}) {
        EXPECT_EQ(Fingerprint::fromRawValue(bad), std::nullopt) << bad;
        // dump() quotes and escapes the text, so even the newline case is well-formed JSON and the
        // failure comes from the fingerprint check.
        auto decoded = read<Fingerprint>(support::JSON(bad).dump());
        ASSERT_FALSE(decoded.has_value()) << bad;
        EXPECT_EQ(decoded.error(), corrupted({}, "Invalid Velmora auth-scope fingerprint")) << bad;
    }
    EXPECT_EQ(failureOf(read<Fingerprint>("67")), (Failure{Kind::typeMismatch, {}}));
}

TEST(AuthScopeFingerprint, CodesAsABareStringAndHashesByItsText) {
    auto fingerprint = Fingerprint::fromRawValue(kValid).value();
    const auto text = support::encodeToText(encodeJSON(fingerprint));
    EXPECT_EQ(text, "\"" + kValid + "\"");
    EXPECT_EQ(read<Fingerprint>(text).value(), fingerprint);
    // Two separately made equal values must collapse to one entry, which needs hash and equality
    // to agree.
    std::unordered_set<Fingerprint> set{fingerprint, Fingerprint::fromRawValue(kValid).value()};
    EXPECT_EQ(set.size(), 1u);
}

TEST(AuthStatusRecord, ReadsAbsentAndNullAsNothingAndWritesOnlyWhatIsThere) {
    auto empty = read<AuthStatus>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, AuthStatus{});
    EXPECT_EQ(support::encodeToText(encodeJSON(*empty)), R"({"hasAccessToken":false})");

    auto nulls = read<AuthStatus>(R"({"hasAccessToken":null,"accountID":null,"authScopeFingerprint":null,"x":1})");
    EXPECT_EQ(nulls.value(), AuthStatus{});

    auto full =
        read<AuthStatus>(R"({"hasAccessToken":true,"accountID":"acct","authScopeFingerprint":")" + kValid + "\"}");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*full, (AuthStatus{true, "acct", Fingerprint::fromRawValue(kValid)}));
    EXPECT_EQ(tree(support::encodeToText(encodeJSON(*full))),
              tree(R"({"hasAccessToken":true,"accountID":"acct","authScopeFingerprint":")" + kValid + "\"}"));

    // A malformed fingerprint fails the whole record instead of being read as absent.
    EXPECT_EQ(read<AuthStatus>(R"({"authScopeFingerprint":"v1:abc"})").error(),
              corrupted(path("authScopeFingerprint"), "Invalid Velmora auth-scope fingerprint"));
    EXPECT_EQ(failureOf(read<AuthStatus>(R"({"hasAccessToken":"yes"})")),
              (Failure{Kind::typeMismatch, path("hasAccessToken")}));
    EXPECT_EQ(failureOf(read<AuthStatus>(R"({"accountID":7})")), (Failure{Kind::typeMismatch, path("accountID")}));
    // An empty account identifier is a value, not its absence.
    EXPECT_NE((AuthStatus{false, std::string(), std::nullopt}), AuthStatus{});
}

}  // namespace
}  // namespace norvalis::app::account_contract
