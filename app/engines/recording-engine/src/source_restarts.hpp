#pragma once

// What the engine keeps about restarting its sources while a recording runs:
// the stall watchdog's task, every restart operation in flight (its task and
// completion signal, by operation id), the system-audio restarts put off
// until the start or the restart in flight has finished, when the last
// restart for a low effective sample rate was made (one per 8 s at most),
// and the source-health state the watchdog's observations move. The lanes
// keep their own restart in flight and circuit breaker. A plain object on the
// engine's actor.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/source_health.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "restart_reason.hpp"

namespace norvalis::app::recording_engine::capture {

// A restart of a source in flight: its task and the signal it finishes.
struct RestartOperation {
    runtime::Task<void> task;
    std::shared_ptr<DefaultRecordingEngineCompletionSignal> completion;
};

class SourceRestarts {
public:
    // Operations in flight.
    std::uint64_t nextOperationID() { return ++nextOperationID_; }
    void add(std::uint64_t operationID, RestartOperation operation);
    void finish(std::uint64_t operationID) { operations_.erase(operationID); }
    bool idle() const { return operations_.empty(); }
    // Cancels the watchdog and every operation (they stay recorded until
    // they finish); answers the operations' completion signals.
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> cancelAll();
    // A new start: cancels and forgets every operation and every put-off
    // restart.
    void forgetAll();

    void setWatchdog(runtime::Task<void> task);

    // System-audio restarts put off for `generation`: until its start has
    // finished, or until the restart in flight has. Taking one answers its
    // reason when it was put off for `generation`.
    void deferUntilStarted(std::uint64_t generation, RestartReason reason);
    void deferUntilCurrentEnds(std::uint64_t generation, RestartReason reason);
    std::optional<RestartReason> takeDeferredUntilStarted(std::uint64_t generation);
    std::optional<RestartReason> takeDeferredUntilCurrentEnds(std::uint64_t generation);
    void forgetDeferred();
    void forgetDeferredUntilCurrentEnds() { deferredUntilCurrentEnds_.reset(); }

    // Whether a restart for a low effective sample rate may be made at
    // `now`; making one notes the time.
    bool healthRestartAllowed(std::int64_t now) const;
    void noteHealthRestart(std::int64_t now) { lastHealthRestartAtMs_ = now; }
    // The watchdog's observation; answers a health transition when there is
    // one.
    std::optional<SourceHealthState> observeHealth(bool microphoneStalled, bool systemAudioStalled);
    // A start or a resume supervises its new sources afresh.
    void resetSupervision();

private:
    std::optional<runtime::Task<void>> watchdog_;
    std::uint64_t nextOperationID_ = 0;
    std::map<std::uint64_t, RestartOperation> operations_;
    std::optional<std::pair<std::uint64_t, RestartReason>> deferredUntilStarted_;
    std::optional<std::pair<std::uint64_t, RestartReason>> deferredUntilCurrentEnds_;
    std::int64_t lastHealthRestartAtMs_ = 0;
    SourceHealthStateMachine health_{SourceHealthState::stable, 3};
};

}  // namespace norvalis::app::recording_engine::capture
