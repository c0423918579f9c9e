// What acts on a running recording after its start: the claimed stop, pause
// and resume, the answers to the activity policy's warnings, the policy's
// tick and the stop a closed lid asks for.

#include <chrono>
#include <cmath>
#include <utility>

#include "capture_documents.hpp"
#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app {

using namespace capture_service;

namespace {

NorvalisError stateError(std::string text) { return NorvalisError{NorvalisError::invalidState{std::move(text)}}; }

std::uint64_t uptimeNow() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::int64_t wallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

rt::Async<void> logActivityPolicyFailure(std::shared_ptr<Logger> logger) {
    co_await logger->log(LogLevel::error, "capture:activity-policy-failed", std::nullopt);
}

// The warning a policy decision raises, by the word the overlay shows.
std::optional<std::string> warningOf(std::string_view decision) {
    if (decision == "warn-no-meaningful-audio") return "no-meaningful-audio";
    if (decision == "warn-inactivity-stop-soon") return "inactivity-stop-soon";
    if (decision == "warn-meeting-ended") return "meeting-ended";
    if (decision == "warn-capture-unhealthy") return "capture-unhealthy";
    if (decision == "warn-recording-limit") return "recording-limit";
    return std::nullopt;
}

}  // namespace

std::expected<void, NorvalisError> CaptureService::beginStop(std::optional<std::string> expectedSessionID) {
    if (auto valid = validateSession(expectedSessionID); !valid) return std::unexpected(valid.error());
    if (shutdownRequested_) return std::unexpected(stateError("Recording stop cancelled"));
    const bool claimable = status_ == RecordingNativeStatus::recording || status_ == RecordingNativeStatus::pausing ||
                           status_ == RecordingNativeStatus::paused || status_ == RecordingNativeStatus::resuming;
    if (!sharedActiveRecordingID_ || !claimable) return std::unexpected(stateError("There is no active recording"));
    status_ = RecordingNativeStatus::stopping;
    message_ = NorvalisL10n::string("capture.stop.finalizing_recording");
    return {};
}

rt::Async<std::expected<CaptureSnapshot, NorvalisError>> CaptureService::stopClaimedRecording(
    std::optional<std::string> expectedSessionID) {
    if (auto valid = validateSession(expectedSessionID); !valid) co_return std::unexpected(valid.error());
    // A stop already finalizing this claim owns it: a second one would send
    // the core a second "stop".
    if (status_ != RecordingNativeStatus::stopping || !sharedActiveRecordingID_ || !sharedRecordingRuntime_ ||
        stopFinalizing_) {
        co_return std::unexpected(stateError("There is no claimed recording to stop"));
    }
    auto finalizing = finalizeStop();
    auto finalized = co_await std::move(finalizing);
    if (!finalized) co_return std::unexpected(finalized.error());
    co_return makeSnapshot();
}

rt::Async<std::expected<CaptureSnapshot, NorvalisError>> CaptureService::pause(
    std::optional<std::string> expectedSessionID) {
    auto changing = changePause(true, std::move(expectedSessionID), "manual");
    co_return co_await std::move(changing);
}

rt::Async<std::expected<CaptureSnapshot, NorvalisError>> CaptureService::resume(
    std::optional<std::string> expectedSessionID) {
    auto changing = changePause(false, std::move(expectedSessionID), {});
    co_return co_await std::move(changing);
}

