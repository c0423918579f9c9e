/*
 * Converts between RFC 3339 timestamps and milliseconds since the Unix epoch with plain integer
 * calendar arithmetic. Parsing checks the punctuation, takes the offset off the end, reads the
 * digits, and turns the date into a day count and back to reject impossible days before it
 * subtracts the offset. Formatting splits the instant into a day number and a time of day,
 * rounding towards the past so that times before 1970 work, and writes UTC.
 */
#include "norvalis/support/rfc3339_millis.hpp"

#include <charconv>

namespace norvalis::support {

namespace {

constexpr std::int64_t kMillisPerDay = 86'400'000;

// Built-in division truncates towards zero, so an inexact negative quotient needs one less: -1 /
// 86,400,000 is 0, but the floor is -1, the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, counting years from
// March so that the leap day ends the year; eras of 400 years are 146,097 days.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
    // January and February belong to the year that began the previous March, so 2000-02-29 is
    // counted in 1999.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(year, 400);
    const std::int64_t year_of_era = year - era * 400;  // [0, 399]
    // Zero-based day in the March year: April 1 gives (153 * 1 + 2) / 5 + 1 - 1 = 31, the length
    // of March.
    const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // The constant moves day zero to 1970-01-01, for which era 4 and day_of_era 135,080 add up to
    // exactly 719,468.
    return era * 146'097 + day_of_era - 719'468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civil_from_days(std::int64_t days) noexcept {
    days += 719'468;
    const std::int64_t era = floor_div(days, 146'097);
    const std::int64_t day_of_era = days - era * 146'097;  // [0, 146096]
    // Leap days are taken out before dividing by 365. Day 1460 is a February 29: 1460 / 365 would
    // give year 4, but (1460 - 1) / 365 gives 3, the March year it closes.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;  // [0, 399]
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The value of `count` ASCII digits at text[at], or nothing.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) noexcept {
    unsigned value = 0;
    // There is no bounds check, so the caller must know that at + count lies within text. Up to
    // nine digits fit in a 32-bit unsigned.
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

void append_padded(std::string& out, std::uint64_t value, int width) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    // The width is a minimum: 7 at width 2 becomes 07, while a five-digit year is written in full.
    for (auto written = end - buffer; written < width; ++written) out.push_back('0');
    out.append(buffer, end);
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) noexcept {
    // Twenty characters is the shortest form, 19 for date and time plus Z. The size test comes
    // first so that the indexed reads stay in range.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }

    std::int64_t offset_ms = 0;
    std::string_view body;
    if (text.back() == 'Z') {
        body = text.substr(0, text.size() - 1);
    } else {
        const std::size_t sign_at = text.size() - 6;
        const char sign = text[sign_at];
        if ((sign != '+' && sign != '-') || text[text.size() - 3] != ':') return std::nullopt;
        const auto hours = digits(text, sign_at + 1, 2);
        const auto minutes = digits(text, sign_at + 4, 2);
        if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
        // The offset is local time minus UTC, so +05:30 gives 330 * 60,000 = 19,800,000, to be
        // subtracted at the end.
        offset_ms = (sign == '-' ? -1 : 1) * static_cast<std::int64_t>(*hours * 60 + *minutes) * 60'000;
        body = text.substr(0, sign_at);
    }
    // The first size check is not enough for a numeric offset: 20 characters less the six of the
    // offset leave only 14.
    if (body.size() < 19) return std::nullopt;

    const auto year = digits(body, 0, 4);
    const auto month = digits(body, 5, 2);
    const auto day = digits(body, 8, 2);
    const auto hour = digits(body, 11, 2);
    const auto minute = digits(body, 14, 2);
    const auto second = digits(body, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }

    std::int64_t millis = 0;
    if (body.size() != 19) {
        // One to nine fraction digits are accepted, and a bare dot is refused.
        if (body[19] != '.' || body.size() < 21 || body.size() > 29) return std::nullopt;
        const std::string_view fraction = body.substr(20);
        if (!digits(fraction, 0, fraction.size())) return std::nullopt;
        // Digits past the third are validated but cut off, not rounded: .1239 gives 123, and .5 is
        // scaled up to 500.
        const std::size_t used = fraction.size() < 3 ? fraction.size() : 3;
        millis = *digits(fraction, 0, used);
        for (std::size_t i = used; i < 3; ++i) millis *= 10;
    }

    // Years 0 to 9999 keep every step far inside 64 bits.
    const std::int64_t days = days_from_civil(*year, *month, *day);
    const std::int64_t local_ms = days * kMillisPerDay + static_cast<std::int64_t>(*hour) * 3'600'000 +
                                  static_cast<std::int64_t>(*minute) * 60'000 +
                                  static_cast<std::int64_t>(*second) * 1000 + millis;

    // A day past the month's end rolls into the next month: the formatted date would differ.
    const CivilDate date = civil_from_days(days);
    if (date.year != static_cast<std::int64_t>(*year) || date.month != *month || date.day != *day) return std::nullopt;

    std::int64_t result = 0;
    if (__builtin_sub_overflow(local_ms, offset_ms, &result)) return std::nullopt;
    return result;
}

std::string format_rfc3339_millis(std::int64_t unix_millis) {
    const std::int64_t days = floor_div(unix_millis, kMillisPerDay);
    std::int64_t of_day = unix_millis % kMillisPerDay;  // computed apart: days * kMillisPerDay may overflow
    // The remainder takes the dividend's sign: -1 becomes 86,399,999, which is 23:59:59.999 on day
    // -1.
    if (of_day < 0) of_day += kMillisPerDay;
    const CivilDate date = civil_from_days(days);

    std::string out;
    out.reserve(24);
    // The sign is written apart so that padding applies to the digits alone, as in -0005. Years
    // outside 0 to 9999 do not parse back with parse_rfc3339_millis.
    if (date.year < 0) out.push_back('-');
    append_padded(out, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
    out.push_back('-');
    append_padded(out, date.month, 2);
    out.push_back('-');
    append_padded(out, date.day, 2);
    out.push_back('T');
    append_padded(out, static_cast<std::uint64_t>(of_day / 3'600'000), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(of_day / 60'000 % 60), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(of_day / 1000 % 60), 2);
    out.push_back('.');
    append_padded(out, static_cast<std::uint64_t>(of_day % 1000), 3);
    out.push_back('Z');
    return out;
}

}  // namespace norvalis::support
