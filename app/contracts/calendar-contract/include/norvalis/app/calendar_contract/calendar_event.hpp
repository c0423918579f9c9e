#pragma once

// The calendar event record the calendar-facing subsystems share, and the two
// word lists that go with it.
//
// CalendarEvent holds 27 fields, 13 of them required. Required keys must be
// present and hold their type (null is valueNotFound); required strings may
// be empty. Optional keys absent or null leave the field empty; an empty
// field never equals a present one (absent isDeclined differs from false).
// Integers are integer tokens only. Nothing is checked or derived: the
// millisecond and ISO forms of a time are kept side by side as given, the two
// JSON-text fields are not parsed. Writing writes the 13 required keys and each
// optional one with a value, in declared order.
//
// CalendarPlanningDetailStatus ("complete", "search_only") and
// CalendarFreshness ("notConfigured", "disconnected", "fresh", "stale") read
// their words strictly: any other string is dataCorrupted, a non-string a
// typeMismatch.

#include <cstdint>
#include <optional>
#include <string>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::calendar_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class CalendarPlanningDetailStatus { complete, searchOnly };

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::CalendarPlanningDetailStatus> {
    using E = calendar_contract::CalendarPlanningDetailStatus;
    static constexpr std::string_view typeName = "CalendarPlanningDetailStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::complete, "complete"},
        {E::searchOnly, "search_only"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

enum class CalendarFreshness { notConfigured, disconnected, fresh, stale };

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::CalendarFreshness> {
    using E = calendar_contract::CalendarFreshness;
    static constexpr std::string_view typeName = "CalendarFreshness";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::notConfigured, "notConfigured"},
        {E::disconnected, "disconnected"},
        {E::fresh, "fresh"},
        {E::stale, "stale"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

struct CalendarEvent {
    std::string id;
    std::string summary;
    std::string description;
    std::string location;
    std::int64_t startTimeMs = 0;
    std::string startTimeISO;
    std::optional<std::int64_t> endTimeMs;
    std::string endTimeISO;
    std::string joinURL;
    std::string htmlLink;
    std::string organizerName;
    std::string organizerEmail;
    std::string attendeesJSON;
    std::string conferenceJSON;
    std::optional<std::string> occurrenceKey;
    std::optional<std::string> source;
    std::optional<std::string> provider;
    std::optional<std::string> recurringEventID;
    std::optional<std::string> responseStatus;
    std::optional<std::string> timeZone;
    std::optional<std::string> eventType;
    std::optional<std::int64_t> numAttendees;
    std::optional<CalendarPlanningDetailStatus> planningDetailStatus;
    std::optional<std::string> status;
    std::optional<bool> isAllDay;
    std::optional<bool> isCancelled;
    std::optional<bool> isDeclined;
    friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

support::Decoded<CalendarEvent> decodeJSON(std::type_identity<CalendarEvent>, const support::JSON& value,
                                           const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CalendarEvent& value);

}  // namespace norvalis::app::calendar_contract
