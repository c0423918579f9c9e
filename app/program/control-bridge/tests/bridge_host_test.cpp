// The coordinator's host callbacks and the control facts, on a bridge with
// the real coordinator and core owner, and a real client on the socket.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "client_process.hpp"
#include "control_diagnostic_log.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/observability/file_logger.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::control_bridge {
namespace {

using namespace control_bridge_test;
using namespace std::chrono_literals;
using control_transport::transport_test::ClientProcess;
using control_transport::transport_test::framed;
using control_transport::transport_test::framesIn;
using control_transport::transport_test::writeStep;
using FactsResult = std::expected<support::JSON, control_transport::ControlError>;
using Stage = Bridge::Coordinator::FailureStage;

// Keeps what is logged in memory, so that a test can compare it. The bridge may log while a test
// is reading, so both sides go through the one mutex.
class HostLogRecorder final : public observability::Logger {
public:
    // A call without metadata is stored with an empty map, so a test compares plain maps and never
    // has to unwrap an optional. The lock is held for the whole body, which is sound because the
    // body has no suspension point between taking and releasing it.
    runtime::Async<void> log(observability::LogLevel level, std::string message,
                             std::optional<observability::LogMetadata> metadata) override {
        std::lock_guard hold(lock_);
        lines_.push_back({level, std::move(message), metadata.value_or(observability::LogMetadata{})});
        co_return;
    }
    struct Line {
        observability::LogLevel level;
        std::string message;
        observability::LogMetadata metadata;
    };
    // Gives out a copy made under the lock. A reference would let a later push_back reallocate the
    // vector while the caller still walks it.
    std::vector<Line> lines() {
        std::lock_guard hold(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<Line> lines_;
};

// Adds to the bridge fixture two lists of reported failures, the message builders for a socket
// client, and shortcuts that run the bridge's coroutines to their end. The lists belong to the
// test and not to one bridge: a test that makes several bridges collects from all of them and has
// to clear the lists itself.
class HostTest : public BridgeFixture {
protected:
    // Makes a bridge whose failures land in the two lists below. The adjustment runs after the
    // request failure observer is installed, so it sees the finished hooks and could replace that
    // observer; the failure capture sits in the environment, out of its reach. A bridge that
    // cannot be made is recorded as a test failure and returned as null, so callers assert on the
    // pointer before they use it.
    std::shared_ptr<Bridge> makeObserved(std::function<void(Bridge::Hooks&)> adjust = {}) {
        auto configured = configuration();
        configured.hooks.bridgeRequestFailureObserver =
            [this](observability::CrashReportVelmoraNorvalisBridgeRequestFailureKind kind) {
                requestFailures.push_back(kind);
            };
        if (adjust) adjust(configured.hooks);
        auto environmentOfTest = environment();
        environmentOfTest.captureFailure = [this](observability::CrashReportVelmoraNorvalisFailure failure) {
            failures.push_back(failure);
        };
        auto made = make(configured, environmentOfTest);
        // EXPECT and not ASSERT: the fatal form returns without a value, which a function with a
        // return type cannot do.
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }
    // Runs one gathering of the control facts to its end. Without a snapshot the gathering asks
    // the service for one; with a snapshot it uses that and leaves the service alone.
    FactsResult facts(const std::shared_ptr<Bridge>& bridge,
                      std::optional<capture_state::CaptureSnapshot> snapshot = std::nullopt) {
        return drive(TestAccess::facts(*bridge).controlFacts(std::move(snapshot)));
    }
    // The server admits requests against its own (virtual) wall clock.
    std::uint64_t wallMillis() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count());
    }
    // Builds a request as a negotiated client sends it. The time and the owner epoch are read when
    // the text is built, so build it for the bridge that will receive it and close to the moment
    // of sending.
    std::string requestOf(const std::shared_ptr<Bridge>& bridge, const std::string& method, int sequence,
                          const std::string& clientID = "client-0001") {
        std::string id = std::to_string(sequence);
        // The sequence is padded to eight digits: 1 becomes "req-00000001", the id the tests look
        // for in the answers. A sequence of more than eight digits would make the subtraction wrap
        // around, so keep it shorter.
        support::JSON message = {{"id", "req-" + std::string(8 - id.size(), '0') + id},
                                 {"jsonrpc", "2.0"},
                                 {"meta",
                                  {{"clientId", clientID},
                                   {"issuedAtMillis", wallMillis()},
                                   {"ownerEpoch", bridge->epoch()},
                                   {"sequence", sequence}}},
                                 {"method", method},
                                 {"params", support::JSON::object()}};
        return message.dump();
    }
    // Builds the first message of a connection, under the fixed id "req-init". By default it asks
    // for each capability in the contract; a shorter list makes a client that goes without some of
    // them.
    static std::string initializeRequest(
        const std::string& clientID = "client-0001",
        std::vector<std::string> capabilities = companion_contract::companion_control_v2_contract::capabilities()) {
        support::JSON message = {{"id", "req-init"},
                                 {"jsonrpc", "2.0"},
                                 {"method", "companion.initialize"},
                                 {"params",
                                  {{"client", {{"id", clientID}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
                                   {"protocolVersion", 2},
                                   {"requestedCapabilities", capabilities}}}};
        return message.dump();
    }
    // Lets a held client go, waits until its process has ended, and parses what it received in the
    // order it came. Waiting for the exit first means that the output is complete when it is split
    // into frames. If the client does not exit, the test is marked failed and the frames received
    // so far are still returned.
    std::vector<support::JSON> messagesOf(ClientProcess& client) {
        client.releaseHold();
        EXPECT_TRUE(pumpUntil([&] { return client.exited(); }));
        std::vector<support::JSON> out;
        for (const auto& frame : framesIn(client.received())) out.push_back(support::JSON::parse(frame));
        return out;
    }

    // Both lists keep the order of the reports, and an entry is added for each call, repeats
    // included, so their sizes tell how often something was reported.
    std::vector<observability::CrashReportVelmoraNorvalisFailure> failures;
    std::vector<observability::CrashReportVelmoraNorvalisBridgeRequestFailureKind> requestFailures;
};

// The common starting point: both permissions granted and startup recovery finished, with the rest
// at its defaults, which read as idle with no session. Tests change single fields of it, so a
// difference in the answer comes from that field.
capture_state::CaptureSnapshot readySnapshot() {
    capture_state::CaptureSnapshot snapshot;
    snapshot.microphone = capture_state::CapturePermissionState::granted;
    snapshot.systemAudio = capture_state::CapturePermissionState::granted;
    snapshot.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
    return snapshot;
}

// Runs a table of small changes to the ready snapshot through the facts. A row lists just the keys
// it is about; the others are not compared for that row.
TEST_F(HostTest, TheFactsDescribeTheSnapshotPermissionsReadinessAndFence) {
    struct Row {
        const char* name;
        std::function<void(capture_state::CaptureSnapshot&)> change;
        bool awaitingBootstrap;
        support::JSON expected;  // the keys checked
    };
    const std::vector<Row> rows = {
        {"ready and idle",
         [](capture_state::CaptureSnapshot&) {},
         false,
         {{"status", "idle"},
          {"microphone", "granted"},
          {"systemAudio", "granted"},
          {"ownerReady", true},
          {"updateFenced", false},
          {"sessionId", nullptr},
          {"startedAt", nullptr}}},
        {"system audio still to be validated",
         [](capture_state::CaptureSnapshot& s) {
             // A grant that still has to be validated is reported as notDetermined, not as
             // granted. The microphone is denied in the same row to show that the flag leaves the
             // other permission's answer as it is.
             s.systemAudioRequiresValidation = true;
             s.microphone = capture_state::CapturePermissionState::denied;
         },
         false,
         {{"microphone", "denied"}, {"systemAudio", "notDetermined"}}},
        {"validation pending on a denied grant keeps its word",
         [](capture_state::CaptureSnapshot& s) {
             // The flag weakens a grant only: a denied permission is already final, and the answer
             // must go on saying so.
             s.systemAudioRequiresValidation = true;
             s.systemAudio = capture_state::CapturePermissionState::denied;
         },
         false,
         {{"systemAudio", "denied"}}},
        {"still recovering",
         [](capture_state::CaptureSnapshot& s) {
             // The owner counts as ready only when recovery has finished and the database
             // bootstrap is no longer awaited. This row breaks the first condition, and the next
             // row breaks the second.
             s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::recovering;
         },
         false,
         {{"ownerReady", false}}},
        {"awaiting the database bootstrap", [](capture_state::CaptureSnapshot&) {}, true, {{"ownerReady", false}}},
        {"admission fenced",
         [](capture_state::CaptureSnapshot& s) { s.admissionFenced = true; },
         false,
         {{"updateFenced", true}}},
        {"recording",
         [](capture_state::CaptureSnapshot& s) {
             s.status = recording_contract::RecordingNativeStatus::recording;
             s.sessionID = "session-1";
             s.startedAt = "2026-01-02T03:04:05.000Z";
         },
         false,
         {{"status", "recording"}, {"sessionId", "session-1"}, {"startedAt", "2026-01-02T03:04:05.000Z"}}},
    };
    auto bridge = makeObserved();
    ASSERT_TRUE(bridge);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh snapshot for each row, so that one row's change cannot carry over into the next.
        service->nextSnapshot = readySnapshot();
        row.change(service->nextSnapshot);
        // This flag lives on the service and not in the snapshot, so it is written for each row;
        // otherwise the one row that sets it would leave the later ones not ready.
        service->awaitingBootstrap = row.awaitingBootstrap;
        const auto answered = facts(bridge);
        ASSERT_TRUE(answered.has_value()) << answered.error().message;
        for (const auto& [key, value] : row.expected.items()) EXPECT_EQ((*answered)[key], value) << key;
        // These hold whatever the row changed: no policy blocks a start, and without a signed-in
        // account the fingerprint is null, while the eligibility cache is still an object.
        EXPECT_EQ((*answered)["clientPolicyBlocksStart"], false);
        EXPECT_EQ((*answered)["accountScopeFingerprint"], nullptr);
        EXPECT_TRUE((*answered)["norvalisEligibilityCache"].is_object());
        EXPECT_EQ((*answered)["norvalisEligibilityCache"]["appVersion"], "1.0.0");
    }
}

// Covers both sources of the snapshot, and then the revision before and after a first publication.
TEST_F(HostTest, AGivenSnapshotIsUsedAndTheRevisionIsTheLargerOfRevisionAndSequence) {
    auto bridge = makeObserved();
    ASSERT_TRUE(bridge);
    auto given = readySnapshot();
    given.status = recording_contract::RecordingNativeStatus::stopping;
    // Counts the service's calls of all kinds, so an unchanged number below shows that a given
    // snapshot makes the gathering skip the service entirely.
    const auto before = service->calls().size();
    auto answered = facts(bridge, given);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ((*answered)["status"], "stopping");
    EXPECT_EQ(service->calls().size(), before) << "no snapshot taken";
    EXPECT_EQ((*answered)["revision"], 0);

    service->nextSnapshot = readySnapshot();
    // One authoritative write moves the publication counters off zero; until then the facts carry
    // revision 0.
    ASSERT_TRUE(drive(TestAccess::publication(*bridge).writeAuthoritativeState(statePayload("idle"))).has_value());
    answered = facts(bridge);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ((*answered)["revision"], std::max(TestAccess::publication(*bridge).statePublicationRevision(),
                                                TestAccess::publication(*bridge).nextStatePublicationSequence()));
    // Without this the comparison above would also hold with both counters still at zero, and
    // would prove nothing about the write.
    EXPECT_GE((*answered)["revision"].get<std::uint64_t>(), 1u);
}

// Facts are valid only if nothing was published while they were gathered. The service's hook
// publishes in the middle of a snapshot, which makes that attempt stale and forces another. With
// two publications the first two attempts are lost and the third succeeds; with three, the third
// is lost as well and the gathering gives up.
TEST_F(HostTest, APublicationDuringGatheringRetakesTheSnapshotAtMostThreeTimes) {
    struct Row {
        int publications;
        bool answered;
    };
    for (const Row row : {Row{1, true}, Row{2, true}, Row{3, false}, Row{5, false}}) {
        SCOPED_TRACE(row.publications);
        auto bridge = makeObserved();
        ASSERT_TRUE(bridge);
        auto left = std::make_shared<int>(row.publications);
        // The hook is stored in the service, so a strong pointer here would keep the bridge alive
        // for as long as the hook is set.
        std::weak_ptr<Bridge> weak = bridge;
        service->nextSnapshot = readySnapshot();
        service->duringSnapshot = [left, weak]() -> runtime::Async<void> {
            auto current = weak.lock();
            // Once the planned publications are used up the hook does nothing, and the attempt
            // that meets it in this state can finish.
            if (!current || *left == 0) co_return;
            --*left;
            auto writing = TestAccess::publication(*current).writeAuthoritativeState(statePayload("idle"));
            co_await std::move(writing);
        };
        const auto snapshotsBefore = service->calls().size();
        const auto answered = facts(bridge);
        // Cleared only after the gathering has ended: a coroutine lambda reaches its captures
        // through the lambda object, which must therefore outlive the run.
        service->duringSnapshot = nullptr;
        EXPECT_EQ(answered.has_value(), row.answered);
        if (!row.answered) {
            EXPECT_EQ(answered.error().message, "control state was superseded");
            // Three attempts is the limit and not a minimum: with five planned publications the
            // gathering also stops after three, and two are left unused.
            EXPECT_EQ(service->calls().size() - snapshotsBefore, 3u);
        } else {
            // One attempt is lost for each publication and one more succeeds: 1 publication takes
            // 2 snapshots, and 2 take 3.
            EXPECT_EQ(service->calls().size() - snapshotsBefore, static_cast<std::size_t>(row.publications + 1));
        }
        bridge->stop();
    }
}

// The two conditions are refused with different messages, so the order counts: the descriptor is
// removed while the bridge still runs, and only then is the bridge stopped. A running bridge
// without its descriptor already answers as a stopped one.
TEST_F(HostTest, FactsOfAStoppedBridgeOrALostDescriptorAreRefused) {
    auto bridge = makeObserved();
    ASSERT_TRUE(bridge);
    std::filesystem::remove(bridge->descriptorURL());
    auto answered = facts(bridge);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().message, "control bridge stopped");
    bridge->stop();
    answered = facts(bridge);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().message, "control state was superseded");
}

