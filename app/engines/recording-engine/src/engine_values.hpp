#pragma once

// The recording engine's pure values: the microphone configuration, the
// alignment offset between two capture host times, the error of a
// system-audio exit and the trigger word of a restart. Free functions,
// private to this module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/recording_capture_sources.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"

namespace norvalis::app::recording_engine::capture {

// Samples at `sampleRate` between two host times: |a - b| through the
// timebase, rounded half away from zero; none for a rate <= 0, no or a
// zero-term timebase, or a result that is not finite or not below 2^63.
std::optional<std::int64_t> hostTimeOffsetSamples(std::uint64_t a, std::uint64_t b, std::int64_t sampleRate,
                                                  std::optional<HostTimebase> timebase);
// A host time in nanoseconds of the same clock (CLOCK_MONOTONIC, the uptime
// the engine reads), through the timebase, rounded; none without a usable
// timebase or beyond 2^63.
std::optional<std::int64_t> hostTimeNanoseconds(std::uint64_t hostTime, std::optional<HostTimebase> timebase);

// The error for a system-audio exit seen during `phase`: the exit itself
// when it was for lack of authorization or device access, otherwise
// preconditionFailed "System audio capture exited during <phase> with
// code N".
RecordingEngineFailure systemAudioExitError(const audio::SystemAudioStreamExit& exit, std::string_view phase);

// The trigger word of a restart reason: "source-stall" when it mentions
// "stall-detected", "unexpected-exit" when it begins so, "restart-failed"
// when it mentions that, else "requested".
std::string restartTrigger(std::string_view reason);

// The engine's microphone configuration for a given sample rate.
audio::MicrophoneCaptureEngine::Config microphoneConfig(std::int64_t sampleRate);

}  // namespace norvalis::app::recording_engine::capture
