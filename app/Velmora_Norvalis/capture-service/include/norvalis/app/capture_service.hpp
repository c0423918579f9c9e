#pragma once

// The capture service actor, in its least form so far: it adopts the core's
// recording runtime once it is open, projects the upload status from the
// core's answers, answers the state questions the interfaces ask (snapshot,
// recording summary, the active recording's hosted meeting) and reports the
// core's encryption metrics.
//
// Attachment: a runtime is adopted only while none is attached, no recording
// is active in the core or the engine, the start-up recovery gate is still
// recovering, the status is idle, no shutdown or update hand-off began and
// the calling task is not cancelled. A refused runtime is closed on the
// blocking pool: its close waits for calls in flight and must never hold the
// actor's strand. Adoption clears the recorded SQLite bootstrap failure and
// the database-too-new flag and projects the upload status once.
//
// Projection: the upload status is replaced only when the core's answer is
// usable, and only when the upload authority read before the requests is
// still the current one afterwards, so a projection begun under a previous
// account is never published.
//
// Encryption metrics: per metric key the count already reported is
// remembered; each intake reports at most 1,000,000 of a difference, and the
// memory moves only when the reporter accepted the report. An intake while a
// report runs is skipped.
//
// Every member runs on the actor (call through `isolated`). Without a core
// every core-backed question answers absent.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/capture_state.hpp"
#include "norvalis/app/capture_upload_projection.hpp"
#include "norvalis/app/companion_lifecycle.hpp"
#include "norvalis/app/core_recording.hpp"
#include "norvalis/app/telemetry_diagnostics.hpp"
#include "norvalis/app/capture_coordination.hpp"
#include "norvalis/rt/actor.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app {

class CaptureService final : public rt::Actor<CaptureService> {
public:
    using Recording = VelmoraNorvalisCoreBridge::Recording;

    struct Collaborators {
        boost::asio::any_io_executor blockingPool;
        std::function<std::optional<VelmoraNorvalisCompositeAuthorityEpoch>()> currentUploadAuthority;
        // Told once per delivered last recording and account generation.
        std::function<void()> onDurableReceipt;
        std::function<void(const CrashReportVelmoraNorvalisAudioCleanupDiagnostic&)> audioCleanupReporter;
        // Answers whether the telemetry took the report.
        std::function<rt::Async<bool>(const CrashReportNorvalisEncryptionMetric&, std::uint64_t count)>
            encryptionMetricReporter;
        std::function<CapturePermissionState()> microphoneStatusProvider;
        // The core's cumulative encryption metrics (a JSON array); the
        // bridge's static reader by default.
        std::function<std::expected<std::string, VelmoraNorvalisCoreBridge::BridgeError>()> encryptionMetrics;
        // The capture diagnostics logger; the start-up recovery events go here.
        std::shared_ptr<Logger> logger;
        // Reports one start-up failure carrying the SQLite bootstrap reason.
        std::function<void(std::uint8_t reason)> startupFailureReporter;
        // Hands one failure report to the telemetry; called on a detached
        // task on the blocking pool, never on the actor.
        std::function<void(CrashReportVelmoraNorvalisFailure,
                           const std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>&)>
            failureReporter;
        // Told when an idle update hand-off is refused because the core still
        // holds recordings only in memory; called on a detached task on the
        // blocking pool.
        std::function<void()> updateDeferredReporter;
    };

    enum class StartupRecoveryCompletion { ready, blocked, unchanged };

    static constexpr std::uint64_t maximumEncryptionReportStep = 1'000'000;

    CaptureService(boost::asio::any_io_executor actors, Collaborators collaborators);

    rt::Async<bool> attachSharedRecordingRuntime(std::shared_ptr<Recording> runtime);
    bool hasSharedRecordingRuntime() const { return sharedRecordingRuntime_ != nullptr; }

    // True when the upload status was replaced.
    bool computeUploadStatus();
    void refreshMicrophonePermission();
    CaptureSnapshot makeSnapshot() const;
    CaptureSnapshot snapshot();

    bool isCaptureActive() const;
    std::optional<std::string> activeRecordingScope(std::string scope);
    std::optional<CompanionRecordingSummary> recordingSummary();

    void ingestEncryptionMetrics(const JSON& answer);
    rt::Async<void> reportEncryptionMetrics();
    std::map<std::string, std::uint64_t> reportedEncryptionCounts() const { return reportedEncryptionCounts_; }

