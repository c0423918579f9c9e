#pragma once

// RFC 3339 date-time texts to and from signed Unix milliseconds (proleptic
// Gregorian calendar, UTC). The core's hosted-service texts and the
// application's upload times read and write through these two functions, so
// both sides of the C interface produce the same bytes.
//
// parse_rfc3339_millis takes exactly "YYYY-MM-DDTHH:MM:SS", an optional
// fraction of 1 to 9 digits after ".", and "Z" or an offset "+HH:MM" /
// "-HH:MM" (hours at most 23, minutes at most 59). Only the first three
// fraction digits count (one digit is tenths, two are hundredths); the others
// are ignored. A date that does not exist (February 30), a space or a lower
// case letter in place of "T" or "Z", leap seconds (second 60) and results
// outside the signed 64-bit range are refused.
//
// format_rfc3339_millis writes "YYYY-MM-DDTHH:MM:SS.mmmZ" for any value,
// times before 1970 included; the year has at least four digits (and a "-"
// before them for years before year 0). Every text it writes for the years
// 0 to 9999 parses back to the same value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvalis::support {

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) noexcept;

std::string format_rfc3339_millis(std::int64_t unix_millis);

}  // namespace norvalis::support
