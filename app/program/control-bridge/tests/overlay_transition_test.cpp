// What the overlay shows across stops and confirmations, and the consent
// start as the bridge wires it, on the real bridge.

#include <gtest/gtest.h>

#include "consent_start_rig.hpp"
#include "norvalis/app/fakes/fake_workspace.hpp"
#include "overlay_fixture.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {
namespace {

using namespace std::chrono_literals;
using Action = overlay_presenting::RecordingOverlayAction;

class OverlayTransitionTest : public OverlayFixture {};

// A terminal stop that lands while the bridge checks its ownership.
runtime::Async<void> terminalStopDuringCheck(std::shared_ptr<Bridge>* bridge, const bool* armed) {
    // Both arguments point at the test's own locals, because the hook is wired into the
    // configuration before the bridge exists. A check that runs during construction finds *bridge
    // still null, and one that runs before the test arms the flag finds *armed false; in both
    // cases the coroutine just finishes.
    if (*armed && *bridge) TestAccess::overlay(**bridge).prepareTerminalStop();
    co_return;
}

TEST_F(OverlayTransitionTest, OnlyTheLatestOfTwoConfirmationsCompletes) {
    // Confirmation sleeps stay parked until wakeConfirmationSleeps(), so two confirmations can be
    // waiting at the same moment and the test decides when they end.
    holdConfirmationSleeps = true;
    auto bridge = makeOverlaid();
    ASSERT_TRUE(bridge);
    auto overlay = std::make_shared<StandInOverlay>();
    service->nextSnapshot = recordingOf("A");
    bridge->attachRecordingOverlay(overlay);
    pumpFor(20ms);

    // The two snapshots differ in recording and in intent, so the second confirmation counts as a
    // new one and not as a repeat of the first.
    const capture_state::CaptureSnapshot first = savedIdleOf("A", "intent-A");
    const capture_state::CaptureSnapshot second = savedIdleOf("B", "intent-B");
    TestAccess::overlay(*bridge).presentSavedConfirmation(
        *overlay_presenting::RecordingOverlayState::savedConfirmation(first, "A"), first);
    pumpFor(20ms);
    EXPECT_EQ(TestAccess::overlay(*bridge).presentedState()->status, "saved");
    // A snapshot still about the held recording keeps "saved".
    TestAccess::presentation(*bridge).presentCaptureSnapshot(first);
    EXPECT_EQ(TestAccess::overlay(*bridge).presentedState()->status, "saved");

    TestAccess::overlay(*bridge).presentSavedConfirmation(
        *overlay_presenting::RecordingOverlayState::savedConfirmation(second, "B"), second);
    // Replacing a confirmation does not take the first one's sleep away: two sleeps are parked,
    // one for A and one for B. That is the situation in which a stale wake could end the newer
    // confirmation.
    ASSERT_TRUE(pumpUntil([&] { return heldConfirmationSleeps.size() == 2; }, 5000ms));
    // The lengths are equal, so B is given a full sleep of its own and not what was left of A's.
    EXPECT_EQ(confirmationSleeps, (std::vector<std::uint64_t>{2000000000, 2000000000}));
    // Wakes both sleeps together. A's continuation must notice that B has replaced it and do
    // nothing, which leaves one dismissed line and one fade from two wakes.
    wakeConfirmationSleeps();
    ASSERT_TRUE(pumpUntil([&] { return !TestAccess::overlay(*bridge).savedConfirmation(); }, 5000ms));
    // The confirmation is already gone here. The extra pumping gives the stale continuation time
    // to log or fade a second time, without which the counts of one below would prove little.
    pumpFor(20ms);
    EXPECT_EQ(logger->named("velmora-norvalis-overlay:dismissed").size(), 1u);
    EXPECT_EQ(overlay->fades, 1);

    // The next recording's snapshot ends a held confirmation at once.
    TestAccess::overlay(*bridge).presentSavedConfirmation(
        *overlay_presenting::RecordingOverlayState::savedConfirmation(first, "A"), first);
    // No pumping follows before the next two checks, so the held confirmation has to end and the
    // new status has to show within this call.
    TestAccess::presentation(*bridge).presentCaptureSnapshot(recordingOf("C"));
    EXPECT_FALSE(TestAccess::overlay(*bridge).savedConfirmation());
    EXPECT_EQ(TestAccess::overlay(*bridge).presentedState()->status, "recording");
    // One sleep and not three: the earlier wake emptied the list, so this is the sleep of the
    // confirmation that C's snapshot has just ended.
    ASSERT_TRUE(pumpUntil([&] { return heldConfirmationSleeps.size() == 1; }, 5000ms));
    wakeConfirmationSleeps();
    pumpFor(50ms);
    // Still the single line from B. Waking the sleep of a confirmation that was cut short must not
    // log a dismissal afterwards.
    EXPECT_EQ(logger->named("velmora-norvalis-overlay:dismissed").size(), 1u);
}

TEST_F(OverlayTransitionTest, TheNextMeetingTakesTheConfirmationOverWithoutADismissedLine) {
    auto bridge = makeOverlaid();
    ASSERT_TRUE(bridge);
    auto overlay = std::make_shared<StandInOverlay>();
    auto reminder = std::make_shared<StandInReminder>();
    // The reminder answers that it takes the place of the confirmation. It has to be attached
    // before the confirmation ends, since that is when it is asked.
    reminder->takesOver = true;
    service->nextSnapshot = recordingOf("A");
    bridge->attachRecordingOverlay(overlay);
    bridge->attachUpcomingAutoRecordNotification(reminder);
    pumpFor(20ms);
    const capture_state::CaptureSnapshot saved = savedIdleOf("A", "intent-A");
    TestAccess::overlay(*bridge).presentSavedConfirmation(
        *overlay_presenting::RecordingOverlayState::savedConfirmation(saved, "A"), saved);
    // Sleeps are not held in this test, so the confirmation runs out without a wake from the test.
    ASSERT_TRUE(pumpUntil([&] { return !TestAccess::overlay(*bridge).savedConfirmation(); }, 5000ms));
    pumpFor(20ms);
    EXPECT_EQ(reminder->asked, 1);
    // One question and no fade: with the reminder taking over, the overlay is not faded out, and
    // so no dismissed line is logged either.
    EXPECT_EQ(overlay->fades, 0);
    EXPECT_TRUE(logger->named("velmora-norvalis-overlay:dismissed").empty());
}

TEST_F(OverlayTransitionTest, TransitionLinesFollowStatusAndCompletionKeyChangesOnly) {
    auto bridge = makeOverlaid();
    ASSERT_TRUE(bridge);
    auto overlay = std::make_shared<StandInOverlay>();
    service->nextSnapshot = recordingOf("A");
    bridge->attachRecordingOverlay(overlay);
    pumpFor(20ms);
    const auto transitions = [&] { return logger->named("velmora-norvalis-overlay:transition").size(); };
    // Attaching may already have logged transitions, so the checks compare with this count and not
    // with zero.
    const auto start = transitions();
    TestAccess::presentation(*bridge).presentCaptureSnapshot(recordingOf("A"));
    pumpFor(10ms);
    EXPECT_EQ(transitions(), start) << "the same status and key";
    capture_state::CaptureSnapshot paused = recordingOf("A");
    // Status is the one field that differs from the snapshot before, so the single extra line can
    // come from nothing else.
    paused.status = recording_contract::RecordingNativeStatus::paused;
    TestAccess::presentation(*bridge).presentCaptureSnapshot(paused);
    pumpFor(10ms);
    EXPECT_EQ(transitions(), start + 1);
    // The logged phase and the status handed to the overlay are read separately, so a log line
    // that disagreed with what is shown would fail here.
    EXPECT_EQ(logger->named("velmora-norvalis-overlay:transition").back().metadata.at("phase"), "paused");
    EXPECT_EQ(overlay->updates.back().status, "paused");
}

// At rest every maintenance pass presents the same idle snapshot: a hidden
// state the overlay already has is not handed to it again, a visible one
// (whose elapsed time moves on) and any change still are, and so is the
// hidden state once the overlay was hidden by other means.
TEST_F(OverlayTransitionTest, TheOverlayIsHandedAHiddenStateOnlyWhenItChanged) {
    auto bridge = makeOverlaid();
    ASSERT_TRUE(bridge);
    auto overlay = std::make_shared<StandInOverlay>();
    service->nextSnapshot = capture_state::CaptureSnapshot{};
    bridge->attachRecordingOverlay(overlay);
    // The first hidden state is handed over although nothing is visible, because the overlay has
    // not been given any state yet. The totals in the table start from this one update.
    ASSERT_TRUE(pumpUntil([&] { return overlay->updates.size() == 1; }));
    // Returns the count straight after presenting, without pumping: the overlay is updated within
    // presentCaptureSnapshot() or not at all.
    const auto present = [&](const capture_state::CaptureSnapshot& s) {
        TestAccess::presentation(*bridge).presentCaptureSnapshot(s);
        return overlay->updates.size();
    };
    struct Step {
        const char* name;
        capture_state::CaptureSnapshot snapshot;
        // The running total after the step, not what the step adds. The rows therefore depend on
        // their order: 1, 2, 3, 4, 4, 5, where an unchanged number means the state was held back.
        std::size_t updates;
    };
    capture_state::CaptureSnapshot titled;
    // Still idle and so hidden, but unlike the default snapshot. It separates "hidden" from
    // "unchanged": being hidden alone must not stop an update.
    titled.meetingTitle = "Standup";
    const std::vector<Step> steps = {
        {"the same idle state again", capture_state::CaptureSnapshot{}, 1},
        {"a recording", recordingOf("A"), 2},
        {"the same recording: its time moves on", recordingOf("A"), 3},
        {"idle after it", capture_state::CaptureSnapshot{}, 4},
        {"idle again", capture_state::CaptureSnapshot{}, 4},
        {"a hidden state that differs", titled, 5},
    };
    for (const auto& step : steps) EXPECT_EQ(present(step.snapshot), step.updates) << step.name;
    // The check after stop() rests on this. A visible state is handed over on each presentation,
    // so the sixth update would say nothing about the hide if the last state were visible.
    ASSERT_FALSE(overlay->updates.back().isVisible());

    // Hidden by the bridge's stop: a later bridge shows its state afresh.
    TestAccess::overlay(*bridge).stop();
    EXPECT_EQ(overlay->hides, 1);
    // The same titled snapshot as the last step, which would have left the total at 5. It becomes
    // 6 because stop() hid the overlay and the remembered state no longer counts as what the
    // overlay has.
    EXPECT_EQ(present(titled), 6u) << "the overlay was hidden meanwhile";
}

TEST_F(OverlayTransitionTest, FocusReturnsOnceToTheCompanionThatStartedTheRecording) {
    auto consentService = std::make_shared<consent_start_test::ScriptedConsentCaptureService>();
    consentService->result =
        capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>{recordingOf("V")};
    auto bridge = makeOverlaid([&](Bridge::Configuration& c) {
        c.consentService = consentService;
        // Names the application in front. It is what companionStart below makes the bridge
        // remember as the place to return to.
        c.hooks.frontmostVexilBundleIdentifier = [] { return std::optional<std::string>("com.example.vexil"); };
    });
    ASSERT_TRUE(bridge);
    const auto started = drive(TestAccess::consent(*bridge).requestStart(
        capture_state::CaptureStartContext{}, {.companionStart = true}, [] { return true; }));
    ASSERT_TRUE(started.has_value());
    const capture_state::CaptureSnapshot saved = savedIdleOf("V", "intent-V");
    TestAccess::overlay(*bridge).presentSavedConfirmation(
        *overlay_presenting::RecordingOverlayState::savedConfirmation(saved, "V"), saved);
    ASSERT_TRUE(pumpUntil([&] { return !TestAccess::overlay(*bridge).savedConfirmation(); }, 5000ms));
    // The confirmation has already ended, and this asks for the return again with the same saved
    // snapshot. The list must still hold one entry, so the remembered application is used up by
    // its first activation.
    TestAccess::overlay(*bridge).returnToInitiatingApplication(saved);
    EXPECT_EQ(activated, (std::vector<std::string>{"com.example.vexil"}));
}

TEST_F(OverlayTransitionTest, TheBridgeActivatesAndDeactivatesItsConsentStart) {
    auto workspace = std::make_shared<fakes::FakeWorkspace>();
    auto consentService = std::make_shared<consent_start_test::ScriptedConsentCaptureService>();
    auto e = environment();
    e.workspace = workspace;
    auto c = configuration();
    c.consentService = consentService;
    auto made = make(std::move(c), std::move(e));
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    bridge->start();
    // The second start must not register again: three observers are expected below, where a
    // repeated registration would give six.
    bridge->start();
    EXPECT_EQ(workspace->observedNames().size(), 3u);
    EXPECT_EQ(TestAccess::consent(*bridge).consentStart()->observerCount(), 3u);

    // The overlay's consent actions go to the consent start.
    bridge->handleRecordingOverlayAction(Action{Action::CancelConsent{4}});
    ASSERT_TRUE(pumpUntil([&] { return consentService->count("cancelConsent 4") == 1; }, 5000ms));
    // The cancellation ran in the consent start, so the overlay must not be left holding an action
    // task for it.
    EXPECT_EQ(TestAccess::overlay(*bridge).actionTaskCount(), 0u);

    bridge->stop();
    pumpFor(20ms);
    EXPECT_TRUE(workspace->observedNames().empty());
    // A lower bound, since the test asks that stopping cancels a pending start and not how often
    // it does so.
    EXPECT_GE(consentService->count("cancelPendingConsentStart"), 1u);
}

TEST_F(OverlayTransitionTest, ATerminalStopWhileOwnershipIsCheckedRefusesTheStart) {
    auto consentService = std::make_shared<consent_start_test::ScriptedConsentCaptureService>();
    // Declared ahead of the configuration so that the hook can capture its address; it is filled
    // in once make() has returned.
    std::shared_ptr<Bridge> bridge;
    bool stopDuringCheck = false;
    auto c = configuration();
    c.consentService = consentService;
    c.ownershipBeforeCheck = [&bridge, &stopDuringCheck] { return terminalStopDuringCheck(&bridge, &stopDuringCheck); };
    auto made = make(std::move(c), environment());
    ASSERT_TRUE(made.has_value());
    bridge = *made;
    bridge->start();
    // Armed only after construction and start(), so that ownership checks made by either pass
    // undisturbed and the stop falls into the check made by requestStart().
    stopDuringCheck = true;
    const auto refused =
        drive(TestAccess::consent(*bridge).requestStart(capture_state::CaptureStartContext{}, {}, [] { return true; }));
    ASSERT_FALSE(refused.has_value());
    // The error is a variant. The message is compared only once it is known to hold a ControlError
    // and not another kind of refusal.
    const auto* error = std::get_if<control_transport::ControlError>(&refused.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "capture start is unavailable during update handoff");
    // The refusal must come before the service is asked to begin, otherwise a start would be under
    // way while the caller was told it was refused.
    EXPECT_EQ(consentService->count("beginConsentStart"), 0u);
}

}  // namespace
}  // namespace norvalis::app::control_bridge::control_bridge_test
