#pragma once

// The care for a recording's sources while it runs: the stall watchdog, the
// restarts of a lane behind its circuit breaker (one restart in flight per
// lane), the reaction to the system-audio helper's exits and health reports,
// to an audio route change, the failure policy of a lane that keeps failing,
// the source-health transitions and the degraded notices they publish, and
// what it tells the caller of a lane's condition (restarting, ended). It
// owns the restarts in flight and the route changes it was told of; it works
// the lanes and generations it is given, and restarts a lane's source through
// the lane sources below it, on the engine's actor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_actor.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/recording_capture_sources.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/recording_engine/recording_runtime_state.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "restart_reason.hpp"

namespace norvalis::app::recording_engine::capture {

class DrainWaits;
class Generations;
class Lane;
class LaneSources;
class SourceRestarts;
template <class Source>
class SourceLane;
struct CallerHandlers;
struct CurrentRecording;

class SourceSupervision {
public:
    struct Needs {
        const EngineActor& actor;
        // The pool its watchdog and restarts run on, and the clock they read.
        runtime::asio::any_io_executor actors;
        std::shared_ptr<ports::Clock> clock;
        std::shared_ptr<observability::Logger> logger;
        std::shared_ptr<RecordingRuntimeEventPublishing> eventBus;
        bool microphoneEnabled = false;
        bool systemAudioEnabled = false;
        std::int64_t stallThresholdMs = 0;
        std::uint64_t watchdogIntervalNs = 0;
        std::uint64_t cancellationDrainTimeoutNs = 0;
        Generations& generations;
        SourceLane<DefaultRecordingEngineMicrophoneCapture>& microphone;
        SourceLane<DefaultRecordingEngineSystemAudioCapture>& systemAudio;
        LaneSources& sources;
        const DrainWaits& drains;
        const CurrentRecording& recording;
        const CallerHandlers& handlers;
    };

    explicit SourceSupervision(Needs needs);
    ~SourceSupervision();

    SourceRestarts& restarts() { return *restarts_; }

    // A start or a resume supervises its new sources from `now` (fresh stall
    // clocks, health, breakers and terminal flags) and watches them.
    void resetSupervision(std::int64_t now);
    void startWatchdog(std::uint64_t generation);
    // Cancels the watchdog and every restart in flight (the lanes keep
    // their tasks until the operations finish); answers their completions.
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> cancelAll();
    // Waits for those completions within the cancellation drain time-out;
    // false (logged) when they did not all finish.
    runtime::Async<bool> awaitCompletions(
        std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> completions);

    // Restarts a lane behind its circuit breaker: refused while a restart
    // of the lane is in flight or the lane was given up; when the breaker
    // opens, the lane's failure policy applies instead.
    runtime::Async<void> scheduleRestart(Lane& lane, std::int64_t delayMs, RestartReason reason,
                                         std::optional<std::int64_t> stalledMs, std::uint64_t generation);
    // Logs a refused restart at most every 15000 ms per lane.
    runtime::Async<void> logRestartCircuitBlocked(Lane& lane, std::string reason, std::int64_t untilMs,
                                                  std::int64_t now);

    // An audio route change during a capture restarts the lane it concerns
    // (true: the system output); each one is recorded.
    runtime::Async<void> routeChanged(bool systemOutput);
    const std::vector<bool>& recordedRouteChanges() const { return recordedRouteChanges_; }

    // The system-audio helper's reports (entered by the callback tracker's
    // jobs, through the observer it registers with the lane sources).
    runtime::Async<void> handleSystemAudioHealthEvent(
        int lowRateStreak, std::string startSource, std::uint64_t generation,
        std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token);
    runtime::Async<void> handleSystemAudioExit(audio::SystemAudioStreamExit exit, std::string startSource,
                                               std::uint64_t generation,
                                               DefaultRecordingEngineGenerationToken::State state,
                                               std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token);

    // Publishes a degraded state and message for the current capture.
    runtime::Async<void> publishDegradedMessage(std::string message, std::uint64_t generation);

private:
    static runtime::Async<void> watchdogLoop(ActorEntry entry, SourceSupervision* self, std::uint64_t intervalNs,
                                             std::uint64_t generation);
    static runtime::Async<bool> watchdogSleep(const ActorEntry& entry, SourceSupervision* self,
                                              std::uint64_t intervalNs);
    runtime::Async<void> runWatchdogTick(std::uint64_t generation);
    runtime::Async<void> evaluateSourceHealth(bool micStalled, bool systemStalled, std::int64_t micAge,
                                              std::int64_t systemAge);
    // Starts the one restart operation of `lane` and records it as that
    // lane's operation in flight.
    void launchRestart(Lane& lane, std::int64_t delayMs, RestartReason reason, std::optional<std::int64_t> stalledMs,
                       std::uint64_t generation);
    runtime::Async<void> runRestartOperation(RecordingAudioSource lane, std::uint64_t operationID, std::int64_t delayMs,
                                             RestartReason reason, std::optional<std::int64_t> stalledMs,
                                             std::uint64_t generation);
    // The two steps every restart operation shares: telling the
    // discontinuity handler, and waiting out the restart delay (true when
    // cancelled).
    runtime::Async<void> tellRestartPhase(RecordingAudioSource source, RecordingSourceRestartPhase phase,
                                          std::uint64_t generation);
    runtime::Async<bool> waitRestartDelay(std::int64_t delayMs);
    // Tells the caller the lane's new condition, once per change, while
    // the capture is active.
    runtime::Async<void> tellCondition(Lane& lane, RecordingSourceCondition condition, std::uint64_t generation);
    // A lane's own restart; answers the reason of a follow-up restart when
    // this one failed.
    runtime::Async<std::optional<RestartReason>> restartSystemAudio(RestartReason reason, std::uint64_t generation);
    runtime::Async<std::optional<RestartReason>> restartMicrophone(RestartReason reason, std::uint64_t generation);
    runtime::Async<void> applySourceFailurePolicy(RecordingSource source, RestartReason reason, std::int64_t untilMs,
                                                  std::int64_t now, std::uint64_t generation);
    bool isCallbackAcceptedSystemEvent(
        std::uint64_t generation, const std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken>& token) const;
    bool isActiveAndNotCancelled(std::uint64_t generation) const;
    std::int64_t nowMs() const;
    Lane& laneOf(RecordingAudioSource kind);

    Needs needs_;
    std::unique_ptr<SourceRestarts> restarts_;
    // Requests recorded by `routeChanged` (true: system output).
    std::vector<bool> recordedRouteChanges_;
};

}  // namespace norvalis::app::recording_engine::capture
