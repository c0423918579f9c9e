// The overlay's buttons against the real bridge (real coordinator and the
// core's owner), with a scripted capture service for the failing stops.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "overlay_fixture.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {
namespace {

using namespace std::chrono_literals;
using Action = overlay_presenting::RecordingOverlayAction;
using Outcome = control_bridge::NorvalisCaptureServiceAccess::Outcome;

// Drives the bridge's overlay work from two sides: button presses through
// handleRecordingOverlayAction, and stops started directly through stopWithRetry and
// performAutomaticStop. A test sets the service's next snapshot and any scripted answers first,
// runs the work to its end, then compares the service calls, sleeps, log lines and presented state
// that were recorded. An action that calls the service leaves a task behind when
// handleRecordingOverlayAction returns, so those tests pump until actionTaskCount is zero before
// they read results.
class OverlayActionsTest : public OverlayFixture {};

// The stop makes four attempts with a sleep between each pair: stopClaimedRecording fails with
// "stop failed 1", stopRecording fails with 2 and 3, and the third stopRecording returns the saved
// snapshot. That gives one claimed call, three plain calls and three sleeps.
TEST_F(OverlayActionsTest, AFailingStopIsRetriedThreeTimesThenConfirmedForTwoSeconds) {
    auto bridge = makeOverlaid();
    ASSERT_TRUE(bridge);
    auto overlay = std::make_shared<StandInOverlay>();
    service->nextSnapshot = recordingOf("S1");
    bridge->attachRecordingOverlay(overlay);
    pumpFor(20ms);
    ASSERT_EQ(TestAccess::overlay(*bridge).presentedState()->status, "recording");

    const capture_state::CaptureSnapshot saved = savedIdleOf("S1", "intent-S1");
    // Checks the test's own data: if this snapshot gave no confirmation for S1, the later checks
    // on the two-second hold and the fade would fail for a reason outside the bridge.
    ASSERT_TRUE(overlay_presenting::RecordingOverlayState::savedConfirmation(saved, "S1"));
    service->answers["stopClaimedRecording"] = {std::unexpected(captureError("stop failed 1"))};
    service->answers["stopRecording"] = {std::unexpected(captureError("stop failed 2")),
                                         std::unexpected(captureError("stop failed 3")), saved};

    // Pressed twice without pumping in between, so the second press arrives while the first stop's
    // task is still counted. It must join or be dropped: one task here, and one beginStop below.
    bridge->handleRecordingOverlayAction(Action{Action::Stop{}});
    bridge->handleRecordingOverlayAction(Action{Action::Stop{}});
    EXPECT_EQ(TestAccess::overlay(*bridge).actionTaskCount(), 1u);
    // Changed before the pumping starts, so that a fresh snapshot read after the stop agrees with
    // the saved answer instead of showing S1 as still recording.
    service->nextSnapshot = saved;
    ASSERT_TRUE(pumpUntil([&] { return TestAccess::overlay(*bridge).actionTaskCount() == 0; }, 10000ms));
    pumpFor(50ms);

    EXPECT_EQ(service->count("beginStop S1"), 1u);
    EXPECT_EQ(service->count("stopClaimedRecording S1"), 1u);
    EXPECT_EQ(service->count("stopRecording S1"), 3u);
    // Nanoseconds: 250 ms, 500 ms and 1 s, doubling after each failure. The values can be compared
    // exactly because the fixture fixes the jitter at 0.5.
    EXPECT_EQ(retrySleeps, (std::vector<std::uint64_t>{250000000, 500000000, 1000000000}));
    const auto retries = logger->named("velmora-norvalis-overlay:stop-retry");
    ASSERT_EQ(retries.size(), 3u);
    for (std::size_t i = 0; i < retries.size(); ++i) {
        EXPECT_EQ(retries[i].metadata.at("phase"), "stopping");
        EXPECT_EQ(retries[i].metadata.at("reason"), "automatic-" + std::to_string(i + 1));
    }
    // The mark that an automatic stop is running for S1 must be gone once the stop ends, as the
    // presentation of a failed save depends on it.
    EXPECT_FALSE(TestAccess::overlay(*bridge).automaticStopSessionID());
    EXPECT_GE(TestAccess::overlay(*bridge).terminalStopGeneration(), 1u);

    // The saved confirmation was held for two seconds, then faded.
    EXPECT_EQ(confirmationSleeps, (std::vector<std::uint64_t>{2000000000}));
    const auto dismissed = logger->named("velmora-norvalis-overlay:dismissed");
    ASSERT_EQ(dismissed.size(), 1u);
    EXPECT_EQ(dismissed[0].metadata,
              (observability::LogMetadata{{"phase", "saved"}, {"reason", "confirmation-complete"}}));
    EXPECT_EQ(overlay->fades, 1);
    EXPECT_FALSE(TestAccess::overlay(*bridge).savedConfirmation());
    // Three attempts failed, but the action as a whole succeeded, so no failure line is due.
    EXPECT_EQ(systemLinesNamed("velmora-norvalis:overlay-action-failed"), 0u);
}

// Attempt one fails, sleep one passes, attempt two fails, and the bridge stops inside sleep two.
// The result is then the error of attempt two, with no third attempt. The unused second
// stopRecording answer is a success, so a stray extra attempt would turn the result into a value
// and be noticed.
TEST_F(OverlayActionsTest, AStopWithRetryEndsWithTheLastErrorWhenTheBridgeStopsDuringASleep) {
    auto bridge = makeOverlaid();
    ASSERT_TRUE(bridge);
    service->nextSnapshot = recordingOf("S1");
    service->answers["stopClaimedRecording"] = {std::unexpected(captureError("stop failed 1"))};
    service->answers["stopRecording"] = {std::unexpected(captureError("stop failed 2")), recordingOf("S1")};
    duringRetrySleep = [&](std::size_t sleeps) {
        if (sleeps == 2) bridge->stop();
    };
    const auto stopped = drive(TestAccess::overlay(*bridge).stopWithRetry("S1", false));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "stop failed 2");
    EXPECT_EQ(service->count("stopClaimedRecording"), 1u);
    EXPECT_EQ(service->count("stopRecording"), 1u);
    EXPECT_EQ(retrySleeps.size(), 2u);
    EXPECT_FALSE(TestAccess::overlay(*bridge).automaticStopSessionID());
}

