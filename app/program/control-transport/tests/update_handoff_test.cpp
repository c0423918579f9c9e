// A companion asks the application to quit for an update: the core stages the
// update, the host holds the hand-off, and the client must have the accepted
// answer before the process may end. Real client processes, the core's real
// owner, a scripted host.

#include <csignal>

#include "coordinator_fixture.hpp"

namespace norvalis::app::control_transport::transport_test {

namespace {

using namespace std::chrono_literals;

// The update operations the core was sent, in order.
std::string coreSteps() {
    std::vector<std::string> steps;
    // The lock is held for the whole walk, so the list cannot grow while it is being read.
    std::lock_guard hold(CoreWire::lock);
    for (const auto& text : CoreWire::documents) {
        const support::JSON document = support::JSON::parse(text);
        // The document is const, so reading a key does not insert it: every recorded document must
        // carry "operation". Operations other than the three below are skipped.
        const std::string operation = document["operation"];
        if (operation == "cancel_update") steps.push_back(operation);
        if (operation == "mark_update")
            steps.push_back(operation + (document["written"] == true ? ":written" : ":dropped"));
        if (operation == "finalize_update")
            steps.push_back(operation + (document["commit"] == true ? ":commit" : ":abort"));
    }
    // Steps are joined by single spaces, for example "mark_update:written finalize_update:commit";
    // with no update operation the result is an empty string.
    std::string out;
    for (const auto& step : steps) out += (out.empty() ? "" : " ") + step;
    return out;
}

// The host's hand-off calls, in order.
std::string hostSteps(HostScript& script) {
    std::string out;
    for (const auto& call : script.snapshot()) {
        // Matching by prefix keeps a call's argument in the output, as in "rollbackUpdate:true".
        // No prefix here begins another, so a call is added at most once.
        for (const char* prefix : {"markUpdateStaged", "commitUpdate", "terminateCommittedUpdate", "rollbackUpdate"}) {
            if (call.starts_with(prefix)) out += (out.empty() ? "" : " ") + call;
        }
    }
    return out;
}

}  // namespace

class UpdateHandoffTest : public CoordinatorFixture {
protected:
    // A fresh coordinator, host script and owner for the next row.
    void restart() {
        // The first row has no coordinator yet. Later rows stop the old one and pump before
        // releasing it, so that work queued by the stop can still run.
        if (coordinator) coordinator->stop();
        pumpFor(20ms);
        coordinator.reset();
        clients.clear();
        script = std::make_shared<HostScript>();
        // Reports of the previous row are thrown away, so a later wait cannot be satisfied by one
        // of them.
        takeReports();
        startCoordinator();
    }

