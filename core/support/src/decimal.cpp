/*
 * Writes and reads unsigned 64-bit integers as decimal text, in a fixed-width zero-padded form for
 * keys and in strict and lenient free-width forms.
 */
#include "norvalis/support/decimal.hpp"

#include <charconv>
#include <optional>

namespace norvalis::support {

std::string format_u64_key_text(std::uint64_t value) {
    // Digits are filled in from the right over zeros, so 0 stays all zeros and byte order matches
    // numeric order. The width must hold 20 digits, the length of UINT64_MAX, or the index would
    // pass the front.
    std::string out(kU64KeyDigits, '0');
    for (std::size_t i = kU64KeyDigits; value != 0; value /= 10) {
        out[--i] = static_cast<char>('0' + value % 10);
    }
    return out;
}

std::expected<std::uint64_t, U64KeyTextError> parse_u64_key_text(std::string_view text) {
    if (text.size() != kU64KeyDigits) return std::unexpected(U64KeyTextError::NotCanonical);
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(U64KeyTextError::NotCanonical);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 gives
        // exactly UINT64_MAX and passes, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::unexpected(U64KeyTextError::TooLarge);
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> parse_canonical_decimal_u64(std::string_view text) {
    // "0" is allowed but "007" is not; signs are refused by from_chars, which takes none for an
    // unsigned type.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::expected<std::uint64_t, std::string> parse_decimal_u64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Only noted here, so that a bad character further on is reported in preference to the
        // overflow; the unsigned wrap below is well defined and its result is discarded.
        if (value > (UINT64_MAX - digit) / 10) overflow = true;
        value = value * 10 + digit;
    }
    if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
    return value;
}

}  // namespace norvalis::support