// Pins how the signed clock hook becomes the host's unsigned time.
TEST_F(HostTest, TheClockIsNeverAnsweredBelowOne) {
    struct Row {
        std::int64_t now;
        std::uint64_t answered;
    };
    // Shared with the hook, so the loop moves the time of one bridge instead of making a bridge
    // for each value.
    auto value = std::make_shared<std::int64_t>(0);
    auto bridge = makeObserved([value](Bridge::Hooks& hooks) { hooks.currentTimeMillis = [value] { return *value; }; });
    ASSERT_TRUE(bridge);
    const auto host = TestAccess::host(*bridge).makeHost();
    for (const Row row : {Row{-5, 0}, Row{0, 0}, Row{1, 1}, Row{1765000000000, 1765000000000}}) {
        *value = row.now;
        // Readings of zero or less come out as 0. A plain cast would turn -5 into
        // 18446744073709551615 - 4, a time far in the future. From 1 upward the reading passes
        // through unchanged.
        EXPECT_EQ(host.nowMillis(), row.answered) << row.now;
    }
}

// A client names the last revision it knows, and the host publishes again only if that lies below
// the current sequence. Whether it published is seen from the snapshots taken.
TEST_F(HostTest, CatchUpPublishesOnlyForAClientBehindTheSequence) {
    auto bridge = makeObserved();
    ASSERT_TRUE(bridge);
    service->nextSnapshot = readySnapshot();
    ASSERT_TRUE(drive(TestAccess::publication(*bridge).writeAuthoritativeState(statePayload("idle"))).has_value());
    const auto host = TestAccess::host(*bridge).makeHost();
    const std::uint64_t sequence = TestAccess::publication(*bridge).nextStatePublicationSequence();
    // The test later asks with one less than the sequence; at zero that unsigned subtraction would
    // wrap to the largest value, and the client would look far ahead instead of behind.
    ASSERT_GE(sequence, 1u);
    auto catchUp = [&](std::uint64_t revision) {
        // Turns a task without a value into one that yields true, so that the expectation shows it
        // ran to its end. The task is passed as a parameter and not captured, so the coroutine's
        // own frame owns it.
        auto wrapped = [](runtime::Async<void> inner) -> runtime::Async<bool> {
            co_await std::move(inner);
            co_return true;
        };
        EXPECT_TRUE(drive(wrapped(host.catchUpState(revision))));
    };
    auto snapshots = [&] {
        const auto calls = service->calls();
        return std::count(calls.begin(), calls.end(), "snapshot");
    };
    const auto before = snapshots();
    catchUp(sequence);
    catchUp(sequence + 7);
    EXPECT_EQ(snapshots(), before) << "a client at or past the sequence gets nothing";
    // One behind is enough: a single snapshot is taken and the sequence moves on, so the client
    // receives something newer than what it has.
    catchUp(sequence - 1);
    EXPECT_EQ(snapshots(), before + 1);
    EXPECT_GT(TestAccess::publication(*bridge).nextStatePublicationSequence(), sequence);
}