rt::Async<std::expected<CaptureSnapshot, NorvalisError>> CaptureService::changePause(
    bool pausing, std::optional<std::string> expectedSessionID, std::string reason) {
    if (auto valid = validateSession(expectedSessionID); !valid) co_return std::unexpected(valid.error());
    if (pausing) {
        if (!sharedActiveRecordingID_ || status_ != RecordingNativeStatus::recording)
            co_return std::unexpected(stateError("There is no recording to pause"));
    } else {
        if (shutdownRequested_ || rt::isCancelled())
            co_return std::unexpected(stateError("Recording resume cancelled"));
        if (!sharedActiveRecordingID_ || status_ != RecordingNativeStatus::paused)
            co_return std::unexpected(stateError("There is no paused recording to resume"));
        if (parts_->activity.mixedBytes() >= maximumUploadableMixedBytes)
            co_return std::unexpected(stateError(
                "Recording has reached the maximum uploadable audio size. Stop and save, then start a new "
                "recording to continue."));
    }
    const std::string recordingID = *sharedActiveRecordingID_;
    const std::uint64_t generation = recordingLifecycleGeneration_;
    const RecordingNativeStatus settledBefore = status_;
    const auto engine = engine_;
    status_ = pausing ? RecordingNativeStatus::pausing : RecordingNativeStatus::resuming;
    message_ = NorvalisL10n::string(pausing ? "capture.status.pausing_recording" : "capture.status.resuming_recording");
    TransitionWaitersReleasedOnExit releaseOnExit{*this};

    RecordingEngine::Result changed =
        std::unexpected(RecordingEngineFailure{stateError("Recording capture is not available")});
    if (engine) {
        auto running = pausing ? engine->pause() : engine->resume();
        changed = co_await std::move(running);
    }
    // A stop that claimed the recording meanwhile owns it now.
    const bool stillOurs = sharedActiveRecordingID_ == recordingID && recordingLifecycleGeneration_ == generation &&
                           status_ == (pausing ? RecordingNativeStatus::pausing : RecordingNativeStatus::resuming);
    if (!stillOurs) {
        if (!changed) co_return std::unexpected(stateError(describeRecordingEngineFailure(changed.error())));
        co_return makeSnapshot();
    }
    if (!changed) {
        status_ = settledBefore;
        message_ = NorvalisL10n::string(pausing ? "capture.status.pause_failed" : "capture.status.resume_failed");
        if (const auto* error = std::get_if<NorvalisError>(&changed.error())) co_return std::unexpected(*error);
        co_return std::unexpected(stateError(describeRecordingEngineFailure(changed.error())));
    }
    if (pausing) {
        parts_->activity.endActiveStretch(uptimeNow());
        status_ = RecordingNativeStatus::paused;
        parts_->activity.pausedFor(std::move(reason));
        message_ = NorvalisL10n::string("capture.status.recording_paused");
    } else {
        parts_->activity.beginActiveStretch(uptimeNow(), false);
        status_ = RecordingNativeStatus::recording;
        parts_->activity.resumed();
        message_ = NorvalisL10n::string("capture.status.recording_microphone_and_system_audio");
    }
    co_return makeSnapshot();
}

bool CaptureService::tellActivityPolicy(std::string_view operation) {
    if (!sharedActiveRecordingID_ || !sharedRecordingRuntime_) return false;
    if (sendActivityRequest(operation, *sharedRecordingRuntime_, *sharedActiveRecordingID_,
                            recordingLifecycleGeneration_)) {
        return true;
    }
    if (collaborators_.logger) rt::spawnDetached(executor(), logActivityPolicyFailure(collaborators_.logger));
    return false;
}

rt::Async<CaptureSnapshot> CaptureService::dismissActivityWarning() {
    if (parts_->activity.warning() && tellActivityPolicy("activity_dismiss_warning")) {
        parts_->activity.setWarning(std::nullopt);
    }
    co_return makeSnapshot();
}

std::expected<CaptureSnapshot, NorvalisError> CaptureService::continueRecording(
    std::optional<std::string> expectedSessionID) {
    if (auto valid = validateSession(expectedSessionID); !valid) return std::unexpected(valid.error());
    const bool running = status_ == RecordingNativeStatus::recording || status_ == RecordingNativeStatus::paused;
    if (!sharedActiveRecordingID_ || !running) return std::unexpected(stateError("There is no recording to continue"));
    const auto& warning = parts_->activity.warning();
    if (warning != "no-meaningful-audio" && warning != "meeting-ended")
        return std::unexpected(stateError("There is no silence warning to continue"));
    if (tellActivityPolicy("activity_continue_recording")) {
        parts_->activity.setWarning(std::nullopt);
        parts_->activity.setInactivityRemainingSeconds(std::nullopt);
        if (collaborators_.silenceMetricReporter) collaborators_.silenceMetricReporter(true);
    }
    return makeSnapshot();
}

void CaptureService::setLidHandlers(StopHandler stopHandler, ActivityUpdatePublisher publisher) {
    lidStopHandler_ = std::move(stopHandler);
    lidUpdatePublisher_ = std::move(publisher);
}

