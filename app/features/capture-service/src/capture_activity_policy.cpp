// The running recording's side of the core's activity policy.

#include "capture_activity_policy.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "capture_documents.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {
namespace {

support::NorvalisError invalidStateError(std::string text) {
    return support::NorvalisError{support::NorvalisError::invalidState{std::move(text)}};
}

// Steady time, so a change of the system clock cannot stretch or shrink the active capture time.
std::uint64_t uptimeNow() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Wall time, because it is compared with a calendar date.
std::int64_t wallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes the logger by value: the task runs detached and has to keep it alive after the caller has
// returned.
runtime::Async<void> logActivityPolicyFailure(std::shared_ptr<observability::Logger> logger) {
    co_await logger->log(observability::LogLevel::error, "capture:activity-policy-failed", std::nullopt);
}

runtime::Async<void> logIntakeEnded(std::shared_ptr<observability::Logger> logger) {
    observability::LogMetadata metadata;
    metadata.emplace("kind", std::string("capture-unhealthy"));
    co_await logger->log(observability::LogLevel::error, "capture:activity-warning", std::move(metadata));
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

ActivityPolicy::ActivityPolicy(const CaptureServiceCollaborators& collaborators, ServiceState& state,
                               RecordingActivity& activity, const RecordingIdentity& identity,
                               TransitionWaiters& transitions, const Snapshots& snapshots, RecordingStops& stops,
                               boost::asio::any_io_executor actor)
    : collaborators_(collaborators),
      state_(state),
      activity_(activity),
      identity_(identity),
      transitions_(transitions),
      snapshots_(snapshots),
      stops_(stops),
      actor_(std::move(actor)) {
    // The listener holds a bare pointer to this object, which must therefore outlive the readings
    // delivered through it.
    stops_.listenToReadings([this](CaptureActivityReading reading, const std::string& sessionID,
                                   std::uint64_t generation) { applyReading(reading, sessionID, generation); });
}

void ActivityPolicy::applyReading(CaptureActivityReading reading, const std::string& sessionID,
                                  std::uint64_t generation) {
    // A reading can arrive after its recording has ended or another has begun. Generation, session
    // and an active recording must all agree, or the bytes and levels of one recording would show
    // up in another.
    if (generation != state_.generation || state_.sessionID != sessionID || !state_.activeRecordingID) return;
    activity_.applyReading(reading.submittedAudioBytes, reading.activityLevel, reading.systemAudioLevel);
}

// Also guards the dereferences at the top of tick(), which reads the recording, session and
// runtime without further checks. The passing states, pausing and resuming, do not count as
// running, so no tick is sent in the middle of a change.
bool ActivityPolicy::tickApplies() const {
    const bool running = state_.status == recording_contract::RecordingNativeStatus::recording ||
                         state_.status == recording_contract::RecordingNativeStatus::paused;
    return running && state_.activeRecordingID && state_.runtime && state_.sessionID;
}

// True only when the core took the request. The callers clear what they show only after that, so
// the shown warning does not run ahead of the core; a refusal is logged on a detached task and
// changes nothing.
bool ActivityPolicy::tell(std::string_view operation) {
    if (!state_.activeRecordingID || !state_.runtime) return false;
    if (sendActivityRequest(operation, *state_.runtime, *state_.activeRecordingID, state_.generation)) {
        return true;
    }
    if (collaborators_.diagnostics.logger)
        runtime::spawnDetached(actor_, logActivityPolicyFailure(collaborators_.diagnostics.logger));
    return false;
}

void ActivityPolicy::dismissWarning() {
    if (activity_.warning() && tell("activity_dismiss_warning")) activity_.setWarning(std::nullopt);
}

std::expected<capture_state::CaptureSnapshot, support::NorvalisError> ActivityPolicy::continueRecording(
    const std::optional<std::string>& expectedSessionID) {
    if (auto valid = stops_.validateSession(expectedSessionID); !valid) return std::unexpected(valid.error());
    const bool running = state_.status == recording_contract::RecordingNativeStatus::recording ||
                         state_.status == recording_contract::RecordingNativeStatus::paused;
    if (!state_.activeRecordingID || !running)
        return std::unexpected(invalidStateError("There is no recording to continue"));
    const auto& warning = activity_.warning();
    // An absent warning is unequal to both words, so this refuses the case without a warning too.
    // The other warnings, such as the recording limit, cannot be answered by continuing.
    if (warning != "no-meaningful-audio" && warning != "meeting-ended")
        return std::unexpected(invalidStateError("There is no silence warning to continue"));
    // When the core does not take the request, the warning and countdown stay and the caller still
    // gets the current snapshot rather than an error.
    if (tell("activity_continue_recording")) {
        activity_.setWarning(std::nullopt);
        activity_.setInactivityRemainingSeconds(std::nullopt);
        if (collaborators_.diagnostics.silenceMetricReporter) collaborators_.diagnostics.silenceMetricReporter(true);
    }
    return snapshots_.current();
}

// Pauses or resumes in three steps: check and enter a passing status, wait for the engine, then
// settle. The state can change during the wait, so ownership is checked again before anything is
// settled. tick() uses the same path for the duration limit.
runtime::Async<std::expected<capture_state::CaptureSnapshot, support::NorvalisError>> ActivityPolicy::changePause(
    bool pausing, std::optional<std::string> expectedSessionID, std::string reason) {
    if (auto valid = stops_.validateSession(expectedSessionID); !valid) co_return std::unexpected(valid.error());
    if (pausing) {
        if (!state_.activeRecordingID || state_.status != recording_contract::RecordingNativeStatus::recording)
            co_return std::unexpected(invalidStateError("There is no recording to pause"));
    } else {
        if (state_.shutdownRequested || runtime::isCancelled())
            co_return std::unexpected(invalidStateError("Recording resume cancelled"));
        if (!state_.activeRecordingID || state_.status != recording_contract::RecordingNativeStatus::paused)
            co_return std::unexpected(invalidStateError("There is no paused recording to resume"));
        // Reaching the limit exactly already refuses the resume. Pausing has no such check, so a
        // recording at its limit can still be paused, then stopped and saved.
        if (activity_.mixedBytes() >= maximumUploadableMixedBytes)
            co_return std::unexpected(invalidStateError(
                "Recording has reached the maximum uploadable audio size. Stop and save, then start a new "
                "recording to continue."));
    }
    // Copies taken before the wait, to be compared afterwards with whatever the state holds by
    // then.
    const std::string recordingID = *state_.activeRecordingID;
    const std::uint64_t generation = state_.generation;
    const recording_contract::RecordingNativeStatus settledBefore = state_.status;
    const auto engine = state_.engine;
    // Set before the engine is asked. Both checks above want a settled status, so a second pause
    // or resume arriving during the wait is refused instead of reaching the engine as well.
    state_.status = pausing ? recording_contract::RecordingNativeStatus::pausing
                            : recording_contract::RecordingNativeStatus::resuming;
    state_.message = support::norvalis_l10n::string(pausing ? "capture.status.pausing_recording"
                                                            : "capture.status.resuming_recording");
    // Releases the waiters when the pause or resume ends, on whichever path
    // it leaves.
    const TransitionWaiters::ReleasedOnExit releaseOnExit{transitions_};

    // Stands as the outcome when there is no engine, so that case takes the same failure path as
    // an engine that refuses.
    recording_engine::RecordingEngine::Result changed = std::unexpected(
        recording_engine::RecordingEngineFailure{invalidStateError("Recording capture is not available")});
    if (engine) {
        auto running = pausing ? engine->pause() : engine->resume();
        changed = co_await std::move(running);
    }
    // A stop that claimed the recording meanwhile owns it now.
    const bool stillOurs = state_.activeRecordingID == recordingID && state_.generation == generation &&
                           state_.status == (pausing ? recording_contract::RecordingNativeStatus::pausing
                                                     : recording_contract::RecordingNativeStatus::resuming);
    // Status, message and active time are left alone here, since writing them would overwrite what
    // the new owner has set. The caller still learns of an engine failure, or else gets the
    // snapshot as it is now.
    if (!stillOurs) {
        if (!changed)
            co_return std::unexpected(
                invalidStateError(recording_engine::describeRecordingEngineFailure(changed.error())));
        co_return snapshots_.current();
    }
    if (!changed) {
        // Back to recording after a failed pause, or to paused after a failed resume. The active
        // stretch has not been touched yet, so the time count goes on as before.
        state_.status = settledBefore;
        state_.message =
            support::norvalis_l10n::string(pausing ? "capture.status.pause_failed" : "capture.status.resume_failed");
        if (const auto* error = std::get_if<support::NorvalisError>(&changed.error()))
            co_return std::unexpected(*error);
        co_return std::unexpected(invalidStateError(recording_engine::describeRecordingEngineFailure(changed.error())));
    }
    if (pausing) {
        // The stretch closes only once the engine has paused, so the time the pause took counts as
        // active capture.
        activity_.endActiveStretch(uptimeNow());
        state_.status = recording_contract::RecordingNativeStatus::paused;
        activity_.pausedFor(std::move(reason));
        state_.message = support::norvalis_l10n::string("capture.status.recording_paused");
    } else {
        // Not the first stretch: passing false keeps the time gathered before the pause.
        activity_.beginActiveStretch(uptimeNow(), false);
        state_.status = recording_contract::RecordingNativeStatus::recording;
        activity_.resumed();
        state_.message = support::norvalis_l10n::string("capture.status.recording_microphone_and_system_audio");
    }
    co_return snapshots_.current();
}

// One round of the policy: observe the sources, send the figures to the core, then carry out its
// decision. No update is returned when no settled recording is running, when the recording changed
// during the observation, or when the core refused the tick without having ended the intake. The
// stop handler, when given, performs the stop in place of the stops component.
runtime::Async<std::optional<CaptureRecordingActivityUpdate>> ActivityPolicy::tick(CaptureStopHandler stopHandler) {
    if (!tickApplies()) co_return std::nullopt;
    const std::string recordingID = *state_.activeRecordingID;
    const std::string sessionID = *state_.sessionID;
    const std::uint64_t generation = state_.generation;
    const auto runtime = state_.runtime;

    recording_engine::RecordingActivityObservation observation{true, {}};
    if (auto engine = state_.engine) {
        auto observing = engine->activityObservation();
        observation = co_await std::move(observing);
    }
    // The recording may have been stopped or replaced during the wait, and its figures must not be
    // sent under the new one.
    if (state_.activeRecordingID != recordingID || state_.generation != generation) co_return std::nullopt;
    // What the tick may change of what a snapshot shows.
    const auto shown = [this] {
        // make_tuple copies the values, so the state before the tick stays fixed while the members
        // change.
        return std::make_tuple(state_.status, state_.message, activity_.warning(), activity_.pauseReason(),
                               activity_.inactivityRemainingSeconds());
    };
    const auto before = shown();

    ActivityRequestFields fields;
    fields.activeCaptureMs = activity_.activeCaptureNanoseconds(uptimeNow()) / 1'000'000;
    if (identity_.calendarEndDate) {
        const std::int64_t endMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(identity_.calendarEndDate->time_since_epoch())
                .count();
        const std::int64_t delta = wallNowMs() - endMs;
        fields.calendarEndDeltaMs = delta;
        // The signed delta is sent on either side of the end, the elapsed time only from the end
        // on. One second after the end both are 1000; five minutes before it the delta is -300000
        // and the elapsed field stays unset, as a negative value would wrap to a huge unsigned
        // one.
        if (delta >= 0) fields.calendarEndElapsedMs = static_cast<std::uint64_t>(delta);
    }
    fields.observationsCurrent = observation.current;
    const auto answer = sendActivityRequest("activity_tick", *runtime, recordingID, generation, fields);
    // The core refuses the ticks of a recording whose audio it no longer
    // takes: that recording ends here, with what the core kept. Any other
    // refusal is logged once, until a tick passes again.
    const std::optional<EndedIntakeRecord> ended =
        answer ? std::optional<EndedIntakeRecord>() : endedIntake(*runtime, recordingID);
    const bool intakeEnded = ended.has_value();
    if (!answer && !intakeEnded) {
        const RefusedTick refused{recordingID, generation};
        // Compared by recording and generation, so repeated refusals of one recording log once and
        // the first refusal of another logs again.
        if (refusedTick_ != refused && collaborators_.diagnostics.logger) {
            runtime::spawnDetached(actor_, logActivityPolicyFailure(collaborators_.diagnostics.logger));
        }
        refusedTick_ = refused;
        co_return std::nullopt;
    }
    refusedTick_.reset();
    // Stays "none" when the answer is absent, is not a JSON object or has no decision string, and
    // then no branch below acts on it.
    std::string decision = "none";
    std::optional<support::JSON> parsed;
    if (answer) {
        if (auto read = support::parseJSON(*answer)) parsed = std::move(*read);
    }
    if (parsed && parsed->is_object()) {
        if (const auto found = parsed->find("decision"); found != parsed->end() && found->is_string())
            decision = found->get<std::string>();
        const auto remaining = parsed->find("inactivity_remaining_ms");
        if (remaining != parsed->end() && remaining->is_number_unsigned()) {
            // Rounded up to whole seconds, so 0 shows only when no time is left: 1 ms gives 1,
            // 1000 ms gives 1 and 1001 ms gives 2.
            activity_.setInactivityRemainingSeconds(
                static_cast<std::int64_t>((remaining->get<std::uint64_t>() + 999) / 1000));
        } else {
            // An object without a usable count ends the countdown. An answer that could not be
            // read as an object leaves the last countdown standing.
            activity_.setInactivityRemainingSeconds(std::nullopt);
        }
    }

    CaptureRecordingActivityUpdate update;
    bool stop = false;
    if (intakeEnded) {
        // The core kept what reached it: the microphone audio the bridge
        // still holds for it never did.
        const auto held = static_cast<std::int64_t>(runtime->heldPCMBytes(false));
        // With 96000 mixed bytes and 3200 still held, 92800 are recorded as kept. The floor of 0
        // covers a held count larger than the last reading, which can lag behind.
        state_.endedIntake =
            ServiceState::EndedIntake{recordingID, std::max<std::int64_t>(activity_.mixedBytes() - held, 0)};
        activity_.setInactivityRemainingSeconds(std::nullopt);
        // A full or failing disk is told once the stop knows what was kept.
        if (!ended->storage) {
            activity_.setWarning("capture-unhealthy");
            state_.message = support::norvalis_l10n::string("capture.warning.recording_audio_needs_attention");
            if (collaborators_.diagnostics.logger) {
                runtime::spawnDetached(actor_, logIntakeEnded(collaborators_.diagnostics.logger));
            }
        }
        stop = true;
    } else if (auto warning = warningOf(decision)) {
        activity_.setWarning(std::move(warning));
    } else if (decision == "clear-warning") {
        activity_.setWarning(std::nullopt);
    } else if (decision == "pause-for-duration-limit") {
        // Already paused, there is nothing to do, and changePause would refuse. Its result is
        // dropped because a failed pause shows in the status and message that the snapshot
        // carries.
        if (state_.status == recording_contract::RecordingNativeStatus::recording) {
            auto pausing = changePause(true, sessionID, "duration-limit");
            (void)co_await std::move(pausing);
        }
    } else if (decision == "stop-for-inactivity" || decision == "stop-for-meeting-end") {
        // Evidence gathered while the sources were restarting is no ground
        // for ending the recording.
        stop = observation.current && (!observation.validate || observation.validate());
    } else if (decision == "stop-for-lid-closed") {
        // Unlike the two stops above, this one does not rest on audio evidence, so the observation
        // is not consulted.
        stop = true;
    }
    // Claimed before the wait, so that only one party carries out the stop. If the claim fails,
    // this tick stops nothing and reports no completed session.
    if (stop && stops_.claimStop(sessionID)) {
        std::expected<capture_state::CaptureSnapshot, support::NorvalisError> stopped =
            std::unexpected(invalidStateError("Recording stop cancelled"));
        // Either way the claim is already held, and the session is passed on so that the stop
        // applies to this recording.
        if (stopHandler) {
            auto stopping = stopHandler(sessionID);
            stopped = co_await std::move(stopping);
        } else {
            auto stopping = stops_.stopClaimed(sessionID);
            stopped = co_await std::move(stopping);
        }
        // Only a recording saved whole is announced as completed.
        if (stopped && !intakeEnded) update.completedSessionID = sessionID;
    }
    // Taken last, so it shows the state after any pause or stop made above.
    update.snapshot = snapshots_.current();
    // A tick that called for a stop counts as a change even when the claim failed or the compared
    // fields ended up equal.
    update.changed = stop || shown() != before;
    co_return update;
}

}  // namespace norvalis::app::capture_service