// Reports stages directly through the host and checks both channels. A failed descriptor or state
// publication counts as a state write, which a bridge reports once; replay, listener, bind and
// cleanup failures count as request failures, which are reported each time and also reach the
// request observer.
TEST_F(HostTest, FailuresAreRoutedByStage) {
    struct Row {
        std::vector<Stage> stages;
        std::vector<observability::CrashReportVelmoraNorvalisFailure> failures;
        std::size_t requestFailures;
    };
    using F = observability::CrashReportVelmoraNorvalisFailure;
    // The last row shows both rules at once: the state publication is reported, the cleanup is
    // reported as a request failure, and the descriptor publication adds nothing, because this
    // bridge has already reported a state write. The row before it shows two request failures
    // reported twice.
    const std::vector<Row> rows = {
        {{Stage::descriptorPublication}, {F::bridgeStateWrite}, 0},
        {{Stage::statePublication, Stage::stateTransportUnavailable}, {F::bridgeStateWrite}, 0},
        {{Stage::replayInvariant}, {F::bridgeRequest}, 1},
        {{Stage::listener, Stage::bind}, {F::bridgeRequest, F::bridgeRequest}, 2},
        {{Stage::statePublication, Stage::descriptorCleanup, Stage::descriptorPublication},
         {F::bridgeStateWrite, F::bridgeRequest},
         1},
    };
    for (const auto& row : rows) {
        // A new bridge for each row, because the memory of an earlier state write belongs to the
        // bridge and would swallow the first report of the next row.
        auto bridge = makeObserved();
        ASSERT_TRUE(bridge);
        // Cleared after the bridge is made, so that nothing reported during its start is counted
        // for the row.
        failures.clear();
        requestFailures.clear();
        const auto host = TestAccess::host(*bridge).makeHost();
        for (const auto stage : row.stages) host.reportFailure(stage);
        EXPECT_EQ(failures, row.failures);
        EXPECT_EQ(requestFailures.size(), row.requestFailures);
        for (const auto kind : requestFailures) {
            EXPECT_EQ(kind, observability::CrashReportVelmoraNorvalisBridgeRequestFailureKind::responseWrite);
        }
        bridge->stop();
    }
}

