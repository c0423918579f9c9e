#pragma once

// Captures the default audio input for one recording and delivers it as
// PCM16 little-endian mono chunks at `config.sampleRate`, with the host time
// of each buffer's first frame when the layer gives a valid one.
//
// An actor: `start`, `stop` and the latch setter run on it one at a time.
// Two states: stopped (no audio engine) and running (engine held, tap
// installed).
//
// start(onChunk) (with the input gate; `startWithoutInputGate` without it):
// - while running: invalidState "Microphone capture already running", the
//   running capture is untouched;
// - the capture authorization must allow it (authorized, or notDetermined
//   with the latched grant set), else preconditionFailed "Microphone
//   permission is not enabled" and nothing is logged;
// - a new audio engine reads its input format; a target rate that is not
//   positive and finite fails with invalidState "Failed to construct capture
//   output format", a converter that cannot be made with invalidState
//   "Failed to create audio converter";
// - the tap is installed for `tapBufferSize` frames and the engine started.
//   On success the engine is kept, the latched grant is set and
//   "microphone-capture:start" is logged (info) with inputSampleRate and
//   targetSampleRate (one digit after the point), tapBufferSize,
//   inputConditioning and inputGateEnabled ("true" only when conditioning and
//   the gate are both on).
// - When the engine cannot start (or, on Linux, its input cannot be reached):
//   the tap is removed, the engine stopped and dropped, the authorization read
//   again, and "microphone-capture:start-failed" logged (warn) with
//   statusBefore, statusAfter and the error's description. Then: a blocked
//   state after the failure clears the latched grant and fails with the
//   permission message; a retryable error fails with
//   `RetryableAudioStartupError`; anything else with invalidState "Failed to
//   start microphone capture: " and the description.
//
// stop(): when running, removes the tap, stops and drops the engine and logs
// "microphone-capture:stop"; otherwise does nothing. The latched grant stays.
//
// The tap runs on the layer's thread and touches only its own pipeline
// (converter, conditioner, gate flag, handler), never the actor's state; it
// calls `onChunk` there, one chunk at a time in capture order, and never
// logs. A buffer that converts to nothing is dropped silently.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/audio/retryable_audio_startup_error.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/audio_input.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::audio {

class MicrophoneCaptureEngine : public runtime::Actor<MicrophoneCaptureEngine> {
public:
    struct Config {
        double sampleRate = 24000;
        std::uint32_t tapBufferSize = 1024;
        bool enableInputConditioning = true;
        float inputHighPassCutoffHz = 85;
        float inputGateOpenRMS = 0.011f;
        float inputGateCloseRMS = 0.007f;
        float inputGateFloorGain = 0.22f;
        float inputGateAttackMs = 12;
        float inputGateReleaseMs = 190;
        friend bool operator==(const Config&, const Config&) = default;
    };

    using ChunkHandler = std::function<void(std::vector<std::uint8_t> pcm, std::optional<std::uint64_t> hostTime)>;
    using StartFailure = std::variant<support::NorvalisError, RetryableAudioStartupError>;
    using StartResult = std::expected<void, StartFailure>;

    MicrophoneCaptureEngine(runtime::asio::any_io_executor actors, Config config,
                            std::shared_ptr<observability::Logger> logger, bool latchedAuthorizationGrant,
                            std::shared_ptr<ports::AudioInputLayer> layer);
    ~MicrophoneCaptureEngine();

    runtime::Async<StartResult> start(ChunkHandler onChunk);
    runtime::Async<StartResult> startWithoutInputGate(ChunkHandler onChunk);
    runtime::Async<void> stop();
    runtime::Async<void> setLatchedAuthorizationGrant(bool granted);

    const Config& config() const noexcept { return config_; }

private:
    runtime::Async<StartResult> startCapture(ChunkHandler onChunk, bool inputGateEnabled);
    runtime::Async<StartResult> failStart(std::unique_ptr<ports::AudioInputEngine> engine, ports::AudioError error,
                                          std::string statusBefore);
    runtime::Async<void> stopCapture();
    void storeLatchedAuthorizationGrant(bool granted);

    const Config config_;
    const std::shared_ptr<observability::Logger> logger_;
    const std::shared_ptr<ports::AudioInputLayer> layer_;
    std::unique_ptr<ports::AudioInputEngine> audioEngine_;
    bool running_ = false;
    bool latchedAuthorizationGrant_;
};

}  // namespace norvalis::app::audio
