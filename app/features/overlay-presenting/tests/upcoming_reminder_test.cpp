// The reminder's values and the timing of one reminder, over the real core's
// timing functions.

#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay_presenting {

using support::encodeJSON;
using support::rawValue;

namespace {

using N = UpcomingAutoRecordNotification;
using Date = UpcomingReminderDate;

// 2025-03-01 at hh:mm:ss UTC.
Date at(int hour, int minute, double second = 0) {
    // The constant is midnight, so at(10, 0) is 1740823200 seconds. Seconds are a double to let
    // cases sit just before a boundary, such as 59.999.
    return Date{std::chrono::duration<double>(1740787200.0 + hour * 3600 + minute * 60 + second)};
}

// Without a timing argument the field stays unset, which is not the same input as an empty
// document; the due table has a row for the latter.
N reminder(std::string start = "2025-03-01T10:00:00Z", std::string end = "2025-03-01T10:30:00Z",
           std::optional<std::string> timing = std::nullopt) {
    N n;
    n.occurrenceID = "occurrence-" + std::string(64, 'a');
    n.meetingID = "evt-1";
    n.title = "Weekly sync";
    n.startTime = std::move(start);
    n.endTime = std::move(end);
    n.automationTimingJSON = std::move(timing);
    return n;
}

// The conversion has to refuse what does not fit in 64 bits, since casting such a double to an
// integer is undefined in C++.
TEST(UpcomingReminderTime, EpochMillisecondsRoundHalvesAwayFromZero) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Half a millisecond goes outward: 0.0005 seconds gives 1 and -0.0005 gives -1, while 0.0004
    // gives 0. The lowest 64-bit value is still accepted, but 9223372036854776.0 seconds reaches
    // one past the highest and gives nullopt, like NaN and the infinities.
    const struct {
        double seconds;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {1740823200.0, 1740823200000},
        {0.0005, 1},
        {-0.0005, -1},
        {0.0004, 0},
        {1.2344, 1234},
        {-9223372036854775.808, std::numeric_limits<std::int64_t>::min()},
        {9223372036854776.0, std::nullopt},
        {-9.3e15, std::nullopt},
        {nan, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(epochMilliseconds(Date{std::chrono::duration<double>(c.seconds)}), c.ms) << c.seconds;
    }
}

// A zone is required and may be Z or an offset with or without a colon: 11:00 at +0100 and 09:30
// at -00:30 are both 10:00 UTC. Dates are checked against the calendar, so 30 February is refused
// and not rolled into March, and so is hour 24.
TEST(UpcomingReminderTime, StartTimesParseWithAFractionFirstThenWithout) {
    const struct {
        const char* text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"2025-03-01T10:00:00Z", 1740823200000},
        {"2025-03-01T10:00:00.250Z", 1740823200250},
        {"2025-03-01T10:00:00.5Z", 1740823200500},
        {"2025-03-01T11:00:00+0100", 1740823200000},
        {"2025-03-01T09:30:00-00:30", 1740823200000},
        {"2025-03-01 10:00:00Z", std::nullopt},
        {"2025-03-01T10:00:00", std::nullopt},
        {"2025-03-01T10:00:00.Z", std::nullopt},
        {"2025-02-30T10:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto date = upcomingReminderDate(std::string_view(c.text));
        EXPECT_EQ(date ? epochMilliseconds(*date) : std::nullopt, c.ms) << c.text;
    }
}

// By default a reminder is due from one minute before the start until ten minutes after it, or
// until the end if that comes sooner. The first moment is included and the last is not: 09:59 is
// due, 10:10 is not. An end that is unreadable or before the start does not shorten the window.
TEST(UpcomingReminderTiming, DueWindowFromTheCore) {
    const struct {
        const char* name;
        N notification;
        Date date;
        bool due;
    } cases[] = {
        {"before the lead", reminder(), at(9, 58, 59.999), false},
        {"a minute before", reminder(), at(9, 59), true},
        {"at the start", reminder(), at(10, 0), true},
        {"just before ten past", reminder(), at(10, 9, 59.999), true},
        {"ten past", reminder(), at(10, 10), false},
        {"an end at 10:05 shortens it", reminder("2025-03-01T10:00:00Z", "2025-03-01T10:05:00Z"), at(10, 4, 59), true},
        {"an end at 10:05 ends it", reminder("2025-03-01T10:00:00Z", "2025-03-01T10:05:00Z"), at(10, 5), false},
        {"an end before the start is ignored", reminder("2025-03-01T10:00:00Z", "2025-03-01T09:30:00Z"), at(10, 9),
         true},
        {"an end that does not parse is ignored", reminder("2025-03-01T10:00:00Z", "soon"), at(10, 9), true},
        {"a fractional start", reminder("2025-03-01T10:00:00.000Z"), at(9, 59), true},
        {"a space instead of T is never due", reminder("2025-03-01 10:00:00Z"), at(10, 0), false},
        {"a five-minute lead from the document",
         reminder("2025-03-01T10:00:00Z", "2025-03-01T10:30:00Z", R"({"calendar_reminder_lead_seconds":300})"),
         at(9, 55), true},
        {"an empty document keeps the defaults",
         reminder("2025-03-01T10:00:00Z", "2025-03-01T10:30:00Z", std::string()), at(9, 55), false},
        {"an oversized document keeps the defaults",
         reminder("2025-03-01T10:00:00Z", "2025-03-01T10:30:00Z",
                  R"({"calendar_reminder_lead_seconds":300})" + std::string(65536, ' ')),
         at(9, 55), false},
    };
    // The oversized document holds the same five-minute lead as the row that is due at 09:55. Its
    // trailing spaces are the sole difference, so it is refused for its length, and the one-minute
    // lead applies.
    for (const auto& c : cases) {
        EXPECT_EQ(N::dueNotifications({c.notification}, c.date).size(), c.due ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(N::reminderWindow(reminder("2025-03-01 10:00:00Z"), 0), std::nullopt);
    // In milliseconds this is 1e20, beyond 64 bits. A date that cannot be converted makes nothing
    // due and asks for no wake.
    const Date outside{std::chrono::duration<double>(1e17)};
    EXPECT_TRUE(N::dueNotifications({reminder()}, outside).empty());
    EXPECT_EQ(N::nextWakeDate({reminder()}, outside), std::nullopt);
}

// The boundaries of one reminder are the lead, the start and the close of the window: 09:59, 10:00
// and 10:10. The next one has to lie strictly after the given date, or a timer set at a boundary
// would fire again at once.
TEST(UpcomingReminderTiming, NextWakeIsTheEarliestBoundary) {
    const struct {
        Date date;
        std::optional<Date> wake;
    } cases[] = {
        {at(9, 58), at(9, 59)},
        {at(9, 59, 30), at(10, 0)},
        {at(10, 0), at(10, 10)},
        {at(10, 10), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(N::nextWakeDate({reminder()}, c.date), c.wake) << c.date.time_since_epoch().count();
    }
    // Over several reminders the earliest boundary wins; one without a start adds none.
    const std::vector<N> several{reminder("2025-03-01T10:05:00Z", "2025-03-01T11:00:00Z"), reminder("nonsense"),
                                 reminder()};
    EXPECT_EQ(N::nextWakeDate(several, at(9, 58)), at(9, 59));
    // At 10:05 the first reminder is at its start and the third is five minutes into its window.
    // The result keeps the order of the input and leaves out the one without a readable start.
    EXPECT_EQ(N::dueNotifications(several, at(10, 5)), (std::vector<N>{several[0], several[2]}));
}

// Minutes are rounded up: at 09:57:30 there are 150 seconds left, which reads as 3, and the text
// next changes at 09:58, when exactly 2 remain. From the start on the text is fixed, so the sole
// refresh left is the close of the window, and at 10:10 there is none.
TEST(UpcomingReminderTiming, TimingCopyAndItsRefresh) {
    const struct {
        Date date;
        std::string copy;
        std::optional<Date> refresh;
    } cases[] = {
        {at(9, 57, 30), "in 3 min.", at(9, 58)},
        {at(9, 58, 30), "in 2 min.", at(9, 59)},
        {at(9, 59, 30), "in 1 min.", at(10, 0)},
        {at(9, 59, 59.9), "in 1 min.", at(10, 0)},
        {at(10, 0), support::norvalis_l10n::string("native.reminder.starts_now"), at(10, 10)},
        {at(10, 5), support::norvalis_l10n::string("native.reminder.starts_now"), at(10, 10)},
        {at(10, 10), support::norvalis_l10n::string("native.reminder.starts_now"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(N::timingCopy(reminder(), c.date), c.copy) << c.date.time_since_epoch().count();
        EXPECT_EQ(N::nextTimingRefreshDate(reminder(), c.date), c.refresh) << c.date.time_since_epoch().count();
    }
    // The rows above compare against the same lookup, so this line is what ties the key to a real
    // word.
    EXPECT_EQ(support::norvalis_l10n::string("native.reminder.starts_now"), "now");
    EXPECT_EQ(N::timingCopy(reminder("nonsense"), at(9, 0)), std::nullopt);
    EXPECT_EQ(N::nextTimingRefreshDate(reminder("nonsense"), at(9, 0)), std::nullopt);
}

// An action counts if its reminder is the one on screen and is due at that moment.
TEST(UpcomingReminderTiming, ActionableOnlyWhenShownAndDue) {
    const N shown = reminder();
    N other = shown;
    // The occurrence and the times stay equal, so the refusal below shows that the whole value is
    // compared and not just the identifier.
    other.title = "Other";
    EXPECT_TRUE(N::isActionable(shown, shown, at(9, 59)));
    EXPECT_FALSE(N::isActionable(shown, std::nullopt, at(9, 59)));
    EXPECT_FALSE(N::isActionable(shown, other, at(9, 59)));
    // Shown, but a minute ahead of the window, which opens at 09:59.
    EXPECT_FALSE(N::isActionable(shown, shown, at(9, 58)));
}

TEST(UpcomingReminderValues, DispositionReadsTheOlderWordAndWritesOne) {
    using D = UpcomingAutoRecordNotificationDisposition;
    EXPECT_EQ(support::decodeFromText<D>(R"("dismissed")"), D::dismissed);
    EXPECT_EQ(support::decodeFromText<D>(R"("cancelled")"), D::dismissed);
    // Reading and writing again moves an old document to the current word.
    EXPECT_EQ(support::encodeToText(encodeJSON(*support::decodeFromText<D>(R"("cancelled")"))), R"("dismissed")");
    for (const char* text : {R"("")", R"("snoozed")", R"("Dismissed")"}) {
        const auto decoded = support::decodeFromText<D>(text);
        // Asserted, because the error below exists only when decoding failed.
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error().kind, support::DecodingErrorKind::dataCorrupted);
        EXPECT_EQ(decoded.error().description, "Unknown reminder disposition");
    }
    // A number is the wrong kind of value, which is told apart from a string with an unknown word.
    EXPECT_EQ(support::decodeFromText<D>("1").error().kind, support::DecodingErrorKind::typeMismatch);
    EXPECT_EQ(upcomingDispositionFromRawValue("dismissed"), D::dismissed);
    // The older word is accepted when decoding JSON, not by this direct lookup, which knows the
    // current one alone.
    EXPECT_EQ(upcomingDispositionFromRawValue("cancelled"), std::nullopt);
}

TEST(UpcomingReminderValues, DiagnosticFieldsCarryCountsAndCaseNamesOnly) {
    using Outcome = CalendarReminderPlanningDiagnostics::Outcome;
    // With no blocked reasons the map holds just the outcome and the three counts.
    const CalendarReminderPlanningDiagnostics planned{Outcome::planned, 1, 1, 1, {}};
    EXPECT_EQ(
        planned.diagnosticFields(),
        (std::map<std::string, std::string>{
            {"outcome", "planned"}, {"observationCount", "1"}, {"candidateCount", "1"}, {"joinCandidateCount", "1"}}));
    const CalendarReminderPlanningDiagnostics blocked{
        Outcome::plannerFailed,
        3,
        0,
        0,
        {calendar_contract::CalendarPlanningBlockedReason::noFreshAuthority,
         calendar_contract::CalendarPlanningBlockedReason::multipleJoinURLs}};
    const auto fields = blocked.diagnosticFields();
    // The four base fields and one for each of the two reasons. A reason is put in the key with
    // "true" as its value, so that several can stand side by side in one flat map.
    EXPECT_EQ(fields.size(), 6u);
    EXPECT_EQ(fields.at("outcome"), "plannerFailed");
    EXPECT_EQ(fields.at("blockedReason.no_fresh_authority"), "true");
    EXPECT_EQ(fields.at("blockedReason.multiple_join_urls"), "true");
    EXPECT_EQ(rawValue(Outcome::invalidInput), "invalidInput");
    EXPECT_EQ(rawValue(Outcome::plannerUnavailable), "plannerUnavailable");
}

}  // namespace
}  // namespace norvalis::app::overlay_presenting
