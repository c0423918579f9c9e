#include "norvalis/app/capture_service/capture_service.hpp"

#include "capture_service_parts.hpp"

#include <boost/asio/post.hpp>

#include <mutex>
#include <utility>

#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app {
namespace {

std::optional<JSON> parsedObject(const std::expected<std::string, VelmoraNorvalisCoreBridge::BridgeError>& answer) {
    if (!answer) return std::nullopt;
    auto parsed = parseJSON(*answer);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::string requestDocument(const JSON& document) { return document.dump(); }

}  // namespace

// The state the service's last step left, for readers on other threads.
// The service sets itself as owner once it is built and takes itself back
// in its destructor; a step ending meanwhile publishes nothing.
class CaptureService::Publication {
public:
    void setOwner(const CaptureService* owner) {
        std::lock_guard guard(lock_);
        owner_ = owner;
    }
    // At the end of every step, on the actor.
    void refresh() {
        std::lock_guard guard(lock_);
        if (owner_ == nullptr) return;
        state_ = CapturePublishedState{owner_->snapshotOfOwnState(), owner_->isCaptureActive(),
                                       owner_->activityTickApplies()};
    }
    std::optional<CapturePublishedState> state() const {
        std::lock_guard guard(lock_);
        return state_;
    }

private:
    mutable std::mutex lock_;
    const CaptureService* owner_ = nullptr;
    std::optional<CapturePublishedState> state_;
};

CaptureService::CaptureService(boost::asio::any_io_executor actors, Collaborators collaborators)
    : CaptureService(std::move(actors), std::move(collaborators), std::make_shared<Publication>()) {}

CaptureService::CaptureService(boost::asio::any_io_executor actors, Collaborators collaborators,
                               std::shared_ptr<Publication> publication)
    : ObservedActor(std::move(actors), [publication] { publication->refresh(); }),
      publication_(std::move(publication)),
      collaborators_(std::move(collaborators)) {
    if (!collaborators_.currentUploadAuthority) {
        collaborators_.currentUploadAuthority = [] { return std::optional<VelmoraNorvalisCompositeAuthorityEpoch>(); };
    }
    if (!collaborators_.encryptionMetrics) {
        collaborators_.encryptionMetrics = [] { return Recording::encryptionMetrics(); };
    }
    // The countdown always has a clock and a pause.
    if (!collaborators_.consentMonotonicNow) collaborators_.consentMonotonicNow = defaultConsentMonotonicNow;
    if (!collaborators_.consentSleep) collaborators_.consentSleep = defaultConsentSleep;
    auto encryptionMetrics = std::make_shared<capture_service::EncryptionMetricsReporting>(
        executor(), collaborators_.encryptionMetricReporter, collaborators_.encryptionMetrics);
    capture_service::Uploads::Peers uploadPeers{
        .blockingPool = collaborators_.blockingPool,
        .main = collaborators_.main,
        .currentAuthority = collaborators_.currentUploadAuthority,
        .onDurableReceipt = collaborators_.onDurableReceipt,
        .beforeRetry = collaborators_.beforeRetryUpload,
        .audioCleanupReporter = collaborators_.audioCleanupReporter,
        .diagnosticsLogger = collaborators_.captureDiagnosticsLogger,
        .encryptionIntake = [encryptionMetrics](const JSON& answer) { encryptionMetrics->ingest(answer); },
    };
    parts_ = std::make_unique<capture_service::Parts>(capture_service::Parts{
        .transitions = {},
        .encryptionMetrics = std::move(encryptionMetrics),
        .uploads = capture_service::Uploads(std::move(uploadPeers)),
        .recovery = {},
        .activity = {},
        .audio = capture_service::AudioSources(collaborators_.coreFunctions),
        .identity = {},
        .consent = {},
        .observers = {},
    });
    parts_->recovery.setStartup({RecordingStartupRecovery::recovering, std::nullopt});
    readSystemAudioStartupState();
    publication_->setOwner(this);
}

CaptureService::~CaptureService() { publication_->setOwner(nullptr); }

std::optional<CapturePublishedState> CaptureService::publishedState() const {
    auto state = publication_->state();
    if (state && collaborators_.clientPolicy) state->snapshot.clientPolicy = collaborators_.clientPolicy();
    return state;
}

CaptureStartupRecoveryState CaptureService::startupRecovery() const { return parts_->recovery.startup(); }

void CaptureService::setStartupRecovery(CaptureStartupRecoveryState state) {
    parts_->recovery.setStartup(std::move(state));
}

std::optional<CaptureRecordingReceipt> CaptureService::lastRecording() const { return parts_->uploads.lastRecording(); }

std::optional<VelmoraNorvalisCoreBridge::ConsentCountdownSnapshot> CaptureService::consentCountdown() const {
    return parts_->consent.countdown;
}

std::optional<std::uint64_t> CaptureService::pendingConsentAttempt() const {
    const auto& pending = parts_->consent.pending;
    return pending ? std::optional<std::uint64_t>(pending->id) : std::nullopt;
}

bool CaptureService::isConsentCaptureCommitted() const { return parts_->consent.captureCommitted; }

std::uint64_t CaptureService::audioRouteMonitorEpoch() const { return parts_->observers.routeMonitorEpoch; }

rt::Async<bool> CaptureService::attachSharedRecordingRuntime(std::shared_ptr<Recording> runtime) {
    const bool adopt = runtime && !sharedRecordingRuntime_ && !sharedActiveRecordingID_ &&
                       parts_->recovery.startup().isRecovering() && status_ == RecordingNativeStatus::idle &&
                       !engine_ && !shutdownRequested_ && !updateHandoffClaimed_ && !rt::isCancelled();
    if (!adopt) {
        // The close waits for the runtime's calls in flight; never on the actor.
        if (runtime) boost::asio::post(collaborators_.blockingPool, [runtime] { runtime->close(); });
        co_return false;
    }
    sharedRecordingRuntime_ = std::move(runtime);
    parts_->recovery.adoptCore();
    parts_->uploads.project(sharedRecordingRuntime_);
    co_return true;
}

void CaptureService::refreshMicrophonePermission() {
    if (collaborators_.microphoneStatusProvider) parts_->audio.setMicrophone(collaborators_.microphoneStatusProvider());
}

CaptureSnapshot CaptureService::makeSnapshot() const {
    CaptureSnapshot s = snapshotOfOwnState();
    if (collaborators_.clientPolicy) s.clientPolicy = collaborators_.clientPolicy();
    return s;
}

CaptureSnapshot CaptureService::snapshotOfOwnState() const {
    CaptureSnapshot s;
    s.status = status_;
    s.message = message_;
    const auto& lastRecording = parts_->uploads.lastRecording();
    s.lastRecording = lastRecording;
    s.upload = parts_->uploads.status();
    s.uploadObservationAvailable = parts_->uploads.observationAvailable();
    s.startupRecovery = parts_->recovery.startup();
    s.databaseTooNew = parts_->recovery.databaseTooNew();
    s.sessionID = sessionID_;
    s.calendarReminderOccurrenceID = parts_->identity.calendarReminderOccurrenceID;
    s.meetingID = parts_->identity.meetingID;
    s.meetingTitle = parts_->identity.meetingTitle;
    s.startedAt = parts_->identity.startedAt;
    parts_->audio.fill(s);
    s.consentCountdown = parts_->consent.countdown;
    parts_->activity.fill(s);
    if (lastRecording) {
        s.lastAudioSavedLocally = lastRecording->savedLocally;
        s.lastAudioBytes = lastRecording->audioBytes;
        s.lastAudioDurationMs = lastRecording->audioDurationMs;
    }
    // Once shutdown or an update hand-off began no start is admitted.
    s.admissionFenced = shutdownRequested_ || updateHandoffClaimed_;
    return s;
}

CaptureSnapshot CaptureService::snapshot() {
    refreshMicrophonePermission();
    if (sharedRecordingRuntime_) parts_->uploads.project(sharedRecordingRuntime_);
    return makeSnapshot();
}

bool CaptureService::isCaptureActive() const {
    return status_ != RecordingNativeStatus::idle || engine_ || sharedActiveRecordingID_.has_value();
}

std::optional<std::string> CaptureService::activeRecordingScope(std::string scope) {
    if (!collaborators_.currentUploadAuthority()) return std::nullopt;
    if (!sharedActiveRecordingID_ || !sharedRecordingRuntime_) return std::nullopt;
    const auto answer = parsedObject(sharedRecordingRuntime_->request(
        requestDocument(JSON{{"operation", "snapshot"}, {"recording_id", *sharedActiveRecordingID_}})));
    if (!answer) return std::nullopt;
    const auto fingerprint = answer->find("hosted_scope_fingerprint");
    if (fingerprint == answer->end() || !fingerprint->is_string() || fingerprint->get<std::string>() != "v1:" + scope) {
        return std::nullopt;
    }
    const auto meeting = answer->find("meeting_id");
    if (meeting == answer->end() || !meeting->is_string()) return std::nullopt;
    return meeting->get<std::string>();
}

std::optional<CompanionRecordingSummary> CaptureService::recordingSummary() {
    if (!sharedRecordingRuntime_) return std::nullopt;
    const auto answer =
        parsedObject(sharedRecordingRuntime_->request(requestDocument(JSON{{"operation", "recording_summary"}})));
    if (!answer) return std::nullopt;
    auto summary = decodeValue<CompanionRecordingSummary>(*answer);
    if (!summary) return std::nullopt;
    return *summary;
}

rt::Async<void> CaptureService::reportEncryptionMetrics() {
    const auto metrics = parts_->encryptionMetrics;
    co_await metrics->reportCurrent();
}

std::expected<std::string, CaptureService::RequestError> CaptureService::uploadQueueSnapshot(
    std::string accountScopeFingerprint, std::uint64_t offset) {
    return parts_->uploads.queuePage(sharedRecordingRuntime_.get(), std::move(accountScopeFingerprint), offset);
}

rt::Async<std::expected<std::string, CaptureService::RequestError>> CaptureService::retryUpload(
    std::string recordingID, std::string accountScopeFingerprint) {
    const std::shared_ptr<Recording> runtime = sharedRecordingRuntime_;
    auto stillAdmitted = [this, runtime] { return sharedRecordingRuntime_ == runtime && !shutdownRequested_; };
    co_return co_await parts_->uploads.retry(runtime, std::move(recordingID), std::move(accountScopeFingerprint),
                                             std::move(stillAdmitted));
}

void CaptureService::wakeAllUploads() { parts_->uploads.wakeAll(sharedRecordingRuntime_); }

rt::Async<CaptureService::StartupRecoveryCompletion> CaptureService::completeStartupRecovery(bool coreRecoveryFailed) {
    const TransitionWaitersReleasedOnExit releaseOnExit{*this};
    if (!parts_->recovery.startup().isRecovering() || shutdownRequested_ || updateHandoffClaimed_) {
        co_return StartupRecoveryCompletion::unchanged;
    }
    if (coreRecoveryFailed || !sharedRecordingRuntime_) {
        parts_->recovery.setStartup({RecordingStartupRecovery::blocked,
                                     CaptureStartupRecoveryFailed{{CaptureStartupRecoveryFailure::Stage::coreReport}}});
        message_ = NorvalisL10n::string("recording.recovery.attention_needed_status");
        if (const auto diagnostics = collaborators_.captureDiagnosticsLogger) {
            std::optional<LogMetadata> metadata = LogMetadata{{"stage", "core-report"}, {"outcome", "threw"}};
            co_await diagnostics->log(LogLevel::error, "velmora-norvalis-capture:startup-recovery-blocked", metadata);
        }
        co_return StartupRecoveryCompletion::blocked;
    }
    parts_->uploads.project(sharedRecordingRuntime_);
    parts_->recovery.setStartup({RecordingStartupRecovery::ready, std::nullopt});
    message_ = NorvalisL10n::string("capture.status.ready_to_set_up_recording");
    co_return StartupRecoveryCompletion::ready;
}

void CaptureService::recordSQLiteBootstrapFailure(std::uint8_t reason, bool databaseTooNew) {
    const TransitionWaitersReleasedOnExit releaseOnExit{*this};
    const auto& startup = parts_->recovery.startup();
    if (sharedRecordingRuntime_ || startup.isReady() || startup.isRecovering()) return;
    const bool wasFailed = parts_->recovery.recordSQLiteTerminalFailure(databaseTooNew);
    if (!wasFailed && !rt::isCancelled() && !shutdownRequested_ && !updateHandoffClaimed_ && reason != 21 &&
        collaborators_.startupFailureReporter) {
        collaborators_.startupFailureReporter(reason);
    }
}

bool CaptureService::canRetryStartupRecovery() const {
    return !sharedRecordingRuntime_ && !parts_->recovery.startup().isReady() &&
           status_ == RecordingNativeStatus::idle && !engine_ && !sharedActiveRecordingID_ &&
           permissionRequestsInFlight_ == 0 && !shutdownRequested_ && !updateHandoffClaimed_;
}

bool CaptureService::beginStartupRecoveryRetry() {
    const TransitionWaitersReleasedOnExit releaseOnExit{*this};
    const auto& startup = parts_->recovery.startup();
    if (sharedRecordingRuntime_ || startup.isReady() || startup.isRecovering() ||
        status_ != RecordingNativeStatus::idle || engine_ || sharedActiveRecordingID_ || shutdownRequested_ ||
        updateHandoffClaimed_ || rt::isCancelled()) {
        return false;
    }
    parts_->recovery.clearSQLiteTerminalFailure();
    parts_->recovery.setStartup({RecordingStartupRecovery::recovering, std::nullopt});
    message_ = NorvalisL10n::string("capture.recovery.recovering_local_storage");
    return true;
}

void CaptureService::restartRecordingObservers(std::string recordingID) {
    stopRecordingObservers();
    parts_->observers.observedRecordingID = recordingID;
    startAudioRouteMonitoring(recordingID, recordingLifecycleGeneration_);
    if (sharedRecordingRuntime_) startAECDiagnostics(std::move(recordingID), sharedRecordingRuntime_);
}

void CaptureService::stopRecordingObservers() {
    parts_->observers.observedRecordingID.reset();
    if (parts_->observers.aecDiagnosticsTask) {
        parts_->observers.aecDiagnosticsTask->cancel();
        parts_->observers.aecDiagnosticsTask.reset();
    }
    stopAudioRouteMonitoring();
}

}  // namespace norvalis::app
