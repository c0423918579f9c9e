#pragma once

// A strict reader of RFC 3339 date-time texts: a full date, one separator
// byte (any byte: "T", "t", a space ...), a full time with an optional
// fraction, and "Z"/"z" or a numeric offset "+hh:mm"/"-hh:mm". One pass over
// the bytes, no allocation, no state. There is no writer: callers that check
// a text keep it exactly as it was sent.
//
// Calendar: proleptic Gregorian, years 0000 to 9999 (year 0 is a leap year).
// A fraction is truncated to whole nanoseconds, never rounded, and may have
// any number of digits. A leap second (second 60) is folded into 59 plus
// 999 999 999 nanoseconds and is accepted only when the moment, taken to UTC
// by subtracting the offset, is 23:59:59.999999999 on the last day of a month.

#include <cstdint>
#include <expected>
#include <string_view>

namespace norvalis::domain::rfc3339 {

// The local date and time with the offset the text carried (not converted to UTC).
struct DateTime {
    int year = 0;    // 0 to 9999
    int month = 1;   // 1 to 12
    int day = 1;     // 1 to the length of that month
    int hour = 0;    // 0 to 23
    int minute = 0;  // 0 to 59
    int second = 0;  // 0 to 59
    std::uint32_t nanosecond = 0;
    int offset_hours = 0;    // -23 to 23
    int offset_minutes = 0;  // -59 to 59, with the sign of the offset
    int offset_seconds = 0;  // always 0

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct ParseError {
    enum class Kind {
        BadLiteral,    // a required "-" or ":" is missing or another byte
        BadComponent,  // the digits, sign or separator of a component are missing or malformed
        TrailingText,  // bytes remain after the offset
        OutOfRange,    // a component was read but its value is not allowed
    };
    Kind kind;
    // For BadComponent and OutOfRange: "year", "month", "day", "separator",
    // "hour", "minute", "second", "subsecond", "offset hour" or "offset
    // minute". Empty for the other kinds.
    std::string_view component;

    friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The first failing step decides the kind and the component. Range checks of
// the month, day, hour, minute and second run only once the whole text has
// been read, so a text with a bad offset and a bad month fails on the offset.
std::expected<DateTime, ParseError> parse_date_time(std::string_view text) noexcept;

}  // namespace norvalis::domain::rfc3339