// A report made on a foreign thread reaches the logger only as the test pumps the executor, and a
// bridge without a logger drops it.
TEST_F(HostTest, ADiagnosticIsLoggedOnTheMainExecutorOnlyWithALogger) {
    auto logger = std::make_shared<HostLogRecorder>();
    auto bridge = makeObserved([logger](Bridge::Hooks& hooks) { hooks.overlayDiagnosticsLogger = logger; });
    ASSERT_TRUE(bridge);
    const auto host = TestAccess::host(*bridge).makeHost();
    // The listener's own events come first; only what follows is ours.
    pumpFor(20ms);
    const auto before = logger->lines().size();
    // From another thread, as the server's queue calls it.
    std::thread([&] {
        host.reportDiagnostic("connection", "disconnected", std::string("peer-closed"), 4242u);
        host.reportDiagnostic("initialize", "completed", std::nullopt, std::nullopt);
    }).join();
    // Fatal on failure, since the code below indexes both lines. The two reports must also arrive
    // in the order in which they were made.
    ASSERT_TRUE(pumpUntil([&] { return logger->lines().size() == before + 2; }));
    auto lines = logger->lines();
    // Removes the lines that were there before the reports, so that index 0 is the first of ours.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lines[0].message, "velmora-norvalis-control:event");
    EXPECT_EQ(lines[0].level, observability::LogLevel::info);
    // The optional parts appear only when they were given, and the process id becomes text: 4242
    // is logged as "4242". The second report has neither part and carries just two keys.
    EXPECT_EQ(
        lines[0].metadata,
        (observability::LogMetadata{
            {"stage", "connection"}, {"outcome", "disconnected"}, {"reason", "peer-closed"}, {"peerPid", "4242"}}));
    EXPECT_EQ(lines[1].metadata, (observability::LogMetadata{{"stage", "initialize"}, {"outcome", "completed"}}));

    auto quiet = makeObserved();
    ASSERT_TRUE(quiet);
    TestAccess::host(*quiet).makeHost().reportDiagnostic("connection", "accepted", std::nullopt, 1u);
    // Waits although nothing is expected, since a line sent by mistake would need the executor to
    // run before it could show up.
    pumpFor(20ms);
    EXPECT_EQ(logger->lines().size(), before + 2);
}

// A companion that reconnects in a loop makes the server report diagnostics
// faster than the log file takes lines. While the file stands still, those
// that find the backlog full are counted, and the count is written in one
// line after the last of the others; none is lost without a count.
TEST_F(HostTest, DiagnosticsBeyondTheLogsBacklogAreCountedInOneLine) {
    // The file logger's queue runs only when the test runs it. Made first, so
    // that it goes after everything that holds the logger.
    testing::ManualExecutor fileQueue;
    const std::string path = (std::filesystem::path(root.path()) / "Logs" / "velmora-norvalis.log").string();
    // The logger writes through the manual queue, so its lines stay pending until the test runs
    // that queue. This is how the file is made to stand still.
    auto logger = std::make_shared<observability::FileLogger>(
        path, support::norvalis_private_filesystem::defaultFileManager(), 5242880, *clock, fileQueue.executor());
    auto bridge = makeObserved([logger](Bridge::Hooks& hooks) { hooks.overlayDiagnosticsLogger = logger; });
    ASSERT_TRUE(bridge);
    const auto host = TestAccess::host(*bridge).makeHost();
    pumpFor(20ms);

    // Twice the bound, so that even an empty backlog can take no more than half of the reports and
    // at least the other half has to be counted.
    constexpr std::uint32_t reported = 2 * ControlDiagnosticLog::maximumWaiting;
    // From another thread, as the server's queue calls it.
    std::thread([&] {
        // The process ids run from 1 without gaps or repeats, so each doubles as the number of its
        // report, and the order can be read back from the file.
        for (std::uint32_t pid = 1; pid <= reported; ++pid)
            host.reportDiagnostic("connection", "accepted", std::nullopt, pid);
    }).join();
    // Pumps the main executor while the file's queue still stands, so the reports meet a backlog
    // that is not being emptied.
    pumpFor(20ms);
    const auto text = [&] { return testing::readFile(path).value_or(""); };
    // From here both sides run in turn: the file's queue writes what it holds, and the pump lets
    // the bridge hand over the next line. The count comes after the waiting lines, so seeing it
    // means that they are in the file.
    ASSERT_TRUE(pumpUntil([&] {
        fileQueue.runUntilIdle();
        return text().find(R"("outcome":"dropped")") != std::string::npos;
    })) << text();

    std::istringstream lines(text());
    std::uint32_t lastPid = 0;
    std::uint32_t written = 0;
    std::optional<std::uint32_t> counted;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // Two kinds of line matter, the accepted reports and the count of dropped ones. Others,
        // such as the listener's own events, match neither pattern and are passed over.
        if (std::regex_search(
                line, match,
                std::regex(
                    R"re(\[INFO\] velmora-norvalis-control:event \{"outcome":"accepted","peerPid":"(\d+)","stage":"connection"\})re"))) {
            EXPECT_FALSE(counted) << "a diagnostic written after the count: " << line;
            const auto pid = static_cast<std::uint32_t>(std::stoul(match[1]));
            // Strictly greater rules out both a swapped order and a line written twice. Gaps are
            // allowed, because dropped reports leave them.
            EXPECT_GT(pid, lastPid) << "out of order";
            lastPid = pid;
            ++written;
        } else if (
            std::regex_search(
                line, match,
                std::regex(
                    R"re(\[WARN\] velmora-norvalis-control:event \{"count":"(\d+)","outcome":"dropped","stage":"diagnostics"\})re"))) {
            EXPECT_FALSE(counted) << "a second count";
            counted = static_cast<std::uint32_t>(std::stoul(match[1]));
        }
    }
    ASSERT_TRUE(counted) << text();
    // An upper bound only; the sum below is the exact check. If the backlog took N of the 2N
    // reports, the count has to say N, and a report that vanished uncounted would leave the sum
    // short.
    EXPECT_LE(written, ControlDiagnosticLog::maximumWaiting) << "the backlog held more than its bound";
    EXPECT_EQ(written + *counted, reported) << text();

    // The server's last report is its listener's end: once that is written,
    // nothing waits for the file's queue any more.
    bridge->stop();
    // The fixture keeps its own reference to the bridges it made, so both that one and the local
    // one have to go before the bridge can be destroyed.
    bridges.clear();
    bridge.reset();
    // The local queue has to outlive the logger's last use of it, so the test runs both executors
    // until the listener's closing line is in the file.
    EXPECT_TRUE(pumpUntil([&] {
        fileQueue.runUntilIdle();
        return text().find(R"({"outcome":"stopped","stage":"listener"})") != std::string::npos;
    })) << text();
    pumpFor(20ms);
}

