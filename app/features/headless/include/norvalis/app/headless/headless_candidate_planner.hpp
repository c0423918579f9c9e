#pragma once

// The application's reminder-candidate planner: what the runtime's refresh
// loop calls (as `upcomingAutoRecordNotificationRefresh`) with the current
// automation policy to get the upcoming-meeting reminders to offer.
//
// Every call first awaits the settled calendar sync (which joins or starts
// the one sync flight). The calendar is not ready when its phase is not
// "ready", or it is refreshing, or it retained the last good result; a calendar
// that is not ready and has no events answers no candidates and logs
// "calendar:headless-sync:reminder-candidates" {"outcome": "calendarNotReady",
// "syncPhase", "refreshing", "retainedLastGood"}. Otherwise its events are
// planned: an event repeating an earlier one's key (provider, "google" when
// absent; occurrence key, else id; start in milliseconds) is dropped, the
// rest go in order of start, then id. The reference time is the last
// successful sync when it is at least 1 ms, else now. The planning's
// diagnostics are logged under the same event. Lines leave from detached
// tasks on `logExecutor`; without a logger nothing is logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "norvalis/app/calendar_contract/calendar_event.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder_planning.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/settings/calendar_sync.hpp"

namespace norvalis::app::headless::velmora_norvalis_headless_collaborators {

// Plans the given events at `now` under the policy, with the reference time
// in milliseconds; reports its diagnostics to the sink.
using ReminderPlanning = std::function<std::vector<overlay_presenting::UpcomingAutoRecordNotification>(
    const std::vector<calendar_contract::CalendarEvent>& events, overlay_presenting::UpcomingReminderDate now,
    const overlay_presenting::CalendarReminderAutomationPolicy& policy, std::int64_t referenceTimeMs,
    const overlay_presenting::CalendarReminderPlanningDiagnosticsSink& diagnostics)>;
using UpcomingCandidatePlanner =
    std::function<runtime::Async<std::vector<overlay_presenting::UpcomingAutoRecordNotification>>(
        overlay_presenting::CalendarReminderAutomationPolicy)>;

// `planUpcomingAutoRecordNotifications` over the core's reminder planner.
ReminderPlanning reminderPlanning(std::shared_ptr<calendar_contract::CalendarReminderPlanningRuntime> planner);

// The events as they are planned: repeats dropped, in order.
std::vector<calendar_contract::CalendarEvent> distinctEventsInStartOrder(
    std::vector<calendar_contract::CalendarEvent> events);

UpcomingCandidatePlanner upcomingCandidatePlanner(std::shared_ptr<settings::VelmoraNorvalisCalendarSyncing> settledSync,
                                                  ReminderPlanning plan, std::shared_ptr<observability::Logger> logger,
                                                  runtime::asio::any_io_executor logExecutor,
                                                  std::function<overlay_presenting::UpcomingReminderDate()> now);

}  // namespace norvalis::app::headless::velmora_norvalis_headless_collaborators
