// A companion's quit-for-update and the hand-off behind it: the answer for
// each capture state, the admission refusals and what they give back, two
// requests at once, the coordinator's claim callbacks, the hand-off the
// bridge starts by itself, and a client on the real control socket whose
// request ends in one termination. The bridge runs with the real
// coordinator and core owner and the real headless runtime; the capture
// service is scripted and the successor probe injected.

#include <cctype>

#include <gtest/gtest.h>

#include "client_process.hpp"
#include "consent_start_peers.hpp"
#include "handoff_capture_service.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "overlay_fixture.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {
namespace {

using namespace std::chrono_literals;
using Execution = Bridge::Coordinator::Execution;
using UpdateClaim = Bridge::Coordinator::UpdateClaim;

// Letters are in lower case on purpose: the accepted answer carries the claim in upper case, while
// the claim's owner keeps the spelling it came in, and the tests tell the two apart.
const std::string kClaim = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kOtherClaim = "7d444840-9dc0-41d2-a1ce-0016d3cca427";

std::string upper(std::string text) {
    // std::toupper is undefined for negative values, which a plain char can hold, hence the cast
    // to unsigned char.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Takes its value as a parameter, which the coroutine keeps in its own frame, so the hook that
// calls it can be a plain lambda and nothing depends on that lambda's captures later.
runtime::Async<bool> answerProbe(bool verified) { co_return verified; }

// Runs quit requests and the hand-off's own calls against a bridge whose outside effects are
// counted or recorded. The capture service and the logger are read when a bridge is made, so a
// test that wants fresh ones replaces them before calling makeHandoff().
class UpdateHandoffTest : public BridgeFixture {
protected:
    // A bridge with the hand-off's capture service, the real headless
    // runtime, the given successor probe, a recording logger and counted
    // termination requests.
    std::shared_ptr<Bridge> makeHandoff(bool verifiedSuccessor,
                                        std::function<void(Bridge::Configuration&)> adjust = {}) {
        // A new runtime for each bridge, so a headless claim left by one row cannot block the
        // next. Tests reach it through this member, which is null until the first call.
        runtime = headlessRuntime();
        auto c = configuration();
        c.service = capture;
        c.headlessRuntime = runtime;
        c.hooks.updateHandoffRegistrationProbe = [this, verifiedSuccessor] {
            ++probes;
            return answerProbe(verifiedSuccessor);
        };
        c.hooks.requestApplicationTermination = [this] { ++terminations; };
        c.hooks.overlayDiagnosticsLogger = logger;
        c.hooks.bridgeRequestFailureObserver =
            [this](observability::CrashReportVelmoraNorvalisBridgeRequestFailureKind) { ++requestFailures; };
        // Runs after the defaults are in place, so a test can replace any of them, such as the
        // probe or the capture service.
        if (adjust) adjust(c);
        auto made = make(c, environment());
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }
    // Executes the method directly on the bridge's request handler, without socket or staging, and
    // drives it to its end. An accepted claim is therefore left for the test to stage, commit or
    // roll back.
    Execution quit(const std::shared_ptr<Bridge>& bridge, support::JSON parameters = {{"expectedOwnerEpoch", "E"}},
                   const std::string& claim = kClaim) {
        return drive(TestAccess::requests(*bridge).execute(TestAccess::method("lifecycle.quitForUpdate"),
                                                           std::move(parameters), claim, false));
    }
    // Read between pumps: the runtime runs on the executor this thread drives.
    std::optional<std::string> headlessToken() { return runtime->handoff().provisionalUpdateHandoffClaimToken(); }
    std::optional<std::string> headlessBlocker() { return runtime->handoff().updateHandoffBlocker(); }
    // Metadata of the refusal lines alone, in the order logged. An empty list means that the
    // request was not refused with a logged stage, not that it was accepted.
    std::vector<observability::LogMetadata> refusals() {
        std::vector<observability::LogMetadata> out;
        for (const auto& line : logger->named("velmora-norvalis-update-handoff:refused")) out.push_back(line.metadata);
        return out;
    }

    std::shared_ptr<HandoffCaptureService> capture = std::make_shared<HandoffCaptureService>();
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime;
    // Replaced between rows together with the capture service, so that refusals of an earlier
    // bridge are not counted again.
    std::shared_ptr<OverlayLineRecorder> logger = std::make_shared<OverlayLineRecorder>();
    int probes = 0;
    int terminations = 0;
    int requestFailures = 0;

public:
    void settle() { pumpFor(50ms); }
};

// The shape of a refusal as the companion sees it. Several different causes share
// "owner-unavailable"; the refusal log holds the detail.
support::JSON blocked(const char* reason) { return support::JSON{{"disposition", "blocked"}, {"reason", reason}}; }

TEST_F(UpdateHandoffTest, TheAnswerFollowsTheCaptureStateAndWhatTheAdmissionFound) {
    struct Row {
        const char* name;
        recording_contract::RecordingNativeStatus status;
        bool verifiedSuccessor;
        std::function<void(HandoffCaptureService&, headless::VelmoraNorvalisHeadlessRuntime&)> arrange;
        // When set, the row also expects that no claim is left with the bridge or the capture
        // service.
        std::optional<support::JSON> answer;  // none: accepted
        std::vector<observability::LogMetadata> refusals;
        // The capture service's calls after the snapshot, in order.
        std::vector<std::string> captureCalls;
    };
    // For rows whose outcome follows from the status and the probe alone.
    const auto nothing = [](HandoffCaptureService&, headless::VelmoraNorvalisHeadlessRuntime&) {};
    const std::vector<Row> rows = {
        {"recording",
         recording_contract::RecordingNativeStatus::recording,
         true,
         nothing,
         blocked("recording-active"),
         {},
         {}},
        {"paused",
         recording_contract::RecordingNativeStatus::paused,
         true,
         nothing,
         blocked("recording-active"),
         {},
         {}},
        {"preparing",
         recording_contract::RecordingNativeStatus::preparing,
         true,
         nothing,
         blocked("recording-starting"),
         {},
         {}},
        {"starting",
         recording_contract::RecordingNativeStatus::starting,
         true,
         nothing,
         blocked("recording-starting"),
         {},
         {}},
        {"stopping",
         recording_contract::RecordingNativeStatus::stopping,
         true,
         nothing,
         blocked("recording-stopping"),
         {},
         {}},
        {"finalization failed",
         recording_contract::RecordingNativeStatus::finalizationFailed,
         true,
         nothing,
         blocked("recording-stopping"),
         {},
         {}},
        {"idle with a verified successor",
         recording_contract::RecordingNativeStatus::idle,
         true,
         nothing,
         std::nullopt,
         {},
         {"snapshot", "snapshot", "claimIdleUpdateHandoff"}},
        {"no verified successor",
         recording_contract::RecordingNativeStatus::idle,
         false,
         nothing,
         blocked("owner-unavailable"),
         {{{"stage", "registration"}, {"reason", "no-verified-successor"}}},
         {"snapshot"}},
        {"the capture service refuses its claim",
         recording_contract::RecordingNativeStatus::idle,
         true,
         [](HandoffCaptureService& s, headless::VelmoraNorvalisHeadlessRuntime&) { s.grantsClaim = false; },
         blocked("owner-unavailable"),
         {},
         {"snapshot", "snapshot", "claimIdleUpdateHandoff"}},
        {"the headless runtime is already claimed",
         recording_contract::RecordingNativeStatus::idle,
         true,
         [](HandoffCaptureService&, headless::VelmoraNorvalisHeadlessRuntime& r) {
             // The test takes the headless claim before the bridge can. The capture claim has by
             // then been granted, so the refusal also has to give that back, which shows as the
             // trailing refreshUploadStatus.
             r.handoff().claimProvisionalUpdateHandoff();
         },
         blocked("owner-unavailable"),
         {{{"stage", "headless"}, {"reason", "handoff-already-claimed"}}},
         {"snapshot", "snapshot", "claimIdleUpdateHandoff", "refreshUploadStatus"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both are swapped before makeHandoff(), which hands them to the new bridge; swapping them
        // later would leave the bridge on the old ones.
        capture = std::make_shared<HandoffCaptureService>();
        logger = std::make_shared<OverlayLineRecorder>();
        capture->current = quietSnapshot(row.status);
        auto bridge = makeHandoff(row.verifiedSuccessor);
        ASSERT_TRUE(bridge);
        // Has to follow makeHandoff(), which creates the runtime that the row may claim.
        row.arrange(*capture, *runtime);
        // Taken after arrange, so in the last row it holds the test's own token, and the later
        // comparison proves that the refused request did not release a claim it never owned.
        const auto tokenBefore = headlessToken();

        const Execution execution = quit(bridge);
        ASSERT_TRUE(execution.result.has_value());
        EXPECT_FALSE(execution.errorKind.has_value());
        auto calls = capture->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "snapshot") << "the request's own look at the capture";
        // Drops the request's first look, so the lists hold just what the admission asked. A
        // recording, starting or stopping capture is refused on that first look and leaves an
        // empty list; an idle one with a verified successor is looked at twice more and then
        // claimed.
        calls.erase(calls.begin());
        EXPECT_EQ(calls, row.captureCalls);
        EXPECT_EQ(refusals(), row.refusals);
        // Neither flag may survive an answer, accepted or blocked: one left set would keep later
        // requests out.
        EXPECT_FALSE(TestAccess::handoff(*bridge).admissionInFlight());
        EXPECT_FALSE(TestAccess::handoff(*bridge).leaderInFlight());
        if (row.answer) {
            EXPECT_EQ(*execution.result, *row.answer);
            EXPECT_FALSE(execution.updateClaim.has_value());
            EXPECT_FALSE(TestAccess::handoff(*bridge).claimOwner().has_value());
            EXPECT_EQ(headlessToken(), tokenBefore) << "the headless runtime's claim is as it was";
            // Also holds where the claim was granted and a later stage refused.
            EXPECT_FALSE(capture->claimed) << "no capture claim stays behind";
        } else {
            const support::JSON expected = {{"disposition", "accepted"},
                                            {"handoffId", upper(kClaim)},
                                            {"ownerEpoch", bridge->epoch()},
                                            {"captureAdmissionFenced", true}};
            // The epoch in the answer is the bridge's own, not the one the request carried.
            EXPECT_EQ(*execution.result, expected);
            ASSERT_TRUE(execution.updateClaim.has_value());
            // The owner keeps the lower-case spelling, unlike handoffId above.
            EXPECT_EQ(execution.updateClaim->owner, kClaim);
            EXPECT_EQ(std::optional<std::string>(execution.updateClaim->headlessToken), headlessToken());
            // The claim refers to the bridge itself, so the bridge stays alive for as long as
            // somebody still has to commit or roll back.
            EXPECT_EQ(execution.updateClaim->retainedHostLifetime, bridge);
            EXPECT_EQ(TestAccess::handoff(*bridge).claimOwner(), std::optional<std::string>(kClaim));
            EXPECT_TRUE(capture->claimed);
        }
        bridge->stop();
        bridges.clear();
    }
}

TEST_F(UpdateHandoffTest, ParametersThatDoNotDecodeCancelTheRequest) {
    auto bridge = makeHandoff(true);
    ASSERT_TRUE(bridge);
    // A missing epoch, an epoch that is a number, and a reason that is not known. The last one
    // shows that an unfamiliar reason is rejected instead of being treated as an ordinary update.
    for (const support::JSON& parameters : {support::JSON::object(), support::JSON{{"expectedOwnerEpoch", 7}},
                                            support::JSON{{"expectedOwnerEpoch", "E"}, {"reason", "because"}}}) {
        SCOPED_TRACE(parameters.dump());
        const Execution execution = quit(bridge, parameters);
        // Reported as an error with no result, unlike a refusal, which is a result with the
        // disposition "blocked".
        EXPECT_EQ(execution.errorKind, std::optional<std::string>("operation-cancelled"));
        EXPECT_FALSE(execution.result.has_value());
    }
    EXPECT_TRUE(capture->calls().empty()) << "nothing is asked before the parameters decode";
    EXPECT_EQ(probes, 0);
}

// A single request leads the admission at a time. The latecomer is refused at once instead of
// queued, and its refusal must not undo anything the leader holds.
TEST_F(UpdateHandoffTest, ASecondRequestWhileTheFirstIsAdmittedIsBlockedAndLeavesTheFirstAlone) {
    // The first request's successor probe waits for the clock, so that the
    // second arrives while the first leads the admission.
    auto bridge = makeHandoff(true, [this](Bridge::Configuration& c) {
        c.hooks.updateHandoffRegistrationProbe = [this]() -> runtime::Async<bool> {
            ++probes;
            co_await clock->sleepFor(1s);
            co_return true;
        };
    });
    ASSERT_TRUE(bridge);
    // Shared between the test and the detached task, which fills it in when the request ends;
    // until then the optional is empty.
    auto first = std::make_shared<std::optional<Execution>>();
    runtime::spawnDetached(manual.executor(), storeResult(TestAccess::requests(*bridge).execute(
                                                              TestAccess::method("lifecycle.quitForUpdate"),
                                                              {{"expectedOwnerEpoch", "E"}}, kClaim, false),
                                                          first));
    // A count of one means that the first request is inside its probe and waiting on the clock,
    // the moment at which the second has to arrive.
    ASSERT_TRUE(pumpUntil([&] { return probes == 1; }));
    EXPECT_TRUE(TestAccess::handoff(*bridge).leaderInFlight());

    // Driven to its end before the clock is advanced, so its answer cannot have waited for the
    // first request.
    const Execution second = quit(bridge, {{"expectedOwnerEpoch", "E"}}, kOtherClaim);
    ASSERT_TRUE(second.result.has_value());
    EXPECT_EQ(*second.result, blocked("owner-unavailable"));
    EXPECT_EQ(capture->count("refreshUploadStatus"), 0u) << "the second request had nothing to give back";

    // The leader's probe, then the request's own second look.
    clock->advance(1s);
    // The first request probes twice, each probe taking a second on the test clock. The second
    // advance has to wait until the second probe has begun, or it would pass before there is a
    // sleep to end.
    ASSERT_TRUE(pumpUntil([&] { return probes == 2; }));
    clock->advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return first->has_value(); }));
    ASSERT_TRUE((*first)->result.has_value());
    EXPECT_EQ((**first).result->value("disposition", ""), "accepted");
    EXPECT_EQ(TestAccess::handoff(*bridge).claimOwner(), std::optional<std::string>(kClaim));
    // Both probes belong to the first request.
    EXPECT_EQ(probes, 2) << "the blocked request never probed";
}

