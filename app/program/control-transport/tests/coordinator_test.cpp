// The coordinator between real client processes, the core's real owner and a
// scripted host: the handshake, refusals and failures, answers the core made
// itself, and the upkeep of client contexts.

#include <spawn.h>
#include <sys/wait.h>

#include "coordinator_fixture.hpp"

namespace norvalis::app::control_transport::transport_test {

namespace {

using namespace std::chrono_literals;

std::string errorKindOf(const support::JSON& answer) {
    return answer.value(support::JSON::json_pointer("/error/data/kind"), std::string());
}

}  // namespace

class CoordinatorTest : public CoordinatorFixture {};

TEST_F(CoordinatorTest, TheHandshakeIsConfirmedToTheCoreAndThenCaughtUp) {
    startCoordinator();
    script->errorKinds["recording.start"] = "recording-unavailable";
    auto& c = client({writeStep(framed(initializeRequest("client-0001", allCapabilities()))), "f:1",
                      writeStep(framed(request("companion.getState", support::JSON::object(), 1))), "f:2",
                      writeStep(framed(request("recording.start", support::JSON::object(), 2))), "f:3", "hold"});
    ASSERT_TRUE(pumpUntil([&] { return script->count("execute:recording.start") == 1; }));
    pumpFor(50ms);
    const auto messages = finish(c);
    ASSERT_EQ(messages.size(), 3u);
    const support::JSON* handshake = answerTo(messages, "req-init-client-0001");
    ASSERT_NE(handshake, nullptr);
    EXPECT_EQ((*handshake)["result"]["ownerEpoch"], kEpoch);
    const support::JSON* state = answerTo(messages, "req-00000001");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ((*state)["result"]["revision"], 1) << state->dump();
    const support::JSON* start = answerTo(messages, "req-00000002");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(errorKindOf(*start), "recording-unavailable") << start->dump();

    EXPECT_EQ(CoreWire::sent("finish_initialize"), (std::vector<support::JSON>{support::JSON{{"written", true}}}));
    EXPECT_EQ(script->count("catchUpState:7"), 1u) << "the facts' revision";
    EXPECT_EQ(script->count("execute:companion.getState"), 1u);
    EXPECT_EQ(script->count("execute:bad-token"), 0u);
    // The handshake's refresh and the start's refresh saw the same contexts.
    EXPECT_EQ(script->count("clientContextDidChange"), 1u);
    EXPECT_EQ(script->count("reportFailure:replayInvariant"), 0u);
}

TEST_F(CoordinatorTest, AHandshakeWithoutAnUnsignedRevisionFailsOnce) {
    startCoordinator();
    struct Row {
        const char* name;
        std::optional<support::JSON> facts;
    };
    support::JSON withoutRevision = idleFacts(7);
    withoutRevision.erase("revision");
    support::JSON asText = idleFacts(7);
    asText["revision"] = "7";
    support::JSON negative = idleFacts(7);
    negative["revision"] = -1;
    const std::vector<Row> rows = {
        {"no revision", withoutRevision},  {"the revision as a text of digits", asText},
        {"a negative revision", negative}, {"an empty document", support::JSON::object()},
        {"the facts fail", std::nullopt},
    };
    int n = 0;
    for (const auto& row : rows) {
        script->facts = row.facts;
        const std::size_t failures = script->count("reportFailure:replayInvariant");
        const std::string id = "client-" + std::to_string(++n);
        auto& c = client({writeStep(framed(initializeRequest(id, allCapabilities()))), "f:1", "q"});
        // Answered, so that the client tries again later: not dropped.
        EXPECT_TRUE(waitForReport(disconnected(c, "peer-closed"))) << row.name;
        const auto messages = messagesOf(c);
        ASSERT_EQ(messages.size(), 1u) << row.name;
        EXPECT_EQ(messages[0]["id"], "req-init-" + id) << row.name;
        EXPECT_EQ(errorKindOf(messages[0]), "operation-cancelled") << row.name;
        EXPECT_EQ(messages[0]["error"]["code"], -32001) << row.name;
        EXPECT_EQ(script->count("reportFailure:replayInvariant"), failures + 1) << row.name;
    }
    EXPECT_TRUE(CoreWire::sent("initialize").empty()) << "nothing reaches the core without a revision";
}

TEST_F(CoordinatorTest, WhileNotServingNothingIsReportedAndTheClientIsToldToTryAgain) {
    const Coordinator::Classification initialize{Coordinator::RequestKind::initialize, "req-init-1",
                                                 Coordinator::Method::companionInitialize, std::nullopt};
    // Before start and after stop the request never reaches the connection.
    make();
    EXPECT_EQ(drive(coordinator->handleRequest(nullptr, 4242, "{}", initialize)).has_value(), false) << "before start";
    startCoordinator();
    script->active = false;
    auto& c = client({writeStep(framed(initializeRequest("client-0001", allCapabilities()))), "f:1", "q"});
    EXPECT_TRUE(waitForReport(disconnected(c, "peer-closed"))) << "host inactive";
    const auto messages = messagesOf(c);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(errorKindOf(messages[0]), "operation-cancelled") << messages[0].dump();
    script->active = true;
    coordinator->stop();
    coordinator->stop();
    EXPECT_EQ(drive(coordinator->handleRequest(nullptr, 4242, "{}", initialize)).has_value(), false) << "after stop";
    EXPECT_EQ(script->count("reportFailure:replayInvariant"), 0u);
    EXPECT_EQ(script->count("currentFacts"), 0u);
    EXPECT_TRUE(CoreWire::sent("client_context").empty());
}

TEST_F(CoordinatorTest, AnErrorAnswerOfTheClassificationGoesOutWithoutTheHost) {
    startCoordinator();
    support::JSON foreign = support::JSON::parse(request("companion.getState", support::JSON::object(), 1));
    foreign["meta"]["ownerEpoch"] = "epoch-of-another-process";
    auto& c = client({writeStep(framed(initializeRequest("client-0001", allCapabilities()))), "f:1",
                      writeStep(framed(foreign.dump())), "f:2", "hold"});
    ASSERT_TRUE(pumpUntil([&] { return CoreWire::sent("classify").size() == 2; }));
    pumpFor(100ms);
    const auto messages = finish(c);
    ASSERT_EQ(messages.size(), 2u);
    const support::JSON* answer = answerTo(messages, "req-00000001");
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->contains("error")) << answer->dump();
    // Only the handshake asked the host anything.
    EXPECT_EQ(script->snapshot(),
              (std::vector<std::string>{"currentFacts", "clientContextDidChange", "catchUpState:7"}));
    EXPECT_TRUE(CoreWire::sent("begin").empty());
}

