// The recording engine's side of its metrics (kept in
// `capture::RecordingMetrics`): the periodic metrics event while mixed audio
// flows.

#include <utility>

#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "recording_lane.hpp"
#include "recording_metrics.hpp"

namespace norvalis::app::recording_engine {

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
                                        {e.systemAudio_->chunkCount, e.systemAudio_->lastChunkAtMs}, e.systemAudio_->active);
        });
        auto metadata = co_await std::move(reading);
        auto logging = engine->logger_->info("recording-engine:metrics", std::move(metadata));
        co_await std::move(logging);
    };
    rt::spawn(services_.actors, metricsLogTask(weak_from_this(), std::move(*tick)));
}

}  // namespace norvalis::app::recording_engine
