// The capture service's initialiser.

#include <utility>

#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"

namespace norvalis::app::capture_service {

// Fills only what the caller left empty, so a supplied collaborator wins over the platform's. The
// executors and the logger are settled first because later defaults are built from them.
std::shared_ptr<CaptureService> makeCaptureService(CaptureServicePlatform platform, CaptureService::Collaborators c) {
    if (!c.executors.blockingPool) c.executors.blockingPool = platform.blocking;
    if (!c.executors.main) c.executors.main = platform.main;
    if (!c.diagnostics.logger) c.diagnostics.logger = platform.logger;
    if (!c.audio.recordingEngineFactory)
        c.audio.recordingEngineFactory = defaultCaptureRecordingEngineFactory(platform.engineServices);
    // Needs a logger from the caller or the platform; with neither, the diagnostics logger stays
    // empty.
    if (!c.diagnostics.captureDiagnosticsLogger && c.diagnostics.logger) {
        c.diagnostics.captureDiagnosticsLogger = std::make_shared<NorvalisCaptureDiagnosticsLogger>(
            c.diagnostics.logger, std::make_shared<NorvalisCaptureRuntimeFailureGate>(), c.executors.main,
            NorvalisCaptureTelemetry::processDefaults());
    }
    // Without a device reader no probe is made and the field stays empty. The time limit comes
    // from the core, in milliseconds, and is read once here.
    if (!c.audio.audioDeviceProbe && platform.audioDeviceReader) {
        const std::uint64_t timeout =
            core_bridge::velmora_norvalis_core_bridge::CoreFunctions{}.companion_audio_source_probe_timeout_millis_v1();
        c.audio.audioDeviceProbe = CaptureAudioDeviceProbe::make(timeout, platform.audioDeviceReader, platform.blocking,
                                                                 platform.io, platform.clock);
    }
    if (!c.sqliteBootstrapControlPhase) {
        c.sqliteBootstrapControlPhase = std::make_shared<CaptureSQLiteBootstrapControlPhase>(true);
    }
    if (!c.permissions.microphoneStatusProvider) {
        // Worked out now and captured as a plain bool, because c is moved into the service at the
        // end and the provider runs later.
        const bool isolated =
            c.paths && c.paths->runtimeMode == capture_state::CaptureRuntimeMode::isolatedDeterministicCore;
        // The isolated mode reports granted without asking the system. Otherwise the status is
        // read at each call, so a permission changed while the program runs is noticed; with no
        // input layer it counts as not determined.
        c.permissions.microphoneStatusProvider = [isolated, layer = platform.audioInputLayer] {
            if (isolated) return capture_state::CapturePermissionState::granted;
            if (!layer) return capture_state::CapturePermissionState::notDetermined;
            return capture_state::capturePermissionForMicrophone(layer->authorizationStatus());
        };
    }
    // Built after the main executor has been settled, since the reporters are given it.
    const NorvalisCaptureMetricReporters reporters = NorvalisCaptureMetricReporters::processDefaults(c.executors.main);
    if (!c.diagnostics.silenceMetricReporter) c.diagnostics.silenceMetricReporter = reporters.silenceMetricReporter;
    if (!c.diagnostics.audioCleanupReporter) c.diagnostics.audioCleanupReporter = reporters.audioCleanupReporter;
    if (!c.diagnostics.exitReminderMetricReporter)
        c.diagnostics.exitReminderMetricReporter = reporters.exitReminderMetricReporter;
    if (!c.diagnostics.encryptionMetricReporter) {
        // The telemetry takes a metric carrying the count to report.
        c.diagnostics.encryptionMetricReporter = [report = reporters.encryptionMetricReporter](
                                                     const observability::CrashReportNorvalisEncryptionMetric& metric,
                                                     std::uint64_t count) {
            // The incoming metric is const, so the count is set on a copy. A metric arriving with
            // count 1 and a count argument of 5 is reported as 5.
            observability::CrashReportNorvalisEncryptionMetric step = metric;
            step.count = count;
            return report(step);
        };
        // The check for whether reports are possible belongs to the default reporter, so it is
        // filled in only together with it. A caller with its own reporter has to supply its own
        // check.
        if (!c.diagnostics.encryptionMetricReportsPossible) {
            c.diagnostics.encryptionMetricReportsPossible = reporters.encryptionMetricReportsPossible;
        }
    }
    // The default adds the current platform to each failure and passes the optional diagnostic
    // through as it came.
    if (!c.diagnostics.failureReporter) {
        c.diagnostics.failureReporter =
            [](observability::CrashReportVelmoraNorvalisFailure failure,
               const std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic) {
                observability::crash_report_monitoring::captureFailure(
                    failure, observability::currentCrashReportPlatform, diagnostic);
            };
    }
    if (!c.diagnostics.updateDeferredReporter)
        c.diagnostics.updateDeferredReporter = [] {
            observability::velmora_norvalis_telemetry::recordUpdateDeferred();
        };
    // The service's constructor applies the same two fallbacks, which covers a service built
    // without this function.
    if (!c.consent.consentMonotonicNow) c.consent.consentMonotonicNow = defaultConsentMonotonicNow;
    if (!c.consent.consentSleep) c.consent.consentSleep = defaultConsentSleep;
    // Observation and display work both go to the platform's blocking pool, even when the caller
    // supplied a different pool for the service.
    if (!c.audio.lidObserver) {
        recording_engine::RecordingLidObserver::Options options;
        options.lidSource = platform.lidSource;
        options.displays = platform.displays;
        options.clock = platform.clock;
        options.observationPool = platform.blocking;
        options.displayPool = platform.blocking;
        c.audio.lidObserver = std::make_shared<recording_engine::RecordingLidObserver>(std::move(options));
    }
    // The platform's system audio services are taken over only if they include a process launcher;
    // otherwise the field stays unset.
    if (!c.audio.systemAudioEngineServices && platform.engineServices.systemAudio.processLauncher) {
        c.audio.systemAudioEngineServices = platform.engineServices.systemAudio;
    }
    // The service has to be owned by a shared pointer: its actor entries are built from
    // weak_from_this, and without such an owner they could not hold it.
    return std::make_shared<CaptureService>(platform.actors, std::move(c));
}

}  // namespace norvalis::app::capture_service
