#pragma once

// The stop of a recording: supersede every capture operation, stop both
// sources and drain their callbacks as named shutdown operations
// ("microphone-stop", "system-audio-stop", "callback-drain"), wait for them
// within the shutdown drain time-out and reset the engine for the next
// recording; the audio itself lives in the core, so a completed stop answers
// the empty artifacts. A stop whose bounded waits run out leaves a pending
// finalization that the next stop carries on. It keeps whether a stop is in
// flight and the pending finalization in the operations in flight; it works
// the engine's state, on the engine's actor.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine::capture {

class RecordingStop {
public:
    using Engine = DefaultRecordingEngine;
    using Outcome = std::expected<RecordingStopArtifacts, support::NorvalisError>;

    explicit RecordingStop(Engine& engine) : engine_(engine) {}

    rt::Async<Outcome> stop();

private:
    rt::Async<Outcome> performStop();
    rt::Async<Outcome> finalizeStop();
    DefaultRecordingEngineShutdownOperation makeShutdownOperation(std::string kind, rt::Async<void> work);
    // The kinds of the operations that did not finish in time (each logged).
    rt::Async<std::vector<std::string>> awaitShutdownOperations(
        std::vector<DefaultRecordingEngineShutdownOperation> operations);
    rt::Async<std::expected<void, support::NorvalisError>> awaitCaptureShutdownOperations();
    rt::Async<void> finishCallbackDrain(std::optional<std::uint64_t> generation,
                                        std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
                                        std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken);
    void resetAfterStop();

    Engine& engine_;
};

}  // namespace norvalis::app::recording_engine::capture
