// The recording engine's care for its sources while a recording runs: the
// stall watchdog, restarts behind per-source circuit breakers, the reaction to
// the system-audio helper's exits and health reports, the failure policy of a
// source that keeps failing, and the source-health transitions.

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include "caller_handlers.hpp"
#include "current_recording.hpp"
#include "drain_waits.hpp"
#include "engine_actor.hpp"
#include "engine_clock.hpp"
#include "engine_values.hpp"
#include "lane_sources.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "silence_events.hpp"
#include "source_restarts.hpp"
#include "source_supervision.hpp"

namespace norvalis::app::recording_engine {

using support::rawValue;

namespace {

// Delays before a restart touches the source: 120 ms after a stall, 350 ms after an unexpected
// exit or a low sample rate, and 2000 ms for a restart that follows another. Route changes use 0.
constexpr std::int64_t stallRestartDelayMs = 120;
constexpr std::int64_t failureRestartDelayMs = 350;
constexpr std::int64_t followUpRestartDelayMs = 2000;
// A stalled lane behind an open circuit can ask again at each watchdog tick, so the log line about
// it is limited to one per 15000 ms.
constexpr std::int64_t circuitBlockedLogIntervalMs = 15000;

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

namespace capture {

// The two callbacks hold a raw pointer to this object, so it has to live for as long as the
// sources can report. They hand the reports on unchanged; the handlers decide whether a report
// still counts.
SourceSupervision::SourceSupervision(Needs needs)
    : needs_(std::move(needs)), restarts_(std::make_unique<SourceRestarts>()) {
    // The helper's reports come up from the sources this restarts.
    needs_.sources.observeHelperReports({
        .health =
            [this](int lowRateStreak, std::string startSource, std::uint64_t generation,
                   LaneSources::InstanceToken token) {
                return handleSystemAudioHealthEvent(lowRateStreak, std::move(startSource), generation,
                                                    std::move(token));
            },
        .exit =
            [this](audio::SystemAudioStreamExit exit, std::string startSource, std::uint64_t generation,
                   DefaultRecordingEngineGenerationToken::State state, LaneSources::InstanceToken token) {
                return handleSystemAudioExit(exit, std::move(startSource), generation, state, std::move(token));
            },
    });
}

// Defined here, where SourceRestarts is a complete type, as destroying the unique_ptr to it
// requires.
SourceSupervision::~SourceSupervision() = default;

std::int64_t SourceSupervision::nowMs() const { return wallClockMs(*needs_.clock); }

Lane& SourceSupervision::laneOf(RecordingAudioSource kind) {
    if (kind == RecordingAudioSource::microphone) return needs_.microphone;
    return needs_.systemAudio;
}

// Restarts the lane whose route changed, without delay. The change is recorded even if no restart
// follows, for instance because system audio is switched off or the lane is already restarting.
runtime::Async<void> SourceSupervision::routeChanged(bool systemOutput) {
    assert(needs_.actor.isCurrent());
    const std::uint64_t g = needs_.generations.current();
    if (!needs_.generations.isActiveCapture(g)) co_return;
    recordedRouteChanges_.push_back(systemOutput);
    if (!systemOutput) {
        auto scheduling = scheduleRestart(needs_.microphone, 0, RestartReason::audioRouteChanged(), std::nullopt, g);
        co_await std::move(scheduling);
    } else if (needs_.systemAudioEnabled) {
        auto scheduling = scheduleRestart(needs_.systemAudio, 0, RestartReason::audioRouteChanged(), std::nullopt, g);
        co_await std::move(scheduling);
    }
}

// Asked again after suspensions throughout this class. The generation test notices a capture that
// is no longer active; the cancellation test concerns the running task, so a cancelled restart
// gives up even while its generation is still active.
bool SourceSupervision::isActiveAndNotCancelled(std::uint64_t generation) const {
    return needs_.generations.isActiveCapture(generation) && !runtime::isCancelled();
}

// ---------------------------------------------------------------------------
// Cancel and drain

std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> SourceSupervision::cancelAll() {
    // Only requests the cancellation and does not wait. The returned signals finish when the
    // operations have ended, and awaitCompletions() is the place to wait for them.
    assert(needs_.actor.isCurrent());
    // The lanes keep their tasks until the operations finish.
    needs_.microphone.cancelRestart();
    needs_.systemAudio.cancelRestart();
    return restarts_->cancelAll();
}

// Returns false, after logging it, if an operation is still running when the time limit is
// reached. With no signals it returns true at once.
runtime::Async<bool> SourceSupervision::awaitCompletions(
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> signals) {
    assert(needs_.actor.isCurrent());
    if (signals.empty()) co_return true;
    auto waiting = needs_.drains.waitFor(std::move(signals), needs_.cancellationDrainTimeoutNs);
    const bool finished = co_await std::move(waiting);
    if (!finished) needs_.drains.logTimeout("source-restart");
    co_return finished;
}

// ---------------------------------------------------------------------------
// Watchdog

void SourceSupervision::startWatchdog(std::uint64_t generation) {
    // The loop is given an entry to the actor instead of a strong reference. It belongs to one
    // generation, and its ticks do nothing once that generation is no longer the active capture.
    assert(needs_.actor.isCurrent());
    restarts_->setWatchdog(
        runtime::spawn(needs_.actors, watchdogLoop(needs_.actor.entry(), this, needs_.watchdogIntervalNs, generation)));
}

runtime::Async<bool> SourceSupervision::watchdogSleep(const ActorEntry& entry, SourceSupervision* self,
                                                      std::uint64_t intervalNs) {
    // The optional carries the sleep out of the block, so that the hold on the engine ends before
    // the sleep is awaited.
    std::optional<runtime::Async<bool>> sleeping;
    {
        // The engine is held only while its clock starts the sleep.
        const auto held = entry.hold();
        // The engine is gone, and the false result ends the watchdog loop.
        if (!held) co_return false;
        sleeping.emplace(self->needs_.clock->sleepFor(std::chrono::nanoseconds(intervalNs)));
    }
    co_return co_await std::move(*sleeping);
}

// self is a raw pointer and is used only under entry.hold() or inside entry.enter(), because the
// engine may disappear between two ticks.
runtime::Async<void> SourceSupervision::watchdogLoop(ActorEntry entry, SourceSupervision* self,
                                                     std::uint64_t intervalNs, std::uint64_t generation) {
    // Neither the engine nor its clock is held while the watchdog sleeps, so
    // that an engine dropped without a stop is not kept alive by it.
    while (!runtime::isCancelled()) {
        auto sleeping = watchdogSleep(entry, self, intervalNs);
        const bool slept = co_await std::move(sleeping);
        // Both a sleep cut short and a cancellation that arrived during a full sleep end the loop
        // before another tick.
        if (!slept || runtime::isCancelled()) co_return;
        auto ticking = entry.enter([self, generation] { return self->runWatchdogTick(generation); });
        co_await std::move(ticking);
    }
}

// Handles a stalled microphone first, then the health transition, then stalled system audio. Both
// ages come from one clock reading. With a threshold of, say, 5000 ms, a reading of 20000 and a
// last chunk at 14500 give an age of 5500, so the lane counts as stalled.
runtime::Async<void> SourceSupervision::runWatchdogTick(std::uint64_t generation) {
    assert(needs_.actor.isCurrent());
    const std::uint64_t g = generation;
    if (!isActiveAndNotCancelled(g)) co_return;
    // A chunk still waiting for the system audio's is handed over; it is
    // counted at the next tick, once it entered the engine.
    if (needs_.microphone.capture) needs_.microphone.capture->handOverWaitingChunk();
    const std::int64_t now = nowMs();
    // Computed for a disabled microphone too, because the health log reports it; micStalled stays
    // false in that case.
    const std::int64_t micAge = now - needs_.microphone.lastChunkAtMs;
    bool micStalled = false;
    if (needs_.microphoneEnabled) {
        micStalled = micAge >= needs_.stallThresholdMs;
        // A lane that is already restarting still counts as stalled for the health state but gets
        // no second restart.
        if (micStalled && !needs_.microphone.restarting()) {
            if (!isActiveAndNotCancelled(g)) co_return;
            auto scheduling =
                scheduleRestart(needs_.microphone, stallRestartDelayMs, RestartReason::stallDetected(), micAge, g);
            co_await std::move(scheduling);
            if (!isActiveAndNotCancelled(g)) co_return;
        }
    }
    std::int64_t systemAge = 0;
    bool systemStalled = false;
    // While system audio is inactive, as during its own restart, its silence is expected: the age
    // stays 0 and it does not count as stalled.
    if (needs_.systemAudioEnabled && needs_.systemAudio.active) {
        systemAge = now - needs_.systemAudio.lastChunkAtMs;
        systemStalled = systemAge >= needs_.stallThresholdMs;
    }
    {
        auto evaluating = evaluateSourceHealth(micStalled, systemStalled, micAge, systemAge);
        co_await std::move(evaluating);
        if (!isActiveAndNotCancelled(g)) co_return;
    }
    // The conditions are tested afresh instead of relying on systemStalled, since the evaluation
    // above may have suspended and an exit report may have cleared the active flag or begun a
    // restart.
    if (needs_.systemAudioEnabled && needs_.systemAudio.active && systemAge >= needs_.stallThresholdMs &&
        !needs_.systemAudio.restarting() && isActiveAndNotCancelled(g)) {
        auto scheduling =
            scheduleRestart(needs_.systemAudio, stallRestartDelayMs, RestartReason::stallDetected(), systemAge, g);
        co_await std::move(scheduling);
    }
}

runtime::Async<void> SourceSupervision::evaluateSourceHealth(bool micStalled, bool systemStalled, std::int64_t micAge,
                                                             std::int64_t systemAge) {
    // Only a change of state is returned, so a condition that lasts over many ticks is logged
    // once. Degraded is logged as a warning, other states as information.
    const auto transition = restarts_->observeHealth(micStalled, systemStalled);
    if (!transition) co_return;
    const auto level =
        *transition == SourceHealthState::degraded ? observability::LogLevel::warn : observability::LogLevel::info;
    auto logging = needs_.logger->log(
        level, "recording-engine:source-health:transition",
        observability::LogMetadata{{"state", std::string(rawValue(*transition))},
                                   {"micStallMs", std::to_string(std::max<std::int64_t>(0, micAge))},
                                   {"systemStallMs", std::to_string(std::max<std::int64_t>(0, systemAge))},
                                   {"systemAudioActive", flag(needs_.systemAudio.active)},
                                   {"micStalled", flag(micStalled)},
                                   {"systemStalled", flag(systemStalled)}});
    co_await std::move(logging);
}

// ---------------------------------------------------------------------------
// Scheduling restarts

runtime::Async<void> SourceSupervision::logRestartCircuitBlocked(capture::Lane& lane, std::string reason,
                                                                 std::int64_t untilMs, std::int64_t now) {
    assert(needs_.actor.isCurrent());
    // The interval is kept per lane. After a line at 100000, a blocked attempt at 114000 is
    // silent, as 14000 is below 15000, and one at 115000 is logged again.
    if (now - lane.lastCircuitBlockedLogAtMs < circuitBlockedLogIntervalMs) co_return;
    // Stamped before the logging suspends, so a further blocked attempt in the meantime is already
    // held back.
    lane.lastCircuitBlockedLogAtMs = now;
    auto logging = needs_.logger->warn(
        "recording-engine:" + lane.area() + ":restart:circuit-blocked",
        observability::LogMetadata{{"reason", std::move(reason)},
                                   {"cooldownMs", std::to_string(std::max<std::int64_t>(0, untilMs - now))}});
    co_await std::move(logging);
}

// The single way into a restart. It drops the request if the capture is not active or the lane is
// disabled, given up or already restarting; otherwise the lane's circuit decides between
// launching, reporting a block and applying the failure policy.
runtime::Async<void> SourceSupervision::scheduleRestart(capture::Lane& lane, std::int64_t delayMs, RestartReason reason,
                                                        std::optional<std::int64_t> stalledMs,
                                                        std::uint64_t generation) {
    assert(needs_.actor.isCurrent());
    const std::uint64_t g = generation;
    if (!isActiveAndNotCancelled(g) || !lane.enabled() || lane.restartTerminalForSession || lane.restarting())
        co_return;
    const std::int64_t now = nowMs();
    // Reached only by requests that passed the tests above, so refused ones do not use up attempts
    // in the circuit's window.
    const auto decision = lane.restartCircuit.recordAttempt(now);
    // Nothing is queued for the end of the cooldown. A lane that remains stalled is brought back
    // here by a later watchdog tick.
    if (const auto* blocked = std::get_if<RestartCircuitBreakerDecision::blocked>(&decision.value)) {
        auto logging = logRestartCircuitBlocked(lane, reason.text(), blocked->untilMs, now);
        co_await std::move(logging);
        co_return;
    }
    // This attempt opened the circuit. It is not launched; the failure policy decides what becomes
    // of the source.
    if (const auto* opened = std::get_if<RestartCircuitBreakerDecision::opened>(&decision.value)) {
        const std::int64_t untilMs = opened->untilMs;
        {
            observability::LogMetadata metadata{
                {"reason", reason.text()},
                {"attempts", std::to_string(lane.restartCircuit.attemptsInWindow)},
                {"cooldownMs", std::to_string(std::max<std::int64_t>(0, untilMs - now))}};
            lane.tagRestartEvent(metadata, capture::restartTrigger(reason.text()));
            auto logging =
                needs_.logger->warn("recording-engine:" + lane.area() + ":restart:circuit-open", std::move(metadata));
            co_await std::move(logging);
        }
        // The capture may have been paused or stopped while the log was written, and the policy
        // must not be applied to it then.
        if (isActiveAndNotCancelled(g)) {
            auto applying = applySourceFailurePolicy(lane.source(), std::move(reason), untilMs, now, g);
            co_await std::move(applying);
        }
        co_return;
    }
    launchRestart(lane, delayMs, std::move(reason), stalledMs, g);
}

// ---------------------------------------------------------------------------
// Restart operations

void SourceSupervision::launchRestart(capture::Lane& lane, std::int64_t delayMs, RestartReason reason,
                                      std::optional<std::int64_t> stalledMs, std::uint64_t generation) {
    // A restart counts as activity even though it admits no callback: raising the revision makes
    // isQuiescent() false for anyone who read the revision earlier.
    if (needs_.recording.callbackTracker) needs_.recording.callbackTracker->advanceRevision();
    const std::uint64_t id = restarts_->nextOperationID();
    auto completion = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    // The lambda captures nothing and takes all it needs as parameters, which the coroutine frame
    // keeps. Captures would sit in the closure, which is gone when launchRestart() returns while
    // the task still runs.
    auto sourceRestartTask = [](ActorEntry entry, SourceSupervision* self, capture::Lane::Kind kind,
                                std::shared_ptr<DefaultRecordingEngineCompletionSignal> completion,
                                std::uint64_t operationID, std::int64_t delayMs, RestartReason reason,
                                std::optional<std::int64_t> stalledMs,
                                std::uint64_t generation) -> runtime::Async<void> {
        auto running = entry.enter(
            [self, kind, operationID, delayMs, reason = std::move(reason), stalledMs, generation]() mutable {
                return self->runRestartOperation(kind, operationID, delayMs, std::move(reason), stalledMs, generation);
            });
        co_await std::move(running);
        // Finished after the operation has returned, including any follow-up it scheduled, so a
        // waiter on this signal does not overtake that work.
        completion->finish();
    };
    auto task = runtime::spawn(needs_.actors, sourceRestartTask(needs_.actor.entry(), this, lane.kind(), completion, id,
                                                                delayMs, std::move(reason), stalledMs, generation));
    // Nothing suspends between the spawn and these two registrations. The operation must first
    // enter the actor, so it finds its id known to the lane and to the list.
    lane.beginRestart(id, task);
    restarts_->add(id, capture::RestartOperation{task, completion});
}

// The caller reads the clock once, so both lanes start from the same moment.
void SourceSupervision::resetSupervision(std::int64_t now) {
    assert(needs_.actor.isCurrent());
    needs_.microphone.resetSupervision(now);
    needs_.systemAudio.resetSupervision(now);
    restarts_->resetSupervision();
}

// Both phases are told only while the capture is active, so a listener that heard of the start may
// not hear of the end if a pause or stop came between.
runtime::Async<void> SourceSupervision::tellRestartPhase(RecordingAudioSource source, RecordingSourceRestartPhase phase,
                                                         std::uint64_t generation) {
    if (!isActiveAndNotCancelled(generation) || !needs_.handlers.captureDiscontinuity ||
        !*needs_.handlers.captureDiscontinuity)
        co_return;
    // A copy of the handler is kept in the coroutine frame, so replacing the handler during the
    // call does not destroy the one that is running.
    auto handler = *needs_.handlers.captureDiscontinuity;
    auto telling = handler(source, phase);
    co_await std::move(telling);
}

runtime::Async<void> SourceSupervision::tellCondition(capture::Lane& lane, RecordingSourceCondition condition,
                                                      std::uint64_t generation) {
    // The active test comes first, so a condition that arrives too late is not noted in the lane
    // either. noteCondition() then decides whether there is anything to tell.
    if (!isActiveAndNotCancelled(generation) || !lane.noteCondition(condition)) co_return;
    auto telling = needs_.handlers.tellSourceCondition(lane.audioSource(), condition);
    co_await std::move(telling);
}

// Returns true when the restart should be dropped, not when the wait succeeded. A delay of 0 skips
// the clock but still honours an earlier cancellation.
runtime::Async<bool> SourceSupervision::waitRestartDelay(std::int64_t delayMs) {
    if (runtime::isCancelled()) co_return true;
    if (delayMs == 0) co_return false;
    auto sleeping = needs_.clock->sleepFor(std::chrono::milliseconds(delayMs));
    const bool slept = co_await std::move(sleeping);
    co_return !slept || runtime::isCancelled();
}

// Runs one restart from the first notice to the clean-up. The clean-up also happens when the delay
// was cancelled, so the lane does not remain marked as restarting.
runtime::Async<void> SourceSupervision::runRestartOperation(capture::Lane::Kind kind, std::uint64_t operationID,
                                                            std::int64_t delayMs, RestartReason reason,
                                                            std::optional<std::int64_t> stalledMs,
                                                            std::uint64_t generation) {
    assert(needs_.actor.isCurrent());
    const std::uint64_t g = generation;
    capture::Lane& lane = laneOf(kind);
    {
        auto telling = tellCondition(lane, RecordingSourceCondition::restarting, g);
        co_await std::move(telling);
    }
    auto tellingStarting = tellRestartPhase(lane.audioSource(), RecordingSourceRestartPhase::starting, g);
    co_await std::move(tellingStarting);
    // An age is passed only for stalls, so route changes, exits and follow-ups do not log a stall.
    if (stalledMs && isActiveAndNotCancelled(g)) {
        observability::LogMetadata metadata{{"stalledMs", std::to_string(*stalledMs)}};
        lane.tagRestartEvent(metadata, capture::restartTrigger(reason.text()));
        auto logging = needs_.logger->warn("recording-engine:" + lane.area() + ":stall-detected", std::move(metadata));
        co_await std::move(logging);
    }
    auto waiting = waitRestartDelay(delayMs);
    const bool cancelled = co_await std::move(waiting);
    std::optional<RestartReason> followUp;
    if (!cancelled) {
        auto restarting = lane.isSystemAudio() ? restartSystemAudio(reason, g) : restartMicrophone(reason, g);
        // A reason in the result asks for another try after a failed start; an empty one means
        // success or nothing left to do.
        followUp = co_await std::move(restarting);
    }
    auto tellingFinished = tellRestartPhase(lane.audioSource(), RecordingSourceRestartPhase::finished, g);
    co_await std::move(tellingFinished);
    // Both records are closed before a follow-up is scheduled, because scheduleRestart() refuses a
    // lane that is still restarting and the follow-up would be lost.
    restarts_->finish(operationID);
    lane.finishRestart(operationID);

    // Only system-audio restarts are put off until the one in flight ends.
    std::optional<RestartReason> pending =
        lane.isSystemAudio() ? restarts_->takeDeferredUntilCurrentEnds(g) : std::nullopt;
    // The failed restart's own reason wins over a deferred one, which has been taken out by now
    // and is dropped. If a restart fails while an exit was deferred, one restart follows after
    // 2000 ms, not two.
    std::optional<RestartReason> next = followUp ? std::move(followUp) : std::move(pending);
    if (!next || !isActiveAndNotCancelled(g)) co_return;
    auto scheduling = scheduleRestart(lane, followUpRestartDelayMs, std::move(*next), std::nullopt, g);
    co_await std::move(scheduling);
}

// Stops and starts the same capture again under the running generation. It returns a reason only
// if the start failed; a capture that is no longer active ends it with an empty result.
runtime::Async<std::optional<RestartReason>> SourceSupervision::restartSystemAudio(RestartReason reason,
                                                                                   std::uint64_t generation) {
    const std::uint64_t g = generation;
    if (!isActiveAndNotCancelled(g)) co_return std::nullopt;
    auto source = needs_.systemAudio.capture;
    const std::string trigger = capture::restartTrigger(reason.text());
    {
        auto logging = needs_.logger->warn(
            "recording-engine:system-audio:restart",
            observability::LogMetadata{{"reason", reason.text()}, {"source", "system"}, {"trigger", trigger}});
        co_await std::move(logging);
    }
    if (!isActiveAndNotCancelled(g)) co_return std::nullopt;
    // Cleared before the stop, so that the silence of the restart does not count as a stall and
    // health reports arriving meanwhile are ignored.
    needs_.systemAudio.active = false;
    {
        auto stopping = needs_.sources.stopSystemAudio(source);
        co_await std::move(stopping);
    }
    // The stop may have taken a while, and the start needs both the tracker and the generation
    // token, so their presence is checked afterwards.
    if (!isActiveAndNotCancelled(g) || !needs_.recording.callbackTracker || !needs_.recording.callbackGenerationToken)
        co_return std::nullopt;
    auto starting = needs_.sources.startSystemAudio(reason.text(), g, needs_.recording.callbackTracker,
                                                    needs_.recording.callbackGenerationToken, source);
    auto started = co_await std::move(starting);
    if (!started) {
        auto logging =
            needs_.logger->warn("recording-engine:system-audio:restart:failed",
                                observability::LogMetadata{{"reason", reason.text()},
                                                           {"source", "system"},
                                                           {"trigger", trigger},
                                                           {"error", describeRecordingEngineFailure(started.error())}});
        co_await std::move(logging);
        // Not checked against the generation here, since runRestartOperation() does so before it
        // schedules anything from the reason.
        co_return reason.afterFailedRestart();
    }
    if (!isActiveAndNotCancelled(g)) {
        // The capture moved on while the source started again.
        if (source) {
            auto stopping = source->stop();
            co_await std::move(stopping);
        }
        co_return std::nullopt;
    }
    auto logging = needs_.logger->info(
        "recording-engine:system-audio:restart:ok",
        observability::LogMetadata{{"reason", reason.text()}, {"source", "system"}, {"trigger", trigger}});
    co_await std::move(logging);
    co_return std::nullopt;
}

// Works like the system-audio restart, with one more way out: a stall that resolved itself needs
// no restart.
runtime::Async<std::optional<RestartReason>> SourceSupervision::restartMicrophone(RestartReason reason,
                                                                                  std::uint64_t generation) {
    const std::uint64_t g = generation;
    if (!isActiveAndNotCancelled(g)) co_return std::nullopt;
    auto source = needs_.microphone.capture;
    {
        auto logging = needs_.logger->warn("recording-engine:microphone:restart",
                                           observability::LogMetadata{{"reason", reason.text()}});
        co_await std::move(logging);
    }
    if (!isActiveAndNotCancelled(g)) co_return std::nullopt;
    // A microphone that delivered again while the stall restart waited is
    // left alone; a restart for any other cause goes ahead.
    if (reason.cause() == RestartReason::Cause::stallDetected &&
        nowMs() - needs_.microphone.lastChunkAtMs < needs_.stallThresholdMs) {
        co_return std::nullopt;
    }
    if (source) {
        auto stopping = source->stop();
        co_await std::move(stopping);
    }
    // Without a capture there is nothing to start again, so the operation ends without asking for
    // another try.
    if (!isActiveAndNotCancelled(g) || !needs_.recording.callbackTracker || !source) co_return std::nullopt;
    auto starting = needs_.sources.startMicrophone(reason.text(), g, needs_.recording.callbackTracker, source);
    auto started = co_await std::move(starting);
    if (!started) {
        // A start that failed after the capture was paused, stopped or cancelled is no failure of
        // the microphone, so it is neither logged nor tried again.
        if (!isActiveAndNotCancelled(g)) co_return std::nullopt;
        auto logging =
            needs_.logger->warn("recording-engine:microphone:restart:failed",
                                observability::LogMetadata{{"reason", reason.text()},
                                                           {"error", describeCaptureSourceFailure(started.error())}});
        co_await std::move(logging);
        co_return reason.afterFailedRestart();
    }
    // The start succeeded too late. The source is stopped again, or it would keep running for a
    // capture that is no longer active.
    if (!isActiveAndNotCancelled(g)) {
        auto stopping = source->stop();
        co_await std::move(stopping);
        co_return std::nullopt;
    }
    auto logging = needs_.logger->info("recording-engine:microphone:restart:ok",
                                       observability::LogMetadata{{"reason", reason.text()}});
    co_await std::move(logging);
    co_return std::nullopt;
}

// ---------------------------------------------------------------------------
// Source failures

bool SourceSupervision::isCallbackAcceptedSystemEvent(
    std::uint64_t generation, const std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken>& token) const {
    // Turns reports away while the generation is being paused or drained. Comparing the token by
    // identity also drops a late report from an earlier instance after a newer one has taken its
    // place.
    return needs_.generations.acceptsCallbacks(generation) && needs_.generations.pausing() != generation &&
           needs_.generations.draining() != generation && token && needs_.systemAudio.instanceToken == token;
}

// Restarts system audio whose sample rate stayed low. Depending on the moment, the restart is
// scheduled now, put off until start-up is over, or put off until the restart in flight ends.
runtime::Async<void> SourceSupervision::handleSystemAudioHealthEvent(
    int lowRateStreak, std::string startSource, std::uint64_t generation,
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) {
    assert(needs_.actor.isCurrent());
    const std::uint64_t g = generation;
    if (!isCallbackAcceptedSystemEvent(g, token) || !token->isValid() || !needs_.systemAudio.active) co_return;
    // A single low reading is tolerated; the streak has to reach 2.
    if (lowRateStreak < 2) co_return;
    const std::int64_t now = nowMs();
    if (!restarts_->healthRestartAllowed(now)) co_return;
    // Cleared at once, so that further health reports stop at the active test above and do not ask
    // for the same restart again.
    needs_.systemAudio.active = false;
    restarts_->noteHealthRestart(now);
    RestartReason reason = RestartReason::lowEffectiveSampleRate(startSource);
    // During start-up no restart is launched from here; the reason is stored under the generation
    // instead.
    if (needs_.generations.startup() == g) {
        restarts_->deferUntilStarted(g, std::move(reason));
        co_return;
    }
    if (needs_.systemAudio.restarting()) {
        // runRestartOperation() picks this up when the current restart ends and schedules it with
        // the longer follow-up delay.
        restarts_->deferUntilCurrentEnds(g, std::move(reason));
        co_return;
    }
    auto scheduling = scheduleRestart(needs_.systemAudio, failureRestartDelayMs, std::move(reason), std::nullopt, g);
    co_await std::move(scheduling);
}

// Handles the end of a system-audio stream that was not asked for. During start-up it records the
// failure and leaves the rest to the start; later it schedules or defers a restart, unless access
// was denied.
runtime::Async<void> SourceSupervision::handleSystemAudioExit(
    audio::SystemAudioStreamExit exit, std::string startSource, std::uint64_t generation,
    DefaultRecordingEngineGenerationToken::State state,
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) {
    assert(needs_.actor.isCurrent());
    const std::uint64_t g = generation;
    // The first report of an instance consumes its token; a second one for
    // the same start finds it spent.
    if (!isCallbackAcceptedSystemEvent(g, token) || !token->invalidate()) co_return;
    needs_.systemAudio.instanceToken.reset();
    needs_.systemAudio.active = false;

    bool wasActive = false;
    // The state comes with the report and is not read from the token here, so an exit seen during
    // start-up is still treated as such if the token has changed since.
    if (state == DefaultRecordingEngineGenerationToken::State::startup) {
        const auto failure = capture::systemAudioExitError(exit, "startup");
        if (const auto* error = std::get_if<support::NorvalisError>(&failure))
            needs_.generations.recordStartupFailure(g, *error);
    } else {
        wasActive = true;
    }
    const bool authorization = exit.failureKind == audio::SystemAudioFailureKind::authorizationOrDeviceAccess;
    if (authorization) {
        // Restarting cannot help when access is denied, so the lane is given up and deferred
        // restarts are forgotten before the handler is awaited. The handler is told during
        // start-up as well.
        needs_.systemAudio.giveUp();
        restarts_->forgetDeferred();
        if (needs_.handlers.systemAudioPermissionDenied && *needs_.handlers.systemAudioPermissionDenied) {
            auto denied = *needs_.handlers.systemAudioPermissionDenied;
            auto telling = denied();
            co_await std::move(telling);
        }
    }
    {
        auto logging = needs_.logger->warn(
            "recording-engine:system-audio:unexpected-exit",
            observability::LogMetadata{{"code", std::to_string(exit.code)}, {"reason", startSource}});
        co_await std::move(logging);
    }
    // An exit during start-up ends here. For a later one the generation is tested again, because
    // the handler and the log may have suspended.
    if (!wasActive || !needs_.generations.acceptsCallbacks(g)) co_return;
    // The user gets a degraded message in place of a restart.
    if (authorization) {
        auto publishing =
            publishDegradedMessage(support::norvalis_l10n::string("permissions.system_audio.setup_needed_status"), g);
        co_await std::move(publishing);
        co_return;
    }
    RestartReason reason = RestartReason::unexpectedExit(startSource);
    if (needs_.systemAudio.restarting()) {
        restarts_->deferUntilCurrentEnds(g, std::move(reason));
        co_return;
    }
    auto scheduling = scheduleRestart(needs_.systemAudio, failureRestartDelayMs, std::move(reason), std::nullopt, g);
    co_await std::move(scheduling);
}

// Decides what happens to a source whose circuit has opened. Either system audio is given up and
// the microphone goes on, or the microphone itself is given up. The cooldown is only used for the
// log.
runtime::Async<void> SourceSupervision::applySourceFailurePolicy(RecordingSource source, RestartReason reason,
                                                                 std::int64_t untilMs, std::int64_t now,
                                                                 std::uint64_t generation) {
    const std::uint64_t g = generation;
    if (!isActiveAndNotCancelled(g)) co_return;
    const std::string cooldown = std::to_string(std::max<std::int64_t>(0, untilMs - now));
    const auto action = RecordingSourceFailurePolicy{}.action(source);
    if (action == RecordingSourceFailureAction::continueMicOnly) {
        // The lane is given up before the first suspension, so other work that gets onto the actor
        // during the stop already finds it that way.
        needs_.systemAudio.giveUp();
        needs_.systemAudio.active = false;
        {
            auto stopping = needs_.sources.stopSystemAudio(nullptr);
            co_await std::move(stopping);
        }
        if (!isActiveAndNotCancelled(g)) co_return;
        {
            auto logging =
                needs_.logger->warn("recording-engine:system-audio:disabled-for-session",
                                    observability::LogMetadata{{"reason", reason.text()},
                                                               {"source", "system"},
                                                               {"trigger", capture::restartTrigger(reason.text())},
                                                               {"action", std::string(rawValue(action))},
                                                               {"cooldownMs", cooldown}});
            co_await std::move(logging);
        }
        {
            auto telling = tellCondition(needs_.systemAudio, RecordingSourceCondition::ended, g);
            co_await std::move(telling);
        }
        // Telling the handler suspends, so the message is held back if the capture ended in the
        // meantime.
        if (!isActiveAndNotCancelled(g)) co_return;
        auto publishing = publishDegradedMessage(
            support::norvalis_l10n::string("native.capture.system_audio_failed_microphone_continues"), g);
        co_await std::move(publishing);
        co_return;
    }
    // Only the microphone is stopped. The recording itself is not ended from here, and the message
    // published below tells the user about it.
    needs_.microphone.giveUp();
    if (auto microphone = needs_.microphone.capture) {
        auto stopping = microphone->stop();
        co_await std::move(stopping);
    }
    if (!isActiveAndNotCancelled(g)) co_return;
    {
        auto logging = needs_.logger->warn(
            "recording-engine:microphone:restart:terminal",
            observability::LogMetadata{
                {"reason", reason.text()}, {"action", std::string(rawValue(action))}, {"cooldownMs", cooldown}});
        co_await std::move(logging);
    }
    {
        auto telling = tellCondition(needs_.microphone, RecordingSourceCondition::ended, g);
        co_await std::move(telling);
    }
    if (!isActiveAndNotCancelled(g)) co_return;
    auto publishing =
        publishDegradedMessage(support::norvalis_l10n::string("native.capture.microphone_failed_stop_to_finalize"), g);
    co_await std::move(publishing);
}

// Publishes the degraded state first and the text second. Without an event bus both steps are
// skipped.
runtime::Async<void> SourceSupervision::publishDegradedMessage(std::string message, std::uint64_t generation) {
    assert(needs_.actor.isCurrent());
    const std::uint64_t g = generation;
    if (!needs_.generations.isCaptureCurrent(g) || !needs_.recording.context) co_return;
    // Copied before anything suspends, since the recording's context may be replaced or cleared
    // while the state is being published.
    const RecordingStartContext context = *needs_.recording.context;
    if (needs_.eventBus) {
        RecordingRuntimeState state;
        state.status = RecordingRuntimeStatus::degraded;
        state.meetingID = context.meetingID;
        state.sessionID = context.sessionID;
        state.message = message;
        auto publishing = needs_.eventBus->publishState(std::move(state));
        co_await std::move(publishing);
    }
    // Publishing the state may have suspended, so a message for a capture that is no longer
    // current is dropped. The text was copied into the state above and can be moved here.
    if (needs_.generations.isCaptureCurrent(g) && !runtime::isCancelled() && needs_.eventBus) {
        auto publishing = needs_.eventBus->publishMessage(std::move(message));
        co_await std::move(publishing);
    }
}

}  // namespace capture

}  // namespace norvalis::app::recording_engine