    // The sequence number becomes the request's id: 1 gives "req-00000001", which the table test
    // looks up.
    std::string quit(int sequence = 1) {
        return request("lifecycle.quitForUpdate", support::JSON{{"expectedOwnerEpoch", kEpoch}}, sequence);
    }
};

// Each row compares the complete step strings, so a missing, repeated or reordered call fails just
// as a wrong one does.
TEST_F(UpdateHandoffTest, AHandOffEndsInOneCommitOrOneRollback) {
    enum class Then { read, vanish, stop };
    struct Row {
        const char* name;
        std::function<void(HostScript&)> script;
        Then then;
        std::string core;
        std::string host;
        // Null in the row whose client is killed, where no answer is read.
        const char* answer;  // "accepted", or the error kind the client is told
    };
    // The answer is settled before the host commits: a failed commit still leaves the client with
    // "accepted", while a failure at staging reaches it as "update-blocked" and the core gets
    // cancel_update without any mark.
    const std::vector<Row> rows = {
        {"written, delivered, committed", [](HostScript&) {}, Then::read, "mark_update:written finalize_update:commit",
         "markUpdateStaged commitUpdate terminateCommittedUpdate", "accepted"},
        {"the client is gone before its answer", [](HostScript& s) { s.executeDelays["lifecycle.quitForUpdate"] = 1s; },
         Then::vanish, "mark_update:dropped", "markUpdateStaged rollbackUpdate:true", nullptr},
        {"the host does not commit", [](HostScript& s) { s.commit = false; }, Then::read,
         "mark_update:written finalize_update:abort", "markUpdateStaged commitUpdate rollbackUpdate:true", "accepted"},
        {"the host refuses the staging", [](HostScript& s) { s.acceptStaging = false; }, Then::read, "cancel_update",
         "markUpdateStaged rollbackUpdate:true", "update-blocked"},
        {"staged without a claim", [](HostScript& s) { s.claimWithStagedUpdate = false; }, Then::read, "cancel_update",
         "", "update-blocked"},
        {"stop while the claim is pending", [](HostScript& s) { s.commitDelay = 1s; }, Then::stop,
         "mark_update:written cancel_update", "markUpdateStaged commitUpdate rollbackUpdate:false", "accepted"},
    };
    for (const auto& row : rows) {
        restart();
        row.script(*script);
        auto& q = client({writeStep(framed(initializeRequest("client-0001", allCapabilities()))), "f:1",
                          writeStep(framed(quit())), "f:2", "hold"});
        // The row acts only once the host has the request. In the vanishing row the answer is then
        // still held back, since its 1 s delay passes only when the test advances the clock.
        ASSERT_TRUE(pumpUntil([&] { return script->count("execute:lifecycle.quitForUpdate") == 1; })) << row.name;
        if (row.then == Then::vanish) {
            ::kill(q.pid(), SIGKILL);
            // The server must have noticed the lost client before the clock moves; otherwise the
            // delayed answer could still count as written.
            ASSERT_TRUE(waitForReport(disconnected(q, "peer-closed"))) << row.name;
            clock->advance(1s);
        }
        if (row.then == Then::stop) {
            // Stopping has to fall inside the commit: the call has begun, and its 1 s delay keeps
            // the claim pending.
            ASSERT_TRUE(pumpUntil([&] { return script->count("commitUpdate") == 1; })) << row.name;
            EXPECT_EQ(coordinator->pendingUpdateCount(), 1u) << row.name;
            coordinator->stop();
            pumpFor(20ms);
            // The delayed commit runs out only after the stop, which shows that its late result
            // adds no finalize_update and no terminateCommittedUpdate.
            clock->advance(1s);
        }
        pumpFor(100ms);
        EXPECT_EQ(coreSteps(), row.core) << row.name;
        EXPECT_EQ(hostSteps(*script), row.host) << row.name;
        EXPECT_EQ(coordinator->pendingUpdateCount(), 0u) << row.name;
        EXPECT_EQ(script->count("reportFailure:replayInvariant"), 0u) << row.name;
        // A killed client has no answer to check, and its null expectation must not reach the
        // std::string built below.
        if (row.then != Then::vanish) {
            const auto messages = finish(q);
            const support::JSON* answer = answerTo(messages, "req-00000001");
            ASSERT_NE(answer, nullptr) << row.name;
            if (std::string(row.answer) == "accepted") {
                EXPECT_EQ((*answer)["result"]["disposition"], "accepted") << row.name;
            } else {
                // A missing kind reads as an empty string, so an unexpected success fails the
                // comparison instead of throwing.
                EXPECT_EQ(answer->value(support::JSON::json_pointer("/error/data/kind"), std::string()), row.answer)
                    << row.name;
            }
        }
    }
}

// The core itself refuses new requests while it holds a staged update; once
// it has let the update go, the coordinator still holds the claim until the
// host's rollback ends, and aborts whatever the core admits meanwhile. Either
// way the client is told that its request was cancelled.
TEST_F(UpdateHandoffTest, WhileAClaimIsPendingEveryOtherRequestIsCancelled) {
    startCoordinator();
    // The two delays make two windows on the virtual clock: the commit is pending until 1 s, then
    // its refusal starts a rollback that lasts until 2 s. Each row below uses one window.
    script->commitDelay = 1s;
    script->commit = false;
    script->rollbackDelay = 1s;
    auto& q = client({writeStep(framed(initializeRequest("client-0001", allCapabilities()))), "f:1",
                      writeStep(framed(quit())), "f:2", "hold"});
    ASSERT_TRUE(pumpUntil([&] { return script->count("commitUpdate") == 1; }));
    const auto staged = CoreWire::sent("complete");
    ASSERT_EQ(staged.size(), 1u);
    // The quit request's claim, kept to tell it apart from the claims of the later requests.
    const std::uint64_t claim = staged[0]["claim_id"];

    struct Row {
        const char* name;
        const char* clientID;
        std::size_t aborts;
    };
    const std::vector<Row> rows = {
        {"while the host commits: the core refuses it", "client-0002", 0},
        {"while the host rolls back: the coordinator aborts it", "client-0003", 1},
    };
    for (const auto& row : rows) {
        auto& g = client({writeStep(framed(initializeRequest(row.clientID, allCapabilities()))), "f:1",
                          writeStep(framed(request("companion.getState", support::JSON::object(), 1, row.clientID))),
                          "f:2", "q"});
        ASSERT_TRUE(waitForReport(disconnected(g, "peer-closed"))) << row.name;
        // This counts aborts since the coordinator started, not per row: none after the first row,
        // one after the second.
        const auto aborted = CoreWire::sent("abort");
        ASSERT_EQ(aborted.size(), row.aborts) << row.name;
        if (!aborted.empty()) {
            EXPECT_NE(aborted[0]["claim_id"], claim) << "the other request's claim";
        }
        const auto messages = messagesOf(g);
        ASSERT_EQ(messages.size(), 2u) << row.name << ": the handshake's answer and the refusal";
        EXPECT_EQ(messages[1].value(support::JSON::json_pointer("/error/data/kind"), std::string()),
                  "operation-cancelled")
            << row.name << " " << messages[1].dump();
        EXPECT_EQ(coordinator->pendingUpdateCount(), 1u) << row.name;
        // On to the rollback.
        clock->advance(1s);
        // The first pass ends the commit and waits for the rollback to begin, which the second row
        // needs. The second pass ends the rollback; the count must still be 1, so a repeated
        // rollback would fail here.
        ASSERT_TRUE(pumpUntil([&] { return script->count("rollbackUpdate:true") == 1; })) << row.name;
    }
    ASSERT_TRUE(pumpUntil([&] { return coordinator->pendingUpdateCount() == 0; }));
    EXPECT_EQ(script->count("execute:companion.getState"), 0u);
    // Comparing whole lists also proves that the two cancelled requests caused no update operation
    // of their own.
    EXPECT_EQ(CoreWire::sent("mark_update"), (std::vector<support::JSON>{{{"claim_id", claim}, {"written", true}}}));
    EXPECT_EQ(CoreWire::sent("finalize_update"),
              (std::vector<support::JSON>{{{"claim_id", claim}, {"commit", false}}}));
    EXPECT_EQ(script->count("terminateCommittedUpdate"), 0u);
    EXPECT_EQ(script->count("reportFailure:replayInvariant"), 0u);
    finish(q);
}

}  // namespace norvalis::app::control_transport::transport_test