// Walks one claim through its life: accepted, staged, committed, then terminated. A stranger's
// claim is tried at each of the first steps to show that the owner is compared before anything
// changes.
TEST_F(UpdateHandoffTest, TheClaimCallbacksCommitOnlyTheStagedOwnerAndTerminateOnce) {
    auto bridge = makeHandoff(true);
    ASSERT_TRUE(bridge);
    const Execution accepted = quit(bridge);
    ASSERT_TRUE(accepted.updateClaim.has_value());
    const UpdateClaim claim = *accepted.updateClaim;
    // Has a different owner, an unrelated headless token and no bridge to keep alive.
    const UpdateClaim foreign{kOtherClaim, "2c1d7f3a-0b6e-4f0e-9a51-3d3c1c0e7b11", nullptr};

    EXPECT_FALSE(drive(TestAccess::handoff(*bridge).markStaged(foreign)));
    // Staging arms the termination; being accepted did not yet end the application, and neither
    // does this.
    EXPECT_TRUE(drive(TestAccess::handoff(*bridge).markStaged(claim)));
    EXPECT_FALSE(drive(TestAccess::handoff(*bridge).markStaged(claim))) << "a claim is staged once";
    EXPECT_TRUE(TestAccess::handoff(*bridge).terminationScheduled());

    // A foreign claim's commit is refused and leaves the staged claim armed.
    EXPECT_FALSE(drive(TestAccess::handoff(*bridge).commit(foreign)));
    // The refused commit is reported once, yet it does not roll back, because the rightful owner
    // can still commit.
    EXPECT_EQ(requestFailures, 1);
    EXPECT_TRUE(TestAccess::handoff(*bridge).terminationScheduled());
    EXPECT_EQ(TestAccess::handoff(*bridge).claimOwner(), std::optional<std::string>(kClaim));

    // Committing clears the owner but keeps the termination armed, so from here on there is no
    // claim left to roll back.
    EXPECT_TRUE(drive(TestAccess::handoff(*bridge).commit(claim)));
    EXPECT_FALSE(TestAccess::handoff(*bridge).claimOwner().has_value());
    EXPECT_TRUE(TestAccess::handoff(*bridge).terminationScheduled());
    EXPECT_EQ(headlessToken(), std::nullopt) << "the headless claim is committed";
    // The token is gone, but the blocker remains: a committed hand-off keeps refusing new claims
    // until the application ends.
    EXPECT_EQ(headlessBlocker(), std::optional<std::string>("handoff-already-claimed"));
    EXPECT_EQ(terminations, 0);

    EXPECT_FALSE(drive(TestAccess::handoff(*bridge).commit(claim))) << "a second commit finds no owner";
    // The commit itself requests nothing, as the zero above shows. The request comes from this
    // separate call on the host, made after the commit.
    TestAccess::host(*bridge).makeHost().terminateCommittedUpdate();
    EXPECT_EQ(terminations, 1);
}

