// The permission setup, its request sequence, guidance, watchdog and the
// monitoring loops, on the real bridge (real coordinator and the core's
// owner) with a scripted capture service, a stand-in permissions window and
// the virtual clock.

#include <fstream>

#include <gtest/gtest.h>

#include "consent_start_peers.hpp"
#include "permission_fixture.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {
namespace {

using namespace std::chrono_literals;
using State = capture_state::CapturePermissionState;
using Kind = control_bridge::NorvalisPermissionKind;
using Phase = control_bridge::NorvalisPermissionPhase;
using SetupOutcome = std::expected<capture_state::CaptureSnapshot, control_transport::ControlError>;
// The setup a user's click asks for: monitoring anew, the waiting window.
constexpr PermissionFlow::SetupOptions kInteractiveSetup{.resetMonitoring = true, .interactive = true};

class PermissionSetupTest : public PermissionFixture {
protected:
    // Starts a setup without waiting for it, so a test can look at the bridge while a request is
    // still open. The slot stays empty until the setup ends; it is shared with the coroutine,
    // which may therefore finish after the test has let go of it.
    std::shared_ptr<std::optional<SetupOutcome>> startSetup(const std::shared_ptr<Bridge>& bridge, bool reset,
                                                            bool interactive, bool includeSystemAudio) {
        auto out = std::make_shared<std::optional<SetupOutcome>>();
        runtime::spawn(
            manual.executor(),
            storeResult(TestAccess::permissions(*bridge).runSetup({reset, interactive, includeSystemAudio}), out));
        return out;
    }
    // A fresh bridge and window for one row of a table.
    std::shared_ptr<Bridge> freshBridge() {
        // Replaced before the bridge is made, because the configuration takes them over at that
        // point. Counters begin at zero for each row, which the expected counts of 0 and 1 rely
        // on.
        window = std::make_shared<StandInPermissionsWindow>();
        service = std::make_shared<ScriptedCaptureService>();
        return makeWithWindow();
    }
    // Searches the whole history and not just the last content, so a phase that was soon replaced
    // still counts, and false means it was never shown on this window.
    bool showed(Kind kind, Phase phase, std::string_view key) const {
        for (const auto& content : window->shown) {
            if (content.kind == kind && content.phase == phase && content.message == text(key)) return true;
        }
        return false;
    }
};

// Parks the caller until the test resumes the gate. The gate is taken by value; its copies share
// one result, so resuming the test's copy releases this one.
runtime::Async<void> heldUntil(runtime::OneShot<bool> gate) { co_await gate.value(); }

TEST_F(PermissionSetupTest, TheGuardsRefuseBeforeOrAfterThePermissionRecheck) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<Bridge>&)> arrange;
        const char* message;
        // Tells the two groups apart: false means refused before the service is asked, true means
        // the re-check ran first and its result was then thrown away.
        bool rechecks;
    };
    const std::vector<Case> cases = {
        {"an update hand-off admission is held",
         [](const std::shared_ptr<Bridge>& bridge) { ASSERT_TRUE(bridge->beginCaptureAwareSignalAdmission()); },
         "permission setup is unavailable", false},
        {"the re-checked capture is fenced",
         [this](const std::shared_ptr<Bridge>&) {
             capture_state::CaptureSnapshot fenced = idleWithPermissions(State::notDetermined, State::granted);
             fenced.admissionFenced = true;
             // A scripted answer to the re-check alone. The general snapshot is not fenced, so the
             // refusal has to come from looking at what the re-check returned.
             service->permissionAnswers["recheckPermissions"] = {fenced};
         },
         "control bridge stopped", true},
        {"a terminal stop during the re-check",
         [this](const std::shared_ptr<Bridge>& bridge) {
             // Weak, since the service keeps the callback: a strong pointer there would hold the
             // bridge beyond the end of its row.
             std::weak_ptr<Bridge> weak = bridge;
             service->duringPermissionCall = [weak](std::string) -> runtime::Async<void> {
                 if (auto held = weak.lock()) TestAccess::overlay(*held).prepareTerminalStop();
                 co_return;
             };
         },
         "control bridge stopped", true},
        {"an admission taken during the re-check",
         [this](const std::shared_ptr<Bridge>& bridge) {
             std::weak_ptr<Bridge> weak = bridge;
             service->duringPermissionCall = [weak](std::string) -> runtime::Async<void> {
                 // The admission was still free when the setup began, so the first guard lets it
                 // pass. It is the second look, after the re-check, that refuses, hence a
                 // different message from the row where the admission was held from the start.
                 if (auto held = weak.lock()) held->beginCaptureAwareSignalAdmission();
                 co_return;
             };
         },
         "control bridge stopped", true},
        {"the descriptor was replaced",
         [](const std::shared_ptr<Bridge>& bridge) {
             // The file is swapped before the setup begins, yet the row expects a re-check: the
             // descriptor is examined after it, not on entry.
             std::filesystem::remove(bridge->descriptorURL());
             std::ofstream(bridge->descriptorURL()) << "{}";
         },
         "control bridge stopped", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto bridge = freshBridge();
        ASSERT_TRUE(bridge);
        // The microphone is undecided on purpose. A setup that slipped past the guards would go on
        // to request it, so the zero requests below mean something. Set before arrange(), which
        // may script other answers on top.
        service->nextSnapshot = idleWithPermissions(State::notDetermined, State::granted);
        row.arrange(bridge);
        const SetupOutcome outcome = drive(TestAccess::permissions(*bridge).runSetup(kInteractiveSetup));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, row.message);
        EXPECT_EQ(service->count("recheckPermissions"), row.rechecks ? 1u : 0u);
        EXPECT_EQ(service->count("requestMicrophonePermission"), 0u);
        // A refused setup must not leave its task behind, because a later setup would join it
        // instead of beginning its own.
        EXPECT_FALSE(TestAccess::permissions(*bridge).hasSetupTask());
        EXPECT_EQ(window->count("configure") + window->count("present"), 0u);
    }
}

