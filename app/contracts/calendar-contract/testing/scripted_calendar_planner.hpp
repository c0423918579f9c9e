#pragma once

// An in-memory stand-in for the core's calendar planner and its action
// authority, for the tests of code that plans through the four planning
// interfaces. It answers as the core bridge's planner does on its rules and
// errors; only its choices are scripted:
//
//   - Planning answers come from scripts the test sets, called with the
//     request as it reaches the planner; the `...WithAuthority` calls first
//     add the ledger's suppressed aliases to the request's (sorted, no
//     duplicates). Every request is recorded in call order. An answer that
//     breaks calendar_planning_rules is refused with `invalidResponse`, as the
//     bridge refuses it; a script's error is passed through unchanged; a
//     planning call without a script fails with `closed` (no planner
//     attached).
//   - `reminderPlan` (without authority) always fails with
//     `invalidResponse` and records nothing: the core plans reminders only
//     with its authority.
//   - The ledger keeps one entry per decision identifier. Reserving answers
//     `reserved` for a new decision (the entry's identifier is the digest of
//     "scripted-authority:" and the decision), `pendingReplay` for one still
//     pending before its expiry, `blockedCommitted` / `blockedVetoed` for an
//     ended one; a pending entry past its expiry is reserved anew.
//     Transitioning a pending entry whose aliases are the expected ones
//     answers `applied`; the same terminal again `exactReplay`; an unknown
//     entry, other aliases or the other terminal fail with
//     `invalidResponse`. The snapshot suppresses the aliases of every
//     entry that is not a lapsed reservation and counts the three states.
//
// All members may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "norvalis/app/calendar_contract/calendar_planning.hpp"

namespace norvalis::app::calendar_contract {

class ScriptedCalendarPlanner final : public CalendarPlanningRuntime, public CalendarReminderPlanningRuntime {
public:
    using ReminderScript =
        std::function<CalendarPlanningOutcome<CalendarReminderPlanningResult>(const CalendarReminderPlanningRequest&)>;
    using PlanScript = std::function<CalendarPlanningOutcome<CalendarPlanningResult>(const CalendarPlanningRequest&)>;

    void scriptReminderPlan(ReminderScript script);
    void scriptPlan(PlanScript script);

    // The requests as they reached the scripts, in call order.
    std::vector<CalendarReminderPlanningRequest> reminderRequests() const;
    std::vector<CalendarPlanningRequest> planRequests() const;

    CalendarPlanningOutcome<CalendarActionAuthoritySnapshot> authoritySnapshot(std::int64_t nowMs) override;
    CalendarPlanningOutcome<CalendarActionAuthorityReservation> reserveAuthority(
        const CalendarPlanningSelection& selection, std::int64_t expiresAtMs, std::int64_t nowMs) override;
    CalendarPlanningOutcome<CalendarActionAuthorityTransition> transitionAuthority(
        const std::string& authorityID, const std::vector<std::string>& expectedClaimAliases,
        CalendarActionAuthorityTerminal terminal, std::int64_t nowMs) override;

    CalendarPlanningOutcome<CalendarPlanningResult> plan(const CalendarPlanningRequest& request) override;
    CalendarPlanningOutcome<CalendarPlanningResult> planWithAuthority(const CalendarPlanningRequest& request) override;

    CalendarPlanningOutcome<CalendarReminderPlanningResult> reminderPlan(
        const CalendarReminderPlanningRequest& request) override;
    CalendarPlanningOutcome<CalendarReminderPlanningResult> reminderPlanWithAuthority(
        const CalendarReminderPlanningRequest& request) override;

private:
    enum class EntryState { pending, committed, vetoed };
    struct Entry {
        std::string authorityID;
        std::vector<std::string> aliases;
        std::int64_t expiresAtMs = 0;
        EntryState state = EntryState::pending;
    };

    std::vector<std::string> suppressedLocked(std::int64_t nowMs) const;
    static std::vector<std::string> merged(std::vector<std::string> aliases, const std::vector<std::string>& more);
    CalendarPlanningOutcome<CalendarPlanningResult> runPlan(const CalendarPlanningRequest& request, bool withAuthority);
    CalendarPlanningOutcome<CalendarReminderPlanningResult> runReminderPlan(
        const CalendarReminderPlanningRequest& request);

    mutable std::mutex mutex_;
    ReminderScript reminderScript_;
    PlanScript planScript_;
    std::vector<CalendarReminderPlanningRequest> reminderRequests_;
    std::vector<CalendarPlanningRequest> planRequests_;
    std::map<std::string, Entry> entries_;  // by decision identifier
};

}  // namespace norvalis::app::calendar_contract
