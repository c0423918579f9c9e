/*
 * Turns a settled calendar sync into the list of upcoming auto-record notifications. The planner
 * built at the end of the file starts one coroutine per policy it is given: it awaits the sync,
 * gives up early when there is nothing usable, drops duplicate events, sorts the rest and hands
 * them to the injected planning function. Log lines are spawned detached on their own executor, so
 * planning does not wait for them. No state is kept between runs; what a run needs is copied into
 * its coroutine frame.
 */
#include "norvalis/app/headless/headless_candidate_planner.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace norvalis::app::headless::velmora_norvalis_headless_collaborators {

using support::rawValue;

namespace {

constexpr std::string_view candidatesEvent = "calendar:headless-sync:reminder-candidates";
constexpr std::string_view cleanedTitlesEvent = "calendar:headless-sync:reminder-titles-cleaned";

// The event name is a view that is read when the coroutine body runs, possibly after the spawning
// call has returned. It must therefore refer to static storage, as the two constants above do.
runtime::Async<void> writeInfoLine(std::shared_ptr<observability::Logger> logger, std::string_view event,
                                   observability::LogMetadata metadata) {
    co_await logger->info(std::string(event), std::move(metadata));
}

runtime::Async<void> writeCandidatesLine(std::shared_ptr<observability::Logger> logger,
                                         observability::LogMetadata metadata) {
    return writeInfoLine(std::move(logger), candidatesEvent, std::move(metadata));
}

// Two events are the same when provider, occurrence and start all match. An event with id "a", no
// provider, no occurrence key and start 1000 gives "google:a:1000"; the same event moved to 2000
// gets another key and counts as a different one.
std::string plannedEventKey(const calendar_contract::CalendarEvent& event) {
    return event.provider.value_or("google") + ":" + event.occurrenceKey.value_or(event.id) + ":" +
           std::to_string(event.startTimeMs);
}

std::string_view plannerFlagWord(bool value) { return value ? "true" : "false"; }

// Parameters are copies held by the coroutine frame.
runtime::Async<std::vector<overlay_presenting::UpcomingAutoRecordNotification>> planCandidates(
    std::shared_ptr<settings::VelmoraNorvalisCalendarSyncing> settledSync, ReminderPlanning plan,
    std::shared_ptr<observability::Logger> logger, runtime::asio::any_io_executor logExecutor,
    std::function<overlay_presenting::UpcomingReminderDate()> now,
    overlay_presenting::CalendarReminderAutomationPolicy policy) {
    const auto snapshot = co_await settledSync->sync();
    const auto& status = snapshot.status;
    const bool ready = status.phase == settings::VelmoraNorvalisCalendarSyncPhase::ready && !status.refreshing &&
                       !status.retainedLastGood;
    // Both conditions are needed to give up. A sync that is still refreshing or kept its last good
    // result is not ready, yet when it carries events they are planned like fresh ones.
    if (!ready && snapshot.events.empty()) {
        if (logger) {
            runtime::spawnDetached(
                logExecutor,
                writeCandidatesLine(logger,
                                    observability::LogMetadata{
                                        {"outcome", "calendarNotReady"},
                                        {"syncPhase", std::string(rawValue(status.phase))},
                                        {"refreshing", std::string(plannerFlagWord(status.refreshing))},
                                        {"retainedLastGood", std::string(plannerFlagWord(status.retainedLastGood))},
                                    }));
        }
        co_return std::vector<overlay_presenting::UpcomingAutoRecordNotification>{};
    }
    const auto events = distinctEventsInStartOrder(snapshot.events);
    const overlay_presenting::UpcomingReminderDate date = now();
    // A sync time below 1 means there is no successful sync to refer to, so the current time
    // stands in, or 0 when that date has no millisecond value.
    std::int64_t referenceTimeMs = status.lastSuccessfulSyncAtMs;
    if (referenceTimeMs < 1) referenceTimeMs = overlay_presenting::epochMilliseconds(date).value_or(0);
    // The sink holds the logger and executor by reference into this frame, so the planning
    // function may call it while it runs but must not keep it for later. The spawned lines get
    // copies and may outlive the frame.
    const overlay_presenting::CalendarReminderPlanningDiagnosticsSink diagnostics =
        [&logger, &logExecutor](const overlay_presenting::CalendarReminderPlanningDiagnostics& record) {
            if (!logger) return;
            const auto fields = record.diagnosticFields();
            runtime::spawnDetached(
                logExecutor, writeCandidatesLine(logger, observability::LogMetadata(fields.begin(), fields.end())));
            // How many titles were cleaned, never the titles: they are the user's.
            if (record.cleanedTitleCount > 0) {
                runtime::spawnDetached(logExecutor,
                                       writeInfoLine(logger, cleanedTitlesEvent,
                                                     observability::LogMetadata{
                                                         {"eventCount", std::to_string(record.cleanedTitleCount)}}));
            }
        };
    co_return plan(events, date, policy, referenceTimeMs, diagnostics);
}

}  // namespace

std::vector<calendar_contract::CalendarEvent> distinctEventsInStartOrder(
    std::vector<calendar_contract::CalendarEvent> events) {
    std::vector<calendar_contract::CalendarEvent> distinct;
    std::set<std::string> seen;
    for (auto& event : events) {
        // The first event with a key stays.
        if (seen.insert(plannedEventKey(event)).second) distinct.push_back(std::move(event));
    }
    // Equal starts are ordered by id, so the result does not depend on the order the sync
    // delivered. Starts 20, 10, 10 with ids "a", "c", "b" come out as "b", "c", "a". Events alike
    // in both, such as one id from two providers, keep their incoming order.
    std::stable_sort(distinct.begin(), distinct.end(),
                     [](const calendar_contract::CalendarEvent& a, const calendar_contract::CalendarEvent& b) {
                         if (a.startTimeMs != b.startTimeMs) return a.startTimeMs < b.startTimeMs;
                         return a.id < b.id;
                     });
    return distinct;
}

ReminderPlanning reminderPlanning(std::shared_ptr<calendar_contract::CalendarReminderPlanningRuntime> planner) {
    // The closure shares ownership of the planner, which keeps the raw pointer passed below valid
    // for as long as the closure exists.
    return [planner = std::move(planner)](
               const std::vector<calendar_contract::CalendarEvent>& events,
               overlay_presenting::UpcomingReminderDate now,
               const overlay_presenting::CalendarReminderAutomationPolicy& policy, std::int64_t referenceTimeMs,
               const overlay_presenting::CalendarReminderPlanningDiagnosticsSink& diagnostics) {
        return planUpcomingAutoRecordNotifications(events, now, planner.get(), policy, referenceTimeMs, diagnostics);
    };
}

UpcomingCandidatePlanner upcomingCandidatePlanner(std::shared_ptr<settings::VelmoraNorvalisCalendarSyncing> settledSync,
                                                  ReminderPlanning plan, std::shared_ptr<observability::Logger> logger,
                                                  runtime::asio::any_io_executor logExecutor,
                                                  std::function<overlay_presenting::UpcomingReminderDate()> now) {
    // A plain closure, not a coroutine: each call copies the captures into the frame of
    // `planCandidates`, so a running plan does not depend on this closure staying alive.
    return [settledSync = std::move(settledSync), plan = std::move(plan), logger = std::move(logger),
            logExecutor = std::move(logExecutor),
            now = std::move(now)](overlay_presenting::CalendarReminderAutomationPolicy policy) {
        return planCandidates(settledSync, plan, logger, logExecutor, now, std::move(policy));
    };
}

}  // namespace norvalis::app::headless::velmora_norvalis_headless_collaborators
