/*
 * Checks how calendar statuses and provider snapshots compare and when a status counts as fresh,
 * with each case varying one shared baseline.
 */
#include "norvalis/app/calendar_contract/calendar_status.hpp"

#include <gtest/gtest.h>

namespace norvalis::app::calendar_contract {

using support::rawValue;

namespace {

CalendarEvent statusEvent(std::string id) {
    CalendarEvent e;
    e.id = std::move(id);
    return e;
}

// Baseline whose fields are all set, so a test can change one and know that any difference comes
// from it.
CalendarStatus freshStatus() {
    return {"google", true, true, 10, 20, 5, 1, statusEvent("next"), "", CalendarFreshness::fresh, ""};
}

TEST(CalendarStatus, AnAbsentSyncAgeIsNotZero) {
    CalendarStatus zeroAge = freshStatus();
    zeroAge.lastSuccessfulSyncAgeMs = 0;
    CalendarStatus noAge = freshStatus();
    noAge.lastSuccessfulSyncAgeMs = std::nullopt;
    EXPECT_NE(zeroAge, noAge);
    // Two absent ages still compare equal.
    EXPECT_EQ(noAge, noAge);
}

TEST(CalendarStatus, IsFreshOnlyWhenFresh) {
    for (auto [freshness, fresh] : {std::pair{CalendarFreshness::fresh, true},
                                    {CalendarFreshness::stale, false},
                                    {CalendarFreshness::disconnected, false},
                                    {CalendarFreshness::notConfigured, false}}) {
        // Only the freshness changes, so the other fields cannot make a stale status fresh.
        CalendarStatus s = freshStatus();
        s.freshness = freshness;
        EXPECT_EQ(s.isFresh(), fresh) << rawValue(freshness);
    }
}

TEST(CalendarStatus, SnapshotEventsCompareInOrder) {
    const CalendarProviderSnapshot a{freshStatus(), {statusEvent("1"), statusEvent("2")}};
    EXPECT_EQ(a, (CalendarProviderSnapshot{freshStatus(), {statusEvent("1"), statusEvent("2")}}));
    // The same two events in swapped order make a different snapshot.
    EXPECT_NE(a, (CalendarProviderSnapshot{freshStatus(), {statusEvent("2"), statusEvent("1")}}));
}

}  // namespace
}  // namespace norvalis::app::calendar_contract
