#pragma once

// ASCII character classes for the identifiers, names and numbers the modules
// check byte by byte. Only the ASCII ranges count: a byte of a multi-byte
// UTF-8 character is never a letter or a digit here, whatever the locale.

namespace norvalis::support {

// 0-9.
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A-Z and a-z.
constexpr bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A letter or a digit as above.
constexpr bool is_ascii_alnum(char c) noexcept { return is_ascii_digit(c) || is_ascii_letter(c); }

}  // namespace norvalis::support