TEST_F(PermissionSetupTest, TwoSetupsAtOnceShareOneRequestAndItsSnapshot) {
    auto bridge = makeWithWindow();
    ASSERT_TRUE(bridge);
    // One answer for each of the two setups. Both find the microphone undecided, so each has
    // reason to request it and sharing is put to the test.
    service->permissionAnswers["recheckPermissions"] = {idleWithPermissions(State::notDetermined, State::granted),
                                                        idleWithPermissions(State::notDetermined, State::granted)};
    runtime::OneShot<bool> gate;
    service->duringPermissionCall = [gate](std::string name) -> runtime::Async<void> {
        // Holds the microphone request and lets other calls through, so both re-checks can finish
        // while the request stays open.
        if (name != "requestMicrophonePermission") co_return;
        auto holding = heldUntil(gate);
        co_await std::move(holding);
    };
    service->nextSnapshot = idleWithPermissions(State::granted, State::granted);
    // Marks the snapshot taken after the request. Finding it in both results shows that the second
    // setup received the shared outcome and not its own earlier re-check.
    service->nextSnapshot.message = "after the request";

    auto first = startSetup(bridge, true, true, false);
    auto second = startSetup(bridge, true, true, false);
    ASSERT_TRUE(pumpUntil([&] { return service->count("requestMicrophonePermission") == 1; }));
    // The first request is already counted. The extra time would let a second setup that had not
    // joined make its own request or touch the window again.
    pumpFor(20ms);
    EXPECT_TRUE(TestAccess::permissions(*bridge).hasSetupTask());
    // Both re-checked before either began; the second joined the first.
    EXPECT_EQ(service->count("recheckPermissions"), 2u);
    // A new waiting window, centred, the application brought forward.
    EXPECT_EQ(window->calls, (std::vector<std::string>{"configure", "setOpeningSettings false", "showWindow centred",
                                                       "scheduleIdleClose"}));
    EXPECT_TRUE(showed(Kind::microphone, Phase::requesting, "permissions.macos.waiting_for_prompt_generic"));
    EXPECT_EQ(shell->activations(), 1);

    gate.resume(true);
    ASSERT_TRUE(pumpUntil([&] { return first->has_value() && second->has_value(); }));
    ASSERT_TRUE(first->value().has_value());
    ASSERT_TRUE(second->value().has_value());
    EXPECT_EQ(first->value()->message, "after the request");
    EXPECT_EQ(second->value()->message, "after the request");
    EXPECT_EQ(service->count("requestMicrophonePermission"), 1u);
    EXPECT_FALSE(TestAccess::permissions(*bridge).hasSetupTask());
    // Nothing more to ask: the window closes.
    EXPECT_EQ(window->count("closeShared"), 1u);
}

