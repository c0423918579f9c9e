/*
 * Checks `rfc3339::parse_date_time` from both sides with two tables of literal inputs. One test
 * compares the whole parsed value, offset fields included, and the other the error's kind and
 * component. Both walk their table in one loop and put the input text in the failure message, so a
 * failing row can be found by its text. The rows share no state, so their order does not matter.
 */
#include "rfc3339.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace rfc3339 = norvalis::domain::rfc3339;
using ParseKind = rfc3339::ParseError::Kind;

TEST(Rfc3339, AcceptsDateTimesAndKeepsTheirOffset) {
    // The expected value holds the local clock fields as written, not converted to UTC:
    // "10:30:00-07:00" stays hour 10 with an offset hour of -7.
    struct Case {
        const char* text;
        rfc3339::DateTime expected;
    };
    // The sign of an offset applies to its minutes too, so "-00:30" gives hour 0 and minute -30. A
    // leap second is judged in UTC: 15:59:60-08:00 on 31 December is 23:59:60 UTC and is accepted,
    // with the local hour 15 kept.
    const Case cases[] = {
        {"2024-06-15T10:30:00Z", {2024, 6, 15, 10, 30, 0, 0, 0, 0, 0}},
        {"2024-06-15t10:30:00z", {2024, 6, 15, 10, 30, 0, 0, 0, 0, 0}},
        {"2024-06-15X10:30:00-07:00", {2024, 6, 15, 10, 30, 0, 0, -7, 0, 0}},
        {"2024-06-15 10:30:00+02:00", {2024, 6, 15, 10, 30, 0, 0, 2, 0, 0}},
        {"2024-06-15T10:30:00-00:30", {2024, 6, 15, 10, 30, 0, 0, 0, -30, 0}},
        {"2024-06-15T10:30:00-00:00", {2024, 6, 15, 10, 30, 0, 0, 0, 0, 0}},
        {"2024-06-15T10:30:00+23:59", {2024, 6, 15, 10, 30, 0, 0, 23, 59, 0}},
        // Truncated to whole nanoseconds, never rounded.
        {"2024-06-15T10:30:00.1234567899Z", {2024, 6, 15, 10, 30, 0, 123456789, 0, 0, 0}},
        {"2024-06-15T10:30:00.5Z", {2024, 6, 15, 10, 30, 0, 500000000, 0, 0, 0}},
        {"2024-02-29T00:00:00Z", {2024, 2, 29, 0, 0, 0, 0, 0, 0, 0}},
        {"2000-02-29T00:00:00Z", {2000, 2, 29, 0, 0, 0, 0, 0, 0, 0}},
        {"0000-02-29T00:00:00Z", {0, 2, 29, 0, 0, 0, 0, 0, 0, 0}},
        {"9999-12-31T23:59:59Z", {9999, 12, 31, 23, 59, 59, 0, 0, 0, 0}},
        // Leap seconds fold into 59.999999999 when they fall at the end of a UTC month.
        {"2016-12-31T23:59:60Z", {2016, 12, 31, 23, 59, 59, 999999999, 0, 0, 0}},
        {"2016-12-31T15:59:60-08:00", {2016, 12, 31, 15, 59, 59, 999999999, -8, 0, 0}},
        {"2017-01-01T00:59:60+01:00", {2017, 1, 1, 0, 59, 59, 999999999, 1, 0, 0}},
        {"2016-06-30T23:29:60-00:30", {2016, 6, 30, 23, 29, 59, 999999999, 0, -30, 0}},
    };
    for (const auto& c : cases) {
        const auto parsed = rfc3339::parse_date_time(c.text);
        // The message is evaluated only when the assertion fails, so `error()` is read only after
        // a refused parse. A failure also ends the test, which keeps the next line from
        // dereferencing an empty result.
        ASSERT_TRUE(parsed) << c.text << ": kind " << static_cast<int>(parsed.error().kind) << " "
                            << parsed.error().component;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(Rfc3339, RefusesWithTheFirstFailingKindAndComponent) {
    struct Case {
        std::string text;
        ParseKind kind;
        // Empty for `BadLiteral` and `TrailingText`; the other two kinds name the part that
        // failed.
        std::string_view component;
    };
    // The kind depends on the component, not just on the number: month 00 is `BadComponent` but
    // month 13 and day 00 are `OutOfRange`, and offset hour 24 is `BadComponent` but offset minute
    // 60 is `OutOfRange`. The year takes exactly four digits, so "20245-" fails at the dash as
    // `BadLiteral`. 23:59:60+01:00 on 31 December is 22:59:60 UTC, hence refused.
    const Case cases[] = {
        {"2024-06-15T10:30:00", ParseKind::BadComponent, "offset hour"},
        {"2024-06-15T10:30Z", ParseKind::BadLiteral, ""},
        {"2024-06-15T10:30:00.Z", ParseKind::BadComponent, "subsecond"},
        {"2024-06-15T10:30:00.", ParseKind::BadComponent, "subsecond"},
        {"2024-06-15T10:30:00Z ", ParseKind::TrailingText, ""},
        {" 2024-06-15T10:30:00Z", ParseKind::BadComponent, "year"},
        {"+2024-06-15T10:30:00Z", ParseKind::BadComponent, "year"},
        {"20245-06-15T10:30:00Z", ParseKind::BadLiteral, ""},
        {"202-06-15T10:30:00Z", ParseKind::BadComponent, "year"},
        {"2024/06-15T10:30:00Z", ParseKind::BadLiteral, ""},
        {"2024-6-15T10:30:00Z", ParseKind::BadComponent, "month"},
        {"2024-x6-15T10:30:00Z", ParseKind::BadComponent, "month"},
        {"2024-00-15T10:30:00Z", ParseKind::BadComponent, "month"},
        {"2024-13-15T10:30:00Z", ParseKind::OutOfRange, "month"},
        {"2024-06-1xT10:30:00Z", ParseKind::BadComponent, "day"},
        {"2024-06-00T10:30:00Z", ParseKind::OutOfRange, "day"},
        {"2023-02-29T00:00:00Z", ParseKind::OutOfRange, "day"},
        {"1900-02-29T00:00:00Z", ParseKind::OutOfRange, "day"},
        {"2024-04-31T00:00:00Z", ParseKind::OutOfRange, "day"},
        {"2024-06-15", ParseKind::BadComponent, "separator"},
        {"2024-06-15T1:30:00Z", ParseKind::BadComponent, "hour"},
        {"2024-06-15Tx0:30:00Z", ParseKind::BadComponent, "hour"},
        {"2024-06-15T10:3x:00Z", ParseKind::BadComponent, "minute"},
        {"2024-06-15T10:30:0Z", ParseKind::BadComponent, "second"},
        {"2024-06-15T24:00:00Z", ParseKind::OutOfRange, "hour"},
        {"2024-06-15T10:60:00Z", ParseKind::OutOfRange, "minute"},
        {"2024-06-15T10:30:61Z", ParseKind::OutOfRange, "second"},
        {"2016-12-30T23:59:60Z", ParseKind::OutOfRange, "second"},
        {"2024-06-15T10:30:60Z", ParseKind::OutOfRange, "second"},
        {"2016-12-31T23:59:60+01:00", ParseKind::OutOfRange, "second"},
        {"2016-12-31T00:59:60+01:00", ParseKind::OutOfRange, "second"},
        {"2024-06-15T10:30:00+24:00", ParseKind::BadComponent, "offset hour"},
        {"2024-06-15T10:30:00*02:00", ParseKind::BadComponent, "offset hour"},
        {"2024-06-15T10:30:00+2:00", ParseKind::BadComponent, "offset hour"},
        {"2024-06-15T10:30:00+05:60", ParseKind::OutOfRange, "offset minute"},
        {"2024-06-15T10:30:00+05:6", ParseKind::BadComponent, "offset minute"},
        {"2024-06-15T10:30:00+0530", ParseKind::BadLiteral, ""},
        // Range checks of the date run only after the offset was read.
        {"2024-13-15T10:30:00+0530", ParseKind::BadLiteral, ""},
        {"2024-13-15T10:30:00Zx", ParseKind::TrailingText, ""},
        {"", ParseKind::BadComponent, "year"},
    };
    for (const auto& c : cases) {
        const auto parsed = rfc3339::parse_date_time(c.text);
        // Must stop the test on an unexpected success, because the checks below read `error()`,
        // which has meaning only for a refused parse.
        ASSERT_FALSE(parsed) << c.text;
        // Kind and component are checked separately without stopping, so one run reports both
        // mismatches of a row and goes on to the later rows.
        EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
        EXPECT_EQ(parsed.error().component, c.component) << c.text;
    }
}
