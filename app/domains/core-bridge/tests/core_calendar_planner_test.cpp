// The planner over a scripted transport: the bytes it sends, the sizes it
// enforces and the answers it refuses.

#include "norvalis/app/core_bridge/core_calendar_planner.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "calendar_planner_fixtures.hpp"

namespace norvalis::app::core_bridge {
namespace {

using namespace planner_fixtures;
using velmora_norvalis_core_bridge::BridgeError;

const BridgeError kInvalidResponse{BridgeError::invalidResponse{}};
const BridgeError kInputTooLarge{BridgeError::inputTooLarge{}};

// The transport: records every request and answers from a script.
struct ScriptedTransport {
    std::vector<std::string> sent;
    std::deque<std::expected<std::string, BridgeError>> answers;

    VelmoraNorvalisCoreCalendarPlanner planner() {
        return VelmoraNorvalisCoreCalendarPlanner([this](const std::string& request) {
            sent.push_back(request);
            if (answers.empty()) return std::expected<std::string, BridgeError>(std::unexpected(kInvalidResponse));
            auto next = std::move(answers.front());
            answers.pop_front();
            return next;
        });
    }
};

calendar_contract::CalendarReminderPlanningRequest issueReminderRequest() {
    calendar_contract::CalendarReminderPlanningRequest r;
    r.nowMs = kNow;
    r.leadTimeMs = 60000;
    r.lateGraceMs = 300000;
    r.backgroundEnabled = true;
    r.calendarSyncEnabled = true;
    r.localSetupComplete = true;
    r.hostedAutomationAllowed = true;
    r.autoRecordPopupsAllowed = false;
    return r;
}

support::OrderedJSON emptyReminderPlan() {
    support::OrderedJSON plan = support::OrderedJSON::object();
    plan["schema_version"] = 1;
    plan["display_occurrence_count"] = 0;
    plan["scheduled_occurrence_count"] = 0;
    plan["due_occurrence_count"] = 0;
    plan["scheduled"] = support::OrderedJSON::array();
    plan["next_wake_at_ms"] = nullptr;
    plan["truncated"] = false;
    plan["blocked_reasons"] = std::vector<std::string>{"too_late", "ended"};
    return plan;
}

TEST(CoreCalendarPlanner, ReminderPlanWithAuthoritySendsTheSortedCompactRecordingRequest) {
    ScriptedTransport transport;
    transport.answers.push_back(
        answerText(calendar_planner_documents::reminderPlanWithAuthorityKind, "plan", emptyReminderPlan()));
    auto planner = transport.planner();

    auto result = planner.reminderPlanWithAuthority(issueReminderRequest());

    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0],
              R"({"operation":"calendar_reminder_plan","request":{"auto_record_popups_allowed":false,)"
              R"("background_enabled":true,"calendar_sync_enabled":true,"hosted_automation_allowed":true,)"
              R"("late_grace_ms":"300000","lead_time_ms":"60000","local_setup_complete":true,)"
              R"("now_ms":"1700000000000","schema_version":1,"sources":[],"suppressed_claim_aliases":[]}})");
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->scheduled.empty());
    EXPECT_FALSE(result->nextWakeAtMs.has_value());
    EXPECT_FALSE(result->truncated);
    EXPECT_EQ(result->blockedReasons, (std::vector{calendar_contract::CalendarPlanningBlockedReason::tooLate,
                                                   calendar_contract::CalendarPlanningBlockedReason::ended}));
}

TEST(CoreCalendarPlanner, RefusesBrokenReminderAnswersWhole) {
    const auto kind = calendar_planner_documents::reminderPlanWithAuthorityKind;
    auto withPlan = [&](auto change) {
        support::OrderedJSON plan = emptyReminderPlan();
        change(plan);
        return answerText(kind, "plan", plan);
    };
    auto withEnvelope = [&](auto change) {
        support::OrderedJSON envelope = support::OrderedJSON::parse(answerText(kind, "plan", emptyReminderPlan()));
        change(envelope);
        return envelope.dump();
    };
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"wake time equal to now", withPlan([](support::OrderedJSON& p) { p["next_wake_at_ms"] = "1700000000000"; })},
        {"protocol version 2", withEnvelope([](support::OrderedJSON& e) { e["protocol_version"] = 2; })},
        {"protocol version true", withEnvelope([](support::OrderedJSON& e) { e["protocol_version"] = true; })},
        {"protocol version as text", withEnvelope([](support::OrderedJSON& e) { e["protocol_version"] = "1"; })},
        {"extra top-level key", withEnvelope([](support::OrderedJSON& e) { e["extra"] = 0; })},
        {"another kind", answerText(calendar_planner_documents::planWithAuthorityKind, "plan", emptyReminderPlan())},
        {"missing response", R"({"protocol_version":1})"},
        {"not JSON", "{\"protocol_version\":1,"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport transport;
        transport.answers.push_back(c.answer);
        auto planner = transport.planner();
        EXPECT_EQ(planner.reminderPlanWithAuthority(issueReminderRequest()), std::unexpected(kInvalidResponse));
    }

    // One millisecond after now is a wake time.
    ScriptedTransport transport;
    transport.answers.push_back(withPlan([](support::OrderedJSON& p) { p["next_wake_at_ms"] = "1700000000001"; }));
    auto planner = transport.planner();
    auto result = planner.reminderPlanWithAuthority(issueReminderRequest());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->nextWakeAtMs, 1700000000001);
}

