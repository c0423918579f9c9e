#pragma once

// The calendar sources the application hands to the planner, as values.
// Every 64-bit value of these documents travels as a canonical decimal text
// (see canonical_decimal.hpp); the limits on the members are the planner's to
// check before anything is merged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvalis::calendar {

enum class SourceKind { VelmoraConnector, LocalCalendar, Service };
enum class ResponseStatus { Accepted, Declined, Tentative, NeedsAction, Unknown };
enum class EventStatus { Confirmed, Cancelled, Tentative };
enum class EventKind { Meeting, AllDay, Birthday, FocusTime, OutOfOffice, WorkingLocation };
enum class DetailStatus { Complete, SearchOnly };

struct CalendarObservation {
    std::string reference_id;  // 64 lower-case hexadecimal digits, unique in a request
    std::string provider_event_id;
    std::optional<std::string> provider_occurrence_id;  // "icaluid:" + UID: the same across providers
    std::optional<std::string> recurring_event_id;
    std::string title;
    std::int64_t start_time_ms = 0;
    std::optional<std::int64_t> end_time_ms;
    std::vector<std::string> join_urls;
    bool has_other_attendee = false;
    ResponseStatus response_status = ResponseStatus::Unknown;
    EventStatus event_status = EventStatus::Confirmed;
    EventKind event_kind = EventKind::Meeting;
    DetailStatus detail_status = DetailStatus::Complete;
    friend bool operator==(const CalendarObservation&, const CalendarObservation&) = default;
};

struct CalendarSourceSnapshot {
    std::string source_instance_id;
    SourceKind source_kind = SourceKind::LocalCalendar;
    std::string provider;
    std::uint64_t generation = 0;
    std::int64_t observed_at_ms = 0;
    std::int64_t fresh_until_ms = 0;
    bool authoritative = false;
    std::vector<CalendarObservation> observations;
    friend bool operator==(const CalendarSourceSnapshot&, const CalendarSourceSnapshot&) = default;

    // Authoritative and read within [observed_at_ms, fresh_until_ms] at `now_ms`.
    bool fresh_at(std::int64_t now_ms) const {
        return authoritative && observed_at_ms <= now_ms && now_ms <= fresh_until_ms;
    }
};

}  // namespace norvalis::calendar
