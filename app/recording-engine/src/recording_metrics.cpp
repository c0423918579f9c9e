/*
 * Keeps the running totals of a recording and turns them into periodic metrics, log events and a
 * quality report. Mixed chunks are decoded into a shared scratch buffer and then counted; system
 * audio passes through a silence tracker whose results are folded into the quality counters.
 * tick() and report() both evaluate those counters, the first at intervals over the time since the
 * clock was restarted, the second with a duration and byte count given by the caller.
 */
#include "recording_metrics.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "norvalis/app/audio/pcm.hpp"
#include "recording_lane.hpp"

namespace norvalis::app::recording_engine::capture {

namespace {

constexpr std::int64_t metricsIntervalMs = 3000;
constexpr std::int64_t fallbackLogIntervalMs = 2000;

// to_chars ignores the locale, so the decimal separator in the logs is a point everywhere: 384
// with two digits gives "384.00".
std::string fixed(double value, int digits) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    return std::string(buffer, written.ptr);
}

std::string barJoined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '|';
        out += parts[i];
    }
    return out;
}

}  // namespace

RecordingMetrics::RecordingMetrics(RecordingQualityThresholds thresholds, std::int64_t sampleRate,
                                   std::shared_ptr<observability::Logger> logger, bool microphoneEnabled, bool systemAudioEnabled)
    : thresholds_(std::move(thresholds)),
      sampleRate_(sampleRate),
      logger_(std::move(logger)),
      microphoneEnabled_(microphoneEnabled),
      systemAudioEnabled_(systemAudioEnabled) {}

// Setting the last tick to now as well means that the first tick falls due a full interval after
// the restart.
void RecordingMetrics::restartClock(std::int64_t now) {
    mixedChunkCount_ = 0;
    mixedBytes_ = 0;
    startAtMs_ = now;
    lastTickAtMs_ = now;
}

// Counters and silence tracker are reset together. If the tracker kept its old values, the next
// foldSilence() would bring them into the fresh counters.
void RecordingMetrics::resetQuality(std::int64_t now) {
    counters_ = RecordingQualityCounters{};
    counters_.startedAtMs = now;
    counters_.endedAtMs = now;
    silence_ = SystemAudioSilenceTracker{};
}

// Must run before countMixed() for the same chunk, which reads the samples from scratch_ and takes
// just the byte count as an argument.
void RecordingMetrics::decodeMixed(const RecordingPCM& chunk) { audio::PCM::decodeFloats(chunk, scratch_); }

void RecordingMetrics::countMixed(std::int64_t bytes) {
    mixedChunkCount_ += 1;
    mixedBytes_ += bytes;
    // The last sample of the previous chunk is handed in along with the new samples, so the count
    // has a value from before the chunk border to work with.
    const auto pops = RecordingQualityAssessment::countTransientPops(scratch_, lastMixedSample_, 0.62f, 0.08f);
    counters_.transientPopSamples += pops.count;
    // An empty chunk keeps the earlier sample, as back() on an empty buffer is undefined.
    if (!scratch_.empty()) lastMixedSample_ = scratch_.back();
}

// Takes the maximum and copies the event total instead of adding, so folding the same tracker
// state several times changes nothing.
void RecordingMetrics::foldSilence() {
    counters_.maxConsecutiveSystemSilentMs = std::max(counters_.maxConsecutiveSystemSilentMs, silence_.maxConsecutiveSilentMs);
    counters_.systemSilentWarningEvents = silence_.warningEvents;
}