rt::Async<void> CaptureService::runAutomaticStop(std::weak_ptr<CaptureService> weak, std::string sessionID,
                                                 StopHandler handler, ActivityUpdatePublisher publisher) {
    auto self = weak.lock();
    if (!self) co_return;
    auto claiming = self->isolated(&CaptureService::beginStop, std::optional<std::string>(sessionID));
    if (!co_await std::move(claiming)) co_return;
    auto stopping = handler(sessionID);
    auto stopped = co_await std::move(stopping);
    if (!publisher) co_return;
    auto reading = self->isolated(&CaptureService::makeSnapshot);
    RecordingActivityUpdate update;
    update.snapshot = co_await std::move(reading);
    if (stopped) update.completedSessionID = sessionID;
    publisher(std::move(update));
}

bool CaptureService::activityTickApplies() const {
    const bool running = status_ == RecordingNativeStatus::recording || status_ == RecordingNativeStatus::paused;
    return running && sharedActiveRecordingID_ && sharedRecordingRuntime_ && sessionID_;
}

rt::Async<std::optional<CaptureService::RecordingActivityUpdate>> CaptureService::runActivityTick(
    StopHandler stopHandler) {
    if (!activityTickApplies()) co_return std::nullopt;
    const std::string recordingID = *sharedActiveRecordingID_;
    const std::string sessionID = *sessionID_;
    const std::uint64_t generation = recordingLifecycleGeneration_;
    const auto runtime = sharedRecordingRuntime_;

    RecordingActivityObservation observation{true, {}};
    if (auto engine = engine_) {
        auto observing = engine->activityObservation();
        observation = co_await std::move(observing);
    }
    if (sharedActiveRecordingID_ != recordingID || recordingLifecycleGeneration_ != generation) co_return std::nullopt;

    ActivityRequestFields fields;
    fields.activeCaptureMs = parts_->activity.activeCaptureNanoseconds(uptimeNow()) / 1'000'000;
    if (parts_->identity.calendarEndDate) {
        const std::int64_t endMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(parts_->identity.calendarEndDate->time_since_epoch())
                .count();
        const std::int64_t delta = wallNowMs() - endMs;
        fields.calendarEndDeltaMs = delta;
        if (delta >= 0) fields.calendarEndElapsedMs = static_cast<std::uint64_t>(delta);
    }
    fields.observationsCurrent = observation.current;
    const auto answer = sendActivityRequest("activity_tick", *runtime, recordingID, generation, fields);
    if (!answer) {
        if (collaborators_.logger) rt::spawnDetached(executor(), logActivityPolicyFailure(collaborators_.logger));
        co_return std::nullopt;
    }
    std::string decision = "none";
    if (const auto parsed = parseJSON(*answer); parsed && parsed->is_object()) {
        if (const auto found = parsed->find("decision"); found != parsed->end() && found->is_string())
            decision = found->get<std::string>();
        const auto remaining = parsed->find("inactivity_remaining_ms");
        if (remaining != parsed->end() && remaining->is_number_unsigned()) {
            parts_->activity.setInactivityRemainingSeconds(
                static_cast<std::int64_t>((remaining->get<std::uint64_t>() + 999) / 1000));
        } else {
            parts_->activity.setInactivityRemainingSeconds(std::nullopt);
        }
    }

    RecordingActivityUpdate update;
    bool stop = false;
    if (auto warning = warningOf(decision)) {
        parts_->activity.setWarning(std::move(warning));
    } else if (decision == "clear-warning") {
        parts_->activity.setWarning(std::nullopt);
    } else if (decision == "pause-for-duration-limit") {
        if (status_ == RecordingNativeStatus::recording) {
            auto pausing = changePause(true, sessionID, "duration-limit");
            (void)co_await std::move(pausing);
        }
    } else if (decision == "stop-for-inactivity" || decision == "stop-for-meeting-end") {
        // Evidence gathered while the sources were restarting is no ground
        // for ending the recording.
        stop = observation.current && (!observation.validate || observation.validate());
    } else if (decision == "stop-for-lid-closed") {
        stop = true;
    }
    if (stop && beginStop(sessionID)) {
        std::expected<CaptureSnapshot, NorvalisError> stopped = std::unexpected(stateError("Recording stop cancelled"));
        if (stopHandler) {
            auto stopping = stopHandler(sessionID);
            stopped = co_await std::move(stopping);
        } else {
            auto stopping = stopClaimedRecording(sessionID);
            stopped = co_await std::move(stopping);
        }
        if (stopped) update.completedSessionID = sessionID;
    }
    update.snapshot = makeSnapshot();
    co_return update;
}

}  // namespace norvalis::app
