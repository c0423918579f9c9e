// What the capture service follows around the audio path of a running
// recording: the echo canceller's diagnostics, route changes and the
// engine's source restarts.

#include <utility>

#include "capture_aec_diagnostics.hpp"
#include "capture_documents.hpp"
#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"

namespace norvalis::app {

using namespace capture_service;

namespace {

// Keeps the core, the route monitor and the log in step with the audio path while a recording
// runs. Callbacks can arrive after the recording they belong to has ended, so the handlers compare
// the recording ID and lifecycle generation they were given with the current ones and drop the
// event on a mismatch. Route changes carry a third mark, the monitor epoch, which moves on with
// each monitoring start or stop. Route monitoring runs on the main executor and returns to the
// service through `isolated`; the diagnostics poll and the permission notice run on the blocking
// pool.
std::string_view discontinuityPhaseLabel(RecordingSourceRestartPhase phase) {
    return phase == RecordingSourceRestartPhase::starting ? "starting" : "finished";
}

}  // namespace

// The poll gets its sender, logger, clock and sleep by value, so the task never reaches back into
// the service. The request is serialized once and the same body is sent each time; the captured
// `runtime` keeps the recording object alive for as long as the poll holds its sender.
void CaptureService::startAECDiagnostics(std::string recordingID, std::shared_ptr<Recording> runtime) {
    if (!runtime) return;
    nlohmann::ordered_json request;
    request["operation"] = "aec_diagnostics";
    request["recording_id"] = recordingID;
    AECDiagnosticsPoll poll;
    poll.send = [runtime, body = request.dump()] { return runtime->request(body); };
    poll.logger = collaborators_.captureDiagnosticsLogger;
    if (!poll.logger) poll.logger = collaborators_.logger;
    const ConsentMonotonicNow now = collaborators_.consentMonotonicNow ? collaborators_.consentMonotonicNow
                                                                       : ConsentMonotonicNow(defaultConsentMonotonicNow);
    // The consent clock counts milliseconds while the poll wants nanoseconds: a reading of 1,500
    // becomes 1,500,000,000.
    poll.uptimeNanoseconds = [now] { return now() * 1'000'000; };
    poll.sleep = collaborators_.consentSleep ? collaborators_.consentSleep : ConsentSleep(defaultConsentSleep);
    parts_->observers.aecDiagnosticsTask =
        rt::spawnDetached(collaborators_.blockingPool, runAECDiagnosticsPoll(std::move(poll)));
}

// Does nothing unless there is a route monitor, a main executor and a live runtime mode. These
// checks come before the epoch is advanced, so a refused start leaves the current epoch valid.
void CaptureService::startAudioRouteMonitoring(std::string recordingID, std::uint64_t generation) {
    if (!collaborators_.audioRouteMonitor || !collaborators_.main) return;
    if (!collaborators_.paths || collaborators_.paths->runtimeMode != CaptureRuntimeMode::live) return;
    // Taking a new epoch outdates whatever was started before: if 4 was current, this start gets
    // 5, and a handler still carrying 4 is turned away in `handleAudioRouteChange`.
    const std::uint64_t epoch = ++parts_->observers.routeMonitorEpoch;
    parts_->observers.routeMonitoringTask = rt::spawn(
        collaborators_.main, runAudioRouteMonitoring(weak_from_this(), std::move(recordingID), generation, epoch));
}

// Runs on the main executor, not on the service's actor, so service state is read only inside
// steps passed to `isolated`. The service is held weakly between those steps.
rt::Async<void> CaptureService::runAudioRouteMonitoring(std::weak_ptr<CaptureService> weak, std::string recordingID,
                                                        std::uint64_t generation, std::uint64_t epoch) {
    auto self = weak.lock();
    if (!self) co_return;
    // Has to hold both before the monitor starts and after, since the recording can stop, pause or
    // be replaced while either await is suspended.
    auto isCurrent = [recordingID, generation, epoch](CaptureService& s) {
        return !rt::isCancelled() && s.sharedActiveRecordingID_ == recordingID &&
               s.recordingLifecycleGeneration_ == generation && s.parts_->observers.routeMonitorEpoch == epoch &&
               s.status_ == RecordingNativeStatus::recording;
    };
    if (!co_await self->isolated(isCurrent)) co_return;
    auto monitor = self->collaborators_.audioRouteMonitor;
    // The monitor keeps this handler, so it captures the weak pointer; a strong one would let the
    // monitor keep the service alive.
    CaptureAudioRouteMonitoring::Handler handler = [weak, recordingID, generation,
                                                    epoch](CaptureRouteChangeSource source) -> rt::Async<void> {
        auto service = weak.lock();
        if (!service) co_return;
        co_await service->isolated(&CaptureService::handleAudioRouteChange, source, recordingID, generation, epoch);
    };
    // The strong reference is dropped before the await, so a monitor that is slow to start does
    // not prolong the service's life.
    self.reset();
    const bool started = co_await monitor->start(epoch, std::move(handler));
    self = weak.lock();
    if (started && self && co_await self->isolated(isCurrent)) co_return;
    // Reached when the monitor did not start, the service is gone, or the recording moved on
    // during the start. Stopping with this run's own epoch lets the monitor tell it from a newer
    // run.
    co_await monitor->stop(epoch);
}

void CaptureService::stopAudioRouteMonitoring() {
    // The epoch moves first, so route changes already on their way are stale at once, even though
    // the monitor itself is stopped later on another executor.
    const std::uint64_t epoch = ++parts_->observers.routeMonitorEpoch;
    if (parts_->observers.routeMonitoringTask) parts_->observers.routeMonitoringTask->cancel();
    parts_->observers.routeMonitoringTask.reset();
    if (!collaborators_.audioRouteMonitor || !collaborators_.main) return;
    // Monitor and epoch are parameters, not captures: parameters are stored in the coroutine's
    // frame, while captures would die with this local lambda before the spawned task finishes.
    auto stopMonitor = [](std::shared_ptr<CaptureAudioRouteMonitoring> monitor, std::uint64_t epoch) -> rt::Async<void> {
        co_await monitor->stop(epoch);
    };
    parts_->observers.routeMonitoringTask =
        rt::spawn(collaborators_.main, stopMonitor(collaborators_.audioRouteMonitor, epoch));
}

rt::Async<void> CaptureService::handleAudioRouteChange(CaptureRouteChangeSource source, std::string recordingID,
                                                       std::uint64_t generation, std::uint64_t epoch) {
    // Checked again on the actor because the event may have waited its turn. Only the `recording`
    // status passes, so a route change during a pause is dropped.
    if (sharedActiveRecordingID_ != recordingID || recordingLifecycleGeneration_ != generation ||
        parts_->observers.routeMonitorEpoch != epoch || status_ != RecordingNativeStatus::recording ||
        !parts_->observers.routeChangeTarget) {
        co_return;
    }
    // A local copy stays valid through the await even if the stored target is replaced or cleared
    // meanwhile.
    auto target = parts_->observers.routeChangeTarget;
    co_await target(source == CaptureRouteChangeSource::system);
}

// Accepts `starting` as well as `recording`, unlike the route handler. The two phases send
// different requests: the beginning of a restart names the affected device as the reason, and its
// end goes out as an activity discontinuity.
rt::Async<void> CaptureService::handleCaptureDiscontinuity(RecordingAudioSource source,
                                                           RecordingSourceRestartPhase phase,
                                                           std::string recordingID, std::uint64_t generation) {
    if (sharedActiveRecordingID_ != recordingID || recordingLifecycleGeneration_ != generation) co_return;
    if (status_ != RecordingNativeStatus::recording && status_ != RecordingNativeStatus::starting) co_return;
    auto runtime = sharedRecordingRuntime_;
    if (!runtime) co_return;
    bool sent = false;
    if (phase == RecordingSourceRestartPhase::starting) {
        nlohmann::ordered_json request;
        request["operation"] = "aec_capture_discontinuity";
        request["recording_id"] = recordingID;
        request["reason"] = source == RecordingAudioSource::microphone ? "microphone_device_changed"
                                                                        : "output_device_changed";
        // Success here means the request returned a value; the content of the answer is not
        // examined.
        sent = runtime->request(request.dump()).has_value();
    } else {
        sent = sendActivityRequest("activity_capture_discontinuity", *runtime, recordingID, generation).has_value();
    }
    std::shared_ptr<Logger> logger = collaborators_.captureDiagnosticsLogger;
    if (!logger) logger = collaborators_.logger;
    if (!logger) co_return;
    LogMetadata metadata;
    metadata.emplace("source", std::string(diagnosticSourceLabel(source)));
    metadata.emplace("phase", std::string(discontinuityPhaseLabel(phase)));
    co_await logger->log(sent ? LogLevel::info : LogLevel::warn,
                         sent ? "capture:source-restart-discontinuity" : "capture:source-restart-discontinuity-failed",
                         std::move(metadata));
}

}  // namespace norvalis::app