    // Start-up recovery: the gate starts recovering; completion makes it
    // ready (with a runtime and no core recovery failure) or blocked, logged
    // once; a retry from blocked goes back to recovering. A SQLite bootstrap
    // failure counts only once the gate left recovering, and is reported once
    // (never for reason 21).
    rt::Async<StartupRecoveryCompletion> completeStartupRecovery(bool coreRecoveryFailed);
    void recordSQLiteBootstrapFailure(std::uint8_t reason, bool databaseTooNew);
    bool canRetryStartupRecovery() const;
    bool beginStartupRecoveryRetry();
    CaptureStartupRecoveryState startupRecovery() const { return startupRecovery_; }
    std::string message() const { return message_; }

    // The recovery token a storage reset is admitted for after the core's
    // storage-recovery snapshot: the snapshot's token for kinds 4 and 5;
    // otherwise none, except that a reset in flight keeps its token while the
    // core still offers that token (any kind but 3).
    static std::optional<std::uint64_t> admittedStorageResetToken(
        const std::optional<::StorageRecoverySnapshot>& snapshot, std::optional<std::uint64_t> admitted,
        bool resetInFlight);

    // Per-recording observers; the echo-canceller poll and the route monitor
    // are not attached yet, so these only keep the bookkeeping.
    void restartRecordingObservers(std::string recordingID);
    void stopRecordingObservers();

    // State the start, stop and recovery paths set; exposed for them.
    void setStartupRecovery(CaptureStartupRecoveryState state) { startupRecovery_ = std::move(state); }
    void setStatus(RecordingNativeStatus status) { status_ = status; }
    void setSharedActiveRecordingID(std::optional<std::string> id) { sharedActiveRecordingID_ = std::move(id); }
    void setLastRecording(std::optional<CaptureRecordingReceipt> receipt) { lastRecording_ = std::move(receipt); }
    void setShutdownRequested() { shutdownRequested_ = true; }
    void recordSQLiteBootstrapTerminalFailure(bool databaseTooNew) {
        sqliteBootstrapTerminalFailure_ = true;
        databaseTooNew_ = databaseTooNew;
    }
    bool sqliteBootstrapTerminalFailure() const { return sqliteBootstrapTerminalFailure_; }
    bool hasVolatilePendingRecordings() const { return hasVolatilePendingRecordings_; }
    std::optional<CaptureRecordingReceipt> lastRecording() const { return lastRecording_; }

    // Transitions. A transition runs while the status is preparing, starting,
    // pausing, resuming or stopping. `waitForTransition` answers true at once
    // when none runs; otherwise it parks the caller on a gate of its own until
    // `releaseTransitionWaiters` finds the status settled and resolves every
    // parked gate with true. A waiter whose task is cancelled stops waiting
    // and answers false. Every exit of the start-up recovery operations
    // releases the waiters, so a shutdown waiting on a transition never
    // outlives the recovery that settled the status.
    rt::Async<bool> waitForTransition();
    void releaseTransitionWaiters();
    std::size_t transitionWaiterCount() const { return transitionWaiters_.size(); }
    static bool isTransitionalStatus(RecordingNativeStatus status);

    // The running recording's identity (set by the start path) and what its
    // activity meter measured so far: the bytes of mixed audio and the
    // levels the interfaces show.
    struct ActivityLevels {
        double activity = 0;
        double microphone = 0;
        double systemAudio = 0;
        std::optional<std::uint64_t> lastAudibleMicrophoneAtUptimeNanoseconds;
        std::optional<std::uint64_t> lastAudibleSystemAudioAtUptimeNanoseconds;
        friend bool operator==(const ActivityLevels&, const ActivityLevels&) = default;
    };
    void setSessionID(std::optional<std::string> id) { sessionID_ = std::move(id); }
    std::optional<std::string> sessionID() const { return sessionID_; }
    void setRecordingLifecycleGeneration(std::uint64_t generation) { recordingLifecycleGeneration_ = generation; }
    std::uint64_t recordingLifecycleGeneration() const { return recordingLifecycleGeneration_; }
    std::int64_t mixedBytes() const { return mixedBytes_; }
    ActivityLevels activityLevels() const { return activityLevels_; }

    // Failure reports leave the actor at once: the report is handed to the
    // failure reporter on a detached task, and the caller goes on.
    void reportFailure(CrashReportVelmoraNorvalisFailure failure,
                       std::optional<CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic);
    // Back to idle after a start or stop that could not go on: the message is
    // replaced only when one is given; then the transition waiters are
    // released.
    void resetToIdle(std::optional<std::string> message);