// Yields a value at most once per interval. After a tick at 10000, a call at 12999 answers nothing
// and one at 13000 ticks; the next is due 3000 ms after the time of that call, not on a fixed
// grid.
std::optional<MetricsTick> RecordingMetrics::tick(std::int64_t now, std::int64_t lastMicChunkAtMs,
                                                            std::int64_t lastSystemChunkAtMs) {
    if (now - lastTickAtMs_ < metricsIntervalMs) return std::nullopt;
    lastTickAtMs_ = now;
    // At least 1, because the rate below divides by it and a clock that stands still or steps back
    // would give zero or less.
    const std::int64_t elapsedMs = std::max<std::int64_t>(1, now - startAtMs_);
    counters_.endedAtMs = now;
    // The stalls are sampled here and not when chunks arrive, so a gap that begins and ends
    // between two ticks does not show in full. The zero keeps a chunk time later than now from
    // counting as negative.
    counters_.maxMicStallMs = std::max({std::int64_t{0}, counters_.maxMicStallMs, now - lastMicChunkAtMs});
    counters_.maxSystemStallMs = std::max({std::int64_t{0}, counters_.maxSystemStallMs, now - lastSystemChunkAtMs});
    foldSilence();
    // Bits per millisecond equal kilobits per second: 48000 bytes in 1000 ms give 384. The average
    // covers the whole time since the restart, not the last interval.
    return MetricsTick{now, elapsedMs, static_cast<double>(mixedBytes_) * 8.0 / static_cast<double>(elapsedMs),
                RecordingQualityAssessment::evaluate(counters_, thresholds_, elapsedMs, mixedBytes_)};
}

// Time, rate and verdict come from the tick, while the counters are read at the moment of this
// call. Calling it right after tick() keeps the two in agreement. The micStallMs and systemStallMs
// values are the current gaps; those with the max prefix are the longest seen by ticks.
observability::LogMetadata RecordingMetrics::metadata(const MetricsTick& tick, LaneFlow microphone, LaneFlow system,
                                       bool systemAudioActive) const {
    const auto& c = counters_;
    return observability::LogMetadata{
        {"mixedChunks", std::to_string(mixedChunkCount_)},
        {"mixedBytes", std::to_string(mixedBytes_)},
        {"micChunks", std::to_string(microphone.chunkCount)},
        {"systemChunks", std::to_string(system.chunkCount)},
        {"elapsedMs", std::to_string(tick.elapsedMs)},
        {"kbps", fixed(tick.kbps, 2)},
        {"systemAudioActive", systemAudioActive ? "true" : "false"},
        {"micStallMs", std::to_string(std::max<std::int64_t>(0, tick.now - microphone.lastChunkAtMs))},
        {"systemStallMs", std::to_string(std::max<std::int64_t>(0, tick.now - system.lastChunkAtMs))},
        {"maxMicStallMs", std::to_string(c.maxMicStallMs)},
        {"maxSystemStallMs", std::to_string(c.maxSystemStallMs)},
        {"transientPopSamples", std::to_string(c.transientPopSamples)},
        {"fallbackEvents", std::to_string(c.microphoneFallbackEvents + c.systemFallbackEvents)},
        {"microphoneFallbackEvents", std::to_string(c.microphoneFallbackEvents)},
        {"systemFallbackEvents", std::to_string(c.systemFallbackEvents)},
        {"microphoneRestartAttempts", std::to_string(c.microphoneRestartAttempts)},
        {"microphoneRestartFailures", std::to_string(c.microphoneRestartFailures)},
        {"systemRestartAttempts", std::to_string(c.systemRestartAttempts)},
        {"systemUnexpectedExits", std::to_string(c.systemUnexpectedExits)},
        {"lowEffectiveSampleRateEvents", std::to_string(c.lowEffectiveSampleRateEvents)},
        {"maxConsecutiveSystemSilentMs", std::to_string(c.maxConsecutiveSystemSilentMs)},
        {"systemSilentWarningEvents", std::to_string(c.systemSilentWarningEvents)},
        {"qualityPassed", tick.report.passed ? "true" : "false"},
        {"qualityViolations", barJoined(tick.report.violations)},
        {"qualityWarnings", barJoined(tick.report.warnings)},
    };
}

