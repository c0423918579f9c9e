#pragma once

// Random (version 4) UUIDs from the kernel's random source. The text form is
// the canonical 36 characters, upper case; the compact form is the 32 hex
// digits alone, lower case. Neither call fails: the kernel's source is read
// until the 16 bytes are filled.

#include <string>

namespace norvalis::app {

std::string randomUUIDText();
std::string randomUUIDCompactLowerHex();

}  // namespace norvalis::app
