/*
 * Checks planning results and action authority records against the rules they must keep, answering
 * true or false and changing nothing. planHolds and reminderPlanHolds compare counts and
 * dispositions first, then give each selection to selectionHolds, which looks its members up in
 * the sources of the request that was planned. The authority checks at the end share the same
 * identifier and alias list rules. No state is kept between calls, so the checks may be made in
 * any order.
 */
#include "norvalis/app/calendar_contract/calendar_planning_rules.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "norvalis/app/account_contract/credential_token_digest.hpp"

namespace norvalis::app::calendar_contract::calendar_planning_rules {

namespace {

// Counts observations over all sources. It serves as the upper bound for displayOccurrenceCount:
// sources with 2 and 3 observations allow at most 5.
std::size_t observationTotal(const std::vector<CalendarPlanningSourceSnapshot>& sources) {
    std::size_t total = 0;
    for (const auto& source : sources) total += source.observations.size();
    return total;
}

bool blockedReasonsAreDistinct(const std::vector<CalendarPlanningBlockedReason>& reasons) {
    std::set<CalendarPlanningBlockedReason> seen;
    for (auto reason : reasons) {
        if (!seen.insert(reason).second) return false;
    }
    return true;
}

// The strict "<" against the neighbour refuses duplicates as well as wrong order, so one set of
// identifiers has exactly one accepted list. An empty list passes; callers that need an entry test
// for that themselves.
bool strictlyAscendingIdentifiers(const std::vector<std::string>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!isIdentifier(list[i])) return false;
        if (i > 0 && !(list[i - 1] < list[i])) return false;
    }
    return true;
}

}  // namespace