    // Activity. The levels go back to 0 and the audible instants to none at
    // every start. A request to the core's activity policy is the object
    // {"operation", "recording_id", "generation"} followed, each only when
    // given, by "audio_capture_plan" {"microphone", "systemAudio"},
    // "active_capture_ms", "calendar_end_elapsed_ms", "calendar_end_delta_ms"
    // (signed) and "observations_current"; the core's answer comes back as
    // it is, a bridge error as the error. A reading of the recording's
    // activity meter counts only for the current session and lifecycle
    // generation while a recording is active: its byte count becomes the
    // mixed bytes, its chunk level the activity level and its system-audio
    // level the system-audio level (each level only when the reading has
    // one). Nothing here measures the microphone alone, so its level and the
    // audible instants change only through the reset.
    struct ActivityRequestFields {
        std::optional<CaptureAudioCapturePlan> audioCapturePlan;
        std::optional<std::uint64_t> activeCaptureMs;
        std::optional<std::uint64_t> calendarEndElapsedMs;
        std::optional<std::int64_t> calendarEndDeltaMs;
        std::optional<bool> observationsCurrent;
    };
    struct ActivityReading {
        std::int64_t submittedAudioBytes = 0;
        std::optional<double> activityLevel;
        std::optional<double> systemAudioLevel;
    };
    void resetActivityLevels();
    static OrderedJSON activityRequestDocument(std::string_view operation, std::string_view recordingID,
                                               std::uint64_t generation, const ActivityRequestFields& fields = {});
    static std::expected<std::string, VelmoraNorvalisCoreBridge::BridgeError> sendActivityRequest(
        std::string_view operation, Recording& runtime, std::string_view recordingID, std::uint64_t generation,
        const ActivityRequestFields& fields = {});
    void applyActivityMeterUpdate(ActivityReading reading, std::string sessionID, std::uint64_t generation);

    // The idle update hand-off. Claimed only while the start-up recovery is
    // ready or may be retried, the service is idle with no engine and no
    // active recording, no shutdown began and the core can let go of what it
    // holds only in memory (without a core nothing is held). The claim marks
    // the service as shutting down, projects the upload status again and
    // answers the snapshot. When the core still holds recordings only in
    // memory, or does not answer, the refusal is reported and nothing is
    // answered; every other refusal answers nothing silently.
    rt::Async<std::optional<CaptureSnapshot>> claimIdleUpdateHandoff();
    bool isUpdateHandoffClaimed() const { return updateHandoffClaimed_; }
    bool isShutdownRequested() const { return shutdownRequested_; }

private:
    static rt::Async<void> runEncryptionReports(std::shared_ptr<CaptureService> self,
                                                std::vector<CrashReportNorvalisEncryptionMetric> metrics);

    Collaborators collaborators_;
    CaptureUploadProjector projector_;
    std::shared_ptr<Recording> sharedRecordingRuntime_;
    std::optional<std::string> sharedActiveRecordingID_;
    std::optional<std::string> observedRecordingID_;
    bool engineActive_ = false;
    RecordingNativeStatus status_ = RecordingNativeStatus::idle;
    std::string message_;
    std::optional<CaptureRecordingReceipt> lastRecording_;
    CaptureUploadStatus uploadStatus_;
    bool uploadObservationAvailable_ = false;
    std::map<std::string, std::uint64_t> reportedEncryptionCounts_;
    std::optional<rt::Task<void>> encryptionMetricsTask_;
    bool encryptionReportRunning_ = false;
    CaptureStartupRecoveryState startupRecovery_;
    bool sqliteBootstrapTerminalFailure_ = false;
    bool databaseTooNew_ = false;
    bool shutdownRequested_ = false;
    bool updateHandoffClaimed_ = false;
    // Transitions: one gate per parked waiter, keyed by arrival.
    std::map<std::uint64_t, std::shared_ptr<NorvalisTransitionWaitGate>> transitionWaiters_;
    std::uint64_t nextTransitionWaiter_ = 0;
    // Releases the transition waiters when the operation that holds it ends,
    // on whichever path it leaves.
    struct TransitionWaitersReleasedOnExit {
        CaptureService& service;
        ~TransitionWaitersReleasedOnExit() { service.releaseTransitionWaiters(); }
    };
    std::optional<std::string> sessionID_;
    std::uint64_t recordingLifecycleGeneration_ = 0;
    std::int64_t mixedBytes_ = 0;
    ActivityLevels activityLevels_;
    bool hasVolatilePendingRecordings_ = true;
    CapturePermissionState microphone_ = CapturePermissionState::notDetermined;
    CapturePermissionState systemAudio_ = CapturePermissionState::notDetermined;
};

}  // namespace norvalis::app
