#include "norvalis/app/capture_service.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "norvalis/app/localized_texts.hpp"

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

CaptureService::CaptureService(boost::asio::any_io_executor actors, Collaborators collaborators)
    : Actor(std::move(actors)), collaborators_(std::move(collaborators)) {
    if (!collaborators_.currentUploadAuthority) {
        collaborators_.currentUploadAuthority = [] { return std::optional<VelmoraNorvalisCompositeAuthorityEpoch>(); };
    }
    if (!collaborators_.encryptionMetrics) {
        collaborators_.encryptionMetrics = [] { return Recording::encryptionMetrics(); };
    }
    // The countdown always has a clock and a pause.
    if (!collaborators_.consentMonotonicNow) collaborators_.consentMonotonicNow = defaultConsentMonotonicNow;
    if (!collaborators_.consentSleep) collaborators_.consentSleep = defaultConsentSleep;
    startupRecovery_.gate = RecordingStartupRecovery::recovering;
    readSystemAudioStartupState();
}

rt::Async<bool> CaptureService::attachSharedRecordingRuntime(std::shared_ptr<Recording> runtime) {
    const bool adopt = runtime && !sharedRecordingRuntime_ && !sharedActiveRecordingID_ &&
                       startupRecovery_.isRecovering() && status_ == RecordingNativeStatus::idle && !engine_ &&
                       !shutdownRequested_ && !updateHandoffClaimed_ && !rt::isCancelled();
    if (!adopt) {
        // The close waits for the runtime's calls in flight; never on the actor.
        if (runtime) boost::asio::post(collaborators_.blockingPool, [runtime] { runtime->close(); });
        co_return false;
    }
    sharedRecordingRuntime_ = std::move(runtime);
    sqliteBootstrapTerminalFailure_ = false;
    databaseTooNew_ = false;
    computeUploadStatus();
    co_return true;
}

bool CaptureService::computeUploadStatus() {
    const std::shared_ptr<Recording> runtime = sharedRecordingRuntime_;
    if (!runtime) return false;
    const auto authorityBefore = collaborators_.currentUploadAuthority();
    const auto answer = runtime->request(requestDocument(JSON{{"operation", "upload_snapshot"}}));
    if (!answer) return false;
    auto result = projector_.project(
        *answer, lastRecording_,
        [&runtime](const std::string& intentID) -> std::optional<std::string> {
            auto recording = runtime->request(requestDocument(JSON{{"operation", "snapshot"}, {"recording_id", intentID}}));
            if (!recording) return std::nullopt;
            return std::move(*recording);
        },
        collaborators_.currentUploadAuthority, std::chrono::system_clock::now());
    if (!result) return false;

    if (collaborators_.audioCleanupReporter) {
        for (const auto& cleanup : result->audioCleanups) collaborators_.audioCleanupReporter(cleanup);
    }
    if (auto parsed = parseJSON(*answer)) ingestEncryptionMetrics(*parsed);
    startUploadFailureReports(result->reportAuthority, std::move(result->failureReports));

    // A projection begun under another account must not be shown.
    if (collaborators_.currentUploadAuthority() != authorityBefore) return false;

    hasVolatilePendingRecordings_ = result->hasVolatilePendingRecordings;
    lastRecording_ = std::move(result->lastRecording);
    uploadStatus_ = std::move(result->status);
    uploadObservationAvailable_ = true;
    if (result->notifyDurableReceipt && collaborators_.onDurableReceipt) {
        boost::asio::post(collaborators_.blockingPool, collaborators_.onDurableReceipt);
    }
    return true;
}

void CaptureService::refreshMicrophonePermission() {
    if (collaborators_.microphoneStatusProvider) microphone_ = collaborators_.microphoneStatusProvider();
}

