#pragma once

// Test seams of the recording engine: they read the state its tests check,
// put it into a state a test starts from without going through the paths
// that reach it, and name the engine's own steps that a test drives one at a
// time. Call them on the engine's actor (through `isolated`), except the
// values fixed at construction. Only the module's tests link this.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mixed_audio_stream.hpp"
#include "norvalis/app/capture_platform/default_recording_engine.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "recording_metrics.hpp"
#include "source_restarts.hpp"
#include "source_timeline.hpp"
#include "zero_chunks.hpp"

namespace norvalis::app::capture {

struct TestAccess {
    using Engine = DefaultRecordingEngine;

    // Values fixed at construction.
    static std::uint64_t cancellationDrainTimeoutNs(const Engine& e) { return e.cancellationDrainTimeoutNs_; }
    static std::uint64_t shutdownDrainTimeoutNs(const Engine& e) { return e.shutdownDrainTimeoutNs_; }
    static std::int64_t mixedAudioBufferCapacityFrames(const Engine& e) { return e.mixed_->capacityFrames(); }

    // The generations and the lifecycle phase.
    static Generations& generations(Engine& e) { return *e.generations_; }
    static std::uint64_t lifecycleGeneration(Engine& e) { return e.generations_->current(); }
    static std::optional<std::uint64_t> startupGeneration(Engine& e) { return e.generations_->startup(); }
    static bool running(Engine& e) { return e.generations_->running(); }
    static bool paused(Engine& e) { return e.generations_->paused(); }

    // The recording and its capture.
    static std::optional<RecordingStartContext> activeContext(Engine& e) { return e.activeContext_; }
    static std::optional<std::string> activeOutputURL(Engine& e) { return e.activeOutputURL_; }
    static bool systemAudioActive(Engine& e) { return e.systemAudioActive_; }
    static std::string sourceTimelineStatus(Engine& e) { return e.timeline_->status(); }
    static std::vector<bool> recordedRouteChanges(Engine& e) { return e.recordedRouteChanges_; }
    static RecordingQualityCounters qualityCounters(Engine& e) { return e.metrics_->counters(); }
    static std::pair<std::int64_t, std::int64_t> pendingNativeSamples(Engine& e) {
        return {e.microphone_->pendingNativeSamples, e.systemAudio_->pendingNativeSamples};
    }
    static std::size_t zeroChunkCacheSize(Engine& e) { return e.zeroChunks_->cachedSizes(); }
    static const RecordingPCM& zeroChunk(Engine& e, std::int64_t byteCount) { return e.zeroChunks_->get(byteCount); }

    // States a test starts from.
    static void installCallbackTracker(Engine& e, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker) {
        e.callbackTracker_ = std::move(tracker);
    }
    static void setPendingSourceTimelineBytes(Engine& e, std::size_t bytes) { e.timeline_->heldBytes_ = bytes; }
    static void setSystemAudioLastHealthRestartAtMs(Engine& e, std::int64_t at) { e.restarts_->noteHealthRestart(at); }

    // The engine's own steps.
    static constexpr auto beginStartupGeneration = &Engine::beginStartupGeneration;
    static constexpr auto waitForStartupOperation = &Engine::waitForStartupOperation;
    static constexpr auto nowMs = &Engine::nowMs;
    static constexpr auto stopSystemAudio = &Engine::stopSystemAudio;
    static constexpr auto stopMixedAudioPump = &Engine::stopMixedAudioPump;
    static constexpr auto recordNativeLaneSamples = &Engine::recordNativeLaneSamples;
    static constexpr auto updateMetrics = &Engine::updateMetrics;
    static constexpr auto logFallbackSilence = &Engine::logFallbackSilence;
    static constexpr auto logRestartCircuitBlocked = &Engine::logRestartCircuitBlocked;
    static constexpr auto makeQualityReport = &Engine::makeQualityReport;
    static constexpr auto writeQualityReport = &Engine::writeQualityReport;
};

}  // namespace norvalis::app::capture