// Upper-case digits are refused, which leaves one spelling per value and lets identifiers be
// compared as plain text.
bool isIdentifier(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isAliasList(const std::vector<std::string>& aliases) { return strictlyAscendingIdentifiers(aliases); }

// The domain text goes in front of the link before hashing, so a digest of the bare link does not
// compare equal. Both sides of a comparison must come from this function.
std::string joinURLDigest(std::string_view joinURL) {
    std::string input(joinURLDigestDomain);
    input.append(joinURL);
    return account_contract::credential_token_digest::hexDigest(input);
}

// Tests the selection's own form first, then its agreement with the observations it names. Every
// member must be found in the sources, and the primary reference must be one of the members.
bool selectionHolds(const CalendarPlanningSelection& selection,
                    const std::vector<CalendarPlanningSourceSnapshot>& sources) {
    if (!isIdentifier(selection.decisionID)) return false;
    if (selection.claimAliases.empty() || !isAliasList(selection.claimAliases)) return false;
    const auto& members = selection.memberReferenceIDs;
    if (members.empty() || !strictlyAscendingIdentifiers(members)) return false;
    if (std::ranges::find(members, selection.primaryReferenceID) == members.end()) return false;
    if (selection.startTimeMs <= 0) return false;
    // An end equal to the start is refused too; a missing end is accepted.
    if (selection.endTimeMs && *selection.endTimeMs <= selection.startTimeMs) return false;
    if (selection.joinAlias && !isIdentifier(*selection.joinAlias)) return false;

    // A reference identifier that occurs twice names no one observation.
    std::map<std::string_view, const CalendarPlanningObservation*> byReference;
    // The map's keys and pointers refer into sources and are valid only while that stays
    // unchanged. The duplicate test covers all observations, also those the selection does not
    // name.
    for (const auto& source : sources) {
        for (const auto& observation : source.observations) {
            if (!byReference.emplace(observation.referenceID, &observation).second) return false;
        }
    }
    // Without a digest there is nothing to match, so this starts true and no link is hashed.
    bool digestMatched = !selection.joinURLDigest.has_value();
    for (const auto& member : members) {
        const auto found = byReference.find(member);
        if (found == byReference.end()) return false;
        const CalendarPlanningObservation& observation = *found->second;
        if (observation.startTimeMs != selection.startTimeMs) return false;
        // A member without an end agrees with any selection, but one with an end needs the same
        // end there. For a selection from 1000 to 2000, a member ending at 2500 fails and one with
        // no end passes.
        if (observation.endTimeMs) {
            if (!selection.endTimeMs || *observation.endTimeMs != *selection.endTimeMs) return false;
        }
        // One link of one member is enough; once it is found, later members are no longer hashed.
        if (!digestMatched) {
            digestMatched = std::ranges::any_of(observation.joinURLs, [&](const std::string& link) {
                return joinURLDigest(link) == *selection.joinURLDigest;
            });
        }
    }
    return digestMatched;
}

bool planHolds(const CalendarPlanningResult& result, const CalendarPlanningRequest& request) {
    if (result.eligibleOccurrenceCount > result.displayOccurrenceCount) return false;
    if (result.displayOccurrenceCount > observationTotal(request.sources)) return false;
    const bool recordSelected = result.recordPlan == CalendarRecordPlanDisposition::selected;
    if (result.selected.has_value() != recordSelected) return false;
    // A selected record needs exactly one eligible occurrence; with two, the choice would be
    // ambiguous and the plan is refused.
    if (recordSelected && result.eligibleOccurrenceCount != 1) return false;
    const bool joinSelected = result.joinPlan == CalendarJoinPlanDisposition::selected;
    // Holds in both directions: a selected join plan needs a selection with a join alias, and such
    // an alias needs a selected join plan.
    if (joinSelected != (result.selected && result.selected->joinAlias)) return false;
    if (!blockedReasonsAreDistinct(result.blockedReasons)) return false;
    return !result.selected || selectionHolds(*result.selected, request.sources);
}

bool reminderPlanHolds(const CalendarReminderPlanningResult& result, const CalendarReminderPlanningRequest& request) {
    const auto& scheduled = result.scheduled;
    if (scheduled.size() > maximumScheduledSelections) return false;
    if (result.scheduledOccurrenceCount != scheduled.size()) return false;
    if (result.dueOccurrenceCount > result.scheduledOccurrenceCount) return false;
    if (result.displayOccurrenceCount > observationTotal(request.sources)) return false;
    // The next wake must lie strictly after the request's time; a wake at nowMs itself is refused.
    if (result.nextWakeAtMs && *result.nextWakeAtMs <= request.nowMs) return false;
    if (!blockedReasonsAreDistinct(result.blockedReasons)) return false;
    std::set<std::string_view> decisions;
    for (std::size_t i = 0; i < scheduled.size(); ++i) {
        if (!selectionHolds(scheduled[i], request.sources)) return false;
        if (!decisions.insert(scheduled[i].decisionID).second) return false;
        // Order is by start, then by decision identifier. Equal identifiers were already refused
        // above, so the order of an accepted list is unique.
        if (i > 0) {
            const auto& before = scheduled[i - 1];
            const auto& now = scheduled[i];
            if (before.startTimeMs > now.startTimeMs) return false;
            if (before.startTimeMs == now.startTimeMs && before.decisionID > now.decisionID) return false;
        }
    }
    return true;
}

// An empty alias list is valid here, unlike in reservationHolds, and the size is tested before the
// entries are walked.
bool snapshotHolds(const CalendarActionAuthoritySnapshot& snapshot) {
    return snapshot.suppressedClaimAliases.size() <= maximumSuppressedClaimAliases &&
           isAliasList(snapshot.suppressedClaimAliases);
}

bool reservationHolds(const CalendarActionAuthorityReservation& reservation) {
    return isIdentifier(reservation.authorityID) && !reservation.transitionAliases.empty() &&
           isAliasList(reservation.transitionAliases);
}

bool transitionHolds(const CalendarActionAuthorityTransition& transition, std::string_view authorityID,
                     CalendarActionAuthorityTerminal terminal) {
    return transition.authorityID == authorityID && transition.terminal == terminal;
}

}  // namespace norvalis::app::calendar_contract::calendar_planning_rules
