#pragma once

// The stop of a recording: supersede every capture operation, stop both
// sources and drain their callbacks as named shutdown operations
// ("microphone-stop", "system-audio-stop", "callback-drain"), wait for them
// within the shutdown drain time-out and reset the engine for the next
// recording; the audio itself lives in the core, so a completed stop answers
// the empty artifacts. A stop whose bounded waits run out leaves a pending
// finalization that the next stop carries on. It keeps whether a stop is in
// flight and the pending finalization in the operations in flight; it works
// the state it is given, on the engine's actor.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/recording_capture_sources.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine::capture {

class AudioRouting;
class DrainWaits;
class EngineActor;
class Generations;
class IdleSleepHold;
class SilenceEvents;
class SourceSupervision;
template <class Source>
class SourceLane;
struct CallerHandlers;
struct CurrentRecording;
struct OperationsInFlight;

class RecordingStop {
public:
    using Outcome = std::expected<RecordingStopArtifacts, support::NorvalisError>;

    struct Needs {
        const EngineActor& actor;
        // The pool the shutdown operations run on.
        runtime::asio::any_io_executor actors;
        std::uint64_t cancellationDrainTimeoutNs = 0;
        std::uint64_t shutdownDrainTimeoutNs = 0;
        Generations& generations;
        SourceLane<DefaultRecordingEngineMicrophoneCapture>& microphone;
        SourceLane<DefaultRecordingEngineSystemAudioCapture>& systemAudio;
        CurrentRecording& recording;
        CallerHandlers& handlers;
        OperationsInFlight& operations;
        const DrainWaits& drains;
        SourceSupervision& supervision;
        AudioRouting& routing;
        SilenceEvents& silenceEvents;
        IdleSleepHold& idleSleep;
    };

    explicit RecordingStop(Needs needs) : needs_(std::move(needs)) {}

    runtime::Async<Outcome> stop();

private:
    runtime::Async<Outcome> performStop();
    runtime::Async<Outcome> finalizeStop();
    DefaultRecordingEngineShutdownOperation makeShutdownOperation(std::string kind, runtime::Async<void> work);
    // The kinds of the operations that did not finish in time (each logged).
    runtime::Async<std::vector<std::string>> awaitShutdownOperations(
        std::vector<DefaultRecordingEngineShutdownOperation> operations);
    runtime::Async<std::expected<void, support::NorvalisError>> awaitCaptureShutdownOperations();
    runtime::Async<void> finishCallbackDrain(
        std::optional<std::uint64_t> generation, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
        std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken);
    void resetAfterStop();

    Needs needs_;
};

}  // namespace norvalis::app::recording_engine::capture
