#pragma once

// Decimal texts of unsigned 64-bit values: the durable 20-digit key form
// (exactly 20 zero-padded digits, refused in any other spelling), the plain
// canonical form, and the lenient form other programs' parsers accept, with
// their error texts. Parsing never rounds: a value out of range is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace norvalis::support {

// Durable 64-bit counters are kept as exactly 20 zero-padded decimal digits.
inline constexpr std::size_t kU64KeyDigits = 20;

std::string format_u64_key_text(std::uint64_t value);

enum class U64KeyTextError {
    NotCanonical,  // not exactly 20 ASCII digits
    TooLarge,      // 20 digits whose value exceeds 18446744073709551615
};

// Strict parse of the 20-digit form: anything else is refused.
std::expected<std::uint64_t, U64KeyTextError> parse_u64_key_text(std::string_view text);

// Plain decimal parse of an unsigned value (no sign, no spaces, no leading
// zeros unless the value is 0); nothing when the text is not canonical or
// does not fit.
std::optional<std::uint64_t> parse_canonical_decimal_u64(std::string_view text);

// An unsigned decimal as other programs' number parsers accept it: an
// optional "+", then digits (leading zeros allowed). The error is the
// parser's message: "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_decimal_u64(std::string_view text);

}  // namespace norvalis::support
