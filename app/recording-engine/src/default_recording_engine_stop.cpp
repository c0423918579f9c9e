// The recording engine's stop: supersede every capture operation, stop both
// sources and drain their callbacks as named shutdown operations, wait for
// them within bounds and reset the engine. A stop whose bounded waits run
// out leaves a pending finalization that the next stop carries on.

#include "current_recording.hpp"
#include "drain_waits.hpp"
#include "engine_values.hpp"
#include "recording_stop.hpp"

#include <algorithm>
#include <utility>

#include "audio_routing.hpp"
#include "caller_handlers.hpp"
#include "engine_errors.hpp"
#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "silence_events.hpp"
#include "operations_in_flight.hpp"
#include "source_restarts.hpp"
#include "source_supervision.hpp"
#include "zero_chunks.hpp"

namespace norvalis::app::recording_engine {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// The source is held by value in the coroutine frame, so it outlives the engine's own reference
// while its stop is still running. A null source ends at once, and its shutdown operation then
// completes like any other, which the callback drain relies on.
rt::Async<void> stopMicrophoneSource(std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> source) {
    if (!source) co_return;
    auto stopping = source->stop();
    co_await std::move(stopping);
}

rt::Async<void> stopSystemAudioSource(std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source) {
    if (!source) co_return;
    auto stopping = source->stop();
    co_await std::move(stopping);
}

}  // namespace

// Enters the engine's isolation first and passes the engine in as an argument, so RecordingStop
// can read and change the components' shared state without locks of its own.
rt::Async<std::expected<RecordingStopArtifacts, support::NorvalisError>> DefaultRecordingEngine::stop() {
    return isolated([](DefaultRecordingEngine& e) { return e.stopping_->stop(); });
}