// The counterpart to the foreign commit: here the owner is right but markStaged() was skipped, and
// the answer is a full release instead of a bare refusal.
TEST_F(UpdateHandoffTest, ACommitOfAnUnstagedClaimRollsBackEverything) {
    auto bridge = makeHandoff(true);
    ASSERT_TRUE(bridge);
    const Execution accepted = quit(bridge);
    ASSERT_TRUE(accepted.updateClaim.has_value());
    ASSERT_TRUE(headlessToken().has_value());

    // The rightful claim, but never staged, so there is no armed termination for it to complete.
    EXPECT_FALSE(drive(TestAccess::handoff(*bridge).commit(*accepted.updateClaim)));
    EXPECT_EQ(requestFailures, 1) << "reported as a replay invariant";
    EXPECT_EQ(headlessToken(), std::nullopt);
    // Token and blocker are both empty, which separates a release from a commit, where the blocker
    // would stay.
    EXPECT_EQ(headlessBlocker(), std::nullopt) << "the headless claim is released";
    EXPECT_FALSE(TestAccess::handoff(*bridge).claimOwner().has_value());
    EXPECT_FALSE(capture->claimed) << "the capture service's claim is given back";
    EXPECT_EQ(terminations, 0);

    // Everything was given back: the next request is admitted.
    const Execution again = quit(bridge, {{"expectedOwnerEpoch", "E"}}, kOtherClaim);
    // A different claim is used, so acceptance cannot come from the first owner being recognised
    // again.
    ASSERT_TRUE(again.result.has_value());
    EXPECT_EQ(again.result->value("disposition", ""), "accepted");
}

