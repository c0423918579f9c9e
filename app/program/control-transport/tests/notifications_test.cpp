// What the coordinator pushes to real client processes: the saved-stop
// notification, the live state and workspace changes.

#include <csignal>

#include "coordinator_fixture.hpp"

namespace norvalis::app::control_transport::transport_test {

namespace {

using namespace std::chrono_literals;
using core_bridge::velmora_norvalis_core_bridge::BridgeError;

// Runs a coordinator against real client processes and checks which notifications each one
// receives: the completed recording, the live state and workspace changes. A client is a list of
// steps, normally an initialize request followed by waiting, and the test waits for its completed
// report before publishing, because a client not yet initialized would miss the message. The
// fixture's script object plays the core, counting calls and supplying delays, the account and the
// changes. What a client received is read back with finish or messagesOf and compared message by
// message, while CoreWire shows how many notifications were built.
std::vector<std::string> capabilitiesWithout(const std::string& capability) {
    auto out = allCapabilities();
    std::erase(out, capability);
    return out;
}

// Counts answers by request id, so a replayed answer counts again. Notifications carry no id, and
// contains must come first because a const object may not be indexed by an absent key.
std::size_t answersTo(const std::vector<support::JSON>& messages, const std::string& id) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const support::JSON& message) {
        return message.contains("id") && message["id"] == id;
    }));
}

}  // namespace

class NotificationsTest : public CoordinatorFixture {};

TEST_F(NotificationsTest, ASavedStopIsAnnouncedOnceToEveryClientAndOnlyWhenItsAnswerWasWritten) {
    startCoordinator();
    // This client sends no stop itself. It is fully connected before the first stop, so its single
    // notification shows that others are told too.
    auto& b = client({writeStep(framed(initializeRequest("client-000b", allCapabilities()))), "f:2", "hold"});
    ASSERT_TRUE(waitForReport(completed(b)));
    // The number after "f:" in the steps is a running total of frames: one after initialize, three
    // once the stop's answer and the notification have come, four after the replayed answer.
    const std::string stop = request("recording.stop", support::JSON{{"expectedSessionId", "S1"}}, 1, "client-000a");
    // The same bytes twice: the second is answered from the core's replay.
    auto& a = client({writeStep(framed(initializeRequest("client-000a", allCapabilities()))), "f:1",
                      writeStep(framed(stop)), "f:3", writeStep(framed(stop)), "f:4", "hold"});
    // Two deliveries are the executed stop and its replay. Both must be over before the third
    // client joins, or the counts below would mix.
    ASSERT_TRUE(pumpUntil([&] { return script->count("didDeliverSavedRecordingStop") == 2; }));
    // Leaves time for a wrongly repeated notification to arrive and be counted.
    pumpFor(50ms);

    // A client gone before its "saved" answer was written tells nobody.
    script->executeDelays["recording.stop"] = 1s;
    auto& c = client(
        {writeStep(framed(initializeRequest("client-000c", allCapabilities()))), "f:1",
         writeStep(framed(request("recording.stop", support::JSON{{"expectedSessionId", "S1"}}, 1, "client-000c"))),
         "hold"});
    // The second execution has begun but its answer is still held, so the kill falls exactly into
    // that gap.
    ASSERT_TRUE(pumpUntil([&] { return script->count("execute:recording.stop") == 2; }));
    ::kill(c.pid(), SIGKILL);
    // The disconnect must be noticed before the clock moves, or the answer could still be written
    // to an open connection.
    ASSERT_TRUE(waitForReport(disconnected(c, "peer-closed")));
    clock->advance(1s);
    pumpFor(100ms);

    coordinator->stop();
    const auto fromA = messagesOf(a);
    const auto fromB = messagesOf(b);
    EXPECT_EQ(answersTo(fromA, "req-00000001"), 2u) << "answered, then replayed";
    // One notification for two answers: the replay does not announce the stop again.
    EXPECT_EQ(countMethod(fromA, "recording.completed"), 1u);
    ASSERT_EQ(countMethod(fromB, "recording.completed"), 1u);
    for (const auto& message : fromB) {
        if (message.value("method", "") == "recording.completed") {
            EXPECT_EQ(message["params"], (support::JSON{{"outcome", "saved"}, {"sessionId", "session-0001"}}));
        }
    }
    // The two executions are the first client's stop and the killed client's; the replay adds
    // none.
    EXPECT_EQ(script->count("execute:recording.stop"), 2u) << "the replay is not executed again";
    // The killed client's stop was executed but never delivered, so it does not add a third.
    EXPECT_EQ(script->count("didDeliverSavedRecordingStop"), 2u) << "the executed stop and its replay";
    EXPECT_EQ(CoreWire::sent("recording_completed_notification").size(), 2u) << "one per client of the first stop";
}

