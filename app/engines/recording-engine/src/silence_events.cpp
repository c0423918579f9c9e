/*
 * Turns what the engine notices about missing or silent audio into rate-limited log events.
 * Fallback silence is filtered by which lanes the recording captures and by a time stamp kept on
 * the lane, so one lane never holds back the other's log line. System audio is measured chunk by
 * chunk, and its levels go through the silence tracker, whose state lasts between calls. The
 * tracker decides whether a chunk is worth an event; the code here only words it and picks info or
 * warn.
 */
#include "silence_events.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "norvalis/app/audio/pcm.hpp"
#include "recording_lane.hpp"

namespace norvalis::app::recording_engine::capture {

namespace {

constexpr std::int64_t fallbackLogIntervalMs = 2000;

// Fixed notation keeps small levels readable and equally long in the log: 0.0005 with 5 digits
// gives "0.00050", never an exponent. std::to_chars ignores the locale, so the decimal sign is
// always a point.
std::string fixed(double value, int digits) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    return std::string(buffer, written.ptr);
}

}  // namespace

SilenceEvents::SilenceEvents(RecordingQualityThresholds thresholds, std::int64_t sampleRate,
                             std::shared_ptr<observability::Logger> logger, bool microphoneEnabled,
                             bool systemAudioEnabled)
    : thresholds_(std::move(thresholds)),
      sampleRate_(sampleRate),
      logger_(std::move(logger)),
      microphoneEnabled_(microphoneEnabled),
      systemAudioEnabled_(systemAudioEnabled) {}

void SilenceEvents::resetSilence() { silence_ = SystemAudioSilenceTracker{}; }

runtime::Async<void> SilenceEvents::logFallbackSilence(Lane& lane, std::int64_t now, std::int64_t stalledMs,
                                                       std::int64_t insertedBytes) {
    const bool microphone = !lane.isSystemAudio();
    if (microphone ? !microphoneEnabled_ : !systemAudioEnabled_) co_return;
    if (now - lane.lastFallbackLogAtMs < fallbackLogIntervalMs) co_return;
    // The time is stored before the co_await below, so a call that runs while this one is
    // suspended already sees it and is held back by the interval.
    lane.lastFallbackLogAtMs = now;
    // The system lane's event carries the area name that the diagnostics
    // allowlist knows ("system-audio").
    const std::string event = "recording-engine:" + lane.area() + ":fallback-silence";
    auto logging = logger_->warn(
        event, observability::LogMetadata{{"stalledMs", std::to_string(std::max<std::int64_t>(0, stalledMs))},
                                          {"bytes", std::to_string(std::max<std::int64_t>(0, insertedBytes))}});
    co_await std::move(logging);
}

runtime::Async<double> SilenceEvents::trackSystemAudioSilence(const RecordingPCM& pcm, std::int64_t now,
                                                              std::string sessionID) {
    const auto levels = audio::pcm::levels(pcm, 1);
    // Must be read before observe(), which may set signalObserved itself; comparing the two values
    // is what limits the first-signal log to a single chunk.
    const bool wasObserved = silence_.signalObserved;
    const auto event =
        silence_.observe(static_cast<std::int64_t>(pcm.size()), sampleRate_, now, thresholds_, levels.rms, levels.peak);

    // The chunk is not read after this point. What is logged after a suspension comes from these
    // strings, the event and the local levels.
    const std::string rms = fixed(levels.rms, 5);
    const std::string peak = fixed(levels.peak, 5);
    // Independent of the event handled below: a first audible chunk after a silent start that
    // reached the warning time logs both signal-observed and signal-restored, the latter with
    // warningEvents 0, since no warning is given before a signal was seen.
    if (!wasObserved && silence_.signalObserved) {
        auto logging = logger_->info(
            "recording-engine:system-audio:signal-observed",
            observability::LogMetadata{{"sessionID", std::move(sessionID)}, {"systemRMS", rms}, {"systemPeak", peak}});
        co_await std::move(logging);
    }
    if (event && event->kind == SystemAudioSilenceEventKind::silentWarning) {
        auto logging =
            logger_->warn("recording-engine:system-audio:silent",
                          observability::LogMetadata{
                              {"diagnosis", "system-source-streaming-near-silence"},
                              {"consecutiveMs", std::to_string(event->consecutiveSilentMs)},
                              {"warningEvents", std::to_string(event->warningEvents)},
                              {"systemRMS", rms},
                              {"systemPeak", peak},
                              {"silenceThresholdRMS", fixed(thresholds_.systemSilenceWarningRMS, 5)},
                              {"action", "if-remote-audio-is-playing-check-system-audio-permission-or-output-source"}});
        co_await std::move(logging);
    } else if (event && event->kind == SystemAudioSilenceEventKind::signalRestored) {
        // Here consecutiveSilentMs is the length of the silent run that has just ended, as the
        // tracker's own counter is already back at zero.
        auto logging =
            logger_->info("recording-engine:system-audio:signal-restored",
                          observability::LogMetadata{{"previousSilentMs", std::to_string(event->consecutiveSilentMs)},
                                                     {"warningEvents", std::to_string(event->warningEvents)},
                                                     {"systemRMS", rms},
                                                     {"systemPeak", peak}});
        co_await std::move(logging);
    }
    co_return static_cast<double>(levels.rms);
}

}  // namespace norvalis::app::recording_engine::capture
