// The recording engine's stop: supersede every capture operation, stop both
// sources and drain their callbacks as named shutdown operations, wait for
// them within bounds and reset the engine. A stop whose bounded waits run
// out leaves a pending finalization that the next stop carries on.

#include <algorithm>
#include <cassert>
#include <utility>

#include "audio_routing.hpp"
#include "caller_handlers.hpp"
#include "current_recording.hpp"
#include "drain_waits.hpp"
#include "engine_actor.hpp"
#include "engine_errors.hpp"
#include "engine_values.hpp"
#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "operations_in_flight.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "recording_stop.hpp"
#include "silence_events.hpp"
#include "source_restarts.hpp"
#include "source_supervision.hpp"
#include "zero_chunks.hpp"

namespace norvalis::app::recording_engine {

namespace {

// Puts the separator between parts, not after the last: "microphone-stop" and "callback-drain"
// with "," give "microphone-stop,callback-drain". An empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// With no capture it returns at once, so its shutdown operation still finishes and the callback
// drain, which waits for it, can go on. The parameter keeps the capture alive until its stop has
// returned.
runtime::Async<void> stopMicrophoneSource(std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> source) {
    if (!source) co_return;
    auto stopping = source->stop();
    co_await std::move(stopping);
}

runtime::Async<void> stopSystemAudioSource(std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source) {
    if (!source) co_return;
    auto stopping = source->stop();
    co_await std::move(stopping);
}

}  // namespace

// Enters the actor through isolated, as the stop sequence asserts that it runs there.
runtime::Async<std::expected<RecordingStopArtifacts, support::NorvalisError>> DefaultRecordingEngine::stop() {
    return isolated([](DefaultRecordingEngine& e) { return e.stopping_->stop(); });
}

namespace capture {

// With nothing running, starting or pending, it returns empty artifacts as a success. If the
// shutdown waits run out, it returns an error and keeps the pending finalization. The next call
// then goes straight to finalizeStop and waits for what is left, without stopping the sources
// again.
runtime::Async<RecordingStop::Outcome> RecordingStop::stop() {
    assert(needs_.actor.isCurrent());
    if (needs_.operations.stopInFlight) {
        co_return std::unexpected(
            support::NorvalisError{support::NorvalisError::invalidState{"Recording engine stop already in progress"}});
    }
    // Read before supersedeForStop changes the generations, because the last wait needs the number
    // of the start that was in progress.
    const std::optional<std::uint64_t> startGeneration = needs_.generations.startup();
    if (!needs_.generations.running() && !startGeneration && !needs_.operations.pendingFinalization)
        co_return RecordingStopArtifacts::empty();
    // Set before the first suspension, so a second stop or a new start that enters during the
    // waits is refused. It is cleared after the last wait.
    needs_.operations.stopInFlight = true;

    std::expected<RecordingStopArtifacts, support::NorvalisError> outcome;
    if (needs_.operations.pendingFinalization) {
        // A retry of the previous stop's finalization: the generations,
        // tokens and the idle-sleep inhibition were settled by that stop.
        needs_.generations.setPaused(false);
        auto finalizing = finalizeStop();
        outcome = co_await std::move(finalizing);
    } else {
        if (needs_.recording.callbackGenerationToken)
            needs_.recording.callbackGenerationToken->setState(DefaultRecordingEngineGenerationToken::State::invalid);
        // A start still in progress fails its next check from here on and leaves the cleanup to
        // this stop.
        needs_.generations.supersedeForStop();
        needs_.supervision.restarts().forgetDeferredUntilCurrentEnds();

        // A resume and then a pause are waited for one after the other, each with the full
        // cancellation timeout, so together they can delay the stop by twice that time. Running
        // out is logged and does not end the stop.
        if (auto resumeSignal = needs_.operations.resume) {
            auto waiting = needs_.drains.waitFor({resumeSignal}, needs_.cancellationDrainTimeoutNs);
            if (!co_await std::move(waiting)) needs_.drains.logTimeout("resume");
        }
        if (auto pauseSignal = needs_.operations.pause) {
            auto waiting = needs_.drains.waitFor({pauseSignal}, needs_.cancellationDrainTimeoutNs);
            if (!co_await std::move(waiting)) needs_.drains.logTimeout("pause");
        }
        needs_.generations.setPaused(false);
        auto stopping = performStop();
        outcome = co_await std::move(stopping);
    }

    {
        // Waits for a superseded start to unwind before stopInFlight is cleared. Without such a
        // start the wait is skipped, and the 0 is never looked up. A timeout here does not change
        // the outcome.
        auto waiting =
            needs_.drains.waitForStartupOperation(needs_.generations, startGeneration.value_or(0),
                                                  !startGeneration.has_value(), needs_.cancellationDrainTimeoutNs);
        co_await std::move(waiting);
    }
    needs_.operations.stopInFlight = false;
    co_return outcome;
}

// Launches the shutdown as three detached operations, records them and then waits within bounds.
// Since they are detached, they carry on after a timeout, and a later stop can find them finished.
runtime::Async<RecordingStop::Outcome> RecordingStop::performStop() {
    auto signals = needs_.supervision.cancelAll();

    // Local copies tie the shutdown to this recording's objects. finishCallbackDrain later
    // compares the tracker and instance token with the engine's fields.
    auto microphone = needs_.microphone.capture;
    auto systemAudio = needs_.systemAudio.capture;
    auto tracker = needs_.recording.callbackTracker;
    auto instanceToken = needs_.systemAudio.instanceToken;
    const auto drainingGeneration = needs_.generations.draining();
    needs_.generations.setRunning(false);

    // Both stops are launched before either is awaited, so a microphone that is slow to stop does
    // not hold up system audio.
    auto microphoneStop = makeShutdownOperation("microphone-stop", stopMicrophoneSource(microphone));
    auto systemAudioStop = makeShutdownOperation("system-audio-stop", stopSystemAudioSource(systemAudio));
    // Waits for both sources before draining, with no time limit of its own; the bound is in the
    // stop that waits for it. Everything is passed as a parameter because a coroutine's frame
    // keeps its parameters, whereas captures would live in the lambda object.
    auto callbackDrainWork =
        [](ActorEntry entry, RecordingStop* self,
           std::shared_ptr<DefaultRecordingEngineCompletionSignal> microphoneStopped,
           std::shared_ptr<DefaultRecordingEngineCompletionSignal> systemAudioStopped,
           std::optional<std::uint64_t> generation, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
           std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) -> runtime::Async<void> {
        co_await microphoneStopped->wait();
        co_await systemAudioStopped->wait();
        if (tracker) {
            // Closed to new callbacks first, so the wait that follows covers a set that can no
            // longer grow.
            tracker->stopAccepting();
            co_await tracker->waitForCurrentOperations();
        }
        // The detached work re-enters the actor here, because finishCallbackDrain changes engine
        // state and asserts that it runs there.
        auto finishing =
            entry.enter([self, generation, tracker = std::move(tracker), token = std::move(token)]() mutable {
                return self->finishCallbackDrain(generation, std::move(tracker), std::move(token));
            });
        co_await std::move(finishing);
    };
    auto callbackDrain = makeShutdownOperation(
        "callback-drain", callbackDrainWork(needs_.actor.entry(), this, microphoneStop.completion,
                                            systemAudioStop.completion, drainingGeneration, tracker, instanceToken));
    // Stored before the first suspension of this method, so that whichever wait runs out, the next
    // stop finds the three operations.
    needs_.operations.pendingFinalization =
        DefaultRecordingEnginePendingFinalization{{microphoneStop, systemAudioStop, callbackDrain}};

    {
        auto waiting = needs_.supervision.awaitCompletions(std::move(signals));
        co_await std::move(waiting);
    }

    std::expected<RecordingStopArtifacts, support::NorvalisError> outcome;
    // On a timeout finalizeStop is skipped and the recording state is kept for the retry. On
    // success the list of operations has been cleared, so the same wait inside finalizeStop
    // returns at once.
    auto shutdown = co_await awaitCaptureShutdownOperations();
    if (!shutdown) {
        outcome = std::unexpected(shutdown.error());
    } else {
        auto finalizing = finalizeStop();
        outcome = co_await std::move(finalizing);
    }
    // Ended whatever the outcome: a stop that has to be retried must not
    // keep the machine awake meanwhile.
    needs_.idleSleep.end("recording-stop");
    co_return outcome;
}

// Can run after the stop that launched it has already returned with a timeout. It therefore resets
// the tracker and instance token only if the engine still holds the ones it was given.
runtime::Async<void> RecordingStop::finishCallbackDrain(
    std::optional<std::uint64_t> generation, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken) {
    assert(needs_.actor.isCurrent());
    // Audio left in the source timeline is flushed after the callbacks have drained and before the
    // generation's draining ends. Without a draining generation there is nothing to flush.
    if (generation) {
        auto flushing = needs_.routing.flushSourceTimeline(*generation);
        co_await std::move(flushing);
    }
    if (needs_.recording.callbackTracker == tracker) needs_.recording.callbackTracker.reset();
    if (instanceToken && needs_.systemAudio.instanceToken == instanceToken) {
        instanceToken->invalidate();
        needs_.systemAudio.instanceToken.reset();
    }
    needs_.generations.finishDraining(generation);
    needs_.systemAudio.active = false;
}

// Starts the work at once and returns its name with a signal that finishes after the work has
// returned. Nobody has to wait for the signal, as the spawned coroutine shares its ownership.
DefaultRecordingEngineShutdownOperation RecordingStop::makeShutdownOperation(std::string kind,
                                                                             runtime::Async<void> work) {
    auto completion = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    auto shutdownOperationTask =
        [](runtime::Async<void> work,
           std::shared_ptr<DefaultRecordingEngineCompletionSignal> completion) -> runtime::Async<void> {
        co_await std::move(work);
        completion->finish();
    };
    runtime::spawnDetached(needs_.actors, shutdownOperationTask(std::move(work), completion));
    return DefaultRecordingEngineShutdownOperation{std::move(kind), completion};
}

// Returns the names of the operations still unfinished; an empty list means all are done. One
// timeout covers them together: if the callback drain alone hangs, the result is "callback-drain"
// after a single shutdown timeout.
runtime::Async<std::vector<std::string>> RecordingStop::awaitShutdownOperations(
    std::vector<DefaultRecordingEngineShutdownOperation> operations) {
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> unfinished;
    for (const auto& operation : operations) {
        if (!operation.completion->isFinished()) unfinished.push_back(operation.completion);
    }
    if (unfinished.empty()) co_return std::vector<std::string>{};
    auto waiting = needs_.drains.waitFor(std::move(unfinished), needs_.shutdownDrainTimeoutNs);
    if (co_await std::move(waiting)) co_return std::vector<std::string>{};
    std::vector<std::string> kinds;
    for (const auto& operation : operations) {
        // Asked again after the timeout, since an operation may have finished in the meantime. If
        // all have, the list stays empty and the caller treats the wait as a success.
        if (operation.completion->isFinished()) continue;
        kinds.push_back(operation.kind);
        needs_.drains.logTimeout(operation.kind);
    }
    co_return kinds;
}

runtime::Async<std::expected<void, support::NorvalisError>> RecordingStop::awaitCaptureShutdownOperations() {
    if (!needs_.operations.pendingFinalization) co_return std::expected<void, support::NorvalisError>{};
    // Copied, because the wait suspends and the pending finalization may change before it returns.
    auto operations = needs_.operations.pendingFinalization->captureShutdownOperations;
    auto waiting = awaitShutdownOperations(std::move(operations));
    const auto kinds = co_await std::move(waiting);
    if (!kinds.empty())
        co_return std::unexpected(persistenceFailed("Recording shutdown still pending: " + joined(kinds, ",")));
    // Only the list is cleared. The pending finalization itself stays set, which tells
    // finalizeStop that the reset is still due.
    if (needs_.operations.pendingFinalization) needs_.operations.pendingFinalization->captureShutdownOperations.clear();
    co_return std::expected<void, support::NorvalisError>{};
}

// Reached from a first stop and from a retry. A retry gets a fresh shutdown timeout for the
// operations that are left, and if that runs out too, the pending finalization stays for yet
// another stop.
runtime::Async<RecordingStop::Outcome> RecordingStop::finalizeStop() {
    {
        auto shutdown = co_await awaitCaptureShutdownOperations();
        if (!shutdown) co_return std::unexpected(shutdown.error());
    }
    if (needs_.operations.pendingFinalization) resetAfterStop();
    co_return RecordingStopArtifacts::empty();
}

// Runs without suspending, so no other actor work sees the engine half reset. Clearing the pending
// finalization is what lets start accept a new recording.
void RecordingStop::resetAfterStop() {
    needs_.operations.pendingFinalization.reset();
    needs_.generations.setPaused(false);
    needs_.generations.clearPausing();
    needs_.operations.forgetFinishedPauseAndResume();
    needs_.recording.callbackGenerationToken.reset();
    needs_.systemAudio.instanceToken.reset();
    needs_.supervision.restarts().forgetDeferredUntilCurrentEnds();
    needs_.recording.context.reset();
    needs_.handlers.forgetRecording();
    needs_.systemAudio.recoveryObservationPending = false;
    // These marks hold for one session, so both lanes are cleared and the next recording can
    // restart its sources.
    needs_.microphone.restartTerminalForSession = false;
    needs_.systemAudio.restartTerminalForSession = false;
    needs_.microphone.pendingSamples = 0;
    needs_.systemAudio.pendingSamples = 0;
    needs_.routing.zeroChunks().clear();
    needs_.routing.resetTimeline();
    needs_.silenceEvents.resetSilence();
}

}  // namespace capture

}  // namespace norvalis::app::recording_engine
