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
//
// Fetching. `fetch_calendar_and_settings` asks the hosted service for the
// account's calendar settings, then for the events of the window around now
// (from the start of the previous day's hour to 121 hours after the current
// hour), page by page: at most 8 pages and 200 events, each page's
// "generatedAt" the first page's, no cursor twice. Unusable events are
// skipped; the rest are de-duplicated by (source, event id), the first one
// kept, and sorted by start, then event id. A 503 answered with detail
// "calendar_refresh_disabled" means the calendar is switched off: on the
// settings request with an all-false policy, on the events request with the
// policy just read. Nothing is retried.
//
// Every request is a GET with "Accept: application/json", "Authorization:
// Bearer <token>" and "velmora-account-id: <account id>", within 15 s; a
// body over 4,194,304 bytes (announced or read) is InvalidResponse. Before
// sending, the server's back-off for the account id and the URL is asked: a
// pending one is Unavailable without a request. Every answer but the
// "calendar_refresh_disabled" one is reported to the back-off.
//
// The origin is a parameter (the build's hosted origin by default): "https",
// or "http" only on a loopback host, so that the token never travels in
// the clear off the machine. Characters are counted as Unicode scalar values.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/support/rfc3339_millis.hpp"
#include "norvalis/support/secret.hpp"

namespace norvalis::network::hosted_calendar {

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

// What a hosted request carries: a bearer token of 1 to 65,536 bytes and an
// account id of 1 to 256 bytes. The token is wiped when the value goes.
struct HostedRequestAuth {
    std::string bearer_token;
    std::string account_id;

    ~HostedRequestAuth() { support::wipe(bearer_token); }
};

enum class HostedRequestError : std::uint8_t {
    Disabled,         // 503 with detail "calendar_refresh_disabled"
    Unauthorized,     // 401, or the auth cannot be carried
    Unavailable,      // no runtime, bad URL, back-off, transport failure, another status
    InvalidResponse,  // too large, not JSON, or breaking the answer's rules
};

struct HostedCalendarFetched {
    std::vector<HostedCalendarEvent> events;
    std::string generated_at;
    bool stale = false;
    bool truncated = false;
    HostedCalendarPolicy policy;
};
struct HostedCalendarDisabled {
    HostedCalendarPolicy policy;
};
struct HostedCalendarFailed {
    HostedRequestError error = HostedRequestError::Unavailable;  // never Disabled
};
using HostedCalendarFetch = std::variant<HostedCalendarFetched, HostedCalendarDisabled, HostedCalendarFailed>;

inline constexpr std::string_view kSettingsPath = "/backend-api/meetings/settings/preferences";
inline constexpr std::string_view kEventsPath = "/backend-api/meetings/calendar/events";

// Where a hosted request goes and how its TLS peer is trusted (the process
// environment names the trust bundle by default).
struct HostedService {
    std::string origin;  // empty: the build's hosted origin
    std::function<std::optional<std::string>(std::string_view name)> environment;
};

// Blocking: runs on the background runtime.
HostedCalendarFetch fetch_calendar_and_settings(const HostedRequestAuth& auth, std::int64_t now_ms, bool forced,
                                                const HostedService& service = {});

// The (time_min, time_max) texts of the events window.
std::pair<std::string, std::string> event_window(std::int64_t now_ms);
std::expected<HostedCalendarPolicy, HostedRequestError> parse_settings(const nlohmann::json& value);
// None when the element breaks a rule.
std::optional<HostedCalendarEvent> parse_event(const nlohmann::json& value, std::int64_t now_ms);

}  // namespace norvalis::network::hosted_calendar
