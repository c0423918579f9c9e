#pragma once

// Standard base64 (RFC 4648 section 4: A-Z a-z 0-9 "+" "/", "=" padding).
// Encoding always pads. Decoding needs a length that is a multiple of 4, takes
// "=" only as the last one or two characters, and refuses every character
// outside the alphabet (white space included); the unused low bits of the
// last character are ignored, so more than one text decodes to the same
// bytes. A caller that needs the one canonical text encodes the bytes again
// and compares.

#include <optional>
#include <string>
#include <string_view>

namespace norvalis::support {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace norvalis::support
