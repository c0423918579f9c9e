// The capture service's initialiser.

#include <utility>

#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"

namespace norvalis::app::capture_service {

// Fills in each collaborator the caller left empty from the platform or from process defaults,
// then hands the whole set to a new CaptureService. A collaborator that is already set is kept,
// which is how a caller swaps in its own. The order matters: the main executor and the logger are
// settled first, because the diagnostics logger and the metric reporters are built from them.
std::shared_ptr<CaptureService> makeCaptureService(CaptureServicePlatform platform,
                                                   CaptureService::Collaborators c) {
    if (!c.blockingPool) c.blockingPool = platform.blocking;
    if (!c.main) c.main = platform.main;
    if (!c.logger) c.logger = platform.logger;
    if (!c.recordingEngineFactory) c.recordingEngineFactory = defaultCaptureRecordingEngineFactory(platform.engineServices);
    // Wraps the logger settled above, so with no logger at all this stays empty. The system audio
    // probe and the recording start both fall back to the plain logger in that case.
    if (!c.captureDiagnosticsLogger && c.logger) {
        c.captureDiagnosticsLogger = std::make_shared<NorvalisCaptureDiagnosticsLogger>(
            c.logger, std::make_shared<NorvalisCaptureRuntimeFailureGate>(), c.main,
            NorvalisCaptureTelemetry::processDefaults());
    }
    // Without a device reader no probe is made, and refreshAudioDevices then keeps the devices it
    // already has unless another source answers.
    if (!c.audioDeviceProbe && platform.audioDeviceReader) {
        const std::uint64_t timeout =
            core_bridge::VelmoraNorvalisCoreBridge::CoreFunctions{}.companion_audio_source_probe_timeout_millis_v1();
        c.audioDeviceProbe = CaptureAudioDeviceProbe::make(timeout, platform.audioDeviceReader, platform.blocking,
                                                           platform.io, platform.clock);
    }
    if (!c.sqliteBootstrapControlPhase) {
        c.sqliteBootstrapControlPhase = std::make_shared<CaptureSQLiteBootstrapControlPhase>(true);
    }
    if (!c.microphoneStatusProvider) {
        // Worked out here and captured by value, because `c` is moved away below while the
        // provider lives on. An isolated service reads as granted even with no audio layer;
        // otherwise a missing layer reads as notDetermined.
        const bool isolated = c.paths && c.paths->runtimeMode == CaptureRuntimeMode::isolatedDeterministicCore;
        c.microphoneStatusProvider = [isolated, layer = platform.audioInputLayer] {
            if (isolated) return CapturePermissionState::granted;
            if (!layer) return CapturePermissionState::notDetermined;
            return capturePermissionForMicrophone(layer->authorizationStatus());
        };
    }
    const NorvalisCaptureMetricReporters reporters = NorvalisCaptureMetricReporters::processDefaults(c.main);
    if (!c.silenceMetricReporter) c.silenceMetricReporter = reporters.silenceMetricReporter;
    if (!c.audioCleanupReporter) c.audioCleanupReporter = reporters.audioCleanupReporter;
    if (!c.exitReminderMetricReporter) c.exitReminderMetricReporter = reporters.exitReminderMetricReporter;
    if (!c.encryptionMetricReporter) {
        // The telemetry takes a metric carrying the count to report.
        c.encryptionMetricReporter = [report = reporters.encryptionMetricReporter](
                                         const observability::CrashReportNorvalisEncryptionMetric& metric, std::uint64_t count) {
            // The metric arrives const, so the count goes into a copy: a call with count 3 reports
            // the same metric with its count set to 3.
            observability::CrashReportNorvalisEncryptionMetric step = metric;
            step.count = count;
            return report(step);
        };
    }
    if (!c.failureReporter) {
        c.failureReporter = [](observability::CrashReportVelmoraNorvalisFailure failure,
                               const std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic) {
            observability::CrashReportMonitoring::captureFailure(failure, observability::currentCrashReportPlatform, diagnostic);
        };
    }
    if (!c.updateDeferredReporter) c.updateDeferredReporter = [] { observability::VelmoraNorvalisTelemetry::recordUpdateDeferred(); };
    if (!c.consentMonotonicNow) c.consentMonotonicNow = defaultConsentMonotonicNow;
    if (!c.consentSleep) c.consentSleep = defaultConsentSleep;
    if (!c.lidObserver) {
        recording_engine::RecordingLidObserver::Options options;
        options.lidSource = platform.lidSource;
        options.displays = platform.displays;
        options.clock = platform.clock;
        options.observationPool = platform.blocking;
        options.displayPool = platform.blocking;
        c.lidObserver = std::make_shared<recording_engine::RecordingLidObserver>(std::move(options));
    }
    // Adopted only with a process launcher. Left empty, the permission probe takes the same path
    // as for a missing helper.
    if (!c.systemAudioEngineServices && platform.engineServices.systemAudio.processLauncher) {
        c.systemAudioEngineServices = platform.engineServices.systemAudio;
    }
    // Moves the collaborators out, so every default has to be in place before this line.
    return std::make_shared<CaptureService>(platform.actors, std::move(c));
}

}  // namespace norvalis::app::capture_service
