#pragma once

// What the capture control bridge is handed to work with: the capture
// service by topic, the consent start's view of it, the overlay, the
// reminder, the permissions window and the storage-recovery alert, with the
// values they exchange. The bridge's components include this header rather
// than the bridge's own, so they depend on these and not on the bridge.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/control_transport/companion_state_payloads.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/overlay_presenting/recording_overlay_state.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::control_bridge {

// Which system permission a settings pane is opened for.
enum class NorvalisPermissionKind { microphone, systemAudio };

// The core's pending local storage reset as the bridge sees it: one episode
// per token; kind 1 pending but not presentable now, 2 awaiting the user's
// decision, 3 put off, 4 reset running, 5 reset done (restart needed);
// interruption 3 when an earlier reset was interrupted; scope 1 when only
// cached data would be deleted.
struct NorvalisStorageRecoverySnapshot {
    std::uint64_t token = 0;
    std::uint32_t kind = 0;
    std::uint32_t interruption = 0;
    std::uint32_t scope = 0;
    friend bool operator==(const NorvalisStorageRecoverySnapshot&, const NorvalisStorageRecoverySnapshot&) = default;
};

// The storage-recovery alert (the window's presenter, or a stand-in that
// shows nothing and never decides). Main executor only.
//   - `token`: the token of the alert shown; none when no alert is up.
//   - `present`: one alert for the token (a repeat for the token and flags
//     already shown does nothing). Its reset button answers the completion
//     with reset true and leaves the alert up, disabled; putting it off
//     tears it down and answers reset false.
//   - `presentFailure`: the shown alert reports that the reset failed.
//   - `tearDownAlert`: the alert goes and its completion is released.
//   - `applicationHasModalWindow`: the application's modal-window test.
class NorvalisStorageRecoveryPresenting {
public:
    virtual ~NorvalisStorageRecoveryPresenting() = default;
    using Completion = std::function<void(std::uint64_t token, bool reset)>;
    virtual std::optional<std::uint64_t> token() const = 0;
    virtual void present(std::uint64_t token, bool recordingsMayBeDeleted, bool interruptedReset,
                         Completion completion) = 0;
    virtual void presentFailure() = 0;
    virtual void tearDownAlert() = 0;
    virtual bool applicationHasModalWindow() const { return false; }
};

// What the bridge asks of the capture service, by topic: one small
// interface each, so a component that needs one topic depends on that one.
// `NorvalisCaptureServiceAccess` is all of them together, the view the
// bridge is configured with; the real service is reached through
// `captureServiceAccess`. Tests may script failures and timing.

// The service's state as the companion state, the overlay and the facts
// show it.
class NorvalisCaptureStateAccess {
public:
    virtual ~NorvalisCaptureStateAccess() = default;
    virtual runtime::Async<void> refreshMicrophonePermission() = 0;
    virtual runtime::Async<capture_state::CaptureSnapshot> makeSnapshot() = 0;
    // Refreshes the microphone permission and the upload status before it
    // answers.
    virtual runtime::Async<capture_state::CaptureSnapshot> snapshot() { co_return co_await makeSnapshot(); }
    // What the control facts carry beside the snapshot. A service that keeps
    // no such record answers none, false and false.
    virtual runtime::Async<std::optional<companion_contract::CompanionRecordingSummary>> recordingSummary() {
        co_return std::nullopt;
    }
    virtual runtime::Async<bool> retainsVolatileRecordings() { co_return false; }
    // The active recording's meeting identifier in that account scope.
    virtual runtime::Async<std::optional<std::string>> activeRecordingScope(std::string) { co_return std::nullopt; }
    // Whether audio is being captured now.
    virtual runtime::Async<bool> isCaptureActive() = 0;
    // Main executor, without waking the service: what `makeSnapshot`,
    // `isCaptureActive` and an activity tick would find now, as the
    // service's last step left it. None when the access cannot tell; the
    // caller then asks the service.
    virtual std::optional<capture_service::CapturePublishedState> publishedState() { return std::nullopt; }
    // Fails while a required update blocks every start.
    virtual runtime::Async<std::expected<void, support::NorvalisError>> requiredUpdateAllowsStart() {
        co_return std::expected<void, support::NorvalisError>{};
    }
};

