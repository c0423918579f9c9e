#pragma once

// One capture lane of a recording: the microphone's or the system audio's.
// The engine holds one of each and runs the same supervision over both, so
// what one lane needs (its source, its restart in flight and circuit
// breaker, the clocks that the watchdog, the fallback silence and the
// metrics read, its lead in the native pump)
// lives here once instead of as a pair of members per item. Everything runs
// on the engine's actor.

#include <cstdint>
#include <memory>
#include <optional>

#include "norvalis/app/capture_platform/source_health.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::capture {

template <class Source>
struct Lane {
    explicit Lane(std::shared_ptr<Source> source) : capture(std::move(source)) {}

    // The lane's current source instance; a restart or a resume replaces it.
    std::shared_ptr<Source> capture;

    // The lane's one restart in flight (its task and operation id), the
    // breaker that limits restarts (6 attempts in 30 s, then 60 s open), when
    // a refused restart was last logged, and whether the lane was given up
    // for the recording.
    std::optional<rt::Task<void>> restartTask;
    std::optional<std::uint64_t> restartOperationID;
    RestartCircuitBreaker restartCircuit{6, 30000, 60000};
    std::int64_t lastCircuitBlockedLogAtMs = 0;
    bool restartTerminalForSession = false;

    // Chunks seen and when the last one came (wall-clock milliseconds), and
    // when fallback silence was last logged.
    std::int64_t chunkCount = 0;
    std::int64_t lastChunkAtMs = 0;
    std::int64_t lastFallbackLogAtMs = 0;

    // Samples this lane is ahead of the other in the native pump.
    std::int64_t pendingNativeSamples = 0;

    // Whether the lane is silent for `stallThresholdMs` at `now` (an
    // inactive lane always is).
    bool stalled(bool active, std::int64_t now, std::int64_t stallThresholdMs) const {
        return !active || now - lastChunkAtMs >= stallThresholdMs;
    }
};

}  // namespace norvalis::app::capture
