/*
 * Checks the conversion between RFC 3339 timestamps and signed 64-bit milliseconds since 1970 in
 * both directions. Two tables pin exact results: one for texts that parse or are refused, one for
 * values that are formatted. A sweep then feeds formatted texts back to the parser, tying the two
 * functions together. The parser takes several spellings of one instant, while the formatted texts
 * use UTC with three fraction digits, so the round trip is checked from the number and not from
 * the text.
 */
#include "norvalis/support/rfc3339_millis.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using norvalis::support::format_rfc3339_millis;
using norvalis::support::parse_rfc3339_millis;

// An offset is subtracted to reach UTC: 10:00:00.5+01:30 is 08:30:00.5Z, so 1772359200000 -
// 5400000 + 500 gives 1772353800500. Up to nine fraction digits are read, but those past the third
// are cut off, not rounded.
TEST(Rfc3339, Parse) {
    struct Case {
        const char* text;
        // Empty means the text must be refused, which keeps a refusal distinct from the valid
        // results 0 and -1.
        std::optional<std::int64_t> millis;
    };
    const Case cases[] = {
        {"2026-03-01T10:00:00Z", 1772359200000},
        {"2026-03-01T10:00:00.5+01:30", 1772353800500},
        {"2026-03-01T10:00:00.05Z", 1772359200050},
        {"2026-03-01T10:00:00.123456789Z", 1772359200123},
        {"2026-03-01T00:30:00-01:00", 1772328600000},
        {"2026-03-01T10:00:00+00:00", 1772359200000},
        {"2026-03-01T10:00:00.999-23:59", 1772445540999},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.999Z", -1},
        {"0000-01-01T00:00:00Z", -62167219200000},
        {"9999-12-31T23:59:59.999Z", 253402300799999},
        {"2024-02-29T12:00:00Z", 1709208000000},
        {"2000-02-29T00:00:00Z", 951782400000},
        // Refused.
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2026-04-31T00:00:00Z", std::nullopt},
        {"2026-03-01 10:00:00Z", std::nullopt},
        {"2026-03-01t10:00:00Z", std::nullopt},
        {"2026-03-01T10:00:00z", std::nullopt},
        {"2026-03-01T10:00:00.1234567890Z", std::nullopt},
        {"2026-03-01T10:00:00.Z", std::nullopt},
        {"2026-03-01T10:00:00,5Z", std::nullopt},
        {"2026-03-01T10:00:00", std::nullopt},
        {"2026-03-01T10:00Z", std::nullopt},
        {"2026-03-01T10:00+01:00", std::nullopt},
        {"2026-03-01T10:00:00+0100", std::nullopt},
        {"2026-03-01T10:00:00+24:00", std::nullopt},
        {"2026-03-01T10:00:00+01:60", std::nullopt},
        {"2026-03-01T10:00:00+1:000", std::nullopt},
        {"2026-13-01T10:00:00Z", std::nullopt},
        {"2026-00-01T10:00:00Z", std::nullopt},
        {"2026-03-00T10:00:00Z", std::nullopt},
        {"2026-03-32T10:00:00Z", std::nullopt},
        {"2026-03-01T24:00:00Z", std::nullopt},
        {"2026-03-01T10:60:00Z", std::nullopt},
        {"2026-03-01T10:00:60Z", std::nullopt},
        {"2026-03-01T1a:00:00Z", std::nullopt},
        {"+2026-03-01T10:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_millis(c.text), c.millis) << c.text;
}

// Values before 1970 round down to the earlier second, so -1 becomes 23:59:59.999 of the day
// before and not a negative fraction. Years are padded to four digits but may grow longer or take
// a minus sign, which lets even the two 64-bit limits be written.
TEST(Rfc3339, Format) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t millis;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {1772353800500, "2026-03-01T08:30:00.500Z"},
        {-62167219200000, "0000-01-01T00:00:00.000Z"},
        {-62167219200001, "-0001-12-31T23:59:59.999Z"},
        {253402300800000, "10000-01-01T00:00:00.000Z"},
        {kMax, "292278994-08-17T07:12:55.807Z"},
        {kMin, "-292275055-05-16T16:47:04.192Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339_millis(c.millis), c.text) << c.millis;
}

TEST(Rfc3339, FormattedTextsParseBack) {
    // Every formatted text of the years 0 to 9999 parses back to its value.
    for (std::int64_t millis = -62167219200000; millis < 253402300800000; millis += 86'400'000LL * 37 + 3'723'457) {
        // The step is 37 days plus 1 h 2 min 3.457 s, so date, time of day and milliseconds all
        // shift between samples; about 98,600 values cover the range.
        EXPECT_EQ(parse_rfc3339_millis(format_rfc3339_millis(millis)), millis) << format_rfc3339_millis(millis);
    }
}

}  // namespace