// The host callbacks can outlive the bridge they were made from. Each one called here must then
// give an answer of its own kind, without reaching into the bridge.
TEST_F(HostTest, AGoneBridgeAnswersEveryCallbackNeutrally) {
    auto bridge = makeObserved();
    ASSERT_TRUE(bridge);
    const auto host = TestAccess::host(*bridge).makeHost();
    bridge->stop();
    // Stopping alone would leave the object alive through the fixture's reference and the local
    // one; with both dropped, the callbacks find no bridge.
    bridges.clear();
    bridge.reset();
    pumpFor(20ms);
    EXPECT_FALSE(host.isActive());
    EXPECT_EQ(host.nowMillis(), 0u);
    const auto execution =
        drive(host.execute(TestAccess::method("companion.getState"), support::JSON::object(), "claim", false));
    // A dispatch still answers in its usual form: no result, and an error kind that a client
    // already knows how to read.
    EXPECT_FALSE(execution.result.has_value());
    EXPECT_EQ(execution.errorKind, std::optional<std::string>("operation-cancelled"));
    const auto gatheredFacts = drive(host.currentFacts());
    ASSERT_FALSE(gatheredFacts.has_value());
    EXPECT_EQ(gatheredFacts.error().message, "control bridge stopped");
    const auto account = drive(host.currentAccount());
    ASSERT_FALSE(account.has_value());
    EXPECT_EQ(account.error().message, "control bridge stopped");
    EXPECT_FALSE(drive(host.currentEligibilityCache()).has_value());
    // For these the neutral answer is an empty list or false: no workspace changes, no update
    // staged and none committed.
    EXPECT_TRUE(drive(host.workspaceChanges("a")).empty());
    EXPECT_FALSE(drive(host.markUpdateStaged({})));
    EXPECT_FALSE(drive(host.commitUpdate({})));
}

// Two levels of absence must be told apart. An answer that holds no account means signed out; a
// refusal means that the bridge could not vouch for any answer, as when its descriptor is gone.
TEST_F(HostTest, TheAccountIsAnsweredOnlyWhileTheDescriptorIsOurs) {
    auto bridge = makeObserved();
    ASSERT_TRUE(bridge);
    const auto host = TestAccess::host(*bridge).makeHost();
    auto account = drive(host.currentAccount());
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(*account, std::nullopt) << "signed out without a headless runtime";
    std::filesystem::remove(bridge->descriptorURL());
    account = drive(host.currentAccount());
    ASSERT_FALSE(account.has_value());
    EXPECT_EQ(account.error().message, "control bridge stopped");
}

// Goes the whole way from a child process through the socket to the core, and compares the answer
// with a projection of facts gathered directly.
TEST_F(HostTest, ARealClientIsInitializedAndItsStateRequestAnsweredWithTheCoresProjection) {
    auto logger = std::make_shared<HostLogRecorder>();
    // The bridge and the server read one wall clock, as in the application.
    auto bridge = makeObserved([this, logger](Bridge::Hooks& hooks) {
        hooks.currentTimeMillis = [this] { return static_cast<std::int64_t>(wallMillis()); };
    });
    ASSERT_TRUE(bridge);
    service->nextSnapshot = readySnapshot();
    ClientProcess client(bridge->liveControlCoordinator()->endpoint(), root / "client-output",
                         {writeStep(framed(initializeRequest())), "f:1",
                          writeStep(framed(requestOf(bridge, "companion.getState", 1))), "f:2", "q"});
    const bool answered = pumpUntil([&] { return client.exited(); }, 5000ms);
    // A client that hangs would outlive the test. Stopping the bridge ends its connection, so the
    // process can exit and be waited for before the test gives up.
    if (!answered) bridge->stop();
    pumpUntil([&] { return client.exited(); });
    ASSERT_TRUE(answered);
    // Gathered before the stop below, because a stopped bridge refuses its facts. Nothing is
    // published between the client's request and this call, so both see the same revision.
    const auto expectedFacts = facts(bridge);
    ASSERT_TRUE(expectedFacts.has_value());
    auto projected = bridge->liveControlCoordinator()->authority()->projectState(*expectedFacts);
    ASSERT_TRUE(projected.has_value());
    bridge->stop();
    const auto messages = messagesOf(client);
    ASSERT_GE(messages.size(), 2u);
    const support::JSON* initialized = nullptr;
    const support::JSON* state = nullptr;
    // The answers are found by their ids and not by position, since the server may send
    // notifications among them.
    for (const auto& message : messages) {
        if (message.value("id", std::string()) == "req-init") initialized = &message;
        if (message.value("id", std::string()) == "req-00000001") state = &message;
    }
    ASSERT_NE(initialized, nullptr);
    EXPECT_TRUE(initialized->contains("result")) << initialized->dump();
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(state->contains("result")) << state->dump();
    // The core adds the connection's own eligibility to what it projected.
    support::JSON result = (*state)["result"];
    EXPECT_TRUE(result.contains("norvalisEligibility"));
    // The direct projection knows no connection and so lacks this key. With it removed, the rest
    // must be equal in full.
    result.erase("norvalisEligibility");
    EXPECT_EQ(result, *projected);
}

