/*
 * Converts 64-bit integers to and from canonical decimal text; the signed reader takes off the
 * sign, has the shared unsigned parser read the magnitude, and range-checks the result itself.
 */
#include "canonical_decimal.hpp"

#include <limits>

#include "norvalis/support/decimal.hpp"

namespace norvalis::calendar {

std::optional<std::uint64_t> parse_canonical_u64(std::string_view text) {
    return support::parse_canonical_decimal_u64(text);
}

std::optional<std::int64_t> parse_canonical_i64(std::string_view text) {
    const bool negative = text.starts_with('-');
    const std::string_view digits = negative ? text.substr(1) : text;
    // "-0" and "-007" are refused here; the digits' own form is the unsigned rule.
    if (negative && digits.starts_with('0')) return std::nullopt;
    const auto magnitude = support::parse_canonical_decimal_u64(digits);
    if (!magnitude) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (*magnitude > kMax) return std::nullopt;
        return static_cast<std::int64_t>(*magnitude);
    }
    // The negative range reaches one further than the positive. Magnitude 9223372036854775808
    // passes only with a sign and is returned as the minimum directly, because casting it to int64
    // and negating it would not give a valid positive step in between.
    if (*magnitude > kMax + 1) return std::nullopt;
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*magnitude);
}

std::string canonical_decimal(std::int64_t value) { return std::to_string(value); }
std::string canonical_decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace norvalis::calendar
