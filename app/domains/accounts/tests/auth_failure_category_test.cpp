// Sign-in failure categories and the first usable token's scope.

#include "norvalis/app/accounts/auth_failure_category.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "fake_vexil/vexil_token.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/account_scope.hpp"

namespace norvalis::app::accounts {
namespace {

// Builds every error that is judged by its wording as the same kind, so rows using it differ only
// in their text.
support::NorvalisError failedWith(std::string text) {
    return support::NorvalisError{support::NorvalisError::preconditionFailed{std::move(text)}};
}

// Pins the order of the rules: the kind of error is looked at before its text, so a process error
// keeps its category even when it is a time-out. Phrases match in any letter case and anywhere in
// the text, and whatever matches nothing ends as "login-failed".
TEST(AuthFailureCategory, TheFirstMatchingRuleDecides) {
    using E = VexilAppServerProcessError;
    const struct {
        const char* name;
        VexilAppServerBridgeError error;
        std::string_view category;
    } cases[] = {
        {"a process error, though its text speaks of a time-out", E{E::timedOut{}}, "app-server-process-failed"},
        {"a process error", E{E::exitedUnexpectedly{1, 2, 3}}, "app-server-process-failed"},
        {"cancellation", VexilAppServerCancellation{}, "cancelled"},
        {"the time-out phrase in capitals", failedWith("Login: TIMED OUT WAITING FOR VEXIL APP-SERVER RESPONSE"),
         "app-server-response-timeout"},
        {"an operating-system message", failedWith("bind 127.0.0.1:1455: Address Already In Use (os error 98)"),
         "browser-callback-unavailable"},
        {"the login server phrase", failedWith("Failed to start login server: port 1455 busy"),
         "browser-callback-unavailable"},
        {"address in use", failedWith("ADDRESS IN USE"), "browser-callback-unavailable"},
        {"already in use", failedWith("port already in use"), "browser-callback-unavailable"},
        {"an empty description", failedWith(""), "login-failed"},
        {"an unknown tool", VexilAppServerUnknownToolDispatchError{"Unknown tool: x"}, "login-failed"},
        {"a launch error", ports::LaunchError{"posix_spawn", ENOENT}, "login-failed"},
        {"an interactive request", VexilAppServerUnhandledRequestError{}, "login-failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(authFailureCategory(c.error), c.category) << c.name;
    // An error of another kind, by its description.
    EXPECT_EQ(authFailureCategory("Address already in use"), "browser-callback-unavailable");
    // Plain text has no error kind to go by, and this one holds none of the phrases, so the
    // default is left.
    EXPECT_EQ(authFailureCategory("network down"), "login-failed");
}

// The scope is the fingerprint of the token's subject and the account passed in. The expiry lies
// far ahead, so no row depends on the clock.
TEST(AuthFailureCategory, TheFirstUsableTokenGivesTheScope) {
    const std::string claimsKey = norvalis::support::auth_claims_key("https://hosted.test");
    const std::string valid = auth::fake_vexil::token_for("user-3", claimsKey, "acct-9", 4102444800);
    const std::string other = auth::fake_vexil::token_for("user-4", claimsKey, "acct-9", 4102444800);
    // Decodes as a token but has no "sub", so no fingerprint can be formed from it.
    const std::string noSubject = auth::fake_vexil::token_with_payload(R"({"exp":4102444800})");
    // The two expected values differ only in the subject, which shows which token of a row was
    // used.
    const std::string ofValid = norvalis::support::account_scope_fingerprint("user-3", "acct-9");
    const std::string ofOther = norvalis::support::account_scope_fingerprint("user-4", "acct-9");
    // In the second row the blank text and the token without a subject are passed over, and
    // `other` wins because it stands before `valid`: the result is for user-4, not user-3.
    const struct {
        const char* name;
        std::vector<std::optional<std::string>> tokens;
        std::optional<std::string> account;
        std::optional<std::string> fingerprint;
    } cases[] = {
        {"absent, empty, then valid", {std::nullopt, "", valid}, "acct-9", ofValid},
        {"blank and unreadable ones are skipped", {" \n", noSubject, other, valid}, "acct-9", ofOther},
        {"token and account are trimmed", {" " + valid + "\n"}, "\tacct-9 ", ofValid},
        {"a blank account", {valid}, "  ", std::nullopt},
        {"no account", {valid}, std::nullopt, std::nullopt},
        {"nothing usable", {noSubject, std::nullopt}, "acct-9", std::nullopt},
    };
    for (const auto& c : cases) {
        // The view points into the row's own string, which outlives the call. A missing account
        // stays distinct from a blank one, though both must give no scope.
        const auto account = c.account ? std::optional<std::string_view>(*c.account) : std::nullopt;
        EXPECT_EQ(firstAuthScopeFingerprint(c.tokens, account), c.fingerprint) << c.name;
    }
}

}  // namespace
}  // namespace norvalis::app::accounts