// A state request gathers its facts anew: a permission change and another
// account's sign-in between two requests are both in the second answer,
// which is the core's projection of the facts as they are then.
TEST_F(HostTest, AStateRequestAnswersTheStateAsItIsWhenItIsAsked) {
    auto cache = openedCache('a');
    auto configured = configuration();
    configured.hooks.currentTimeMillis = [this] { return static_cast<std::int64_t>(wallMillis()); };
    configured.headlessRuntime = headlessRuntime(cache);
    auto made = make(configured, environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    auto stopping = stopFirst(bridge);
    service->nextSnapshot = readySnapshot();
    // Runs a new client process for each call, with its own id and output directory, so sequence 1
    // is the first request of that client again. If no answer came it returns an empty value, on
    // which the caller's check for a result fails.
    const auto stateAnswer = [&](const std::string& clientID) -> support::JSON {
        ClientProcess client(bridge->liveControlCoordinator()->endpoint(), root / ("output-" + clientID),
                             {writeStep(framed(initializeRequest(clientID))), "f:1",
                              writeStep(framed(requestOf(bridge, "companion.getState", 1, clientID))), "f:2", "q"});
        EXPECT_TRUE(pumpUntil([&] { return client.exited(); }, 5000ms));
        for (const auto& message : messagesOf(client)) {
            if (message.value("id", std::string()) == "req-00000001") return message;
        }
        return support::JSON();
    };
    // Projects the facts as they are at the moment of the call, so it has to run after the
    // matching answer and before the next change.
    const auto projectionNow = [&] {
        const auto current = facts(bridge);
        EXPECT_TRUE(current.has_value());
        auto projected = bridge->liveControlCoordinator()->authority()->projectState(current.value_or(support::JSON()));
        EXPECT_TRUE(projected.has_value());
        return projected.value_or(support::JSON());
    };

    const support::JSON first = stateAnswer("client-0001");
    ASSERT_TRUE(first.contains("result")) << first.dump();
    const support::JSON before = projectionNow();

    capture_state::CaptureSnapshot denied = readySnapshot();
    denied.microphone = capture_state::CapturePermissionState::denied;
    // The two changes come by separate ways, one through the service's snapshot and one through
    // the account cache, so an answer that reuses either old source would differ from the later
    // projection.
    service->nextSnapshot = denied;
    signInTo(*cache, 'b');
    const support::JSON second = stateAnswer("client-0002");
    ASSERT_TRUE(second.contains("result")) << second.dump();
    const support::JSON after = projectionNow();

    // If both projections were equal, a stale second answer would pass the comparison below
    // unnoticed.
    ASSERT_NE(before, after) << "the change shows in the projection";
    for (const auto& [answer, expected] : {std::pair{first, before}, std::pair{second, after}}) {
        // The core adds the connection's own eligibility to what it projected.
        support::JSON result = answer["result"];
        EXPECT_TRUE(result.contains("norvalisEligibility")) << result.dump();
        result.erase("norvalisEligibility");
        EXPECT_EQ(result, expected);
    }
}

// Every text anywhere in a message's keys, so that a protected id cannot hide
// in a nested object.
bool mentions(const support::JSON& value, const std::string& needle) {
    // Compares whole texts and not parts: "meeting-77" is found as a value of its own, but not
    // inside a longer sentence. Numbers, booleans and null hold no text and fall through to false.
    if (value.is_string()) return value.get<std::string>() == needle;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            // Checks the key as well as its value, so {"a": [{"completedMeetingId": "x"}]} is
            // found by the name alone, whatever the id is.
            if (key == needle || mentions(member, needle)) return true;
        }
    }
    if (value.is_array()) {
        for (const auto& member : value) {
            if (mentions(member, needle)) return true;
        }
    }
    return false;
}