TEST_F(NotificationsTest, TheLiveStateIsCheckedBeforeAnythingIsSent) {
    make();
    // Expected both before start and after stop; payloads that contradict themselves get a
    // different error.
    const Coordinator::PublishError closed{BridgeError{BridgeError::closed{}}};
    EXPECT_EQ(coordinator->publishState(idleFacts(42), 42, recording_contract::RecordingNativeStatus::idle),
              std::unexpected(closed))
        << "before start";
    startCoordinator();
    EXPECT_TRUE(
        coordinator->publishState(idleFacts(42), 42, recording_contract::RecordingNativeStatus::idle).has_value())
        << "no client: nothing to send, nothing fails";
    pumpFor(20ms);
    // With no client connected the notification is not even built, let alone sent.
    EXPECT_TRUE(CoreWire::sent("state_notification").empty());

    auto& a = client({writeStep(framed(initializeRequest("client-000a", allCapabilities()))), "f:2", "hold"});
    // Offers one capability only and must still be told the state, so the state does not depend on
    // the others.
    auto& b = client({writeStep(framed(initializeRequest("client-000b", {"recording.control.v2"}))), "f:2", "hold"});
    ASSERT_TRUE(waitForReport(completed(a)));
    ASSERT_TRUE(waitForReport(completed(b)));

    // The payload travels with a revision and a status given separately; publishState must find
    // both agreeing with the payload.
    struct Row {
        const char* name;
        support::JSON payload;
        std::uint64_t revision;
        recording_contract::RecordingNativeStatus status;
        bool sent;
    };
    support::JSON asText = idleFacts(42);
    // The digits match but the type does not: text is not accepted in place of a number.
    asText["revision"] = "42";
    support::JSON recording = idleFacts(42);
    recording["status"] = "recording";
    support::JSON withoutStatus = idleFacts(42);
    withoutStatus.erase("status");
    // The refused rows come first and only the last may be sent, so any that slipped through would
    // show in the counts below.
    const std::vector<Row> rows = {
        {"revision 41 against 42", idleFacts(41), 42, recording_contract::RecordingNativeStatus::idle, false},
        {"the revision as a text of digits", asText, 42, recording_contract::RecordingNativeStatus::idle, false},
        {"recording against idle", recording, 42, recording_contract::RecordingNativeStatus::idle, false},
        {"no status", withoutStatus, 42, recording_contract::RecordingNativeStatus::idle, false},
        {"an array", support::JSON::array({idleFacts(42)}), 42, recording_contract::RecordingNativeStatus::idle, false},
        {"agreeing", idleFacts(42), 42, recording_contract::RecordingNativeStatus::idle, true},
    };
    const Coordinator::PublishError invalid{BridgeError{BridgeError::invalidResponse{}}};
    for (const auto& row : rows) {
        const auto published = coordinator->publishState(row.payload, row.revision, row.status);
        if (row.sent) {
            EXPECT_TRUE(published.has_value()) << row.name;
        } else {
            EXPECT_EQ(published, std::unexpected(invalid)) << row.name;
        }
        pumpFor(20ms);
    }
    // No explicit stop stands here, yet the final publishState expects the closed error: finish is
    // what ends the coordinator.
    const auto fromA = finish(a);
    const auto fromB = messagesOf(b);
    EXPECT_EQ(countMethod(fromA, "companion.stateChanged"), 1u);
    EXPECT_EQ(countMethod(fromB, "companion.stateChanged"), 1u);
    EXPECT_EQ(CoreWire::sent("state_notification").size(), 2u) << "one per client, built for its connection";
    EXPECT_EQ(coordinator->publishState(idleFacts(42), 42, recording_contract::RecordingNativeStatus::idle),
              std::unexpected(closed))
        << "after stop";
}

