// The consent start: its workspace observers, the admission fences and the
// required-update confirmation, the presenter's transitions, a failed start
// and the overlay's consent actions; on the manual main executor with a
// scripted capture service and the fake workspace.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consent_start_rig.hpp"
#include "norvalis/app/fakes/fake_workspace.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::control_bridge::consent_start_test {
namespace {

using W = ports::WorkspaceNotification;

// What the front of the desktop reads as in these tests.
class ConsentTestFrontApplication final : public ports::MeetingApplicationMetadataReading {
public:
    explicit ConsentTestFrontApplication(std::string identity) : identity_(std::move(identity)) {}
    // Answers as a running application that carries the given identity and leaves its other fields
    // empty or zero, so the identity string is what tells one front application from another in
    // these tests.
    ports::MeetingApplicationMetadataSnapshot snapshot() override {
        return ports::MeetingApplicationRunning{ports::MeetingDetectionApplication{0, identity_, {}, {}}};
    }
    bool isTerminated() override { return false; }
    // Sameness goes by object address: two readings built with an equal identity still count as
    // different applications.
    bool isSameApplication(const ports::MeetingApplicationMetadataReading* other) const override {
        return other == this;
    }

private:
    std::string identity_;
};

// One rig serves the whole table, so each case has to end with nothing pending before the next
// start begins. Events reach the consent start through the fake workspace, and their effect is
// read from the stored outcome once the main executor has run.
TEST(CaptureConsentStartObservers, ThreeObserversOnceAndEachEventWithdrawsAPendingCountdown) {
    auto workspace = std::make_shared<fakes::FakeWorkspace>();
    ConsentStartRig rig(workspace);
    rig.consent->activate();
    // The repeated activation must add nothing: the exact list of three names below would grow to
    // six if the observers were installed twice.
    rig.consent->activate();
    EXPECT_EQ(workspace->observedNames(),
              (std::vector<W>{W::systemWillSleep, W::sessionDidResignActive, W::applicationDidActivate}));
    EXPECT_EQ(rig.consent->observerCount(), 3u);

    struct Case {
        std::string name;
        W event;
        std::optional<std::string> front;
        bool withdraws;
    };
    // The last two cases post the same notification and differ just in the application found in
    // front. Activation of com.apple.loginwindow counts as a locked screen and withdraws the
    // countdown, while us.zoom.xos leaves it running.
    const std::vector<Case> cases = {
        {"the machine goes to sleep", W::systemWillSleep, std::nullopt, true},
        {"the session switches away", W::sessionDidResignActive, std::nullopt, true},
        {"the screen locks", W::applicationDidActivate, "com.apple.loginwindow", true},
        {"another application comes to the front", W::applicationDidActivate, "us.zoom.xos", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = rig.begin();
        ASSERT_TRUE(rig.service->isPending());
        // The front application is in place before the event is posted, so whatever the observer
        // reads on an activation belongs to this case and not to the one before it.
        workspace->frontmost = c.front ? std::make_shared<ConsentTestFrontApplication>(*c.front) : nullptr;
        workspace->post(c.event);
        // The outcome is stored by work on the manual main executor, which advances when the test
        // runs it; checking before this line would find a withdrawn start still without an
        // outcome.
        rig.main.runUntilIdle();
        EXPECT_EQ(outcome->has_value(), c.withdraws);
        if (!c.withdraws) {
            EXPECT_TRUE(rig.service->isPending());
            // Withdrawn here, so the next case starts afresh.
            workspace->post(W::systemWillSleep);
            rig.main.runUntilIdle();
        }
        // Whether by its own event or by the sleep posted above, the start is over here. The check
        // must come first, since the next line dereferences the shared pointer and then the
        // optional it holds.
        ASSERT_TRUE(outcome->has_value());
        ASSERT_FALSE(**outcome);
        EXPECT_EQ(describeConsentFailure((*outcome)->error()), "ConsentStartCancelled");
    }

    // Deactivated: no observer left, a pending start withdrawn; activating
    // again installs all three.
    const auto pending = rig.begin();
    // No workspace event is posted before the outcome is checked, so the cancellation seen below
    // comes from the deactivation itself.
    rig.consent->deactivate();
    rig.main.runUntilIdle();
    EXPECT_TRUE(workspace->observedNames().empty());
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ(describeConsentFailure((*pending)->error()), "ConsentStartCancelled");
    // Counted after the deactivation has done its own withdrawing, so a rise after the sleep event
    // would mean an observer had survived.
    const auto withdrawals = rig.service->count("cancelPendingConsentStart");
    workspace->post(W::systemWillSleep);
    rig.main.runUntilIdle();
    EXPECT_EQ(rig.service->count("cancelPendingConsentStart"), withdrawals);
    rig.consent->activate();
    EXPECT_EQ(workspace->observedNames().size(), 3u);
}

// The expected text shows which fence refused. Ownership missing from the outset gives the
// hand-off error, whereas the same ownership lost during the confirmation gives "recording update
// required or warning cancelled", so the conditions are checked again after the user has answered.
TEST(CaptureConsentStartAdmission, EachFenceRefusesWithItsOwnErrorBeforeTheServiceIsAsked) {
    struct Case {
        std::string name;
        std::function<void(ConsentHostScript&)> arrange;
        // Whether the start asks the host to confirm a required update. With false the host's
        // scripted refusal is not consulted, which is why the last case goes through although
        // confirms is false.
        bool confirmsRequiredUpdate;
        std::string error;  // empty: the start goes through
    };
    const std::vector<Case> cases = {
        {"descriptor not owned", [](ConsentHostScript& h) { h.owned = false; }, false,
         "capture start is unavailable during update handoff"},
        {"an update hand-off holds starts", [](ConsentHostScript& h) { h.allowsStart = false; }, true,
         "capture start is unavailable during update handoff"},
        {"the required update is declined", [](ConsentHostScript& h) { h.confirms = false; }, true, "StartCancelled"},
        {"ownership lost while confirming",
         [](ConsentHostScript& h) { h.duringConfirmation = [&h] { h.owned = false; }; }, true,
         "recording update required or warning cancelled"},
        {"a hand-off admitted while confirming",
         [](ConsentHostScript& h) { h.duringConfirmation = [&h] { h.allowsStart = false; }; }, true,
         "recording update required or warning cancelled"},
        {"a terminal stop while confirming",
         [](ConsentHostScript& h) { h.duringConfirmation = [&h] { ++h.generation; }; }, true,
         "recording start cancelled"},
        {"confirmed", [](ConsentHostScript&) {}, true, ""},
        {"no confirmation asked", [](ConsentHostScript& h) { h.confirms = false; }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsentStartRig rig;
        // Scripted for the refused cases too: a fence that let a start pass would produce a
        // successful recording and fail the case, not an unrelated error.
        rig.service->result = recordingSnapshot("session-1");
        // Some arrangements store a closure holding a reference to this host, to be run while the
        // confirmation is open; the rig outlives the start, so the reference stays valid.
        c.arrange(*rig.host);
        const auto outcome = rig.begin(c.confirmsRequiredUpdate);
        ASSERT_TRUE(outcome->has_value());
        if (c.error.empty()) {
            ASSERT_TRUE(**outcome) << describeConsentFailure((*outcome)->error());
            EXPECT_EQ(rig.service->count("beginConsentStart seconds=5 companion=0 partial=1"), 1u);
            // Started as recording: the companion in front is remembered.
            EXPECT_EQ(rig.host->started, (std::vector<std::optional<std::string>>{"com.example.vexil"}));
            EXPECT_EQ(rig.host->told.back(), "presentTransition recording");
        } else {
            ASSERT_FALSE(**outcome);
            EXPECT_EQ(describeConsentFailure((*outcome)->error()), c.error);
            // A fence refusal reads not even a snapshot from the service. This differs from a
            // failure inside the service, after which the current snapshot is fetched and
            // presented.
            EXPECT_TRUE(rig.service->calls().empty());
            EXPECT_TRUE(rig.host->started.empty());
        }
    }
}

TEST(CaptureConsentStartAdmission, ATerminalStopWhileOwnershipIsAwaitedRefusesTheStart) {
    ConsentStartRig rig;
    // With a gate installed the ownership question stays open until the test resumes it, which
    // gives a window in which other state can change.
    rig.host->ownershipGate = runtime::OneShot<bool>();
    const auto outcome = rig.begin();
    EXPECT_FALSE(outcome->has_value());
    // The generation moves before the gate opens. Ownership is then answered with true, so the
    // refusal can come just from the generation no longer matching the one noted when the start
    // began.
    ++rig.host->generation;
    rig.host->ownershipGate->resume(true);
    ASSERT_TRUE(rig.pumpUntil([&] { return outcome->has_value(); }));
    ASSERT_FALSE(**outcome);
    EXPECT_EQ(describeConsentFailure((*outcome)->error()), "capture start is unavailable during update handoff");
    EXPECT_TRUE(rig.service->calls().empty());
}

// The presenter chooses between a transition and an update in place. Awaiting presentation
// transitions, the two running countdown snapshots that follow update what is shown, and ready
// transitions again, as does the finished recording.
TEST(CaptureConsentStartPresentation, ANewIdentityTransitionsAndTheSameOneUpdatesInPlace) {
    ConsentStartRig rig;
    rig.service->presentations = {countdownSnapshot(1, Phase::awaitingPresentation),
                                  countdownSnapshot(1, Phase::countingDown), countdownSnapshot(1, Phase::countingDown),
                                  countdownSnapshot(1, Phase::ready)};
    rig.service->result = recordingSnapshot("session-1");
    const auto outcome = rig.begin();
    ASSERT_TRUE(rig.pumpUntil([&] { return outcome->has_value(); }));
    ASSERT_TRUE(**outcome);
    EXPECT_EQ(rig.service->presenterAnswers, (std::vector<bool>{true, true, true, true}));
    // The first ownership check belongs to the admission and the next four to the presenter, one
    // ahead of each scripted snapshot. The closing recording transition has no check before it.
    // All three countdown phases read as "preparing", so the kind of call is what separates them
    // here.
    const std::vector<std::string> expected = {"ownsDescriptor",
                                               "ownsDescriptor",
                                               "presentTransition preparing",
                                               "ownsDescriptor",
                                               "presentConsent preparing",
                                               "ownsDescriptor",
                                               "presentConsent preparing",
                                               "ownsDescriptor",
                                               "presentTransition preparing",
                                               "presentTransition recording"};
    EXPECT_EQ(rig.host->told, expected);
    // The remembered identity follows the last thing presented, so it names the finished recording
    // and no longer the countdown.
    const auto identity = rig.consent->consentPresentationIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->status, recording_contract::RecordingNativeStatus::recording);
    EXPECT_EQ(identity->sessionID, "session-1");
}

// Presenting and answering are separate results. A stale prompt or a hidden running countdown is
// neither shown nor confirmed, while an awaiting countdown is shown even though the reminder is
// not visible, and still answers false because it did not become visible.
TEST(CaptureConsentStartPresentation, TheGuardsAnswerFalseWithoutPresenting) {
    struct Case {
        std::string name;
        capture_state::CaptureSnapshot snapshot;
        std::function<void(ConsentHostScript&)> arrange;
        // What the closure passed to the start answers when the presenter asks whether its prompt
        // still holds.
        bool promptCurrent;
        bool answer;
        std::vector<std::string> told;  // beyond the ownership check
    };
    const auto awaiting = countdownSnapshot(3, Phase::awaitingPresentation);
    const auto running = countdownSnapshot(3, Phase::countingDown);
    const std::vector<Case> cases = {
        {"the prompt went stale", awaiting, [](ConsentHostScript&) {}, false, false, {}},
        {"a running countdown is no longer visible",
         running,
         [](ConsentHostScript& h) { h.reminderVisible = false; },
         true,
         false,
         {}},
        {"an awaiting countdown is shown while not yet visible",
         awaiting,
         [](ConsentHostScript& h) { h.reminderVisible = false; },
         true,
         false,
         {"presentTransition preparing"}},
        {"a visible running countdown",
         running,
         [](ConsentHostScript&) {},
         true,
         true,
         {"presentTransition preparing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsentStartRig rig;
        c.arrange(*rig.host);
        rig.service->presentations = {c.snapshot};
        // The service fails whatever the presenter answered, so each row ends the same way and
        // differs just in the presenter's part.
        rig.service->result = std::unexpected(capture_service::CaptureService::ConsentError{
            support::NorvalisError{support::NorvalisError::invalidState{"The consent reminder is unavailable"}}});
        const bool current = c.promptCurrent;
        const auto outcome = rig.begin(false, [current] { return current; });
        ASSERT_TRUE(rig.pumpUntil([&] { return outcome->has_value(); }));
        EXPECT_EQ(rig.service->presenterAnswers, std::vector<bool>{c.answer});
        // One ownership check for the admission and one for the single scripted snapshot. For the
        // stale prompt the full list is these two followed by "presentTransition idle".
        std::vector<std::string> told{"ownsDescriptor", "ownsDescriptor"};
        told.insert(told.end(), c.told.begin(), c.told.end());
        // A failed start presents the service's current snapshot last.
        told.push_back("presentTransition idle");
        EXPECT_EQ(rig.host->told, told);
        ASSERT_FALSE(**outcome);
        EXPECT_EQ(describeConsentFailure((*outcome)->error()), "The consent reminder is unavailable");
        EXPECT_EQ(rig.service->calls().back(), "snapshot");
    }
}

// The return value says whether the consent start took the action over; false leaves it to the
// caller. The calls that reached the service are compared after the executor has run.
TEST(CaptureConsentStartOverlay, ConsentActionsAreTakenOverAndTheRestLeftToTheBridge) {
    ConsentStartRig rig;
    rig.service->current = recordingSnapshot("session-9");
    capture_state::CaptureSnapshot stopped;
    stopped.status = recording_contract::RecordingNativeStatus::idle;
    capture_state::CaptureRecordingReceipt receipt;
    receipt.sessionID = "session-9";
    receipt.uploadIntentID = "recording-9";
    receipt.savedLocally = true;
    receipt.audioBytes = 48000;
    receipt.audioDurationMs = 1000;
    stopped.lastRecording = receipt;
    capture_state::CaptureLastRecordingUpload upload;
    // The upload carries the same intent as the receipt, and the receipt the same session as the
    // recording that was current, so the three describe one recording and can yield a "saved"
    // confirmation.
    upload.intentID = "recording-9";
    upload.hasDurableArtifactBinding = true;
    stopped.upload.lastRecordingUpload = upload;
    stopped.lastAudioSavedLocally = true;
    rig.service->afterCancel = stopped;

    using A = overlay_presenting::RecordingOverlayAction;
    EXPECT_TRUE(rig.consent->handleOverlayAction(A{A::ConfirmConsent{4}}));
    EXPECT_TRUE(rig.consent->handleOverlayAction(A{A::CancelConsent{4}}));
    for (const auto& other : {A{A::Pause{}}, A{A::Resume{}}, A{A::Stop{}}, A{A::DismissAttention{}},
                              A{A::DismissActivityWarning{}}, A{A::ContinueRecording{}}}) {
        EXPECT_FALSE(rig.consent->handleOverlayAction(other));
    }
    rig.main.runUntilIdle();
    // The refused actions left no trace in this list. The cancellation reads a snapshot before it
    // cancels, because afterwards the service no longer shows what was running.
    EXPECT_EQ(rig.service->calls(),
              (std::vector<std::string>{"confirmConsent 4", "snapshot", "cancelConsent 4 user=1"}));
    // The recording had begun: the bridge is handed its saved confirmation.
    ASSERT_EQ(rig.host->cancelled.size(), 1u);
    EXPECT_EQ(rig.host->cancelled[0].first.status, recording_contract::RecordingNativeStatus::idle);
    ASSERT_TRUE(rig.host->cancelled[0].second);
    EXPECT_EQ(rig.host->cancelled[0].second->status, "saved");

    // Before a recording began there is nothing to confirm.
    rig.service->current = countdownSnapshot(5, Phase::countingDown);
    rig.service->afterCancel = capture_state::CaptureSnapshot{};
    EXPECT_TRUE(rig.consent->handleOverlayAction(A{A::CancelConsent{5}}));
    rig.main.runUntilIdle();
    ASSERT_EQ(rig.host->cancelled.size(), 2u);
    EXPECT_FALSE(rig.host->cancelled[1].second);
}

TEST(CaptureConsentStartRealService, TheServicesRefusalReachesTheCallerUnchangedAfterItsSnapshot) {
    // A capture service whose start-up recovery has not finished refuses
    // every start.
    runtime::Runtime runtime{runtime::Runtime::Options{1, 1, 1}};
    capture_service::CaptureService::Collaborators collaborators;
    collaborators.executors.blockingPool = runtime.blocking();
    auto real = std::make_shared<capture_service::CaptureService>(runtime.actors(), std::move(collaborators));
    {
        ConsentStartRig rig;
        // Takes over the rig's host and executor and swaps in the real service, so the same script
        // records what is told while the refusal is genuine.
        ConsentStart::Collaborators c = rig.consent->collaborators();
        c.service = consentCaptureService(real);
        auto consent = ConsentStart::make(std::move(c));
        // Shared with the detached coroutine, which can still write its result if a failed
        // assertion has already ended the test body.
        auto out = std::make_shared<std::optional<ConsentStart::Outcome>>();
        runtime::spawnDetached(
            rig.main.executor(),
            consentStoreOutcome<ConsentStart::Outcome>(
                consent->start(capture_state::CaptureStartContext{}, {.companionStart = true}, {}), out));
        // Pumps until the answer arrives, since the service works on the runtime's own executors
        // and the main executor can be idle while an answer is still on its way.
        ASSERT_TRUE(rig.pumpUntil([&] { return out->has_value(); }));
        ASSERT_FALSE(**out);
        EXPECT_EQ(describeConsentFailure((*out)->error()), "Recording startup recovery is not ready");
        EXPECT_EQ(rig.host->told, (std::vector<std::string>{"ownsDescriptor", "presentTransition idle"}));
        // With nothing pending a withdrawal changes nothing.
        rig.consent.reset();
        consent->deactivate();
        // The condition is false throughout, so this pumps for the full 50 ms and gives any late
        // work from the withdrawal time to arrive before the consent start is released.
        rig.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
        consent.reset();
        rig.main.runUntilIdle();
    }
    runtime.stop();
}

}  // namespace
}  // namespace norvalis::app::control_bridge::consent_start_test
