#include "capture_audio_sources.hpp"

#include "norvalis/app/support/norvalis_error.hpp"
#include <utility>

namespace norvalis::app::capture_service {
namespace {

namespace bridge = core_bridge::VelmoraNorvalisCoreBridge;

bridge::AudioSourceObservation::Availability availabilityOf(CaptureAudioDevicePresence presence) {
    switch (presence) {
        case CaptureAudioDevicePresence::present: return bridge::AudioSourceObservation::Availability::devicePresent;
        case CaptureAudioDevicePresence::absent: return bridge::AudioSourceObservation::Availability::deviceAbsent;
        case CaptureAudioDevicePresence::unknown: break;
    }
    return bridge::AudioSourceObservation::Availability::metadataUnknown;
}

recording_contract::RecordingPermissionPresentation presentationOf(CapturePermissionState state) {
    switch (state) {
        case CapturePermissionState::granted: return recording_contract::RecordingPermissionPresentation::granted;
        case CapturePermissionState::denied: return recording_contract::RecordingPermissionPresentation::denied;
        case CapturePermissionState::notDetermined: return recording_contract::RecordingPermissionPresentation::notDetermined;
        case CapturePermissionState::unsupported: break;
    }
    return recording_contract::RecordingPermissionPresentation::unsupported;
}

}  // namespace

AudioSources::AudioSources(bridge::CoreFunctions coreFunctions) : coreFunctions_(std::move(coreFunctions)) {}

void AudioSources::startWith(bool helperAvailable, bool rememberedGrant) {
    helperAvailable_ = helperAvailable;
    if (!helperAvailable) {
        systemAudio_ = CapturePermissionState::unsupported;
        grantNeedsValidation_ = false;
        return;
    }
    // A remembered grant still has to be confirmed by the helper before a
    // recording relies on it.
    systemAudio_ = rememberedGrant ? CapturePermissionState::granted : CapturePermissionState::notDetermined;
    grantNeedsValidation_ = rememberedGrant;
}

void AudioSources::systemAudioAnswered(CapturePermissionState answer) {
    const bool undecided = answer == CapturePermissionState::notDetermined;
    if (!(undecided && systemAudio_ == CapturePermissionState::denied)) systemAudio_ = answer;
    probeFailed_ = undecided;
    grantNeedsValidation_ = false;
}

void AudioSources::systemAudioGranted() {
    systemAudio_ = CapturePermissionState::granted;
    probeFailed_ = false;
    grantNeedsValidation_ = false;
}

void AudioSources::systemAudioGrantedUnprobed() {
    systemAudio_ = CapturePermissionState::granted;
    grantNeedsValidation_ = false;
}

void AudioSources::systemAudioDenied() {
    systemAudio_ = CapturePermissionState::denied;
    probeFailed_ = false;
    grantNeedsValidation_ = false;
}

void AudioSources::systemAudioUndecided() {
    if (systemAudio_ != CapturePermissionState::denied) systemAudio_ = CapturePermissionState::notDetermined;
    probeFailed_ = true;
    grantNeedsValidation_ = false;
}

void AudioSources::systemAudioHelperMissing() {
    if (systemAudio_ != CapturePermissionState::denied) systemAudio_ = CapturePermissionState::unsupported;
    probeFailed_ = true;
}

void AudioSources::systemAudioLostWhileRecording() {
    systemAudioDenied();
    refreshPolicy();
}

void AudioSources::systemAudioBackWhileRecording() {
    if (systemAudio_ != CapturePermissionState::denied) return;
    systemAudioGranted();
    refreshPolicy();
}

bridge::AudioSourceObservations AudioSources::observations() const {
    const CaptureAudioDevices devices = devices_.value_or(CaptureAudioDevices::unknown());
    // A remembered grant counts only once the helper confirmed it.
    CapturePermissionState observedSystemAudio = systemAudio_;
    if (observedSystemAudio != CapturePermissionState::denied && grantNeedsValidation_) {
        observedSystemAudio = CapturePermissionState::notDetermined;
    }
    bridge::AudioSourceObservations observations;
    observations.microphone = {presentationOf(microphone_), availabilityOf(devices.microphone)};
    observations.systemAudio.permission = presentationOf(observedSystemAudio);
    observations.systemAudio.availability = probeFailed_ && devices.systemAudio != CaptureAudioDevicePresence::absent
                                                ? bridge::AudioSourceObservation::Availability::acquisitionFailed
                                                : availabilityOf(devices.systemAudio);
    return observations;
}

void AudioSources::refreshPolicy() {
    if (!devices_) return;
    auto evaluated = bridge::audioSourcePolicy(observations(), activePlan_, coreFunctions_);
    if (evaluated) {
        policy_ = std::move(*evaluated);
        return;
    }
    Policy blocked;
    blocked.sources.microphone = companion_contract::CompanionAudioSourceStatus::unavailable;
    blocked.sources.systemAudio = companion_contract::CompanionAudioSourceStatus::unavailable;
    blocked.startErrorKind = companion_contract::CompanionErrorKind::recordingUnavailable;
    policy_ = std::move(blocked);
}

std::expected<AudioSources::Plan, support::NorvalisError> AudioSources::requirePlan() {
    refreshPolicy();
    if (!policy_ || !policy_->capturePlan) {
        return std::unexpected(
            support::NorvalisError{support::NorvalisError::preconditionFailed{"Recording audio sources are not ready"}});
    }
    return *policy_->capturePlan;
}

bool AudioSources::isDeviceAbsent(bool systemAudio) const {
    if (!policy_) return false;
    const auto status = systemAudio ? policy_->sources.systemAudio : policy_->sources.microphone;
    return status == companion_contract::CompanionAudioSourceStatus::deviceAbsent;
}

void AudioSources::fill(CaptureSnapshot& s) const {
    s.microphone = microphone_;
    s.systemAudio = systemAudio_;
    s.systemAudioRequiresValidation = grantNeedsValidation_;
    if (activePlan_)
        s.activeAudioCapturePlan = CaptureAudioCapturePlan{activePlan_->microphone, activePlan_->systemAudio};
    // What the source policy last judged: a running capture plan is only
    // read beside the sources it was chosen from.
    if (policy_) {
        s.audioSources = policy_->sources;
        if (const auto& plan = policy_->capturePlan) {
            s.audioCapturePlan = CaptureAudioCapturePlan{plan->microphone, plan->systemAudio};
        }
        s.audioSourceStartErrorKind = policy_->startErrorKind;
        s.audioSourceWarningKind = policy_->warningKind;
    }
}

}  // namespace norvalis::app::capture_service
