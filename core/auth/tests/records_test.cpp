/*
 * Pins the rules of the plain record types: the text form of scope fingerprints, the failure made
 * from a bare kind, which locations are valid, when two identities are one account, and what a
 * cloned credential shares. These tests start no process; from the harness they take only the
 * failure helper and its printing.
 */
#include "norvalis/auth/records.hpp"

#include <string>

#include <gtest/gtest.h>

#include "fake_vexil_harness.hpp"

namespace na = norvalis::auth;
using na::testing::failure;

TEST(ScopeFingerprint, MatchesTheSharedFormat) {
    // A fixed result catches a change to the hashed layout that a comparison of two computed
    // values would miss.
    EXPECT_EQ(na::scope_fingerprint("user-1", "acct-1"),
              "v1:076ae43e2e91b748730ee0c53b06007e815ae9c80135b0120f14701aadb58f09");
    // The lengths are hashed, so the split between the two texts counts.
    EXPECT_NE(na::scope_fingerprint("ab", "c"), na::scope_fingerprint("a", "bc"));
    EXPECT_TRUE(na::is_scope_fingerprint(na::scope_fingerprint("ab", "c")));
}

TEST(ScopeFingerprint, RecognisesOnlyTheCanonicalForm) {
    // The canonical form is "v1:" and exactly 64 lowercase hex digits, 67 characters in all; the
    // cases below break one part at a time.
    const std::string hex(64, 'a');
    EXPECT_TRUE(na::is_scope_fingerprint("v1:" + hex));
    EXPECT_FALSE(na::is_scope_fingerprint("v1:" + std::string(63, 'a') + "A"));  // uppercase digit
    EXPECT_FALSE(na::is_scope_fingerprint("v2:" + hex));
    EXPECT_FALSE(na::is_scope_fingerprint("v1:" + hex + "0"));
    EXPECT_FALSE(na::is_scope_fingerprint("v1:" + std::string(63, 'a') + "g"));
}

TEST(AuthFailure, FromABareKind) {
    struct Case {
        na::FailureKind kind;
        na::AuthFailure expected;
    };
    // The stage is 6 throughout. The category is 10 except for an invalid credential (9) and a
    // timeout (5).
    const Case cases[] = {
        {na::FailureKind::SignedOut, failure(0, 6, 10)},      {na::FailureKind::InvalidCredential, failure(1, 6, 9)},
        {na::FailureKind::AccountChanged, failure(2, 6, 10)}, {na::FailureKind::Unavailable, failure(3, 6, 10)},
        {na::FailureKind::TimedOut, failure(4, 6, 5)},        {na::FailureKind::Closed, failure(5, 6, 10)},
    };
    for (const auto& c : cases) EXPECT_EQ(na::failure_from_kind(c.kind), c.expected) << static_cast<int>(c.kind);
}

TEST(CliLocations, ValidationRules) {
    struct Case {
        std::string executable;
        std::string home;
        bool valid;
    };
    // With the slash this is 4096 bytes, the longest path accepted; one more byte is refused.
    const std::string longest = "/" + std::string(4095, 'a');
    // ".." is refused only as a whole component, so the file name "..vexil" passes. Control
    // characters, DEL included, and broken UTF-8 are refused, while the two-byte letter in
    // "v\xc3\xa9xil" is valid. Both paths must be absolute.
    const Case cases[] = {
        {"/usr/bin/vexil", "/home/me/.vexil", true},
        {"/usr/./bin//vexil", "/home/me/.vexil/", true},  // "." and doubled separators are not ".."
        {"/usr/bin/..vexil", "/home/me/.vexil", true},
        {longest, "/h", true},
        {longest + "a", "/h", false},
        {"", "/h", false},
        {"usr/bin/vexil", "/h", false},
        {"/usr/bin/../vexil", "/h", false},
        {"/usr/bin/vexil/..", "/h", false},
        {"/usr/bin/vex\til", "/h", false},
        {"/usr/bin/vex\x7fil", "/h", false},
        {"/usr/bin/vex\xc3il", "/h", false},  // not UTF-8
        {"/usr/bin/v\xc3\xa9xil", "/h", true},
        {"/usr/bin/vexil", "relative/home", false},
        {"/usr/bin/vexil", "/home/../etc", false},
        {"/usr/bin/vexil", "/home/\n", false},
    };
    for (const auto& c : cases) {
        const auto result = na::validate_cli_locations(c.executable, c.home);
        EXPECT_EQ(result.has_value(), c.valid) << c.executable << " | " << c.home;
        if (result) {
            EXPECT_EQ(result->executable, c.executable);  // kept as given
            EXPECT_EQ(result->home, c.home);
        } else {
            // The failure is the same whichever path or rule was at fault.
            EXPECT_EQ(result.error(), failure(3, 6, 10));
        }
    }
}

TEST(AccountIdentity, TheGenerationDoesNotTellAccountsApart) {
    const na::AccountIdentity a{"acct-1", "user-1", na::scope_fingerprint("user-1", "acct-1"), 1};
    na::AccountIdentity b = a;
    b.generation = 7;
    EXPECT_TRUE(a.same_account(b));
    // The fingerprint is still the one made for user-1, so the comparison must look at the subject
    // itself.
    b.subject = "user-2";
    EXPECT_FALSE(a.same_account(b));
}

TEST(CliCredential, CloneCopiesTheBearerAndSharesTheAccountToken) {
    na::CliCredential credential;
    credential.bearer = norvalis::support::SecretBytes::copy_of(std::string_view("a.b.c"));
    credential.account_token.token = std::make_shared<na::AccountToken>();
    credential.account_token.epoch = 3;
    credential.credential_generation = 9;
    const auto copy = credential.clone();
    EXPECT_EQ(copy.bearer.view(), "a.b.c");
    // Equal bytes at another address: the clone has its own buffer, so it does not depend on the
    // life of the original's.
    EXPECT_NE(copy.bearer.data(), credential.bearer.data());
    // Both hold the same AccountToken object, so the copy refers to the same account state as the
    // original.
    EXPECT_EQ(copy.account_token.token, credential.account_token.token);
    EXPECT_EQ(copy.account_token.epoch, 3u);
    EXPECT_EQ(copy.credential_generation, 9u);
}
