#pragma once

// The start of a recording: the refusals (a start without a source-audio
// handler among them), a new generation, the artifacts directory, the
// microphone and the system audio each after the caller's hook (one
// retryable start-up failure per start is retried after 250 ms), the
// watchdog, and the rollback of a start that fails. It owns the start's
// retry; it works the engine's state, on the engine's actor.

#include <functional>
#include <optional>

#include "norvalis/app/recording_engine/default_recording_engine.hpp"

namespace norvalis::app::recording_engine::capture {

class RecordingStart {
public:
    using Engine = DefaultRecordingEngine;
    using Result = RecordingEngine::Result;

    RecordingStart(Engine& engine, StartupRetrySleep retrySleep) : engine_(engine), retrySleep_(std::move(retrySleep)) {}

    // The engine's start, on its actor.
    static rt::Async<Result> run(Engine& engine, RecordingStartContext context,
                                 std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                 std::optional<SourceAudioChunkHandler> onSourceAudioChunk);

private:
    rt::Async<Result> start(RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                            std::optional<SourceAudioChunkHandler> onSourceAudioChunk);
    rt::Async<Result> runStart(std::uint64_t generation, RecordingStartContext context,
                               std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                               SourceAudioChunkHandler onSourceAudioChunk,
                               std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
                               std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> microphone,
                               std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> systemAudio);
    // One start of a source with the start's single retry; `stopForRetry`
    // and `startSource` are made per source.
    rt::Async<Result> startSourceWithRetry(std::uint64_t generation, std::optional<BeforeSourcesStartHook> hook,
                                           std::function<rt::Async<void>()> stopForRetry,
                                           std::function<rt::Async<Result>()> startSource);
    Result checkStartup(std::uint64_t generation) const;
    rt::Async<void> abortStartup(std::uint64_t generation);

    Engine& engine_;
    bool retryAvailable_ = false;
    StartupRetrySleep retrySleep_;
};

}  // namespace norvalis::app::recording_engine::capture
