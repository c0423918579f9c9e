#pragma once

// What the capture service knows of the two audio sources: the microphone's
// and system audio's permission, whether the system-audio helper is there,
// whether the remembered system-audio grant still waits for the helper's
// confirmation, whether the helper's last probe failed, the devices present,
// the plan of the running recording, and the core's audio-source policy
// judged from all of that. Used on the actor only.
//
// The system-audio answers: a grant gives granted; the helper's
// "authorization-or-device-access" gives denied; an undecided answer keeps
// denied, else notDetermined, and marks the probe as failed, so the policy
// sees the output device as failing to be acquired. Every answer confirms or
// drops the remembered grant.
//
// While a recording runs, the engine tells what became of each source: one
// that restarts or was given up reads as failing to be acquired (the policy
// shows it "unavailable") until it delivers again, and one given up for the
// recording leaves the plan the recording is shown to capture, unless it was
// the last one (then no plan is shown). A new plan, or none, forgets them.

#include <expected>
#include <optional>

#include "norvalis/app/capture_service/audio_device_probe.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/core_bridge/audio_source_policy.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

class AudioSources {
public:
    using Policy = core_bridge::velmora_norvalis_core_bridge::AudioSourcePolicy;
    using Plan = core_bridge::velmora_norvalis_core_bridge::AudioCapturePlan;

    explicit AudioSources(core_bridge::velmora_norvalis_core_bridge::CoreFunctions coreFunctions);

    // At start-up: without the helper system audio is unsupported; a
    // remembered grant reads granted until the helper confirms it.
    void startWith(bool helperAvailable, bool rememberedGrant);
    bool helperAvailable() const { return helperAvailable_; }

    capture_state::CapturePermissionState microphone() const { return microphone_; }
    void setMicrophone(capture_state::CapturePermissionState state) { microphone_ = state; }

    capture_state::CapturePermissionState systemAudio() const { return systemAudio_; }
    bool grantNeedsValidation() const { return grantNeedsValidation_; }
    bool probeFailed() const { return probeFailed_; }
    // A permission hook's answer: notDetermined reads as undecided.
    void systemAudioAnswered(capture_state::CapturePermissionState answer);
    void systemAudioGranted();
    // Granted without asking the helper (the isolated mode): the probe's
    // failure mark stays as it was.
    void systemAudioGrantedUnprobed();
    void systemAudioDenied();
    void systemAudioUndecided();
    // The helper is missing: unsupported unless denied, and the probe failed.
    void systemAudioHelperMissing();
    // A running recording lost system audio (denied) or got it back (a denied
    // state becomes granted); each judges the policy again.
    void systemAudioLostWhileRecording();
    void systemAudioBackWhileRecording();

    void setDevices(std::optional<CaptureAudioDevices> devices) { devices_ = devices; }
    const std::optional<CaptureAudioDevices>& devices() const { return devices_; }

    // The observations the policy is asked with.
    core_bridge::velmora_norvalis_core_bridge::AudioSourceObservations observations() const;
    // Asks the core's policy (nothing without device presence); a failed
    // evaluation leaves a policy with both sources unavailable and the start
    // error kind recordingUnavailable.
    void refreshPolicy();
    const std::optional<Policy>& policy() const { return policy_; }
    // The sources a new recording may capture; preconditionFailed "Recording
    // audio sources are not ready" without a policy or its plan.
    std::expected<Plan, support::NorvalisError> requirePlan();
    bool isDeviceAbsent(bool systemAudio) const;

    void setActivePlan(std::optional<Plan> plan);
    const std::optional<Plan>& activePlan() const { return activePlan_; }
    // The engine's word on a source of the running recording; judges the
    // policy again.
    void sourceCondition(bool systemAudio, recording_engine::RecordingSourceCondition condition);

    void fill(capture_state::CaptureSnapshot& snapshot) const;

private:
    using Condition = recording_engine::RecordingSourceCondition;
    // The running plan without the sources given up for the recording.
    std::optional<Plan> shownPlan() const;

    core_bridge::velmora_norvalis_core_bridge::CoreFunctions coreFunctions_;
    bool helperAvailable_ = false;
    capture_state::CapturePermissionState microphone_ = capture_state::CapturePermissionState::notDetermined;
    capture_state::CapturePermissionState systemAudio_ = capture_state::CapturePermissionState::notDetermined;
    bool grantNeedsValidation_ = false;
    bool probeFailed_ = false;
    std::optional<CaptureAudioDevices> devices_;
    std::optional<Policy> policy_;
    std::optional<Plan> activePlan_;
    Condition microphoneCondition_ = Condition::delivering;
    Condition systemAudioCondition_ = Condition::delivering;
};

}  // namespace norvalis::app::capture_service
