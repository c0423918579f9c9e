/*
 * Builds the recording engine for a capture run, choosing between real and synthetic sources by
 * the runtime mode in the paths. The outer factory keeps the services and hands them to the
 * builder on each call, which derives the configuration, wraps the clock as the engine's retry
 * sleep and, in the isolated deterministic mode, supplies replacement microphone and system audio
 * factories. Those replacements share one coordinator per engine.
 */
#include "norvalis/app/capture_service/capture_recording_engine_factory.hpp"

#include <chrono>
#include <utility>

#include "deterministic_capture.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

// Outside live mode the helper path is dropped even when system audio stays enabled, so a path
// passed by the caller has no effect there.
recording_engine::DefaultRecordingEngine::Config captureRecordingEngineConfig(
    capture_state::CaptureRuntimeMode mode, const std::optional<std::string>& systemAudioHelperPath,
    CaptureSourceSelection sources) {
    const bool live = mode == capture_state::CaptureRuntimeMode::live;
    recording_engine::DefaultRecordingEngine::Config config;
    config.sampleRate = 24000;
    config.channels = 1;
    config.enableMicrophone = sources.microphone;
    config.enableSystemAudio = sources.systemAudio;
    config.systemAudioHelperPath = live ? systemAudioHelperPath : std::nullopt;
    config.microphoneAuthorizationLatched = true;
    // In live mode the threshold spans about 22 watchdog intervals (5000 / 220); elsewhere one
    // interval of 60000 ms is longer than the threshold itself.
    config.sourceStallThresholdMs = 5000;
    // The synthetic sources stall on purpose (the frozen tone) or never; the
    // watchdog has nothing to restart there.
    config.sourceWatchdogIntervalMs = live ? 220 : 60000;
    config.cancellationDrainTimeoutMs = 1000;
    config.shutdownDrainTimeoutMs = 2000;
    config.qualityThresholds =
        recording_engine::RecordingQualityThresholds(1500, 1500, 8.0, 4.0, 1, 1, 4, 0.0001F, 8000, 30000);
    return config;
}

std::shared_ptr<recording_engine::RecordingEngine> makeCaptureRecordingEngine(
    const recording_engine::DefaultRecordingEngine::Services& services, const capture_state::CapturePaths& paths,
    std::shared_ptr<observability::Logger> logger, std::optional<std::string> systemAudioHelperPath,
    CaptureSourceSelection sources) {
    // Copied so that the sleep closure, which goes to the engine, does not refer to the caller's
    // services.
    auto clock = services.clock;
    recording_engine::StartupRetrySleep sleep =
        [clock](std::uint64_t nanoseconds) -> runtime::Async<std::expected<void, support::NorvalisError>> {
        // A cancelled sleep ends early; the engine sees the cancellation at
        // its next check.
        auto sleeping = clock->sleepFor(std::chrono::nanoseconds(nanoseconds));
        // The sleep's result is dropped and success is answered either way, so a caller cannot
        // tell a full wait from a shortened one by this value.
        co_await std::move(sleeping);
        co_return std::expected<void, support::NorvalisError>{};
    };
    const auto config = captureRecordingEngineConfig(paths.runtimeMode, systemAudioHelperPath, sources);
    std::optional<recording_engine::MicrophoneCaptureFactory> microphones;
    std::optional<recording_engine::SystemAudioCaptureFactory> systemAudio;
    if (paths.runtimeMode == capture_state::CaptureRuntimeMode::isolatedDeterministicCore) {
        // Created once, outside both closures: a capture made again later joins the same
        // coordinator and scenario instead of starting a fresh one.
        auto coordinator = std::make_shared<CaptureServiceDeterministicCaptureCoordinator>(
            services.actors, services.clock, paths.deterministicAudioScenario);
        const auto pool = services.actors;
        microphones = [pool,
                       coordinator]() -> std::shared_ptr<recording_engine::DefaultRecordingEngineMicrophoneCapture> {
            return std::make_shared<CaptureServiceDeterministicMicrophoneCapture>(pool, coordinator);
        };
        systemAudio = [pool,
                       coordinator]() -> std::shared_ptr<recording_engine::DefaultRecordingEngineSystemAudioCapture> {
            return std::make_shared<CaptureServiceDeterministicSystemAudioCapture>(pool, coordinator);
        };
    }
    // In other modes both source factories are still empty optionals here, so the engine receives
    // no replacements.
    return std::make_shared<recording_engine::DefaultRecordingEngine>(
        services, paths.nativeCaptureScratchRoot, std::move(logger), nullptr, config, std::move(microphones),
        std::move(systemAudio), std::move(sleep));
}

CaptureRecordingEngineFactory defaultCaptureRecordingEngineFactory(
    recording_engine::DefaultRecordingEngine::Services services) {
    // The closure owns its services and passes them on as const, so it can be called repeatedly,
    // each call making a new engine.
    return [services = std::move(services)](
               const capture_state::CapturePaths& paths, std::shared_ptr<observability::Logger> logger,
               std::optional<std::string> systemAudioHelperPath, CaptureSourceSelection sources) {
        return makeCaptureRecordingEngine(services, paths, std::move(logger), std::move(systemAudioHelperPath),
                                          sources);
    };
}

}  // namespace norvalis::app::capture_service
