// The recording engine's start: the start sequence with its rollback.

#include <cassert>
#include <filesystem>
#include <system_error>
#include <utility>

#include "audio_routing.hpp"
#include "caller_handlers.hpp"
#include "current_recording.hpp"
#include "engine_actor.hpp"
#include "engine_clock.hpp"
#include "engine_values.hpp"
#include "idle_sleep_hold.hpp"
#include "lane_sources.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "operations_in_flight.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "recording_start.hpp"
#include "silence_events.hpp"
#include "source_restarts.hpp"
#include "source_supervision.hpp"

namespace norvalis::app::recording_engine {

namespace {

// 250'000'000 ns is 250 ms, the pause between a failed source start and its retry.
constexpr std::uint64_t startupRetrySleepNs = 250'000'000;

support::NorvalisError startCancelled() {
    return support::NorvalisError{support::NorvalisError::invalidState{"Recording engine start cancelled"}};
}

// Widens a source's start failure to the engine's failure type and keeps its kind. The retryable
// alternative has to survive the conversion, because startSourceWithRetry tests for exactly that
// type when it decides on a second attempt.
RecordingEngineFailure asEngineFailure(const CaptureSourceStartFailure& failure) {
    if (const auto* error = std::get_if<support::NorvalisError>(&failure)) return *error;
    return std::get<audio::RetryableAudioStartupError>(failure);
}

// Gives the microphone the same result shape as system audio: the success value is dropped and the
// error widened. The sources are taken by reference and must outlive the coroutine, while the
// tracker and the capture are owned by its frame.
runtime::Async<RecordingEngine::Result> startMicrophoneOf(
    capture::LaneSources& sources, std::uint64_t generation,
    std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
    std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> source) {
    auto starting = sources.startMicrophone("start", generation, std::move(tracker), std::move(source));
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(asEngineFailure(started.error()));
    co_return RecordingEngine::Result{};
}

}  // namespace

namespace capture {

// Opens the startup generation first, then drops the restarts remembered by supervision and by
// both lanes, so that none of them carries over into this recording. The number returned
// identifies this start in all its later checks.
std::uint64_t RecordingStart::beginGeneration() {
    const std::uint64_t generation = needs_.generations.beginStartup();
    needs_.supervision.restarts().forgetAll();
    needs_.microphone.forgetRestart();
    needs_.systemAudio.forgetRestart();
    return generation;
}

// Asked again after suspensions, because other work can run on the actor while a start is waiting
// and may supersede it. The error comes from the generations and is passed on unchanged to the
// caller.
RecordingStart::Result RecordingStart::checkStartup(std::uint64_t generation) const {
    auto checked = needs_.generations.checkStartupNotCancelled(generation);
    if (!checked) return std::unexpected(RecordingEngineFailure{checked.error()});
    return {};
}

// Must run on the engine actor. Once a generation has begun, its startup operation is completed on
// success by runStart and on failure here, after the rollback. A stop that waits for the startup
// operation relies on that completion.
runtime::Async<RecordingStart::Result> RecordingStart::start(
    RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart,
    std::optional<SourceAudioChunkHandler> onSourceAudioChunk) {
    assert(needs_.actor.isCurrent());
    // Refusals, in order, without changing any state. The engine's audio
    // reaches the core only through the caller's source-audio handler.
    if (!onSourceAudioChunk) {
        co_return std::unexpected(support::NorvalisError{support::NorvalisError::preconditionFailed{
            "Source-only recording requires an external Core source-audio consumer"}});
    }
    if (needs_.operations.resumeUnfinished()) {
        co_return std::unexpected(support::NorvalisError{support::NorvalisError::invalidState{
            "Recording engine cannot start while a canceled resume is still cleaning up"}});
    }
    if (needs_.operations.pauseUnfinished()) {
        co_return std::unexpected(support::NorvalisError{support::NorvalisError::invalidState{
            "Recording engine cannot start while a canceled pause is still cleaning up"}});
    }
    // A stop whose waits ran out also counts as running: its pending finalization blocks a new
    // start until another stop has carried it through.
    if (needs_.generations.running() || needs_.generations.startup() || needs_.generations.pausing() ||
        needs_.operations.stopInFlight || needs_.operations.pendingFinalization) {
        co_return std::unexpected(
            support::NorvalisError{support::NorvalisError::invalidState{"Recording engine already running"}});
    }

    // Nothing above suspends, so no other actor work can slip in between the refusals and this
    // point. From here on state changes, and a failure needs the rollback below.
    const std::uint64_t generation = beginGeneration();
    // One retry for the whole start. If the microphone uses it, a retryable system audio failure
    // in the same start is final.
    retryAvailable_ = true;
    // The token is new for this start. The engine's copy lets a stop or a rollback invalidate it,
    // while the local copy is the one runStart activates as its last hurdle.
    auto token = std::make_shared<DefaultRecordingEngineGenerationToken>();
    auto microphone = needs_.microphone.renew();
    auto systemAudio = needs_.systemAudio.renew();
    needs_.recording.callbackGenerationToken = token;

    auto running = runStart(generation, std::move(context), std::move(beforeSourcesStart),
                            std::move(*onSourceAudioChunk), token, microphone, systemAudio);
    auto result = co_await std::move(running);
    if (result) co_return result;

    // Still being current means nobody else is cleaning up, so the rollback belongs to this call.
    // The operation is completed after the rollback, so a waiter does not see the startup as
    // finished while sources are still being stopped. The caller gets the original failure.
    if (needs_.generations.isStartupCurrent(generation)) {
        auto aborting = abortStartup(generation);
        co_await std::move(aborting);
        needs_.generations.completeStartupOperation(generation);
        co_return result;
    }
    // A stop (or another start) superseded this one and owns the engine now.
    needs_.generations.completeStartupOperation(generation);
    co_return std::unexpected(startCancelled());
}

// Brings up the engine state, then the microphone, then system audio, and returns at the first
// failure. It does not roll back itself: it stops at most a source that came up too late and
// leaves the rest to start. The captures and the token are held by value, so they outlive the
// suspensions even if the engine's own fields change meanwhile.
runtime::Async<RecordingStart::Result> RecordingStart::runStart(
    std::uint64_t generation, RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart,
    SourceAudioChunkHandler onSourceAudioChunk, std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
    std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> microphone,
    std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> systemAudio) {
    const std::uint64_t g = generation;
    {
        auto latching = microphone->setMicrophoneAuthorizationLatched(needs_.microphoneAuthorizationLatched());
        co_await std::move(latching);
    }
    if (auto checked = checkStartup(g); !checked) co_return checked;

    {
        std::error_code error;
        // The error_code overload turns a failure into a returned error instead of an exception. A
        // directory that already exists is not an error.
        std::filesystem::create_directories(needs_.artifactsDirectory, error);
        if (error) {
            co_return std::unexpected(support::NorvalisError{support::NorvalisError::persistenceFailed{
                "Could not create the recording artifacts directory: " + error.message()}});
        }
    }
    if (auto checked = checkStartup(g); !checked) co_return checked;

    // Copied, not moved, because the log entry at the end of the sequence still reads the context.
    needs_.recording.context = context;

    // Install the capture.
    needs_.handlers.sourceAudio = std::move(onSourceAudioChunk);
    // No suspension occurs between storing the context and the next check, so other actor work
    // finds this setup either not begun or complete. Running becomes true while the startup is
    // still open, which is why a stop looks at both.
    needs_.generations.setRunning(true);
    needs_.generations.setPaused(false);
    // The local copy goes to both sources, so they share one tracker for this recording, and a
    // stop can drain the callbacks of both through it.
    needs_.recording.callbackTracker = std::make_shared<DefaultRecordingEngineCallbackTracker>(needs_.actor.executor());
    auto tracker = needs_.recording.callbackTracker;
    const std::int64_t now = wallClockMs(*needs_.clock);
    needs_.supervision.resetSupervision(now);
    needs_.systemAudio.recoveryObservationPending = false;
    needs_.microphone.pendingSamples = 0;
    needs_.systemAudio.pendingSamples = 0;
    needs_.routing.resetTimeline();
    needs_.silenceEvents.resetSilence();
    // Ended by abortStartup when the start fails, or by performStop when the recording is stopped
    // or the start superseded.
    needs_.idleSleep.begin();

    if (auto checked = checkStartup(g); !checked) co_return checked;

    if (needs_.microphoneEnabled) {
        // Both closures hold the same capture, so the retry stops and restarts that instance
        // instead of creating another.
        std::function<runtime::Async<void>()> stopForRetry = [microphone] { return microphone->stop(); };
        std::function<runtime::Async<Result>()> startSource = [this, g, tracker,
                                                               microphone]() -> runtime::Async<Result> {
            return startMicrophoneOf(needs_.sources, g, tracker, microphone);
        };
        auto starting = startSourceWithRetry(g, beforeSourcesStart, std::move(stopForRetry), std::move(startSource));
        auto started = co_await std::move(starting);
        if (!started) co_return started;
        // The source came up, but the start was superseded during the wait. The stop that did so
        // may have stopped the microphone before it was up, so it is stopped here once more.
        if (!needs_.generations.isStartupCurrent(g)) {
            auto stopping = microphone->stop();
            co_await std::move(stopping);
            co_return std::unexpected(startCancelled());
        }
        if (auto checked = checkStartup(g); !checked) co_return checked;
    }
    if (needs_.systemAudioEnabled) {
        std::function<runtime::Async<void>()> stopForRetry = [systemAudio] { return systemAudio->stop(); };
        std::function<runtime::Async<Result>()> startSource = [this, g, tracker, token,
                                                               systemAudio]() -> runtime::Async<Result> {
            return needs_.sources.startSystemAudio("start", g, tracker, token, systemAudio);
        };
        auto starting = startSourceWithRetry(g, beforeSourcesStart, std::move(stopForRetry), std::move(startSource));
        auto started = co_await std::move(starting);
        if (!started) co_return started;
        if (!needs_.generations.isStartupCurrent(g)) {
            // Invalidated before the stop is awaited, so the token is already dead while system
            // audio shuts down.
            token->setState(DefaultRecordingEngineGenerationToken::State::invalid);
            auto stopping = systemAudio->stop();
            co_await std::move(stopping);
            co_return std::unexpected(startCancelled());
        }
        if (auto checked = checkStartup(g); !checked) co_return checked;
    } else {
        // Without system audio no start sets this flag, so a value from an earlier recording is
        // cleared before the log entry below reads it.
        needs_.systemAudio.active = false;
    }

    // Begins after the enabled sources have started, so the time spent on their start and retry
    // falls before the watchdog.
    needs_.supervision.startWatchdog(g);
    {
        auto logging = needs_.logger->info(
            "recording-engine:start",
            observability::LogMetadata{{"meetingID", context.meetingID},
                                       {"sessionID", context.sessionID},
                                       {"traceID", context.traceID},
                                       {"sampleRate", std::to_string(needs_.sampleRate)},
                                       {"channels", std::to_string(needs_.channels)},
                                       {"systemAudioActive", needs_.systemAudio.active ? "true" : "false"},
                                       {"durability", "source-only"}});
        co_await std::move(logging);
    }
    if (auto checked = checkStartup(g); !checked) co_return checked;

    // An exit handed back here makes the whole start fail, and start then rolls back. There is no
    // suspension between the check above and finishStartup, so the start cannot be superseded
    // between activation and the end of the startup.
    if (auto exit = token->activate()) co_return std::unexpected(capture::systemAudioExitError(*exit, "startup"));

    // Taken out while the startup is still open, but scheduled after finishStartup has closed it.
    auto restartAfterStartup = needs_.supervision.restarts().takeDeferredUntilStarted(g);
    needs_.generations.finishStartup(g);
    if (restartAfterStartup) {
        auto restarting =
            needs_.supervision.scheduleRestart(needs_.systemAudio, 0, std::move(*restartAfterStartup), std::nullopt, g);
        co_await std::move(restarting);
    }
    // Comes after the deferred restart has been scheduled, so a stop waiting for the startup waits
    // for that too.
    needs_.generations.completeStartupOperation(g);
    co_return Result{};
}

// Makes at most two attempts at one source. For example, if the microphone fails with a retryable
// error, it is stopped, 250 ms pass and it is started again. If system audio then fails the same
// way, its error is returned at once, because the retry is spent.
runtime::Async<RecordingStart::Result> RecordingStart::startSourceWithRetry(
    std::uint64_t generation, std::optional<BeforeSourcesStartHook> hook,
    std::function<runtime::Async<void>()> stopForRetry, std::function<runtime::Async<Result>()> startSource) {
    // Cancellation of the calling task is tested before the generation, so a cancelled caller gets
    // RecordingTaskCancelled even if the start was superseded as well.
    auto gate = [this, generation]() -> Result {
        if (runtime::isCancelled()) return std::unexpected(RecordingTaskCancelled{});
        return checkStartup(generation);
    };
    // The optional can be set and still hold an empty callable, so both are tested before the hook
    // is called.
    const bool hasHook = hook && *hook;

    // A refused gate or a failed hook skips the source start, and its error goes through the same
    // retry test as a failed start.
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
    if (!std::holds_alternative<audio::RetryableAudioStartupError>(outcome.error()) || !retryAvailable_) {
        co_return outcome;
    }

    // The one retry of this start, shared by both sources.
    if (auto passed = gate(); !passed) co_return passed;
    // Spent before the stop and the sleep, so it stays used even when a later gate ends this
    // attempt.
    retryAvailable_ = false;
    {
        auto stopping = stopForRetry();
        co_await std::move(stopping);
    }
    if (auto passed = gate(); !passed) co_return passed;
    {
        auto sleeping = needs_.retrySleep(startupRetrySleepNs);
        auto slept = co_await std::move(sleeping);
        if (!slept) co_return std::unexpected(RecordingEngineFailure{slept.error()});
    }
    if (auto passed = gate(); !passed) co_return passed;
    // The hook runs before the second attempt too. With two sources and one shared retry, that is
    // at most three calls in one start.
    if (hasHook) {
        auto hooking = (*hook)();
        auto hooked = co_await std::move(hooking);
        if (!hooked) co_return std::unexpected(RecordingEngineFailure{hooked.error()});
    }
    if (auto passed = gate(); !passed) co_return passed;
    auto starting = startSource();
    // The second result is final, even if it is another retryable error.
    co_return co_await std::move(starting);
}

// Rolls back a failed start. Whether the start is still current is asked again after each wait,
// because a stop that arrives meanwhile takes over the engine, and continuing would clear state
// that now belongs to it.
runtime::Async<void> RecordingStart::abortStartup(std::uint64_t generation) {
    const std::uint64_t g = generation;
    if (!needs_.generations.isStartupCurrent(g)) co_return;
    if (needs_.recording.callbackGenerationToken)
        needs_.recording.callbackGenerationToken->setState(DefaultRecordingEngineGenerationToken::State::invalid);
    if (needs_.systemAudio.instanceToken) needs_.systemAudio.instanceToken->invalidate();
    needs_.generations.setRunning(false);
    // Supervision work is cancelled before the sources are stopped, but its completion is awaited
    // after that.
    auto signals = needs_.supervision.cancelAll();

    if (!needs_.generations.isStartupCurrent(g)) co_return;
    if (auto microphone = needs_.microphone.capture) {
        auto stopping = microphone->stop();
        co_await std::move(stopping);
    }
    if (!needs_.generations.isStartupCurrent(g)) co_return;
    {
        auto stopping = needs_.sources.stopSystemAudio(nullptr);
        co_await std::move(stopping);
    }
    if (!needs_.generations.isStartupCurrent(g)) co_return;
    needs_.systemAudio.active = false;
    {
        auto waiting = needs_.supervision.awaitCompletions(std::move(signals));
        co_await std::move(waiting);
    }
    if (!needs_.generations.isStartupCurrent(g)) co_return;
    {
        auto draining = needs_.sources.drainCallbackTracker();
        // Callbacks are drained before the handlers are forgotten, so those still in progress find
        // their handler in place.
        co_await std::move(draining);
    }
    if (!needs_.generations.isStartupCurrent(g)) co_return;
    // No suspension follows the last check, so the final reset appears to other actor work as one
    // step.
    needs_.handlers.forgetRecording();
    needs_.generations.abandonStartup();
    needs_.supervision.restarts().forgetDeferred();
    needs_.recording.callbackGenerationToken.reset();
    needs_.recording.context.reset();
    // Also reached when the start failed before idleSleep.begin, for example when the artifacts
    // directory could not be created.
    needs_.idleSleep.end("recording-start-failed");
}

}  // namespace capture

}  // namespace norvalis::app::recording_engine
