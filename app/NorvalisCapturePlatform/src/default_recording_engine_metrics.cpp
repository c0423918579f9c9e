// The recording engine's capture metrics: the periodic metrics event while
// mixed audio flows, the rate-limited fallback-silence events, and the
// quality report written beside the recording when a stop settles the native
// audio pump.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <utility>

#include "norvalis/app/default_recording_engine.hpp"
#include "norvalis/rt/serial_queue.hpp"
#include "quality_report_file.hpp"

namespace norvalis::app {

namespace {

constexpr std::int64_t metricsIntervalMs = 3000;
constexpr std::int64_t fallbackLogIntervalMs = 2000;

std::string fixedTwo(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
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

void DefaultRecordingEngine::updateMetrics() {
    const std::int64_t now = nowMs();
    if (now - lastMetricsLogAtMs_ < metricsIntervalMs) return;
    lastMetricsLogAtMs_ = now;
    const std::int64_t elapsedMs = std::max<std::int64_t>(1, now - startAtMs_);
    qualityCounters_.endedAtMs = now;
    qualityCounters_.maxMicStallMs = std::max({std::int64_t{0}, qualityCounters_.maxMicStallMs, now - lastMicChunkAtMs_});
    qualityCounters_.maxSystemStallMs =
        std::max({std::int64_t{0}, qualityCounters_.maxSystemStallMs, now - lastSystemChunkAtMs_});
    qualityCounters_.maxConsecutiveSystemSilentMs =
        std::max(qualityCounters_.maxConsecutiveSystemSilentMs, systemSilenceTracker_.maxConsecutiveSilentMs);
    qualityCounters_.systemSilentWarningEvents = systemSilenceTracker_.warningEvents;
    const auto report = RecordingQualityAssessment::evaluate(qualityCounters_, qualityThresholds_, elapsedMs, mixedBytes_);
    const double kbps = static_cast<double>(mixedBytes_) * 8.0 / static_cast<double>(elapsedMs);

    // Logged from a task of its own so that logging never delays chunk
    // handling; the counters are read when that task runs on the actor.
    rt::spawn(services_.actors, metricsLogTask(weak_from_this(), now, elapsedMs, kbps, report));
}

rt::Async<void> DefaultRecordingEngine::metricsLogTask(std::weak_ptr<DefaultRecordingEngine> weak, std::int64_t tickNow,
                                                       std::int64_t elapsed, double rate,
                                                       RecordingQualityReport tickReport) {
    auto engine = weak.lock();
    if (!engine) co_return;
    auto reading = engine->isolated([tickNow, elapsed, rate, tickReport](DefaultRecordingEngine& e) {
        return e.metricsMetadata(tickNow, elapsed, rate, tickReport);
    });
    auto metadata = co_await std::move(reading);
    auto logging = engine->logger_->info("recording-engine:metrics", std::move(metadata));
    co_await std::move(logging);
}

LogMetadata DefaultRecordingEngine::metricsMetadata(std::int64_t tickNow, std::int64_t elapsed, double rate,
                                                    const RecordingQualityReport& tickReport) const {
    const auto& c = qualityCounters_;
    return LogMetadata{
        {"mixedChunks", std::to_string(mixedChunkCount_)},
        {"mixedBytes", std::to_string(mixedBytes_)},
        {"micChunks", std::to_string(micChunkCount_)},
        {"systemChunks", std::to_string(systemChunkCount_)},
        {"elapsedMs", std::to_string(elapsed)},
        {"kbps", fixedTwo(rate)},
        {"systemAudioActive", systemAudioActive_ ? "true" : "false"},
        {"micStallMs", std::to_string(std::max<std::int64_t>(0, tickNow - lastMicChunkAtMs_))},
        {"systemStallMs", std::to_string(std::max<std::int64_t>(0, tickNow - lastSystemChunkAtMs_))},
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
        {"qualityPassed", tickReport.passed ? "true" : "false"},
        {"qualityViolations", barJoined(tickReport.violations)},
        {"qualityWarnings", barJoined(tickReport.warnings)},
    };
}

rt::Async<void> DefaultRecordingEngine::logFallbackSilence(std::string lane, std::int64_t stalledMs,
                                                           std::int64_t insertedBytes) {
    const bool microphone = lane == "microphone";
    if (microphone ? !config_.enableMicrophone : !config_.enableSystemAudio) co_return;
    const std::int64_t now = nowMs();
    std::int64_t& lastLogged = microphone ? lastMicFallbackLogAtMs_ : lastSystemFallbackLogAtMs_;
    if (now - lastLogged < fallbackLogIntervalMs) co_return;
    lastLogged = now;
    // The system lane's event carries the area name that the diagnostics
    // allowlist knows.
    const std::string event =
        microphone ? "recording-engine:microphone:fallback-silence" : "recording-engine:system-audio:fallback-silence";
    if (microphone) {
        qualityCounters_.microphoneFallbackEvents += 1;
    } else {
        qualityCounters_.systemFallbackEvents += 1;
    }
    auto logging = logger_->warn(event, LogMetadata{{"stalledMs", std::to_string(std::max<std::int64_t>(0, stalledMs))},
                                                    {"bytes", std::to_string(std::max<std::int64_t>(0, insertedBytes))}});
    co_await std::move(logging);
}

RecordingQualityReport DefaultRecordingEngine::makeQualityReport(std::int64_t durationMs, std::int64_t mixedBytes) {
    qualityCounters_.endedAtMs = nowMs();
    qualityCounters_.maxConsecutiveSystemSilentMs =
        std::max(qualityCounters_.maxConsecutiveSystemSilentMs, systemSilenceTracker_.maxConsecutiveSilentMs);
    qualityCounters_.systemSilentWarningEvents = systemSilenceTracker_.warningEvents;
    return RecordingQualityAssessment::evaluate(qualityCounters_, qualityThresholds_, durationMs, mixedBytes);
}

rt::Async<std::optional<std::string>> DefaultRecordingEngine::writeQualityReport(
    RecordingQualityReport report, std::optional<std::string> preferredLocation,
    std::optional<std::string> secondLocation) {
    if (!writeQualityReportEnabled_) co_return std::nullopt;
    const std::filesystem::path location = capture::qualityReportLocation(
        preferredLocation, secondLocation, artifactsDirectory_,
        activeContext_ ? artifactFileName(*activeContext_) : std::string("session-quality.wav"));
    // The stop waits for the file, since its answer names it, but the actor
    // stays free meanwhile: the write and its fsync run on the blocking pool.
    auto writing = rt::runBlocking(services_.blocking,
                                   [location, report = std::move(report)] {
                                       return capture::writeQualityReportFile(location, report);
                                   });
    auto written = co_await std::move(writing);
    if (written) co_return location.string();
    auto logging = logger_->warn("recording-engine:quality-report:write-failed",
                                 LogMetadata{{"path", location.string()}, {"error", std::move(written.error())}});
    co_await std::move(logging);
    co_return std::nullopt;
}

}  // namespace norvalis::app