TEST_F(UpdateHandoffTest, TheBridgesOwnHandOffTerminatesOnlyInLiveModeWithAVerifiedSuccessor) {
    struct Row {
        const char* name;
        capture_state::CaptureRuntimeMode mode;
        bool verifiedSuccessor;
        bool terminates;
    };
    // The third row has a verified successor and still must not terminate, so the mode alone is
    // what refuses it.
    for (const auto& row :
         {Row{"live, verified", capture_state::CaptureRuntimeMode::live, true, true},
          Row{"live, nothing staged", capture_state::CaptureRuntimeMode::live, false, false},
          Row{"isolated", capture_state::CaptureRuntimeMode::isolatedDeterministicCore, true, false}}) {
        SCOPED_TRACE(row.name);
        // A fresh service starts unclaimed; the first row leaves its own one claimed, which would
        // spoil the check in the second.
        capture = std::make_shared<HandoffCaptureService>();
        terminations = 0;
        probes = 0;
        auto bridge =
            makeHandoff(row.verifiedSuccessor, [&](Bridge::Configuration& c) { c.captureRuntimeMode = row.mode; });
        ASSERT_TRUE(bridge);
        // No companion is involved, so the call goes from probe to termination by itself, with no
        // separate stage or commit from the test.
        EXPECT_EQ(drive(TestAccess::handoff(*bridge).attemptAutonomous()), row.terminates);
        EXPECT_EQ(terminations, row.terminates ? 1 : 0);
        EXPECT_EQ(TestAccess::handoff(*bridge).terminationScheduled(), row.terminates);
        // The bridge's own hand-off leaves no claim owner, even when it succeeds, since no request
        // has to commit it.
        EXPECT_FALSE(TestAccess::handoff(*bridge).claimOwner().has_value());
        EXPECT_FALSE(TestAccess::handoff(*bridge).leaderInFlight());
        // After a success the capture service stays claimed, so that no recording can start while
        // the application is ending.
        EXPECT_EQ(capture->claimed, row.terminates) << "a refused hand-off leaves no capture claim";
        if (row.mode != capture_state::CaptureRuntimeMode::live) {
            // Outside live mode the attempt ends before the probe is asked.
            EXPECT_EQ(probes, 0);
        }
        bridge->stop();
        bridges.clear();
    }
}

