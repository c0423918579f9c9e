// The recording engine's care for its sources while a recording runs: the
// stall watchdog, restarts behind per-source circuit breakers, the reaction to
// the system-audio helper's exits and health reports, the failure policy of a
// source that keeps failing, and the source-health transitions.

#include <algorithm>
#include <chrono>
#include <utility>

#include "caller_handlers.hpp"
#include "norvalis/app/capture_platform/default_recording_engine.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "source_restarts.hpp"

namespace norvalis::app {

namespace {

// A stalled source waits 120 ms before its restart, a helper exit or a low sample rate 350 ms, and
// a restart that follows directly on another operation 2000 ms.
constexpr std::int64_t stallRestartDelayMs = 120;
constexpr std::int64_t failureRestartDelayMs = 350;
constexpr std::int64_t followUpRestartDelayMs = 2000;
constexpr std::int64_t circuitBlockedLogIntervalMs = 15000;

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The order of the tests decides. "restart-failed:stall-detected" still gives "source-stall",
// while "restart-failed:unexpected-exit:resume" does not start with "unexpected-exit" and gives
// "restart-failed". A health reason matches none of them and gives "requested".
std::string DefaultRecordingEngine::restartTrigger(std::string_view reason) {
    if (reason.find("stall-detected") != std::string_view::npos) return "source-stall";
    if (reason.starts_with("unexpected-exit")) return "unexpected-exit";
    if (reason.find("restart-failed") != std::string_view::npos) return "restart-failed";
    return "requested";
}

// The answer also depends on the calling task: a cancelled restart operation gets false here even
// while its generation is still being captured. Callers ask again after an await, since a stop or
// pause may have run meanwhile.
bool DefaultRecordingEngine::isActiveAndNotCancelled(std::uint64_t generation) const {
    return generations_->isActiveCapture(generation) && !rt::isCancelled();
}

// ---------------------------------------------------------------------------
// Cancel and drain

std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> DefaultRecordingEngine::cancelSourceTasks() {
    // The lanes keep their tasks until the operations finish.
    if (microphone_->restartTask) microphone_->restartTask->cancel();
    if (systemAudio_->restartTask) systemAudio_->restartTask->cancel();
    // The returned signals let the caller wait for operations that are still unwinding, as
    // pauseOnActor does.
    return restarts_->cancelAll();
}

// True means that all operations ended, which includes the case of nothing to wait for. False
// means that the drain timeout ran out first; this is logged, and the operations may still be
// running.
rt::Async<bool> DefaultRecordingEngine::awaitSourceRestartCompletions(
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> signals) {
    if (signals.empty()) co_return true;
    auto waiting = waitForCompletionSignals(std::move(signals), cancellationDrainTimeoutNs_);
    const bool finished = co_await std::move(waiting);
    if (!finished) logDrainTimeout("source-restart");
    co_return finished;
}

// ---------------------------------------------------------------------------
// Watchdog

void DefaultRecordingEngine::startSourceWatchdog(std::uint64_t generation) {
    // The loop gets a weak pointer and the generation it was started for, so a tick that outlives
    // its capture finds the generation inactive and does nothing.
    restarts_->setWatchdog(
        rt::spawn(services_.actors, sourceWatchdogLoop(weak_from_this(), sourceWatchdogIntervalNs_, generation)));
}

// Returns false if the engine is gone, which ends the loop just as an interrupted sleep does.
rt::Async<bool> DefaultRecordingEngine::watchdogSleep(std::weak_ptr<DefaultRecordingEngine> weak,
                                                      std::uint64_t intervalNs) {
    // Declared outside the block so that the sleep can be awaited after the strong pointer, needed
    // only to reach the clock, has been released.
    std::optional<rt::Async<bool>> sleeping;
    {
        auto engine = weak.lock();
        if (!engine) co_return false;
        sleeping.emplace(engine->services_.clock->sleepFor(std::chrono::nanoseconds(intervalNs)));
    }
    co_return co_await std::move(*sleeping);
}

rt::Async<void> DefaultRecordingEngine::sourceWatchdogLoop(std::weak_ptr<DefaultRecordingEngine> weak,
                                                           std::uint64_t intervalNs, std::uint64_t generation) {
    // Neither the engine nor its clock is held while the watchdog sleeps, so
    // that an engine dropped without a stop is not kept alive by it.
    while (!rt::isCancelled()) {
        auto sleeping = watchdogSleep(weak, intervalNs);
        const bool slept = co_await std::move(sleeping);
        if (!slept || rt::isCancelled()) co_return;
        // Locked again for a single tick. The pointer goes out of scope at the end of the round,
        // before the next sleep begins.
        auto engine = weak.lock();
        if (!engine) co_return;
        auto ticking = engine->isolated(&DefaultRecordingEngine::runSourceWatchdogTick, generation);
        co_await std::move(ticking);
    }
}

// The microphone is dealt with first, then the health state, then system audio. Each step can
// suspend, so the generation is checked again before the next one.
rt::Async<void> DefaultRecordingEngine::runSourceWatchdogTick(std::uint64_t generation) {
    const std::uint64_t g = generation;
    if (!isActiveAndNotCancelled(g)) co_return;
    const std::int64_t now = nowMs();
    // The age runs from the last chunk. With a threshold of 3000 ms, say, and a last chunk at
    // 10000 ms, a tick at 13000 ms gives 3000 and already counts as a stall, as the comparison
    // includes the threshold.
    const std::int64_t micAge = now - microphone_->lastChunkAtMs;
    bool micStalled = false;
    if (config_.enableMicrophone) {
        // Keeps the longest stall seen so far. The zero stops a negative age, from a chunk stamped
        // later than this tick's clock reading, from being recorded.
        metrics_->counters().maxMicStallMs = std::max({std::int64_t{0}, metrics_->counters().maxMicStallMs, micAge});
        micStalled = micAge >= sourceStallThresholdMs_;
        // A restart task in the lane means that one is already waiting or running, so the stall is
        // left to it.
        if (micStalled && !microphone_->restartTask) {
            if (!isActiveAndNotCancelled(g)) co_return;
            auto scheduling = scheduleMicrophoneRestart(stallRestartDelayMs, "stall-detected", micAge, g);
            co_await std::move(scheduling);
            if (!isActiveAndNotCancelled(g)) co_return;
        }
    }
    // While system audio is inactive, as during its own restart, the age stays 0 and it is not
    // counted as stalled.
    std::int64_t systemAge = 0;
    bool systemStalled = false;
    if (config_.enableSystemAudio && systemAudioActive_) {
        systemAge = now - systemAudio_->lastChunkAtMs;
        metrics_->counters().maxSystemStallMs =
            std::max({std::int64_t{0}, metrics_->counters().maxSystemStallMs, systemAge});
        systemStalled = systemAge >= sourceStallThresholdMs_;
    }
    {
        auto evaluating = evaluateSourceHealth(micStalled, systemStalled, micAge, systemAge);
        co_await std::move(evaluating);
        if (!isActiveAndNotCancelled(g)) co_return;
    }
    // The active flag and the restart task are read again because an exit or health report may
    // have changed them during the awaits above. The age is still the one measured at the start of
    // the tick.
    if (config_.enableSystemAudio && systemAudioActive_ && systemAge >= sourceStallThresholdMs_ &&
        !systemAudio_->restartTask && isActiveAndNotCancelled(g)) {
        auto scheduling = scheduleSystemAudioRestart(stallRestartDelayMs, "stall-detected", systemAge, g);
        co_await std::move(scheduling);
    }
}

rt::Async<void> DefaultRecordingEngine::evaluateSourceHealth(bool micStalled, bool systemStalled, std::int64_t micAge,
                                                             std::int64_t systemAge) {
    // A value comes back only when the health state changes, so a stall that lasts over many ticks
    // does not add a log line for each of them.
    const auto transition = restarts_->observeHealth(micStalled, systemStalled);
    if (!transition) co_return;
    const auto level = *transition == SourceHealthState::degraded ? LogLevel::warn : LogLevel::info;
    auto logging = logger_->log(level, "recording-engine:source-health:transition",
                                LogMetadata{{"state", std::string(rawValue(*transition))},
                                            {"micStallMs", std::to_string(std::max<std::int64_t>(0, micAge))},
                                            {"systemStallMs", std::to_string(std::max<std::int64_t>(0, systemAge))},
                                            {"systemAudioActive", flag(systemAudioActive_)},
                                            {"micStalled", flag(micStalled)},
                                            {"systemStalled", flag(systemStalled)}});
    co_await std::move(logging);
}

// ---------------------------------------------------------------------------
// Scheduling restarts

rt::Async<void> DefaultRecordingEngine::logRestartCircuitBlocked(std::string sourceName, std::string reason,
                                                                 std::int64_t untilMs, std::int64_t now) {
    // Any name other than "microphone" selects the system-audio lane, so the two callers' strings
    // have to stay as they are.
    std::int64_t& lastLogged =
        sourceName == "microphone" ? microphone_->lastCircuitBlockedLogAtMs : systemAudio_->lastCircuitBlockedLogAtMs;
    // After a warning at 40000 ms, a call at 54999 ms stays silent and one at 55000 ms logs again.
    // The time is stored before the await, so that a call coming in during the logging is held
    // back too.
    if (now - lastLogged < circuitBlockedLogIntervalMs) co_return;
    lastLogged = now;
    auto logging = logger_->warn("recording-engine:" + sourceName + ":restart:circuit-blocked",
                                 LogMetadata{{"reason", std::move(reason)},
                                             {"cooldownMs", std::to_string(std::max<std::int64_t>(0, untilMs - now))}});
    co_await std::move(logging);
}

// Asks the lane's circuit breaker, which has three answers: blocked ends in a throttled warning,
// opened gives up on the source through the failure policy, and anything else launches the
// restart.
rt::Async<void> DefaultRecordingEngine::scheduleSystemAudioRestart(std::int64_t delayMs, std::string reason,
                                                                   std::optional<std::int64_t> stalledMs,
                                                                   std::uint64_t generation) {
    const std::uint64_t g = generation;
    // These tests come before recordAttempt, so a request turned away here does not use up an
    // attempt in the breaker's window.
    if (!isActiveAndNotCancelled(g) || systemAudio_->restartTerminalForSession || systemAudio_->restartTask) co_return;
    const std::int64_t now = nowMs();
    const auto decision = systemAudio_->restartCircuit.recordAttempt(now);
    if (const auto* blocked = std::get_if<RestartCircuitBreakerDecision::blocked>(&decision.value)) {
        auto logging = logRestartCircuitBlocked("system-audio", reason, blocked->untilMs, now);
        co_await std::move(logging);
        co_return;
    }
    // This very attempt was the one too many. It launches nothing, and the failure policy decides
    // what becomes of the source.
    if (const auto* opened = std::get_if<RestartCircuitBreakerDecision::opened>(&decision.value)) {
        const std::int64_t untilMs = opened->untilMs;
        {
            auto logging = logger_->warn(
                "recording-engine:system-audio:restart:circuit-open",
                LogMetadata{{"reason", reason},
                            {"source", "system"},
                            {"trigger", restartTrigger(reason)},
                            {"attempts", std::to_string(systemAudio_->restartCircuit.attemptsInWindow)},
                            {"cooldownMs", std::to_string(std::max<std::int64_t>(0, untilMs - now))}});
            co_await std::move(logging);
        }
        // The warning above suspended, and the policy must not shut down a source for a capture
        // that has ended in the meantime.
        if (isActiveAndNotCancelled(g)) {
            auto applying = applySourceFailurePolicy(RecordingSource::systemAudio, reason, untilMs, now, g);
            co_await std::move(applying);
        }
        co_return;
    }
    // On this path nothing has suspended since the guard, so no other restart can have taken the
    // lane.
    launchSourceRestart(RecordingSource::systemAudio, delayMs, std::move(reason), stalledMs, g);
}

rt::Async<void> DefaultRecordingEngine::scheduleMicrophoneRestart(std::int64_t delayMs, std::string reason,
                                                                  std::optional<std::int64_t> stalledMs,
                                                                  std::uint64_t generation) {
    const std::uint64_t g = generation;
    // The watchdog already looks at enableMicrophone, but follow-up restarts come here directly,
    // so it is tested here as well.
    if (!isActiveAndNotCancelled(g) || !config_.enableMicrophone || microphone_->restartTerminalForSession ||
        microphone_->restartTask) {
        co_return;
    }
    const std::int64_t now = nowMs();
    // From here the steps match those for system audio, with the microphone's own breaker.
    // Attempts of one source do not count against the other.
    const auto decision = microphone_->restartCircuit.recordAttempt(now);
    if (const auto* blocked = std::get_if<RestartCircuitBreakerDecision::blocked>(&decision.value)) {
        auto logging = logRestartCircuitBlocked("microphone", reason, blocked->untilMs, now);
        co_await std::move(logging);
        co_return;
    }
    if (const auto* opened = std::get_if<RestartCircuitBreakerDecision::opened>(&decision.value)) {
        const std::int64_t untilMs = opened->untilMs;
        {
            auto logging = logger_->warn(
                "recording-engine:microphone:restart:circuit-open",
                LogMetadata{{"reason", reason},
                            {"attempts", std::to_string(microphone_->restartCircuit.attemptsInWindow)},
                            {"cooldownMs", std::to_string(std::max<std::int64_t>(0, untilMs - now))}});
            co_await std::move(logging);
        }
        if (isActiveAndNotCancelled(g)) {
            auto applying = applySourceFailurePolicy(RecordingSource::microphone, reason, untilMs, now, g);
            co_await std::move(applying);
        }
        co_return;
    }
    // As with system audio, the allowed path reaches this call without an await, which keeps the
    // lane to a single restart.
    launchSourceRestart(RecordingSource::microphone, delayMs, std::move(reason), stalledMs, g);
}

void DefaultRecordingEngine::finishSourceRestartOperation(std::uint64_t operationID,
                                                          std::optional<std::uint64_t>& ownerID,
                                                          std::optional<rt::Task<void>>& ownerTask) {
    restarts_->finish(operationID);
    // The lane is cleared only if it still belongs to this operation. If operation 4 ends while
    // the lane already holds 5, the task of 5 stays in place and only the registry entry of 4 is
    // finished.
    if (ownerID == operationID) {
        ownerID.reset();
        ownerTask.reset();
    }
}

// ---------------------------------------------------------------------------
// Restart operations

void DefaultRecordingEngine::launchSourceRestart(RecordingSource source, std::int64_t delayMs, std::string reason,
                                                 std::optional<std::int64_t> stalledMs, std::uint64_t generation) {
    if (callbackTracker_) callbackTracker_->advanceRevision();
    const std::uint64_t id = restarts_->nextOperationID();
    auto completion = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    // The lambda captures nothing and takes all it needs as parameters, because those are kept in
    // the coroutine frame. Captures would belong to the lambda object, which is gone once this
    // function returns, while the task runs on.
    auto sourceRestartTask = [](std::weak_ptr<DefaultRecordingEngine> weak, RecordingSource source,
                                std::shared_ptr<DefaultRecordingEngineCompletionSignal> completion,
                                std::uint64_t operationID, std::int64_t delayMs, std::string reason,
                                std::optional<std::int64_t> stalledMs, std::uint64_t generation) -> rt::Async<void> {
        // The strong pointer keeps the engine alive for the length of the operation. An engine
        // that is already gone means there is nothing to restart.
        if (auto engine = weak.lock()) {
            if (source == RecordingSource::systemAudio) {
                auto running = engine->isolated(&DefaultRecordingEngine::runSystemAudioRestartOperation, operationID,
                                                delayMs, std::move(reason), stalledMs, generation);
                co_await std::move(running);
            } else {
                auto running = engine->isolated(&DefaultRecordingEngine::runMicrophoneRestartOperation, operationID,
                                                delayMs, std::move(reason), stalledMs, generation);
                co_await std::move(running);
            }
        }
        // Reached without an engine too, so that whoever waits for the signal is not left to run
        // into the drain timeout.
        completion->finish();
    };
    auto task = rt::spawn(services_.actors, sourceRestartTask(weak_from_this(), source, completion, id, delayMs,
                                                              std::move(reason), stalledMs, generation));
    // The task and its ID go into the lane together, since finishSourceRestartOperation compares
    // the ID before it clears the task. Lane and registry are filled without a suspension in
    // between.
    const bool system = source == RecordingSource::systemAudio;
    (system ? systemAudio_->restartTask : microphone_->restartTask) = task;
    (system ? systemAudio_->restartOperationID : microphone_->restartOperationID) = id;
    restarts_->add(id, capture::RestartOperation{task, completion});
}

// Gives both sources a fresh start. The terminal marks are lifted as well, so a source given up
// before a pause is supervised and restarted again after the resume.
void DefaultRecordingEngine::resetSourceSupervision(std::int64_t now) {
    // The present time stands in for a first chunk, so a source has the full stall threshold to
    // deliver before the watchdog acts.
    microphone_->lastChunkAtMs = now;
    systemAudio_->lastChunkAtMs = now;
    microphone_->lastFallbackLogAtMs = 0;
    systemAudio_->lastFallbackLogAtMs = 0;
    restarts_->resetSupervision();
    microphone_->restartCircuit.reset();
    systemAudio_->restartCircuit.reset();
    microphone_->lastCircuitBlockedLogAtMs = 0;
    systemAudio_->lastCircuitBlockedLogAtMs = 0;
    microphone_->restartTerminalForSession = false;
    systemAudio_->restartTerminalForSession = false;
}

// The phase is told only while the capture is active and the calling task is not cancelled. A
// handler can therefore hear of a start without a matching finish when a stop or pause cuts the
// restart short.
rt::Async<void> DefaultRecordingEngine::tellRestartPhase(RecordingAudioSource source, RecordingSourceRestartPhase phase,
                                                         std::uint64_t generation) {
    if (!isActiveAndNotCancelled(generation) || !handlers_->captureDiscontinuity || !*handlers_->captureDiscontinuity) co_return;
    // A copy, so that the handler being awaited outlives a change of the registered one.
    auto handler = *handlers_->captureDiscontinuity;
    auto telling = handler(source, phase);
    co_await std::move(telling);
}

// Mind the sense of the result: true means that the wait was cancelled and the restart must not go
// on. A delay of 0 skips the clock altogether.
rt::Async<bool> DefaultRecordingEngine::waitRestartDelay(std::int64_t delayMs) {
    if (rt::isCancelled()) co_return true;
    if (delayMs == 0) co_return false;
    auto sleeping = services_.clock->sleepFor(std::chrono::milliseconds(delayMs));
    const bool slept = co_await std::move(sleeping);
    co_return !slept || rt::isCancelled();
}

// Runs one restart from beginning to end: announce it, wait, restart, announce the end, free the
// lane, and then schedule at most one follow-up.
rt::Async<void> DefaultRecordingEngine::runSystemAudioRestartOperation(std::uint64_t operationID, std::int64_t delayMs,
                                                                       std::string reason,
                                                                       std::optional<std::int64_t> stalledMs,
                                                                       std::uint64_t generation) {
    const std::uint64_t g = generation;
    auto tellingStarting = tellRestartPhase(RecordingAudioSource::systemAudio, RecordingSourceRestartPhase::starting, g);
    co_await std::move(tellingStarting);
    // The stall length is passed only by the watchdog. Exits, health reports and follow-ups bring
    // none and so log no stall here.
    if (stalledMs && isActiveAndNotCancelled(g)) {
        auto logging = logger_->warn("recording-engine:system-audio:stall-detected",
                                     LogMetadata{{"stalledMs", std::to_string(*stalledMs)},
                                                 {"source", "system"},
                                                 {"trigger", restartTrigger(reason)}});
        co_await std::move(logging);
    }
    auto waiting = waitRestartDelay(delayMs);
    const bool cancelled = co_await std::move(waiting);
    // Stays empty after a cancelled wait, a successful restart or a capture that has ended. A
    // failed start fills it with the reason for the next try.
    std::optional<std::string> followUp;
    if (!cancelled) {
        auto restarting = restartSystemAudio(reason, g);
        followUp = co_await std::move(restarting);
    }
    auto tellingFinished = tellRestartPhase(RecordingAudioSource::systemAudio, RecordingSourceRestartPhase::finished, g);
    co_await std::move(tellingFinished);
    // The lane has to be free before the follow-up below, because scheduleSystemAudioRestart
    // returns at once while a restart task is set.
    finishSourceRestartOperation(operationID, systemAudio_->restartOperationID, systemAudio_->restartTask);

    // The deferred reason is taken out even if this restart failed and brings a reason of its own.
    // The failure then wins and the deferred one is dropped, as one more restart answers both.
    std::optional<std::string> pending = restarts_->takeDeferredUntilCurrentEnds(g);
    std::optional<std::string> next = followUp ? std::move(followUp) : std::move(pending);
    if (!next || !isActiveAndNotCancelled(g)) co_return;
    // The follow-up goes through the circuit breaker like any other request, so a source that
    // keeps failing in the end opens the circuit instead of restarting without end.
    auto scheduling = scheduleSystemAudioRestart(followUpRestartDelayMs, std::move(*next), std::nullopt, g);
    co_await std::move(scheduling);
}

// The same course as for system audio, but without a deferred reason: those come from the exit and
// health reports of the system-audio helper.
rt::Async<void> DefaultRecordingEngine::runMicrophoneRestartOperation(std::uint64_t operationID, std::int64_t delayMs,
                                                                      std::string reason,
                                                                      std::optional<std::int64_t> stalledMs,
                                                                      std::uint64_t generation) {
    const std::uint64_t g = generation;
    auto tellingStarting = tellRestartPhase(RecordingAudioSource::microphone, RecordingSourceRestartPhase::starting, g);
    co_await std::move(tellingStarting);
    if (stalledMs && isActiveAndNotCancelled(g)) {
        auto logging = logger_->warn("recording-engine:microphone:stall-detected",
                                     LogMetadata{{"stalledMs", std::to_string(*stalledMs)}});
        co_await std::move(logging);
    }
    auto waiting = waitRestartDelay(delayMs);
    const bool cancelled = co_await std::move(waiting);
    std::optional<std::string> followUp;
    if (!cancelled) {
        auto restarting = restartMicrophone(reason, g);
        followUp = co_await std::move(restarting);
    }
    auto tellingFinished = tellRestartPhase(RecordingAudioSource::microphone, RecordingSourceRestartPhase::finished, g);
    co_await std::move(tellingFinished);
    // Frees the lane first here too, or the follow-up would be turned away by this operation's own
    // task.
    finishSourceRestartOperation(operationID, microphone_->restartOperationID, microphone_->restartTask);
    if (!followUp || !isActiveAndNotCancelled(g)) co_return;
    auto scheduling = scheduleMicrophoneRestart(followUpRestartDelayMs, std::move(*followUp), std::nullopt, g);
    co_await std::move(scheduling);
}

// Returns the reason for another try, or nothing if none is wanted, be it after success or because
// the capture is over. The same capture object is stopped and started again, unlike in a resume,
// which makes a new one.
rt::Async<std::optional<std::string>> DefaultRecordingEngine::restartSystemAudio(std::string reason,
                                                                                  std::uint64_t generation) {
    const std::uint64_t g = generation;
    if (!isActiveAndNotCancelled(g)) co_return std::nullopt;
    auto source = systemAudio_->capture;
    metrics_->counters().systemRestartAttempts += 1;
    const std::string trigger = restartTrigger(reason);
    {
        auto logging = logger_->warn("recording-engine:system-audio:restart",
                                     LogMetadata{{"reason", reason}, {"source", "system"}, {"trigger", trigger}});
        co_await std::move(logging);
    }
    if (!isActiveAndNotCancelled(g)) co_return std::nullopt;
    // Cleared before the stop, so that the watchdog does not take the silence of the restart for a
    // stall and health reports are ignored.
    systemAudioActive_ = false;
    {
        auto stopping = stopSystemAudio(source);
        co_await std::move(stopping);
    }
    // The tracker and the token are looked up after the stop, since the engine may have changed or
    // dropped them while it was awaited.
    if (!isActiveAndNotCancelled(g) || !callbackTracker_ || !callbackGenerationToken_) co_return std::nullopt;
    auto starting = startSystemAudio(reason, g, callbackTracker_, callbackGenerationToken_, source);
    auto started = co_await std::move(starting);
    if (!started) {
        auto logging = logger_->warn("recording-engine:system-audio:restart:failed",
                                     LogMetadata{{"reason", reason},
                                                 {"source", "system"},
                                                 {"trigger", trigger},
                                                 {"error", describeRecordingEngineFailure(started.error())}});
        co_await std::move(logging);
        // The prefix piles up with repeated failures: "stall-detected" becomes
        // "restart-failed:stall-detected" and then "restart-failed:restart-failed:stall-detected".
        // restartTrigger still reports that as "source-stall".
        co_return "restart-failed:" + reason;
    }
    if (!isActiveAndNotCancelled(g)) {
        // The capture moved on while the source started again.
        if (source) {
            auto stopping = source->stop();
            co_await std::move(stopping);
        }
        co_return std::nullopt;
    }
    auto logging = logger_->info("recording-engine:system-audio:restart:ok",
                                 LogMetadata{{"reason", reason}, {"source", "system"}, {"trigger", trigger}});
    co_await std::move(logging);
    co_return std::nullopt;
}

// Like restartSystemAudio, it returns a reason for another try or nothing. It has an extra way out
// for a microphone that has recovered by itself.
rt::Async<std::optional<std::string>> DefaultRecordingEngine::restartMicrophone(std::string reason,
                                                                                 std::uint64_t generation) {
    const std::uint64_t g = generation;
    if (!isActiveAndNotCancelled(g)) co_return std::nullopt;
    auto source = microphone_->capture;
    {
        auto logging = logger_->warn("recording-engine:microphone:restart", LogMetadata{{"reason", reason}});
        co_await std::move(logging);
    }
    if (!isActiveAndNotCancelled(g)) co_return std::nullopt;
    // A microphone that delivered again while the restart waited is left alone.
    if (reason == "stall-detected" && nowMs() - microphone_->lastChunkAtMs < sourceStallThresholdMs_) co_return std::nullopt;
    // Counted after the recovery check, so a restart that proved needless does not show up as an
    // attempt. A follow-up reason such as "restart-failed:stall-detected" is not equal to
    // "stall-detected" and skips that check.
    metrics_->counters().microphoneRestartAttempts += 1;
    if (source) {
        auto stopping = source->stop();
        co_await std::move(stopping);
    }
    if (!isActiveAndNotCancelled(g) || !callbackTracker_ || !source) co_return std::nullopt;
    auto starting = startMicrophone(reason, g, callbackTracker_, source);
    auto started = co_await std::move(starting);
    if (!started) {
        // A start that failed while a stop or pause was taking over is not counted as a microphone
        // failure and asks for no further try.
        if (!isActiveAndNotCancelled(g)) co_return std::nullopt;
        metrics_->counters().microphoneRestartFailures += 1;
        auto logging =
            logger_->warn("recording-engine:microphone:restart:failed",
                          LogMetadata{{"reason", reason}, {"error", describeCaptureSourceFailure(started.error())}});
        co_await std::move(logging);
        co_return "restart-failed:" + reason;
    }
    // The stop or pause may have passed this source before it was started again, so it is stopped
    // once more here and not left recording.
    if (!isActiveAndNotCancelled(g)) {
        auto stopping = source->stop();
        co_await std::move(stopping);
        co_return std::nullopt;
    }
    auto logging = logger_->info("recording-engine:microphone:restart:ok", LogMetadata{{"reason", reason}});
    co_await std::move(logging);
    co_return std::nullopt;
}

// ---------------------------------------------------------------------------
// Source failures

bool DefaultRecordingEngine::isCallbackAcceptedSystemEvent(
    std::uint64_t generation, const std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken>& token) const {
    // A report is refused while its generation is pausing or draining. The token is compared by
    // identity, so a late report from an instance that has since been replaced does not touch the
    // new one.
    return generations_->acceptsCallbacks(generation) && generations_->pausing() != generation &&
           generations_->draining() != generation && token && systemAudioInstanceToken_ == token;
}

// Reacts to reports that the helper delivers too low a sample rate. The restart is scheduled now,
// or put off until the startup or the running restart is over.
rt::Async<void> DefaultRecordingEngine::handleSystemAudioHealthEvent(
    int lowRateStreak, std::string startSource, std::uint64_t generation,
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) {
    const std::uint64_t g = generation;
    if (!isCallbackAcceptedSystemEvent(g, token) || !token->isValid() || !systemAudioActive_) co_return;
    // Every accepted report is counted, but a streak of 1 ends below. It takes a streak of 2 or
    // more to lead to a restart.
    metrics_->counters().lowEffectiveSampleRateEvents += 1;
    if (lowRateStreak < 2) co_return;
    const std::int64_t now = nowMs();
    if (!restarts_->healthRestartAllowed(now)) co_return;
    // With the source marked inactive, further health reports end at the guard above and the
    // watchdog does not add a stall restart for the same trouble.
    systemAudioActive_ = false;
    restarts_->noteHealthRestart(now);
    std::string reason = "health-low-effective-sample-rate:" + startSource;
    // During startup the restart is only noted for the time after the start, so that it does not
    // run into the start still under way.
    if (generations_->startup() == g) {
        restarts_->deferUntilStarted(g, std::move(reason));
        co_return;
    }
    // runSystemAudioRestartOperation picks this reason up once it has freed the lane.
    if (systemAudio_->restartTask) {
        restarts_->deferUntilCurrentEnds(g, std::move(reason));
        co_return;
    }
    auto scheduling = scheduleSystemAudioRestart(failureRestartDelayMs, std::move(reason), std::nullopt, g);
    co_await std::move(scheduling);
}

// Deals with an exit of the helper that the engine did not ask for. An exit during startup is
// recorded for the start to report, a permission failure ends the restarts, and other exits lead
// to a restart.
rt::Async<void> DefaultRecordingEngine::handleSystemAudioExit(
    SystemAudioStreamExit exit, std::string startSource, std::uint64_t generation,
    DefaultRecordingEngineGenerationToken::State state,
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) {
    const std::uint64_t g = generation;
    // The first report of an instance consumes its token; a second one for
    // the same start finds it spent.
    if (!isCallbackAcceptedSystemEvent(g, token) || !token->invalidate()) co_return;
    systemAudioInstanceToken_.reset();
    metrics_->counters().systemUnexpectedExits += 1;
    systemAudioActive_ = false;

    bool wasActive = false;
    if (state == DefaultRecordingEngineGenerationToken::State::startup) {
        const auto failure = systemAudioExitError(exit, "startup");
        // Only a NorvalisError is recorded here; the retryable kind of startup failure is passed
        // over. Since wasActive stays false, no restart is scheduled on this path.
        if (const auto* error = std::get_if<NorvalisError>(&failure)) generations_->recordStartupFailure(g, *error);
    } else {
        wasActive = true;
    }
    const bool authorization = exit.failureKind == SystemAudioFailureKind::authorizationOrDeviceAccess;
    if (authorization) {
        // Another start would meet the same missing access, so the lane is closed until
        // resetSourceSupervision runs again. The running restart is cancelled and deferred reasons
        // are dropped, as either could otherwise bring a further try.
        systemAudio_->restartTerminalForSession = true;
        if (systemAudio_->restartTask) systemAudio_->restartTask->cancel();
        restarts_->forgetDeferred();
        if (handlers_->systemAudioPermissionDenied && *handlers_->systemAudioPermissionDenied) {
            auto denied = *handlers_->systemAudioPermissionDenied;
            auto telling = denied();
            co_await std::move(telling);
        }
    }
    {
        auto logging = logger_->warn("recording-engine:system-audio:unexpected-exit",
                                     LogMetadata{{"code", std::to_string(exit.code)}, {"reason", startSource}});
        co_await std::move(logging);
    }
    // Asked again because the permission handler and the logging suspend. An exit during startup
    // ends here, after it has been counted and logged.
    if (!wasActive || !generations_->acceptsCallbacks(g)) co_return;
    if (authorization) {
        auto publishing =
            publishDegradedMessage(NorvalisL10n::string("permissions.system_audio.setup_needed_status"), g, false);
        co_await std::move(publishing);
        co_return;
    }
    // The start's own reason is appended, so a helper started by a resume gives
    // "unexpected-exit:resume", which restartTrigger maps to "unexpected-exit".
    std::string reason = "unexpected-exit:" + startSource;
    // A restart already in the lane is not doubled; the exit is kept and looked at when that one
    // ends.
    if (systemAudio_->restartTask) {
        restarts_->deferUntilCurrentEnds(g, std::move(reason));
        co_return;
    }
    auto scheduling = scheduleSystemAudioRestart(failureRestartDelayMs, std::move(reason), std::nullopt, g);
    co_await std::move(scheduling);
}

// Called once a source's circuit has opened. The policy's action decides whether system audio is
// given up while the microphone goes on, or the microphone itself is given up.
rt::Async<void> DefaultRecordingEngine::applySourceFailurePolicy(RecordingSource source, std::string reason,
                                                                 std::int64_t untilMs, std::int64_t now,
                                                                 std::uint64_t generation) {
    const std::uint64_t g = generation;
    if (!isActiveAndNotCancelled(g)) co_return;
    const std::string cooldown = std::to_string(std::max<std::int64_t>(0, untilMs - now));
    const auto action = RecordingSourceFailurePolicy{}.action(source);
    if (action == RecordingSourceFailureAction::continueMicOnly) {
        // Set before the first await, so that an exit report or a watchdog tick in between cannot
        // schedule another restart.
        systemAudio_->restartTerminalForSession = true;
        // When this is reached through the follow-up of a restart operation, that operation has
        // already cleared its lane, so it does not cancel itself here.
        if (systemAudio_->restartTask) systemAudio_->restartTask->cancel();
        systemAudioActive_ = false;
        {
            auto stopping = stopSystemAudio(nullptr);
            co_await std::move(stopping);
        }
        if (!isActiveAndNotCancelled(g)) co_return;
        {
            auto logging = logger_->warn("recording-engine:system-audio:disabled-for-session",
                                         LogMetadata{{"reason", reason},
                                                     {"source", "system"},
                                                     {"trigger", restartTrigger(reason)},
                                                     {"action", std::string(rawValue(action))},
                                                     {"cooldownMs", cooldown}});
            co_await std::move(logging);
        }
        if (!isActiveAndNotCancelled(g)) co_return;
        auto publishing = publishDegradedMessage(
            NorvalisL10n::string("native.capture.system_audio_failed_microphone_continues"), g, false);
        co_await std::move(publishing);
        co_return;
    }
    // The microphone is stopped and kept from restarting, but the recording is not ended here: the
    // generation and system audio stay as they are, and the message tells the user what happened.
    microphone_->restartTerminalForSession = true;
    if (microphone_->restartTask) microphone_->restartTask->cancel();
    if (auto microphone = microphone_->capture) {
        auto stopping = microphone->stop();
        co_await std::move(stopping);
    }
    if (!isActiveAndNotCancelled(g)) co_return;
    {
        auto logging = logger_->warn(
            "recording-engine:microphone:restart:terminal",
            LogMetadata{{"reason", reason}, {"action", std::string(rawValue(action))}, {"cooldownMs", cooldown}});
        co_await std::move(logging);
    }
    // Each await above may have let a stop in, and a degraded message must not appear for a
    // recording that is already over.
    if (!isActiveAndNotCancelled(g)) co_return;
    auto publishing =
        publishDegradedMessage(NorvalisL10n::string("native.capture.microphone_failed_stop_to_finalize"), g, false);
    co_await std::move(publishing);
}

// Reports the trouble in two ways, first as a degraded runtime state and then as a message text.
// With persist set, the state goes through persistCaptureState instead of straight to the event
// bus.
rt::Async<void> DefaultRecordingEngine::publishDegradedMessage(std::string message, std::uint64_t generation,
                                                               bool persist) {
    const std::uint64_t g = generation;
    if (!generations_->isCaptureCurrent(g) || !activeContext_) co_return;
    // Copied, because the active context may be cleared or replaced while the publishing below is
    // awaited.
    const RecordingStartContext context = *activeContext_;
    if (persist) {
        auto persisting = persistCaptureState(message, context);
        co_await std::move(persisting);
    } else if (eventBus_) {
        RecordingRuntimeState state;
        state.status = RecordingRuntimeStatus::degraded;
        state.meetingID = context.meetingID;
        state.sessionID = context.sessionID;
        // Copied and not moved, since the same text is published as a message afterwards.
        state.message = message;
        auto publishing = eventBus_->publishState(std::move(state));
        co_await std::move(publishing);
    }
    // The state is out by now, but the capture may have ended while it was being published. The
    // message is then held back.
    if (generations_->isCaptureCurrent(g) && !rt::isCancelled() && eventBus_) {
        auto publishing = eventBus_->publishMessage(std::move(message));
        co_await std::move(publishing);
    }
}

// A registered handler takes the whole job and the event bus gets no state from here. Without a
// handler, the degraded state is published on the bus, and with neither of them nothing happens.
rt::Async<void> DefaultRecordingEngine::persistCaptureState(std::string message, RecordingStartContext context) {
    if (handlers_->capturePersistenceState && *handlers_->capturePersistenceState) {
        auto handler = *handlers_->capturePersistenceState;
        auto persisting = handler(std::optional<std::string>(std::move(message)));
        co_await std::move(persisting);
        co_return;
    }
    if (!eventBus_) co_return;
    RecordingRuntimeState state;
    state.status = RecordingRuntimeStatus::degraded;
    state.meetingID = context.meetingID;
    state.sessionID = context.sessionID;
    state.message = std::move(message);
    auto publishing = eventBus_->publishState(std::move(state));
    co_await std::move(publishing);
}

}  // namespace norvalis::app
