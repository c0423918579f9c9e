#pragma once

// The capture metrics and quality of one recording: the mixed stream's
// counts and transient pops, the quality counters that restarts, stalls and
// fallback silence add to, the system lane's silence tracking, the periodic
// metrics tick (at most every 3 s) and the quality report a stop writes.
// A plain object on the engine's actor; it logs but never waits for disk.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/recording_engine/recording_quality.hpp"
#include "norvalis/app/recording_engine/system_audio_silence_tracker.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::recording_engine::capture {

class Lane;

// What the metrics event says about each lane, read when it is logged.
struct LaneFlow {
    std::int64_t chunkCount = 0;
    std::int64_t lastChunkAtMs = 0;
};

// A metrics tick that is due: when, the recording's length so far, the mixed
// rate in kbit/s and the quality so far.
struct MetricsTick {
    std::int64_t now = 0;
    std::int64_t elapsedMs = 0;
    double kbps = 0;
    RecordingQualityReport report;
};

class RecordingMetrics {
public:

    RecordingMetrics(RecordingQualityThresholds thresholds, std::int64_t sampleRate, std::shared_ptr<observability::Logger> logger,
                     bool microphoneEnabled, bool systemAudioEnabled);

    // A new recording from `now`: the mixed counts and the metrics clock.
    void restartClock(std::int64_t now);
    // Fresh quality counters and silence tracking from `now`.
    void resetQuality(std::int64_t now);
    // Forgets the last mixed sample (the pop detector starts anew).
    void forgetLastMixedSample() { lastMixedSample_.reset(); }

    // One chunk of the mixed stream: `decodeMixed` before it is handed on,
    // `countMixed` after.
    void decodeMixed(const RecordingPCM& chunk);
    void countMixed(std::int64_t bytes);

    // The tick when one is due at `now` (every 3 s); the stall maxima are
    // brought up to date from the lanes' last chunks.
    std::optional<MetricsTick> tick(std::int64_t now, std::int64_t lastMicChunkAtMs, std::int64_t lastSystemChunkAtMs);
    observability::LogMetadata metadata(const MetricsTick& tick, LaneFlow microphone, LaneFlow system, bool systemAudioActive) const;

    // Counts and logs fallback silence of a lane, at most every 2 s per lane
    // (the lane keeps when it was last logged); nothing for a lane the
    // recording does not capture.
    rt::Async<void> logFallbackSilence(Lane& lane, std::int64_t now, std::int64_t stalledMs,
                                       std::int64_t insertedBytes);

    // Tracks the system lane's silence over `pcm` and logs the signal's first
    // sight, a silence warning and its end. Answers the chunk's RMS level.
    rt::Async<double> trackSystemAudioSilence(const RecordingPCM& pcm, std::int64_t now, std::string sessionID);

    // The quality report at `now` over a recording of `durationMs` and
    // `mixedBytes`.
    RecordingQualityReport report(std::int64_t now, std::int64_t durationMs, std::int64_t mixedBytes);

    RecordingQualityCounters& counters() { return counters_; }
    const RecordingQualityCounters& counters() const { return counters_; }

private:
    void foldSilence();

    const RecordingQualityThresholds thresholds_;
    const std::int64_t sampleRate_;
    const std::shared_ptr<observability::Logger> logger_;
    const bool microphoneEnabled_;
    const bool systemAudioEnabled_;

    RecordingQualityCounters counters_;
    SystemAudioSilenceTracker silence_;
    std::int64_t mixedChunkCount_ = 0;
    std::int64_t mixedBytes_ = 0;
    std::int64_t startAtMs_ = 0;
    std::int64_t lastTickAtMs_ = 0;
    std::optional<float> lastMixedSample_;
    std::vector<float> scratch_;
};

}  // namespace norvalis::app::recording_engine::capture
