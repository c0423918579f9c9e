/*
 * Decides how the engine reacts to stalling sources, without clocks, timers or logging of its own:
 * callers pass in stall flags and times. A state machine turns repeated stall observations into
 * health transitions, quick to degrade and slow to call a source stable again. A circuit breaker
 * counts restart attempts in a time window and refuses them for a cooldown once there are too
 * many. A small policy then says what the loss of a source means for the recording.
 */
#include "norvalis/app/recording_engine/source_health.hpp"

#include <algorithm>

namespace norvalis::app::recording_engine {

// At least one recovery tick is required, whatever the caller passes.
SourceHealthStateMachine::SourceHealthStateMachine(SourceHealthState initial, std::int64_t required)
    : state(initial), recoveryStreak(0), requiredRecoveryTicks(std::max<std::int64_t>(1, required)) {}

// Answers a state only when it changes. With three required ticks after a stall, the first healthy
// tick answers recovering (streak 1), the second nothing, the third stable. Even with one required
// tick, recovery passes through recovering and so takes two healthy ticks.
std::optional<SourceHealthState> SourceHealthStateMachine::observe(bool microphoneStalled, bool systemAudioStalled) {
    const bool unhealthy = microphoneStalled || systemAudioStalled;
    switch (state) {
        case SourceHealthState::stable:
            if (!unhealthy) return std::nullopt;
            state = SourceHealthState::degraded;
            recoveryStreak = 0;
            return state;
        case SourceHealthState::degraded:
            if (unhealthy) {
                recoveryStreak = 0;
                return std::nullopt;
            }
            state = SourceHealthState::recovering;
            recoveryStreak = 1;
            return state;
        case SourceHealthState::recovering:
            if (unhealthy) {
                // One stalled tick discards the whole streak, so healthy ticks must follow each
                // other without a gap.
                state = SourceHealthState::degraded;
                recoveryStreak = 0;
                return state;
            }
            recoveryStreak += 1;
            if (recoveryStreak < requiredRecoveryTicks) return std::nullopt;
            state = SourceHealthState::stable;
            recoveryStreak = 0;
            return state;
    }
    return std::nullopt;
}

RestartCircuitBreaker::RestartCircuitBreaker(std::int64_t max, std::int64_t window, std::int64_t cooldown,
                                             std::int64_t attempts, std::int64_t windowStart, std::int64_t openUntil)
    : maxAttempts(std::max<std::int64_t>(1, max)),
      windowMs(std::max<std::int64_t>(1000, window)),
      cooldownMs(std::max<std::int64_t>(1000, cooldown)),
      attemptsInWindow(std::max<std::int64_t>(0, attempts)),
      windowStartedAtMs(std::max<std::int64_t>(0, windowStart)),
      openUntilMs(std::max<std::int64_t>(0, openUntil)) {}

// With maxAttempts 3 and cooldownMs 10000, three attempts within the window are allowed and a
// fourth at 5000 opens the breaker until 15000. An attempt at 14999 is blocked; one at 15000 is
// allowed as the first of a new window.
RestartCircuitBreakerDecision RestartCircuitBreaker::recordAttempt(std::int64_t nowMs) {
    const std::int64_t now = std::max<std::int64_t>(0, nowMs);
    if (now < openUntilMs) return {RestartCircuitBreakerDecision::blocked{openUntilMs}};
    if (openUntilMs > 0) {
        openUntilMs = 0;
        windowStartedAtMs = now;
        attemptsInWindow = 0;
    }
    // A start of 0 means no window is running. The window is fixed to its first attempt rather
    // than sliding, and an attempt exactly windowMs after the start still counts in it.
    if (windowStartedAtMs == 0 || now - windowStartedAtMs > windowMs) {
        windowStartedAtMs = now;
        attemptsInWindow = 0;
    }
    attemptsInWindow += 1;
    if (attemptsInWindow <= maxAttempts) return {RestartCircuitBreakerDecision::allowed{}};
    openUntilMs = now + cooldownMs;
    return {RestartCircuitBreakerDecision::opened{openUntilMs}};
}

void RestartCircuitBreaker::reset() {
    attemptsInWindow = 0;
    windowStartedAtMs = 0;
    openUntilMs = 0;
}

RecordingSourceFailureAction RecordingSourceFailurePolicy::action(RecordingSource source) const {
    return source == RecordingSource::microphone ? RecordingSourceFailureAction::requireStopFinalization
                                                 : RecordingSourceFailureAction::continueMicOnly;
}

}  // namespace norvalis::app::recording_engine
