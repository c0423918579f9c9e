/*
 * Turns an HTTP date into Unix seconds by trying three fixed layouts in turn. Each layout function
 * starts its own Reader at the beginning of the text, so a failed attempt leaves nothing behind
 * for the next. The layouts check syntax and names but not ranges; parse_http_date checks the
 * ranges once, for whichever layout matched, and then counts days and seconds.
 */
#include "http_date.hpp"

#include <array>

namespace norvalis::network {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text that every reader below advances only on success.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected) {
        if (!text_.starts_with(expected)) return false;
        text_.remove_prefix(expected.size());
        return true;
    }

    // Gives the index of the first name the text starts with, which for kMonths is the 0-based
    // month: "Nov" gives 10.
    template <std::size_t N>
    std::optional<int> name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) return static_cast<int>(i);
        }
        return std::nullopt;
    }

    // Takes exactly `count` digits, with no sign or space, and gives none when the text is
    // shorter. The callers ask for 4 at most, so the value stays within 9999.
    std::optional<int> digits(std::size_t count) {
        if (text_.size() < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        text_.remove_prefix(count);
        return value;
    }

    bool at_end() const { return text_.empty(); }

private:
    std::string_view text_;
};

// The month is 0-based and the day 1-based, as days_in_month and days_from_civil expect.
struct Parts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && is_leap(year) ? 29 : kDays[month];
}

// Days from 1970-01-01 to the civil date (month 0-based).
std::int64_t days_from_civil(std::int64_t y, int month, int d) {
    const int m = month + 1;
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last. 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
    // 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 has y -1, which gives era -1 and yoe
    // 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool read_time(Reader& r, Parts& p) {
    const auto h = r.digits(2);
    if (!h || !r.literal(":")) return false;
    const auto m = r.digits(2);
    if (!m || !r.literal(":")) return false;
    const auto s = r.digits(2);
    if (!s) return false;
    p.hour = *h;
    p.minute = *m;
    p.second = *s;
    return true;
}

std::optional<Parts> imf_fixdate(std::string_view text) {
    Reader r(text);
    Parts p;
    // "Sunday, 06-Nov-94" passes the name check here with "Sun" but fails at ", ", and so is left
    // for rfc850_date.
    if (!r.name(kShortDays) || !r.literal(", ")) return std::nullopt;
    const auto day = r.digits(2);
    if (!day || !r.literal(" ")) return std::nullopt;
    const auto month = r.name(kMonths);
    if (!month || !r.literal(" ")) return std::nullopt;
    const auto year = r.digits(4);
    if (!year || !r.literal(" ") || !read_time(r, p) || !r.literal(" GMT") || !r.at_end()) return std::nullopt;
    p.year = *year;
    p.month = *month;
    p.day = *day;
    return p;
}

std::optional<Parts> rfc850_date(std::string_view text, std::int64_t now_unix_seconds) {
    Reader r(text);
    Parts p;
    if (!r.name(kLongDays) || !r.literal(", ")) return std::nullopt;
    const auto day = r.digits(2);
    if (!day || !r.literal("-")) return std::nullopt;
    const auto month = r.name(kMonths);
    if (!month || !r.literal("-")) return std::nullopt;
    const auto year2 = r.digits(2);
    if (!year2 || !r.literal(" ") || !read_time(r, p) || !r.literal(" GMT") || !r.at_end()) return std::nullopt;
    // The current year, from the days since the epoch (close enough: the rule
    // is about half a century).
    const std::int64_t now_year = 1970 + (now_unix_seconds / 86400) * 400 / 146097;
    // Puts the two digits in the current century first. With now_year 2024, 94 gives 2094, which
    // is past 2074 and becomes 1994, while 74 stays 2074.
    std::int64_t year = now_year - now_year % 100 + *year2;
    if (year > now_year + 50) year -= 100;
    p.year = static_cast<int>(year);
    p.month = *month;
    p.day = *day;
    return p;
}

std::optional<Parts> asctime_date(std::string_view text) {
    Reader r(text);
    Parts p;
    if (!r.name(kShortDays) || !r.literal(" ")) return std::nullopt;
    const auto month = r.name(kMonths);
    if (!month || !r.literal(" ")) return std::nullopt;
    std::optional<int> day;
    // A one-digit day is padded with a second space ("Nov  6"), so that space decides how many
    // digits follow.
    if (r.literal(" ")) {
        day = r.digits(1);
    } else {
        day = r.digits(2);
    }
    if (!day || !r.literal(" ") || !read_time(r, p) || !r.literal(" ")) return std::nullopt;
    const auto year = r.digits(4);
    if (!year || !r.at_end()) return std::nullopt;
    p.year = *year;
    p.month = *month;
    p.day = *day;
    return p;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_unix_seconds) {
    auto parts = imf_fixdate(text);
    if (!parts) parts = rfc850_date(text, now_unix_seconds);
    if (!parts) parts = asctime_date(text);
    if (!parts) return std::nullopt;
    const Parts& p = *parts;
    // The month is a kMonths index, so the table lookup stays in range. Second 60 is let through
    // for a leap second and counts as the first second of the next minute.
    if (p.day < 1 || p.day > days_in_month(p.year, p.month) || p.hour > 23 || p.minute > 59 || p.second > 60) {
        return std::nullopt;
    }
    return days_from_civil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
}

}  // namespace norvalis::network