// What a failed save shows depends on the automatic stop as well as on the
// snapshot: the very same snapshot reads "stopping" while its recording's
// automatic stop retries, and "finalization-failed" before and after.
TEST_F(OverlayActionsTest, TheSameFailedSaveReadsStoppingOnlyWhileItsAutomaticStopRetries) {
    auto bridge = makeOverlaid();
    ASSERT_TRUE(bridge);
    service->nextSnapshot = recordingOf("S1");
    service->answers["stopClaimedRecording"] = {std::unexpected(captureError("stop failed 1"))};
    service->answers["stopRecording"] = {recordingOf("S1")};
    capture_state::CaptureSnapshot failed = recordingOf("S1");
    failed.status = recording_contract::RecordingNativeStatus::finalizationFailed;
    // Presents the same failed snapshot again on each call and reads back the status, so a change
    // in the result can come only from the bridge's own state.
    const auto shown = [&] {
        TestAccess::presentation(*bridge).presentCaptureSnapshot(failed);
        const auto& state = TestAccess::overlay(*bridge).presentedState();
        return state ? state->status : std::string("none");
    };
    EXPECT_EQ(shown(), "finalization-failed");
    std::string duringRetry;
    // Runs inside the retry sleep, after the claimed stop has failed and before stopRecording
    // succeeds, which is when the automatic stop is still in progress.
    duringRetrySleep = [&](std::size_t) { duringRetry = shown(); };
    (void)drive(TestAccess::overlay(*bridge).stopWithRetry("S1", false));
    EXPECT_EQ(duringRetry, "stopping");
    EXPECT_EQ(shown(), "finalization-failed");
}

