#pragma once

// What the capture service is handed at its construction, grouped by topic:
// where its work runs besides its actor, the uploads' hooks, the logs,
// metrics and failure reports, the consent countdown's clock, the recording's
// audio, the permissions and the required update. `CaptureService` names
// each group as a member type too; the service's own components read these,
// which sit below it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/audio/system_audio_capture_engine.hpp"
#include "norvalis/app/capture_service/audio_device_probe.hpp"
#include "norvalis/app/capture_service/capture_audio_route_monitoring.hpp"
#include "norvalis/app/capture_service/capture_coordination.hpp"
#include "norvalis/app/capture_service/capture_diagnostics_logger.hpp"
#include "norvalis/app/capture_service/capture_recording_engine_factory.hpp"
#include "norvalis/app/capture_service/capture_service_values.hpp"
#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/ports/user_defaults.hpp"
#include "norvalis/app/recording_engine/recording_lid_observer.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::capture_service {

// The service's collaborators, grouped by topic. An empty function or a
// null pointer is an absent collaborator.

// Where the service's work runs besides its actor.
struct CaptureExecutors {
    boost::asio::any_io_executor blockingPool;
    // The pool under the service's actor (the service sets it to the one it
    // is built on, queueing as the actor's strand does): a task that only
    // hands its work to the actor runs here, beside it, so its hops wake no
    // other thread.
    boost::asio::any_io_executor actors;
    // Where the diagnostics logger's telemetry runs.
    boost::asio::any_io_executor main;
};
// The uploads and the core's storage.
struct CaptureUploadCollaborators {
    std::function<std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch>()> currentUploadAuthority;
    // Told once per delivered last recording and account generation.
    std::function<void()> onDurableReceipt;
    // Run on the retry task before the core is asked to retry an upload,
    // and on the reset task before the core resets its storage.
    std::function<void()> beforeRetryUpload;
    std::function<void()> beforeStorageReset;
};
// Logs, metrics and failure reports.
struct CaptureDiagnosticsCollaborators {
    // The start-up recovery events go here, and the upload-failure and
    // stream-diagnostic reports, each on a task of its own off the actor.
    std::shared_ptr<NorvalisCaptureDiagnosticsLogger> captureDiagnosticsLogger;
    std::function<void(bool continued)> silenceMetricReporter;
    std::function<void(observability::VelmoraNorvalisExitReminderOutcome,
                       observability::VelmoraNorvalisExitReminderWarning,
                       const observability::VelmoraNorvalisExitReminderTrigger&)>
        exitReminderMetricReporter;
    std::function<void(const observability::CrashReportVelmoraNorvalisAudioCleanupDiagnostic&)> audioCleanupReporter;
    // Answers whether the telemetry took the report.
    std::function<runtime::Async<bool>(const observability::CrashReportNorvalisEncryptionMetric&, std::uint64_t count)>
        encryptionMetricReporter;
    // False while the reporter would refuse every report; empty: it may
    // take any.
    std::function<bool()> encryptionMetricReportsPossible;
    // The core's cumulative encryption metrics (a JSON array); the
    // bridge's static reader by default.
    std::function<std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>()>
        encryptionMetrics;
    // The application's logger.
    std::shared_ptr<observability::Logger> logger;
    // Reports one start-up failure carrying the SQLite bootstrap reason.
    std::function<void(std::uint8_t reason)> startupFailureReporter;
    // Hands one failure report to the telemetry; called on a detached
    // task on the blocking pool, never on the actor.
    std::function<void(observability::CrashReportVelmoraNorvalisFailure,
                       const std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>&)>
        failureReporter;
    // Told when an idle update hand-off is refused because the core still
    // holds recordings only in memory; called on a detached task on the
    // blocking pool.
    std::function<void()> updateDeferredReporter;
};
// The consent countdown's clock and pauses.
struct CaptureConsentCollaborators {
    ConsentMonotonicNow consentMonotonicNow;
    ConsentSleep consentSleep;
};
// The recording's audio: the engines, the devices, the helper and the
// lid.
struct CaptureAudioCollaborators {
    CaptureRecordingEngineFactory recordingEngineFactory;
    std::shared_ptr<CaptureAudioDeviceProbe> audioDeviceProbe;
    std::shared_ptr<recording_engine::RecordingLidObserver> lidObserver;
    // The system-audio helper; the service checks that it is an
    // executable file.
    std::optional<std::string> helperPath;
    // Where the remembered system-audio grant is read.
    std::shared_ptr<ports::UserDefaults> userDefaults;
    // What a system-audio engine made for the helper's permission probe
    // runs on; none reads as a missing helper.
    std::optional<audio::SystemAudioCaptureEngine::Services> systemAudioEngineServices;
    // The monitor of the default audio devices, called on `main`; none
    // leaves route monitoring off.
    std::shared_ptr<CaptureAudioRouteMonitoring> audioRouteMonitor;
};
// The permissions: the microphone's status and, when given, hooks that
// replace the platform's microphone request, the helper's system-audio
// probe and the device probe.
struct CapturePermissionCollaborators {
    std::function<capture_state::CapturePermissionState()> microphoneStatusProvider;
    std::function<runtime::Async<capture_state::CapturePermissionState>()> microphoneRequester;
    std::function<runtime::Async<capture_state::CapturePermissionState>(bool prompt)> systemAudioRequester;
    std::function<runtime::Async<CaptureAudioDevices>()> audioDevicePresence;
};
// The required update.
struct CapturePolicyCollaborators {
    // The required-update policy's current projection; none blocks
    // nothing.
    std::function<core_bridge::NorvalisRequiredUpdatePolicy::Projection()> clientPolicy;
    // Whether a required update blocks starts, and why; none blocks
    // nothing.
    std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> requiredUpdatePolicy;
};

struct CaptureServiceCollaborators {
    // Held for the recording, consent, permission and lid paths.
    std::optional<capture_state::CapturePaths> paths;
    std::shared_ptr<CaptureSQLiteBootstrapControlPhase> sqliteBootstrapControlPhase;
    // The core's C interface for the pure calls (the audio-source policy).
    core_bridge::velmora_norvalis_core_bridge::CoreFunctions coreFunctions;
    // The application's display name in the permission texts.
    std::string appName = "Velmora Norvalis";
    CaptureExecutors executors;
    CaptureUploadCollaborators uploads;
    CaptureDiagnosticsCollaborators diagnostics;
    CaptureConsentCollaborators consent;
    CaptureAudioCollaborators audio;
    CapturePermissionCollaborators permissions;
    CapturePolicyCollaborators policy;
};

}  // namespace norvalis::app::capture_service
