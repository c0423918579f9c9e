#pragma once

// What the application hands to the core's calendar planner and what it gets
// back, and the four interfaces through which it asks.
//
// Every document is a plain value: all fields set at construction, nothing
// validated here, equality field by field (lists element by element, in
// order). Times are signed 64-bit Unix milliseconds, durations signed 64-bit
// milliseconds, counts unsigned 16-bit. Claim aliases, decision and
// authority identifiers are 64 lower-case hexadecimal digits by contract; the
// core bridge, which writes and reads these documents, enforces that on what
// comes back, never on what goes out.
//
// The vocabularies are closed: each case has one wire word (EnumWords below),
// and a text that is not a listed word gives no value. Only
// CalendarPlanningDetailStatus (calendar_event.hpp) has a serialised form of
// its own.
//
// The interfaces are synchronous: a call returns a complete result or fails
// with a core-bridge error, never with part of a result. Their requirements
// are declared in a fixed order, which is the order of their dispatch slots:
// authoritySnapshot, reserveAuthority, transitionAuthority (authority), plan
// (planning), then planWithAuthority (the planning runtime refines the
// authority, then the planning); reminderPlan, reminderPlanWithAuthority.
// The rules every result of these calls keeps are calendar_planning_rules.hpp.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/app/account_contract/core_bridge_error.hpp"
#include "norvalis/app/calendar_contract/calendar_event.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::calendar_contract {

using norvalis::app::support::rawValue;

