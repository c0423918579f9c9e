#pragma once

// Starts and stops the lanes' sources and drains their callbacks. A started
// source's chunks, and the system-audio helper's health reports and exits,
// pass the recording's callback tracker and come back onto the engine's
// actor: the chunks go to the chunk listener it was given (the routing), the
// helper's reports to the observer that the supervision above it, which
// restarts sources through it, registers once. It reads the generations and
// works the lanes' clocks, the system lane's instance token and activity, on
// the engine's actor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/recording_capture_sources.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::recording_engine::capture {

class EngineActor;
class Generations;
class Lane;
template <class Source>
class SourceLane;
struct CurrentRecording;

class LaneSources {
public:
    using InstanceToken = std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken>;

    // The sources' chunks, told on the engine's actor.
    struct ChunkListener {
        std::function<runtime::Async<void>(RecordingPCM pcm, std::optional<std::uint64_t> hostTime,
                                           std::uint64_t generation)>
            microphoneChunk;
        std::function<runtime::Async<void>(RecordingPCM pcm, std::optional<std::uint64_t> hostTime,
                                           std::uint64_t generation, InstanceToken token)>
            systemAudioChunk;
    };

    // The system-audio helper's health reports and exits, told on the
    // engine's actor.
    struct HelperReports {
        std::function<runtime::Async<void>(int lowRateStreak, std::string startSource, std::uint64_t generation,
                                           InstanceToken token)>
            health;
        std::function<runtime::Async<void>(audio::SystemAudioStreamExit exit, std::string startSource,
                                           std::uint64_t generation, DefaultRecordingEngineGenerationToken::State state,
                                           InstanceToken token)>
            exit;
    };

    struct Needs {
        const EngineActor& actor;
        std::shared_ptr<ports::Clock> clock;
        std::shared_ptr<observability::Logger> logger;
        const Generations& generations;
        Lane& microphone;
        SourceLane<DefaultRecordingEngineSystemAudioCapture>& systemAudio;
        CurrentRecording& recording;
        ChunkListener chunks;
    };

    explicit LaneSources(Needs needs);

    // Registers the one observer of the helper's reports, before any source
    // starts; it stays for the life of both.
    void observeHelperReports(HelperReports reports);

    // Starts a microphone instance whose chunks pass `tracker` for
    // `generation`; `startSource` names the start in the failure's log.
    runtime::Async<CaptureSourceStartResult> startMicrophone(
        std::string startSource, std::uint64_t generation,
        std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
        std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> source);
    // Starts a system-audio instance under a new instance token; the
    // helper's exit during the start is recorded in `token`.
    runtime::Async<RecordingEngine::Result> startSystemAudio(
        std::string startSource, std::uint64_t generation,
        std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
        std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
        std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source);
    // Ends the system lane's instance and stops `source` (none: the lane's
    // current one).
    runtime::Async<void> stopSystemAudio(std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source);
    // Lets the recording's callbacks in flight end and forgets its tracker.
    runtime::Async<void> drainCallbackTracker();

private:
    Needs needs_;
    HelperReports helperReports_;
};

}  // namespace norvalis::app::recording_engine::capture
