/*
 * Turns a token's text into its SHA-256 hex digest, hashing the bytes without changing them first.
 */
#include "norvalis/app/credential_token_digest.hpp"

#include "norvalis/support/hash.hpp"

namespace norvalis::app::CredentialTokenDigest {

std::string hexDigest(std::string_view value) { return support::sha256_hex(value); }

}  // namespace norvalis::app::CredentialTokenDigest