CaptureSnapshot CaptureService::makeSnapshot() const {
    CaptureSnapshot s;
    s.status = status_;
    s.message = message_;
    s.microphone = microphone_;
    s.systemAudio = systemAudio_;
    s.lastRecording = lastRecording_;
    s.upload = uploadStatus_;
    s.uploadObservationAvailable = uploadObservationAvailable_;
    s.startupRecovery = startupRecovery_;
    s.databaseTooNew = databaseTooNew_;
    s.sessionID = sessionID_;
    s.calendarReminderOccurrenceID = calendarReminderOccurrenceID_;
    s.meetingID = meetingID_;
    s.meetingTitle = meetingTitle_;
    s.startedAt = startedAt_;
    if (activeAudioCapturePlan_)
        s.activeAudioCapturePlan = CaptureAudioCapturePlan{activeAudioCapturePlan_->microphone,
                                                           activeAudioCapturePlan_->systemAudio};
    // What the source policy last judged: a running capture plan is only
    // read beside the sources it was chosen from.
    if (audioSourcePolicy_) {
        s.audioSources = audioSourcePolicy_->sources;
        if (const auto& plan = audioSourcePolicy_->capturePlan) {
            s.audioCapturePlan = CaptureAudioCapturePlan{plan->microphone, plan->systemAudio};
        }
        s.audioSourceStartErrorKind = audioSourcePolicy_->startErrorKind;
        s.audioSourceWarningKind = audioSourcePolicy_->warningKind;
    }
    s.mixedBytes = mixedBytes_;
    s.systemAudioRequiresValidation = systemAudioGrantNeedsValidation_;
    s.consentCountdown = consentCountdown_;
    s.pauseReason = pauseReason_;
    s.activityWarning = activityWarning_;
    s.inactivityRemainingSeconds = inactivityRemainingSeconds_;
    if (lastRecording_) {
        s.lastAudioSavedLocally = lastRecording_->savedLocally;
        s.lastAudioBytes = lastRecording_->audioBytes;
        s.lastAudioDurationMs = lastRecording_->audioDurationMs;
    }
    // Once shutdown or an update hand-off began no start is admitted.
    s.admissionFenced = shutdownRequested_ || updateHandoffClaimed_;
    if (collaborators_.clientPolicy) s.clientPolicy = collaborators_.clientPolicy();
    return s;
}

