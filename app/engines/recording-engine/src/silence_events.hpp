#pragma once

// What the engine tells of one recording's audio as it goes: fallback
// silence, at most once every 2 s per lane, and the system lane's silence
// tracking with its events. A plain object on the engine's actor.

#include <cstdint>
#include <memory>
#include <string>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/recording_engine/recording_quality.hpp"
#include "norvalis/app/recording_engine/system_audio_silence_tracker.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::recording_engine::capture {

class Lane;

class SilenceEvents {
public:
    SilenceEvents(RecordingQualityThresholds thresholds, std::int64_t sampleRate,
                  std::shared_ptr<observability::Logger> logger, bool microphoneEnabled, bool systemAudioEnabled);

    // Fresh silence tracking for a new recording.
    void resetSilence();

    // Logs fallback silence of a lane, at most every 2 s per lane
    // (the lane keeps when it was last logged); nothing for a lane the
    // recording does not capture.
    runtime::Async<void> logFallbackSilence(Lane& lane, std::int64_t now, std::int64_t stalledMs,
                                            std::int64_t insertedBytes);

    // Tracks the system lane's silence over `pcm` and logs the signal's first
    // sight, a silence warning and its end. Answers the chunk's RMS level.
    runtime::Async<double> trackSystemAudioSilence(const RecordingPCM& pcm, std::int64_t now, std::string sessionID);

private:
    const RecordingQualityThresholds thresholds_;
    const std::int64_t sampleRate_;
    const std::shared_ptr<observability::Logger> logger_;
    const bool microphoneEnabled_;
    const bool systemAudioEnabled_;

    SystemAudioSilenceTracker silence_;
};

}  // namespace norvalis::app::recording_engine::capture