rt::Async<void> RecordingMetrics::logFallbackSilence(Lane& lane, std::int64_t now, std::int64_t stalledMs,
                                                     std::int64_t insertedBytes) {
    const bool microphone = !lane.isSystemAudio();
    if (microphone ? !microphoneEnabled_ : !systemAudioEnabled_) co_return;
    // The limit is kept per lane and also governs the counter below: two insertions 500 ms apart
    // in one lane are logged and counted as one event.
    if (now - lane.lastFallbackLogAtMs < fallbackLogIntervalMs) co_return;
    // Set before the logging suspends, so another call for this lane during the wait already meets
    // the limit.
    lane.lastFallbackLogAtMs = now;
    // The system lane's event carries the area name that the diagnostics
    // allowlist knows ("system-audio").
    const std::string event = "recording-engine:" + lane.area() + ":fallback-silence";
    (microphone ? counters_.microphoneFallbackEvents : counters_.systemFallbackEvents) += 1;
    auto logging = logger_->warn(event, observability::LogMetadata{{"stalledMs", std::to_string(std::max<std::int64_t>(0, stalledMs))},
                                                    {"bytes", std::to_string(std::max<std::int64_t>(0, insertedBytes))}});
    co_await std::move(logging);
}

rt::Async<double> RecordingMetrics::trackSystemAudioSilence(const RecordingPCM& pcm, std::int64_t now,
                                                            std::string sessionID) {
    const auto levels = audio::PCM::levels(pcm, 1);
    // Read before observe(), which may set the flag; the comparison below is what finds the first
    // signal.
    const bool wasObserved = silence_.signalObserved;
    const auto event = silence_.observe(static_cast<std::int64_t>(pcm.size()), sampleRate_, now, thresholds_,
                                        levels.rms, levels.peak);
    foldSilence();

    const std::string rms = fixed(levels.rms, 5);
    const std::string peak = fixed(levels.peak, 5);
    // Tested apart from the event below, so one chunk can produce both the first-signal message
    // and a warning or restored message, in that order.
    if (!wasObserved && silence_.signalObserved) {
        auto logging = logger_->info("recording-engine:system-audio:signal-observed",
                                     observability::LogMetadata{{"sessionID", std::move(sessionID)}, {"systemRMS", rms}, {"systemPeak", peak}});
        co_await std::move(logging);
    }
    if (event && event->kind == SystemAudioSilenceEventKind::silentWarning) {
        auto logging = logger_->warn(
            "recording-engine:system-audio:silent",
            observability::LogMetadata{{"diagnosis", "system-source-streaming-near-silence"},
                        {"consecutiveMs", std::to_string(event->consecutiveSilentMs)},
                        {"warningEvents", std::to_string(event->warningEvents)},
                        {"systemRMS", rms},
                        {"systemPeak", peak},
                        {"silenceThresholdRMS", fixed(thresholds_.systemSilenceWarningRMS, 5)},
                        {"action", "if-remote-audio-is-playing-check-system-audio-permission-or-output-source"}});
        co_await std::move(logging);
    } else if (event && event->kind == SystemAudioSilenceEventKind::signalRestored) {
        auto logging = logger_->info("recording-engine:system-audio:signal-restored",
                                     observability::LogMetadata{{"previousSilentMs", std::to_string(event->consecutiveSilentMs)},
                                                 {"warningEvents", std::to_string(event->warningEvents)},
                                                 {"systemRMS", rms},
                                                 {"systemPeak", peak}});
        co_await std::move(logging);
    }
    // Returns the chunk's own level, whether or not anything was logged.
    co_return static_cast<double>(levels.rms);
}

// Moves the end time and folds the silence values before judging. The stall maxima stay as the
// last tick left them, and the caller's byte count is used in place of the running total.
RecordingQualityReport RecordingMetrics::report(std::int64_t now, std::int64_t durationMs, std::int64_t mixedBytes) {
    counters_.endedAtMs = now;
    foldSilence();
    return RecordingQualityAssessment::evaluate(counters_, thresholds_, durationMs, mixedBytes);
}

}  // namespace norvalis::app::recording_engine::capture
