// The capture service's control operations: transition waiters, failure
// reports, the reset to idle, the activity calls and the idle update
// hand-off.

#include "norvalis/app/capture_service/capture_service.hpp"

#include "capture_service_parts.hpp"

namespace norvalis::app {
namespace {

using CaptureFailureReporter = decltype(CaptureService::Collaborators::failureReporter);

rt::Async<void> deliverCaptureFailureReport(CaptureFailureReporter reporter, CrashReportVelmoraNorvalisFailure failure,
                                            std::optional<CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic) {
    reporter(failure, diagnostic);
    co_return;
}

rt::Async<void> deliverUpdateDeferredReport(std::function<void()> reporter) {
    reporter();
    co_return;
}

}  // namespace

rt::Async<bool> CaptureService::waitForTransition() {
    if (!capture_service::isTransitionalStatus(status_)) co_return true;
    co_return co_await parts_->transitions.park();
}

void CaptureService::releaseTransitionWaiters() {
    if (capture_service::isTransitionalStatus(status_)) return;
    parts_->transitions.releaseAll();
}

void CaptureService::reportFailure(CrashReportVelmoraNorvalisFailure failure,
                                   std::optional<CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic) {
    if (!collaborators_.failureReporter) return;
    rt::spawnDetached(collaborators_.blockingPool,
                      deliverCaptureFailureReport(collaborators_.failureReporter, failure, std::move(diagnostic)));
}

void CaptureService::resetToIdle(std::optional<std::string> message) {
    status_ = RecordingNativeStatus::idle;
    if (message) message_ = std::move(*message);
    releaseTransitionWaiters();
}

void CaptureService::applyActivityMeterUpdate(ActivityReading reading, std::string sessionID,
                                              std::uint64_t generation) {
    if (generation != recordingLifecycleGeneration_ || sessionID_ != sessionID || !sharedActiveRecordingID_) return;
    parts_->activity.applyReading(reading.submittedAudioBytes, reading.activityLevel, reading.systemAudioLevel);
}

rt::Async<std::optional<CaptureSnapshot>> CaptureService::claimIdleUpdateHandoff() {
    const bool recoverySettled = parts_->recovery.startup().isReady() || canRetryStartupRecovery();
    if (!recoverySettled || permissionRequestsInFlight_ != 0 || status_ != RecordingNativeStatus::idle ||
        engine_ || sharedActiveRecordingID_ || shutdownRequested_ || updateHandoffClaimed_) {
        co_return std::nullopt;
    }
    if (sharedRecordingRuntime_) {
        // A core that cannot say is treated as holding audio in memory.
        const auto answer = sharedRecordingRuntime_->request(R"({"operation":"can_release_volatile_recordings"})");
        std::optional<JSON> parsed;
        if (answer) {
            if (auto document = parseJSON(*answer)) parsed = std::move(*document);
        }
        const bool canRelease = parsed && parsed->is_object() && parsed->contains("canRelease") &&
                                (*parsed)["canRelease"].is_boolean() && (*parsed)["canRelease"].get<bool>();
        if (!canRelease) {
            if (collaborators_.updateDeferredReporter) {
                rt::spawnDetached(collaborators_.blockingPool,
                                  deliverUpdateDeferredReport(collaborators_.updateDeferredReporter));
            }
            co_return std::nullopt;
        }
    }
    updateHandoffClaimed_ = true;
    shutdownRequested_ = true;
    parts_->uploads.project(sharedRecordingRuntime_);
    co_return makeSnapshot();
}

rt::Async<void> CaptureService::refreshUploadStatus() {
    if (updateHandoffClaimed_) {
        updateHandoffClaimed_ = false;
        shutdownRequested_ = false;
    }
    parts_->uploads.project(sharedRecordingRuntime_);
    co_return;
}

}  // namespace norvalis::app
