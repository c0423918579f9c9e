/*
 * Turns text into SHA-256 hex digests, optionally bound to a prefix that is both hashed and shown.
 */
#include "norvalis/app/account_contract/credential_token_digest.hpp"

#include "norvalis/support/hash.hpp"

namespace norvalis::app::account_contract::credential_token_digest {

std::string hexDigest(std::string_view value) { return norvalis::support::sha256_hex(value); }

std::string prefixedDigest(std::string_view prefix, std::string_view value) {
    std::string input;
    // The extra 1 is the colon: "recording" and "abc" reserve 13 bytes.
    input.reserve(prefix.size() + 1 + value.size());
    input.append(prefix).append(":").append(value);
    std::string out(prefix);
    out.append("-").append(hexDigest(input));
    return out;
}

}  // namespace norvalis::app::account_contract::credential_token_digest
