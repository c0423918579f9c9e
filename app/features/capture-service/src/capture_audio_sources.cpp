/*
 * Keeps what is known about the microphone and system audio and has the core judge it.
 * Permissions, device presence and conditions during a recording are held apart; `observations`
 * folds them into one reading, `refreshPolicy` turns that into a policy, and `requirePlan` and
 * `fill` hand out the result. Permission answers outside a recording change only the fields, so
 * the policy stays at its last judgement until it is refreshed, while changes during a recording
 * refresh it themselves.
 */
#include "capture_audio_sources.hpp"

#include <utility>

#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {
namespace {

namespace bridge = core_bridge::velmora_norvalis_core_bridge;

bridge::AudioSourceObservation::Availability availabilityOf(CaptureAudioDevicePresence presence) {
    switch (presence) {
        case CaptureAudioDevicePresence::present: return bridge::AudioSourceObservation::Availability::devicePresent;
        case CaptureAudioDevicePresence::absent: return bridge::AudioSourceObservation::Availability::deviceAbsent;
        case CaptureAudioDevicePresence::unknown: break;
    }
    // Reached for an unknown presence and for a value outside the enumeration.
    return bridge::AudioSourceObservation::Availability::metadataUnknown;
}

recording_contract::RecordingPermissionPresentation presentationOf(capture_state::CapturePermissionState state) {
    switch (state) {
        case capture_state::CapturePermissionState::granted:
            return recording_contract::RecordingPermissionPresentation::granted;
        case capture_state::CapturePermissionState::denied:
            return recording_contract::RecordingPermissionPresentation::denied;
        case capture_state::CapturePermissionState::notDetermined:
            return recording_contract::RecordingPermissionPresentation::notDetermined;
        case capture_state::CapturePermissionState::unsupported: break;
    }
    return recording_contract::RecordingPermissionPresentation::unsupported;
}

}  // namespace

AudioSources::AudioSources(bridge::CoreFunctions coreFunctions) : coreFunctions_(std::move(coreFunctions)) {}

// Without a helper a remembered grant is ignored, since nothing could confirm it.
void AudioSources::startWith(bool helperAvailable, bool rememberedGrant) {
    helperAvailable_ = helperAvailable;
    if (!helperAvailable) {
        systemAudio_ = capture_state::CapturePermissionState::unsupported;
        grantNeedsValidation_ = false;
        return;
    }
    // A remembered grant still has to be confirmed by the helper before a
    // recording relies on it.
    systemAudio_ = rememberedGrant ? capture_state::CapturePermissionState::granted
                                   : capture_state::CapturePermissionState::notDetermined;
    grantNeedsValidation_ = rememberedGrant;
}

void AudioSources::systemAudioAnswered(capture_state::CapturePermissionState answer) {
    const bool undecided = answer == capture_state::CapturePermissionState::notDetermined;
    // An undecided answer does not lift a denial: denied stays denied, while granted falls back to
    // not determined. Either way the probe counts as failed.
    if (!(undecided && systemAudio_ == capture_state::CapturePermissionState::denied)) systemAudio_ = answer;
    probeFailed_ = undecided;
    grantNeedsValidation_ = false;
}

void AudioSources::systemAudioGranted() {
    systemAudio_ = capture_state::CapturePermissionState::granted;
    probeFailed_ = false;
    grantNeedsValidation_ = false;
}

// Unlike `systemAudioGranted`, this leaves `probeFailed_` as it was, so an earlier failed probe
// still shows in the observations.
void AudioSources::systemAudioGrantedUnprobed() {
    systemAudio_ = capture_state::CapturePermissionState::granted;
    grantNeedsValidation_ = false;
}

void AudioSources::systemAudioDenied() {
    systemAudio_ = capture_state::CapturePermissionState::denied;
    probeFailed_ = false;
    grantNeedsValidation_ = false;
}

// Has the same effect as `systemAudioAnswered` with an undecided answer.
void AudioSources::systemAudioUndecided() {
    if (systemAudio_ != capture_state::CapturePermissionState::denied)
        systemAudio_ = capture_state::CapturePermissionState::notDetermined;
    probeFailed_ = true;
    grantNeedsValidation_ = false;
}

void AudioSources::systemAudioHelperMissing() {
    // A denial is kept even without the helper; any other state becomes unsupported.
    if (systemAudio_ != capture_state::CapturePermissionState::denied)
        systemAudio_ = capture_state::CapturePermissionState::unsupported;
    probeFailed_ = true;
}

void AudioSources::systemAudioLostWhileRecording() {
    systemAudioDenied();
    refreshPolicy();
}

void AudioSources::systemAudioBackWhileRecording() {
    // Only a denial is undone here. In any other state neither the permission nor the policy
    // changes.
    if (systemAudio_ != capture_state::CapturePermissionState::denied) return;
    systemAudioGranted();
    refreshPolicy();
}

