/*
 * Runs one table of timestamps through readISO8601Instant, giving it the shape under which the
 * text is to be read. An accepted row is compared on seconds since 1970, nanoseconds and fraction
 * digits, while a refused row must yield no instant at all. The verdict depends on the pair, not
 * on the text alone: "2025-03-04T09:15:02.5Z" passes under the fractional shape and fails under
 * the whole one.
 */
#include "norvalis/app/support/iso8601_instant.hpp"

#include <gtest/gtest.h>

namespace {

using norvalis::app::support::ISO8601Instant;
using norvalis::app::support::ISO8601Shape;
using norvalis::app::support::readISO8601Instant;

TEST(ISO8601InstantTest, ReadsTheExchangedShapeAndRefusesEverythingElse) {
    constexpr ISO8601Shape whole{.fraction = false};
    constexpr ISO8601Shape fractional{.fraction = true};
    // With offsetColon left at its default, "+01:00" and "+0100" both pass; setting it to false
    // refuses the colon form.
    constexpr ISO8601Shape noColon{.fraction = false, .offsetColon = false};
    // 2025-03-04T09:15:02Z
    constexpr std::int64_t base = 1741079702;
    const struct {
        const char* text;
        ISO8601Shape shape;
        // Empty means the text must be refused, and the two columns after it are then not
        // compared. Instants before 1970 count downwards, so one second before the epoch is -1.
        std::optional<std::int64_t> seconds;
        std::int32_t nanoseconds;
        // Counts the digits as written, not as kept: ten digits report 10 although the nanoseconds
        // hold the first nine, 123456789.
        std::size_t fractionDigits;
    } cases[] = {
        {"2025-03-04T09:15:02Z", whole, base, 0, 0},
        {"1970-01-01T00:00:00Z", whole, 0, 0, 0},
        {"1969-12-31T23:59:59Z", whole, -1, 0, 0},
        {"2025-03-04T10:15:02+01:00", whole, base, 0, 0},
        {"2025-03-04T10:15:02+0100", whole, base, 0, 0},
        {"2025-03-04T04:45:02-04:30", whole, base, 0, 0},
        {"2025-03-04T10:15:02+0100", noColon, base, 0, 0},
        {"2025-03-04T10:15:02+01:00", noColon, std::nullopt, 0, 0},
        {"2025-03-04T09:15:02.5Z", fractional, base, 500'000'000, 1},
        {"2025-03-04T09:15:02.123456789Z", fractional, base, 123'456'789, 9},
        {"2025-03-04T09:15:02.1234567891Z", fractional, base, 123'456'789, 10},
        {"2025-03-04T09:15:02.5Z", whole, std::nullopt, 0, 0},
        {"2025-03-04T09:15:02Z", fractional, std::nullopt, 0, 0},
        {"2025-03-04T09:15:02.Z", fractional, std::nullopt, 0, 0},
        {"2024-02-29T00:00:00Z", whole, 1709164800, 0, 0},
        {"2025-02-29T00:00:00Z", whole, std::nullopt, 0, 0},
        {"2025-03-04T24:00:00Z", whole, std::nullopt, 0, 0},
        {"2025-03-04T09:60:00Z", whole, std::nullopt, 0, 0},
        {"2025-03-04T09:15:60Z", whole, std::nullopt, 0, 0},
        {"2025-03-04T09:15:02+24:00", whole, std::nullopt, 0, 0},
        {"2025-03-04T09:15:02+01:60", whole, std::nullopt, 0, 0},
        {"2025-03-04T09:15:02", whole, std::nullopt, 0, 0},
        {"2025-03-04T09:15:02Z ", whole, std::nullopt, 0, 0},
        {"2025-03-04 09:15:02Z", whole, std::nullopt, 0, 0},
        {"2025-3-04T09:15:02Z", whole, std::nullopt, 0, 0},
        {"+025-03-04T09:15:02Z", whole, std::nullopt, 0, 0},
        {"", whole, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto instant = readISO8601Instant(c.text, c.shape);
        ASSERT_EQ(instant.has_value(), c.seconds.has_value());
        if (!instant) continue;
        EXPECT_EQ(instant->seconds, *c.seconds);
        EXPECT_EQ(instant->nanoseconds, c.nanoseconds);
        EXPECT_EQ(instant->fractionDigits, c.fractionDigits);
    }
}

}  // namespace