TEST_F(PermissionSetupTest, ADeniedMicrophoneGetsGuidanceAndMonitoringWithoutARequest) {
    auto bridge = makeWithWindow();
    ASSERT_TRUE(bridge);
    // A denial is final for the prompt: macOS does not ask a second time, and the user has to
    // change the setting. The setup therefore moves to guidance and watches for the change.
    capture_state::CaptureSnapshot denied = idleWithPermissions(State::denied, State::granted);
    denied.message = "rechecked";
    service->permissionAnswers["recheckPermissions"] = {denied};
    service->nextSnapshot = denied;

    const SetupOutcome outcome = drive(TestAccess::permissions(*bridge).runSetup(kInteractiveSetup));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->message, "rechecked");
    EXPECT_EQ(service->count("requestMicrophonePermission"), 0u);
    EXPECT_FALSE(TestAccess::permissions(*bridge).hasSetupTask());
    ASSERT_FALSE(window->shown.empty());
    // Compares the last content as a whole, both permission states included, so guidance that is
    // later overwritten by another phase fails here.
    EXPECT_EQ(window->shown.back(), (control_bridge::NorvalisPermissionsWindowContent{
                                        Kind::microphone, Phase::waitingForSettings, State::denied, State::granted,
                                        text("permissions.microphone.allow_in_settings")}));
    EXPECT_EQ(window->count("openSystemSettings microphone"), 1u);
    EXPECT_TRUE(TestAccess::permissions(*bridge).hasMonitoring(Kind::microphone));
    // System audio is granted already, so a loop for it would have nothing to wait for.
    EXPECT_FALSE(TestAccess::permissions(*bridge).hasMonitoring(Kind::systemAudio));
}