TEST_F(UpdateHandoffTest, ACheckAskedForWhileAClaimIsHeldRunsWhenTheClaimIsReleased) {
    auto bridge = makeHandoff(true);
    ASSERT_TRUE(bridge);
    const Execution accepted = quit(bridge);
    ASSERT_TRUE(accepted.updateClaim.has_value());
    // Starting the check now would compete with the companion's claim, so it is merely noted and
    // no task is made.
    TestAccess::handoff(*bridge).scheduleAutonomousCheck();
    EXPECT_TRUE(TestAccess::handoff(*bridge).autonomousCheckPending()) << "only remembered while the claim is held";
    EXPECT_FALSE(TestAccess::handoff(*bridge).hasAutonomousCheckTask());
    // Gives a check that had been started by mistake the time to show itself as a termination.
    pumpFor(20ms);
    EXPECT_EQ(terminations, 0);

    // Releasing the claim is what sets the remembered check going: the pending mark is cleared
    // here and the check then finds the verified successor, which ends in exactly one termination.
    driveVoid(TestAccess::handoff(*bridge).rollback(*accepted.updateClaim, false));
    EXPECT_FALSE(TestAccess::handoff(*bridge).autonomousCheckPending());
    ASSERT_TRUE(pumpUntil([&] { return terminations == 1; })) << "the deferred check ran and handed off";
    EXPECT_TRUE(TestAccess::handoff(*bridge).terminationScheduled());
    EXPECT_FALSE(TestAccess::handoff(*bridge).hasAutonomousCheckTask());
}

