#pragma once

// How the capture service builds the recording engine of one capture.
//
// The capture service never constructs an engine itself: it keeps a
// `CaptureRecordingEngineFactory` and calls it once per capture, right before
// the engine starts. The default factory builds a `DefaultRecordingEngine`,
// which hands per-source chunks to the capture service, in one of two ways,
// chosen by the layout's run mode:
//
//   field                           live                isolated deterministic
//   sampleRate, channels            24000, 1            24000, 1
//   enableMicrophone / SystemAudio  the sources         the sources
//   systemAudioHelperPath           the helper path     none
//   microphoneAuthorizationLatched  true                true
//   sourceStallThresholdMs          5000                5000
//   sourceWatchdogIntervalMs        220                 60000
//   cancellation / shutdown drain   1000 / 2000 ms      1000 / 2000 ms
//   qualityThresholds               (1500, 1500, 8.0, 4.0, 1, 1, 4, 0.0001, 8000, 30000)
//
// The live engine drives the real microphone and system-audio engines. The
// isolated deterministic engine is given two synthetic sources bound to one
// coordinator of its own (src/deterministic_capture.hpp), so a whole
// recording runs without audio hardware, permissions or the helper. The
// engine's artifacts directory is the layout's scratch root; its start-up
// retry sleeps on the services' clock. Building never fails and starts
// nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"

namespace norvalis::app::capture_service {

// The sources a capture records, as the recording start chose them.
struct CaptureSourceSelection {
    bool microphone = false;
    bool systemAudio = false;
    friend bool operator==(const CaptureSourceSelection&, const CaptureSourceSelection&) = default;
};

using CaptureRecordingEngineFactory = std::function<std::shared_ptr<recording_engine::RecordingEngine>(
    const capture_state::CapturePaths& paths, std::shared_ptr<observability::Logger> logger,
    std::optional<std::string> systemAudioHelperPath, CaptureSourceSelection sources)>;

// The engine configuration of the table above.
recording_engine::DefaultRecordingEngine::Config captureRecordingEngineConfig(
    capture_state::CaptureRuntimeMode mode, const std::optional<std::string>& systemAudioHelperPath,
    CaptureSourceSelection sources);

// One engine for one capture, on the given services.
std::shared_ptr<recording_engine::RecordingEngine> makeCaptureRecordingEngine(
    const recording_engine::DefaultRecordingEngine::Services& services, const capture_state::CapturePaths& paths,
    std::shared_ptr<observability::Logger> logger, std::optional<std::string> systemAudioHelperPath,
    CaptureSourceSelection sources);

// The factory the capture service installs by default.
CaptureRecordingEngineFactory defaultCaptureRecordingEngineFactory(
    recording_engine::DefaultRecordingEngine::Services services);

}  // namespace norvalis::app::capture_service
