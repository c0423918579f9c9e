#pragma once

// The small values of the system-audio capture engine and the three pure
// functions its streaming, diagnostics and permission-probe paths share.
//
// - `normalizedFailureKind(raw, message)`: no raw value or an unknown one
//   gives none; "capture-setup" gives captureSetup; the helper's
//   "authorization-or-device-access" is only trusted when the message starts
//   with one of the helper's three permission texts and the rest, trimmed,
//   is exactly 560492391 (the refused-device-permission status); otherwise it
//   is captureSetup.
// - `parseDeclaredSampleRate(line)`: the number after the first
//   "sampleRate=" (found without regard to case), made of digits and points,
//   accepted within [8000, 96000].
// - `hostTimeAdvanced(base, frames, rate)`: the host time `frames` samples
//   after `base`. Host times are CLOCK_MONOTONIC nanoseconds (timebase 1/1).
//   None for a rate that is not positive and finite, and instead of wrapping
//   past 2^64.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::audio {

enum class SystemAudioFailureKind { authorizationOrDeviceAccess, captureSetup };

}  // namespace norvalis::app::audio

namespace norvalis::app::support {

template <>
struct EnumWords<audio::SystemAudioFailureKind> {
    using E = audio::SystemAudioFailureKind;
    static constexpr std::string_view typeName = "FailureKind";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::authorizationOrDeviceAccess, "authorization-or-device-access"},
        {E::captureSetup, "capture-setup"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::audio {

struct SystemAudioCaptureConfig {
    std::optional<std::string> helperPath;
    double targetSampleRate = 24000;
    friend bool operator==(const SystemAudioCaptureConfig&, const SystemAudioCaptureConfig&) = default;
};

struct SystemAudioPermissionProbeResult {
    bool granted = false;
    bool requested = false;
    std::string message;
    std::string helperPath;
    std::optional<std::int32_t> exitCode;
    std::optional<SystemAudioFailureKind> failureKind;
    friend bool operator==(const SystemAudioPermissionProbeResult&, const SystemAudioPermissionProbeResult&) = default;
};

struct SystemAudioStreamExit {
    int code = 0;
    std::optional<SystemAudioFailureKind> failureKind;
    friend bool operator==(const SystemAudioStreamExit&, const SystemAudioStreamExit&) = default;
};

enum class SystemAudioHealthEventKind { effectiveSampleRateLow };

}  // namespace norvalis::app::audio

namespace norvalis::app::support {

template <>
struct EnumWords<audio::SystemAudioHealthEventKind> {
    using E = audio::SystemAudioHealthEventKind;
    static constexpr std::string_view typeName = "HealthEvent.Kind";
    static constexpr std::array<std::pair<E, std::string_view>, 1> words{{
        {E::effectiveSampleRateLow, "effectiveSampleRateLow"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::audio {

struct SystemAudioHealthEvent {
    SystemAudioHealthEventKind kind = SystemAudioHealthEventKind::effectiveSampleRateLow;
    double inputRate = 0;
    double targetRate = 0;
    int lowRateStreak = 0;
    friend bool operator==(const SystemAudioHealthEvent&, const SystemAudioHealthEvent&) = default;
};

// The run a callback belongs to: the engine's stream generation at launch
// and the identity of the launched process (a per-launch counter).
struct StreamCallbackScope {
    std::uint64_t generation = 0;
    std::uint64_t processIdentity = 0;
    friend bool operator==(const StreamCallbackScope&, const StreamCallbackScope&) = default;
};

std::optional<SystemAudioFailureKind> normalizedFailureKind(std::optional<std::string_view> rawValue,
                                                            std::string_view message);

std::optional<double> parseDeclaredSampleRate(std::string_view line);

std::optional<std::uint64_t> hostTimeAdvanced(std::uint64_t base, std::uint64_t frames, double sampleRate);

// Without leading and trailing white space and line ends.
std::string_view trimmedText(std::string_view text);

}  // namespace norvalis::app::audio

template <>
struct std::hash<norvalis::app::audio::StreamCallbackScope> {
    std::size_t operator()(const norvalis::app::audio::StreamCallbackScope& scope) const noexcept {
        return std::hash<std::uint64_t>{}(scope.generation * 1000003u ^ scope.processIdentity);
    }
};
