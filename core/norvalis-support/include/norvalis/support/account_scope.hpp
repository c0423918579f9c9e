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

#include <optional>
#include <string>
#include <string_view>

namespace norvalis::support {

std::string account_scope_fingerprint(std::string_view subject, std::optional<std::string_view> account_id);

std::string auth_claims_key(std::string_view hosted_origin);

}  // namespace norvalis::support