TEST_F(CoordinatorTest, AChangedClientContextIsConfirmedOnceWrittenAndAnUnchangedOneIsStillAnswered) {
    startCoordinator();
    const support::JSON version = {{"vexilAppVersion", "27.1.0"}};
    auto& c = client({writeStep(framed(initializeRequest("client-0001", allCapabilities()))), "f:1",
                      writeStep(framed(request("client.setContext", version, 1))), "f:2",
                      writeStep(framed(request("client.setContext", version, 2))), "f:3", "hold"});
    ASSERT_TRUE(pumpUntil([&] { return CoreWire::sent("begin").size() == 2; }));
    pumpFor(100ms);
    const auto messages = finish(c);
    ASSERT_EQ(messages.size(), 3u);
    for (const char* id : {"req-00000001", "req-00000002"}) {
        const support::JSON* answer = answerTo(messages, id);
        ASSERT_NE(answer, nullptr) << id;
        EXPECT_EQ((*answer)["result"], (support::JSON{{"accepted", true}})) << id;
    }
    EXPECT_EQ(script->count("clientEligibilityDidChange"), 1u) << "only the change, after its answer was written";
    EXPECT_FALSE(sawReport(disconnected(c, "response-unavailable")));
}

// The maintenance loop refreshes the contexts every pass; the owner is asked
// again only after a call that could have changed them reached it.
TEST_F(CoordinatorTest, ClientContextsAreReadAgainOnlyAfterACallThatCouldChangeThem) {
    startCoordinator();
    const auto reads = [] { return CoreWire::sent("client_context").size(); };
    ASSERT_TRUE(coordinator->refreshClientContext());
    ASSERT_EQ(reads(), 1u);
    ASSERT_TRUE(coordinator->refreshClientContext());
    EXPECT_EQ(reads(), 1u) << "nothing reached the owner in between";
    EXPECT_EQ(script->count("clientContextDidChange"), 1u);

    auto& c = client({writeStep(framed(initializeRequest("client-0001", allCapabilities()))), "f:1",
                      writeStep(framed(request("client.setContext", support::JSON{{"vexilAppVersion", "27.1.0"}}, 1))),
                      "f:2", "hold"});
    ASSERT_TRUE(pumpUntil([&] { return script->count("clientEligibilityDidChange") == 1; }));
    pumpFor(50ms);
    const std::size_t afterRequests = reads();
    EXPECT_GT(afterRequests, 1u);
    // The handshake's and the new version's observations, each told once.
    EXPECT_EQ(script->count("clientContextDidChange"), 3u);
    ASSERT_FALSE(script->observations.empty());
    EXPECT_EQ(script->observations.back().observedVexilAppVersions, std::vector<std::string>{"27.1.0"});
    ASSERT_TRUE(coordinator->refreshClientContext());
    ASSERT_TRUE(coordinator->refreshClientContext());
    EXPECT_EQ(reads(), afterRequests) << "settled again";
    finish(c);
}

