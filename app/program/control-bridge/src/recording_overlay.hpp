#pragma once

// The control bridge's recording overlay: what the overlay shows for each
// presented snapshot (the transition between states, the held "saved"
// confirmation and its dismissal, the hand-back of focus to the companion
// that started the recording), the overlay's buttons, and the stop with
// retry that both an overlay stop and an automatic stop use. Main executor
// only; its tasks hold the bridge weakly.

#include <cassert>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bridge_basis.hpp"
#include "handoff_holds.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "terminal_stops.hpp"
#include "work_in_flight.hpp"

namespace norvalis::app::control_bridge {

class DescriptorOwnership;
class PermissionFlow;
class SnapshotPresentation;

class RecordingOverlay {
public:
    using StopOutcome = std::expected<capture_state::CaptureSnapshot, support::NorvalisError>;

    // `recordingCompleted` hears that a recording the overlay showed was
    // completed, by its stop or by the service's own.
    RecordingOverlay(const BridgeBasis& basis, DescriptorOwnership& descriptor, SnapshotPresentation& presentation,
                     PermissionFlow& permissions, TerminalStops& stops, const HandoffHolds& handoff, WorkInFlight& work,
                     std::function<void()> recordingCompleted);
    // Asked first about every action of the overlay's buttons (the consent
    // start's own): an action it takes goes no further.
    void onAction(std::function<bool(const overlay_presenting::RecordingOverlayAction&)> takesAction) {
        takesAction_ = std::move(takesAction);
    }
    // Tells that a recording was completed.
    void tellRecordingCompleted() const {
        if (recordingCompleted_) recordingCompleted_();
    }

    void attach(const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay);
    void attachReminder(const std::shared_ptr<NorvalisUpcomingReminderPresenting>& presenter);
    std::shared_ptr<NorvalisRecordingOverlayPresenting> overlay() const { return overlay_.lock(); }
    std::shared_ptr<NorvalisUpcomingReminderPresenting> reminder() const { return reminder_.lock(); }
    // The bridge's stop: the actions end, the confirmation goes, the overlay
    // is hidden and the reminder shut down.
    void stop();

    // ---- what the overlay shows
    // Holds the "saved" confirmation for two seconds (a confirmation without
    // a completion key only hands focus back).
    void presentSavedConfirmation(overlay_presenting::RecordingOverlayState state,
                                  capture_state::CaptureSnapshot snapshot);
    // Which state the overlay shows for the snapshot: the held confirmation
    // while it is still about the snapshot's last recording, nothing for a
    // recording the user closed or a reminder switch retired, else the
    // snapshot's own state.
    void applyTransition(const capture_state::CaptureSnapshot& snapshot,
                         const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay);
    // A presented snapshot: the attached overlay's transition, then the
    // reminder is told of it.
    void showPresented(const capture_state::CaptureSnapshot& snapshot);
    // Hands the state to the overlay unless it is hidden and the same the
    // overlay was last given; after the overlay was hidden or dismissed by
    // other means, the next state goes to it in any case.
    void handToOverlay(const overlay_presenting::RecordingOverlayState& state,
                       const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay);
    void forgetHandedState();
    runtime::Async<void> runSavedConfirmationDismissal(std::string token, std::string completionKey,
                                                       capture_state::CaptureSnapshot snapshot);
    // Hands focus back, at most once per recording, to the companion
    // application that started it, once its overlay may go away.
    void returnToInitiatingApplication(const capture_state::CaptureSnapshot& snapshot);
    void noteInitiatingApplication(std::optional<std::string> identifier) {
        initiatingVexilBundleIdentifier_ = std::move(identifier);
    }
    // A reminder's switch to the next meeting: the stopped recording's idle
    // state is not shown between the two.
    void retireSession(std::optional<std::string> session) { retiredSessionID_ = std::move(session); }
    void logDiagnostic(std::string event, std::string phase, std::optional<std::string> reason);
    static constexpr std::uint64_t savedConfirmationHoldNanoseconds = 2'000'000'000;