TEST_F(PermissionSetupTest, TheRequestSequenceGoesOnToSystemAudioOnlyWhenTheMicrophoneIsDone) {
    capture_state::CaptureSnapshot absentDevice = idleWithPermissions(State::notDetermined, State::notDetermined);
    // The microphone stays undecided after its request because there is no device to decide about.
    // That counts as done: system audio is asked next, and no loop waits for an answer that cannot
    // come.
    absentDevice.audioSources = companion_contract::CompanionAudioSources{
        companion_contract::CompanionAudioSourceStatus::deviceAbsent,
        companion_contract::CompanionAudioSourceStatus::permissionRequired, std::nullopt};
    capture_state::CaptureSnapshot awaitingValidation = idleWithPermissions(State::granted, State::granted);
    // Granted by its state but not yet confirmed. The flag makes the setup ask for system audio
    // although the state alone says that nothing is missing.
    awaitingValidation.systemAudioRequiresValidation = true;
    struct Case {
        const char* name;
        capture_state::CaptureSnapshot rechecked;
        capture_state::CaptureSnapshot afterRequest;
        bool includeSystemAudio;
        bool asksMicrophone;
        bool asksSystemAudio;
        // Expected when the microphone was asked for and refused. In the first row notDetermined
        // becomes denied, so system audio is not asked and the microphone is watched instead.
        bool monitorsMicrophone;
    };
    const std::vector<Case> cases = {
        {"the microphone is refused", idleWithPermissions(State::notDetermined, State::notDetermined),
         idleWithPermissions(State::denied, State::notDetermined), true, true, false, true},
        {"there is no input device", idleWithPermissions(State::notDetermined, State::notDetermined), absentDevice,
         true, true, true, false},
        {"the system-audio grant awaits validation", awaitingValidation, awaitingValidation, true, false, true, false},
        {"system audio is left out", idleWithPermissions(State::granted, State::denied),
         idleWithPermissions(State::granted, State::denied), false, false, false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto bridge = freshBridge();
        ASSERT_TRUE(bridge);
        // The re-check and the later snapshot are scripted apart, since the setup decides what to
        // ask from the first and whether to go on from the second. In the last row system audio is
        // denied in both, yet nothing is asked because it was left out.
        service->permissionAnswers["recheckPermissions"] = {row.rechecked};
        service->nextSnapshot = row.afterRequest;
        auto& permissions = TestAccess::permissions(*bridge);
        const SetupOutcome outcome = drive(permissions.runSetup({.includeSystemAudio = row.includeSystemAudio}));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(service->count("requestMicrophonePermission"), row.asksMicrophone ? 1u : 0u);
        EXPECT_EQ(service->count("requestSystemAudioPermission prompt"), row.asksSystemAudio ? 1u : 0u);
        EXPECT_EQ(TestAccess::permissions(*bridge).hasMonitoring(Kind::microphone), row.monitorsMicrophone);
        if (row.monitorsMicrophone) {
            EXPECT_TRUE(
                showed(Kind::microphone, Phase::waitingForSettings, "permissions.microphone.allow_in_settings"));
            EXPECT_EQ(window->count("openSystemSettings microphone"), 1u);
        }
    }
    // The grant that still awaits validation is published as undecided.
    auto bridge = freshBridge();
    // The snapshot holds granted for both permissions; the validation flag alone turns the
    // published system-audio value into notDetermined. The microphone beside it shows that the
    // flag does not reach further.
    const support::JSON payload = drive(TestAccess::payload(*bridge).currentControlStatePayload(awaitingValidation));
    EXPECT_EQ(payload["permissions"]["systemAudio"], "notDetermined");
    EXPECT_EQ(payload["permissions"]["microphone"], "granted");
}

TEST_F(PermissionSetupTest, AMonitoringLoopNeverAnsweredClosesTheWindowAfterNinetyPasses) {
    auto bridge = makeWithWindow();
    ASSERT_TRUE(bridge);
    // Opened directly and not through present(), so the window has something to close while its
    // list of calls is still empty.
    window->open = true;
    service->nextSnapshot = idleWithPermissions(State::denied, State::granted);
    // Taken before the loop starts, so that the difference at the end counts the writes of all its
    // passes.
    const std::uint64_t revision = TestAccess::publication(*bridge).statePublicationRevision();
    TestAccess::permissions(*bridge).restartMonitoring(Kind::microphone);
    // Lets the loop reach its first sleep. If the clock moved before that, the first step would
    // wake nothing and the counts below would be one short.
    pumpFor(5ms);

    // 89 sleeps of 2 s are 178 s and give 89 snapshots, not 90: the loop sleeps first and looks
    // afterwards. The window has to stay open up to this point.
    advanceSleeps(89);
    EXPECT_EQ(service->count("makeSnapshot"), 89u);
    EXPECT_TRUE(window->open);
    EXPECT_TRUE(TestAccess::permissions(*bridge).hasMonitoring(Kind::microphone));
    // Each pass refreshed the guidance without sending anyone to the settings.
    EXPECT_TRUE(showed(Kind::microphone, Phase::waitingForSettings, "permissions.microphone.allow_in_settings"));
    // Guidance given by a setup opens the settings once; a refresh by the loop must not, or the
    // user would be sent there again every 2 s.
    EXPECT_EQ(window->count("openSystemSettings microphone"), 0u);

    // The ninetieth pass, at 180 s, still takes its snapshot and writes the state before the loop
    // gives up and closes the window.
    advanceSleeps(1);
    ASSERT_TRUE(pumpUntil([&] { return !TestAccess::permissions(*bridge).hasMonitoring(Kind::microphone); }, 2000ms));
    EXPECT_FALSE(window->open);
    EXPECT_EQ(window->count("closeShared"), 1u);
    EXPECT_EQ(service->count("makeSnapshot"), 90u);
    // Nothing else published meanwhile: every pass wrote the state once.
    EXPECT_EQ(TestAccess::publication(*bridge).statePublicationRevision(), revision + 90);
    // Shows that the loop has really ended: three more sleeps bring no further snapshot.
    advanceSleeps(3);
    EXPECT_EQ(service->count("makeSnapshot"), 90u);
}

TEST_F(PermissionSetupTest, RestartingALoopTwiceLeavesOneLoopRunning) {
    auto bridge = makeWithWindow();
    ASSERT_TRUE(bridge);
    window->open = true;
    service->nextSnapshot = idleWithPermissions(State::denied, State::granted);
    const std::uint64_t generation = TestAccess::permissions(*bridge).monitoringGeneration(Kind::microphone);
    TestAccess::permissions(*bridge).restartMonitoring(Kind::microphone);
    TestAccess::permissions(*bridge).restartMonitoring(Kind::microphone);
    pumpFor(5ms);
    // Each restart raises the generation by one. A loop that belongs to an older number can tell
    // by it that it has been replaced.
    EXPECT_EQ(TestAccess::permissions(*bridge).monitoringGeneration(Kind::microphone), generation + 2);
    advanceSleeps(2);
    // Two steps give two snapshots. Had the first loop gone on beside the second, there would be
    // four.
    EXPECT_EQ(service->count("makeSnapshot"), 2u);
    // The first loop's late end left the newer slot alone.
    EXPECT_TRUE(TestAccess::permissions(*bridge).hasMonitoring(Kind::microphone));
    // Stopping the bridge ends the loop and closes the window.
    bridge->stop();
    EXPECT_FALSE(TestAccess::permissions(*bridge).hasMonitoring(Kind::microphone));
    EXPECT_FALSE(window->open);
    // The slot is empty after the stop, but a sleep may still be pending. Moving the clock shows
    // that waking it takes no further snapshot.
    advanceSleeps(2);
    EXPECT_EQ(service->count("makeSnapshot"), 2u);
}

TEST_F(PermissionSetupTest, APassSkipsItsWriteWhenAnotherPublicationCameFirstAndReportsFailedWritesOnce) {
    auto bridge = makeWithWindow();
    ASSERT_TRUE(bridge);
    window->open = true;
    service->nextSnapshot = idleWithPermissions(State::denied, State::granted);
    bool publishOnce = true;
    service->duringSnapshot = [&]() -> runtime::Async<void> {
        // Interferes with the first pass alone; later snapshots go through untouched, so the
        // second pass can show that the loop still writes.
        if (!publishOnce) co_return;
        publishOnce = false;
        // Someone else's authoritative write while the pass takes its snapshot.
        auto writing = TestAccess::publication(*bridge).writeAuthoritativeState(statePayload("idle"));
        (void)co_await std::move(writing);
    };
    TestAccess::permissions(*bridge).restartMonitoring(Kind::microphone);
    pumpFor(5ms);
    const std::uint64_t revision = TestAccess::publication(*bridge).statePublicationRevision();
    advanceSleeps(1);
    // The one new revision is the other writer's. The pass finds that the revision moved while it
    // took its snapshot and leaves out its own older state; had it written too, the count would be
    // revision + 2.
    EXPECT_EQ(TestAccess::publication(*bridge).statePublicationRevision(), revision + 1);
    advanceSleeps(1);
    // Nothing came in between this time, so the pass writes and adds the second revision. A
    // skipped write does not stop later ones.
    EXPECT_EQ(TestAccess::publication(*bridge).statePublicationRevision(), revision + 2);

    // With the coordinator gone every write fails: one report for the loop.
    bridge->liveControlCoordinator()->stop();
    // Three passes fail to write. One system line and one reported failure are expected, so the
    // loop remembers that it has already reported.
    advanceSleeps(3);
    EXPECT_EQ(systemLinesNamed("velmora-norvalis:permission-state-write-failed"), 1u);
    EXPECT_EQ(std::count(failures.begin(), failures.end(),
                         observability::CrashReportVelmoraNorvalisFailure::bridgeStateWrite),
              1);
    // A failed write does not end the loop: the permission may still be granted, and the loop is
    // what notices it.
    EXPECT_TRUE(TestAccess::permissions(*bridge).hasMonitoring(Kind::microphone));
}

TEST_F(PermissionSetupTest, AMicrophoneGrantedInItsLoopRunsTheSystemAudioSetup) {
    auto bridge = makeWithWindow();
    ASSERT_TRUE(bridge);
    window->open = true;
    // The pass finds the microphone granted and system audio undecided, so the loop is done with
    // its own kind while the setup still has something to ask.
    service->nextSnapshot = idleWithPermissions(State::granted, State::notDetermined);
    service->permissionAnswers["recheckPermissions"] = {idleWithPermissions(State::granted, State::notDetermined)};
    TestAccess::permissions(*bridge).restartMonitoring(Kind::microphone);
    pumpFor(5ms);
    advanceSleeps(1);
    ASSERT_TRUE(pumpUntil([&] { return !TestAccess::permissions(*bridge).hasMonitoring(Kind::microphone); }, 2000ms));
    // The follow-up is a full setup with its own re-check and not a bare request. Since that
    // re-check finds the microphone granted, system audio is the one request made.
    EXPECT_EQ(service->count("recheckPermissions"), 1u);
    EXPECT_EQ(service->count("requestMicrophonePermission"), 0u);
    EXPECT_EQ(service->count("requestSystemAudioPermission prompt"), 1u);
    // Not interactive: the window was closed before the request.
    ASSERT_FALSE(window->calls.empty());
    EXPECT_EQ(window->calls.front(), "closeShared");
}

TEST_F(PermissionSetupTest, TheWatchdogReportsAMissingPromptOnlyForTheCurrentInteractiveSetup) {
    struct Case {
        const char* name;
        bool interactive;
        bool cancelAfterOneSecond;
        // Expected when the request is still open after 2 s, the setup was interactive and it has
        // not been cancelled. Each of the other rows breaks one of these conditions.
        bool reports;
    };
    const std::vector<Case> cases = {
        {"interactive", true, false, true},
        {"not interactive", false, false, false},
        {"cancelled in the window within the 2 s", true, true, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto bridge = freshBridge();
        ASSERT_TRUE(bridge);
        service->nextSnapshot = idleWithPermissions(State::notDetermined, State::granted);
        service->nextSnapshot.message = "still asking";
        runtime::OneShot<bool> gate;
        service->duringPermissionCall = [gate](std::string name) -> runtime::Async<void> {
            if (name != "requestMicrophonePermission") co_return;
            auto holding = heldUntil(gate);
            co_await std::move(holding);
        };
        auto outcome = startSetup(bridge, true, row.interactive, true);
        ASSERT_TRUE(pumpUntil([&] { return service->count("requestMicrophonePermission") == 1; }));
        // The cancel button raises this generation by one, which marks the open setup as no longer
        // current, although its request is still waiting in the service.
        const std::uint64_t generation = TestAccess::overlay(*bridge).terminalStopGeneration();
        if (row.cancelAfterOneSecond) {
            // Started so that the cancellation has a loop to end as well; the setup itself is
            // waiting for the microphone and has none for system audio.
            TestAccess::permissions(*bridge).restartMonitoring(Kind::systemAudio);
            clock->advance(1s);
            pumpFor(2ms);
            window->pressCancel();
            EXPECT_EQ(TestAccess::overlay(*bridge).terminalStopGeneration(), generation + 1);
            EXPECT_FALSE(TestAccess::permissions(*bridge).hasSetupTask());
            EXPECT_FALSE(TestAccess::permissions(*bridge).hasMonitoring(Kind::systemAudio));
        }
        // Reaches the watchdog's 2 s in the first two rows. In the cancelled row 1 s has passed
        // already, so the clock stands at 3 s and the watchdog's time is over there too: its
        // silence comes from the cancellation and not from an early look.
        clock->advance(2s);
        pumpFor(5ms);
        EXPECT_EQ(showed(Kind::microphone, Phase::error, "native.permissions.microphone_prompt_missing"), row.reports);
        // Changed only after the error was looked for. With both permissions granted, the released
        // request finds nothing more to ask and the setup can end without further prompts.
        service->nextSnapshot = idleWithPermissions(State::granted, State::granted);
        service->nextSnapshot.message = "still asking";
        gate.resume(true);
        ASSERT_TRUE(pumpUntil([&] { return outcome->has_value(); }));
        // The cancelled setup still answers what it produced.
        ASSERT_TRUE(outcome->value().has_value());
        EXPECT_EQ(outcome->value()->message, "still asking");
        // Holds in each row by a different route: a setup with nothing left to ask closes the
        // window, and the cancelled one was closed by its button.
        EXPECT_FALSE(window->open);
    }
}

TEST_F(PermissionSetupTest, ASetupWithSystemAudioIsGrantedByTheRealCaptureServiceAndClosesTheWindow) {
    // System audio was never asked for: undecided until the prompt.
    capture_service::peers::ConsentPeers peers(
        {capture_service::CaptureAudioDevicePresence::present, capture_service::CaptureAudioDevicePresence::present},
        false);
    auto bridge = makeWithWindow(true, control_bridge::captureServiceAccess(peers.service));
    ASSERT_TRUE(bridge);
    // Kept to the end of the test and declared after the peers and the bridge, so it is destroyed
    // before either of them.
    const auto stopping = stopFirst(bridge);
    // Opened by hand so that the check further down sees a window being closed and not one that
    // was never open.
    window->open = true;
    const SetupOutcome outcome = drive(TestAccess::permissions(*bridge).runSetup({.includeSystemAudio = true}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->microphone, State::granted);
    EXPECT_EQ(outcome->systemAudio, State::granted);
    // A grant that still needed validation would make the next setup ask again, so the second
    // setup below depends on this being false.
    EXPECT_FALSE(outcome->systemAudioRequiresValidation);
    EXPECT_FALSE(window->open);
    EXPECT_FALSE(TestAccess::permissions(*bridge).hasMonitoring(Kind::systemAudio));
    // Nothing is missing any more: a second setup answers the re-check.
    const SetupOutcome again =
        drive(TestAccess::permissions(*bridge).runSetup({.interactive = true, .includeSystemAudio = true}));
    ASSERT_TRUE(again.has_value());
    // Even an interactive setup shows no waiting window when its re-check finds nothing missing.
    EXPECT_EQ(window->count("configure"), 0u);
}

}  // namespace
}  // namespace norvalis::app::control_bridge::control_bridge_test