TEST(CoreCalendarPlanner, ReminderPlanWithoutAuthorityNeverSends) {
    ScriptedTransport transport;
    auto planner = transport.planner();
    EXPECT_EQ(planner.reminderPlan(issueReminderRequest()), std::unexpected(kInvalidResponse));

    auto large = issueReminderRequest();
    auto o = observation('1');
    o.title = std::string(61439, 't');
    large.sources.push_back(source({o}));
    EXPECT_EQ(planner.reminderPlan(large), std::unexpected(kInputTooLarge));
    EXPECT_TRUE(transport.sent.empty());
}

// A planning request whose document, written alone, is exactly `bytes` long.
calendar_contract::CalendarPlanningRequest planRequestOfSize(std::size_t bytes) {
    calendar_contract::CalendarPlanningRequest r;
    r.nowMs = kNow;
    r.lateGraceMs = 300000;
    r.autoRecordEnabled = true;
    auto o = observation('1');
    o.title.clear();
    r.sources.push_back(source({o}));
    const auto base =
        calendar_planner_documents::writeDocument(calendar_planner_documents::encodePlanRequest(r)).size();
    r.sources[0].observations[0].title = std::string(bytes - base, 't');
    return r;
}

support::OrderedJSON nothingPlanned(int display = 1) {
    support::OrderedJSON plan = support::OrderedJSON::object();
    plan["schema_version"] = 1;
    plan["display_occurrence_count"] = display;
    plan["eligible_occurrence_count"] = 0;
    plan["record_plan"] = "none";
    plan["join_plan"] = "none";
    plan["selected"] = nullptr;
    plan["blocked_reasons"] = std::vector<std::string>{"too_early"};
    return plan;
}

TEST(CoreCalendarPlanner, MeasuresThePlanningDocumentAloneAndTheAnswer) {
    const auto kind = calendar_planner_documents::planKind;
    {
        ScriptedTransport transport;
        transport.answers.push_back(answerText(kind, "plan", nothingPlanned()));
        auto planner = transport.planner();
        auto request = planRequestOfSize(61439);
        EXPECT_TRUE(planner.plan(request).has_value());
        ASSERT_EQ(transport.sent.size(), 1u);
        EXPECT_GT(transport.sent[0].size(), 61439u);
        EXPECT_TRUE(transport.sent[0].starts_with(R"({"protocol_version":1,"request":{"kind":"calendar_plan_v1",)"));
    }
    {
        ScriptedTransport transport;
        auto planner = transport.planner();
        EXPECT_EQ(planner.plan(planRequestOfSize(61440)), std::unexpected(kInputTooLarge));
        EXPECT_TRUE(transport.sent.empty());
    }
    // Answers: 65,536 bytes are read, 65,537 are refused before parsing.
    const std::string answer = answerText(kind, "plan", nothingPlanned());
    for (const auto& [size, accepted] : {std::pair{std::size_t{65536}, true}, std::pair{std::size_t{65537}, false}}) {
        SCOPED_TRACE(size);
        ScriptedTransport transport;
        transport.answers.push_back(answer + std::string(size - answer.size(), ' '));
        auto planner = transport.planner();
        auto request = planRequestOfSize(1000);
        EXPECT_EQ(planner.plan(request).has_value(), accepted);
    }
}

TEST(CoreCalendarPlanner, PassesTransportErrorsOnAndRefusesTextThatIsNotUTF8) {
    for (const auto& error : {BridgeError{BridgeError::closed{}}, BridgeError{BridgeError::recordingStatus{3}}}) {
        ScriptedTransport transport;
        transport.answers.push_back(std::unexpected(error));
        auto planner = transport.planner();
        EXPECT_EQ(planner.authoritySnapshot(kNow), std::unexpected(error));
    }

    ScriptedTransport transport;
    auto planner = transport.planner();
    auto request = issueReminderRequest();
    request.suppressedClaimAliases = {"\xff\xfe"};
    EXPECT_EQ(planner.reminderPlanWithAuthority(request), std::unexpected(kInvalidResponse));
    calendar_contract::CalendarPlanningSelection selection;
    selection.decisionID = "bad \xc3";
    EXPECT_EQ(planner.reserveAuthority(selection, kNow + 1, kNow), std::unexpected(kInvalidResponse));
    EXPECT_TRUE(transport.sent.empty());
}

