#pragma once

// Which calendar meetings get an upcoming-meeting reminder, as the core's
// planner decides it.
//
// `planUpcomingAutoRecordNotifications` turns the calendar events into
// planning observations, groups them into sources, asks the planner once
// (`reminderPlanWithAuthority`) and maps each scheduled occurrence back to a
// reminder. It never fails: every exit hands exactly one diagnostics record
// to the sink (when one is given) and answers a list, empty on failure:
//   invalidInput        now not representable in milliseconds or above
//                       2^63 - 2; observedAt (now when absent) not in
//                       (0, now] or too large to add the 65-minute freshness
//   plannerUnavailable  no planner given
//   plannerFailed       the planner failed (the observation count is kept)
//   planned             counts of observations, reminders and reminders
//                       with a launch link, and the planner's blocked reasons
// At most the first 256 events by (start, id) are considered. Sources: one
// "connector-headless-<provider>" per provider word in ascending order
// (events without a provider are "google"; with no event at all one empty
// "google" source), then "eventkit-headless" for the device events (source
// "eventkit", provider "apple", exactly); all authoritative, generation and
// observation time observedAt, fresh until observedAt + 3900000. Lead and
// late grace come from the policy's timing document (defaults otherwise).
// Two events that give one reference identifier send the first observation,
// while the reminder is built from the later event.
//
// `reminderPlanningObservation`: the title is the summary's words joined by
// single spaces, with every control character (general category Cc or Cf:
// the joiner of a compound emoji, a direction mark) removed and then cut at
// a code point to at most 512 bytes, so that the planner, which refuses
// either, still plans the meeting (the diagnostics count such titles). An
// event gives no observation when its trimmed id is empty or over 512
// bytes, its start is not above 0, its end not after its start, its title is
// nothing but such characters, its trimmed occurrence key or recurring
// identifier is over 512 bytes, or its event type, response or status is a
// word outside the known ones.
// Reference identifier: digest of "calendar-headless-reference:"
// ["eventkit:"] id ":" occurrence key ":" start; provider occurrence: the
// device event's own occurrence key, else the digest of
// "calendar-headless-occurrence:" id ":" occurrence key ":" start.
//
// `UpcomingAutoRecordNotification::fromSelection`: the primary member's event, made into the
// widget's upcoming row (no row, no reminder); occurrence identifier
// "occurrence-" digest of (trimmed occurrence key, else id) ":" start; the
// launch link the one distinct join link of the members, or the one whose
// digest the selection names, used only when it is an acceptable join link;
// a calendar occurrence for every event but a device one. Links never enter
// the diagnostics.
//
// Synchronous, on the caller's thread; keeps no state between calls.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/calendar_contract/calendar_event.hpp"
#include "norvalis/app/calendar_contract/calendar_planning.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"

namespace norvalis::app::overlay_presenting {

inline constexpr std::int64_t upcomingReminderFreshnessSpanMs = 3'900'000;
inline constexpr std::size_t upcomingReminderEventLimit = 256;

using CalendarReminderPlanningDiagnosticsSink = std::function<void(const CalendarReminderPlanningDiagnostics&)>;

std::vector<UpcomingAutoRecordNotification> planUpcomingAutoRecordNotifications(
    const std::vector<calendar_contract::CalendarEvent>& events, UpcomingReminderDate now,
    calendar_contract::CalendarReminderPlanningRuntime* runtime, const CalendarReminderAutomationPolicy& policy,
    std::optional<std::int64_t> observedAtMs = std::nullopt,
    const CalendarReminderPlanningDiagnosticsSink& diagnostics = {});

std::optional<calendar_contract::CalendarPlanningObservation> reminderPlanningObservation(
    const calendar_contract::CalendarEvent& event);

std::string reminderOccurrenceID(const calendar_contract::CalendarEvent& event);

std::optional<std::string> reminderLaunchURL(
    const calendar_contract::CalendarPlanningSelection& selection,
    const std::map<std::string, calendar_contract::CalendarEvent>& eventsByReference);

}  // namespace norvalis::app::overlay_presenting
