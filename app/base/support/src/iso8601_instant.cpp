/*
 * Parses an ISO 8601 timestamp into whole seconds since 1970 in UTC plus nanoseconds, or returns
 * nothing when the text does not fit the requested shape. A small cursor over the text consumes
 * one piece at a time, so the reads must follow the order of the fields. Syntax is settled first;
 * the date and time of day are range-checked once the whole text has been consumed.
 */
#include "norvalis/app/support/iso8601_instant.hpp"

#include <cassert>
#include <chrono>

namespace norvalis::app::support {

namespace {

class InstantReader {
public:
    explicit InstantReader(std::string_view text) : text_(text) {}

    bool atEnd() const { return text_.empty(); }

    bool literal(char c) {
        if (text_.empty() || text_.front() != c) return false;
        text_.remove_prefix(1);
        return true;
    }

    // Exactly `count` ASCII digits.
    std::optional<int> number(std::size_t count) {
        if (text_.size() < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        // Consumed after the loop, so a failed read leaves the cursor where it was.
        text_.remove_prefix(count);
        return value;
    }

    // The digits that follow, as many as there are.
    std::string_view digits() {
        std::size_t n = 0;
        while (n < text_.size() && text_[n] >= '0' && text_[n] <= '9') ++n;
        const auto run = text_.substr(0, n);
        text_.remove_prefix(n);
        return run;
    }

private:
    std::string_view text_;
};

}  // namespace

std::optional<ISO8601Instant> readISO8601Instant(std::string_view text, ISO8601Shape shape) {
    InstantReader reader(text);
    const auto year = reader.number(4);
    if (!year || !reader.literal('-')) return std::nullopt;
    const auto month = reader.number(2);
    if (!month || !reader.literal('-')) return std::nullopt;
    const auto day = reader.number(2);
    if (!day || !reader.literal('T')) return std::nullopt;
    const auto hour = reader.number(2);
    if (!hour || !reader.literal(':')) return std::nullopt;
    const auto minute = reader.number(2);
    if (!minute || !reader.literal(':')) return std::nullopt;
    const auto second = reader.number(2);
    if (!second) return std::nullopt;

    ISO8601Instant instant;
    if (shape.fraction) {
        if (!reader.literal('.')) return std::nullopt;
        const auto fraction = reader.digits();
        if (fraction.empty()) return std::nullopt;
        instant.fractionDigits = fraction.size();
        // Nine digits fill the nanoseconds: .5 gives 5 * 100,000,000 = 500,000,000. After the
        // ninth digit scale reaches 0, so further digits are dropped without rounding but still
        // count in fractionDigits.
        std::int32_t scale = 100'000'000;
        for (std::size_t i = 0; i < fraction.size() && scale > 0; ++i, scale /= 10) {
            instant.nanoseconds += (fraction[i] - '0') * scale;
        }
    }

    int offsetMinutes = 0;
    if (!reader.literal('Z')) {
        int sign = 0;
        if (reader.literal('+')) sign = 1;
        else if (reader.literal('-')) sign = -1;
        else return std::nullopt;
        const auto offsetHour = reader.number(2);
        if (!offsetHour) return std::nullopt;
        if (shape.offsetColon) reader.literal(':');
        const auto offsetMinute = reader.number(2);
        if (!offsetMinute || *offsetHour > 23 || *offsetMinute > 59) return std::nullopt;
        offsetMinutes = sign * (*offsetHour * 60 + *offsetMinute);
    }
    if (!reader.atEnd()) return std::nullopt;

    const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // ok() refuses dates such as February 30 and must come before sys_days, whose result is
    // unspecified for an invalid date. Second 60 is refused too, so a leap second does not parse.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
    // Before 1970 the seconds go negative while the nanoseconds still count forward, so
    // 1969-12-31T23:59:59.5Z is -1 and 500,000,000.
    instant.seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - std::int64_t{offsetMinutes} * 60;
    assert(instant.nanoseconds >= 0 && instant.nanoseconds < 1'000'000'000);
    return instant;
}

}  // namespace norvalis::app::support
