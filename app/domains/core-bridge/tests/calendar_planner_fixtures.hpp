/*
 * Supplies the requests and answer texts that the planner tests start from, all placed around one
 * fixed present moment so that results never depend on the clock. Observations go into a source,
 * sources go into a request, and selectionJSON and answerText build the matching answer as JSON.
 * The two halves share the same times, identifiers and link by default, so an answer fits its
 * request until a test changes one of them. A change to a default here therefore affects both
 * sides, and also the literal times written out in the tests.
 */
#pragma once

// Small planning requests and answer builders shared by the planner tests.

#include <cstdint>
#include <string>
#include <vector>

#include "calendar_planner_documents.hpp"
#include "norvalis/app/account_contract/credential_token_digest.hpp"
#include "norvalis/app/calendar_contract/calendar_planning.hpp"

namespace norvalis::app::core_bridge::planner_fixtures {

// A 64-digit lower-case hexadecimal identifier made of one repeated digit.
inline std::string hexID(char digit) { return std::string(64, digit); }

// The meeting starts five minutes after kNow (300000 ms) and lasts one hour (3600000 ms).
inline constexpr std::int64_t kNow = 1700000000000;
inline constexpr std::int64_t kStart = 1700000300000;
inline constexpr std::int64_t kEnd = 1700003900000;
inline const std::string kLink = "https://meet.example.com/abc-defg-hij";

// The digit sets both the reference id and the provider's event id, so observations with different
// digits differ in both while sharing title, times and link.
inline calendar_contract::CalendarPlanningObservation observation(char idDigit, std::int64_t start = kStart,
                                                                  std::optional<std::int64_t> end = kEnd) {
    calendar_contract::CalendarPlanningObservation o;
    o.referenceID = hexID(idDigit);
    o.providerEventID = std::string("event-") + idDigit;
    o.title = "Weekly sync";
    o.startTimeMs = start;
    o.endTimeMs = end;
    o.joinURLs = {kLink};
    o.hasOtherAttendee = true;
    o.responseStatus = calendar_contract::CalendarPlanningResponseStatus::accepted;
    return o;
}

inline calendar_contract::CalendarPlanningSourceSnapshot source(
    std::vector<calendar_contract::CalendarPlanningObservation> observations) {
    calendar_contract::CalendarPlanningSourceSnapshot s;
    s.sourceInstanceID = "local-1";
    s.sourceKind = calendar_contract::CalendarPlanningSourceKind::localCalendar;
    s.provider = "local";
    s.generation = 7;
    // The snapshot was taken one second before kNow and stays fresh for ten more minutes, so it is
    // current at the moment the requests plan for.
    s.observedAtMs = kNow - 1000;
    s.freshUntilMs = kNow + 600000;
    s.authoritative = true;
    s.observations = std::move(observations);
    return s;
}

// The selection object the core writes for the given members.
inline support::OrderedJSON selectionJSON(const std::vector<std::string>& members, std::int64_t start = kStart,
                                          std::optional<std::int64_t> end = kEnd, char decisionDigit = 'd') {
    support::OrderedJSON j = support::OrderedJSON::object();
    // Entries that share a start are ordered by this id, so a test with several of them must pass
    // distinct, rising digits.
    j["decision_id"] = hexID(decisionDigit);
    j["claim_aliases"] = std::vector<std::string>{hexID('c')};
    j["member_reference_ids"] = members;
    // The first member becomes the primary one, which keeps the primary among the members. An
    // empty list gives an empty text instead of reading past the end.
    j["primary_reference_id"] = members.empty() ? std::string() : members.front();
    j["member_count"] = members.size();
    // Times are written as text, the only form the decoder reads. A missing end is written as null
    // and its key stays in place.
    j["start_time_ms"] = std::to_string(start);
    j["end_time_ms"] = end ? support::OrderedJSON(std::to_string(*end)) : support::OrderedJSON(nullptr);
    // Null here suits a plan without a join; a test that selects one fills these in.
    j["join_alias"] = nullptr;
    j["join_url_digest"] = nullptr;
    return j;
}

// {"protocol_version":1,"response":{"kind":kind,answerKey:answer}}
inline std::string answerText(std::string_view kind, std::string_view answerKey, const support::OrderedJSON& answer) {
    support::OrderedJSON response = support::OrderedJSON::object();
    response["kind"] = std::string(kind);
    response[std::string(answerKey)] = answer;
    support::OrderedJSON envelope = support::OrderedJSON::object();
    envelope["protocol_version"] = 1;
    envelope["response"] = std::move(response);
    return envelope.dump();
}

// The reminder example the core's planner is checked with: one accepted
// meeting with another attendee, ten minutes ahead, on an authoritative
// fresh source.
inline calendar_contract::CalendarReminderPlanningRequest reminderExample() {
    calendar_contract::CalendarPlanningObservation o;
    o.referenceID = std::string(64, 'a');
    o.providerEventID = "evt-1";
    o.title = "Standup";
    // Starts 600000 ms after the request's now. With a lead time of 300000 ms the reminder falls
    // at 1700000300000, still ahead, so the plan has a wake time to report.
    o.startTimeMs = 1700000600000;
    o.endTimeMs = 1700002400000;
    o.joinURLs = {"https://zoom.us/j/123456789?pwd=abc"};
    o.hasOtherAttendee = true;
    o.responseStatus = calendar_contract::CalendarPlanningResponseStatus::accepted;
    calendar_contract::CalendarPlanningSourceSnapshot s;
    s.sourceInstanceID = "local-1";
    s.sourceKind = calendar_contract::CalendarPlanningSourceKind::localCalendar;
    s.provider = "google";
    s.generation = 1;
    s.observedAtMs = 1699999990000;
    s.freshUntilMs = 1700000100000;
    s.authoritative = true;
    s.observations = {o};
    calendar_contract::CalendarReminderPlanningRequest r;
    r.nowMs = 1700000000000;
    r.leadTimeMs = 300000;
    r.lateGraceMs = 600000;
    // All five switches are turned on, so none of them stands in the way of a scheduled reminder.
    r.backgroundEnabled = r.calendarSyncEnabled = r.localSetupComplete = r.hostedAutomationAllowed =
        r.autoRecordPopupsAllowed = true;
    r.sources = {s};
    return r;
}

}  // namespace norvalis::app::core_bridge::planner_fixtures
