// The capture service's permission operations and the audio-source policy
// they feed.

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service.hpp"
#include "norvalis/app/localized_texts.hpp"

namespace norvalis::app {
namespace {

namespace bridge = VelmoraNorvalisCoreBridge;

bool isExecutableHelper(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bridge::AudioSourceObservation::Availability availabilityOf(CaptureAudioDevicePresence presence) {
    switch (presence) {
        case CaptureAudioDevicePresence::present: return bridge::AudioSourceObservation::Availability::devicePresent;
        case CaptureAudioDevicePresence::absent: return bridge::AudioSourceObservation::Availability::deviceAbsent;
        case CaptureAudioDevicePresence::unknown: break;
    }
    return bridge::AudioSourceObservation::Availability::metadataUnknown;
}

RecordingPermissionPresentation presentationOf(CapturePermissionState state) {
    switch (state) {
        case CapturePermissionState::granted: return RecordingPermissionPresentation::granted;
        case CapturePermissionState::denied: return RecordingPermissionPresentation::denied;
        case CapturePermissionState::notDetermined: return RecordingPermissionPresentation::notDetermined;
        case CapturePermissionState::unsupported: break;
    }
    return RecordingPermissionPresentation::unsupported;
}

// Lowers the in-flight count when an admitted operation ends, on whichever
// path it leaves, and then releases the transition waiters.
struct PermissionOperationScope {
    explicit PermissionOperationScope(CaptureService& service, std::int64_t& inFlight)
        : service(service), inFlight(inFlight) {
        ++inFlight;
    }
    ~PermissionOperationScope() {
        --inFlight;
        service.releaseTransitionWaiters();
    }
    CaptureService& service;
    std::int64_t& inFlight;
};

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

bool CaptureService::isStorageResetPending() const {
    return (sharedRecordingRuntime_ && sharedRecordingRuntime_->requiresStorageReset()) ||
           parts_->recovery.resetToken().has_value();
}

bool CaptureService::admitsPermissionOperation(bool request) const {
    if (shutdownRequested_ || updateHandoffClaimed_ || isStorageResetPending()) return false;
    if (permissionRequestsInFlight_ != 0 || status_ != RecordingNativeStatus::idle) return false;
    return !(request && rt::isCancelled());
}

rt::Async<CaptureSnapshot> CaptureService::recheckPermissions() {
    if (!admitsPermissionOperation(false)) co_return makeSnapshot();
    PermissionOperationScope scope(*this, permissionRequestsInFlight_);
    co_await refreshAudioDevices();
    refreshMicrophonePermission();
    refreshAudioSourcePolicy();
    co_return makeSnapshot();
}

rt::Async<CaptureSnapshot> CaptureService::requestPermissions() {
    if (!admitsPermissionOperation(false)) co_return makeSnapshot();
    PermissionOperationScope scope(*this, permissionRequestsInFlight_);
    co_await refreshAudioDevices();
    if (collaborators_.microphoneRequester) {
        microphone_ = co_await collaborators_.microphoneRequester();
    } else {
        refreshMicrophonePermission();
    }
    refreshAudioSourcePolicy();
    if (!isSourceDeviceAbsent(true) && helperIsAvailable_) co_await probeSystemAudioPermission(false);
    refreshAudioSourcePolicy();
    co_return makeSnapshot();
}

rt::Async<CaptureSnapshot> CaptureService::requestMicrophonePermission() {
    if (!admitsPermissionOperation(true)) {
        message_ = NorvalisL10n::string("capture.permissions.stop_before_changing");
        co_return makeSnapshot();
    }
    PermissionOperationScope scope(*this, permissionRequestsInFlight_);
    co_await refreshAudioDevices();
    if (shutdownRequested_ || updateHandoffClaimed_ || rt::isCancelled()) co_return makeSnapshot();
    if (!isSourceDeviceAbsent(false)) co_await requestMicrophoneAccess();
    refreshAudioSourcePolicy();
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
    refreshAudioSourcePolicy();
    // System audio is asked for only once the microphone is settled.
    if (microphone_ != CapturePermissionState::granted && !isSourceDeviceAbsent(false)) {
        message_ = permissionText("capture.permissions.microphone_required_enable_in_settings");
        co_return makeSnapshot();
    }
    if (isIsolated()) {
        systemAudio_ = CapturePermissionState::granted;
        systemAudioGrantNeedsValidation_ = false;
        message_ = NorvalisL10n::string("capture.permissions.system_audio_ready");
    } else if (!isSourceDeviceAbsent(true)) {
        co_await probeSystemAudioPermission(prompt);
    }
    refreshAudioSourcePolicy();
    co_return makeSnapshot();
}

std::optional<bool> CaptureService::requestMicrophone() {
    if (rt::isCancelled()) return std::nullopt;
    // The audio server never prompts: the request answers what it reads,
    // and nothing while no server has decided (none could be reached).
    const CapturePermissionState state =
        collaborators_.microphoneStatusProvider ? collaborators_.microphoneStatusProvider() : microphone_;
    if (state == CapturePermissionState::notDetermined) return std::nullopt;
    return state == CapturePermissionState::granted;
}

rt::Async<void> CaptureService::requestMicrophoneAccess() {
    if (isIsolated()) {
        microphone_ = CapturePermissionState::granted;
        message_ = NorvalisL10n::string("capture.permissions.microphone_ready");
        co_return;
    }
    if (collaborators_.microphoneRequester) {
        microphone_ = co_await collaborators_.microphoneRequester();
    } else {
        const auto granted = requestMicrophone();
        if (!granted) co_return;
        microphone_ = *granted ? CapturePermissionState::granted : CapturePermissionState::denied;
    }
    if (microphone_ == CapturePermissionState::granted) {
        message_ = NorvalisL10n::string("capture.permissions.microphone_ready");
    } else {
        message_ = permissionText("capture.permissions.microphone_required_enable_in_settings");
        reportFailure(CrashReportVelmoraNorvalisFailure::microphonePermission, std::nullopt);
    }
    if (collaborators_.logger) {
        LogMetadata metadata;
        metadata.emplace("status", std::string(rawValue(microphone_)));
        co_await collaborators_.logger->log(LogLevel::info, "permission:microphone", std::move(metadata));
    }
}

rt::Async<void> CaptureService::probeSystemAudioPermission(bool prompt) {
    auto readyOrRequired = [this] {
        message_ = systemAudio_ == CapturePermissionState::granted
                       ? NorvalisL10n::string("capture.permissions.system_audio_ready")
                       : permissionText("capture.permissions.system_audio_required_enable_in_settings");
    };
    if (collaborators_.systemAudioRequester) {
        const CapturePermissionState result = co_await collaborators_.systemAudioRequester(prompt);
        const bool undecided = result == CapturePermissionState::notDetermined;
        if (!(undecided && systemAudio_ == CapturePermissionState::denied)) systemAudio_ = result;
        systemAudioProbeFailed_ = undecided;
        systemAudioGrantNeedsValidation_ = false;
        readyOrRequired();
        co_return;
    }
    if (isIsolated()) {
        systemAudio_ = CapturePermissionState::granted;
        systemAudioProbeFailed_ = false;
        systemAudioGrantNeedsValidation_ = false;
        co_return;
    }
    const auto& helperPath = collaborators_.helperPath;
    if (!helperPath || !isExecutableHelper(*helperPath) || !collaborators_.systemAudioEngineServices) {
        if (systemAudio_ != CapturePermissionState::denied) systemAudio_ = CapturePermissionState::unsupported;
        systemAudioProbeFailed_ = true;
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
    if (!result) {
        if (systemAudio_ != CapturePermissionState::denied) systemAudio_ = CapturePermissionState::notDetermined;
        systemAudioProbeFailed_ = true;
        systemAudioGrantNeedsValidation_ = false;
        message_ = NorvalisL10n::string("capture.permissions.system_audio_check_failed");
        reportFailure(CrashReportVelmoraNorvalisFailure::systemAudioPermission, std::nullopt);
        if (collaborators_.logger) {
            LogMetadata metadata;
            metadata.emplace("kind", "system-audio-probe-failed");
            co_await collaborators_.logger->log(LogLevel::warn, "permission:system-audio:failed", std::move(metadata));
        }
        co_return;
    }
    if (result->granted) {
        systemAudio_ = CapturePermissionState::granted;
        systemAudioProbeFailed_ = false;
    } else if (result->failureKind == SystemAudioFailureKind::authorizationOrDeviceAccess) {
        systemAudio_ = CapturePermissionState::denied;
        systemAudioProbeFailed_ = false;
    } else {
        systemAudioProbeFailed_ = true;
        if (systemAudio_ != CapturePermissionState::denied) systemAudio_ = CapturePermissionState::notDetermined;
    }
    systemAudioGrantNeedsValidation_ = false;
    if (collaborators_.userDefaults) {
        collaborators_.userDefaults->setValue(systemAudioGrantHintKey,
                                              systemAudio_ == CapturePermissionState::granted);
    }
    readyOrRequired();
}

rt::Async<void> CaptureService::refreshAudioDevices() {
    if (collaborators_.audioDevicePresence) {
        audioDevices_ = co_await collaborators_.audioDevicePresence();
    } else if (isIsolated()) {
        audioDevices_ = CaptureAudioDevices{CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present};
    } else if (collaborators_.audioDeviceProbe) {
        audioDevices_ = co_await collaborators_.audioDeviceProbe->snapshot();
    }
    refreshAudioSourcePolicy();
}

bridge::AudioSourceObservations CaptureService::audioSourceObservations() const {
    const CaptureAudioDevices devices = audioDevices_.value_or(CaptureAudioDevices::unknown());
    // A remembered grant counts only once the helper confirmed it.
    CapturePermissionState observedSystemAudio = systemAudio_;
    if (observedSystemAudio != CapturePermissionState::denied && systemAudioGrantNeedsValidation_) {
        observedSystemAudio = CapturePermissionState::notDetermined;
    }
    bridge::AudioSourceObservations observations;
    observations.microphone = {presentationOf(microphone_), availabilityOf(devices.microphone)};
    observations.systemAudio.permission = presentationOf(observedSystemAudio);
    observations.systemAudio.availability =
        systemAudioProbeFailed_ && devices.systemAudio != CaptureAudioDevicePresence::absent
            ? bridge::AudioSourceObservation::Availability::acquisitionFailed
            : availabilityOf(devices.systemAudio);
    return observations;
}

void CaptureService::refreshAudioSourcePolicy() {
    if (!audioDevices_) return;
    auto evaluated = bridge::audioSourcePolicy(audioSourceObservations(), activeAudioCapturePlan_,
                                               collaborators_.coreFunctions);
    if (evaluated) {
        audioSourcePolicy_ = std::move(*evaluated);
        return;
    }
    bridge::AudioSourcePolicy blocked;
    blocked.sources.microphone = CompanionAudioSourceStatus::unavailable;
    blocked.sources.systemAudio = CompanionAudioSourceStatus::unavailable;
    blocked.startErrorKind = CompanionErrorKind::recordingUnavailable;
    audioSourcePolicy_ = std::move(blocked);
}

std::expected<bridge::AudioCapturePlan, NorvalisError> CaptureService::requireAudioCapturePlan() {
    refreshAudioSourcePolicy();
    if (!audioSourcePolicy_ || !audioSourcePolicy_->capturePlan) {
        return std::unexpected(NorvalisError{NorvalisError::preconditionFailed{"Recording audio sources are not ready"}});
    }
    return *audioSourcePolicy_->capturePlan;
}

bool CaptureService::isSourceDeviceAbsent(bool systemAudio) const {
    if (!audioSourcePolicy_) return false;
    const auto status = systemAudio ? audioSourcePolicy_->sources.systemAudio : audioSourcePolicy_->sources.microphone;
    return status == CompanionAudioSourceStatus::deviceAbsent;
}

}  // namespace norvalis::app
