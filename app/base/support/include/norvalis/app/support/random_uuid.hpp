#pragma once

// Random (version 4) UUIDs from the kernel's random source. The text form is
// the canonical 36 characters, upper case; the compact form is the 32 hex
// digits alone, lower case; the bytes are the 16 in network order, with the
// version and variant bits set. No call fails: the kernel's source is read
// until the 16 bytes are filled.

#include <array>
#include <string>
#include <string_view>

namespace norvalis::app::support {

std::array<unsigned char, 16> randomUUIDBytes();
std::string randomUUIDText();
std::string randomUUIDCompactLowerHex();

// Whether the text is a UUID in the text form above: 8-4-4-4-12 upper-case
// hexadecimal digits.
bool isCanonicalUUIDText(std::string_view text);

}  // namespace norvalis::app::support
