#pragma once

// 64-bit values in calendar planning documents are JSON strings in canonical
// decimal form, never JSON numbers: digits only, an optional "-" for signed
// values, no "+", no leading zero unless the value is "0", no "-0", and the
// value must fit. A non-string value is refused with the expectation text, a
// string that is not canonical with "calendar_non_canonical_decimal".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvalis::calendar {

inline constexpr std::string_view kSignedDecimalExpectation = "a canonical signed decimal string";
inline constexpr std::string_view kUnsignedDecimalExpectation = "a canonical unsigned decimal string";
inline constexpr std::string_view kNonCanonicalDecimal = "calendar_non_canonical_decimal";

std::optional<std::int64_t> parse_canonical_i64(std::string_view text);
std::optional<std::uint64_t> parse_canonical_u64(std::string_view text);
std::string canonical_decimal(std::int64_t value);
std::string canonical_decimal(std::uint64_t value);

}  // namespace norvalis::calendar
