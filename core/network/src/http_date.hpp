#pragma once

// HTTP dates (RFC 9110 section 5.6.7) in their three forms, read without the
// C library's locale or time-zone machinery:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"
// Names are matched exactly as written there (case-sensitive). The weekday is
// checked to be a weekday name but not to match the date. A two-digit RFC 850
// year that would lie more than 50 years after `now_unix_seconds` means the
// latest past year with those two last digits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvalis::network {

// Seconds since the Unix epoch, or none when the text is no HTTP date.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_unix_seconds);

}  // namespace norvalis::network
