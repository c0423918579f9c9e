#pragma once

// The start of a recording: the refusals (a start without a source-audio
// handler among them), a new generation, the artifacts directory, the
// microphone and the system audio each after the caller's hook (one
// retryable start-up failure per start is retried after 250 ms), the
// watchdog, and the rollback of a start that fails. It owns the start's
// retry; it works the state it is given, on the engine's actor.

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
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::recording_engine::capture {

class AudioRouting;
class EngineActor;
class Generations;
class IdleSleepHold;
class LaneSources;
class SilenceEvents;
class SourceSupervision;
template <class Source>
class SourceLane;
struct CallerHandlers;
struct CurrentRecording;
struct OperationsInFlight;

class RecordingStart {
public:
    using Result = RecordingEngine::Result;

    struct Needs {
        const EngineActor& actor;
        // The pool a recording's callback tracker runs on.
        runtime::asio::any_io_executor actors;
        std::shared_ptr<ports::Clock> clock;
        std::shared_ptr<observability::Logger> logger;
        std::string artifactsDirectory;
        std::int64_t sampleRate = 0;
        std::int64_t channels = 0;
        bool microphoneEnabled = false;
        bool systemAudioEnabled = false;
        // The microphone authorization latch a new microphone gets.
        std::function<bool()> microphoneAuthorizationLatched;
        // The pause before the start's one retry.
        StartupRetrySleep retrySleep;
        Generations& generations;
        SourceLane<DefaultRecordingEngineMicrophoneCapture>& microphone;
        SourceLane<DefaultRecordingEngineSystemAudioCapture>& systemAudio;
        CurrentRecording& recording;
        CallerHandlers& handlers;
        const OperationsInFlight& operations;
        LaneSources& sources;
        SourceSupervision& supervision;
        AudioRouting& routing;
        SilenceEvents& silenceEvents;
        IdleSleepHold& idleSleep;
    };

    explicit RecordingStart(Needs needs) : needs_(std::move(needs)) {}

    runtime::Async<Result> start(RecordingStartContext context,
                                 std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                 std::optional<SourceAudioChunkHandler> onSourceAudioChunk);
    // A new start's generation; restarts of the previous capture are
    // forgotten.
    std::uint64_t beginGeneration();

private:
    runtime::Async<Result> runStart(std::uint64_t generation, RecordingStartContext context,
                                    std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                    SourceAudioChunkHandler onSourceAudioChunk,
                                    std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
                                    std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> microphone,
                                    std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> systemAudio);
    // One start of a source with the start's single retry; `stopForRetry`
    // and `startSource` are made per source.
    runtime::Async<Result> startSourceWithRetry(std::uint64_t generation, std::optional<BeforeSourcesStartHook> hook,
                                                std::function<runtime::Async<void>()> stopForRetry,
                                                std::function<runtime::Async<Result>()> startSource);
    Result checkStartup(std::uint64_t generation) const;
    runtime::Async<void> abortStartup(std::uint64_t generation);

    Needs needs_;
    bool retryAvailable_ = false;
};

}  // namespace norvalis::app::recording_engine::capture
