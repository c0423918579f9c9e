#pragma once

// The synthetic capture of the isolated deterministic mode: two sources that
// stand in for the microphone and the system audio, bound to one coordinator
// per engine, producing PCM16 little-endian mono 24000 Hz audio chosen by the
// scenario.
//
//   - frozenTone: when system audio starts with a microphone attached, one
//     4-second 440 Hz chunk (192000 bytes) goes to system audio, then the same
//     chunk to the microphone, and nothing ever after; the engine then sees
//     two stalled sources.
//   - silence / noSpeech: a streaming task (on the pool, outside the
//     coordinator) hands 960 bytes every 20 ms to system audio, then to the
//     microphone: zeros, or the first 20 ms of the tone (restarting at phase
//     0 each time). A new system-audio start replaces the task.
//   - System audio started with no microphone attached produces nothing.
//
// Every microphone start attaches a new generation and replaces the handler;
// a stop detaches only its own generation, so the stop of an older source
// never ends a newer one's stream. Stopping the system-audio source does
// nothing; the stream ends with the microphone's stop.
//
// The chunks are built once per process and shared. Handlers may be called
// on the coordinator's strand or on the streaming task; the engine's are
// safe from any thread. Chunks carry no host time.

#include <cstdint>
#include <memory>
#include <optional>

#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/recording_engine/recording_capture_sources.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::capture_service {

// 96000 samples of 1200 × sin(2π × 440 × i / 24000), rounded half away from
// zero.
const recording_engine::RecordingPCM& deterministicToneChunk();
// 480 zero samples.
const recording_engine::RecordingPCM& deterministicSilenceChunk();
// The first 480 samples of the tone.
const recording_engine::RecordingPCM& deterministicNoSpeechChunk();

class CaptureServiceDeterministicCaptureCoordinator final
    : public runtime::Actor<CaptureServiceDeterministicCaptureCoordinator> {
public:
    // `pool` runs the streaming task; `clock` paces it.
    CaptureServiceDeterministicCaptureCoordinator(runtime::asio::any_io_executor pool,
                                                  std::shared_ptr<ports::Clock> clock,
                                                  capture_state::CaptureDeterministicAudioScenario scenario);
    ~CaptureServiceDeterministicCaptureCoordinator();

    // On the actor.
    std::uint64_t attachMicrophone(recording_engine::CaptureSourceChunkHandler handler);
    void startSystemAudio(recording_engine::CaptureSourceChunkHandler handler);
    void detachMicrophone(std::uint64_t generation);

    capture_state::CaptureDeterministicAudioScenario scenario() const { return scenario_; }
    std::uint64_t generation() const { return generation_; }
    bool hasMicrophone() const { return static_cast<bool>(microphoneCallback_); }
    bool isStreaming() const { return streamingTask_.has_value(); }

private:
    static runtime::Async<void> stream(std::shared_ptr<ports::Clock> clock, const recording_engine::RecordingPCM* chunk,
                                       recording_engine::CaptureSourceChunkHandler systemAudio,
                                       recording_engine::CaptureSourceChunkHandler microphone);
    void cancelStreaming();

    const runtime::asio::any_io_executor pool_;
    const std::shared_ptr<ports::Clock> clock_;
    const capture_state::CaptureDeterministicAudioScenario scenario_;
    std::uint64_t generation_ = 0;
    recording_engine::CaptureSourceChunkHandler microphoneCallback_;
    std::optional<runtime::Task<void>> streamingTask_;
};

class CaptureServiceDeterministicMicrophoneCapture final
    : public recording_engine::DefaultRecordingEngineMicrophoneCapture,
      public runtime::Actor<CaptureServiceDeterministicMicrophoneCapture> {
public:
    CaptureServiceDeterministicMicrophoneCapture(
        runtime::asio::any_io_executor pool,
        std::shared_ptr<CaptureServiceDeterministicCaptureCoordinator> coordinator);

    runtime::Async<recording_engine::CaptureSourceStartResult> start(
        recording_engine::CaptureSourceChunkHandler onChunk) override;
    runtime::Async<void> stop() override;
    runtime::Async<void> setMicrophoneAuthorizationLatched(bool latched) override;

    std::optional<std::uint64_t> coordinatorGeneration() const { return coordinatorGeneration_; }

private:
    runtime::Async<recording_engine::CaptureSourceStartResult> startOnActor(
        recording_engine::CaptureSourceChunkHandler onChunk);
    runtime::Async<void> stopOnActor();

    const std::shared_ptr<CaptureServiceDeterministicCaptureCoordinator> coordinator_;
    std::optional<std::uint64_t> coordinatorGeneration_;
};

class CaptureServiceDeterministicSystemAudioCapture final
    : public recording_engine::DefaultRecordingEngineSystemAudioCapture,
      public runtime::Actor<CaptureServiceDeterministicSystemAudioCapture> {
public:
    CaptureServiceDeterministicSystemAudioCapture(
        runtime::asio::any_io_executor pool,
        std::shared_ptr<CaptureServiceDeterministicCaptureCoordinator> coordinator);

    // The health and exit handlers are never called.
    runtime::Async<recording_engine::CaptureSourceStartResult> start(
        recording_engine::CaptureSourceChunkHandler onChunk, HealthHandler onHealth, ExitHandler onExit) override;
    runtime::Async<void> stop() override;

private:
    runtime::Async<recording_engine::CaptureSourceStartResult> startOnActor(
        recording_engine::CaptureSourceChunkHandler onChunk);

    const std::shared_ptr<CaptureServiceDeterministicCaptureCoordinator> coordinator_;
};

}  // namespace norvalis::app::capture_service
