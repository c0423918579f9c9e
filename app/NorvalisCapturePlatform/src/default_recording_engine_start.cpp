// The recording engine's start: the start sequence with its rollback, and
// the primitives that start and stop the two capture sources.

#include <filesystem>
#include <system_error>
#include <utility>

#include "caller_handlers.hpp"
#include "mixed_audio_stream.hpp"
#include "norvalis/app/capture_platform/default_recording_engine.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "source_restarts.hpp"

namespace norvalis::app {

namespace {

// A quarter of a second in nanoseconds, waited between stopping a source that failed to start and
// starting it again.
constexpr std::uint64_t startupRetrySleepNs = 250'000'000;

// The answer for a start that has lost the engine to a stop or another start.
NorvalisError startCancelled() {
    return NorvalisError{NorvalisError::invalidState{"Recording engine start cancelled"}};
}

// Carries the failure over without changing its kind. The retryable type must survive, because
// startSourceWithRetry decides by that type whether a second attempt is made.
RecordingEngineFailure asEngineFailure(const CaptureSourceStartFailure& failure) {
    if (const auto* error = std::get_if<NorvalisError>(&failure)) return *error;
    return std::get<RetryableAudioStartupError>(failure);
}

}  // namespace

RecordingEngineFailure DefaultRecordingEngine::systemAudioExitError(const SystemAudioStreamExit& exit,
                                                                    std::string_view phase) {
    // An authorization or device-access exit is returned as it is, so the caller can still tell it
    // from other failures. The rest become a message such as "System audio capture exited during
    // startup with code 5".
    if (exit.failureKind == SystemAudioFailureKind::authorizationOrDeviceAccess) return exit;
    return NorvalisError{NorvalisError::preconditionFailed{"System audio capture exited during " + std::string(phase) +
                                                           " with code " + std::to_string(exit.code)}};
}

// Wraps the generation check in the engine's result type. The start sequence calls it after
// suspending steps, where a stop or a cancellation may have come in.
RecordingEngine::Result DefaultRecordingEngine::checkStartup(std::uint64_t generation) const {
    auto checked = generations_->checkStartupNotCancelled(generation);
    if (!checked) return std::unexpected(RecordingEngineFailure{checked.error()});
    return {};
}

// Runs a start from the refusals to either success or rollback. The steps themselves are in
// runStart, which simply returns an error when one fails; undoing what was done so far is left to
// this method, so it is written in one place.
rt::Async<RecordingEngine::Result> DefaultRecordingEngine::commonStart(
    RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart,
    MixedAudioChunkHandler onMixedAudioChunk, std::optional<SourceAudioChunkHandler> onSourceAudioChunk) {
    // Refusals, in order, without changing any state.
    if (requiresExternalSourceAudioConsumer_ && !onSourceAudioChunk) {
        co_return std::unexpected(NorvalisError{NorvalisError::preconditionFailed{
            "Source-only recording requires an external Core source-audio consumer"}});
    }
    // A pause or resume whose caller was cancelled can still be working on the sources and the
    // pump. Starting now would let that cleanup act on the new recording.
    if (resumeOperationCompletion_ && !resumeOperationCompletion_->isFinished()) {
        co_return std::unexpected(NorvalisError{
            NorvalisError::invalidState{"Recording engine cannot start while a canceled resume is still cleaning up"}});
    }
    if (pauseOperationCompletion_ && !pauseOperationCompletion_->isFinished()) {
        co_return std::unexpected(NorvalisError{
            NorvalisError::invalidState{"Recording engine cannot start while a canceled pause is still cleaning up"}});
    }
    // A pending finalization also counts as running: an earlier recording still has to be
    // finalized by a stop before its state may be overwritten.
    if (generations_->running() || generations_->startup() || generations_->pausing() || stopInFlight_ || pendingFinalization_) {
        co_return std::unexpected(NorvalisError{NorvalisError::invalidState{"Recording engine already running"}});
    }

    // From here on the engine's state changes, and this number identifies the attempt. Later steps
    // compare against it to find out whether they still own the engine.
    const std::uint64_t generation = beginStartupGeneration();
    startupRetryAvailable_ = true;
    auto token = std::make_shared<DefaultRecordingEngineGenerationToken>();
    // Each start gets its own captures and token. They are also passed to runStart as arguments,
    // so a superseded start goes on to stop its own sources and not those that a later start put
    // into the members.
    auto microphone = microphoneCaptureFactory_();
    auto systemAudio = systemAudioCaptureFactory_();
    microphone_->capture = microphone;
    systemAudio_->capture = systemAudio;
    callbackGenerationToken_ = token;

    auto running = runStart(generation, std::move(context), std::move(beforeSourcesStart), std::move(onMixedAudioChunk),
                            std::move(onSourceAudioChunk), token, microphone, systemAudio);
    auto result = co_await std::move(running);
    if (result) co_return result;

    // Only the start that still owns the engine may roll it back. The operation is marked complete
    // after the rollback, so whoever waits for it does not see a half-cleaned engine.
    if (generations_->isStartupCurrent(generation)) {
        auto aborting = abortStartup(generation);
        co_await std::move(aborting);
        generations_->completeStartupOperation(generation);
        co_return result;
    }
    // A stop (or another start) superseded this one and owns the engine now.
    generations_->completeStartupOperation(generation);
    co_return std::unexpected(startCancelled());
}

// Performs the start in a fixed order: directory, pump, handlers and counters, mixed-audio path,
// microphone, system audio, watchdog, and last the switch from startup to running. An error return
// leaves the engine partly set up; commonStart calls abortStartup for that.
rt::Async<RecordingEngine::Result> DefaultRecordingEngine::runStart(
    std::uint64_t generation, RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart,
    MixedAudioChunkHandler onMixedAudioChunk, std::optional<SourceAudioChunkHandler> onSourceAudioChunk,
    std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
    std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> microphone,
    std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> systemAudio) {
    const std::uint64_t g = generation;
    {
        auto latching = microphone->setMicrophoneAuthorizationLatched(microphoneAuthorizationLatched_);
        co_await std::move(latching);
    }
    if (auto checked = checkStartup(g); !checked) co_return checked;

    {
        std::error_code error;
        // The error_code form reports failure without throwing, and a directory that already
        // exists is not an error.
        std::filesystem::create_directories(artifactsDirectory_, error);
        if (error) {
            co_return std::unexpected(NorvalisError{NorvalisError::persistenceFailed{
                "Could not create the recording artifacts directory: " + error.message()}});
        }
    }
    if (auto checked = checkStartup(g); !checked) co_return checked;

    activeOutputURL_ = (std::filesystem::path(artifactsDirectory_) / artifactFileName(context)).string();
    activeContext_ = context;

    if (nativeAudioPump_) {
        // Recorded before begin suspends, so the pump's generation is already known if a stop
        // comes in during the wait.
        nativeAudioPumpGeneration_ = g;
        auto beginning = nativeAudioPump_->begin(g);
        auto begun = co_await std::move(beginning);
        if (!begun) {
            // Cleared only if it is still this start's value, since another start may have stored
            // its own meanwhile. An empty value tells abortStartup that there is nothing in the
            // pump to finalize.
            if (nativeAudioPumpGeneration_ == g) nativeAudioPumpGeneration_.reset();
            co_return std::unexpected(RecordingEngineFailure{begun.error()});
        }
        hasPublishedNativeAudioPumpFailure_ = false;
    }

    // The pump has begun, but a stop took over during the wait. This start only logs and leaves;
    // finalizing the pump belongs to the stop.
    if (!generations_->isStartupCurrent(g)) {
        auto logging = logger_->warn("recording-engine:start-cancelled:finalization-deferred",
                                     LogMetadata{{"meetingID", context.meetingID},
                                                 {"sessionID", context.sessionID},
                                                 {"retentionBoundary", "before-upload-receipt"},
                                                 {"recovery", "stop-owns-finalization"}});
        co_await std::move(logging);
        co_return std::unexpected(startCancelled());
    }
    if (auto checked = checkStartup(g); !checked) co_return checked;

    // Install the capture.
    handlers_->mixedAudio = std::move(onMixedAudioChunk);
    handlers_->sourceAudio = std::move(onSourceAudioChunk);
    generations_->setRunning(true);
    generations_->setPaused(false);
    // A new tracker for each capture, so draining it waits for the callbacks of this recording and
    // not for those of an earlier one.
    callbackTracker_ = std::make_shared<DefaultRecordingEngineCallbackTracker>(services_.actors);
    auto tracker = callbackTracker_;
    const std::int64_t now = nowMs();
    resetSourceSupervision(now);
    metrics_->forgetLastMixedSample();
    systemAudioRecoveryObservationPending_ = false;
    // Samples left over from the previous recording would make the first fallback insert silence
    // for a gap that is not in this one.
    microphone_->pendingNativeSamples = 0;
    systemAudio_->pendingNativeSamples = 0;
    resetCaptureCounters();
    metrics_->resetQuality(now);
    idleSleep_->begin();

    if (nativeAudioPump_) {
        // Each chunk enters the engine through its actor while it exists.
        auto deliver = [](std::weak_ptr<DefaultRecordingEngine> weak, RecordingPCM chunk,
                          std::uint64_t generation) -> rt::Async<bool> {
            auto engine = weak.lock();
            if (!engine) co_return false;
            auto delivering = engine->isolated(&DefaultRecordingEngine::deliverMixedChunk, std::move(chunk), generation);
            co_await std::move(delivering);
            co_return true;
        };
        mixed_->open(g, [weak = weak_from_this(), deliver](RecordingPCM chunk, std::uint64_t generation) {
            return deliver(weak, std::move(chunk), generation);
        });
        // The mixed-audio handler is attached before the pump is activated, so the first mixed
        // chunk already finds its way to the engine.
        auto attaching = nativeAudioPump_->setMixedAudioHandler(mixed_->feeder());
        co_await std::move(attaching);
        if (auto checked = checkStartup(g); !checked) co_return checked;
        // The hook runs here before activation and again before each attempt to start a source.
        // With a pump, both sources enabled and one retry, that makes four calls in a successful
        // start.
        if (beforeSourcesStart && *beforeSourcesStart) {
            auto hooking = (*beforeSourcesStart)();
            auto hooked = co_await std::move(hooking);
            if (!hooked) co_return std::unexpected(RecordingEngineFailure{hooked.error()});
        }
        if (auto checked = checkStartup(g); !checked) co_return checked;
        DefaultRecordingEngineNativeAudioStart nativeStart{context, activeOutputURL_.value_or(""), config_.sampleRate,
                                                           config_.channels, config_.enableSystemAudio};
        auto activating = nativeAudioPump_->activate(std::move(nativeStart), g);
        auto activated = co_await std::move(activating);
        if (!activated) {
            // The pump reports one of two kinds of failure. The one that requires finalization is
            // reduced to its detail text here; whether finalization is needed is found out again
            // in abortStartup, from what abandonUnstarted answers.
            if (const auto* error = std::get_if<NorvalisError>(&activated.error())) {
                co_return std::unexpected(RecordingEngineFailure{*error});
            }
            co_return std::unexpected(NorvalisError{NorvalisError::preconditionFailed{
                std::get<DefaultRecordingEngineNativeAudioStartRequiresFinalization>(activated.error()).detail}});
        }
        if (auto checked = checkStartup(g); !checked) co_return checked;
    }
    if (auto checked = checkStartup(g); !checked) co_return checked;

    if (config_.enableMicrophone) {
        // Captures this start's own microphone instead of reading the member, which a later start
        // may have replaced by the time of the retry.
        std::function<rt::Async<void>()> stopForRetry = [microphone] { return microphone->stop(); };
        std::weak_ptr<DefaultRecordingEngine> weak = weak_from_this();
        auto startMicrophoneFor = [](std::weak_ptr<DefaultRecordingEngine> weak, std::uint64_t generation,
                                     std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
                                     std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> source) -> rt::Async<RecordingEngine::Result> {
            auto engine = weak.lock();
            if (!engine) co_return std::unexpected(startCancelled());
            auto starting = engine->startMicrophone("start", generation, std::move(tracker), std::move(source));
            auto started = co_await std::move(starting);
            if (!started) co_return std::unexpected(asEngineFailure(started.error()));
            co_return Result{};
        };
        std::function<rt::Async<Result>()> startSource = [weak, g, tracker, microphone, startMicrophoneFor]() -> rt::Async<Result> {
            return startMicrophoneFor(weak, g, tracker, microphone);
        };
        auto starting = startSourceWithRetry(g, beforeSourcesStart, std::move(stopForRetry), std::move(startSource));
        auto started = co_await std::move(starting);
        if (!started) co_return started;
        // The source started although the engine has moved on. abortStartup does nothing for a
        // start that is no longer current, so the source has to be stopped here or it would go on
        // capturing.
        if (!generations_->isStartupCurrent(g)) {
            auto stopping = microphone->stop();
            co_await std::move(stopping);
            co_return std::unexpected(startCancelled());
        }
        if (auto checked = checkStartup(g); !checked) co_return checked;
    }
    if (config_.enableSystemAudio) {
        std::function<rt::Async<void>()> stopForRetry = [systemAudio] { return systemAudio->stop(); };
        std::weak_ptr<DefaultRecordingEngine> weak = weak_from_this();
        auto startSystemAudioFor = [](std::weak_ptr<DefaultRecordingEngine> weak, std::uint64_t generation,
                                      std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
                                      std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
                                      std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source) -> rt::Async<RecordingEngine::Result> {
            auto engine = weak.lock();
            if (!engine) co_return std::unexpected(startCancelled());
            auto starting =
                engine->startSystemAudio("start", generation, std::move(tracker), std::move(token), std::move(source));
            co_return co_await std::move(starting);
        };
        std::function<rt::Async<Result>()> startSource = [weak, g, tracker, token, systemAudio, startSystemAudioFor]() -> rt::Async<Result> {
            return startSystemAudioFor(weak, g, tracker, token, systemAudio);
        };
        auto starting = startSourceWithRetry(g, beforeSourcesStart, std::move(stopForRetry), std::move(startSource));
        auto started = co_await std::move(starting);
        if (!started) co_return started;
        if (!generations_->isStartupCurrent(g)) {
            // Invalidated before the stop, so an exit reported by the stopping source is not
            // treated as a failure of the recording.
            token->setState(DefaultRecordingEngineGenerationToken::State::invalid);
            auto stopping = systemAudio->stop();
            co_await std::move(stopping);
            co_return std::unexpected(startCancelled());
        }
        if (auto checked = checkStartup(g); !checked) co_return checked;
    } else {
        systemAudioActive_ = false;
    }

    // Armed only after the sources have started; watching earlier would measure a source that had
    // no chance yet to deliver.
    startSourceWatchdog(g);
    {
        auto logging = logger_->info("recording-engine:start",
                                     LogMetadata{{"meetingID", context.meetingID},
                                                 {"sessionID", context.sessionID},
                                                 {"traceID", context.traceID},
                                                 {"sampleRate", std::to_string(config_.sampleRate)},
                                                 {"channels", std::to_string(config_.channels)},
                                                 {"systemAudioActive", systemAudioActive_ ? "true" : "false"},
                                                 {"durability", nativeAudioPump_ ? "core-bound" : "source-only"}});
        co_await std::move(logging);
    }
    if (auto checked = checkStartup(g); !checked) co_return checked;

    // An exit of system audio during startup is only recorded in the token by the exit callback.
    // Activating the token hands it out here, so the start fails instead of reporting a recording
    // whose system audio has already ended.
    if (auto exit = token->activate()) co_return std::unexpected(systemAudioExitError(*exit, "startup"));

    // A restart requested during startup was put aside. It is taken out first, then startup is
    // finished, and only then is the restart scheduled, so it runs against a started engine.
    auto restartAfterStartup = restarts_->takeDeferredUntilStarted(g);
    generations_->finishStartup(g);
    if (restartAfterStartup) {
        auto restarting = scheduleSystemAudioRestart(0, std::move(*restartAfterStartup), std::nullopt, g);
        co_await std::move(restarting);
    }
    generations_->completeStartupOperation(g);
    co_return Result{};
}

// Starts one source: check, hook, check, start. Only a retryable startup error leads to a second
// round, in which the source is stopped, the pause is waited out, and the hook and the start run
// again.
rt::Async<RecordingEngine::Result> DefaultRecordingEngine::startSourceWithRetry(
    std::uint64_t generation, std::optional<BeforeSourcesStartHook> hook, std::function<rt::Async<void>()> stopForRetry,
    std::function<rt::Async<Result>()> startSource) {
    // Asks both whether this task was cancelled and whether the startup still owns the engine. It
    // is repeated after each suspension before the next step, so no source is started for an
    // abandoned attempt.
    auto gate = [this, generation]() -> Result {
        if (rt::isCancelled()) return std::unexpected(RecordingTaskCancelled{});
        return checkStartup(generation);
    };
    const bool hasHook = hook && *hook;

    Result outcome = gate();
    if (outcome && hasHook) {
        auto hooking = (*hook)();
        auto hooked = co_await std::move(hooking);
        if (!hooked) outcome = std::unexpected(RecordingEngineFailure{hooked.error()});
    }
    if (outcome) outcome = gate();
    if (outcome) {
        auto starting = startSource();
        outcome = co_await std::move(starting);
    }
    if (outcome) co_return outcome;
    // The flag is set once by commonStart. If the microphone has used the retry, a retryable
    // failure of system audio is returned at once.
    if (!std::holds_alternative<RetryableAudioStartupError>(outcome.error()) || !startupRetryAvailable_) {
        co_return outcome;
    }

    // The one retry of this start, shared by both sources.
    if (auto passed = gate(); !passed) co_return passed;
    startupRetryAvailable_ = false;
    {
        // The failed source is stopped before the pause, so the second attempt does not start on
        // top of what the first one left behind.
        auto stopping = stopForRetry();
        co_await std::move(stopping);
    }
    if (auto passed = gate(); !passed) co_return passed;
    {
        auto sleeping = startupRetrySleep_(startupRetrySleepNs);
        auto slept = co_await std::move(sleeping);
        if (!slept) co_return std::unexpected(RecordingEngineFailure{slept.error()});
    }
    if (auto passed = gate(); !passed) co_return passed;
    if (hasHook) {
        auto hooking = (*hook)();
        auto hooked = co_await std::move(hooking);
        if (!hooked) co_return std::unexpected(RecordingEngineFailure{hooked.error()});
    }
    if (auto passed = gate(); !passed) co_return passed;
    auto starting = startSource();
    co_return co_await std::move(starting);
}

// Undoes a failed start. New callbacks are shut out first, then the sources are stopped, running
// callbacks are drained, and only then is the pump given up. After each wait the generation is
// tested again, because a stop may have taken over and would otherwise have its state cleared.
rt::Async<void> DefaultRecordingEngine::abortStartup(std::uint64_t generation) {
    const std::uint64_t g = generation;
    if (!generations_->isStartupCurrent(g)) co_return;
    // Remembered now because the steps below clear the flag, while a pending finalization has to
    // know it.
    const bool systemAudioWasActive = systemAudioActive_;
    if (callbackGenerationToken_) callbackGenerationToken_->setState(DefaultRecordingEngineGenerationToken::State::invalid);
    if (systemAudioInstanceToken_) systemAudioInstanceToken_->invalidate();
    generations_->setRunning(false);
    // The restart tasks are cancelled here, but their completion is awaited only after both
    // sources are stopped.
    auto signals = cancelSourceTasks();

    if (!generations_->isStartupCurrent(g)) co_return;
    if (auto microphone = microphone_->capture) {
        auto stopping = microphone->stop();
        co_await std::move(stopping);
    }
    if (!generations_->isStartupCurrent(g)) co_return;
    {
        auto stopping = stopSystemAudio(nullptr);
        co_await std::move(stopping);
    }
    if (!generations_->isStartupCurrent(g)) co_return;
    systemAudioActive_ = false;
    {
        auto waiting = awaitSourceRestartCompletions(std::move(signals));
        co_await std::move(waiting);
    }
    if (!generations_->isStartupCurrent(g)) co_return;
    {
        // Callbacks admitted earlier may still append audio, so they must have ended before the
        // pump is abandoned.
        auto draining = drainCallbackTracker();
        co_await std::move(draining);
    }
    if (!generations_->isStartupCurrent(g)) co_return;
    if (nativeAudioPump_) {
        // A true answer means the pump was never activated, so it holds no recording. Clearing its
        // generation then selects the full cleanup below.
        auto abandoning = nativeAudioPump_->abandonUnstarted(g);
        const bool notActivated = co_await std::move(abandoning);
        if (notActivated) {
            activeOutputURL_.reset();
            nativeAudioPumpGeneration_.reset();
        }
        if (!generations_->isStartupCurrent(g)) co_return;
    }

    // The part of the cleanup shared by both outcomes. The context, the output path and the pump
    // generation are left out, since a pending finalization still needs them.
    auto clearRecordingFields = [this] {
        handlers_->forgetRecording();
        generations_->abandonStartup();
        restarts_->forgetDeferred();
        callbackGenerationToken_.reset();
    };
    // Taken when there is no pump or it was not activated: nothing has to be finalized, so context
    // and output path are dropped and the engine can start again at once.
    if (!nativeAudioPumpGeneration_) {
        auto stopping = stopMixedAudioPump();
        co_await std::move(stopping);
        if (!generations_->isStartupCurrent(g)) co_return;
        activeContext_.reset();
        activeOutputURL_.reset();
        clearRecordingFields();
        idleSleep_->end("recording-start-failed");
        co_return;
    }
    // The pump was activated: the core may already hold audio of this
    // recording, so the next stop must finalize it.
    pendingFinalization_ = DefaultRecordingEnginePendingFinalization{systemAudioWasActive, true, {}, std::nullopt};
    clearRecordingFields();
    idleSleep_->end("recording-start-failed");
    const std::string meetingID = activeContext_ ? activeContext_->meetingID : std::string();
    const std::string sessionID = activeContext_ ? activeContext_->sessionID : std::string();
    auto logging = logger_->warn("recording-engine:start-failed:recovery-pending",
                                 LogMetadata{{"meetingID", meetingID},
                                             {"sessionID", sessionID},
                                             {"retentionBoundary", "before-upload-receipt"},
                                             {"recovery", "retry-stop-finalization"}});
    co_await std::move(logging);
}

// ---------------------------------------------------------------------------
// Source start and stop

rt::Async<CaptureSourceStartResult> DefaultRecordingEngine::startMicrophone(
    std::string startSource, std::uint64_t generation, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
    std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> source) {
    // Each chunk the tracker admits enters the engine through its actor
    // while the engine exists.
    auto job = [](std::weak_ptr<DefaultRecordingEngine> weak, RecordingPCM pcm, std::optional<std::uint64_t> hostTime,
                  std::uint64_t generation) -> rt::Async<void> {
        auto engine = weak.lock();
        if (!engine) co_return;
        auto handling =
            engine->isolated(&DefaultRecordingEngine::handleMicrophoneChunk, std::move(pcm), hostTime, generation);
        co_await std::move(handling);
    };
    std::weak_ptr<DefaultRecordingEngine> weak = weak_from_this();
    // Runs for each chunk the source delivers and only queues a job. The tracker is held strongly,
    // so admitted jobs can be drained even when the engine has moved to a newer tracker; the
    // engine is held weakly, so a source cannot keep it alive.
    CaptureSourceChunkHandler onChunk = [weak, tracker, generation, job](RecordingPCM pcm,
                                                                        std::optional<std::uint64_t> hostTime) {
        tracker->admit([weak, pcm = std::move(pcm), hostTime, generation, job]() {
            return job(weak, pcm, hostTime, generation);
        });
    };
    auto starting = source->start(std::move(onChunk));
    auto started = co_await std::move(starting);
    if (started) {
        // Stall detection counts from the last chunk. Setting the time at the start gives the
        // source a full threshold to deliver its first one, instead of being judged by an old
        // value.
        if (generations_->acceptsCallbacks(generation)) microphone_->lastChunkAtMs = nowMs();
        co_return started;
    }
    auto logging = logger_->warn("recording-engine:microphone:disabled",
                                 LogMetadata{{"reason", describeCaptureSourceFailure(started.error())},
                                             {"source", startSource}});
    co_await std::move(logging);
    // The failure is logged and returned unchanged, so its retryable kind reaches the caller.
    co_return started;
}

// Starts system audio under a fresh instance token. All three callbacks carry that token, so after
// a restart anything the replaced source still reports is ignored, even within the same
// generation.
rt::Async<RecordingEngine::Result> DefaultRecordingEngine::startSystemAudio(
    std::string startSource, std::uint64_t generation, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
    std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
    std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source) {
    if (systemAudioInstanceToken_) systemAudioInstanceToken_->invalidate();
    auto instance = std::make_shared<DefaultRecordingEngineSystemAudioInstanceToken>();
    systemAudioInstanceToken_ = instance;
    systemAudioRecoveryObservationPending_ = true;
    // Set before the source starts, because handleSystemAudioChunk drops chunks while the flag is
    // false and the first ones may come in while the start is awaited. A failed start clears it
    // again.
    systemAudioActive_ = true;

    auto chunkJob = [](std::weak_ptr<DefaultRecordingEngine> weak, RecordingPCM pcm,
                       std::optional<std::uint64_t> hostTime, std::uint64_t generation,
                       std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) -> rt::Async<void> {
        auto engine = weak.lock();
        if (!engine) co_return;
        auto handling = engine->isolated(&DefaultRecordingEngine::handleSystemAudioChunk, std::move(pcm), hostTime,
                                         generation, std::move(token), false);
        co_await std::move(handling);
    };
    std::weak_ptr<DefaultRecordingEngine> weak = weak_from_this();
    CaptureSourceChunkHandler onChunk = [weak, tracker, generation, instance, chunkJob](
                                            RecordingPCM pcm, std::optional<std::uint64_t> hostTime) {
        // Tested before the job is admitted, so a stopped source adds no work to the tracker. The
        // handler compares the token once more, as it may be invalidated while the job is queued.
        if (!instance->isValid()) return;
        tracker->admit([weak, pcm = std::move(pcm), hostTime, generation, instance, chunkJob]() {
            return chunkJob(weak, pcm, hostTime, generation, instance);
        });
    };
    auto healthEventJob = [](std::weak_ptr<DefaultRecordingEngine> weak, int lowRateStreak, std::string startSource,
                             std::uint64_t generation,
                             std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) -> rt::Async<void> {
        auto engine = weak.lock();
        if (!engine) co_return;
        auto handling = engine->isolated(&DefaultRecordingEngine::handleSystemAudioHealthEvent, lowRateStreak,
                                         std::move(startSource), generation, std::move(token));
        co_await std::move(handling);
    };
    DefaultRecordingEngineSystemAudioCapture::HealthHandler onHealth =
        [weak, tracker, generation, instance, startSource, healthEventJob](SystemAudioHealthEvent event) {
            if (!instance->isValid()) return;
            // Only the streak is taken out of the event, so the queued job does not depend on the
            // rest of it.
            tracker->admit([weak, streak = event.lowRateStreak, startSource, generation, instance,
                            healthEventJob]() -> rt::Async<void> {
                return healthEventJob(weak, streak, startSource, generation, instance);
            });
        };
    auto exitJob = [](std::weak_ptr<DefaultRecordingEngine> weak, SystemAudioStreamExit exit, std::string startSource,
                      std::uint64_t generation, DefaultRecordingEngineGenerationToken::State state,
                      std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) -> rt::Async<void> {
        auto engine = weak.lock();
        if (!engine) co_return;
        auto handling = engine->isolated(&DefaultRecordingEngine::handleSystemAudioExit, exit, std::move(startSource),
                                         generation, state, std::move(token));
        co_await std::move(handling);
    };
    DefaultRecordingEngineSystemAudioCapture::ExitHandler onExit =
        [weak, tracker, generation, instance, startSource, token, exitJob](SystemAudioStreamExit exit) {
            if (!instance->isValid()) return;
            // The state is read when the exit happens and travels with the job. By the time the
            // job runs, the startup may have finished, and the handler must still know in which
            // phase the exit occurred.
            const auto state = token->recordStartupSystemAudioExit(exit);
            if (state == DefaultRecordingEngineGenerationToken::State::invalid) return;
            tracker->admit([weak, exit, startSource, generation, state, instance, exitJob]() -> rt::Async<void> {
                return exitJob(weak, exit, startSource, generation, state, instance);
            });
        };

    auto starting = source->start(std::move(onChunk), std::move(onHealth), std::move(onExit));
    auto started = co_await std::move(starting);
    if (started) {
        // The start suspended, so generation and token are compared again. If either has changed,
        // the shared fields belong to another capture and must not be written here.
        if (generations_->acceptsCallbacks(generation) && systemAudioInstanceToken_ == instance && instance->isValid()) {
            systemAudioActive_ = true;
            systemAudio_->lastChunkAtMs = nowMs();
        } else {
            // The capture moved on while the source started: it keeps
            // running, but nothing it delivers is taken; the caller stops it.
            instance->invalidate();
        }
        co_return Result{};
    }
    instance->invalidate();
    // The token and the flag are cleared only if they still belong to this attempt; a newer
    // instance may have replaced them while the start was awaited.
    if (systemAudioInstanceToken_ == instance) {
        systemAudioInstanceToken_.reset();
        systemAudioActive_ = false;
    }
    const std::string description = describeCaptureSourceFailure(started.error());
    auto logging = logger_->warn("recording-engine:system-audio:disabled",
                                 LogMetadata{{"reason", description}, {"source", startSource}});
    co_await std::move(logging);
    // The retryable kind is passed on untouched, so the caller can try again. Other failures
    // become one precondition error carrying the description.
    if (const auto* retryable = std::get_if<RetryableAudioStartupError>(&started.error())) {
        co_return std::unexpected(RecordingEngineFailure{*retryable});
    }
    co_return std::unexpected(
        NorvalisError{NorvalisError::preconditionFailed{"System audio capture failed to start: " + description}});
}

// Stops the given source, or the current one when none is given. The token is invalidated and the
// flag cleared before the wait, so chunks and the exit produced by the stop itself are ignored.
// With no source at all, only that state is reset.
rt::Async<void> DefaultRecordingEngine::stopSystemAudio(std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source) {
    if (!source) source = systemAudio_->capture;
    if (systemAudioInstanceToken_) {
        systemAudioInstanceToken_->invalidate();
        systemAudioInstanceToken_.reset();
    }
    systemAudioActive_ = false;
    if (!source) co_return;
    auto stopping = source->stop();
    co_await std::move(stopping);
}

}  // namespace norvalis::app
