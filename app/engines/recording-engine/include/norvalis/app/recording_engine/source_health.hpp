#pragma once

// Pure values the recording engine keeps per recording; the caller passes
// the time (milliseconds on its own clock).
//
// - `SourceHealthStateMachine`: one unhealthy watchdog tick degrades; from
//   degraded one healthy tick reaches recovering, and `requiredRecoveryTicks`
//   (at least 1) consecutive healthy ticks there reach stable; an unhealthy
//   tick on the way returns to degraded. `observe` answers the new state only
//   when it changed.
// - `RestartCircuitBreaker`: at most `maxAttempts` attempts within a window
//   anchored at its first attempt (`windowMs`, an age equal to it is still
//   inside); the next one opens the breaker for `cooldownMs`, during which
//   every attempt is blocked and not counted; the first attempt after the
//   cool-down starts a fresh window. A time of 0 or less counts as 0, and a
//   window start of 0 means no window.
// - `RecordingSourceFailurePolicy`: a failed microphone requires stopping and
//   finalizing; failed system audio leaves a microphone-only recording.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::recording_engine {

enum class SourceHealthState { stable, degraded, recovering };

}  // namespace norvalis::app::recording_engine

namespace norvalis::app::support {

template <>
struct EnumWords<recording_engine::SourceHealthState> {
    using E = recording_engine::SourceHealthState;
    static constexpr std::string_view typeName = "SourceHealthState";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::stable, "stable"},
        {E::degraded, "degraded"},
        {E::recovering, "recovering"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::recording_engine {

struct SourceHealthStateMachine {
    SourceHealthState state = SourceHealthState::stable;
    std::int64_t recoveryStreak = 0;
    std::int64_t requiredRecoveryTicks = 1;

    SourceHealthStateMachine(SourceHealthState state, std::int64_t requiredRecoveryTicks);

    std::optional<SourceHealthState> observe(bool microphoneStalled, bool systemAudioStalled);

    friend bool operator==(const SourceHealthStateMachine&, const SourceHealthStateMachine&) = default;
};

struct RestartCircuitBreakerDecision {
    struct blocked {
        std::int64_t untilMs = 0;
        friend bool operator==(const blocked&, const blocked&) = default;
    };
    struct opened {
        std::int64_t untilMs = 0;
        friend bool operator==(const opened&, const opened&) = default;
    };
    struct allowed {
        friend bool operator==(const allowed&, const allowed&) = default;
    };
    std::variant<blocked, opened, allowed> value;
    friend bool operator==(const RestartCircuitBreakerDecision&, const RestartCircuitBreakerDecision&) = default;
};

struct RestartCircuitBreaker {
    std::int64_t maxAttempts = 1;
    std::int64_t windowMs = 1000;
    std::int64_t cooldownMs = 1000;
    std::int64_t attemptsInWindow = 0;
    std::int64_t windowStartedAtMs = 0;
    std::int64_t openUntilMs = 0;

    RestartCircuitBreaker(std::int64_t maxAttempts, std::int64_t windowMs, std::int64_t cooldownMs,
                          std::int64_t attemptsInWindow = 0, std::int64_t windowStartedAtMs = 0,
                          std::int64_t openUntilMs = 0);

    RestartCircuitBreakerDecision recordAttempt(std::int64_t nowMs);
    void reset();

    friend bool operator==(const RestartCircuitBreaker&, const RestartCircuitBreaker&) = default;
};

enum class RecordingSource { microphone, systemAudio };

}  // namespace norvalis::app::recording_engine

namespace norvalis::app::support {

template <>
struct EnumWords<recording_engine::RecordingSource> {
    using E = recording_engine::RecordingSource;
    static constexpr std::string_view typeName = "RecordingSource";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::microphone, "microphone"},
        {E::systemAudio, "systemAudio"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::recording_engine {

enum class RecordingSourceFailureAction { continueMicOnly, requireStopFinalization };

}  // namespace norvalis::app::recording_engine

namespace norvalis::app::support {

template <>
struct EnumWords<recording_engine::RecordingSourceFailureAction> {
    using E = recording_engine::RecordingSourceFailureAction;
    static constexpr std::string_view typeName = "RecordingSourceFailureAction";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::continueMicOnly, "continueMicOnly"},
        {E::requireStopFinalization, "requireStopFinalization"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::recording_engine {

struct RecordingSourceFailurePolicy {
    RecordingSourceFailureAction action(RecordingSource source) const;
    friend bool operator==(const RecordingSourceFailurePolicy&, const RecordingSourceFailurePolicy&) = default;
};

}  // namespace norvalis::app::recording_engine
