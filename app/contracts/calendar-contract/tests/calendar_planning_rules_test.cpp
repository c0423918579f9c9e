// The planning vocabularies' order, the rules every planning answer keeps,
// and the in-memory planner that keeps them for tests.

#include "norvalis/app/calendar_contract/calendar_planning_rules.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_calendar_planner.hpp"

namespace norvalis::app::calendar_contract {

using support::rawValue;

namespace {

using Reason = CalendarPlanningBlockedReason;
using BridgeError = account_contract::CoreBridgeError;
namespace rules = calendar_planning_rules;

// Makes an identifier of 64 copies of one character. Lower-case hex digits give identifiers that
// the rules accept, while 64 copies of 'D' are refused below. Comparing two such identifiers comes
// down to comparing their digits, which the order cases rely on.
std::string hexID(char digit) { return std::string(64, digit); }

// The three times are milliseconds: kStart lies 30 seconds after kNow, and kEnd lies 1,800,000 ms,
// or 30 minutes, after kStart.
constexpr std::int64_t kNow = 1740823170000;
constexpr std::int64_t kStart = 1740823200000;
constexpr std::int64_t kEnd = 1740825000000;

// Observations made with the defaults differ only in reference and event identifiers, so two of
// them can be members of one selection. Passing std::nullopt as the end gives an observation whose
// end is unknown.
CalendarPlanningObservation observation(char digit, std::int64_t start = kStart,
                                        std::optional<std::int64_t> end = kEnd) {
    CalendarPlanningObservation o;
    o.referenceID = hexID(digit);
    o.providerEventID = std::string("evt-") + digit;
    o.title = "Weekly sync";
    o.startTimeMs = start;
    o.endTimeMs = end;
    o.joinURLs = {"https://zoom.us/j/123456789"};
    return o;
}

// Puts all observations under a single source. The plan tests take only the sources from this
// request, and the observation count of that source is the upper bound for the display counts
// checked later.
CalendarReminderPlanningRequest requestOf(std::vector<CalendarPlanningObservation> observations) {
    CalendarReminderPlanningRequest request;
    request.nowMs = kNow;
    CalendarPlanningSourceSnapshot source;
    source.sourceInstanceID = "connector-headless-google";
    source.sourceKind = CalendarPlanningSourceKind::velmoraConnector;
    source.provider = "google";
    source.observations = std::move(observations);
    request.sources = {std::move(source)};
    return request;
}

// Builds a selection that holds for observations with the default times. The list must not be
// empty, because its first member becomes the primary. For an observation with another start the
// caller has to set startTimeMs itself, as the reminder test does.
CalendarPlanningSelection selectionOf(std::vector<std::string> members, char decision = 'd') {
    CalendarPlanningSelection s;
    s.decisionID = hexID(decision);
    s.claimAliases = {hexID('c')};
    s.primaryReferenceID = members.front();
    // The move has to come after front() is copied into the primary, since the moved-from list can
    // no longer be relied on to have a first element.
    s.memberReferenceIDs = std::move(members);
    s.startTimeMs = kStart;
    s.endTimeMs = kEnd;
    return s;
}

TEST(CalendarPlanningVocabulary, BlockedReasonsOrderByTheirWireWords) {
    // The reasons are collected from the word table itself, so a reason added there also shows up
    // in the sorted list and makes the comparison fail until the expected words are extended.
    std::vector<Reason> reasons;
    for (const auto& [reason, word] : support::EnumWords<Reason>::words) reasons.push_back(reason);
    std::ranges::sort(reasons);
    std::vector<std::string_view> words;
    for (Reason r : reasons) words.push_back(rawValue(r));
    // Underscore sorts before the lower-case letters in ASCII, which is why no_fresh_authority
    // comes ahead of non_meeting: the two first differ at their third character, '_' against 'n'.
    EXPECT_EQ(words,
              (std::vector<std::string_view>{
                  "auto_record_disabled", "cancelled", "conflicting_end_time", "declined", "ended",
                  "incomplete_details", "missing_meeting_evidence", "multiple_eligible_occurrences",
                  "multiple_join_urls", "no_fresh_authority", "non_meeting", "suppressed", "too_early", "too_late"}));
    // The four comparison operators are checked one by one because the sort above uses only
    // less-than. Equal values must satisfy both the <= and the >= form.
    EXPECT_LT(Reason::noFreshAuthority, Reason::nonMeeting);
    EXPECT_GT(Reason::multipleJoinURLs, Reason::multipleEligibleOccurrences);
    EXPECT_LE(Reason::ended, Reason::ended);
    EXPECT_GE(Reason::autoRecordDisabled, Reason::autoRecordDisabled);
    // Declared first but not least in word order.
    EXPECT_GT(Reason::multipleEligibleOccurrences, Reason::cancelled);
}

TEST(CalendarPlanningVocabulary, WordsAreExact) {
    EXPECT_EQ(support::enumFromRawValue<CalendarPlanningResponseStatus>("needs_action"),
              CalendarPlanningResponseStatus::needsAction);
    EXPECT_EQ(support::enumFromRawValue<CalendarPlanningDetailStatus>("search_only"),
              CalendarPlanningDetailStatus::searchOnly);
    // Each near miss is tried against both vocabularies. Hyphens, missing underscores and changed
    // case must all yield no value, so parsing neither folds case nor normalizes separators.
    for (const char* word :
         {"needs-action", "needsaction", "Needs_Action", "search-only", "searchonly", "SEARCH_ONLY"}) {
        EXPECT_FALSE(support::enumFromRawValue<CalendarPlanningResponseStatus>(word).has_value()) << word;
        EXPECT_FALSE(support::enumFromRawValue<CalendarPlanningDetailStatus>(word).has_value()) << word;
    }
    EXPECT_EQ(rawValue(CalendarActionAuthorityTransitionDisposition::exactReplay), "exact_replay");
    EXPECT_EQ(rawValue(CalendarActionAuthorityReservationDisposition::pendingReplay), "pending_replay");
    EXPECT_EQ(rawValue(CalendarActionAuthorityTerminal::committed), "committed");
}

TEST(CalendarPlanningRules, SelectionsAgainstTheirRequest) {
    // Observations 'a' and 'b' share start and end, while 'e' has the same start and no end. This
    // lets a case add a second member without disturbing the times.
    const auto request = requestOf({observation('a'), observation('b'), observation('e', kStart, std::nullopt)});
    const std::string digest = rules::joinURLDigest("https://zoom.us/j/123456789");
    // The digest is pinned as literal text, so a change to its input or its encoding fails here,
    // even though the case that compares a selection with the same function's result would still
    // pass.
    EXPECT_EQ(digest, "6dc0ad89317afc9935f37fbe3c9e074c551d51d2ea5ec79f5e783ec9bfbeea2e");
    using Change = std::function<void(CalendarPlanningSelection&)>;
    const struct {
        const char* name;
        Change change;
        bool holds;
    } cases[] = {
        {"as made", [](auto&) {}, true},
        {"two members",
         [](auto& s) {
             s.memberReferenceIDs = {hexID('a'), hexID('b')};
         },
         true},
        {"matching join digest", [&](auto& s) { s.joinURLDigest = digest; }, true},
        {"member without end under an end",
         [](auto& s) {
             // Member 'a' ends at kEnd and 'e' has no end. The selection keeps kEnd, since a
             // missing end does not conflict with a known one. Dropping the selection's end while
             // a member has one is refused further down.
             s.memberReferenceIDs = {hexID('a'), hexID('e')};
         },
         true},
        {"join digest of another link", [](auto& s) { s.joinURLDigest = hexID('f'); }, false},
        {"upper-case decision", [](auto& s) { s.decisionID = std::string(64, 'D'); }, false},
        {"no claim alias", [](auto& s) { s.claimAliases.clear(); }, false},
        {"aliases out of order",
         [](auto& s) {
             // Claim aliases must ascend. Both values are well-formed identifiers, so only their
             // order, 'c' before 'b', makes this selection fail.
             s.claimAliases = {hexID('c'), hexID('b')};
         },
         false},
        {"members out of order",
         [](auto& s) {
             // The primary is still 'a', which remains a member, so the descending order is the
             // only thing wrong.
             s.memberReferenceIDs = {hexID('b'), hexID('a')};
         },
         false},
        {"member twice",
         [](auto& s) {
             // A repeated member is refused even though the observation exists in the request, so
             // member lists ascend strictly.
             s.memberReferenceIDs = {hexID('a'), hexID('a')};
         },
         false},
        {"unknown member",
         [](auto& s) {
             s.memberReferenceIDs = {hexID('a'), hexID('9')};
         },
         false},
        {"primary outside the members", [](auto& s) { s.primaryReferenceID = hexID('b'); }, false},
        {"start not the members'", [](auto& s) { s.startTimeMs = kStart + 1; }, false},
        {"end not the members'", [](auto& s) { s.endTimeMs = kEnd + 1; }, false},
        {"no end while a member has one", [](auto& s) { s.endTimeMs.reset(); }, false},
        {"join alias not an identifier", [](auto& s) { s.joinAlias = "alias"; }, false},
    };
    for (const auto& c : cases) {
        // Each case changes a new one-member selection, so a change made by one case cannot leak
        // into the next.
        auto selection = selectionOf({hexID('a')});
        c.change(selection);
        EXPECT_EQ(rules::selectionHolds(selection, request.sources), c.holds) << c.name;
    }
    // A reference identifier that two observations share names none.
    EXPECT_FALSE(
        rules::selectionHolds(selectionOf({hexID('a')}), requestOf({observation('a'), observation('a')}).sources));
}

TEST(CalendarPlanningRules, PlanAndReminderResults) {
    CalendarPlanningRequest planRequest;
    planRequest.nowMs = kNow;
    planRequest.sources = requestOf({observation('a'), observation('b')}).sources;
    // The baseline selects nothing: both plans are disabled, no occurrence is eligible, and the
    // display count of 2 equals the number of observations in the request.
    CalendarPlanningResult disabled{2,
                                    0,
                                    CalendarRecordPlanDisposition::disabled,
                                    CalendarJoinPlanDisposition::disabled,
                                    std::nullopt,
                                    {Reason::autoRecordDisabled}};
    EXPECT_TRUE(rules::planHolds(disabled, planRequest));
    // Adding a selection while the record plan is still disabled and the eligible count is 0 is a
    // contradiction. The answer holds once both are brought into line, and the blocked reason left
    // over from the baseline does not prevent that.
    auto withSelection = disabled;
    withSelection.selected = selectionOf({hexID('a')});
    EXPECT_FALSE(rules::planHolds(withSelection, planRequest));
    withSelection.recordPlan = CalendarRecordPlanDisposition::selected;
    withSelection.eligibleOccurrenceCount = 1;
    EXPECT_TRUE(rules::planHolds(withSelection, planRequest));
    // A selected join plan needs a join alias in the selection. The alias has to be a well-formed
    // identifier but not a reference from the request: hexID('9') names no observation here and is
    // accepted.
    withSelection.joinPlan = CalendarJoinPlanDisposition::selected;
    EXPECT_FALSE(rules::planHolds(withSelection, planRequest));
    withSelection.selected->joinAlias = hexID('9');
    EXPECT_TRUE(rules::planHolds(withSelection, planRequest));
    auto tooMany = disabled;
    // Two observations can give at most two displayed occurrences, so 3 is refused.
    tooMany.displayOccurrenceCount = 3;
    EXPECT_FALSE(rules::planHolds(tooMany, planRequest));
    auto twice = disabled;
    // Blocked reasons form a list without duplicates, whichever reason is repeated.
    twice.blockedReasons = {Reason::ended, Reason::ended};
    EXPECT_FALSE(rules::planHolds(twice, planRequest));

    const auto request = requestOf({observation('a'), observation('b', kStart + 60000, kEnd)});
    // The second selection has the smaller decision identifier, 'a' against 'e', but starts a
    // minute later. The good answer therefore shows that start time is compared before the
    // decision identifier.
    auto second = selectionOf({hexID('b')}, 'a');
    // The helper filled in kStart, but observation 'b' starts 60,000 ms later, and a selection
    // must carry the start of its members.
    second.startTimeMs = kStart + 60000;
    // The wake time lies one millisecond after now, the earliest value that holds, since a wake
    // equal to now is refused in the cases below. One of the two scheduled occurrences counts as
    // due, and the due count may not exceed the scheduled count.
    const CalendarReminderPlanningResult good{2, 2, 1, {selectionOf({hexID('a')}, 'e'), second}, kNow + 1, false, {}};
    EXPECT_TRUE(rules::reminderPlanHolds(good, request));
    using Change = std::function<void(CalendarReminderPlanningResult&)>;
    const struct {
        const char* name;
        Change change;
        bool holds;
    } cases[] = {
        {"empty with a wake", [](auto& r) { r = {0, 0, 0, {}, kNow + 5, true, {}}; }, true},
        {"no wake", [](auto& r) { r.nextWakeAtMs.reset(); }, true},
        {"wake at now", [](auto& r) { r.nextWakeAtMs = kNow; }, false},
        {"count not the list's", [](auto& r) { r.scheduledOccurrenceCount = 1; }, false},
        {"more due than scheduled", [](auto& r) { r.dueOccurrenceCount = 3; }, false},
        {"display above the observations", [](auto& r) { r.displayOccurrenceCount = 3; }, false},
        {"out of start order", [](auto& r) { std::swap(r.scheduled[0], r.scheduled[1]); }, false},
        {"a decision twice", [](auto& r) { r.scheduled[1].decisionID = r.scheduled[0].decisionID; }, false},
        {"reason twice",
         [](auto& r) {
             // Reminder answers keep the same rule on repeated reasons as plan answers.
             r.blockedReasons = {Reason::tooEarly, Reason::tooEarly};
         },
         false},
    };
    for (const auto& c : cases) {
        // The good answer is copied for each case, so every change starts from an answer known to
        // hold and a refusal is due to that change.
        auto result = good;
        c.change(result);
        EXPECT_EQ(rules::reminderPlanHolds(result, request), c.holds) << c.name;
    }
    // Equal starts order by decision identifier.
    const auto sameStart = requestOf({observation('a'), observation('b')});
    // Both selections start at kStart, so 'e' before 'f' decides the order. Swapping them leaves
    // the starts equal and breaks only the tie rule.
    CalendarReminderPlanningResult tie{
        2, 2, 0, {selectionOf({hexID('a')}, 'e'), selectionOf({hexID('b')}, 'f')}, std::nullopt, false, {}};
    EXPECT_TRUE(rules::reminderPlanHolds(tie, sameStart));
    std::swap(tie.scheduled[0], tie.scheduled[1]);
    EXPECT_FALSE(rules::reminderPlanHolds(tie, sameStart));
}

TEST(ScriptedCalendarPlanner, AnswersAsTheBridgeDoesOnItsRules) {
    ScriptedCalendarPlanner planner;
    const auto request = requestOf({observation('a')});
    // Until a script is set, the planner answers as a closed bridge does.
    EXPECT_EQ(planner.reminderPlanWithAuthority(request), std::unexpected(BridgeError{BridgeError::closed{}}));

    CalendarReminderPlanningResult answer{1, 1, 0, {selectionOf({hexID('a')})}, std::nullopt, false, {}};
    // The script captures the answer by reference, so changing the local variable later changes
    // what the planner replies without setting a new script.
    planner.scriptReminderPlan([&](const CalendarReminderPlanningRequest&) { return answer; });
    EXPECT_EQ(planner.reminderPlanWithAuthority(request), answer);
    // The same answer naming an observation the request lacks is refused.
    answer.scheduled[0] = selectionOf({hexID('b')});
    EXPECT_EQ(planner.reminderPlanWithAuthority(request), std::unexpected(BridgeError{BridgeError::invalidResponse{}}));
    // A script's failure passes through; without authority nothing is asked.
    planner.scriptReminderPlan(
        [](const CalendarReminderPlanningRequest&) -> CalendarPlanningOutcome<CalendarReminderPlanningResult> {
            return std::unexpected(BridgeError{BridgeError::recordingStatus{6}});
        });
    EXPECT_EQ(planner.reminderPlanWithAuthority(request),
              std::unexpected(BridgeError{BridgeError::recordingStatus{6}}));
    // The reply is invalidResponse rather than the script's recordingStatus, which shows that this
    // call did not reach the script.
    EXPECT_EQ(planner.reminderPlan(request), std::unexpected(BridgeError{BridgeError::invalidResponse{}}));
    // Five calls were made and four are recorded: those with authority, including the first one,
    // which had no script to answer it. The call without authority is not counted.
    EXPECT_EQ(planner.reminderRequests().size(), 4u);
}

TEST(ScriptedCalendarPlanner, TheLedgerReservesEndsAndSuppresses) {
    using Reserve = CalendarActionAuthorityReservationDisposition;
    using Transition = CalendarActionAuthorityTransitionDisposition;
    using Terminal = CalendarActionAuthorityTerminal;
    ScriptedCalendarPlanner planner;
    // The two selections share member 'a' but have different decisions and disjoint claim aliases,
    // so both can be reserved at the same time.
    auto first = selectionOf({hexID('a')}, '1');
    first.claimAliases = {hexID('5')};
    auto second = selectionOf({hexID('a')}, '2');
    second.claimAliases = {hexID('6'), hexID('7')};

    // The second argument is the time at which the reservation lapses and the third is the current
    // time. Time is passed into each call, so the test moves it forwards and backwards freely.
    const auto reserved = planner.reserveAuthority(first, kNow + 1000, kNow).value();
    EXPECT_EQ(reserved.disposition, Reserve::reserved);
    EXPECT_TRUE(rules::reservationHolds(reserved));
    // Reserving the same selection again before it lapses hands back the first authority with its
    // aliases instead of creating another, so a repeated call is harmless to the ledger.
    EXPECT_EQ(planner.reserveAuthority(first, kNow + 1000, kNow + 10).value(),
              (CalendarActionAuthorityReservation{reserved.authorityID, {hexID('5')}, Reserve::pendingReplay}));
    const auto other = planner.reserveAuthority(second, kNow + 1000, kNow).value();
    EXPECT_NE(other.authorityID, reserved.authorityID);

    // The snapshot merges the aliases of both reservations in ascending order and counts two as
    // pending.
    EXPECT_EQ(planner.authoritySnapshot(kNow).value(),
              (CalendarActionAuthoritySnapshot{{hexID('5'), hexID('6'), hexID('7')}, 2, 0, 0}));
    // A lapsed reservation suppresses nothing and is reserved anew.
    EXPECT_EQ(planner.authoritySnapshot(kNow + 1000).value(), (CalendarActionAuthoritySnapshot{{}, 0, 0, 0}));

    // The aliases passed in must be those of the reservation. The refused attempt leaves the
    // reservation pending, which is why the next call can still apply the commit.
    const auto wrongAliases =
        planner.transitionAuthority(reserved.authorityID, {hexID('6')}, Terminal::committed, kNow);
    EXPECT_EQ(wrongAliases, std::unexpected(BridgeError{BridgeError::invalidResponse{}}));
    EXPECT_EQ(planner.transitionAuthority(reserved.authorityID, {hexID('5')}, Terminal::committed, kNow).value(),
              (CalendarActionAuthorityTransition{reserved.authorityID, Terminal::committed, Transition::applied}));
    // Repeating the same ending is reported as a replay rather than an error. Asking for a
    // different ending after the commit fails, so an ending is final.
    EXPECT_EQ(
        planner.transitionAuthority(reserved.authorityID, {hexID('5')}, Terminal::committed, kNow).value().disposition,
        Transition::exactReplay);
    EXPECT_FALSE(planner.transitionAuthority(reserved.authorityID, {hexID('5')}, Terminal::vetoed, kNow).has_value());
    // An authority identifier that the ledger did not hand out is refused, even with aliases it
    // knows.
    EXPECT_FALSE(planner.transitionAuthority(hexID('0'), {hexID('5')}, Terminal::vetoed, kNow).has_value());
    // The aliases are passed back exactly as the reservation returned them, which is what a caller
    // of the ledger is expected to do.
    EXPECT_EQ(planner.transitionAuthority(other.authorityID, other.transitionAliases, Terminal::vetoed, kNow)
                  .value()
                  .disposition,
              Transition::applied);

    // An ended decision cannot be reserved again, even with a later lapse time, and the
    // disposition tells which ending blocks it.
    EXPECT_EQ(planner.reserveAuthority(first, kNow + 9000, kNow).value().disposition, Reserve::blockedCommitted);
    EXPECT_EQ(planner.reserveAuthority(second, kNow + 9000, kNow).value().disposition, Reserve::blockedVetoed);
    // The time is past the original lapse at kNow + 1000, yet all three aliases stay suppressed:
    // committed and vetoed entries do not lapse. The pending count of 0 also shows that the two
    // blocked attempts added nothing.
    EXPECT_EQ(planner.authoritySnapshot(kNow + 5000).value(),
              (CalendarActionAuthoritySnapshot{{hexID('5'), hexID('6'), hexID('7')}, 0, 1, 1}));

    // Planning with authority adds the ledger's suppressed aliases.
    planner.scriptReminderPlan([](const CalendarReminderPlanningRequest&) { return CalendarReminderPlanningResult{}; });
    auto request = requestOf({observation('a')});
    // Alias '6' is in both the request and the ledger, while '8' is only in the request. The
    // planner must pass on the sorted union, so '6' appears once and '8' is kept.
    request.suppressedClaimAliases = {hexID('6'), hexID('8')};
    ASSERT_TRUE(planner.reminderPlanWithAuthority(request).has_value());
    EXPECT_EQ(planner.reminderRequests().back().suppressedClaimAliases,
              (std::vector<std::string>{hexID('5'), hexID('6'), hexID('7'), hexID('8')}));
    CalendarPlanningRequest planRequest;
    planRequest.nowMs = kNow;
    planner.scriptPlan([](const CalendarPlanningRequest&) { return CalendarPlanningResult{}; });
    // Unlike reminderPlan, plan without authority does reach its script. Its request is recorded
    // first with no suppressed aliases, and the second carries the three from the ledger.
    ASSERT_TRUE(planner.plan(planRequest).has_value());
    ASSERT_TRUE(planner.planWithAuthority(planRequest).has_value());
    const auto planRequests = planner.planRequests();
    // Stops the test before the two indexed reads if a request was not recorded.
    ASSERT_EQ(planRequests.size(), 2u);
    EXPECT_TRUE(planRequests[0].suppressedClaimAliases.empty());
    EXPECT_EQ(planRequests[1].suppressedClaimAliases.size(), 3u);
}

}  // namespace
}  // namespace norvalis::app::calendar_contract
