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
// Time texts: RFC 3339 date-times to and from signed Unix milliseconds
// (proleptic Gregorian calendar, UTC).
//
// parse_rfc3339_millis takes exactly "YYYY-MM-DDTHH:MM:SS", an optional
// fraction of 1 to 9 digits after ".", and "Z" or an offset "+HH:MM" /
// "-HH:MM" (hours at most 23, minutes at most 59). Only the first three
// fraction digits count (one digit is tenths, two are hundredths); the others
// are ignored. A date that does not exist (February 30), a space or a lower
// case letter in place of "T" or "Z", leap seconds (second 60) and results
// outside the signed 64-bit range are refused.
//
// format_rfc3339_millis writes "YYYY-MM-DDTHH:MM:SS.mmmZ" for any value,
// times before 1970 included; the year has at least four digits (and a "-"
// before them for years before year 0). Every text it writes for the years
// 0 to 9999 parses back to the same value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) noexcept;

std::string format_rfc3339_millis(std::int64_t unix_millis);

}  // namespace norvalis::hosted_calendar
