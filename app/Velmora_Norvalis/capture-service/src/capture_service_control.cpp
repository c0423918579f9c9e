// The capture service's control operations: transition waiters, failure
// reports, the reset to idle, the activity calls and the idle update
// hand-off.

#include "norvalis/app/capture_service.hpp"

#include <algorithm>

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

bool CaptureService::isTransitionalStatus(RecordingNativeStatus status) {
    switch (status) {
        case RecordingNativeStatus::preparing:
        case RecordingNativeStatus::starting:
        case RecordingNativeStatus::pausing:
        case RecordingNativeStatus::resuming:
        case RecordingNativeStatus::stopping:
            return true;
        default:
            return false;
    }
}

rt::Async<bool> CaptureService::waitForTransition() {
    if (!isTransitionalStatus(status_)) co_return true;
    auto gate = std::make_shared<NorvalisTransitionWaitGate>();
    transitionWaiters_.emplace(nextTransitionWaiter_++, gate);
    // A cancelled waiter answers false; its gate stays parked until the next
    // release, which then resolves it to no effect.
    rt::Async<bool> parked = gate->wait();
    auto answerFalse = [gate] { gate->resolve(false); };
    co_return co_await rt::withCancellationHandler(std::move(parked), std::move(answerFalse));
}

void CaptureService::releaseTransitionWaiters() {
    if (isTransitionalStatus(status_)) return;
    auto waiters = std::exchange(transitionWaiters_, {});
    for (auto& [arrival, gate] : waiters) gate->resolve(true);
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

void CaptureService::resetActivityLevels() { activityLevels_ = {}; }

OrderedJSON CaptureService::activityRequestDocument(std::string_view operation, std::string_view recordingID,
                                                    std::uint64_t generation, const ActivityRequestFields& fields) {
    OrderedJSON document = OrderedJSON::object();
    document["operation"] = std::string(operation);
    document["recording_id"] = std::string(recordingID);
    document["generation"] = generation;
    if (fields.audioCapturePlan) {
        OrderedJSON plan = OrderedJSON::object();
        plan["microphone"] = fields.audioCapturePlan->microphone;
        plan["systemAudio"] = fields.audioCapturePlan->systemAudio;
        document["audio_capture_plan"] = std::move(plan);
    }
    if (fields.activeCaptureMs) document["active_capture_ms"] = *fields.activeCaptureMs;
    if (fields.calendarEndElapsedMs) document["calendar_end_elapsed_ms"] = *fields.calendarEndElapsedMs;
    if (fields.calendarEndDeltaMs) document["calendar_end_delta_ms"] = *fields.calendarEndDeltaMs;
    if (fields.observationsCurrent) document["observations_current"] = *fields.observationsCurrent;
    return document;
}

std::expected<std::string, VelmoraNorvalisCoreBridge::BridgeError> CaptureService::sendActivityRequest(
    std::string_view operation, Recording& runtime, std::string_view recordingID, std::uint64_t generation,
    const ActivityRequestFields& fields) {
    return runtime.request(encodeToText(activityRequestDocument(operation, recordingID, generation, fields)));
}

void CaptureService::applyActivityMeterUpdate(ActivityReading reading, std::string sessionID,
                                              std::uint64_t generation) {
    if (generation != recordingLifecycleGeneration_ || sessionID_ != sessionID || !sharedActiveRecordingID_) return;
    mixedBytes_ = std::max<std::int64_t>(reading.submittedAudioBytes, 0);
    if (reading.activityLevel) activityLevels_.activity = std::clamp(*reading.activityLevel, 0.0, 1.0);
    if (reading.systemAudioLevel) activityLevels_.systemAudio = std::clamp(*reading.systemAudioLevel, 0.0, 1.0);
}

rt::Async<std::optional<CaptureSnapshot>> CaptureService::claimIdleUpdateHandoff() {
    const bool recoverySettled = startupRecovery_.isReady() || canRetryStartupRecovery();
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
    computeUploadStatus();
    co_return makeSnapshot();
}

rt::Async<void> CaptureService::refreshUploadStatus() {
    if (updateHandoffClaimed_) {
        updateHandoffClaimed_ = false;
        shutdownRequested_ = false;
    }
    computeUploadStatus();
    co_return;
}

}  // namespace norvalis::app