CaptureSnapshot CaptureService::snapshot() {
    refreshMicrophonePermission();
    if (sharedRecordingRuntime_) computeUploadStatus();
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

void CaptureService::ingestEncryptionMetrics(const JSON& answer) {
    if (encryptionReportRunning_) return;
    if (!answer.is_object()) return;
    const auto entries = answer.find("encryptionMetrics");
    if (entries == answer.end() || !entries->is_array()) return;
    if (entries->size() > CrashReportNorvalisEncryptionMetric::maximumEntries()) return;
    std::vector<CrashReportNorvalisEncryptionMetric> metrics;
    for (const JSON& entry : *entries) {
        if (auto metric = CrashReportNorvalisEncryptionMetric::fromEntry(entry)) metrics.push_back(std::move(*metric));
    }
    // Set before the task starts: it may finish before its handle is stored.
    encryptionReportRunning_ = true;
    encryptionMetricsTask_ = rt::spawn(executor(), runEncryptionReports(shared_from_this(), std::move(metrics)));
}

rt::Async<void> CaptureService::runEncryptionReports(std::shared_ptr<CaptureService> self,
                                                     std::vector<CrashReportNorvalisEncryptionMetric> metrics) {
    for (const CrashReportNorvalisEncryptionMetric& metric : metrics) {
        const std::string key = metric.key();
        const auto found = self->reportedEncryptionCounts_.find(key);
        const std::uint64_t previous = found == self->reportedEncryptionCounts_.end() ? 0 : found->second;
        if (metric.count <= previous || !self->collaborators_.encryptionMetricReporter) continue;
        const std::uint64_t delta = std::min(metric.count - previous, maximumEncryptionReportStep);
        const bool accepted = co_await self->collaborators_.encryptionMetricReporter(metric, delta);
        if (accepted) self->reportedEncryptionCounts_[key] = previous + delta;
    }
    self->encryptionReportRunning_ = false;
}

rt::Async<void> CaptureService::reportEncryptionMetrics() {
    if (encryptionReportRunning_ && encryptionMetricsTask_) {
        const rt::Task<void> running = *encryptionMetricsTask_;
        co_await running.value();
    }
    const auto bytes = collaborators_.encryptionMetrics();
    if (!bytes) co_return;
    auto parsed = parseJSON(*bytes);
    if (!parsed || !parsed->is_array()) co_return;
    for (const JSON& entry : *parsed) {
        if (!entry.is_object()) co_return;
    }
    JSON answer = JSON::object();
    answer["encryptionMetrics"] = std::move(*parsed);
    if (encryptionReportRunning_) co_return;
    ingestEncryptionMetrics(answer);
    if (encryptionReportRunning_ && encryptionMetricsTask_) {
        const rt::Task<void> started = *encryptionMetricsTask_;
        co_await started.value();
    }
}

rt::Async<CaptureService::StartupRecoveryCompletion> CaptureService::completeStartupRecovery(bool coreRecoveryFailed) {
    const TransitionWaitersReleasedOnExit releaseOnExit{*this};
    if (!startupRecovery_.isRecovering() || shutdownRequested_ || updateHandoffClaimed_) {
        co_return StartupRecoveryCompletion::unchanged;
    }
    if (coreRecoveryFailed || !sharedRecordingRuntime_) {
        startupRecovery_ = {RecordingStartupRecovery::blocked,
                            CaptureStartupRecoveryFailed{{CaptureStartupRecoveryFailure::Stage::coreReport}}};
        message_ = NorvalisL10n::string("recording.recovery.attention_needed_status");
        if (const auto diagnostics = collaborators_.captureDiagnosticsLogger) {
            std::optional<LogMetadata> metadata = LogMetadata{{"stage", "core-report"}, {"outcome", "threw"}};
            co_await diagnostics->log(LogLevel::error, "velmora-norvalis-capture:startup-recovery-blocked", metadata);
        }
        co_return StartupRecoveryCompletion::blocked;
    }
    computeUploadStatus();
    startupRecovery_ = {RecordingStartupRecovery::ready, std::nullopt};
    message_ = NorvalisL10n::string("capture.status.ready_to_set_up_recording");
    co_return StartupRecoveryCompletion::ready;
}

void CaptureService::recordSQLiteBootstrapFailure(std::uint8_t reason, bool databaseTooNew) {
    const TransitionWaitersReleasedOnExit releaseOnExit{*this};
    if (sharedRecordingRuntime_ || startupRecovery_.isReady() || startupRecovery_.isRecovering()) return;
    const bool wasFailed = sqliteBootstrapTerminalFailure_;
    sqliteBootstrapTerminalFailure_ = true;
    databaseTooNew_ = databaseTooNew;
    if (!wasFailed && !rt::isCancelled() && !shutdownRequested_ && !updateHandoffClaimed_ && reason != 21 &&
        collaborators_.startupFailureReporter) {
        collaborators_.startupFailureReporter(reason);
    }
}

bool CaptureService::canRetryStartupRecovery() const {
    return !sharedRecordingRuntime_ && !startupRecovery_.isReady() && status_ == RecordingNativeStatus::idle &&
           !engine_ && !sharedActiveRecordingID_ && permissionRequestsInFlight_ == 0 && !shutdownRequested_ &&
           !updateHandoffClaimed_;
}

bool CaptureService::beginStartupRecoveryRetry() {
    const TransitionWaitersReleasedOnExit releaseOnExit{*this};
    if (sharedRecordingRuntime_ || startupRecovery_.isReady() || startupRecovery_.isRecovering() ||
        status_ != RecordingNativeStatus::idle || engine_ || sharedActiveRecordingID_ || shutdownRequested_ ||
        updateHandoffClaimed_ || rt::isCancelled()) {
        return false;
    }
    sqliteBootstrapTerminalFailure_ = false;
    startupRecovery_ = {RecordingStartupRecovery::recovering, std::nullopt};
    message_ = NorvalisL10n::string("capture.recovery.recovering_local_storage");
    return true;
}

std::optional<std::uint64_t> CaptureService::admittedStorageResetToken(
    const std::optional<::StorageRecoverySnapshot>& snapshot, std::optional<std::uint64_t> admitted,
    bool resetInFlight) {
    if (snapshot && (snapshot->kind == 4 || snapshot->kind == 5)) return snapshot->token;
    if (!resetInFlight) return std::nullopt;
    if (snapshot && snapshot->kind != 3 && admitted == snapshot->token) return admitted;
    return std::nullopt;
}

void CaptureService::restartRecordingObservers(std::string recordingID) {
    stopRecordingObservers();
    observedRecordingID_ = recordingID;
    startAudioRouteMonitoring(recordingID, recordingLifecycleGeneration_);
    if (sharedRecordingRuntime_) startAECDiagnostics(std::move(recordingID), sharedRecordingRuntime_);
}

void CaptureService::stopRecordingObservers() {
    observedRecordingID_.reset();
    if (aecDiagnosticsTask_) {
        aecDiagnosticsTask_->cancel();
        aecDiagnosticsTask_.reset();
    }
    stopAudioRouteMonitoring();
}

}  // namespace norvalis::app
