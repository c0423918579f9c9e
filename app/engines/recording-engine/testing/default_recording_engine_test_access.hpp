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

#include "audio_routing.hpp"
#include "current_recording.hpp"
#include "drain_waits.hpp"
#include "engine_clock.hpp"
#include "lane_sources.hpp"
#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "recording_pausing.hpp"
#include "recording_start.hpp"
#include "recording_stop.hpp"
#include "silence_events.hpp"
#include "source_restarts.hpp"
#include "source_supervision.hpp"
#include "source_timeline.hpp"
#include "zero_chunks.hpp"

namespace norvalis::app::recording_engine::capture {

struct TestAccess {
    using Engine = DefaultRecordingEngine;

    // Values fixed at construction.
    static std::uint64_t cancellationDrainTimeoutNs(const Engine& e) { return e.limits_.cancellationDrainTimeoutNs; }
    static std::uint64_t shutdownDrainTimeoutNs(const Engine& e) { return e.limits_.shutdownDrainTimeoutNs; }

    // The generations and the lifecycle phase.
    static Generations& generations(Engine& e) { return *e.generations_; }
    static std::uint64_t lifecycleGeneration(Engine& e) { return e.generations_->current(); }
    static std::optional<std::uint64_t> startupGeneration(Engine& e) { return e.generations_->startup(); }
    static bool running(Engine& e) { return e.generations_->running(); }
    static bool paused(Engine& e) { return e.generations_->paused(); }

    // The recording and its capture.
    static std::optional<RecordingStartContext> activeContext(Engine& e) { return e.recording_->context; }
    static bool systemAudioActive(Engine& e) { return e.systemAudio_->active; }
    static std::string sourceTimelineStatus(Engine& e) { return e.routing_->timeline().status(); }
    static std::vector<bool> recordedRouteChanges(Engine& e) { return e.supervision_->recordedRouteChanges(); }
    static std::pair<std::int64_t, std::int64_t> pendingSamples(Engine& e) {
        return {e.microphone_->pendingSamples, e.systemAudio_->pendingSamples};
    }
    static std::size_t zeroChunkCacheSize(Engine& e) { return e.routing_->zeroChunks().cachedSizes(); }
    static const RecordingPCM& zeroChunk(Engine& e, std::int64_t byteCount) {
        return e.routing_->zeroChunks().get(byteCount);
    }

    // States a test starts from.
    static void installCallbackTracker(Engine& e, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker) {
        e.recording_->callbackTracker = std::move(tracker);
    }
    static void setPendingSourceTimelineBytes(Engine& e, std::size_t bytes) {
        e.routing_->timeline().heldBytes_ = bytes;
    }
    static void setSystemAudioLastHealthRestartAtMs(Engine& e, std::int64_t at) {
        e.supervision_->restarts().noteHealthRestart(at);
    }

    // The engine's own steps.
    static std::uint64_t beginStartupGeneration(Engine& e) { return e.starting_->beginGeneration(); }
    static runtime::Async<bool> waitForStartupOperation(Engine& e, std::uint64_t generation, bool skip) {
        return e.drains_->waitForStartupOperation(*e.generations_, generation, skip,
                                                  e.limits_.cancellationDrainTimeoutNs);
    }
    static std::int64_t nowMs(Engine& e) { return wallClockMs(*e.services_.clock); }
    static runtime::Async<void> stopSystemAudio(Engine& e,
                                                std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source) {
        return e.sources_->stopSystemAudio(std::move(source));
    }
    static void recordLaneSamples(Engine& e, std::int64_t samples, RecordingAudioSource lane) {
        e.routing_->recordLaneSamples(samples, lane);
    }
    // The lanes named by their words: "microphone", else the system lane.
    static runtime::Async<void> logFallbackSilence(Engine& e, std::string lane, std::int64_t stalledMs,
                                                   std::int64_t insertedBytes) {
        return e.silenceEvents_->logFallbackSilence(
            lane == "microphone" ? static_cast<Lane&>(*e.microphone_) : *e.systemAudio_, nowMs(e), stalledMs,
            insertedBytes);
    }
    static runtime::Async<void> logRestartCircuitBlocked(Engine& e, std::string sourceName, std::string reason,
                                                         std::int64_t untilMs, std::int64_t now) {
        return e.supervision_->logRestartCircuitBlocked(
            sourceName == "microphone" ? static_cast<Lane&>(*e.microphone_) : *e.systemAudio_, std::move(reason),
            untilMs, now);
    }
};

}  // namespace norvalis::app::recording_engine::capture
