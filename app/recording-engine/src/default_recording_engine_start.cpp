// The recording engine's start: the start sequence with its rollback.

#include <filesystem>
#include <system_error>
#include <utility>

#include "current_recording.hpp"
#include "lane_sources.hpp"
#include "engine_values.hpp"
#include "recording_start.hpp"

#include "audio_routing.hpp"
#include "caller_handlers.hpp"
#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "silence_events.hpp"
#include "operations_in_flight.hpp"
#include "source_restarts.hpp"
#include "recording_stop.hpp"
#include "source_supervision.hpp"

namespace norvalis::app::recording_engine {

namespace {

// A quarter of a second in nanoseconds, waited between stopping a failed source and starting it
// again.
constexpr std::uint64_t startupRetrySleepNs = 250'000'000;

support::NorvalisError startCancelled() {
    return support::NorvalisError{support::NorvalisError::invalidState{"Recording engine start cancelled"}};
}

// Moves the microphone's failure into the engine's wider failure type while keeping its kind. A
// retryable error must stay recognisable, because startSourceWithRetry decides on the retry by
// that type.
RecordingEngineFailure asEngineFailure(const CaptureSourceStartFailure& failure) {
    if (const auto* error = std::get_if<support::NorvalisError>(&failure)) return *error;
    return std::get<audio::RetryableAudioStartupError>(failure);
}

}  // namespace

// An authorization or device failure is returned unchanged so that the caller can still tell it
// apart. Other exits become a text with phase and code, such as "System audio capture exited
// during startup with code 3".
RecordingEngineFailure capture::systemAudioExitError(const audio::SystemAudioStreamExit& exit,
                                                                    std::string_view phase) {
    if (exit.failureKind == audio::SystemAudioFailureKind::authorizationOrDeviceAccess) return exit;
    return support::NorvalisError{support::NorvalisError::preconditionFailed{"System audio capture exited during " + std::string(phase) +
                                                           " with code " + std::to_string(exit.code)}};
}

namespace capture {

rt::Async<RecordingStart::Result> RecordingStart::run(Engine& engine, RecordingStartContext context,
                                                      std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                                      std::optional<SourceAudioChunkHandler> onSourceAudioChunk) {
    return engine.starting_->start(std::move(context), std::move(beforeSourcesStart), std::move(onSourceAudioChunk));
}

// Repacks the generation's cancellation error as an engine failure. It is called again after
// awaits, since the start may have been cancelled or superseded in the meantime.
RecordingStart::Result RecordingStart::checkStartup(std::uint64_t generation) const {
    auto checked = engine_.generations_->checkStartupNotCancelled(generation);
    if (!checked) return std::unexpected(RecordingEngineFailure{checked.error()});
    return {};
}

// Refuses without side effects, then opens a new generation, lets runStart do the work and rolls
// back if that fails. The failure branches in runStart can return early because the cleanup is
// done here, as long as this start is still the current one.
rt::Async<RecordingStart::Result> RecordingStart::start(
    RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart,
    std::optional<SourceAudioChunkHandler> onSourceAudioChunk) {
    // Refusals, in order, without changing any state. The engine's audio
    // reaches the core only through the caller's source-audio handler.
    if (!onSourceAudioChunk) {
        co_return std::unexpected(support::NorvalisError{support::NorvalisError::preconditionFailed{
            "Source-only recording requires an external Core source-audio consumer"}});
    }
    if (engine_.operations_->resumeUnfinished()) {
        co_return std::unexpected(support::NorvalisError{
            support::NorvalisError::invalidState{"Recording engine cannot start while a canceled resume is still cleaning up"}});
    }
    if (engine_.operations_->pauseUnfinished()) {
        co_return std::unexpected(support::NorvalisError{
            support::NorvalisError::invalidState{"Recording engine cannot start while a canceled pause is still cleaning up"}});
    }
    // A recording in any of these phases still owns the shared lanes and handlers, so they share
    // one refusal.
    if (engine_.generations_->running() || engine_.generations_->startup() || engine_.generations_->pausing() || engine_.operations_->stopInFlight || engine_.operations_->pendingFinalization) {
        co_return std::unexpected(support::NorvalisError{support::NorvalisError::invalidState{"Recording engine already running"}});
    }

    // From here on the engine's state changes, and a failure has to pass through the code after
    // runStart instead of returning directly.
    const std::uint64_t generation = engine_.beginStartupGeneration();
    // Each start gets one fresh retry, however many sources it opens.
    retryAvailable_ = true;
    // The token ties callbacks to this start. It is created now but activated at the end of
    // runStart, after the sources are running.
    auto token = std::make_shared<DefaultRecordingEngineGenerationToken>();
    // The renewed captures are kept in local pointers, so runStart can stop exactly the ones it
    // started even if the lanes have moved on to others.
    auto microphone = engine_.microphone_->renew();
    auto systemAudio = engine_.systemAudio_->renew();
    engine_.recording_->callbackGenerationToken = token;

    // The audio handler can be dereferenced here because a start without one was refused at the
    // top.
    auto running = runStart(generation, std::move(context), std::move(beforeSourcesStart),
                            std::move(*onSourceAudioChunk), token, microphone, systemAudio);
    auto result = co_await std::move(running);
    // On success runStart has already completed the startup operation, so nothing is left to do.
    if (result) co_return result;

    // This start still owns the engine, so it undoes its own work. The startup operation is
    // completed after the rollback has returned, and the caller gets the original failure.
    if (engine_.generations_->isStartupCurrent(generation)) {
        auto aborting = abortStartup(generation);
        co_await std::move(aborting);
        engine_.generations_->completeStartupOperation(generation);
        co_return result;
    }
    // A stop (or another start) superseded this one and owns the engine now.
    engine_.generations_->completeStartupOperation(generation);
    // The original failure is replaced by a cancellation here, because the outcome of a superseded
    // start no longer describes the engine's state.
    co_return std::unexpected(startCancelled());
}

// Prepares the shared state, starts the microphone and then system audio, and finally opens the
// recording for normal running. After the awaits it checks that the start is still wanted before
// touching more state.
rt::Async<RecordingStart::Result> RecordingStart::runStart(
    std::uint64_t generation, RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart,
    SourceAudioChunkHandler onSourceAudioChunk,
    std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
    std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> microphone,
    std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> systemAudio) {
    const std::uint64_t g = generation;
    {
        // The latch is set before the microphone is started below, so the capture knows it at its
        // first start.
        auto latching = microphone->setMicrophoneAuthorizationLatched(engine_.microphoneAuthorizationLatched_);
        co_await std::move(latching);
    }
    if (auto checked = checkStartup(g); !checked) co_return checked;

    {
        // With an error code the filesystem reports failure as a value and not as an exception. A
        // directory that already exists is not an error.
        std::error_code error;
        std::filesystem::create_directories(engine_.artifactsDirectory_, error);
        if (error) {
            co_return std::unexpected(support::NorvalisError{support::NorvalisError::persistenceFailed{
                "Could not create the recording artifacts directory: " + error.message()}});
        }
    }
    if (auto checked = checkStartup(g); !checked) co_return checked;

    // Copied and not moved, because the log entry near the end still reads the context.
    engine_.recording_->context = context;

    // Install the capture.
    engine_.handlers_->sourceAudio = std::move(onSourceAudioChunk);
    // The handler and the running state are in place before a source starts, so the first chunk
    // finds a consumer.
    engine_.generations_->setRunning(true);
    engine_.generations_->setPaused(false);
    engine_.recording_->callbackTracker = std::make_shared<DefaultRecordingEngineCallbackTracker>(engine_.services_.actors);
    // The local pointer keeps the source starts below tied to this recording's tracker even if the
    // engine later installs another.
    auto tracker = engine_.recording_->callbackTracker;
    const std::int64_t now = engine_.nowMs();
    engine_.supervision_->resetSupervision(now);
    engine_.systemAudio_->recoveryObservationPending = false;
    // Samples left from an earlier recording would otherwise count as a lead of one lane and call
    // for fallback silence in the new one.
    engine_.microphone_->pendingSamples = 0;
    engine_.systemAudio_->pendingSamples = 0;
    // The timeline is reset before the sources start, since their first chunks record the start
    // times it aligns.
    engine_.routing_->resetTimeline();
    engine_.silenceEvents_->resetSilence();
    engine_.idleSleep_->begin();

    if (auto checked = checkStartup(g); !checked) co_return checked;

    if (engine_.config_.enableMicrophone) {
        std::function<rt::Async<void>()> stopForRetry = [microphone] { return microphone->stop(); };
        std::weak_ptr<DefaultRecordingEngine> weak = engine_.weak_from_this();
        // Engine, generation, tracker and capture are passed as parameters, which the coroutine
        // keeps in its own frame. If the engine is gone by the time it runs, the attempt ends as a
        // cancelled start.
        auto startMicrophoneFor = [](std::weak_ptr<DefaultRecordingEngine> weak, std::uint64_t generation,
                                     std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
                                     std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> source) -> rt::Async<RecordingEngine::Result> {
            auto engine = weak.lock();
            if (!engine) co_return std::unexpected(startCancelled());
            auto starting = engine->sources_->startMicrophone("start", generation, std::move(tracker), std::move(source));
            auto started = co_await std::move(starting);
            if (!started) co_return std::unexpected(asEngineFailure(started.error()));
            co_return Result{};
        };
        // This is a plain function that returns a new coroutine on each call, so the same callable
        // serves the first attempt and the retry.
        std::function<rt::Async<Result>()> startSource = [weak, g, tracker, microphone, startMicrophoneFor]() -> rt::Async<Result> {
            return startMicrophoneFor(weak, g, tracker, microphone);
        };
        // The hook is copied because the system-audio start below needs it again.
        auto starting = startSourceWithRetry(g, beforeSourcesStart, std::move(stopForRetry), std::move(startSource));
        auto started = co_await std::move(starting);
        if (!started) co_return started;
        // The microphone did start, but the start was superseded meanwhile. It must be stopped
        // here, since start skips abortStartup for a generation that is no longer current.
        if (!engine_.generations_->isStartupCurrent(g)) {
            auto stopping = microphone->stop();
            co_await std::move(stopping);
            co_return std::unexpected(startCancelled());
        }
        if (auto checked = checkStartup(g); !checked) co_return checked;
    }
    if (engine_.config_.enableSystemAudio) {
        std::function<rt::Async<void>()> stopForRetry = [systemAudio] { return systemAudio->stop(); };
        std::weak_ptr<DefaultRecordingEngine> weak = engine_.weak_from_this();
        auto startSystemAudioFor = [](std::weak_ptr<DefaultRecordingEngine> weak, std::uint64_t generation,
                                      std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
                                      std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
                                      std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source) -> rt::Async<RecordingEngine::Result> {
            auto engine = weak.lock();
            if (!engine) co_return std::unexpected(startCancelled());
            auto starting =
                engine->sources_->startSystemAudio("start", generation, std::move(tracker), std::move(token), std::move(source));
            co_return co_await std::move(starting);
        };
        std::function<rt::Async<Result>()> startSource = [weak, g, tracker, token, systemAudio, startSystemAudioFor]() -> rt::Async<Result> {
            return startSystemAudioFor(weak, g, tracker, token, systemAudio);
        };
        auto starting = startSourceWithRetry(g, beforeSourcesStart, std::move(stopForRetry), std::move(startSource));
        auto started = co_await std::move(starting);
        if (!started) co_return started;
        // As with the microphone, a superseded start has to stop its own capture. The token is
        // made invalid first, so callbacks relying on it are refused while the stop is awaited.
        if (!engine_.generations_->isStartupCurrent(g)) {
            token->setState(DefaultRecordingEngineGenerationToken::State::invalid);
            auto stopping = systemAudio->stop();
            co_await std::move(stopping);
            co_return std::unexpected(startCancelled());
        }
        if (auto checked = checkStartup(g); !checked) co_return checked;
    } else {
        // With the lane inactive, handleSystemAudioChunk drops whatever still arrives for it.
        engine_.systemAudio_->active = false;
    }

    engine_.supervision_->startWatchdog(g);
    {
        auto logging = engine_.logger_->info("recording-engine:start",
                                     observability::LogMetadata{{"meetingID", context.meetingID},
                                                 {"sessionID", context.sessionID},
                                                 {"traceID", context.traceID},
                                                 {"sampleRate", std::to_string(engine_.config_.sampleRate)},
                                                 {"channels", std::to_string(engine_.config_.channels)},
                                                 {"systemAudioActive", engine_.systemAudio_->active ? "true" : "false"},
                                                 {"durability", "source-only"}});
        co_await std::move(logging);
    }
    if (auto checked = checkStartup(g); !checked) co_return checked;

    // Activation returns an exit if system audio has already ended during startup. That turns into
    // a failed start and leads to the rollback instead of a recording with a dead source.
    if (auto exit = token->activate()) co_return std::unexpected(capture::systemAudioExitError(*exit, "startup"));

    // A restart requested during startup is taken out before startup is finished and scheduled
    // afterwards. Nothing is awaited between activating the token and finishing startup, so no
    // suspension falls between those steps.
    auto restartAfterStartup = engine_.supervision_->restarts().takeDeferredUntilStarted(g);
    engine_.generations_->finishStartup(g);
    if (restartAfterStartup) {
        auto restarting = engine_.supervision_->scheduleRestart(*engine_.systemAudio_, 0, std::move(*restartAfterStartup), std::nullopt, g);
        co_await std::move(restarting);
    }
    engine_.generations_->completeStartupOperation(g);
    co_return Result{};
}

// Runs the hook and then the source, and repeats both once after a retryable failure. If the
// microphone has used the retry, a retryable failure of system audio is returned at once. With
// both sources enabled and one retry, the hook runs three times.
rt::Async<RecordingStart::Result> RecordingStart::startSourceWithRetry(
    std::uint64_t generation, std::optional<BeforeSourcesStartHook> hook, std::function<rt::Async<void>()> stopForRetry,
    std::function<rt::Async<Result>()> startSource) {
    // A cancelled task and a cancelled startup are reported as different failures, the task being
    // checked first.
    auto gate = [this, generation]() -> Result {
        if (rt::isCancelled()) return std::unexpected(RecordingTaskCancelled{});
        return checkStartup(generation);
    };
    const bool hasHook = hook && *hook;

    // The first attempt carries its failure along: once a step fails, the following ones are
    // skipped and the retry decision below sees that failure.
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
    // Other kinds of failure, or a retry already spent, end the start with the failure as it
    // stands.
    if (!std::holds_alternative<audio::RetryableAudioStartupError>(outcome.error()) || !retryAvailable_) {
        co_return outcome;
    }

    // The one retry of this start, shared by both sources.
    if (auto passed = gate(); !passed) co_return passed;
    // Spent before the first await of the retry, so it is gone even if a later check or the sleep
    // ends the attempt.
    retryAvailable_ = false;
    {
        // The failed source is stopped before it is started again, so that the second attempt
        // doesn't meet remains of the first.
        auto stopping = stopForRetry();
        co_await std::move(stopping);
    }
    if (auto passed = gate(); !passed) co_return passed;
    {
        auto sleeping = retrySleep_(startupRetrySleepNs);
        auto slept = co_await std::move(sleeping);
        // An error from the sleep ends the start with that error and no second attempt.
        if (!slept) co_return std::unexpected(RecordingEngineFailure{slept.error()});
    }
    if (auto passed = gate(); !passed) co_return passed;
    // The hook runs again because it has to come before every attempt to start a source, not just
    // the first.
    if (hasHook) {
        auto hooking = (*hook)();
        auto hooked = co_await std::move(hooking);
        if (!hooked) co_return std::unexpected(RecordingEngineFailure{hooked.error()});
    }
    if (auto passed = gate(); !passed) co_return passed;
    // The result of the second attempt is final, retryable or not.
    auto starting = startSource();
    co_return co_await std::move(starting);
}

// Undoes a failed start in a fixed order: shut out callbacks, stop the sources, wait for running
// work, then clear the shared state. After each await it gives up if the generation is no longer
// current, because a stop or another start then owns the engine and must not have its state
// cleared.
rt::Async<void> RecordingStart::abortStartup(std::uint64_t generation) {
    const std::uint64_t g = generation;
    if (!engine_.generations_->isStartupCurrent(g)) co_return;
    // Both tokens are invalidated before the first await, so late system audio is turned away
    // while the sources are still stopping.
    if (engine_.recording_->callbackGenerationToken) engine_.recording_->callbackGenerationToken->setState(DefaultRecordingEngineGenerationToken::State::invalid);
    if (engine_.systemAudio_->instanceToken) engine_.systemAudio_->instanceToken->invalidate();
    engine_.generations_->setRunning(false);
    // Cancelling only yields signals here; they are awaited further down, after both sources have
    // been stopped.
    auto signals = engine_.supervision_->cancelAll();

    if (!engine_.generations_->isStartupCurrent(g)) co_return;
    if (auto microphone = engine_.microphone_->capture) {
        auto stopping = microphone->stop();
        co_await std::move(stopping);
    }
    if (!engine_.generations_->isStartupCurrent(g)) co_return;
    {
        auto stopping = engine_.sources_->stopSystemAudio(nullptr);
        co_await std::move(stopping);
    }
    if (!engine_.generations_->isStartupCurrent(g)) co_return;
    engine_.systemAudio_->active = false;
    {
        auto waiting = engine_.supervision_->awaitCompletions(std::move(signals));
        co_await std::move(waiting);
    }
    if (!engine_.generations_->isStartupCurrent(g)) co_return;
    {
        // Callbacks still under way are drained before the handlers, token and context they may
        // use are dropped below.
        auto draining = engine_.sources_->drainCallbackTracker();
        co_await std::move(draining);
    }
    if (!engine_.generations_->isStartupCurrent(g)) co_return;
    // No await follows the last check, so the recording's state is cleared in one go without
    // another operation running in between.
    engine_.handlers_->forgetRecording();
    engine_.generations_->abandonStartup();
    engine_.supervision_->restarts().forgetDeferred();
    engine_.recording_->callbackGenerationToken.reset();
    engine_.recording_->context.reset();
    // Counterpart of the begin in runStart. It is also reached when the start failed earlier than
    // that, for example because the artifacts directory could not be created.
    engine_.idleSleep_->end("recording-start-failed");
}

}  // namespace capture

}  // namespace norvalis::app::recording_engine
