#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvalis::auth {

// Strict base64url (the URL-safe alphabet, no pad characters): nothing for a
// character outside A-Z a-z 0-9 "-" "_", for a length that leaves remainder 1
// when divided by 4, or for a last character whose unused low bits are not zero.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace norvalis::auth
