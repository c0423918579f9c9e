#pragma once

// Reading a bearer token's claims without trusting it, and the account-scope
// fingerprint derived from them.
//
// A token is three "."-separated base64url pieces; only the middle one, a
// JSON object, is read. Its signature is never checked: these readers say
// what a token claims, so that the credential service can compare it with
// what the core reported. Claims read: "exp" (seconds since 1970), "sub", and
// under the claims namespace key (the hosted origin followed by "/auth", the
// key the core's credential source reads; callers pass it, built with
// norvalis::support::auth_claims_key from the one origin function) "velmora_account_id",
// "account_id", "user_id" and "velmora_user_id".
//
// Every function is pure (apart from the time it is given) and never throws:
// a token or claim that cannot be read gives no value. JSON is parsed
// strictly (repeated keys and more than 128 levels refused) and integers,
// floating-point numbers and Booleans stay apart, so "exp" written as 1e3,
// 1.0 or true is no expiry.
//
// - The lenient readers (expiry, subject, user id) decode the middle piece
//   after mapping base64url to base64 and padding it with "=", so a piece
//   that already ends in "=" reads too; they have no size rule.
// - authTokenAccountID is strict: at most 65536 bytes of token, three
//   non-empty pieces of at most 49152 bytes each made only of A-Z a-z 0-9 "-"
//   "_", a payload of at most 32768 bytes whose base64url form without
//   padding is exactly the piece, a "sub" of 1 to 1024 bytes with no
//   surrounding white space, an account id of 1 to 256 bytes (a letter or
//   digit, then letters, digits and ". _ : @ -") taken from
//   "velmora_account_id", else "account_id" (null counts as missing; two
//   texts must agree), and an expiry strictly after `now` (an expiry equal to
//   the current millisecond has passed).
// - authScopeFingerprint hashes the trimmed subject and the trimmed account
//   id with norvalis::support::account_scope_fingerprint: the same bytes the core
//   hashes, so the same pair gives the same text on both sides.
// - velmora_auth_scope_credential_validator::validate answers whether a
//   credential really belongs to the expected account scope; every absence
//   on the way answers false.
//
// White space, wherever trimmed, is Unicode White_Space (line breaks
// included).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/accounts/auth_credential.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::accounts {

// The answer of a probe of which account scope is signed in.
struct VelmoraAuthScopeProbeResult {
    struct scoped {
        account_contract::VelmoraAuthScopeFingerprint fingerprint;
        friend bool operator==(const scoped&, const scoped&) = default;
    };
    struct signedOut {
        friend bool operator==(const signedOut&, const signedOut&) = default;
    };
    struct indeterminate {
        friend bool operator==(const indeterminate&, const indeterminate&) = default;
    };
    std::variant<scoped, signedOut, indeterminate> value;
    friend bool operator==(const VelmoraAuthScopeProbeResult&, const VelmoraAuthScopeProbeResult&) = default;
};

// The text trimmed of white space at both ends; none when absent, not text,
// or empty once trimmed.
std::optional<std::string> trimmedNonEmptyString(const support::JSON* value);
std::optional<std::string> trimmedNonEmptyString(std::optional<std::string_view> value);

// "exp" × 1000, for an integer "exp" from 1 to 9007199254740.
std::optional<std::uint64_t> authTokenExpiryMilliseconds(std::string_view token);
// "sub", trimmed.
std::optional<std::string> authTokenSubject(std::string_view token);
// "user_id" of the namespace object when it has that key (whatever its
// value), else "velmora_user_id"; only a non-empty text without surrounding
// white space.
std::optional<std::string> authTokenUserID(std::string_view token, std::string_view claimsKey);
// The account id of a well-formed token that has not expired at `now`.
std::optional<std::string> authTokenAccountID(std::string_view token, std::chrono::system_clock::time_point now,
                                              std::string_view claimsKey);

// The fingerprint of the token's subject and `accountID` (trimmed; a blank
// one counts as none). None without a subject, or without an account id when
// `requiresAccountID` is set.
std::optional<account_contract::VelmoraAuthScopeFingerprint> authScopeFingerprint(
    std::string_view token, std::optional<std::string_view> accountID, bool requiresAccountID);

namespace velmora_auth_scope_credential_validator {

// True when the token's strict account id at `now` equals the credential's
// `accountID` exactly (untrimmed), the fingerprint of token and account
// exists, agrees with the credential's own fingerprint when it carries one,
// and equals `expectedFingerprint`.
bool validate(const AuthCredential& credential, std::string_view expectedFingerprint, bool requiresAccountID,
              std::chrono::system_clock::time_point now, std::string_view claimsKey);

}  // namespace velmora_auth_scope_credential_validator

}  // namespace norvalis::app::accounts