    // ---- the overlay's buttons and the stops
    // Consent actions go to the consent start, dismissAttention closes a
    // failed-save overlay or the one of a recording the disk stopped, every
    // other action runs as one task (at most one stop task at a time).
    void handleAction(const overlay_presenting::RecordingOverlayAction& action);
    // One action's task body; `session` is the session presented when the
    // action came.
    runtime::Async<void> runAction(std::string key, overlay_presenting::RecordingOverlayAction action,
                                   std::optional<std::string> session);
    void dismissAttention();
    void dismissManually(const overlay_presenting::RecordingOverlayState& state);
    // The stop the capture service hands a recording it already claimed,
    // awaited from any executor; it runs on the main thread.
    runtime::Async<StopOutcome> performAutomaticStop(std::string session);
    // What the lid's stop publishes.
    void publishActivityUpdate(capture_service::CaptureService::RecordingActivityUpdate update);
    // The two callbacks the capture service is given for the stops it
    // decides on by itself (closed lid, activity policy); each holds the
    // bridge weakly: a gone bridge fails the stop as cancelled and publishes
    // nothing.
    capture_service::CaptureService::StopHandler automaticStopHandler();
    capture_service::CaptureService::ActivityUpdatePublisher activityUpdatePublisher();
    // A claimed stop, then up to three plain stops after growing sleeps;
    // fails with the last error when all fail, the bridge stops or the
    // descriptor is no longer ours.
    runtime::Async<StopOutcome> stopWithRetry(std::string session, bool alreadyClaimed);
    // Every terminal stop: moves the stop generation on.
    void prepareTerminalStop();
    void cancelActionsExceptStop();

    std::uint64_t terminalStopGeneration() const noexcept { return terminalStopGeneration_; }
    const std::optional<std::string>& automaticStopSessionID() const noexcept { return automaticStopSessionID_; }
    std::size_t actionTaskCount() const noexcept {
        assert(work_.overlayActions == actionTasks_.size());
        return actionTasks_.size();
    }
    const std::optional<overlay_presenting::RecordingOverlayState>& presentedState() const noexcept {
        return presentedState_;
    }
    const std::optional<overlay_presenting::RecordingOverlayState>& savedConfirmation() const noexcept {
        return savedConfirmation_;
    }

private:
    using Weak = WeakComponent<RecordingOverlay>;
    Weak weakSelf() { return Weak(basis_.lifetime, this); }
    static runtime::Async<StopOutcome> automaticStopOnMain(Weak::Held self, std::string session);
    struct ActionTask {
        overlay_presenting::RecordingOverlayAction action;
        std::optional<runtime::Task<void>> task;
    };
    // The current saved confirmation's dismissal: a dismissal whose token
    // is no longer this one ends without changing anything.
    struct DismissalTask {
        std::string completionKey;
        std::string token;
    };
    // The overlay state last derived from a snapshot, with what it was
    // derived from: at rest every pass presents the same snapshot again.
    struct DerivedState {
        capture_state::CaptureSnapshot snapshot;
        std::optional<std::string> automaticStopSessionID;
        overlay_presenting::RecordingOverlayState state;
    };
    const overlay_presenting::RecordingOverlayState& stateFromSnapshot(const capture_state::CaptureSnapshot& snapshot);

    const BridgeBasis& basis_;
    DescriptorOwnership& descriptor_;
    SnapshotPresentation& presentation_;
    PermissionFlow& permissions_;
    const HandoffHolds& handoff_;
    WorkInFlight& work_;
    std::function<void()> recordingCompleted_;
    std::function<bool(const overlay_presenting::RecordingOverlayAction&)> takesAction_;
    std::weak_ptr<NorvalisRecordingOverlayPresenting> overlay_;
    std::weak_ptr<NorvalisUpcomingReminderPresenting> reminder_;
    std::optional<overlay_presenting::RecordingOverlayState> presentedState_;
    std::optional<std::string> presentedSessionID_;
    // What the overlay was last given, and which overlay.
    std::optional<overlay_presenting::RecordingOverlayState> handedState_;
    std::weak_ptr<NorvalisRecordingOverlayPresenting> handedOverlay_;
    std::optional<overlay_presenting::RecordingOverlayState> savedConfirmation_;
    std::optional<DismissalTask> dismissalTask_;
    std::optional<std::string> dismissedCompletionKey_;
    std::optional<std::string> dismissedSessionID_;
    // The storage stop presented last, and the one the user closed.
    std::optional<capture_state::CaptureStorageStop> presentedStorageStop_;
    std::optional<capture_state::CaptureStorageStop> dismissedStorageStop_;
    std::optional<std::string> retiredSessionID_;
    std::optional<std::string> initiatingVexilBundleIdentifier_;
    std::map<std::string, ActionTask> actionTasks_;
    std::optional<std::string> automaticStopSessionID_;
    std::uint64_t& terminalStopGeneration_;
    std::optional<DerivedState> derived_;
};

}  // namespace norvalis::app::control_bridge