bridge::AudioSourceObservations AudioSources::observations() const {
    const CaptureAudioDevices devices = devices_.value_or(CaptureAudioDevices::unknown());
    // A remembered grant counts only once the helper confirmed it.
    capture_state::CapturePermissionState observedSystemAudio = systemAudio_;
    if (observedSystemAudio != capture_state::CapturePermissionState::denied && grantNeedsValidation_) {
        observedSystemAudio = capture_state::CapturePermissionState::notDetermined;
    }
    using Availability = bridge::AudioSourceObservation::Availability;
    bridge::AudioSourceObservations observations;
    // The microphone has no probe, so only its condition can override the device's presence.
    // Restarting and ended both read as a failed acquisition.
    observations.microphone = {presentationOf(microphone_), microphoneCondition_ != Condition::delivering
                                                                ? Availability::acquisitionFailed
                                                                : availabilityOf(devices.microphone)};
    observations.systemAudio.permission = presentationOf(observedSystemAudio);
    // After a failed probe an absent device is still reported as absent, the more exact reason,
    // while an unknown one reads as failed. A condition other than delivering overrides even
    // absence.
    const bool systemAudioFailing = systemAudioCondition_ != Condition::delivering ||
                                    (probeFailed_ && devices.systemAudio != CaptureAudioDevicePresence::absent);
    observations.systemAudio.availability =
        systemAudioFailing ? Availability::acquisitionFailed : availabilityOf(devices.systemAudio);
    return observations;
}

// Conditions belong to one plan, so a new or cleared plan starts with both sources delivering. The
// policy is not refreshed here.
void AudioSources::setActivePlan(std::optional<Plan> plan) {
    activePlan_ = plan;
    microphoneCondition_ = Condition::delivering;
    systemAudioCondition_ = Condition::delivering;
}

void AudioSources::sourceCondition(bool systemAudio, Condition condition) {
    (systemAudio ? systemAudioCondition_ : microphoneCondition_) = condition;
    refreshPolicy();
}

// Only an ended source is taken out; a restarting one stays. With both planned, an ended
// microphone leaves system audio alone, and when both have ended there is no plan at all.
std::optional<AudioSources::Plan> AudioSources::shownPlan() const {
    if (!activePlan_) return std::nullopt;
    Plan plan = *activePlan_;
    if (microphoneCondition_ == Condition::ended) plan.microphone = false;
    if (systemAudioCondition_ == Condition::ended) plan.systemAudio = false;
    if (!plan.microphone && !plan.systemAudio) return std::nullopt;
    return plan;
}

void AudioSources::refreshPolicy() {
    // Until the devices have been read there is nothing to judge, and the policy keeps whatever
    // value it had.
    if (!devices_) return;
    auto evaluated = bridge::audioSourcePolicy(observations(), shownPlan(), coreFunctions_);
    if (evaluated) {
        policy_ = std::move(*evaluated);
        return;
    }
    // A failed evaluation replaces the earlier policy instead of keeping it, so `requirePlan`
    // cannot hand out a plan chosen from outdated sources.
    Policy blocked;
    blocked.sources.microphone = companion_contract::CompanionAudioSourceStatus::unavailable;
    blocked.sources.systemAudio = companion_contract::CompanionAudioSourceStatus::unavailable;
    blocked.startErrorKind = companion_contract::CompanionErrorKind::recordingUnavailable;
    policy_ = std::move(blocked);
}

std::expected<AudioSources::Plan, support::NorvalisError> AudioSources::requirePlan() {
    // Refreshing first makes the plan follow the latest permissions and conditions. The error
    // covers both a missing policy and one without a plan.
    refreshPolicy();
    if (!policy_ || !policy_->capturePlan) {
        return std::unexpected(support::NorvalisError{
            support::NorvalisError::preconditionFailed{"Recording audio sources are not ready"}});
    }
    return *policy_->capturePlan;
}

// Answers from the last policy and not from the device reading, so false can also mean that
// nothing was judged yet.
bool AudioSources::isDeviceAbsent(bool systemAudio) const {
    if (!policy_) return false;
    const auto status = systemAudio ? policy_->sources.systemAudio : policy_->sources.microphone;
    return status == companion_contract::CompanionAudioSourceStatus::deviceAbsent;
}

// Reports the last judgement without refreshing it. Where there is no plan or policy, the
// snapshot's fields keep the values they came with.
void AudioSources::fill(capture_state::CaptureSnapshot& s) const {
    s.microphone = microphone_;
    s.systemAudio = systemAudio_;
    s.systemAudioRequiresValidation = grantNeedsValidation_;
    if (const auto plan = shownPlan())
        s.activeAudioCapturePlan = capture_state::CaptureAudioCapturePlan{plan->microphone, plan->systemAudio};
    // What the source policy last judged: a running capture plan is only
    // read beside the sources it was chosen from.
    if (policy_) {
        s.audioSources = policy_->sources;
        if (const auto& plan = policy_->capturePlan) {
            s.audioCapturePlan = capture_state::CaptureAudioCapturePlan{plan->microphone, plan->systemAudio};
        }
        s.audioSourceStartErrorKind = policy_->startErrorKind;
        s.audioSourceWarningKind = policy_->warningKind;
    }
}

}  // namespace norvalis::app::capture_service