// The recording's controls, each checking the expected session first, and
// the automatic stops the service decides on by itself.
class NorvalisCaptureRecordingAccess {
public:
    virtual ~NorvalisCaptureRecordingAccess() = default;
    // Gives up a pending consent start unless it was already committed.
    virtual runtime::Async<void> cancelPendingConsentStartIfUncommitted() = 0;
    // Gives up a pending consent start.
    virtual runtime::Async<void> cancelPendingConsentStart() = 0;
    using Outcome = std::expected<capture_state::CaptureSnapshot, support::NorvalisError>;
    virtual runtime::Async<std::expected<void, support::NorvalisError>> beginStop(
        std::optional<std::string> session) = 0;
    virtual runtime::Async<Outcome> stopClaimedRecording(std::optional<std::string> session) = 0;
    virtual runtime::Async<Outcome> stopRecording(std::optional<std::string> session) = 0;
    virtual runtime::Async<Outcome> pause(std::optional<std::string> session) = 0;
    virtual runtime::Async<Outcome> resume(std::optional<std::string> session) = 0;
    virtual runtime::Async<std::expected<void, support::NorvalisError>> validateSession(
        std::optional<std::string> session) = 0;
    virtual runtime::Async<capture_state::CaptureSnapshot> dismissActivityWarning() = 0;
    virtual runtime::Async<Outcome> continueRecording(std::optional<std::string> session) = 0;
    virtual runtime::Async<void> setLidHandlers(capture_service::CaptureService::StopHandler stop,
                                                capture_service::CaptureService::ActivityUpdatePublisher publisher) = 0;
    virtual runtime::Async<std::optional<capture_service::CaptureService::RecordingActivityUpdate>> runActivityTick(
        capture_service::CaptureService::StopHandler stop) = 0;
};

// What permission flows and companion requests ask. Each answers the
// snapshot after the request (a refusal, such as a recording running or
// another request under way, shows only in its message); a service that
// knows no permissions answers the snapshot alone.
class NorvalisCapturePermissionAccess : public virtual NorvalisCaptureStateAccess {
public:
    ~NorvalisCapturePermissionAccess() override = default;
    virtual runtime::Async<capture_state::CaptureSnapshot> requestMicrophonePermission() {
        co_return co_await makeSnapshot();
    }
    virtual runtime::Async<capture_state::CaptureSnapshot> requestSystemAudioPermission(bool) {
        co_return co_await makeSnapshot();
    }
    // The permission setup's re-read of devices and the microphone.
    virtual runtime::Async<capture_state::CaptureSnapshot> recheckPermissions() { co_return co_await makeSnapshot(); }
    // A companion's re-check, which never prompts.
    virtual runtime::Async<capture_state::CaptureSnapshot> requestPermissions() { co_return co_await makeSnapshot(); }
};

// The upload requests, answered with the core's JSON bytes.
class NorvalisCaptureUploadAccess {
public:
    virtual ~NorvalisCaptureUploadAccess() = default;
    using CoreAnswer = std::expected<std::string, capture_service::CaptureService::RequestError>;
    virtual runtime::Async<CoreAnswer> uploadQueueSnapshot(std::string, std::uint64_t) {
        co_return std::unexpected(
            support::NorvalisError{support::NorvalisError::invalidState{"Recording runtime unavailable"}});
    }
    virtual runtime::Async<CoreAnswer> retryUpload(std::string, std::string) {
        co_return std::unexpected(
            support::NorvalisError{support::NorvalisError::invalidState{"Recording runtime unavailable"}});
    }
};

