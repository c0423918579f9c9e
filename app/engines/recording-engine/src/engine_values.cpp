/*
 * Derives values for the engine without keeping any state. Host ticks become samples or
 * nanoseconds, and an exit or a reason text becomes what the engine reports. Both time conversions
 * work in double and answer nullopt when the timebase or result is unusable, so callers must
 * handle a missing value.
 */
#include "engine_values.hpp"

#include <cmath>
#include <string>

#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine::capture {

std::optional<std::int64_t> hostTimeOffsetSamples(std::uint64_t a, std::uint64_t b, std::int64_t sampleRate,
                                                  std::optional<HostTimebase> timebase) {
    if (sampleRate <= 0 || !timebase || timebase->numerator == 0 || timebase->denominator == 0) return std::nullopt;
    // The operands are unsigned, so the smaller is taken from the larger to avoid wrapping; which
    // time came first is lost here.
    const std::uint64_t difference = a > b ? a - b : b - a;
    // With a timebase of 125/3, 36000 ticks are 1500000 ns, which at 24000 Hz gives 36 samples.
    const double nanoseconds = static_cast<double>(difference) * static_cast<double>(timebase->numerator) /
                               static_cast<double>(timebase->denominator);
    const double samples = std::round(static_cast<double>(sampleRate) * nanoseconds / 1'000'000'000.0);
    // 2^63 is exact as a double while the largest int64 is not, hence >=; casting a value outside
    // the range would be undefined.
    if (!std::isfinite(samples) || samples < 0 || samples >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(samples);
}

std::optional<std::int64_t> hostTimeNanoseconds(std::uint64_t hostTime, std::optional<HostTimebase> timebase) {
    if (!timebase || timebase->numerator == 0 || timebase->denominator == 0) return std::nullopt;
    const double nanoseconds = std::round(static_cast<double>(hostTime) * static_cast<double>(timebase->numerator) /
                                          static_cast<double>(timebase->denominator));
    if (!std::isfinite(nanoseconds) || nanoseconds >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(nanoseconds);
}

RecordingEngineFailure systemAudioExitError(const audio::SystemAudioStreamExit& exit, std::string_view phase) {
    if (exit.failureKind == audio::SystemAudioFailureKind::authorizationOrDeviceAccess) return exit;
    return support::NorvalisError{support::NorvalisError::preconditionFailed{
        "System audio capture exited during " + std::string(phase) + " with code " + std::to_string(exit.code)}};
}

std::string restartTrigger(std::string_view reason) {
    // The order decides when several words match: "unexpected-exit: stall-detected" gives
    // "source-stall".
    if (reason.find("stall-detected") != std::string_view::npos) return "source-stall";
    if (reason.starts_with("unexpected-exit")) return "unexpected-exit";
    if (reason.find("restart-failed") != std::string_view::npos) return "restart-failed";
    return "requested";
}

audio::MicrophoneCaptureEngine::Config microphoneConfig(std::int64_t sampleRate) {
    audio::MicrophoneCaptureEngine::Config config;
    config.sampleRate = static_cast<double>(sampleRate);
    config.tapBufferSize = 1024;
    config.enableInputConditioning = true;
    config.inputHighPassCutoffHz = 85;
    // The gate opens at a higher level than it closes at, which leaves a band between 0.007 and
    // 0.011.
    config.inputGateOpenRMS = 0.011f;
    config.inputGateCloseRMS = 0.007f;
    config.inputGateFloorGain = 0.22f;
    config.inputGateAttackMs = 12;
    config.inputGateReleaseMs = 190;
    return config;
}

}  // namespace norvalis::app::recording_engine::capture