// A restart after a failed storage bootstrap spends the core's restart
// budget, kept beside the descriptor; an unusable record, or an owner hook
// that no longer agrees, refuses the restart and gives everything back,
// the headless token before the bridge's claim.
TEST_F(UpdateHandoffTest, ABootstrapRestartReservesTheBudgetOrGivesEverythingBack) {
    struct Row {
        const char* name;
        // Content of the record on disk before the request; none means that no restart has been
        // attempted yet.
        std::optional<std::string> previousRecord;
        // What the hook answers when the bridge asks whether the bootstrap owner is still current.
        bool ownerHook;
        bool accepted;
        std::vector<observability::LogMetadata> refusals;
    };
    const std::vector<Row> rows = {
        {"a first restart", std::nullopt, true, true, {}},
        {"a previous record over 4096 bytes", std::string(4097, ' '), true, false, {}},
        {"the owner hook refuses",
         std::nullopt,
         false,
         false,
         {{{"stage", "registration"}, {"reason", "bootstrap-owner-unavailable"}}}},
    };
    const support::JSON parameters = {{"expectedOwnerEpoch", "E"}, {"reason", "bootstrap-recovery"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        capture = std::make_shared<HandoffCaptureService>();
        // Puts the capture service in the failed-storage state that a bootstrap restart is meant
        // for.
        capture->blockedBySQLite = true;
        logger = std::make_shared<OverlayLineRecorder>();
        const std::string record = std::filesystem::path(controlRoot()) / "bootstrap-recovery.json";
        // The rows share one control directory, and the accepted row writes a record there that
        // would count as a spent restart for those after it.
        std::filesystem::remove(record);
        // The probe is set to find no successor. An ordinary update would be refused for that, so
        // acceptance shows that a restart takes another path.
        auto bridge = makeHandoff(false, [&](Bridge::Configuration& c) {
            // The row's value is copied into the hook, which therefore does not depend on the loop
            // variable.
            c.hooks.bootstrapRecoveryOwnerIsCurrent = [hook = row.ownerHook] { return hook; };
        });
        ASSERT_TRUE(bridge);
        // One byte over the limit of 4096, so the size alone makes the record unusable.
        if (row.previousRecord) {
            writeFile(record, *row.previousRecord);
            ::chmod(record.c_str(), 0600);
        }
        // What the refresh that gives the bridge's claim back finds of the
        // headless claim.
        std::vector<std::optional<std::string>> tokensAtRefresh;
        // Reads the headless token at the moment of the refresh, which is what proves the order of
        // release: an empty token there means that it had already been given up.
        capture->duringRefresh = [&] {
            tokensAtRefresh.push_back(runtime->handoff().provisionalUpdateHandoffClaimToken());
        };

        const Execution execution = quit(bridge, parameters);
        ASSERT_TRUE(execution.result.has_value());
        // The oversized record refuses without a logged line, while the owner hook's refusal is
        // logged under the registration stage; the companion sees the same answer for both.
        EXPECT_EQ(refusals(), row.refusals);
        EXPECT_EQ(probes, 0) << "a restart asks for no staged successor";
        if (row.accepted) {
            EXPECT_EQ(execution.result->value("disposition", ""), "accepted") << execution.result->dump();
            ASSERT_TRUE(execution.updateClaim.has_value());
            // Held in addition to the ordinary claim, to mark this hand-off as a restart.
            EXPECT_EQ(TestAccess::handoff(*bridge).bootstrapRecoveryClaimOwner(), std::optional<std::string>(kClaim));
            EXPECT_EQ(capture->count("retryAfterSQLiteFailure"), 1u);
            // A restart goes through the retry after the SQLite failure instead of the idle claim
            // used by an update.
            EXPECT_EQ(capture->count("claimIdleUpdateHandoff"), 0u);
            ASSERT_TRUE(exists(record));
            const std::string written = readFile(record);
            const support::JSON parsed = support::JSON::parse(written);
            EXPECT_TRUE(parsed.is_object());
            // Parsing and dumping again yields sorted keys and no spacing, so equal text proves
            // that the record was written in that form. It makes the bytes on disk predictable for
            // the same content.
            EXPECT_EQ(written, parsed.dump()) << "compact, keys sorted";
            // The attempt is tied to the hash of the executable that started, so the budget counts
            // against that executable.
            EXPECT_EQ(parsed, (support::JSON{{"attempted", true},
                                             {"executableSHA256",
                                              TestAccess::descriptor(*bridge).startupExecutable().sha256.value_or("")},
                                             {"schemaVersion", 1}}));
            // What is written must itself pass the size limit that refuses the row above, or the
            // next start could not read it.
            EXPECT_LE(written.size(), 4096u);
            // While the restart is claimed the facts say so without asking.
            EXPECT_EQ(
                drive(TestAccess::recoveryOwner(*bridge).statusForPublication(
                    TestAccess::facts(*bridge).recoveryHolds(false), capture->blockedBySQLite && !capture->claimed)),
                std::optional(companion_contract::CompanionBootstrapRecoveryStatus::restarting));
        } else {
            EXPECT_EQ(*execution.result, blocked("owner-unavailable"));
            EXPECT_FALSE(execution.updateClaim.has_value());
            EXPECT_FALSE(TestAccess::handoff(*bridge).claimOwner().has_value());
            EXPECT_FALSE(TestAccess::handoff(*bridge).bootstrapRecoveryClaimOwner().has_value());
            // Both are empty, so the headless claim was released and not committed.
            EXPECT_EQ(headlessToken(), std::nullopt);
            EXPECT_EQ(headlessBlocker(), std::nullopt);
            EXPECT_FALSE(capture->claimed);
            // Checked where a record was laid down: there the refusal comes after claims were
            // taken, so exactly one refresh gives them back.
            if (row.previousRecord) {
                ASSERT_EQ(tokensAtRefresh.size(), 1u);
                EXPECT_EQ(tokensAtRefresh[0], std::nullopt) << "the headless token went first";
                // A refusal must not overwrite the record, as replacing it would hand out a fresh
                // budget.
                EXPECT_EQ(readFile(record), *row.previousRecord) << "the unusable record is left alone";
            }
        }
        bridge->stop();
        bridges.clear();
    }
}

// The real capture service with the real core behind it holds its idle claim
// while the hand-off is accepted and takes new work again after a rollback.
TEST_F(UpdateHandoffTest, TheRealCaptureServiceIsClaimedWhileAcceptedAndFreedByTheRollback) {
    // Declared before the bridge, so the real capture service is still there while the bridge is
    // being stopped.
    capture_service::peers::ConsentPeers peers;
    // Replaces the scripted service with access to the real one; the fixture's own capture object
    // plays no part in this test.
    auto bridge = makeHandoff(
        true, [&](Bridge::Configuration& c) { c.service = control_bridge::captureServiceAccess(peers.service); });
    ASSERT_TRUE(bridge);
    // The bridge's work ends before the capture service's peers go.
    const auto stopping = stopFirst(bridge);
    const auto claimed = [&] {
        // The state belongs to the service's own isolation, so it is read through isolated() and
        // driven to its end instead of being touched from the test directly.
        return drive(peers.service->isolated(onFace(&capture_service::CaptureService::updateHandoff,
                                                    &capture_service::CaptureUpdateHandoff::isUpdateHandoffClaimed)));
    };
    const auto shuttingDown = [&] {
        return drive(peers.service->isolated(onFace(&capture_service::CaptureService::updateHandoff,
                                                    &capture_service::CaptureUpdateHandoff::isShutdownRequested)));
    };

    const Execution accepted = quit(bridge);
    ASSERT_TRUE(accepted.result.has_value());
    ASSERT_EQ(accepted.result->value("disposition", ""), "accepted") << accepted.result->dump();
    // Three views of one fact: the hand-off is claimed, a shutdown is requested, and the snapshot
    // shows admission fenced. The rollback has to undo all three, or the service would keep
    // refusing recordings after an update that never happened.
    EXPECT_TRUE(claimed());
    EXPECT_TRUE(shuttingDown());
    EXPECT_TRUE(drive(peers.service->isolated(&capture_service::CaptureService::makeSnapshot)).admissionFenced);

    // Uses the claim from the answer, as a coordinator would when the update could not be carried
    // through.
    driveVoid(TestAccess::handoff(*bridge).rollback(*accepted.updateClaim, false));
    EXPECT_FALSE(claimed());
    EXPECT_FALSE(shuttingDown());
    EXPECT_FALSE(TestAccess::handoff(*bridge).claimOwner().has_value());
    EXPECT_FALSE(drive(peers.service->isolated(&capture_service::CaptureService::makeSnapshot)).admissionFenced);
}

// A companion on the real control socket: the core stages the update, the
// client receives the accepted answer, and the bridge asks once for the
// application to end.
TEST_F(UpdateHandoffTest, AClientsQuitForUpdateOverTheSocketEndsInOneTermination) {
    using control_transport::transport_test::ClientProcess;
    using control_transport::transport_test::framed;
    using control_transport::transport_test::framesIn;
    using control_transport::transport_test::writeStep;
    // Taken from the test clock, and given to the bridge as its current time below, so the
    // request's issue time agrees with what the bridge compares it to however long the test really
    // takes.
    const auto wallMillis = [this] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count());
    };
    auto bridge = makeHandoff(true, [&](Bridge::Configuration& c) {
        c.hooks.currentTimeMillis = [wallMillis] { return static_cast<std::int64_t>(wallMillis()); };
    });
    ASSERT_TRUE(bridge);
    // The session has to be opened first: this names the client and its capabilities, and the quit
    // request then refers to the same client id.
    const support::JSON initialize = {
        {"id", "req-init"},
        {"jsonrpc", "2.0"},
        {"method", "companion.initialize"},
        {"params",
         {{"client", {{"id", "client-0001"}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
          {"protocolVersion", 2},
          {"requestedCapabilities", companion_contract::companion_control_v2_contract::capabilities()}}}};
    // The epoch appears twice, in the envelope and in the parameters, and both must be the running
    // bridge's. The sequence starts at 1 because this is the client's first request after
    // initialising.
    const support::JSON quitRequest = {{"id", "req-00000001"},
                                       {"jsonrpc", "2.0"},
                                       {"meta",
                                        {{"clientId", "client-0001"},
                                         {"issuedAtMillis", wallMillis()},
                                         {"ownerEpoch", bridge->epoch()},
                                         {"sequence", 1}}},
                                       {"method", "lifecycle.quitForUpdate"},
                                       {"params", {{"expectedOwnerEpoch", bridge->epoch()}}}};
    // A separate process at the other end of the socket, so the answer has to travel the real
    // transport. No test code stages or commits here; the coordinator does both.
    ClientProcess client(
        bridge->liveControlCoordinator()->endpoint(), root / "client-output",
        {writeStep(framed(initialize.dump())), "f:1", writeStep(framed(quitRequest.dump())), "f:2", "q"});
    // Waits for both ends: a termination without an exited client would not show that the answer
    // was delivered.
    const bool ended = pumpUntil([&] { return terminations == 1 && client.exited(); });
    // Stopping the bridge on failure lets the client finish, so that the assertion below does not
    // leave the test with the process still running.
    if (!ended) bridge->stop();
    pumpUntil([&] { return client.exited(); });
    ASSERT_TRUE(ended);
    // Time for a second termination request to appear, since the wait above ended as soon as the
    // first was counted.
    pumpFor(50ms);
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(TestAccess::handoff(*bridge).terminationScheduled());
    EXPECT_FALSE(TestAccess::handoff(*bridge).claimOwner().has_value()) << "committed";
    const support::JSON* answer = nullptr;
    std::vector<support::JSON> messages;
    // All messages are collected before a pointer into the vector is taken, as a later push_back
    // could move the elements and leave it dangling.
    for (const auto& frame : framesIn(client.received())) messages.push_back(support::JSON::parse(frame));
    for (const auto& message : messages) {
        // Found by id and not by position, because the answer to the initialisation arrives on the
        // same connection.
        if (message.value("id", std::string()) == "req-00000001") answer = &message;
    }
    ASSERT_NE(answer, nullptr);
    ASSERT_TRUE(answer->contains("result")) << answer->dump();
    EXPECT_EQ((*answer)["result"]["disposition"], "accepted");
    EXPECT_EQ((*answer)["result"]["ownerEpoch"], bridge->epoch());
}

}  // namespace
}  // namespace norvalis::app::control_bridge::control_bridge_test
