/*
 * Answers planning calls from stored scripts and keeps the ledger of reservations in memory. A
 * scripted call completes its request and copies the script under the mutex, runs the script with
 * the mutex released, and then checks the answer against the planning rules. The ledger ties both
 * halves together: reservations and transitions change it, and the planning calls with authority
 * read their suppressed aliases from it. Time comes only from the callers' arguments, so tests
 * decide when a reservation lapses.
 */
#include "scripted_calendar_planner.hpp"

#include <algorithm>
#include <utility>

#include "norvalis/app/account_contract/credential_token_digest.hpp"
#include "norvalis/app/calendar_contract/calendar_planning_rules.hpp"

namespace norvalis::app::calendar_contract {

namespace {

using BridgeError = account_contract::CoreBridgeError;

std::unexpected<BridgeError> scriptedRefusal() { return std::unexpected(BridgeError{BridgeError::invalidResponse{}}); }
std::unexpected<BridgeError> scriptedAbsence() { return std::unexpected(BridgeError{BridgeError::closed{}}); }

}  // namespace

// Affects later calls only, since a call already under way works on its own copy of the script.
// Setting an empty function takes the script away again.
void ScriptedCalendarPlanner::scriptReminderPlan(ReminderScript script) {
    std::lock_guard lock(mutex_);
    reminderScript_ = std::move(script);
}

void ScriptedCalendarPlanner::scriptPlan(PlanScript script) {
    std::lock_guard lock(mutex_);
    planScript_ = std::move(script);
}

// Returns a copy taken under the lock, so the caller can read it while other threads add requests.
std::vector<CalendarReminderPlanningRequest> ScriptedCalendarPlanner::reminderRequests() const {
    std::lock_guard lock(mutex_);
    return reminderRequests_;
}

std::vector<CalendarPlanningRequest> ScriptedCalendarPlanner::planRequests() const {
    std::lock_guard lock(mutex_);
    return planRequests_;
}

std::vector<std::string> ScriptedCalendarPlanner::merged(std::vector<std::string> aliases,
                                                         const std::vector<std::string>& more) {
    aliases.insert(aliases.end(), more.begin(), more.end());
    // std::unique removes only neighbouring duplicates, so the sort must come first: {"b", "a"}
    // with {"b"} gives {"a", "b"}.
    std::ranges::sort(aliases);
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
    return aliases;
}

// The caller must already hold mutex_; locking it again here would be undefined, as std::mutex is
// not recursive.
std::vector<std::string> ScriptedCalendarPlanner::suppressedLocked(std::int64_t nowMs) const {
    std::vector<std::string> aliases;
    for (const auto& [decision, entry] : entries_) {
        // A reservation has lapsed at the expiry instant itself: one expiring at 100 no longer
        // suppresses at 100. Committed and vetoed entries suppress whatever their expiry.
        if (entry.state == EntryState::pending && nowMs >= entry.expiresAtMs) continue;
        aliases.insert(aliases.end(), entry.aliases.begin(), entry.aliases.end());
    }
    return merged(std::move(aliases), {});
}

CalendarPlanningOutcome<CalendarActionAuthoritySnapshot> ScriptedCalendarPlanner::authoritySnapshot(
    std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    CalendarActionAuthoritySnapshot snapshot;
    snapshot.suppressedClaimAliases = suppressedLocked(nowMs);
    for (const auto& [decision, entry] : entries_) {
        switch (entry.state) {
            case EntryState::pending:
                // Uses the same boundary as suppressedLocked, so the count and the alias list
                // describe the same pending entries. Lapsed ones remain in the map but are not
                // counted.
                if (nowMs < entry.expiresAtMs) ++snapshot.pendingCount;
                break;
            case EntryState::committed: ++snapshot.committedCount; break;
            case EntryState::vetoed: ++snapshot.vetoedCount; break;
        }
    }
    if (!calendar_planning_rules::snapshotHolds(snapshot)) return scriptedRefusal();
    return snapshot;
}

CalendarPlanningOutcome<CalendarActionAuthorityReservation> ScriptedCalendarPlanner::reserveAuthority(
    const CalendarPlanningSelection& selection, std::int64_t expiresAtMs, std::int64_t nowMs) {
    using Disposition = CalendarActionAuthorityReservationDisposition;
    // Checked before the ledger is touched, so a refused selection leaves no entry behind.
    if (!calendar_planning_rules::isIdentifier(selection.decisionID) || selection.claimAliases.empty() ||
        !calendar_planning_rules::isAliasList(selection.claimAliases)) {
        return scriptedRefusal();
    }
    std::lock_guard lock(mutex_);
    auto found = entries_.find(selection.decisionID);
    if (found != entries_.end()) {
        const Entry& entry = found->second;
        switch (entry.state) {
            case EntryState::committed:
                // The aliases returned are those stored with the first reservation, not those of
                // the new selection.
                return CalendarActionAuthorityReservation{entry.authorityID, entry.aliases,
                                                          Disposition::blockedCommitted};
            case EntryState::vetoed:
                return CalendarActionAuthorityReservation{entry.authorityID, entry.aliases, Disposition::blockedVetoed};
            case EntryState::pending:
                if (nowMs < entry.expiresAtMs) {
                    return CalendarActionAuthorityReservation{entry.authorityID, entry.aliases,
                                                              Disposition::pendingReplay};
                }
                // A lapsed reservation leaves the switch and is replaced below.
                break;
        }
    }
    // The digest depends only on the decision, so renewing a lapsed reservation gives the same
    // authority identifier with new aliases and a new expiry.
    Entry entry{account_contract::credential_token_digest::hexDigest("scripted-authority:" + selection.decisionID),
                selection.claimAliases, expiresAtMs, EntryState::pending};
    // Must be built before the entry is moved into the map, as the move may leave its strings
    // empty.
    CalendarActionAuthorityReservation reservation{entry.authorityID, entry.aliases, Disposition::reserved};
    entries_[selection.decisionID] = std::move(entry);
    return reservation;
}

CalendarPlanningOutcome<CalendarActionAuthorityTransition> ScriptedCalendarPlanner::transitionAuthority(
    const std::string& authorityID, const std::vector<std::string>& expectedClaimAliases,
    CalendarActionAuthorityTerminal terminal, std::int64_t) {
    using Disposition = CalendarActionAuthorityTransitionDisposition;
    const EntryState ended =
        terminal == CalendarActionAuthorityTerminal::committed ? EntryState::committed : EntryState::vetoed;
    std::lock_guard lock(mutex_);
    // The map is ordered by decision, so finding an authority identifier takes a scan.
    for (auto& [decision, entry] : entries_) {
        if (entry.authorityID != authorityID) continue;
        // Compares the whole list including its order, so the same aliases in another order are
        // refused.
        if (entry.aliases != expectedClaimAliases) return scriptedRefusal();
        // Tested before the pending check, which would otherwise refuse a harmless repeat of the
        // same transition.
        if (entry.state == ended)
            return CalendarActionAuthorityTransition{authorityID, terminal, Disposition::exactReplay};
        if (entry.state != EntryState::pending) return scriptedRefusal();
        entry.state = ended;
        return CalendarActionAuthorityTransition{authorityID, terminal, Disposition::applied};
    }
    return scriptedRefusal();
}

CalendarPlanningOutcome<CalendarPlanningResult> ScriptedCalendarPlanner::runPlan(const CalendarPlanningRequest& given,
                                                                                 bool withAuthority) {
    CalendarPlanningRequest request = given;
    PlanScript script;
    {
        std::lock_guard lock(mutex_);
        // Without authority the request reaches the script exactly as given, with neither sorting
        // nor removal of duplicates.
        if (withAuthority)
            request.suppressedClaimAliases = merged(request.suppressedClaimAliases, suppressedLocked(request.nowMs));
        planRequests_.push_back(request);
        // Copied so that it can run after the lock is released. A script may therefore call back
        // into this planner without deadlocking, but calls from several threads may also run it at
        // the same time.
        script = planScript_;
    }
    // The request has been recorded by now, so a call without a script still appears in
    // planRequests.
    if (!script) return scriptedAbsence();
    auto result = script(request);
    // Checked against the completed request, so the rules see the ledger's aliases as well. An
    // error from the script skips the check.
    if (result && !calendar_planning_rules::planHolds(*result, request)) return scriptedRefusal();
    return result;
}

CalendarPlanningOutcome<CalendarReminderPlanningResult> ScriptedCalendarPlanner::runReminderPlan(
    const CalendarReminderPlanningRequest& given) {
    CalendarReminderPlanningRequest request = given;
    ReminderScript script;
    {
        std::lock_guard lock(mutex_);
        // Unlike runPlan this merge is unconditional, because the only caller is the variant with
        // authority.
        request.suppressedClaimAliases = merged(request.suppressedClaimAliases, suppressedLocked(request.nowMs));
        reminderRequests_.push_back(request);
        script = reminderScript_;
    }
    if (!script) return scriptedAbsence();
    auto result = script(request);
    if (result && !calendar_planning_rules::reminderPlanHolds(*result, request)) return scriptedRefusal();
    return result;
}

CalendarPlanningOutcome<CalendarPlanningResult> ScriptedCalendarPlanner::plan(const CalendarPlanningRequest& request) {
    return runPlan(request, false);
}

CalendarPlanningOutcome<CalendarPlanningResult> ScriptedCalendarPlanner::planWithAuthority(
    const CalendarPlanningRequest& request) {
    return runPlan(request, true);
}

// Returns before touching the lock, the script or the ledger.
CalendarPlanningOutcome<CalendarReminderPlanningResult> ScriptedCalendarPlanner::reminderPlan(
    const CalendarReminderPlanningRequest&) {
    return scriptedRefusal();
}

CalendarPlanningOutcome<CalendarReminderPlanningResult> ScriptedCalendarPlanner::reminderPlanWithAuthority(
    const CalendarReminderPlanningRequest& request) {
    return runReminderPlan(request);
}

}  // namespace norvalis::app::calendar_contract