namespace norvalis::app {

// The loss is recorded first and the active plan is read afterwards. The core is told only if that
// plan includes system audio and a runtime exists; otherwise the local note is all that happens.
void CaptureService::markSystemAudioPermissionDenied(std::string recordingID, std::uint64_t generation) {
    if (sharedActiveRecordingID_ != recordingID || recordingLifecycleGeneration_ != generation) return;
    parts_->audio.systemAudioLostWhileRecording();
    const auto& plan = parts_->audio.activePlan();
    if (!plan || !plan->systemAudio || !sharedRecordingRuntime_) return;
    auto runtime = sharedRecordingRuntime_;
    std::shared_ptr<Logger> logger = collaborators_.logger;
    auto tell = [](std::shared_ptr<Recording> runtime, std::shared_ptr<Logger> logger, std::string recordingID,
                   std::uint64_t generation) -> rt::Async<void> {
        const auto answer = sendActivityRequest("activity_capture_discontinuity", *runtime, recordingID, generation);
        if (!answer && logger) co_await logger->log(LogLevel::error, "capture:activity-policy-failed", std::nullopt);
    };
    // The request waits for its answer, so it goes to the blocking pool and the caller returns at
    // once. A failure shows up only in the log.
    rt::spawnDetached(collaborators_.blockingPool, tell(std::move(runtime), std::move(logger), std::move(recordingID),
                                                        generation));
}

// Returns true only when the recovery was applied; each refusal leaves the audio state as it was.
// A recording that has had a source frame rejected does not get system audio back.
bool CaptureService::handleSystemAudioPermissionRecovered(std::string recordingID, std::uint64_t generation,
                                                          std::function<bool()> stillCurrent) {
    if (sharedActiveRecordingID_ != recordingID || recordingLifecycleGeneration_ != generation) return false;
    if (status_ != RecordingNativeStatus::recording || shutdownRequested_) return false;
    if (rejectedSourceFrameRecordingID_ == recordingID) return false;
    // The emptiness test must come first, because calling an empty `std::function` throws.
    if (!stillCurrent || !stillCurrent()) return false;
    parts_->audio.systemAudioBackWhileRecording();
    return true;
}

rt::Async<void> CaptureService::handleRejectedSourceFrame(std::string recordingID, std::uint64_t generation,
                                                          RecordingAudioSource source) {
    if (sharedActiveRecordingID_ != recordingID || recordingLifecycleGeneration_ != generation) co_return;
    if (rejectedSourceFrameRecordingID_ == recordingID) co_return;
    // Noted before the first suspension, so further frames arriving while the log call is awaited
    // return early. Three rejected frames in one recording give one failure report and at most one
    // log line.
    rejectedSourceFrameRecordingID_ = recordingID;
    reportFailure(CrashReportVelmoraNorvalisFailure::recordingRuntime, std::nullopt);
    std::shared_ptr<Logger> logger = collaborators_.captureDiagnosticsLogger;
    if (!logger) logger = collaborators_.logger;
    if (!logger) co_return;
    LogMetadata metadata;
    metadata.emplace("source", std::string(diagnosticSourceLabel(source)));
    co_await logger->log(LogLevel::error, "capture:source-frame-rejected", std::move(metadata));
}

}  // namespace norvalis::app