// The core keeps at most 64 contexts. One seeding process leaves 63 behind
// (one per client id) and exits; then a 64th client is served without any
// probe, and the next one retires the contexts of the process that is gone.
TEST_F(CoordinatorTest, DeadPeersContextsAreRetiredOnlyFrom64RetainedContexts) {
    startCoordinator();
    std::vector<std::string> steps;
    for (int i = 1; i <= 63; ++i) {
        if (i > 1) steps.push_back("c");
        steps.push_back(writeStep(framed(initializeRequest("seed-client-" + std::to_string(i), allCapabilities()))));
        steps.push_back("f:" + std::to_string(i));
    }
    steps.push_back("q");
    auto& seeding = client(steps);
    ASSERT_TRUE(pumpUntil([&] { return seeding.exited(); }, std::chrono::milliseconds(60000)));
    ASSERT_EQ(framesIn(seeding.received()).size(), 63u) << "exit " << seeding.exitStatus();
    const std::uint32_t seedPID = seeding.peer();
    ASSERT_TRUE(waitForReport(disconnected(seeding, "peer-closed")));

    struct Row {
        const char* name;
        std::int64_t retainedBefore;
        std::vector<support::JSON> retired;
        std::int64_t retainedAfter;
    };
    const std::vector<Row> rows = {
        {"63 retained: no probe", 63, {}, 64},
        {"64 retained: the gone process's contexts",
         64,
         {support::JSON{{"dead_peers", support::JSON::array(
                                           {support::JSON{{"observationRevision", 63}, {"peerProcessId", seedPID}}})}}},
         2},
    };
    int n = 0;
    for (const auto& row : rows) {
        ASSERT_FALSE(script->observations.empty());
        EXPECT_EQ(script->observations.back().retainedClientCount, row.retainedBefore) << row.name;
        auto& c = client({writeStep(framed(initializeRequest("late-client-" + std::to_string(++n), allCapabilities()))),
                          "f:1", "hold"});
        ASSERT_TRUE(waitForReport(completed(c))) << row.name;
        ASSERT_TRUE(pumpUntil([&] { return script->count("catchUpState:7") == static_cast<std::size_t>(63 + n); }));
        EXPECT_EQ(CoreWire::sent("retire_client_contexts"), row.retired) << row.name;
        EXPECT_EQ(script->observations.back().retainedClientCount, row.retainedAfter) << row.name;
    }
    EXPECT_EQ(script->count("reportFailure:replayInvariant"), 0u);
}

TEST(CoordinatorPeers, OnlyAProcessThatIsGoneCountsAsDead) {
    pid_t child = 0;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto gone = static_cast<std::uint32_t>(child);
    const auto self = static_cast<std::uint32_t>(::getpid());
    struct Row {
        const char* name;
        std::vector<Coordinator::ClientContextPeer> peers;
        std::vector<Coordinator::ClientContextPeer> dead;
    };
    const std::vector<Row> rows = {
        {"pid 0 is never dead", {{0, 1}}, {}},
        {"a living process", {{self, 2}}, {}},
        {"a reaped process", {{gone, 3}}, {{gone, 3}}},
        {"beyond the signed range (never a process group)", {{4294967295u, 4}}, {}},
        {"in the order observed", {{gone, 5}, {self, 6}, {0, 7}, {gone, 8}}, {{gone, 5}, {gone, 8}}},
    };
    for (const auto& row : rows) EXPECT_EQ(Coordinator::deadPeers(row.peers), row.dead) << row.name;
}

}  // namespace norvalis::app::control_transport::transport_test