TEST(CoreCalendarPlanner, AuthorityOperationsSendEngineEnvelopesAndReadTheirOutcome) {
    ScriptedTransport transport;
    support::OrderedJSON snapshot = support::OrderedJSON::object();
    snapshot["schema_version"] = 1;
    snapshot["suppressed_claim_aliases"] = std::vector<std::string>{hexID('a'), hexID('b')};
    snapshot["pending_count"] = 1;
    snapshot["committed_count"] = 3.0;
    snapshot["vetoed_count"] = 0;
    transport.answers.push_back(answerText(calendar_planner_documents::authoritySnapshotKind, "snapshot", snapshot));

    support::OrderedJSON reserved = support::OrderedJSON::object();
    reserved["schema_version"] = 1;
    reserved["authority_id"] = hexID('e');
    reserved["claim_aliases"] = std::vector<std::string>{hexID('c')};
    reserved["disposition"] = "pending_replay";
    transport.answers.push_back(answerText(calendar_planner_documents::authorityReserveKind, "outcome", reserved));

    support::OrderedJSON transition = support::OrderedJSON::object();
    transition["schema_version"] = 1;
    transition["authority_id"] = hexID('e');
    transition["terminal"] = "vetoed";
    transition["disposition"] = "exact_replay";
    transport.answers.push_back(answerText(calendar_planner_documents::authorityTransitionKind, "outcome", transition));

    auto planner = transport.planner();
    EXPECT_EQ(planner.authoritySnapshot(-5),
              (calendar_contract::CalendarActionAuthoritySnapshot{{hexID('a'), hexID('b')}, 1, 3, 0}));

    calendar_contract::CalendarPlanningSelection selection;
    selection.decisionID = hexID('d');
    selection.claimAliases = {hexID('c')};
    selection.startTimeMs = kStart;
    EXPECT_EQ(planner.reserveAuthority(selection, kNow + 60000, kNow),
              (calendar_contract::CalendarActionAuthorityReservation{
                  hexID('e'),
                  {hexID('c')},
                  calendar_contract::CalendarActionAuthorityReservationDisposition::pendingReplay}));
    EXPECT_EQ(planner.transitionAuthority(hexID('e'), {hexID('c')},
                                          calendar_contract::CalendarActionAuthorityTerminal::vetoed, kNow),
              (calendar_contract::CalendarActionAuthorityTransition{
                  hexID('e'), calendar_contract::CalendarActionAuthorityTerminal::vetoed,
                  calendar_contract::CalendarActionAuthorityTransitionDisposition::exactReplay}));

    ASSERT_EQ(transport.sent.size(), 3u);
    EXPECT_EQ(transport.sent[0], R"({"protocol_version":1,"request":{"kind":"calendar_authority_snapshot_v1",)"
                                 R"("payload":{"now_ms":"-5","schema_version":1}}})");
    EXPECT_EQ(
        transport.sent[1],
        R"({"protocol_version":1,"request":{"kind":"calendar_authority_reserve_v1","payload":{"claim_aliases":[")" +
            hexID('c') + R"("],"decision_id":")" + hexID('d') +
            R"(","expires_at_ms":"1700000060000","now_ms":"1700000000000","schema_version":1,)"
            R"("start_time_ms":"1700000300000"}}})");
    EXPECT_EQ(
        transport.sent[2],
        R"({"protocol_version":1,"request":{"kind":"calendar_authority_transition_v1","payload":{"authority_id":")" +
            hexID('e') + R"(","expected_claim_aliases":[")" + hexID('c') +
            R"("],"now_ms":"1700000000000","schema_version":1,"terminal":"vetoed"}}})");

    // The same transition answer does not answer a commit.
    ScriptedTransport other;
    other.answers.push_back(answerText(calendar_planner_documents::authorityTransitionKind, "outcome", transition));
    auto otherPlanner = other.planner();
    EXPECT_EQ(otherPlanner.transitionAuthority(hexID('e'), {hexID('c')},
                                               calendar_contract::CalendarActionAuthorityTerminal::committed, kNow),
              std::unexpected(kInvalidResponse));
}

}  // namespace
}  // namespace norvalis::app::core_bridge