// The start-up recovery, the storage recovery and the update hand-off.
class NorvalisCaptureRecoveryAccess {
public:
    virtual ~NorvalisCaptureRecoveryAccess() = default;
    // Any thread.
    virtual bool isAwaitingSQLiteBootstrap() { return false; }
    // Start-up is held by a terminal failure of the store's bootstrap that
    // may be retried. A service that keeps no such state answers false.
    virtual runtime::Async<bool> isStartupBlockedBySQLiteFailure() { co_return false; }
    virtual runtime::Async<bool> canRetryStartupRecovery() { co_return false; }
    // The update hand-off. The idle claim stops the service taking new work
    // and answers its snapshot (none when refused); after a terminal SQLite
    // start-up failure the same claim is taken for a restart; the upload
    // status refresh gives an idle claim back. A service that knows none of
    // this refuses every claim.
    virtual runtime::Async<std::optional<capture_state::CaptureSnapshot>> claimIdleUpdateHandoff() {
        co_return std::nullopt;
    }
    virtual runtime::Async<std::optional<capture_state::CaptureSnapshot>> retryAfterSQLiteFailure() {
        co_return std::nullopt;
    }
    virtual runtime::Async<void> refreshUploadStatus() { co_return; }
    // Storage recovery. The snapshot is none while nothing is to recover,
    // once the service shuts down or was handed off, and without a core; the
    // core's failure is passed on. The dismissal answers whether the core
    // took it; the reset answers the core's status (0: done), none when the
    // service refused it; the runtime's requirement is none without a
    // runtime. A service without a core answers all of these so.
    using StorageRecoveryAnswer = std::expected<std::optional<NorvalisStorageRecoverySnapshot>,
                                                core_bridge::velmora_norvalis_core_bridge::BridgeError>;
    virtual runtime::Async<StorageRecoveryAnswer> storageRecoverySnapshot(bool) {
        co_return std::optional<NorvalisStorageRecoverySnapshot>{};
    }
    virtual runtime::Async<bool> dismissStorageRecovery(std::uint64_t) { co_return false; }
    virtual runtime::Async<std::optional<std::uint32_t>> resetStorage(std::uint64_t, bool) { co_return std::nullopt; }
    virtual runtime::Async<std::optional<bool>> sharedRuntimeRequiresStorageReset() { co_return std::nullopt; }
    // Brings the encryption metrics up to date (a reset writes encryption
    // events).
    virtual runtime::Async<void> reportEncryptionMetrics() { co_return; }
};

// What the control facts and the state publication read of the service:
// the snapshot when asked for (as `snapshot` answers it), the recording
// summary, whether volatile recordings are kept, the active recording's
// meeting in the scope given, and whether a failed store bootstrap holds
// start-up. The snapshot is shared, never changed, by the steps that read it.
struct NorvalisCaptureFactsReading {
    std::shared_ptr<const capture_state::CaptureSnapshot> snapshot;
    std::optional<companion_contract::CompanionRecordingSummary> summary;
    bool retainsVolatileRecordings = false;
    std::optional<std::string> meetingID;
    bool startupBlockedBySQLiteFailure = false;
};

// Every topic together. The bases are virtual so that an implementation may
// be put together from one part per topic.
class NorvalisCaptureServiceAccess : public virtual NorvalisCaptureStateAccess,
                                     public virtual NorvalisCaptureRecordingAccess,
                                     public virtual NorvalisCapturePermissionAccess,
                                     public virtual NorvalisCaptureUploadAccess,
                                     public virtual NorvalisCaptureRecoveryAccess {
public:
    ~NorvalisCaptureServiceAccess() override = default;
    // Everything the facts read, answered as the single questions answer
    // it, one after another; the real service answers all of it in one
    // visit.
    virtual runtime::Async<NorvalisCaptureFactsReading> factsReading(bool freshSnapshot,
                                                                     std::optional<std::string> scope);
};

// The recording overlay as the bridge drives it (the window's presenter, or
// a test's stand-in). Main executor only.
class NorvalisRecordingOverlayPresenting {
public:
    virtual ~NorvalisRecordingOverlayPresenting() = default;
    virtual void update(const overlay_presenting::RecordingOverlayState& state) = 0;
    virtual void hide() = 0;
    // Ends when the panel has finished showing the saved phase.
    virtual runtime::Async<void> awaitSavedConfirmationDismissal() = 0;
    virtual bool isConsentCountdownVisible() const = 0;
    // Takes the panel down before a reminder's switch to the next meeting;
    // answers whether it was taken down.
    virtual runtime::Async<bool> dismissForRecordingTransition() { co_return true; }
};

// The upcoming-meeting reminder as the bridge drives it. Main executor only.
class NorvalisUpcomingReminderPresenting {
public:
    virtual ~NorvalisUpcomingReminderPresenting() = default;
    // Every capture snapshot the bridge presents: the next-meeting facts and
    // the readiness the reminder follows.
    virtual void captureSnapshotPresented(const capture_state::CaptureSnapshot&) {}
    // True when the next meeting's reminder took the overlay over.
    virtual bool performNextMeetingAction(std::chrono::system_clock::time_point now) = 0;
    virtual void shutdown() = 0;
    // What a record-now asks of the reminder: whether `notification` still
    // stands under a revocation count read earlier, the suppression token of
    // the reminder shown now, and hiding the reminder while that token is
    // still the current one. A presenter that keeps none of this answers
    // "not current" and no token.
    virtual std::uint64_t recordingContextRevocation() const { return 0; }
    virtual bool isCandidateCurrent(const overlay_presenting::UpcomingAutoRecordNotification&, std::uint64_t) const {
        return false;
    }
    virtual std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> currentSuppressionToken()
        const {
        return std::nullopt;
    }
    virtual void suppress(const overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken&) {}
};

