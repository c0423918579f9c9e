#pragma once

// One capture lane of a recording: the microphone's or the system audio's.
// The engine holds one of each and runs the same supervision over both, so
// what one lane needs (its source and the factory of its next instance, its
// restart in flight and circuit breaker, the clocks that the watchdog and the
// fallback silence read, its lead over the other lane, and
// the system lane's activity and instance token) lives here once instead of
// as a pair of members per item. Everything runs on the engine's actor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/recording_engine/source_health.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::recording_engine::capture {

class Lane {
public:
    using Kind = RecordingAudioSource;

    // `enabled`: whether the recording captures this lane at all;
    // `restartLimits`: the breaker its restarts pass, still closed.
    Lane(Kind kind, bool enabled, RestartCircuitBreaker restartLimits)
        : restartCircuit(restartLimits), kind_(kind), enabled_(enabled) {}
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    Kind kind() const { return kind_; }
    bool isSystemAudio() const { return kind_ == Kind::systemAudio; }
    bool enabled() const { return enabled_; }
    RecordingAudioSource audioSource() const {
        return isSystemAudio() ? RecordingAudioSource::systemAudio : RecordingAudioSource::microphone;
    }
    RecordingSource source() const {
        return isSystemAudio() ? RecordingSource::systemAudio : RecordingSource::microphone;
    }
    // The lane's word in its event names ("microphone", "system-audio") and
    // in its fallback-silence counters ("microphone", "system").
    std::string area() const { return isSystemAudio() ? "system-audio" : "microphone"; }
    std::string shortName() const { return isSystemAudio() ? "system" : "microphone"; }
    // The system lane's restart events also say which source restarted and
    // what triggered it (`trigger` is the trigger word of the reason).
    void tagRestartEvent(observability::LogMetadata& metadata, std::string trigger) const {
        if (!isSystemAudio()) return;
        metadata["source"] = "system";
        metadata["trigger"] = std::move(trigger);
    }

    // A chunk came at `now`: the lane delivers again, so its breaker and
    // its refusal log start anew.
    void noteChunk(std::int64_t now) {
        lastChunkAtMs = now;
        restartCircuit.reset();
        lastCircuitBlockedLogAtMs = 0;
    }
    // A start or a resume supervises the lane's new source from `now`.
    void resetSupervision(std::int64_t now) {
        lastChunkAtMs = now;
        lastFallbackLogAtMs = 0;
        restartCircuit.reset();
        lastCircuitBlockedLogAtMs = 0;
        restartTerminalForSession = false;
    }
    // Whether the lane is silent for `stallThresholdMs` at `now` (an
    // inactive lane always is).
    bool stalled(bool active, std::int64_t now, std::int64_t stallThresholdMs) const {
        return !active || now - lastChunkAtMs >= stallThresholdMs;
    }

    // The lane's one restart in flight.
    bool restarting() const { return restartTask.has_value(); }
    void beginRestart(std::uint64_t operationID, runtime::Task<void> task) {
        restartTask = std::move(task);
        restartOperationID = operationID;
    }
    // Cancels the restart in flight; it stays recorded until it finishes.
    void cancelRestart() {
        if (restartTask) restartTask->cancel();
    }
    // Forgets the restart in flight once it is no longer this lane's concern.
    void forgetRestart() {
        restartTask.reset();
        restartOperationID.reset();
    }
    // The restart `operationID` finished; forgotten when it is still the
    // lane's current one.
    void finishRestart(std::uint64_t operationID) {
        if (restartOperationID == operationID) forgetRestart();
    }
    // The lane is given up for the recording: no further restart.
    void giveUp() {
        restartTerminalForSession = true;
        cancelRestart();
    }
    // Records `now` as the condition the caller knows; false when it knew
    // it already.
    bool noteCondition(RecordingSourceCondition now) {
        if (condition == now) return false;
        condition = now;
        return true;
    }

    // The lane's restart in flight (its task and operation id), the breaker
    // that limits restarts (the engine's `Config::restartCircuit…`), when a
    // refused restart was last logged, and whether the lane was given up for
    // the recording.
    std::optional<runtime::Task<void>> restartTask;
    std::optional<std::uint64_t> restartOperationID;
    RestartCircuitBreaker restartCircuit;
    std::int64_t lastCircuitBlockedLogAtMs = 0;
    bool restartTerminalForSession = false;
    // The condition the caller was last told (a lane starts delivering). A
    // start or a resume leaves it: the lane's first chunk tells it again.
    RecordingSourceCondition condition = RecordingSourceCondition::delivering;

    // When the last chunk came (wall-clock milliseconds), and when fallback
    // silence was last logged.
    std::int64_t lastChunkAtMs = 0;
    std::int64_t lastFallbackLogAtMs = 0;

    // Samples this lane handed on ahead of the other.
    std::int64_t pendingSamples = 0;

    // How often the lane's source started in this engine: the lane's chunks
    // after a change come from a new run (after a restart, a resume).
    std::uint64_t runs = 0;

    // The system lane only: whether it is capturing now, the token of its
    // current source instance (chunks and reports of an earlier instance
    // are dropped), and whether its first audio is still to confirm that
    // permission works again.
    bool active = false;
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken;
    bool recoveryObservationPending = false;

private:
    const Kind kind_;
    const bool enabled_;
};

// A lane with its source: the current instance and the factory that makes
// the next one (a start, a resume).
template <class Source>
class SourceLane final : public Lane {
public:
    using Factory = std::function<std::shared_ptr<Source>()>;

    SourceLane(Kind kind, bool enabled, RestartCircuitBreaker restartLimits, Factory makeSource)
        : Lane(kind, enabled, restartLimits), factory_(std::move(makeSource)), capture(factory_()) {}

    // Replaces the factory and the current instance with one of its make.
    void replaceFactory(Factory makeSource) {
        factory_ = std::move(makeSource);
        capture = factory_();
    }
    // A new instance becomes the current one.
    std::shared_ptr<Source> renew() {
        capture = factory_();
        return capture;
    }

private:
    Factory factory_;

public:
    // The lane's current source instance; a restart reuses it, a start or a
    // resume renews it.
    std::shared_ptr<Source> capture;
};

}  // namespace norvalis::app::recording_engine::capture