// Two clients that differ only in one capability watch the same change. Each must hear of it once,
// and only the one with the capability may see the eligibility part.
TEST_F(HostTest, AStateWriteReachesEveryClientOnceAndNoProtectedIdReachesAny) {
    auto bridge = makeObserved([this](Bridge::Hooks& hooks) {
        hooks.currentTimeMillis = [this] { return static_cast<std::int64_t>(wallMillis()); };
    });
    ASSERT_TRUE(bridge);
    // A delivered recording: the capture payload names its meeting.
    capture_state::CaptureSnapshot before = readySnapshot();
    before.uploadObservationAvailable = true;
    before.upload.lastRecordingUpload = capture_state::CaptureLastRecordingUpload{
        "intent-1", capture_state::CaptureUploadPhase::uploaded, true, std::string("meeting-77"), false};
    service->nextSnapshot = before;
    // Confirms the premise: the payload really does carry the protected key. Otherwise its absence
    // from the clients' messages would prove nothing.
    ASSERT_TRUE(before.liveStatePayload()["upload"].contains("completedMeetingId"));

    // The second client asks for no eligibility grant.
    std::vector<std::string> withoutGrant;
    // Filters the contract's own list instead of spelling out the rest, so this client keeps
    // differing by that one capability when the list grows.
    for (const auto& capability : companion_contract::companion_control_v2_contract::capabilities()) {
        if (capability != "norvalis.eligibility.v1") withoutGrant.push_back(capability);
    }
    const auto endpoint = bridge->liveControlCoordinator()->endpoint();
    ClientProcess granted(endpoint, root / "granted-output",
                          {writeStep(framed(initializeRequest("client-0001"))), "f:1",
                           writeStep(framed(requestOf(bridge, "companion.getState", 1, "client-0001"))), "f:3", "q"});
    ClientProcess plain(endpoint, root / "plain-output",
                        {writeStep(framed(initializeRequest("client-0002", withoutGrant))), "f:1",
                         writeStep(framed(requestOf(bridge, "companion.getState", 1, "client-0002"))), "f:3", "q"});
    // Both state requests executed: both clients are negotiated. Two child
    // processes start, connect and negotiate first: as with their exit below,
    // that can take more than ten seconds on a loaded machine under the
    // sanitizers.
    auto executed = [this] {
        // A state request takes one snapshot from the service, so two of them mean that both
        // clients have got past their negotiation.
        const auto calls = service->calls();
        return std::count(calls.begin(), calls.end(), std::string("snapshot")) >= 2;
    };
    ASSERT_TRUE(pumpUntil(executed, 30000ms));
    // Gives the two answers time to leave before the change is written, so that each client has an
    // older revision to compare with.
    pumpFor(100ms);

    // The microphone is revoked; the change is written authoritatively.
    capture_state::CaptureSnapshot after = before;
    after.microphone = capture_state::CapturePermissionState::denied;
    // Set before the publication, which is given no snapshot and takes the service's next one.
    service->nextSnapshot = after;
    const auto projected = drive(TestAccess::payload(*bridge).publishAndProjectState(std::nullopt));
    ASSERT_TRUE(projected.has_value()) << projected.error().message;
    // The clients are child processes: on a loaded machine under the
    // sanitizers their exit can lag the write by more than ten seconds.
    ASSERT_TRUE(pumpUntil([&] { return granted.exited() && plain.exited(); }, 30000ms));

    for (auto* client : {&granted, &plain}) {
        const bool withGrant = client == &granted;
        SCOPED_TRACE(withGrant ? "granted" : "plain");
        std::vector<support::JSON> changes;
        std::uint64_t highestBefore = 0;
        for (const auto& frame : framesIn(client->received())) {
            const support::JSON message = support::JSON::parse(frame);
            // Checked on each frame before it is sorted by kind, so answers, notifications and
            // errors are all covered.
            EXPECT_FALSE(mentions(message, "meeting-77")) << frame;
            EXPECT_FALSE(mentions(message, "completedMeetingId")) << frame;
            if (message.value("method", std::string()) == "companion.stateChanged") {
                changes.push_back(message["params"]);
            } else if (message.contains("result")) {
                const support::JSON& result = message["result"];
                // The state can be the result itself or sit under a "state" key, so both shapes
                // are accepted. The revision is optional here because not each result has to carry
                // one.
                const support::JSON& state = result.contains("state") ? result["state"] : result;
                if (state.contains("revision"))
                    highestBefore = std::max(highestBefore, state["revision"].get<std::uint64_t>());
            }
        }
        ASSERT_EQ(changes.size(), 1u);
        const support::JSON& state = changes[0].contains("state") ? changes[0]["state"] : changes[0];
        // The change must be newer than what the client was told in its answers; with an equal
        // revision a client could not tell it from the state it already has.
        EXPECT_GT(state["revision"].get<std::uint64_t>(), highestBefore);
        EXPECT_EQ(state.contains("norvalisEligibility"), withGrant);
        EXPECT_EQ(state["recording"]["permissions"]["microphone"]["status"], "denied") << state.dump();
    }
}

// A recording that stops is published more than once before it has stopped
// (the stop's own write, then whatever else changes meanwhile), and its
// payload names no session while it stops. Every one of those publications
// names the session (facts without it would be refused, and the client
// dropped), and the client stays; it hears each state it was not told yet,
// not the last one, which changes only the byte count no companion reads.
TEST_F(HostTest, EveryPublicationOfAStoppingRecordingNamesItsSessionAndTheClientStays) {
    auto bridge = makeObserved([this](Bridge::Hooks& hooks) {
        hooks.currentTimeMillis = [this] { return static_cast<std::int64_t>(wallMillis()); };
    });
    ASSERT_TRUE(bridge);
    service->nextSnapshot = readySnapshot();
    ClientProcess client(bridge->liveControlCoordinator()->endpoint(), root / "client-output",
                         {writeStep(framed(initializeRequest())), "f:1",
                          writeStep(framed(requestOf(bridge, "companion.getState", 1))), "f:2", "hold"});
    // The first snapshot shows that the client's state request has arrived, so it is negotiated
    // and will be told of the writes that follow.
    ASSERT_TRUE(pumpUntil(
        [this] {
            const auto calls = service->calls();
            return std::count(calls.begin(), calls.end(), std::string("snapshot")) >= 1;
        },
        10000ms));
    pumpFor(100ms);

    const std::string session = "session-0f0e0d0c-0b0a-4908-8706-050403020100";
    capture_state::CaptureSnapshot recording = readySnapshot();
    recording.status = recording_contract::RecordingNativeStatus::recording;
    recording.sessionID = session;
    recording.startedAt = "2026-01-02T03:04:05.000Z";
    recording.audioSources =
        companion_contract::CompanionAudioSources{companion_contract::CompanionAudioSourceStatus::ready,
                                                  companion_contract::CompanionAudioSourceStatus::ready, std::nullopt};
    recording.activeAudioCapturePlan = capture_state::CaptureAudioCapturePlan{true, true};
    // Copied from the recording, so the session, start time and sources stay the same and only the
    // status moves.
    capture_state::CaptureSnapshot stopping = recording;
    stopping.status = recording_contract::RecordingNativeStatus::stopping;
    capture_state::CaptureSnapshot stillStopping = stopping;
    // The one difference from the write before it. It changes the payload but nothing that a
    // companion is shown, so it has to succeed without a notification.
    stillStopping.mixedBytes = 4096;
    for (const capture_state::CaptureSnapshot* snapshot : {&recording, &stopping, &stillStopping}) {
        // The payloads are written directly, while the service's own snapshot stays idle, so the
        // session a client hears cannot come from there.
        const auto written =
            drive(TestAccess::publication(*bridge).writeAuthoritativeState(snapshot->liveStatePayload()));
        ASSERT_TRUE(written.has_value()) << written.error().message;
    }

    // Still connected: only the bridge's stop ends the connection.
    pumpFor(200ms);
    // Has to be checked before the stop, which ends the connection and lets the client exit in any
    // case.
    EXPECT_FALSE(client.exited()) << "the client was dropped";
    bridge->stop();
    std::vector<std::string> heard;
    for (const auto& message : messagesOf(client)) {
        if (message.value("method", std::string()) != "companion.stateChanged") continue;
        const support::JSON& params = message["params"];
        const support::JSON& state = params.contains("state") ? params["state"] : params;
        const support::JSON& named = state["recording"]["session"];
        // Phase and session id are joined into one text. A state without a session reads as
        // "none", so a missing one shows up plainly in the comparison.
        heard.push_back(state["recording"].value("phase", std::string()) + " " +
                        (named.is_object() ? named.value("id", std::string()) : std::string("none")));
    }
    // Three writes and two notifications: the session is named in both, and the third write is
    // left out because it told the client nothing new.
    EXPECT_EQ(heard, (std::vector<std::string>{"recording " + session, "stopping " + session}));
}

