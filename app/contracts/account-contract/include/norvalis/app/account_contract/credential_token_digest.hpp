#pragma once

// The one way the application turns a text into a stable opaque identifier.
//
// hexDigest is the SHA-256 of the text's bytes exactly as held (no
// normalization, trimming or case folding), written as 64 lower-case
// hexadecimal digits. Identifiers built from it are stored and compared, so
// its output never changes. prefixedDigest binds a digest to a purpose word:
// prefix + "-" + hexDigest(prefix + ":" + value), so one value digested for two
// purposes gives two unrelated identifiers ("occurrence-" + 64 digits). Both
// never fail and may be called from any thread.

#include <string>
#include <string_view>

namespace norvalis::app::account_contract::credential_token_digest {

std::string hexDigest(std::string_view value);
std::string prefixedDigest(std::string_view prefix, std::string_view value);

}  // namespace norvalis::app::account_contract::credential_token_digest