// The permissions window's vocabulary: which permission it is about, and
// what it is doing (asking, sending the user to the settings, or showing
// that something went wrong).
enum class NorvalisPermissionPhase { idle, requesting, waitingForSettings, error };

struct NorvalisPermissionsWindowContent {
    NorvalisPermissionKind kind = NorvalisPermissionKind::microphone;
    NorvalisPermissionPhase phase = NorvalisPermissionPhase::idle;
    capture_state::CapturePermissionState microphone = capture_state::CapturePermissionState::notDetermined;
    capture_state::CapturePermissionState systemAudio = capture_state::CapturePermissionState::notDetermined;
    // Already localized.
    std::string message;
    friend bool operator==(const NorvalisPermissionsWindowContent&, const NorvalisPermissionsWindowContent&) = default;
};

// The application's one shared permissions window, as the bridge drives it
// (the window controller, or a test's stand-in). The bridge asks nothing of
// it unless the application shell says there is an application. Main
// executor only.
//   - `hasSharedWindow`: the shared window exists (it is open).
//   - `present`: an open window is updated in place; otherwise the window is
//     created and shown and the application brought to the front.
//   - The permission setup's waiting window: on an open window
//     `beginPresentation` then `updatePermissionStates`; otherwise
//     `configure` makes the shared window (its cancel button closes it and
//     then runs the cancel callback). Then `setOpeningSettings` (a settings
//     launch of the window is still under way), `showWindow` (centred only
//     for a new window) and `scheduleIdleClose`.
//   - `openSystemSettings`: the system's settings at that permission.
class NorvalisPermissionsWindowControlling {
public:
    virtual ~NorvalisPermissionsWindowControlling() = default;
    using SettingsOpener = std::function<void(NorvalisPermissionKind)>;
    virtual bool hasSharedWindow() const = 0;
    virtual void present(const NorvalisPermissionsWindowContent& content) = 0;
    virtual void beginPresentation(SettingsOpener opener) = 0;
    virtual void updatePermissionStates(const NorvalisPermissionsWindowContent& content) = 0;
    virtual void configure(const NorvalisPermissionsWindowContent& content, SettingsOpener opener) = 0;
    virtual void setCancelCallback(std::function<void()> callback) = 0;
    virtual void setOpeningSettings(bool opening) = 0;
    virtual void showWindow(bool centred) = 0;
    virtual void scheduleIdleClose() = 0;
    virtual void openSystemSettings(NorvalisPermissionKind kind) = 0;
    virtual void closeShared() = 0;
};

std::shared_ptr<NorvalisCaptureServiceAccess> captureServiceAccess(
    std::shared_ptr<capture_service::CaptureService> service);

// The capture service as the consent start reaches it. The real service is
// reached through `consentCaptureService`; without one the bridge refuses
// every start.
class NorvalisConsentCaptureService {
public:
    virtual ~NorvalisConsentCaptureService() = default;
    virtual runtime::Async<capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>>
    beginConsentStart(capture_state::CaptureStartContext context, bool companionStart, bool allowsPartialAudioSources,
                      capture_service::CaptureService::TransitionPresenter presentTransition, std::uint64_t seconds,
                      capture_service::CaptureService::ConsentPresenter presentConsent) = 0;
    virtual runtime::Async<void> confirmConsent(std::uint64_t attemptID) = 0;
    virtual runtime::Async<capture_state::CaptureSnapshot> cancelConsent(std::uint64_t attemptID,
                                                                         bool userInitiated) = 0;
    virtual runtime::Async<void> cancelPendingConsentStart() = 0;
    virtual runtime::Async<capture_state::CaptureSnapshot> snapshot() = 0;
};

std::shared_ptr<NorvalisConsentCaptureService> consentCaptureService(
    std::shared_ptr<capture_service::CaptureService> service);

}  // namespace norvalis::app::control_bridge
