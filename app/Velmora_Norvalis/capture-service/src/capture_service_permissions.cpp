// The capture service's permission operations and the audio-source policy
// they feed.

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app {
namespace {

// Answers the service's permission operations and keeps microphone, system audio and device state
// in the audio part, whose policy is refreshed after the changes. An operation first passes
// admitsPermissionOperation, then holds a PermissionOperationScope, so a second one arriving
// during a wait gets just a snapshot. Devices are read first, then the microphone, then system
// audio, since each step decides whether the next makes sense. System audio is tested by running a
// helper, which therefore has to be a regular file this process may execute.
bool isExecutableHelper(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Lowers the in-flight count when an admitted operation ends, on whichever
// path it leaves, and then releases the transition waiters.
struct PermissionOperationScope {
    // Create it after admitsPermissionOperation has passed: that check refuses while the count is
    // not zero, so raising the count first would make an operation refuse itself.
    explicit PermissionOperationScope(CaptureService& service, std::int64_t& inFlight)
        : service(service), inFlight(inFlight) {
        ++inFlight;
    }
    ~PermissionOperationScope() {
        --inFlight;
        // Comes after the decrement, so that a waiter looking at the count no longer finds this
        // operation in it.
        service.releaseTransitionWaiters();
    }
    CaptureService& service;
    std::int64_t& inFlight;
};

// Takes its arguments by value because it outlives the call that made it: the copies and the
// engine stay in the coroutine's frame until the probe has answered.
rt::Async<SystemAudioCaptureEngine::ProbeResult> runHelperProbe(SystemAudioCaptureEngine::Services services,
                                                                std::string helperPath,
                                                                std::shared_ptr<Logger> logger, bool prompt) {
    SystemAudioCaptureConfig config;
    config.helperPath = std::move(helperPath);
    config.targetSampleRate = 24000;
    auto engine = std::make_shared<SystemAudioCaptureEngine>(std::move(services), std::move(config), std::move(logger));
    auto result = co_await engine->isolated([prompt](SystemAudioCaptureEngine& e) { return e.probePermission(prompt); });
    co_return result;
}

}  // namespace

bool CaptureService::isIsolated() const {
    return collaborators_.paths && collaborators_.paths->runtimeMode == CaptureRuntimeMode::isolatedDeterministicCore;
}

std::string CaptureService::permissionText(std::string_view key) const {
    return NorvalisL10n::format(key, {{"appName", collaborators_.appName}});
}

// Either source is enough: the shared runtime asking for a reset, or a reset token still held by
// the recovery state.
bool CaptureService::isStorageResetPending() const {
    return (sharedRecordingRuntime_ && sharedRecordingRuntime_->requiresStorageReset()) ||
           parts_->recovery.resetToken().has_value();
}

// Lets an operation in only when nothing else could be changing the audio sources: no shutdown,
// update handoff or storage reset, no other permission operation, and an idle recording.
// Cancellation of the calling task counts only when `request` is true.
bool CaptureService::admitsPermissionOperation(bool request) const {
    if (shutdownRequested_ || updateHandoffClaimed_ || isStorageResetPending()) return false;
    if (permissionRequestsInFlight_ != 0 || status_ != RecordingNativeStatus::idle) return false;
    return !(request && rt::isCancelled());
}

// Reads devices and microphone again but does not probe system audio, so no helper is started. The
// policy is refreshed once more at the end because refreshAudioDevices did so before the
// microphone was read.
rt::Async<CaptureSnapshot> CaptureService::recheckPermissions() {
    if (!admitsPermissionOperation(false)) co_return makeSnapshot();
    PermissionOperationScope scope(*this, permissionRequestsInFlight_);
    co_await refreshAudioDevices();
    refreshMicrophonePermission();
    parts_->audio.refreshPolicy();
    co_return makeSnapshot();
}

rt::Async<CaptureSnapshot> CaptureService::requestPermissions() {
    if (!admitsPermissionOperation(false)) co_return makeSnapshot();
    PermissionOperationScope scope(*this, permissionRequestsInFlight_);
    co_await refreshAudioDevices();
    if (collaborators_.microphoneRequester) {
        parts_->audio.setMicrophone(co_await collaborators_.microphoneRequester());
    } else {
        refreshMicrophonePermission();
    }
    parts_->audio.refreshPolicy();
    // Uses the devices and policy just refreshed, and passes false so that the probe is run
    // without a prompt.
    if (!parts_->audio.isDeviceAbsent(true) && parts_->audio.helperAvailable())
        co_await probeSystemAudioPermission(false);
    parts_->audio.refreshPolicy();
    co_return makeSnapshot();
}

rt::Async<CaptureSnapshot> CaptureService::requestMicrophonePermission() {
    if (!admitsPermissionOperation(true)) {
        message_ = NorvalisL10n::string("capture.permissions.stop_before_changing");
        co_return makeSnapshot();
    }
    PermissionOperationScope scope(*this, permissionRequestsInFlight_);
    co_await refreshAudioDevices();
    // Checked again because the device refresh suspends, and a shutdown, handoff or cancellation
    // may have come in meanwhile.
    if (shutdownRequested_ || updateHandoffClaimed_ || rt::isCancelled()) co_return makeSnapshot();
    // The argument picks the source: false asks about the microphone, true about system audio.
    // With no microphone present there is nothing to ask for.
    if (!parts_->audio.isDeviceAbsent(false)) co_await requestMicrophoneAccess();
    parts_->audio.refreshPolicy();
    co_return makeSnapshot();
}

rt::Async<CaptureSnapshot> CaptureService::requestSystemAudioPermission(bool prompt) {
    if (!admitsPermissionOperation(true)) {
        message_ = NorvalisL10n::string("capture.permissions.stop_before_changing");
        co_return makeSnapshot();
    }
    PermissionOperationScope scope(*this, permissionRequestsInFlight_);
    co_await refreshAudioDevices();
    if (shutdownRequested_ || updateHandoffClaimed_ || rt::isCancelled()) co_return makeSnapshot();
    refreshMicrophonePermission();
    parts_->audio.refreshPolicy();
    // System audio is asked for only once the microphone is settled.
    if (parts_->audio.microphone() != CapturePermissionState::granted && !parts_->audio.isDeviceAbsent(false)) {
        message_ = permissionText("capture.permissions.microphone_required_enable_in_settings");
        co_return makeSnapshot();
    }
    if (isIsolated()) {
        parts_->audio.systemAudioGrantedUnprobed();
        message_ = NorvalisL10n::string("capture.permissions.system_audio_ready");
    } else if (!parts_->audio.isDeviceAbsent(true)) {
        co_await probeSystemAudioPermission(prompt);
    }
    parts_->audio.refreshPolicy();
    co_return makeSnapshot();
}

// Has three outcomes: true for granted, false for any other decided state, and empty when
// cancelled or undecided.
std::optional<bool> CaptureService::requestMicrophone() {
    if (rt::isCancelled()) return std::nullopt;
    // The audio server never prompts: the request answers what it reads,
    // and nothing while no server has decided (none could be reached).
    const CapturePermissionState state = collaborators_.microphoneStatusProvider
                                             ? collaborators_.microphoneStatusProvider()
                                             : parts_->audio.microphone();
    if (state == CapturePermissionState::notDetermined) return std::nullopt;
    return state == CapturePermissionState::granted;
}

rt::Async<void> CaptureService::requestMicrophoneAccess() {
    if (isIsolated()) {
        parts_->audio.setMicrophone(CapturePermissionState::granted);
        message_ = NorvalisL10n::string("capture.permissions.microphone_ready");
        co_return;
    }
    if (collaborators_.microphoneRequester) {
        parts_->audio.setMicrophone(co_await collaborators_.microphoneRequester());
    } else {
        const auto granted = requestMicrophone();
        // No decision leaves both the stored state and the message as they were.
        if (!granted) co_return;
        parts_->audio.setMicrophone(*granted ? CapturePermissionState::granted : CapturePermissionState::denied);
    }
    if (parts_->audio.microphone() == CapturePermissionState::granted) {
        message_ = NorvalisL10n::string("capture.permissions.microphone_ready");
    } else {
        // Reached for every state but granted, so a requester that answers notDetermined also gets
        // this message and a reported failure.
        message_ = permissionText("capture.permissions.microphone_required_enable_in_settings");
        reportFailure(CrashReportVelmoraNorvalisFailure::microphonePermission, std::nullopt);
    }
    if (collaborators_.logger) {
        LogMetadata metadata;
        metadata.emplace("status", std::string(rawValue(parts_->audio.microphone())));
        co_await collaborators_.logger->log(LogLevel::info, "permission:microphone", std::move(metadata));
    }
}

// Settles system audio from the first source that applies: a requester supplied by the caller, the
// isolated mode, then the bundled helper. Callers refresh the policy afterwards.
rt::Async<void> CaptureService::probeSystemAudioPermission(bool prompt) {
    // Reads the stored state, so it has to be called after that state has been updated.
    auto readyOrRequired = [this] {
        message_ = parts_->audio.systemAudio() == CapturePermissionState::granted
                       ? NorvalisL10n::string("capture.permissions.system_audio_ready")
                       : permissionText("capture.permissions.system_audio_required_enable_in_settings");
    };
    if (collaborators_.systemAudioRequester) {
        parts_->audio.systemAudioAnswered(co_await collaborators_.systemAudioRequester(prompt));
        readyOrRequired();
        co_return;
    }
    if (isIsolated()) {
        parts_->audio.systemAudioGranted();
        co_return;
    }
    const auto& helperPath = collaborators_.helperPath;
    if (!helperPath || !isExecutableHelper(*helperPath) || !collaborators_.systemAudioEngineServices) {
        parts_->audio.systemAudioHelperMissing();
        message_ = NorvalisL10n::string("capture.permissions.system_audio_helper_not_bundled");
        reportFailure(CrashReportVelmoraNorvalisFailure::systemAudioPermission, std::nullopt);
        co_return;
    }
    // The helper may wait up to two minutes for the user: the probe runs on
    // an engine of its own and the actor stays free meanwhile (the in-flight
    // count keeps starts out).
    std::shared_ptr<Logger> probeLogger = collaborators_.captureDiagnosticsLogger;
    if (!probeLogger) probeLogger = collaborators_.logger;
    auto probe = runHelperProbe(*collaborators_.systemAudioEngineServices, *helperPath, probeLogger, prompt);
    const auto result = co_await std::move(probe);
    // An empty result means the probe itself failed, which says nothing about the permission. The
    // state becomes undecided and the saved grant hint is left alone.
    if (!result) {
        parts_->audio.systemAudioUndecided();
        message_ = NorvalisL10n::string("capture.permissions.system_audio_check_failed");
        reportFailure(CrashReportVelmoraNorvalisFailure::systemAudioPermission, std::nullopt);
        if (collaborators_.logger) {
            LogMetadata metadata;
            metadata.emplace("kind", "system-audio-probe-failed");
            co_await collaborators_.logger->log(LogLevel::warn, "permission:system-audio:failed", std::move(metadata));
        }
        co_return;
    }
    // Only an authorization or device access failure counts as a denial. Other kinds leave the
    // state undecided, though the user sees the same "required" message for both.
    if (result->granted) {
        parts_->audio.systemAudioGranted();
    } else if (result->failureKind == SystemAudioFailureKind::authorizationOrDeviceAccess) {
        parts_->audio.systemAudioDenied();
    } else {
        parts_->audio.systemAudioUndecided();
    }
    // Remembers the helper's answer as a plain yes or no, so undecided is stored as false. The
    // requester and isolated paths return earlier and do not write it.
    if (collaborators_.userDefaults) {
        collaborators_.userDefaults->setValue(systemAudioGrantHintKey,
                                              parts_->audio.systemAudio() == CapturePermissionState::granted);
    }
    readyOrRequired();
}

// Takes devices from the first source available: the presence collaborator, the fixed pair of an
// isolated service, or the probe. With none of them the earlier devices stay, and the policy is
// refreshed all the same.
rt::Async<void> CaptureService::refreshAudioDevices() {
    if (collaborators_.audioDevicePresence) {
        parts_->audio.setDevices(co_await collaborators_.audioDevicePresence());
    } else if (isIsolated()) {
        parts_->audio.setDevices(
            CaptureAudioDevices{CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present});
    } else if (collaborators_.audioDeviceProbe) {
        parts_->audio.setDevices(co_await collaborators_.audioDeviceProbe->snapshot());
    }
    parts_->audio.refreshPolicy();
}

}  // namespace norvalis::app
