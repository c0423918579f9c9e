/*
 * Reads a date-time text in two phases: a left-to-right pass that stops at the first malformed
 * piece, then calendar and clock range checks on the numbers it collected. A Cursor holds the text
 * and the only read position; its digits() and literal() move that position only on success, and
 * the parser turns their failures into a ParseError through fail(). Second 60 is folded to 59
 * between the two phases, and its month-end test in UTC runs last, once month, day, hour and
 * minute are known to be in range.
 */
#include "rfc3339.hpp"

#include "norvalis/support/ascii.hpp"

namespace norvalis::domain::rfc3339 {

namespace {

using support::is_ascii_digit;

using Kind = ParseError::Kind;

// The component names are views of string literals, so a returned ParseError stays valid after the
// parsed text is gone.
constexpr std::string_view kYear = "year";
constexpr std::string_view kMonth = "month";
constexpr std::string_view kDay = "day";
constexpr std::string_view kSeparator = "separator";
constexpr std::string_view kHour = "hour";
constexpr std::string_view kMinute = "minute";
constexpr std::string_view kSecond = "second";
constexpr std::string_view kSubsecond = "subsecond";
constexpr std::string_view kOffsetHour = "offset hour";
constexpr std::string_view kOffsetMinute = "offset minute";

constexpr bool is_leap_year(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Any month not listed gets 31 days, even 0 or 13, so the parser rejects a month above 12 before
// it asks for the length.
constexpr int days_in_month(int year, int month) noexcept {
    switch (month) {
        case 2: return is_leap_year(year) ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11: return 30;
        default: return 31;
    }
}

class Cursor {
public:
    explicit Cursor(std::string_view text) noexcept : text_(text) {}

    bool at_end() const noexcept { return pos_ >= text_.size(); }
    // Does no bounds check: at_end() must be false before this is called.
    char peek() const noexcept { return text_[pos_]; }
    void advance() noexcept { ++pos_; }

    // Exactly `count` digits as a number, or -1.
    int digits(std::size_t count) noexcept {
        // The subtraction is unsigned and relies on pos_ not passing the end, which is why the
        // parser calls advance() only after an at_end() check.
        if (text_.size() - pos_ < count) return -1;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (!is_ascii_digit(c)) return -1;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }

    bool literal(char c) noexcept {
        if (at_end() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

constexpr std::unexpected<ParseError> fail(Kind kind, std::string_view component = {}) noexcept {
    return std::unexpected(ParseError{kind, component});
}

// Whether local 23:59 (seconds already folded to 59.999999999) with the
// offset falls on 23:59 UTC of the last day of a month.
bool leap_second_in_utc(const DateTime& t) noexcept {
    // Minutes since local midnight, moved to UTC. 2016-12-31 18:59 at -05:00 gives 1139 + 300 =
    // 1439, which is 23:59 of the same day; 2017-01-01 08:59 at +09:00 gives 539 - 540 = -1, the
    // last minute of the day before.
    const int minute_of_day = t.hour * 60 + t.minute - (t.offset_hours * 60 + t.offset_minutes);
    if (minute_of_day < 0) {
        // The previous day: the last day of a month exactly when today is the 1st.
        return minute_of_day + 1440 == 23 * 60 + 59 && t.day == 1;
    }
    if (minute_of_day >= 1440) {
        return minute_of_day - 1440 == 23 * 60 + 59 && t.day + 1 == days_in_month(t.year, t.month);
    }
    return minute_of_day == 23 * 60 + 59 && t.day == days_in_month(t.year, t.month);
}

}  // namespace

std::expected<DateTime, ParseError> parse_date_time(std::string_view text) noexcept {
    Cursor in(text);
    DateTime t;

    t.year = in.digits(4);
    if (t.year < 0) return fail(Kind::BadComponent, kYear);
    if (!in.literal('-')) return fail(Kind::BadLiteral);
    t.month = in.digits(2);
    // Month 00 already fails here as BadComponent, while month 13 and day 00 pass the read and
    // become OutOfRange in the second phase.
    if (t.month <= 0) return fail(Kind::BadComponent, kMonth);
    if (!in.literal('-')) return fail(Kind::BadLiteral);
    t.day = in.digits(2);
    if (t.day < 0) return fail(Kind::BadComponent, kDay);
    if (in.at_end()) return fail(Kind::BadComponent, kSeparator);
    in.advance();  // any single byte separates the date from the time

    t.hour = in.digits(2);
    if (t.hour < 0) return fail(Kind::BadComponent, kHour);
    if (!in.literal(':')) return fail(Kind::BadLiteral);
    t.minute = in.digits(2);
    if (t.minute < 0) return fail(Kind::BadComponent, kMinute);
    if (!in.literal(':')) return fail(Kind::BadLiteral);
    t.second = in.digits(2);
    if (t.second < 0) return fail(Kind::BadComponent, kSecond);

    if (in.literal('.')) {
        if (in.at_end() || !is_ascii_digit(in.peek())) return fail(Kind::BadComponent, kSubsecond);
        // The weight of the first fraction digit, so ".5" adds 5 * 100000000. The ninth digit
        // weighs 1 and later ones 0, so the sum stays below one second.
        std::uint32_t weight = 100000000;
        while (!in.at_end() && is_ascii_digit(in.peek())) {
            // Digits beyond the ninth are read and dropped: truncation, not rounding.
            t.nanosecond += static_cast<std::uint32_t>(in.peek() - '0') * weight;
            weight /= 10;
            in.advance();
        }
    }

    if (in.literal('Z') || in.literal('z')) {
        t.offset_hours = 0;
        t.offset_minutes = 0;
    } else {
        int sign = 0;
        if (in.literal('+')) {
            sign = 1;
        } else if (in.literal('-')) {
            sign = -1;
        } else {
            return fail(Kind::BadComponent, kOffsetHour);
        }
        const int hours = in.digits(2);
        // An offset hour above 23 is a BadComponent, whereas an offset minute above 59 is
        // OutOfRange.
        if (hours < 0 || hours > 23) return fail(Kind::BadComponent, kOffsetHour);
        if (!in.literal(':')) return fail(Kind::BadLiteral);
        const int minutes = in.digits(2);
        if (minutes < 0) return fail(Kind::BadComponent, kOffsetMinute);
        if (minutes > 59) return fail(Kind::OutOfRange, kOffsetMinute);
        // Both parts take the sign, so "-00:30" becomes 0 and -30 and keeps its direction.
        t.offset_hours = sign * hours;
        t.offset_minutes = sign * minutes;
    }
    if (!in.at_end()) return fail(Kind::TrailingText);

    // Remembered because the fold overwrites the 60. It also replaces any fraction that was read,
    // and a second of 61 is not folded and fails below.
    const bool leap_second = t.second == 60;
    if (leap_second) {
        t.second = 59;
        t.nanosecond = 999999999;
    }

    if (t.month > 12) return fail(Kind::OutOfRange, kMonth);
    if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return fail(Kind::OutOfRange, kDay);
    if (t.hour > 23) return fail(Kind::OutOfRange, kHour);
    if (t.minute > 59) return fail(Kind::OutOfRange, kMinute);
    if (t.second > 59) return fail(Kind::OutOfRange, kSecond);
    if (leap_second && !leap_second_in_utc(t)) return fail(Kind::OutOfRange, kSecond);
    return t;
}

}  // namespace norvalis::domain::rfc3339