// Calls the request dispatch directly, without a socket or a host, on one bridge with nobody
// signed in. The table pins which error kind each refusal gives.
TEST_F(HostTest, DispatchAnswersExactlyOneOfResultAndErrorKind) {
    struct Row {
        const char* method;
        support::JSON parameters;
        // Empty means that the request is expected to succeed and to carry a result.
        std::optional<std::string> errorKind;
    };
    // A fingerprint of the right form that cannot match, as no account is signed in. It takes a
    // request past the argument check, so "invalid-arguments" becomes "account-changed".
    const std::string scope(64, 'a');
    auto bridge = makeObserved();
    ASSERT_TRUE(bridge);
    service->nextSnapshot = readySnapshot();
    // Method names match exactly, so a lower-case "getstate" is unknown. Not all methods treat a
    // missing fingerprint alike: the uploads call it an invalid argument, the settings a changed
    // account, and the home snapshot reports its settings as unavailable with or without one.
    const std::vector<Row> rows = {
        {"foo.bar", support::JSON::object(), "unsupported-capability"},
        {"", support::JSON::object(), "unsupported-capability"},
        {"companion.getstate", support::JSON::object(), "unsupported-capability"},
        {"companion.getState", support::JSON::object(), std::nullopt},
        // A value of the wrong type counts as absent.
        {"recording.stop", {{"expectedSessionId", 7}}, "session-mismatch"},
        {"recording.stop", {{"expectedSessionId", "s-1"}}, "session-mismatch"},
        {"recording.getUploads", support::JSON::object(), "invalid-arguments"},
        {"recording.getUploads", {{"accountScopeFingerprint", 7}}, "invalid-arguments"},
        {"recording.getUploads", {{"accountScopeFingerprint", scope}}, "account-changed"},
        {"recording.retry", {{"accountScopeFingerprint", scope}}, "account-changed"},
        {"recording.retry", {{"accountScopeFingerprint", "v1:" + scope}, {"recordingId", "r"}}, "account-changed"},
        {"permissions.request", {{"kind", 1}}, "invalid-arguments"},
        {"permissions.request", {{"kind", "camera"}}, "invalid-arguments"},
        {"permissions.request", {{"kind", "microphone"}}, std::nullopt},
        {"permissions.openSystemSettings", support::JSON::object(), "invalid-arguments"},
        {"permissions.recheck", support::JSON::object(), std::nullopt},
        {"settings.get", support::JSON::object(), "account-changed"},
        {"settings.get", {{"accountScopeFingerprint", "v1:" + scope}}, "account-changed"},
        {"settings.update",
         {{"accountScopeFingerprint", scope}, {"changes", support::JSON::object()}},
         "account-changed"},
        {"home.getSnapshot", support::JSON::object(), "settings-unavailable"},
        {"home.getSnapshot", {{"accountScopeFingerprint", "v1:" + scope}}, "settings-unavailable"},
        // A calendar context without its five texts does not decode.
        {"recording.start", {{"calendarContext", {{"source", "google"}}}}, "operation-cancelled"},
        {"lifecycle.quitForUpdate", support::JSON::object(), "operation-cancelled"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.parameters.dump());
        auto& requests = TestAccess::requests(*bridge);
        const auto execution =
            drive(requests.execute(TestAccess::method(row.method), row.parameters, "claim-1", false));
        // Unequal booleans mean that exactly one of the two is present; both or neither would fail
        // here.
        EXPECT_NE(execution.result.has_value(), execution.errorKind.has_value());
        EXPECT_EQ(execution.errorKind, row.errorKind);
        // Holds for the whole table, including the request to quit for an update, which is refused
        // and so must not hand out a claim.
        EXPECT_FALSE(execution.updateClaim.has_value());
    }
    // A failed projection is one error kind, never the internal text.
    std::filesystem::remove(bridge->descriptorURL());
    const auto failed = drive(TestAccess::requests(*bridge).execute(TestAccess::method("companion.getState"),
                                                                    support::JSON::object(), "claim-2", false));
    EXPECT_FALSE(failed.result.has_value());
    EXPECT_EQ(failed.errorKind, std::optional<std::string>("operation-cancelled"));
}

// The comparison does no normalising: a version prefix, an upper-case letter or a trailing space
// makes a different scope. Two absent scopes do not match either, so a request without a scope is
// not accepted just because nobody is signed in.
TEST(AccountScopeCompare, OnlyTheSameBytesMatch) {
    struct Row {
        std::optional<std::string> requested;
        std::optional<std::string> signedIn;
        bool matches;
    };
    // Differs from its upper-case variant in the last of 64 characters only, so a comparison that
    // stopped early would wrongly match.
    const std::string scope = std::string(63, 'a') + "f";
    for (const auto& row :
         {Row{scope, scope, true}, Row{"v1:" + scope, scope, false}, Row{std::string(63, 'a') + "F", scope, false},
          Row{scope, std::nullopt, false}, Row{std::nullopt, scope, false}, Row{std::nullopt, std::nullopt, false},
          Row{scope + " ", scope, false}}) {
        SCOPED_TRACE(row.requested.value_or("none"));
        EXPECT_EQ(control_bridge::CompanionRequests::accountScopeMatches(row.requested, row.signedIn), row.matches);
    }
}

}  // namespace
}  // namespace norvalis::app::control_bridge