// The revision moves with every publication; a client is told the state
// only when what it reads changed, and a client that came later is told the
// state it was not told yet.
TEST_F(NotificationsTest, AClientIsToldTheLiveStateOnlyWhenWhatItReadsChanged) {
    startCoordinator();
    auto& a = client({writeStep(framed(initializeRequest("client-000a", allCapabilities()))), "hold"});
    ASSERT_TRUE(waitForReport(completed(a)));
    // Takes the facts by value, so the shared "denied" object stays as it was between calls.
    const auto withRevision = [](support::JSON facts, std::uint64_t revision) {
        facts["revision"] = revision;
        return facts;
    };
    support::JSON denied = idleFacts(0);
    denied["microphone"] = "denied";
    // Each state is compared with the one last told, leaving the revision out. After 1, revisions
    // 2 and 3 bring nothing new; 4 changes the microphone, 5 repeats it, and 6 differs from 4
    // although it equals 1.
    const std::vector<support::JSON> published = {
        idleFacts(1),             // told: the first state
        idleFacts(2),             // the same under a newer revision
        idleFacts(3),             //   and again
        withRevision(denied, 4),  // told: the microphone's permission changed
        withRevision(denied, 5),  // the same
        idleFacts(6),             // told: back as it was two states before
    };
    for (const auto& facts : published) {
        // The revision is read back from the facts, so the agreement check passes and only the
        // comparison with the last told state decides.
        ASSERT_TRUE(coordinator->publishState(facts, facts["revision"].get<std::uint64_t>(),
                                              recording_contract::RecordingNativeStatus::idle));
        // Lets each publication go out before the next, so that none is overtaken by a newer one.
        pumpFor(20ms);
    }
    auto& b = client({writeStep(framed(initializeRequest("client-000b", allCapabilities()))), "hold"});
    ASSERT_TRUE(waitForReport(completed(b)));
    // Same content as revision 6, so the first client hears nothing, while the second, which
    // joined after it, gets its first state.
    ASSERT_TRUE(coordinator->publishState(idleFacts(7), 7, recording_contract::RecordingNativeStatus::idle));
    pumpFor(20ms);

    const auto revisionsTold = [](const std::vector<support::JSON>& messages) {
        std::vector<std::uint64_t> out;
        for (const auto& message : messages) {
            if (message.value("method", "") == "companion.stateChanged") out.push_back(message["params"]["revision"]);
        }
        return out;
    };
    const auto fromA = finish(a);
    const auto fromB = messagesOf(b);
    EXPECT_EQ(revisionsTold(fromA), (std::vector<std::uint64_t>{1, 4, 6}));
    EXPECT_EQ(revisionsTold(fromB), (std::vector<std::uint64_t>{7})) << "not told before, so told now";
}

TEST_F(NotificationsTest, WorkspaceChangesReachOnlyClientsThatAskedForThem) {
    startCoordinator();
    auto& w = client({writeStep(framed(initializeRequest("client-000w", allCapabilities()))), "hold"});
    auto& p = client(
        {writeStep(framed(initializeRequest("client-000p", capabilitiesWithout("workspace.events.v1")))), "hold"});
    ASSERT_TRUE(waitForReport(completed(w)));
    ASSERT_TRUE(waitForReport(completed(p)));
    // Another account's fingerprint, used to show that foreign changes are held back.
    const std::string other(64, 'b');
    // Six entries, of which three may go out: the foreign account, the "mail" resource and the
    // entry without a resource are dropped.
    script->workspace = {
        {{"resource", "calendar"}, {"accountScopeFingerprint", kAccount}},
        {{"resource", "notes"}, {"accountScopeFingerprint", kAccount}},
        {{"resource", "calendar"}, {"accountScopeFingerprint", other}},
        {{"resource", "mail"}, {"accountScopeFingerprint", kAccount}},
        {{"accountScopeFingerprint", kAccount}},
        {{"resource", "calendar"}, {"accountScopeFingerprint", kAccount}},
    };
    // Signed out: nothing is asked or sent.
    script->account = std::nullopt;
    driveVoid(coordinator->broadcastWorkspaceChanges());
    // Without an account the core is not even asked for changes, so the entries above are still
    // there for the second call.
    EXPECT_EQ(script->count("workspaceChanges:" + kAccount), 0u);
    script->account = kAccount;
    driveVoid(coordinator->broadcastWorkspaceChanges());
    pumpFor(50ms);

    const auto fromW = finish(w);
    const auto fromP = messagesOf(p);
    std::vector<support::JSON> changes;
    for (const auto& message : fromW) {
        if (message.value("method", "") == "workspace.changed") changes.push_back(message["params"]);
    }
    // Order is kept and equal entries are not merged: calendar appears twice because it was listed
    // twice for this account.
    EXPECT_EQ(changes, (std::vector<support::JSON>{{{"accountScopeFingerprint", kAccount}, {"resource", "calendar"}},
                                                   {{"accountScopeFingerprint", kAccount}, {"resource", "notes"}},
                                                   {{"accountScopeFingerprint", kAccount}, {"resource", "calendar"}}}));
    EXPECT_EQ(countMethod(fromP, "workspace.changed"), 0u);
    // One signed-in broadcast asks the core once.
    EXPECT_EQ(script->count("workspaceChanges:" + kAccount), 1u);
}

}  // namespace norvalis::app::control_transport::transport_test
