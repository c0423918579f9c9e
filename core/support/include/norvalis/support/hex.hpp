#pragma once

// Hexadecimal text of bytes. Writing is always lowercase; reading refuses an
// odd length or a non-digit, and refuses upper case unless asked to accept
// it. The *_to forms keep key material in the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvalis::support {

// Lowercase hexadecimal text of the bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// The same text written to `out` (2 * bytes.size() characters), for text that
// must stay in the caller's buffer, such as a key literal in SecretBytes.
void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept;

enum class HexCase {
    LowerOnly,  // canonical text: upper-case digits are refused
    Any,
};

// Decodes hexadecimal text; nothing for an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text, HexCase letter_case = HexCase::LowerOnly);
// Decodes exactly 2 * out.size() digits into `out`, for bytes that must stay in
// the caller's buffer; false for another length or a non-digit (`out` may then
// hold part of the bytes).
bool hex_decode_to(std::string_view text, std::span<std::uint8_t> out,
                   HexCase letter_case = HexCase::LowerOnly) noexcept;

// True when every byte is one of 0-9, a-f.
bool is_lower_hex(std::string_view text);
// True when the text is exactly `length` bytes of lowercase hexadecimal digits.
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace norvalis::support