namespace capture {

// Takes one of two paths. A first stop supersedes the running generations, waits for a resume or
// pause under way and shuts capture down; a stop that finds a pending finalization goes straight
// to finalizeStop() and does not stop the sources a second time.
rt::Async<RecordingStop::Outcome> RecordingStop::stop() {
    // Nothing suspends between this check and setting the flag below. A second stop that enters
    // while the first is suspended therefore gets invalidState and cannot start a second shutdown.
    if (engine_.operations_->stopInFlight) {
        co_return std::unexpected(support::NorvalisError{support::NorvalisError::invalidState{"Recording engine stop already in progress"}});
    }
    // Read before the generations are superseded, because the last wait of this method needs the
    // start that was under way when the stop came in.
    const std::optional<std::uint64_t> startGeneration = engine_.generations_->startup();
    // An idle engine answers with empty artifacts and does not touch the flag, so repeated stops
    // are harmless. The pending finalization has to be part of the test: after a timed-out stop
    // the engine is no longer running, yet there is still work to carry on.
    if (!engine_.generations_->running() && !startGeneration && !engine_.operations_->pendingFinalization) co_return RecordingStopArtifacts::empty();
    engine_.operations_->stopInFlight = true;

    std::expected<RecordingStopArtifacts, support::NorvalisError> outcome;
    if (engine_.operations_->pendingFinalization) {
        // A retry of the previous stop's finalization: the generations,
        // tokens and the idle-sleep inhibition were settled by that stop.
        engine_.generations_->setPaused(false);
        auto finalizing = finalizeStop();
        outcome = co_await std::move(finalizing);
    } else {
        if (engine_.recording_->callbackGenerationToken) engine_.recording_->callbackGenerationToken->setState(DefaultRecordingEngineGenerationToken::State::invalid);
        engine_.generations_->supersedeForStop();
        engine_.supervision_->restarts().forgetDeferredUntilCurrentEnds();

        // Resume is waited for before pause, each with its own timeout, so the two together can
        // take twice the cancellation limit. Running out of time is logged and the stop goes on.
        if (auto resumeSignal = engine_.operations_->resume) {
            auto waiting = engine_.drains_->waitFor({resumeSignal}, engine_.limits_.cancellationDrainTimeoutNs);
            if (!co_await std::move(waiting)) engine_.drains_->logTimeout("resume");
        }
        if (auto pauseSignal = engine_.operations_->pause) {
            auto waiting = engine_.drains_->waitFor({pauseSignal}, engine_.limits_.cancellationDrainTimeoutNs);
            if (!co_await std::move(waiting)) engine_.drains_->logTimeout("pause");
        }
        // Cleared after both waits, so a value left by a pause or resume that ended meanwhile is
        // overwritten.
        engine_.generations_->setPaused(false);
        auto stopping = performStop();
        outcome = co_await std::move(stopping);
    }

    {
        // Reached on both paths, failed outcomes included, and with stopInFlight still set, so a
        // further stop is refused until this wait is over. With a start in generation 7 the
        // arguments are 7 and false; with no start they are 0 and true, the 0 being a mere filler.
        auto waiting = engine_.waitForStartupOperation(startGeneration.value_or(0), !startGeneration.has_value());
        co_await std::move(waiting);
    }
    engine_.operations_->stopInFlight = false;
    co_return outcome;
}

// Starts three detached shutdown operations, records them as the pending finalization, then waits
// for them within the shutdown limit. On a timeout the operations keep running and the record
// stays, which is what the next stop() picks up.
rt::Async<RecordingStop::Outcome> RecordingStop::performStop() {
    // The signals are awaited further down, once the source stops have been spawned, so slow
    // cancelled work does not delay stopping the sources.
    auto signals = engine_.supervision_->cancelAll();

    auto microphone = engine_.microphone_->capture;
    auto systemAudio = engine_.systemAudio_->capture;
    // This tracker and the instance token below are copied so that finishCallbackDrain() can later
    // tell whether the engine still holds the same objects.
    auto tracker = engine_.recording_->callbackTracker;
    auto instanceToken = engine_.systemAudio_->instanceToken;
    const auto drainingGeneration = engine_.generations_->draining();
    engine_.generations_->setRunning(false);

    // Both stops are spawned before either is awaited, so a slow microphone does not hold back the
    // system audio source.
    auto microphoneStop = makeShutdownOperation("microphone-stop", stopMicrophoneSource(microphone));
    auto systemAudioStop = makeShutdownOperation("system-audio-stop", stopSystemAudioSource(systemAudio));
    // Takes its state as parameters instead of captures: parameters are copied into the coroutine
    // frame, while captures would die with this closure if performStop() returned on a timeout
    // first. The weak pointer keeps a drain that is still waiting from holding the engine alive.
    auto callbackDrainWork = [](std::weak_ptr<Engine> weak,
                                std::shared_ptr<DefaultRecordingEngineCompletionSignal> microphoneStopped,
                                std::shared_ptr<DefaultRecordingEngineCompletionSignal> systemAudioStopped,
                                std::optional<std::uint64_t> generation,
                                std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
                                std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) -> rt::Async<void> {
        // The order matters: callbacks are accepted until both sources have stopped, then the
        // tracker is closed, and the ones still in progress are waited for. Closing it earlier
        // would turn away callbacks that a stopping source still delivers.
        co_await microphoneStopped->wait();
        co_await systemAudioStopped->wait();
        if (tracker) {
            tracker->stopAccepting();
            co_await tracker->waitForCurrentOperations();
        }
        // An engine destroyed during the waits leaves nothing to flush. Otherwise this strong
        // reference keeps it alive until the step on its actor has ended.
        auto engine = weak.lock();
        if (!engine) co_return;
        auto finishing = engine->isolated(
            [](Engine& e, std::optional<std::uint64_t> generation,
               std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
               std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) {
                return e.stopping_->finishCallbackDrain(generation, std::move(tracker), std::move(token));
            },
            generation, std::move(tracker), std::move(token));
        co_await std::move(finishing);
    };
    auto callbackDrain =
        makeShutdownOperation("callback-drain", callbackDrainWork(engine_.weak_from_this(), microphoneStop.completion,
                                                                  systemAudioStop.completion, drainingGeneration,
                                                                  tracker, instanceToken));
    // Stored before the first suspension of this method. As running is already false, this record
    // is what lets a later stop() past its early return.
    engine_.operations_->pendingFinalization = DefaultRecordingEnginePendingFinalization{{microphoneStop, systemAudioStop, callbackDrain}};

    {
        auto waiting = engine_.supervision_->awaitCompletions(std::move(signals));
        co_await std::move(waiting);
    }

    std::expected<RecordingStopArtifacts, support::NorvalisError> outcome;
    auto shutdown = co_await awaitCaptureShutdownOperations();
    if (!shutdown) {
        outcome = std::unexpected(shutdown.error());
    } else {
        // The successful wait above has emptied the operation list, so the wait inside
        // finalizeStop() returns at once here and the reset follows.
        auto finalizing = finalizeStop();
        outcome = co_await std::move(finalizing);
    }
    // Ended whatever the outcome: a stop that has to be retried must not
    // keep the machine awake meanwhile.
    engine_.idleSleep_->end("recording-stop");
    co_return outcome;
}

// Runs at the end of the callback drain, possibly after the stop that started it has given up
// waiting. A reset needs the drain's completion, so it cannot overtake this step.
rt::Async<void> RecordingStop::finishCallbackDrain(
    std::optional<std::uint64_t> generation, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken) {
    if (generation) {
        auto flushing = engine_.routing_->flushSourceTimeline(*generation);
        co_await std::move(flushing);
    }
    // The flush above may suspend, so the tracker is dropped only if it is still the one this
    // drain was started with; a newer one stays.
    if (engine_.recording_->callbackTracker == tracker) engine_.recording_->callbackTracker.reset();
    // Same identity check for the token. It is invalidated before the reset because others may
    // share it and would otherwise still see it as valid.
    if (instanceToken && engine_.systemAudio_->instanceToken == instanceToken) {
        instanceToken->invalidate();
        engine_.systemAudio_->instanceToken.reset();
    }
    engine_.generations_->finishDraining(generation);
    engine_.systemAudio_->active = false;
}

// Starts the work immediately and returns its name with a completion signal shared with the
// running task. The caller may drop the handle without cancelling the work.
DefaultRecordingEngineShutdownOperation RecordingStop::makeShutdownOperation(std::string kind,
                                                                                      rt::Async<void> work) {
    auto completion = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    // Without captures for a reason: this closure is gone when the function returns, while the
    // detached coroutine runs on from its own parameters.
    auto shutdownOperationTask = [](rt::Async<void> work,
                                    std::shared_ptr<DefaultRecordingEngineCompletionSignal> completion) -> rt::Async<void> {
        co_await std::move(work);
        completion->finish();
    };
    rt::spawnDetached(engine_.services_.actors, shutdownOperationTask(std::move(work), completion));
    return DefaultRecordingEngineShutdownOperation{std::move(kind), completion};
}

// Answers the names of the operations that outlast one common timeout; an empty list means that
// everything finished.
rt::Async<std::vector<std::string>> RecordingStop::awaitShutdownOperations(
    std::vector<DefaultRecordingEngineShutdownOperation> operations) {
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> unfinished;
    for (const auto& operation : operations) {
        if (!operation.completion->isFinished()) unfinished.push_back(operation.completion);
    }
    if (unfinished.empty()) co_return std::vector<std::string>{};
    auto waiting = engine_.drains_->waitFor(std::move(unfinished), engine_.limits_.shutdownDrainTimeoutNs);
    if (co_await std::move(waiting)) co_return std::vector<std::string>{};
    std::vector<std::string> kinds;
    for (const auto& operation : operations) {
        // Checked again after the timeout, since some operations may have ended during the wait.
        // If the last one ends just in time for this check, the result is empty and counts as
        // success.
        if (operation.completion->isFinished()) continue;
        kinds.push_back(operation.kind);
        engine_.drains_->logTimeout(operation.kind);
    }
    co_return kinds;
}

rt::Async<std::expected<void, support::NorvalisError>> RecordingStop::awaitCaptureShutdownOperations() {
    if (!engine_.operations_->pendingFinalization) co_return std::expected<void, support::NorvalisError>{};
    // Works on a copy, because the wait suspends and the pending finalization may be gone
    // afterwards; that is also why it is tested again before the list is cleared.
    auto operations = engine_.operations_->pendingFinalization->captureShutdownOperations;
    auto waiting = awaitShutdownOperations(std::move(operations));
    const auto kinds = co_await std::move(waiting);
    // A microphone that does not stop also blocks the callback drain, which waits for it, so the
    // message then ends in "microphone-stop,callback-drain". The list is left as it is for the
    // next attempt.
    if (!kinds.empty()) co_return std::unexpected(persistenceFailed("Recording shutdown still pending: " + joined(kinds, ",")));
    if (engine_.operations_->pendingFinalization) engine_.operations_->pendingFinalization->captureShutdownOperations.clear();
    co_return std::expected<void, support::NorvalisError>{};
}

// On a retry this is where the wait for leftover operations really happens, with a fresh timeout.
// Another timeout returns the error again and leaves the engine unreset.
rt::Async<RecordingStop::Outcome> RecordingStop::finalizeStop() {
    {
        auto shutdown = co_await awaitCaptureShutdownOperations();
        if (!shutdown) co_return std::unexpected(shutdown.error());
    }
    if (engine_.operations_->pendingFinalization) resetAfterStop();
    co_return RecordingStopArtifacts::empty();
}

// Has no suspension point, so other steps on the actor do not see a half-reset engine. It must run
// after the callback drain, which still uses the tracker, token and timeline.
void RecordingStop::resetAfterStop() {
    engine_.operations_->pendingFinalization.reset();
    engine_.generations_->setPaused(false);
    engine_.generations_->clearPausing();
    engine_.operations_->forgetFinishedPauseAndResume();
    engine_.recording_->callbackGenerationToken.reset();
    engine_.systemAudio_->instanceToken.reset();
    // Repeated although stop() did it already: the waits in between give other steps the chance to
    // defer a restart.
    engine_.supervision_->restarts().forgetDeferredUntilCurrentEnds();
    engine_.recording_->context.reset();
    engine_.handlers_->forgetRecording();
    engine_.systemAudio_->recoveryObservationPending = false;
    engine_.microphone_->restartTerminalForSession = false;
    engine_.systemAudio_->restartTerminalForSession = false;
    engine_.microphone_->pendingSamples = 0;
    engine_.systemAudio_->pendingSamples = 0;
    engine_.routing_->zeroChunks().clear();
    engine_.routing_->resetTimeline();
    engine_.silenceEvents_->resetSilence();
}

}  // namespace capture

}  // namespace norvalis::app::recording_engine
