#pragma once

// The hosted calendar's records and the time texts of the hosted service.
//
// HostedCalendarEvent and HostedCalendarPolicy are what the hosted calendar
// gives and what the recording runtime keeps of it. Their writers append
// compact JSON with every member always written, in the order of the
// record's fields: an event has eleven members ("eventId", "source",
// "title", "startAt", "endAt", "startAtMillis", "endAtMillis", "isAllDay",
// "meetingUrl", "numAttendees", "responseStatus"; an absent URL or attendee
// count is null), a policy three booleans ("featureEnabled",
// "autoRecordPopupsAllowed", "meetingDetectionAllowed"). Texts are copied as
// given; the writers cannot fail.
//
// Time texts: the hosted service's RFC 3339 texts are read and written by
// support::parse_rfc3339_millis and support::format_rfc3339_millis, named
// here too for the callers of this module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/support/rfc3339_millis.hpp"

namespace norvalis::hosted_calendar {

struct HostedCalendarEvent {
    std::string event_id;
    std::string source;
    std::string title;
    std::string start_at;
    std::string end_at;
    std::int64_t start_at_millis = 0;
    std::int64_t end_at_millis = 0;
    bool is_all_day = false;
    std::optional<std::string> meeting_url;
    std::optional<std::uint32_t> num_attendees;
    std::string response_status;
    friend bool operator==(const HostedCalendarEvent&, const HostedCalendarEvent&) = default;
};

struct HostedCalendarPolicy {
    bool feature_enabled = false;
    bool auto_record_popups_allowed = false;
    bool meeting_detection_allowed = false;
    friend bool operator==(const HostedCalendarPolicy&, const HostedCalendarPolicy&) = default;
};

void serialize(const HostedCalendarEvent& event, std::string& out);
void serialize(const HostedCalendarPolicy& policy, std::string& out);

using support::format_rfc3339_millis;
using support::parse_rfc3339_millis;

}  // namespace norvalis::hosted_calendar
