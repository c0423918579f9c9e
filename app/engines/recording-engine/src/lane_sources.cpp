/*
 * Connects the capture sources' callbacks to the engine's actor and keeps the lanes' state in step
 * with starts and stops. A callback is admitted by the tracker, becomes a job, and enters the
 * actor, where the listener or observer given from outside handles it. For system audio, an
 * instance token shared by the handlers and the lane marks which start is current, and
 * invalidating it silences the older handlers. Each start suspends while its source starts, so
 * lane state is checked again afterwards. The helper's observer must be registered before system
 * audio starts.
 */
#include "lane_sources.hpp"

#include <cassert>
#include <utility>

#include "current_recording.hpp"
#include "engine_actor.hpp"
#include "engine_clock.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"

namespace norvalis::app::recording_engine::capture {

LaneSources::LaneSources(Needs needs) : needs_(std::move(needs)) {}

void LaneSources::observeHelperReports(HelperReports reports) {
    // Registration happens once: a second one would replace handlers that running callbacks look
    // up through this object.
    assert(!helperReports_.health && !helperReports_.exit);
    helperReports_ = std::move(reports);
}

runtime::Async<CaptureSourceStartResult> LaneSources::startMicrophone(
    std::string startSource, std::uint64_t generation, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
    std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> source) {
    assert(needs_.actor.isCurrent());
    // Each chunk the tracker admits enters the engine through its actor
    // while the engine exists.
    auto job = [](ActorEntry entry, LaneSources* self, RecordingPCM pcm, std::optional<std::uint64_t> hostTime,
                  std::uint64_t generation) -> runtime::Async<void> {
        // The job is a coroutine lambda without captures. Its parameters are copied into the
        // coroutine's frame, whereas captures would stay in the lambda object and could be gone
        // when the job resumes.
        auto handling = entry.enter([self, pcm = std::move(pcm), hostTime, generation]() mutable {
            return self->needs_.chunks.microphoneChunk(std::move(pcm), hostTime, generation);
        });
        co_await std::move(handling);
    };
    ActorEntry entry = needs_.actor.entry();
    CaptureSourceChunkHandler onChunk = [entry, self = this, tracker, generation, job](
                                            RecordingPCM pcm, std::optional<std::uint64_t> hostTime) {
        // This lambda is no coroutine: it only calls the job, which takes its own copies of the
        // values. The plain self pointer is followed only inside the step passed to the entry.
        tracker->admit([entry, self, pcm = std::move(pcm), hostTime, generation, job]() {
            return job(entry, self, pcm, hostTime, generation);
        });
    };
    // What the source delivers from now on comes from a new run.
    needs_.microphone.runs += 1;
    auto starting = source->start(std::move(onChunk));
    auto started = co_await std::move(starting);
    if (started) {
        // The generation may have ended during the await, and a late start must not refresh the
        // lane's clock. The result is returned either way, so stopping an outdated source is left
        // to the caller.
        if (needs_.generations.acceptsCallbacks(generation))
            needs_.microphone.lastChunkAtMs = wallClockMs(*needs_.clock);
        co_return started;
    }
    auto logging = needs_.logger->warn(
        "recording-engine:microphone:disabled",
        observability::LogMetadata{{"reason", describeCaptureSourceFailure(started.error())}, {"source", startSource}});
    co_await std::move(logging);
    co_return started;
}

runtime::Async<RecordingEngine::Result> LaneSources::startSystemAudio(
    std::string startSource, std::uint64_t generation, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
    std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
    std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source) {
    assert(needs_.actor.isCurrent());
    // Both handlers are later called without a check, and calling an empty std::function throws.
    assert(helperReports_.health && helperReports_.exit);
    // The previous instance is silenced before its successor takes the lane, so chunks from two
    // sources cannot both pass as current.
    if (needs_.systemAudio.instanceToken) needs_.systemAudio.instanceToken->invalidate();
    auto instance = std::make_shared<DefaultRecordingEngineSystemAudioInstanceToken>();
    // The lane is set up before the source starts, because callbacks and other actor steps can run
    // while the start is awaited.
    needs_.systemAudio.instanceToken = instance;
    needs_.systemAudio.runs += 1;
    needs_.systemAudio.recoveryObservationPending = true;
    needs_.systemAudio.active = true;

    auto chunkJob = [](ActorEntry entry, LaneSources* self, RecordingPCM pcm, std::optional<std::uint64_t> hostTime,
                       std::uint64_t generation, InstanceToken token) -> runtime::Async<void> {
        auto handling =
            entry.enter([self, pcm = std::move(pcm), hostTime, generation, token = std::move(token)]() mutable {
                return self->needs_.chunks.systemAudioChunk(std::move(pcm), hostTime, generation, std::move(token));
            });
        co_await std::move(handling);
    };
    ActorEntry entry = needs_.actor.entry();
    CaptureSourceChunkHandler onChunk = [entry, self = this, tracker, generation, instance, chunkJob](
                                            RecordingPCM pcm, std::optional<std::uint64_t> hostTime) {
        // Outdated chunks are dropped here before they cost a job. The token still travels with
        // the chunk, since it can become invalid before the actor takes the step.
        if (!instance->isValid()) return;
        tracker->admit([entry, self, pcm = std::move(pcm), hostTime, generation, instance, chunkJob]() {
            return chunkJob(entry, self, pcm, hostTime, generation, instance);
        });
    };
    auto healthEventJob = [](ActorEntry entry, LaneSources* self, int lowRateStreak, std::string startSource,
                             std::uint64_t generation, InstanceToken token) -> runtime::Async<void> {
        auto handling = entry.enter([self, lowRateStreak, startSource = std::move(startSource), generation,
                                     token = std::move(token)]() mutable {
            return self->helperReports_.health(lowRateStreak, std::move(startSource), generation, std::move(token));
        });
        co_await std::move(handling);
    };
    DefaultRecordingEngineSystemAudioCapture::HealthHandler onHealth =
        [entry, self = this, tracker, generation, instance, startSource,
         healthEventJob](audio::SystemAudioHealthEvent event) {
            if (!instance->isValid()) return;
            // Only the streak is taken from the event; the rest of the job's context comes from
            // the start that created this handler.
            tracker->admit([entry, self, streak = event.lowRateStreak, startSource, generation, instance,
                            healthEventJob]() -> runtime::Async<void> {
                return healthEventJob(entry, self, streak, startSource, generation, instance);
            });
        };
    auto exitJob = [](ActorEntry entry, LaneSources* self, audio::SystemAudioStreamExit exit, std::string startSource,
                      std::uint64_t generation, DefaultRecordingEngineGenerationToken::State state,
                      InstanceToken token) -> runtime::Async<void> {
        auto handling = entry.enter(
            [self, exit, startSource = std::move(startSource), generation, state, token = std::move(token)]() mutable {
                return self->helperReports_.exit(exit, std::move(startSource), generation, state, std::move(token));
            });
        co_await std::move(handling);
    };
    DefaultRecordingEngineSystemAudioCapture::ExitHandler onExit = [entry, self = this, tracker, generation, instance,
                                                                    startSource, token,
                                                                    exitJob](audio::SystemAudioStreamExit exit) {
        if (!instance->isValid()) return;
        // The exit is recorded in the callback itself, ahead of the actor, so a start still in
        // progress can find it without waiting for the job. The state at that moment goes along
        // with the report, and an exit for an invalid generation is not reported.
        const auto state = token->recordStartupSystemAudioExit(exit);
        if (state == DefaultRecordingEngineGenerationToken::State::invalid) return;
        tracker->admit(
            [entry, self, exit, startSource, generation, state, instance, exitJob]() -> runtime::Async<void> {
                return exitJob(entry, self, exit, startSource, generation, state, instance);
            });
    };

    auto starting = source->start(std::move(onChunk), std::move(onHealth), std::move(onExit));
    auto started = co_await std::move(starting);
    if (started) {
        // All three must hold after the await: a stop clears the lane's token, a newer start
        // replaces it, and the generation can end by itself.
        if (needs_.generations.acceptsCallbacks(generation) && needs_.systemAudio.instanceToken == instance &&
            instance->isValid()) {
            needs_.systemAudio.active = true;
            needs_.systemAudio.lastChunkAtMs = wallClockMs(*needs_.clock);
        } else {
            // The capture moved on while the source started: it keeps
            // running, but nothing it delivers is taken; the caller stops it.
            instance->invalidate();
        }
        // Success means only that the source started, even if the instance was invalidated just
        // above.
        co_return RecordingEngine::Result{};
    }
    instance->invalidate();
    // Only the owner of the lane clears it. If start B replaced A's token while A was waiting and
    // A then fails, B's token and active flag stay untouched.
    if (needs_.systemAudio.instanceToken == instance) {
        needs_.systemAudio.instanceToken.reset();
        needs_.systemAudio.active = false;
    }
    const std::string description = describeCaptureSourceFailure(started.error());
    auto logging = needs_.logger->warn("recording-engine:system-audio:disabled",
                                       observability::LogMetadata{{"reason", description}, {"source", startSource}});
    co_await std::move(logging);
    // A retryable error keeps its type so that the caller can tell it apart; any other failure is
    // reduced to its description in a preconditionFailed.
    if (const auto* retryable = std::get_if<audio::RetryableAudioStartupError>(&started.error())) {
        co_return std::unexpected(RecordingEngineFailure{*retryable});
    }
    co_return std::unexpected(support::NorvalisError{
        support::NorvalisError::preconditionFailed{"System audio capture failed to start: " + description}});
}

runtime::Async<void> LaneSources::stopSystemAudio(std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source) {
    assert(needs_.actor.isCurrent());
    if (!source) source = needs_.systemAudio.capture;
    // The token is ended before the source is asked to stop, so whatever the source delivers while
    // stopping is dropped by the handlers. This and the inactive flag apply even when there is no
    // source to stop.
    if (needs_.systemAudio.instanceToken) {
        needs_.systemAudio.instanceToken->invalidate();
        needs_.systemAudio.instanceToken.reset();
    }
    needs_.systemAudio.active = false;
    if (!source) co_return;
    auto stopping = source->stop();
    co_await std::move(stopping);
}

runtime::Async<void> LaneSources::drainCallbackTracker() {
    assert(needs_.actor.isCurrent());
    auto tracker = needs_.recording.callbackTracker;
    if (!tracker) co_return;
    // Closing the tracker first keeps new callbacks from prolonging the wait.
    tracker->stopAccepting();
    co_await tracker->waitForCurrentOperations();
    // Another tracker may have been installed during the wait; the local copy keeps the drained
    // one alive for this comparison, and only that one is forgotten.
    if (needs_.recording.callbackTracker == tracker) needs_.recording.callbackTracker.reset();
}

}  // namespace norvalis::app::recording_engine::capture
