#pragma once

// One calendar provider connection as a whole: whether it is configured and
// connected, how recent its data is, what comes next, and (in the snapshot)
// the provider's events in the provider's order.
//
// Plain values: every field is stored as given and equality is field by
// field, so an absent lastSuccessfulSyncAgeMs differs from 0, and the same
// events in another order make another snapshot. lastSyncAt and lastAttemptAt
// are signed millisecond counts whose epoch is the filler's choice. isFresh is
// true exactly when freshness is fresh.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/calendar_contract/calendar_event.hpp"

namespace norvalis::app::calendar_contract {

struct CalendarStatus {
    std::string provider;
    bool configured = false;
    bool connected = false;
    std::int64_t lastSyncAt = 0;
    std::int64_t lastAttemptAt = 0;
    std::optional<std::int64_t> lastSuccessfulSyncAgeMs;
    std::int64_t upcomingCount = 0;
    std::optional<CalendarEvent> nextMeeting;
    std::string lastError;
    CalendarFreshness freshness = CalendarFreshness::notConfigured;
    std::string staleReason;

    bool isFresh() const noexcept;
    friend bool operator==(const CalendarStatus&, const CalendarStatus&) = default;
};

struct CalendarProviderSnapshot {
    CalendarStatus status;
    std::vector<CalendarEvent> events;
    friend bool operator==(const CalendarProviderSnapshot&, const CalendarProviderSnapshot&) = default;
};

}  // namespace norvalis::app::calendar_contract
