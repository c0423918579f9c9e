#pragma once

// The bytes the core's credential source and the application agree on for a
// signed-in account.
//
// - The account-scope fingerprint: "v1:" and the 64 lowercase hexadecimal
//   digits of SHA-256 over this byte string (a format: both sides compute it
//   independently and compare the texts, so it must never change):
//     "com.tavlin.pomel.velmora-auth-scope/v1" 0x00
//     field(subject)
//     0x01 field(account id)      when there is an account id
//     0x00                        when there is none
//   where field(t) is the decimal byte count of t (no sign, no leading
//   zeros), ":", the bytes of t, 0x00. The counts keep ("ab", "c") and
//   ("a", "bc") apart. The texts are hashed as given: trimming is the
//   caller's business.
// - The token claims' namespace key: the hosted origin followed by "/auth".
// - The shape of a bearer token both sides accept: at most
//   kMaxBearerTokenBytes, three "."-separated pieces, each a token piece
//   (1 to kMaxBearerTokenPieceBytes of A-Z a-z 0-9 "-" "_"), a decoded
//   payload of at most kMaxBearerPayloadBytes, a subject of 1 to
//   kMaxBearerSubjectBytes, and an account id of 1 to kMaxAccountIdBytes
//   whose first byte is an ASCII letter or digit and whose other bytes are
//   ASCII letters, digits or ". _ : @ -". Each side keeps its own reading,
//   further checks and error kinds; these bounds and the account id's
//   alphabet are written once, here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvalis::support {

std::string account_scope_fingerprint(std::string_view subject, std::optional<std::string_view> account_id);

std::string auth_claims_key(std::string_view hosted_origin);

inline constexpr std::size_t kMaxBearerTokenBytes = 65536;
inline constexpr std::size_t kMaxBearerTokenPieceBytes = 49152;
inline constexpr std::size_t kMaxBearerPayloadBytes = 32768;
inline constexpr std::size_t kMaxBearerSubjectBytes = 1024;
inline constexpr std::size_t kMaxAccountIdBytes = 256;

bool is_bearer_token_piece(std::string_view piece) noexcept;
bool is_account_id(std::string_view id) noexcept;

}  // namespace norvalis::support
