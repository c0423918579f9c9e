// What follows the audio path of a running recording: the echo canceller's
// diagnostics, route changes, the engine's source restarts and the
// recording's audio events.

#include "capture_audio_path.hpp"

#include <cassert>
#include <utility>

#include "capture_aec_diagnostics.hpp"
#include "capture_documents.hpp"

namespace norvalis::app::capture_service {
namespace {

std::string_view discontinuityPhaseLabel(recording_engine::RecordingSourceRestartPhase phase) {
    return phase == recording_engine::RecordingSourceRestartPhase::starting ? "starting" : "finished";
}

}  // namespace

// The collaborators, state, sources and actor are kept as references and must outlive this object.
AudioPath::AudioPath(const CaptureServiceCollaborators& collaborators, ServiceState& state, AudioSources& audio,
                     const ServiceActor& actor, FailureReport reportFailure)
    : collaborators_(collaborators),
      state_(state),
      audio_(audio),
      actor_(actor),
      reportFailure_(std::move(reportFailure)) {}

void AudioPath::restart(std::string recordingID) {
    assert(actor_.isCurrent());
    // Stopping comes first, so the old poll is cancelled and the old epoch is outdated before
    // anything new starts. From epoch 4 the stop takes 5 and a start in live mode takes 6.
    stop();
    observedRecordingID_ = recordingID;
    startRouteMonitoring(recordingID);
    if (state_.runtime) startAECDiagnostics(std::move(recordingID));
}

void AudioPath::stop() {
    observedRecordingID_.reset();
    if (aecDiagnosticsTask_) {
        aecDiagnosticsTask_->cancel();
        aecDiagnosticsTask_.reset();
    }
    stopRouteMonitoring();
}

std::vector<runtime::Task<void>> AudioPath::releaseTasks() {
    observedRecordingID_.reset();
    // The new epoch makes a monitor start still in progress find itself outdated, so it stops the
    // monitor on its way out. A route change arriving late is dropped for the same reason.
    ++routeMonitorEpoch_;
    std::vector<runtime::Task<void>> tasks;
    if (aecDiagnosticsTask_) {
        aecDiagnosticsTask_->cancel();
        // The exchange empties the member along with handing the task over, so a second call
        // returns nothing for it.
        tasks.push_back(*std::exchange(aecDiagnosticsTask_, std::nullopt));
    }
    if (routeMonitoringTask_) tasks.push_back(*std::exchange(routeMonitoringTask_, std::nullopt));
    return tasks;
}

// Prefers the logger meant for capture diagnostics and falls back to the general one. The result
// can still be null, so callers test it before logging.
std::shared_ptr<observability::Logger> AudioPath::diagnosticsLogger() const {
    std::shared_ptr<observability::Logger> logger = collaborators_.diagnostics.captureDiagnosticsLogger;
    if (!logger) logger = collaborators_.diagnostics.logger;
    return logger;
}

void AudioPath::startAECDiagnostics(std::string recordingID) {
    auto runtime = state_.runtime;
    if (!runtime) return;
    nlohmann::ordered_json request;
    request["operation"] = "aec_diagnostics";
    request["recording_id"] = recordingID;
    AECDiagnosticsPoll poll;
    // The request text is built once and sent unchanged in every round. The lambda holds the
    // runtime itself and not this object, because the poll runs on the blocking pool and not on
    // the actor.
    poll.send = [runtime, body = request.dump()] { return runtime->request(body); };
    poll.logger = diagnosticsLogger();
    const ConsentMonotonicNow now = collaborators_.consent.consentMonotonicNow
                                        ? collaborators_.consent.consentMonotonicNow
                                        : ConsentMonotonicNow(defaultConsentMonotonicNow);
    // The clock counts milliseconds and the decider nanoseconds: 30,000 ms become 30,000,000,000
    // ns, exactly the quiet interval.
    poll.uptimeNanoseconds = [now] { return now() * 1'000'000; };
    poll.sleep =
        collaborators_.consent.consentSleep ? collaborators_.consent.consentSleep : ConsentSleep(defaultConsentSleep);
    aecDiagnosticsTask_ =
        runtime::spawnDetached(collaborators_.executors.blockingPool, runAECDiagnosticsPoll(std::move(poll)));
}

void AudioPath::startRouteMonitoring(std::string recordingID) {
    if (!collaborators_.audio.audioRouteMonitor || !collaborators_.executors.main) return;
    // Missing paths count as not live, so no monitor is started and no epoch is taken.
    if (!collaborators_.paths || collaborators_.paths->runtimeMode != capture_state::CaptureRuntimeMode::live) return;
    const std::uint64_t epoch = ++routeMonitorEpoch_;
    // The generation and epoch are passed as values of this moment. The task later compares them
    // with the live ones to learn whether it is outdated.
    routeMonitoringTask_ = runtime::spawn(
        collaborators_.executors.main, runRouteMonitoring(actor_.entry(), *this, collaborators_.audio.audioRouteMonitor,
                                                          std::move(recordingID), state_.generation, epoch));
}

// Reads the service's state, so it must be called on the actor. The cancellation it tests is that
// of the task calling it, and any status other than recording counts as no longer current.
bool AudioPath::monitoringIsCurrent(const std::string& recordingID, std::uint64_t generation,
                                    std::uint64_t epoch) const {
    return !runtime::isCancelled() && state_.isCurrent(recordingID, generation) && routeMonitorEpoch_ == epoch &&
           state_.status == recording_contract::RecordingNativeStatus::recording;
}

// Runs on `main`, where the monitor is called; it goes onto the actor for
// what the recording's state says, holding the service only meanwhile.
runtime::Async<void> AudioPath::runRouteMonitoring(ActorEntry entry, AudioPath& path,
                                                   std::shared_ptr<CaptureAudioRouteMonitoring> monitor,
                                                   std::string recordingID, std::uint64_t generation,
                                                   std::uint64_t epoch) {
    // Stays false when the service is gone.
    auto isCurrent = [&]() -> runtime::Async<bool> {
        bool current = false;
        co_await entry.enter([&]() -> runtime::Async<void> {
            current = path.monitoringIsCurrent(recordingID, generation, epoch);
            co_return;
        });
        co_return current;
    };
    // The recording may have ended while this task waited for its turn on `main`, in which case
    // the monitor is never started.
    if (!co_await isCurrent()) co_return;
    // The handler outlives this coroutine, so it copies the entry, the identifiers and the epoch.
    // `path` is only a reference and is touched only inside `enter`.
    CaptureAudioRouteMonitoring::Handler handler = [entry, &path, recordingID, generation,
                                                    epoch](CaptureRouteChangeSource source) -> runtime::Async<void> {
        co_await entry.enter(
            [&]() -> runtime::Async<void> { co_await path.routeChanged(source, recordingID, generation, epoch); });
    };
    const bool started = co_await monitor->start(epoch, std::move(handler));
    // The start suspends, and the recording or epoch may have changed meanwhile, so the check is
    // repeated. A refused start and an outdated one both fall through to the stop, which names
    // this task's own epoch and not the newest.
    if (started && co_await isCurrent()) co_return;
    co_await monitor->stop(epoch);
}

void AudioPath::stopRouteMonitoring() {
    // The epoch advances even when there is no monitor to stop, so route changes already on their
    // way are outdated at once.
    const std::uint64_t epoch = ++routeMonitorEpoch_;
    if (routeMonitoringTask_) routeMonitoringTask_->cancel();
    routeMonitoringTask_.reset();
    if (!collaborators_.audio.audioRouteMonitor || !collaborators_.executors.main) return;
    // The lambda captures nothing and takes its values as parameters, because a coroutine's
    // parameters live in its frame while a lambda's captures vanish with the lambda object.
    auto stopMonitor = [](std::shared_ptr<CaptureAudioRouteMonitoring> monitor,
                          std::uint64_t epoch) -> runtime::Async<void> { co_await monitor->stop(epoch); };
    routeMonitoringTask_ =
        runtime::spawn(collaborators_.executors.main, stopMonitor(collaborators_.audio.audioRouteMonitor, epoch));
}

runtime::Async<void> AudioPath::routeChanged(CaptureRouteChangeSource source, std::string recordingID,
                                             std::uint64_t generation, std::uint64_t epoch) {
    // These conditions are checked here on the actor because the change may have waited to get in.
    // A change arriving before a target was set is dropped.
    if (!state_.isCurrent(recordingID, generation) || routeMonitorEpoch_ != epoch ||
        state_.status != recording_contract::RecordingNativeStatus::recording || !routeChangeTarget_) {
        co_return;
    }
    // The target is copied because the call suspends, and `setRouteChangeTarget` could replace the
    // member while it still runs.
    auto target = routeChangeTarget_;
    co_await target(source == CaptureRouteChangeSource::system);
}

runtime::Async<void> AudioPath::captureDiscontinuity(recording_engine::RecordingAudioSource source,
                                                     recording_engine::RecordingSourceRestartPhase phase,
                                                     std::string recordingID, std::uint64_t generation) {
    if (!state_.isCurrent(recordingID, generation)) co_return;
    // Unlike a route change, a restart is also taken while the recording is still starting.
    if (state_.status != recording_contract::RecordingNativeStatus::recording &&
        state_.status != recording_contract::RecordingNativeStatus::starting)
        co_return;
    auto runtime = state_.runtime;
    if (!runtime) co_return;
    // Only the log depends on this flag: a refused request changes the level and event name, and
    // nothing is returned to the caller.
    bool sent = false;
    if (phase == recording_engine::RecordingSourceRestartPhase::starting) {
        nlohmann::ordered_json request;
        request["operation"] = "aec_capture_discontinuity";
        request["recording_id"] = recordingID;
        request["reason"] = source == recording_engine::RecordingAudioSource::microphone ? "microphone_device_changed"
                                                                                         : "output_device_changed";
        sent = runtime->request(request.dump()).has_value();
    } else {
        sent = sendActivityRequest("activity_capture_discontinuity", *runtime, recordingID, generation).has_value();
    }
    const std::shared_ptr<observability::Logger> logger = diagnosticsLogger();
    // The core has been told by now, so a missing logger costs only the log line.
    if (!logger) co_return;
    observability::LogMetadata metadata;
    metadata.emplace("source", std::string(diagnosticSourceLabel(source)));
    metadata.emplace("phase", std::string(discontinuityPhaseLabel(phase)));
    co_await logger->log(sent ? observability::LogLevel::info : observability::LogLevel::warn,
                         sent ? "capture:source-restart-discontinuity" : "capture:source-restart-discontinuity-failed",
                         std::move(metadata));
}

void AudioPath::systemAudioDenied(std::string recordingID, std::uint64_t generation) {
    if (!state_.isCurrent(recordingID, generation)) return;
    // The sources learn of the denial before the plan and runtime are looked at, so the shown
    // state changes even if the core need not be told. The active plan checked next is not altered
    // by the denial.
    audio_.systemAudioLostWhileRecording();
    const auto& plan = audio_.activePlan();
    if (!plan || !plan->systemAudio || !state_.runtime) return;
    auto runtime = state_.runtime;
    std::shared_ptr<observability::Logger> logger = collaborators_.diagnostics.logger;
    // This method cannot await, so the blocking request goes to the pool as a detached task. It
    // owns the runtime, logger and identifiers through its parameters and refers to nothing of
    // this object.
    auto tell = [](std::shared_ptr<Recording> runtime, std::shared_ptr<observability::Logger> logger,
                   std::string recordingID, std::uint64_t generation) -> runtime::Async<void> {
        const auto answer = sendActivityRequest("activity_capture_discontinuity", *runtime, recordingID, generation);
        if (!answer && logger)
            co_await logger->log(observability::LogLevel::error, "capture:activity-policy-failed", std::nullopt);
    };
    runtime::spawnDetached(collaborators_.executors.blockingPool,
                           tell(std::move(runtime), std::move(logger), std::move(recordingID), generation));
}

bool AudioPath::systemAudioRecovered(std::string recordingID, std::uint64_t generation,
                                     std::function<bool()> stillCurrent) {
    if (!state_.isCurrent(recordingID, generation)) return false;
    if (state_.status != recording_contract::RecordingNativeStatus::recording || state_.shutdownRequested) return false;
    if (state_.rejectedSourceFrameRecordingID == recordingID) return false;
    // The caller's own test comes last, after the state checks, and an empty function counts as no
    // longer current.
    if (!stillCurrent || !stillCurrent()) return false;
    audio_.systemAudioBackWhileRecording();
    // True means the recovery was accepted, even if system audio was not denied and the sources
    // therefore changed nothing.
    return true;
}

void AudioPath::sourceCondition(std::string recordingID, std::uint64_t generation,
                                recording_engine::RecordingAudioSource source,
                                recording_engine::RecordingSourceCondition condition) {
    // A condition is kept beside the active plan and reset with it, so one arriving without a plan
    // is dropped.
    if (!state_.isCurrent(recordingID, generation) || !audio_.activePlan()) return;
    audio_.sourceCondition(source == recording_engine::RecordingAudioSource::systemAudio, condition);
}

runtime::Async<void> AudioPath::sourceFrameRejected(std::string recordingID, std::uint64_t generation,
                                                    recording_engine::RecordingAudioSource source) {
    if (!state_.isCurrent(recordingID, generation)) co_return;
    if (state_.rejectedSourceFrameRecordingID == recordingID) co_return;
    // The mark is set before the first suspension, so a second rejected frame arriving during the
    // log call returns above. It also makes `systemAudioRecovered` refuse for this recording.
    state_.rejectedSourceFrameRecordingID = recordingID;
    // The failure is reported before the logger is looked up, so it goes out even when there is
    // none.
    reportFailure_(observability::CrashReportVelmoraNorvalisFailure::recordingRuntime);
    const std::shared_ptr<observability::Logger> logger = diagnosticsLogger();
    if (!logger) co_return;
    observability::LogMetadata metadata;
    metadata.emplace("source", std::string(diagnosticSourceLabel(source)));
    co_await logger->log(observability::LogLevel::error, "capture:source-frame-rejected", std::move(metadata));
}

}  // namespace norvalis::app::capture_service
