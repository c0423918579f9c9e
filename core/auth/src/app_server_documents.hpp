#pragma once

// The documents of the app-server conversation with the Vexil tool, one JSON
// document per line, and the bearer token's claims.
//
// Lines we write (compact JSON, members in this order, then one line feed):
//   {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"velmora-norvalis-native","title":"Velmora
//   Norvalis Native","version":"0.1.0"},"capabilities":{"experimentalApi":true,"requestAttestation":false}}}
//   {"jsonrpc":"2.0","method":"initialized"}
//   {"jsonrpc":"2.0","id":2,"method":"getAuthStatus","params":{"includeToken":true,"refreshToken":<bool>}}
//   {"jsonrpc":"2.0","id":3,"method":"account/read","params":{"refreshToken":false}}
//   {"jsonrpc":"2.0","id":4,"method":"config/read","params":{"includeLayers":false,"cwd":<the CLI home>}}
//
// Lines we read. Every document (answer lines and token payloads) is one
// UTF-8 JSON value with only white space around it; arrays and objects nest
// at most 127 deep over the whole text, skipped values included; listed
// members may not repeat; other members are skipped but must be well-formed;
// optional members may be absent or null; every object is also accepted as a
// JSON array of its members' values in table order (exactly that many).
//
//   answer      "jsonrpc" string opt (must be "2.0"), "id" u64 opt, "result" opt,
//               "error" any opt, "method" any opt
//   initialize  result: any JSON value (only its presence counts)
//   getAuthStatus result: "authMethod" string-or-null required,
//               "authToken" string opt, "requiresTavlinAuth" bool opt
//   account/read result: "account" (null, or an object / one-element array
//               whose "type" is a string) required, "requiresTavlinAuth" bool required
//   config/read result: "config" {"profile" string opt} required
//   token payload: "sub" string, "exp" u64, <claims key> {"velmora_account_id"
//               string opt, "account_id" string opt}, all three required
//
// Nothing of a refused line is kept or reported; a decoder's message never
// leaves this module.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/auth/records.hpp"
#include "norvalis/support/clock.hpp"
#include "norvalis/support/secret.hpp"

namespace norvalis::auth {

inline constexpr std::uint64_t kInitializeId = 1;
inline constexpr std::uint64_t kAuthStatusId = 2;
inline constexpr std::uint64_t kAccountReadId = 3;
inline constexpr std::uint64_t kConfigReadId = 4;

// Deepest nesting of arrays and objects in a document we read (the outermost counts).
inline constexpr std::size_t kMaxDocumentNesting = 127;

std::string initialize_request();
std::string initialized_notification();
std::string get_auth_status_request(bool refresh_token);
std::string account_read_request();
std::string config_read_request(std::string_view cwd);

// The result of "initialize": present, content not read.
struct InitializeResult {};

struct AppServerAuthStatus {
    std::optional<std::string> auth_method;  // null reads as none
    std::optional<support::SecretBytes> auth_token;
    std::optional<bool> requires_tavlin_auth;
};

struct AccountReadIdentity {
    std::string type;
};

struct AccountReadResponse {
    std::optional<AccountReadIdentity> account;  // null: no account
    bool requires_tavlin_auth = false;
};

struct SelectedProfile {
    std::optional<std::string> profile;
};

struct ConfigReadResponse {
    SelectedProfile config;
};

// One line read while the answer `expected_id` is awaited:
// - the result of that answer;
// - nothing (std::nullopt) for a message the app-server sent on its own
//   ("method" and no "id"), which the caller may skip;
// - category malformedResponse or rpcRejected.
template <class Result>
std::expected<std::optional<Result>, FailureCategory> read_answer_line(std::string_view line,
                                                                       std::uint64_t expected_id);

// Whether arrays and objects nest at most `max_levels` deep anywhere in the
// text (strings are passed over; the text need not be well-formed).
bool nesting_within(std::string_view text, std::size_t max_levels) noexcept;

struct DecodedToken {
    support::SecretBytes bearer;
    std::string account_id;
    std::string subject;
    std::uint64_t expiry_unix_ms = 0;
    std::string scope_fingerprint;
};

// The claims namespace key of this build: the hosted origin followed by "/auth".
std::string default_auth_claims_key();

// Judges the token text (empty when absent). Refusals, in the order checked:
// invalidCredential for size, alphabet, segments, base64url, payload size,
// an unreadable payload, the subject, the account id or the expiry range;
// accountChanged when `expected_scope` is given and differs; unavailable for
// an absent or empty token, a clock before 1970 or an expired token.
std::expected<DecodedToken, FailureKind> decode_token(std::string_view token,
                                                      std::optional<std::string_view> expected_scope,
                                                      std::string_view claims_key,
                                                      const support::Clock& clock = support::system_clock());

// The configuration override that makes the selected profile use the maker's
// model provider: profiles={<name as a JSON string, DEL as \u007f>={model_provider="tavlin"}}
std::string profile_override(std::string_view profile_name);

}  // namespace norvalis::auth