// All rows share one service, logger and system log while each gets its own bridge. The recorded
// calls and failure lines therefore pile up, and are compared from a position taken just before
// the action.
TEST_F(OverlayActionsTest, EachActionReachesItsOperationAndAFailureShowsTheRealState) {
    struct Row {
        const char* name;
        Action action;
        // The session on show when the button is pressed; nullopt presents a default snapshot
        // instead.
        std::optional<std::string> presented;
        std::vector<std::string> calls;  // the service's calls after the ownership check
        // With nullopt nothing is scripted, and the service answers in its default way.
        std::optional<Outcome> answer;   // of the action's own operation
        const char* operation;
        bool failedLine;
    };
    // The two failing rows expect a makeSnapshot after the failed call: the bridge reads the
    // service's state anew instead of trusting what it showed before. The succeeding rows have no
    // such extra read.
    const std::vector<Row> rows = {
        {"pause", Action{Action::Pause{}}, "S1", {"pause S1"}, std::nullopt, "pause", false},
        {"pause of a changed session",
         Action{Action::Pause{}},
         "S1",
         {"pause S1", "makeSnapshot"},
         Outcome{std::unexpected(captureError("Recording session changed"))},
         "pause",
         true},
        {"resume", Action{Action::Resume{}}, "S1", {"resume S1"}, std::nullopt, "resume", false},
        {"continue",
         Action{Action::ContinueRecording{}},
         "S1",
         {"continueRecording S1"},
         std::nullopt,
         "continueRecording",
         false},
        {"dismiss warning",
         Action{Action::DismissActivityWarning{}},
         "S1",
         {"validateSession S1", "dismissActivityWarning"},
         std::nullopt,
         "dismissActivityWarning",
         false},
        // Without a presented session a stop is one plain stop, never retried.
        {"stop without a session",
         Action{Action::Stop{}},
         std::nullopt,
         {"stopRecording -", "makeSnapshot"},
         Outcome{std::unexpected(captureError("There is no active recording"))},
         "stopRecording",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto bridge = makeOverlaid();
        ASSERT_TRUE(bridge);
        service->nextSnapshot = row.presented ? recordingOf(*row.presented) : capture_state::CaptureSnapshot{};
        // The action takes its session from what is presented, so this has to come before the
        // press. It also comes before the revision is read, so that its own publication is not
        // mistaken for the action's.
        TestAccess::presentation(*bridge).presentCaptureSnapshot(service->nextSnapshot);
        const auto before = service->calls().size();
        const auto revision = TestAccess::publication(*bridge).statePublicationRevision();
        if (row.answer) service->answers[row.operation] = {*row.answer};
        const auto failedBefore = systemLinesNamed("velmora-norvalis:overlay-action-failed");

        bridge->handleRecordingOverlayAction(row.action);
        ASSERT_TRUE(pumpUntil([&] { return TestAccess::overlay(*bridge).actionTaskCount() == 0; }, 10000ms));
        const auto calls = service->calls();
        std::vector<std::string> after;
        for (auto i = before; i < calls.size(); ++i) {
            // This call is left out of the comparison, so the rows list only what belongs to the
            // action itself.
            if (calls[i] != "cancelPendingConsentStart") after.push_back(calls[i]);
        }
        EXPECT_EQ(after, row.calls);
        // The state is written after success and after failure alike.
        EXPECT_GT(TestAccess::publication(*bridge).statePublicationRevision(), revision);
        EXPECT_EQ(systemLinesNamed("velmora-norvalis:overlay-action-failed") - failedBefore, row.failedLine ? 1u : 0u);
        // The logger is shared, so this covers the rows run so far as well, including the stop
        // that fails without a session.
        EXPECT_TRUE(logger->named("velmora-norvalis-overlay:stop-retry").empty());
        bridge->stop();
    }
}

// The first stop succeeds with no beginStop, unlike a stop from the button. The second comes after
// bridge->stop() and is refused before it reaches the service, which is why the claimed-stop count
// stays at one.
TEST_F(OverlayActionsTest, AutomaticStopsGoStraightToTheClaimedStopAndStopBeforeAStoppedBridge) {
    auto bridge = makeOverlaid();
    ASSERT_TRUE(bridge);
    service->nextSnapshot = recordingOf("S2");
    const capture_state::CaptureSnapshot saved = savedIdleOf("S2", "intent-S2");
    service->answers["stopClaimedRecording"] = {saved};
    const auto stopped = drive(TestAccess::overlay(*bridge).performAutomaticStop("S2"));
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->lastRecording->sessionID, "S2");
    EXPECT_EQ(service->count("beginStop"), 0u);
    EXPECT_EQ(service->count("stopClaimedRecording S2"), 1u);

    bridge->stop();
    const auto refused = drive(TestAccess::overlay(*bridge).performAutomaticStop("S2"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Recording stop cancelled");
    EXPECT_EQ(service->count("stopClaimedRecording"), 1u);
}

// The capture service awaits the stop it hands the bridge (a closed lid, the
// activity policy) on its own actor; the stop's steps still run on the main
// thread, where the bridge's state and the overlay live.
TEST_F(OverlayActionsTest, AnAutomaticStopAwaitedOnAnotherExecutorRunsOnTheMainThread) {
    // Notes the thread of each update. The list is locked because an update on a wrong thread, the
    // very failure looked for, would otherwise race with the test's reads.
    struct ThreadNotingOverlay final : control_bridge::NorvalisRecordingOverlayPresenting {
        void update(const overlay_presenting::RecordingOverlayState&) override {
            std::lock_guard lock(mutex);
            threads.push_back(std::this_thread::get_id());
        }
        void hide() override {}
        runtime::Async<void> awaitSavedConfirmationDismissal() override { co_return; }
        bool isConsentCountdownVisible() const override { return false; }
        std::mutex mutex;
        std::vector<std::thread::id> threads;
    };
    auto bridge = makeOverlaid();
    ASSERT_TRUE(bridge);
    auto overlay = std::make_shared<ThreadNotingOverlay>();
    bridge->attachRecordingOverlay(overlay);
    service->nextSnapshot = recordingOf("S2");
    service->answers["stopClaimedRecording"] = {savedIdleOf("S2", "intent-S2")};
    pumpFor(std::chrono::milliseconds(20));
    {
        // Drops the updates from attaching and from the recording state, leaving only those the
        // stop causes. The inner scope frees the mutex before pumping, since update takes the same
        // one.
        std::lock_guard lock(overlay->mutex);
        overlay->threads.clear();
    }

    // Shared ownership keeps both results alive for the detached coroutine even if an assertion
    // ends the test early.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto stoppedSession = std::make_shared<std::optional<std::string>>();
    // The coroutine takes its data as parameters, not captures: parameters are copied into its
    // frame, while the temporary lambda and its captures would be destroyed at the end of this
    // statement.
    runtime::spawnDetached(runtime.actors(),
                           [](std::shared_ptr<Bridge> b, std::shared_ptr<std::atomic<bool>> flag,
                              std::shared_ptr<std::optional<std::string>> session) -> runtime::Async<void> {
                               auto stopping = TestAccess::overlay(*b).performAutomaticStop("S2");
                               const auto stopped = co_await std::move(stopping);
                               if (stopped && stopped->lastRecording) *session = stopped->lastRecording->sessionID;
                               // Stored last, so once the pumping thread sees true, the session
                               // written above is complete and visible to it.
                               flag->store(true);
                           }(bridge, done, stoppedSession));
    ASSERT_TRUE(pumpUntil([&] { return done->load(); }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(*stoppedSession, std::optional<std::string>("S2"));
    EXPECT_EQ(service->count("stopClaimedRecording S2"), 1u);
    std::lock_guard lock(overlay->mutex);
    // Without an update the loop below would check nothing and pass.
    EXPECT_FALSE(overlay->threads.empty()) << "the stopped state reached the overlay";
    for (const auto& thread : overlay->threads) EXPECT_EQ(thread, std::this_thread::get_id());
    bridge->stop();
}

// After the close, presenting the identical failed snapshot for S3 must neither bring back a
// presented state nor send the overlay another update.
TEST_F(OverlayActionsTest, AClosedFailedSaveStaysClosedForItsSession) {
    auto bridge = makeOverlaid();
    ASSERT_TRUE(bridge);
    auto overlay = std::make_shared<StandInOverlay>();
    service->nextSnapshot = recordingOf("S3");
    bridge->attachRecordingOverlay(overlay);
    pumpFor(20ms);
    capture_state::CaptureSnapshot failed = recordingOf("S3");
    failed.status = recording_contract::RecordingNativeStatus::finalizationFailed;
    TestAccess::presentation(*bridge).presentCaptureSnapshot(failed);
    ASSERT_EQ(TestAccess::overlay(*bridge).presentedState()->status, "finalization-failed");

    bridge->handleRecordingOverlayAction(Action{Action::DismissAttention{}});
    // Read without pumping: closing takes effect within the call, while the log line is awaited
    // further down.
    EXPECT_FALSE(TestAccess::overlay(*bridge).presentedState());
    EXPECT_EQ(overlay->hides, 1);
    const auto updates = overlay->updates.size();
    TestAccess::presentation(*bridge).presentCaptureSnapshot(failed);
    EXPECT_FALSE(TestAccess::overlay(*bridge).presentedState());
    EXPECT_EQ(overlay->updates.size(), updates);
    pumpFor(20ms);
    const auto closed = logger->named("velmora-norvalis-overlay:dismissed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].metadata,
              (observability::LogMetadata{{"phase", "finalization-failed"}, {"reason", "manual-close"}}));
}

}  // namespace
}  // namespace norvalis::app::control_bridge::control_bridge_test
