#pragma once

// Pause and resume of a running recording. A pause stops both sources and
// drains their callbacks while the recording keeps its generation; a resume
// starts new source instances under that generation, and a resume that fails
// returns to the paused state. A stop overtakes either through the
// generation; a start, a stop and a pause read whether a pause or a resume
// is still cleaning up, in the operations in flight where it keeps them. It
// works the lanes, generations and recording it is given, on the engine's
// actor.

#include <functional>
#include <memory>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/recording_capture_sources.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::recording_engine::capture {

class AudioRouting;
class EngineActor;
class Generations;
class LaneSources;
class SourceSupervision;
template <class Source>
class SourceLane;
struct CurrentRecording;
struct OperationsInFlight;

class Pausing {
public:
    using Result = RecordingEngine::Result;

    struct Needs {
        const EngineActor& actor;
        // The pool a resumed recording's callback tracker runs on.
        runtime::asio::any_io_executor actors;
        std::shared_ptr<ports::Clock> clock;
        std::shared_ptr<observability::Logger> logger;
        bool microphoneEnabled = false;
        bool systemAudioEnabled = false;
        // The microphone authorization latch a resumed microphone gets.
        std::function<bool()> microphoneAuthorizationLatched;
        Generations& generations;
        SourceLane<DefaultRecordingEngineMicrophoneCapture>& microphone;
        SourceLane<DefaultRecordingEngineSystemAudioCapture>& systemAudio;
        CurrentRecording& recording;
        OperationsInFlight& operations;
        LaneSources& sources;
        SourceSupervision& supervision;
        AudioRouting& routing;
    };

    explicit Pausing(Needs needs) : needs_(std::move(needs)) {}

    runtime::Async<Result> pause();
    runtime::Async<Result> resume();

private:
    runtime::Async<Result> rollBackResume(std::uint64_t generation, RecordingEngineFailure error,
                                          std::shared_ptr<DefaultRecordingEngineCompletionSignal> resumeSignal,
                                          std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
                                          std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> microphone,
                                          std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> systemAudio);

    Needs needs_;
};

}  // namespace norvalis::app::recording_engine::capture
