// The recording engine's side of its metrics (kept in
// `capture::RecordingMetrics`): the periodic metrics event while mixed audio
// flows, the rate-limited fallback-silence events, and the quality report
// written beside the recording when a stop settles the native audio pump.

#include <filesystem>
#include <utility>

#include "norvalis/app/capture_platform/default_recording_engine.hpp"
#include "norvalis/rt/serial_queue.hpp"
#include "quality_report_file.hpp"
#include "recording_lane.hpp"
#include "recording_metrics.hpp"

namespace norvalis::app {

void DefaultRecordingEngine::updateMetrics() {
    auto tick = metrics_->tick(nowMs(), microphone_->lastChunkAtMs, systemAudio_->lastChunkAtMs);
    if (!tick) return;
    // Logged from a task of its own so that logging never delays chunk
    // handling; the counters are read when that task runs on the actor.
    auto metricsLogTask = [](std::weak_ptr<DefaultRecordingEngine> weak, capture::MetricsTick tick) -> rt::Async<void> {
        auto engine = weak.lock();
        if (!engine) co_return;
        auto reading = engine->isolated([tick = std::move(tick)](DefaultRecordingEngine& e) {
            return e.metrics_->metadata(tick, {e.microphone_->chunkCount, e.microphone_->lastChunkAtMs},
                                        {e.systemAudio_->chunkCount, e.systemAudio_->lastChunkAtMs}, e.systemAudioActive_);
        });
        auto metadata = co_await std::move(reading);
        auto logging = engine->logger_->info("recording-engine:metrics", std::move(metadata));
        co_await std::move(logging);
    };
    rt::spawn(services_.actors, metricsLogTask(weak_from_this(), std::move(*tick)));
}

rt::Async<void> DefaultRecordingEngine::logFallbackSilence(std::string lane, std::int64_t stalledMs,
                                                           std::int64_t insertedBytes) {
    auto& lastLogged = lane == "microphone" ? microphone_->lastFallbackLogAtMs : systemAudio_->lastFallbackLogAtMs;
    return metrics_->logFallbackSilence(std::move(lane), nowMs(), lastLogged, stalledMs, insertedBytes);
}

RecordingQualityReport DefaultRecordingEngine::makeQualityReport(std::int64_t durationMs, std::int64_t mixedBytes) {
    return metrics_->report(nowMs(), durationMs, mixedBytes);
}


rt::Async<std::optional<std::string>> DefaultRecordingEngine::writeQualityReport(
    RecordingQualityReport report, std::optional<std::string> preferredLocation,
    std::optional<std::string> secondLocation) {
    if (!config_.writeQualityReport) co_return std::nullopt;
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