enum class CalendarPlanningSourceKind { velmoraConnector, localCalendar, service };

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::CalendarPlanningSourceKind> {
    using E = calendar_contract::CalendarPlanningSourceKind;
    static constexpr std::string_view typeName = "CalendarPlanningSourceKind";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::velmoraConnector, "velmora_connector"},
        {E::localCalendar, "local_calendar"},
        {E::service, "service"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

enum class CalendarPlanningResponseStatus { accepted, declined, tentative, needsAction, unknown };

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::CalendarPlanningResponseStatus> {
    using E = calendar_contract::CalendarPlanningResponseStatus;
    static constexpr std::string_view typeName = "CalendarPlanningResponseStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
        {E::accepted, "accepted"},
        {E::declined, "declined"},
        {E::tentative, "tentative"},
        {E::needsAction, "needs_action"},
        {E::unknown, "unknown"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

enum class CalendarPlanningEventStatus { confirmed, cancelled, tentative };

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::CalendarPlanningEventStatus> {
    using E = calendar_contract::CalendarPlanningEventStatus;
    static constexpr std::string_view typeName = "CalendarPlanningEventStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::confirmed, "confirmed"},
        {E::cancelled, "cancelled"},
        {E::tentative, "tentative"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

enum class CalendarPlanningEventKind { meeting, allDay, birthday, focusTime, outOfOffice, workingLocation };

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::CalendarPlanningEventKind> {
    using E = calendar_contract::CalendarPlanningEventKind;
    static constexpr std::string_view typeName = "CalendarPlanningEventKind";
    static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
        {E::meeting, "meeting"},
        {E::allDay, "all_day"},
        {E::birthday, "birthday"},
        {E::focusTime, "focus_time"},
        {E::outOfOffice, "out_of_office"},
        {E::workingLocation, "working_location"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

// The record and the join plan share their four words.
enum class CalendarRecordPlanDisposition { disabled, none, ambiguous, selected };
enum class CalendarJoinPlanDisposition { disabled, none, ambiguous, selected };

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::CalendarRecordPlanDisposition> {
    using E = calendar_contract::CalendarRecordPlanDisposition;
    static constexpr std::string_view typeName = "CalendarRecordPlanDisposition";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::disabled, "disabled"},
        {E::none, "none"},
        {E::ambiguous, "ambiguous"},
        {E::selected, "selected"},
    }};
};

template <>
struct EnumWords<calendar_contract::CalendarJoinPlanDisposition> {
    using E = calendar_contract::CalendarJoinPlanDisposition;
    static constexpr std::string_view typeName = "CalendarJoinPlanDisposition";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::disabled, "disabled"},
        {E::none, "none"},
        {E::ambiguous, "ambiguous"},
        {E::selected, "selected"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

enum class CalendarPlanningBlockedReason {
    autoRecordDisabled,
    multipleEligibleOccurrences,
    cancelled,
    declined,
    nonMeeting,
    incompleteDetails,
    tooEarly,
    ended,
    tooLate,
    missingMeetingEvidence,
    suppressed,
    conflictingEndTime,
    noFreshAuthority,
    multipleJoinURLs,
};

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::CalendarPlanningBlockedReason> {
    using E = calendar_contract::CalendarPlanningBlockedReason;
    static constexpr std::string_view typeName = "CalendarPlanningBlockedReason";
    static constexpr std::array<std::pair<E, std::string_view>, 14> words{{
        {E::autoRecordDisabled, "auto_record_disabled"},
        {E::multipleEligibleOccurrences, "multiple_eligible_occurrences"},
        {E::cancelled, "cancelled"},
        {E::declined, "declined"},
        {E::nonMeeting, "non_meeting"},
        {E::incompleteDetails, "incomplete_details"},
        {E::tooEarly, "too_early"},
        {E::ended, "ended"},
        {E::tooLate, "too_late"},
        {E::missingMeetingEvidence, "missing_meeting_evidence"},
        {E::suppressed, "suppressed"},
        {E::conflictingEndTime, "conflicting_end_time"},
        {E::noFreshAuthority, "no_fresh_authority"},
        {E::multipleJoinURLs, "multiple_join_urls"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

// Blocked reasons order by their wire words in byte order, not by
// declaration ("no_fresh_authority" < "non_meeting"), so sorted lists read
// the same as the core's.
constexpr std::strong_ordering operator<=>(CalendarPlanningBlockedReason a, CalendarPlanningBlockedReason b) {
    return rawValue(a) <=> rawValue(b);
}
constexpr bool operator<(CalendarPlanningBlockedReason a, CalendarPlanningBlockedReason b) { return (a <=> b) < 0; }
constexpr bool operator<=(CalendarPlanningBlockedReason a, CalendarPlanningBlockedReason b) { return (a <=> b) <= 0; }
constexpr bool operator>(CalendarPlanningBlockedReason a, CalendarPlanningBlockedReason b) { return (a <=> b) > 0; }
constexpr bool operator>=(CalendarPlanningBlockedReason a, CalendarPlanningBlockedReason b) { return (a <=> b) >= 0; }

enum class CalendarActionAuthorityReservationDisposition { reserved, pendingReplay, blockedCommitted, blockedVetoed };

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::CalendarActionAuthorityReservationDisposition> {
    using E = calendar_contract::CalendarActionAuthorityReservationDisposition;
    static constexpr std::string_view typeName = "CalendarActionAuthorityReservationDisposition";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::reserved, "reserved"},
        {E::pendingReplay, "pending_replay"},
        {E::blockedCommitted, "blocked_committed"},
        {E::blockedVetoed, "blocked_vetoed"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

enum class CalendarActionAuthorityTerminal { committed, vetoed };

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::CalendarActionAuthorityTerminal> {
    using E = calendar_contract::CalendarActionAuthorityTerminal;
    static constexpr std::string_view typeName = "CalendarActionAuthorityTerminal";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::committed, "committed"},
        {E::vetoed, "vetoed"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

enum class CalendarActionAuthorityTransitionDisposition { applied, exactReplay };

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::CalendarActionAuthorityTransitionDisposition> {
    using E = calendar_contract::CalendarActionAuthorityTransitionDisposition;
    static constexpr std::string_view typeName = "CalendarActionAuthorityTransitionDisposition";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::applied, "applied"},
        {E::exactReplay, "exact_replay"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

// ---------------------------------------------------------------------------
// Requests

struct CalendarPlanningObservation {
    std::string referenceID;
    std::string providerEventID;
    std::optional<std::string> providerOccurrenceID;
    std::optional<std::string> recurringEventID;
    std::string title;
    std::int64_t startTimeMs = 0;
    std::optional<std::int64_t> endTimeMs;
    std::vector<std::string> joinURLs;
    bool hasOtherAttendee = false;
    CalendarPlanningResponseStatus responseStatus = CalendarPlanningResponseStatus::unknown;
    CalendarPlanningEventStatus eventStatus = CalendarPlanningEventStatus::confirmed;
    CalendarPlanningEventKind eventKind = CalendarPlanningEventKind::meeting;
    CalendarPlanningDetailStatus detailStatus = CalendarPlanningDetailStatus::complete;
    friend bool operator==(const CalendarPlanningObservation&, const CalendarPlanningObservation&) = default;
};

// What of a calendar event may fill an observation's `joinURLs` and
// `hasOtherAttendee`; C++ cannot put these functions beside the
// observation's field of the same name. Pure functions of their input; none
// fails.
namespace calendar_planning_observation_links {

// An https link (scheme in any case) with a
// non-empty host, no user information, no port other than 443, no
// surrounding white space, no control byte (raw or percent-escaped), no
// broken escape or escape of ill-formed UTF-8, no backslash, at most 2048
// bytes, readable as an RFC 3986 reference. Any https host: opening the
// link always takes the user's click.
bool isAcceptableJoinURL(const std::optional<std::string>& text);
// The event's own join link and the links of its video entry points
// ("entryPoints", else "entry_points"), each trimmed and accepted as
// above, unique and in byte order; when there are none, the first link
// found in the description, location or title (each at most 16384
// bytes, searched in that order) that is a recognised conference link,
// exactly as found; else none.
std::vector<std::string> joinURLs(const CalendarEvent& event);
// `numAttendees` >= 2 when given; else an attendee list (at most 65536
// bytes of JSON) of at least two objects and nothing else.
bool eventHasOtherAttendee(const CalendarEvent& event);
// The "uri" text of an entry point whose type ("entryPointType", else
// "entry_point_type") is exactly "video" or missing; else none.
std::optional<std::string> videoEntryPointURI(const support::JSON& entryPoint);

}  // namespace calendar_planning_observation_links

struct CalendarPlanningSourceSnapshot {
    std::string sourceInstanceID;
    CalendarPlanningSourceKind sourceKind = CalendarPlanningSourceKind::localCalendar;
    std::string provider;
    std::uint64_t generation = 0;
    std::int64_t observedAtMs = 0;
    std::int64_t freshUntilMs = 0;
    bool authoritative = false;
    std::vector<CalendarPlanningObservation> observations;
    friend bool operator==(const CalendarPlanningSourceSnapshot&, const CalendarPlanningSourceSnapshot&) = default;
};

struct CalendarPlanningRequest {
    std::int64_t nowMs = 0;
    std::int64_t lateGraceMs = 0;
    bool autoRecordEnabled = false;
    bool autoJoinEnabled = false;
    std::vector<std::string> suppressedClaimAliases;
    std::vector<CalendarPlanningSourceSnapshot> sources;
    friend bool operator==(const CalendarPlanningRequest&, const CalendarPlanningRequest&) = default;
};

struct CalendarReminderPlanningRequest {
    std::int64_t nowMs = 0;
    std::int64_t leadTimeMs = 0;
    std::int64_t lateGraceMs = 0;
    bool backgroundEnabled = false;
    bool calendarSyncEnabled = false;
    bool localSetupComplete = false;
    bool hostedAutomationAllowed = false;
    bool autoRecordPopupsAllowed = false;
    std::vector<std::string> suppressedClaimAliases;
    std::vector<CalendarPlanningSourceSnapshot> sources;
    friend bool operator==(const CalendarReminderPlanningRequest&, const CalendarReminderPlanningRequest&) = default;
};

// ---------------------------------------------------------------------------
// Results

struct CalendarPlanningSelection {
    std::string decisionID;
    std::vector<std::string> claimAliases;
    std::vector<std::string> memberReferenceIDs;
    std::string primaryReferenceID;
    std::int64_t startTimeMs = 0;
    std::optional<std::int64_t> endTimeMs;
    std::optional<std::string> joinAlias;
    std::optional<std::string> joinURLDigest;
    friend bool operator==(const CalendarPlanningSelection&, const CalendarPlanningSelection&) = default;
};

struct CalendarPlanningResult {
    std::uint16_t displayOccurrenceCount = 0;
    std::uint16_t eligibleOccurrenceCount = 0;
    CalendarRecordPlanDisposition recordPlan = CalendarRecordPlanDisposition::none;
    CalendarJoinPlanDisposition joinPlan = CalendarJoinPlanDisposition::none;
    std::optional<CalendarPlanningSelection> selected;
    std::vector<CalendarPlanningBlockedReason> blockedReasons;
    friend bool operator==(const CalendarPlanningResult&, const CalendarPlanningResult&) = default;
};

struct CalendarReminderPlanningResult {
    std::uint16_t displayOccurrenceCount = 0;
    std::uint16_t scheduledOccurrenceCount = 0;
    std::uint16_t dueOccurrenceCount = 0;
    std::vector<CalendarPlanningSelection> scheduled;
    std::optional<std::int64_t> nextWakeAtMs;
    bool truncated = false;
    std::vector<CalendarPlanningBlockedReason> blockedReasons;
    friend bool operator==(const CalendarReminderPlanningResult&, const CalendarReminderPlanningResult&) = default;
};

struct CalendarActionAuthoritySnapshot {
    std::vector<std::string> suppressedClaimAliases;
    std::uint16_t pendingCount = 0;
    std::uint16_t committedCount = 0;
    std::uint16_t vetoedCount = 0;
    friend bool operator==(const CalendarActionAuthoritySnapshot&, const CalendarActionAuthoritySnapshot&) = default;
};

struct CalendarActionAuthorityReservation {
    std::string authorityID;
    std::vector<std::string> transitionAliases;
    CalendarActionAuthorityReservationDisposition disposition = CalendarActionAuthorityReservationDisposition::reserved;
    friend bool operator==(const CalendarActionAuthorityReservation&,
                           const CalendarActionAuthorityReservation&) = default;
};

struct CalendarActionAuthorityTransition {
    std::string authorityID;
    CalendarActionAuthorityTerminal terminal = CalendarActionAuthorityTerminal::committed;
    CalendarActionAuthorityTransitionDisposition disposition = CalendarActionAuthorityTransitionDisposition::applied;
    friend bool operator==(const CalendarActionAuthorityTransition&,
                           const CalendarActionAuthorityTransition&) = default;
};

// ---------------------------------------------------------------------------
// Interfaces

template <class T>
using CalendarPlanningOutcome = std::expected<T, account_contract::CoreBridgeError>;

// The core's stored ledger of automatic calendar actions.
class CalendarActionAuthority {
public:
    virtual ~CalendarActionAuthority() = default;
    virtual CalendarPlanningOutcome<CalendarActionAuthoritySnapshot> authoritySnapshot(std::int64_t nowMs) = 0;
    virtual CalendarPlanningOutcome<CalendarActionAuthorityReservation> reserveAuthority(
        const CalendarPlanningSelection& selection, std::int64_t expiresAtMs, std::int64_t nowMs) = 0;
    virtual CalendarPlanningOutcome<CalendarActionAuthorityTransition> transitionAuthority(
        const std::string& authorityID, const std::vector<std::string>& expectedClaimAliases,
        CalendarActionAuthorityTerminal terminal, std::int64_t nowMs) = 0;
};

class CalendarActionPlanning {
public:
    virtual ~CalendarActionPlanning() = default;
    virtual CalendarPlanningOutcome<CalendarPlanningResult> plan(const CalendarPlanningRequest& request) = 0;
};

class CalendarPlanningRuntime : public CalendarActionAuthority, public CalendarActionPlanning {
public:
    virtual CalendarPlanningOutcome<CalendarPlanningResult> planWithAuthority(
        const CalendarPlanningRequest& request) = 0;
};

class CalendarReminderPlanningRuntime {
public:
    virtual ~CalendarReminderPlanningRuntime() = default;
    virtual CalendarPlanningOutcome<CalendarReminderPlanningResult> reminderPlan(
        const CalendarReminderPlanningRequest& request) = 0;
    virtual CalendarPlanningOutcome<CalendarReminderPlanningResult> reminderPlanWithAuthority(
        const CalendarReminderPlanningRequest& request) = 0;
};

}  // namespace norvalis::app::calendar_contract
