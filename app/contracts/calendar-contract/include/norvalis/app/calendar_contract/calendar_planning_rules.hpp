#pragma once

// The rules every planning answer keeps, as predicates over the values.
//
// The core bridge reads the planner's answers strictly and refuses one that
// breaks any of these rules, so every result the application receives keeps
// them; a planner written for tests must keep them too. Each predicate is
// pure and answers whether its value keeps the rules against the request it
// answers:
//
//   selection   decision identifier of 64 lower-case hexadecimal digits;
//               claim aliases a non-empty alias list; members a non-empty
//               list of such identifiers, ascending, without duplicates, the
//               primary among them; the request's observations share no
//               reference identifier and every member names one of them
//               with exactly the selection's start (> 0); the end absent or
//               later than the start, every member with an end ending then,
//               and no member with an end when it is absent; join alias
//               absent or an identifier; join-link digest absent or the
//               digest of "calendar-join-url-v1:" and one of the members'
//               join links.
//   plan        eligible <= display <= observations of the request; a
//               selection exactly when the record plan is `selected`, and
//               then eligible is 1; the join plan `selected` exactly when the
//               selection carries a join alias; no blocked reason twice.
//   reminder    at most 64 scheduled selections, as many as the scheduled
//               count, which is at least the due count; display <=
//               observations; distinct decision identifiers in ascending
//               order of start, then of decision identifier; the next wake
//               absent or later than the request's now; no blocked reason
//               twice.
//   authority   a snapshot's suppressed aliases an alias list of at most
//               1024; a reservation's identifier an identifier and its
//               aliases a non-empty alias list; a transition naming exactly
//               the authority and terminal asked for.
//
// An alias list is ascending, without duplicates, every entry an identifier.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/calendar_contract/calendar_planning.hpp"

namespace norvalis::app::calendar_contract::calendar_planning_rules {

inline constexpr std::size_t maximumScheduledSelections = 64;
inline constexpr std::size_t maximumSuppressedClaimAliases = 1024;
inline constexpr std::string_view joinURLDigestDomain = "calendar-join-url-v1:";

// 64 lower-case hexadecimal digits.
bool isIdentifier(std::string_view text);
bool isAliasList(const std::vector<std::string>& aliases);

// The digest that names `joinURL` in a selection.
std::string joinURLDigest(std::string_view joinURL);

bool selectionHolds(const CalendarPlanningSelection& selection,
                    const std::vector<CalendarPlanningSourceSnapshot>& sources);
bool planHolds(const CalendarPlanningResult& result, const CalendarPlanningRequest& request);
bool reminderPlanHolds(const CalendarReminderPlanningResult& result, const CalendarReminderPlanningRequest& request);
bool snapshotHolds(const CalendarActionAuthoritySnapshot& snapshot);
bool reservationHolds(const CalendarActionAuthorityReservation& reservation);
bool transitionHolds(const CalendarActionAuthorityTransition& transition, std::string_view authorityID,
                     CalendarActionAuthorityTerminal terminal);

}  // namespace norvalis::app::calendar_contract::calendar_planning_rules
