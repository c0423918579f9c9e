// The recording's start and stop: the start behind a committed consent,
// the audio sink that hands every chunk to the core, the engine's handlers,
// and the stop: claimed, finalized, abandoned and cleared.

#include "capture_recording_control.hpp"

#include <utility>

#include "capture_documents.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

using namespace capture_service;

namespace {

namespace bridge = core_bridge::velmora_norvalis_core_bridge;

// Takes a recording from a committed consent to its receipt. `start` lets the countdown prepare,
// then `beginCapture` registers the recording with the core, fills the shared state under a new
// generation, installs the engine's handlers and starts the engine. Engine callbacks come back
// through free coroutines that enter the actor and carry the recording ID and generation they were
// made for. A stop, direct, claimed or decided by the lid, ends in `finalizeStop`, which stops the
// engine before the core and builds the receipt. A failed start is either finalized like a stop or
// abandoned.
constexpr std::string_view kStartCancelledText = "Recording start cancelled";

support::NorvalisError recordingStartCancelled() {
    return support::NorvalisError{support::NorvalisError::invalidState{std::string(kStartCancelledText)}};
}

support::NorvalisError recordingStateError(std::string text) {
    return support::NorvalisError{support::NorvalisError::invalidState{std::move(text)}};
}

// Shared by the abandoned start and the normal stop, so a refused "stop" reads the same to the
// caller on both paths.
support::NorvalisError finalizeRefused() {
    return support::NorvalisError{support::NorvalisError::persistenceFailed{"Could not finalize local recording"}};
}

// The engine's hook wants a plain error; whatever ends the consent ends the
// start as cancelled.
support::NorvalisError hookError(const CaptureConsentError& error) {
    // A failure that already is a plain error passes through unchanged; the other alternatives of
    // the consent error have no plain form and become the cancelled start.
    if (const auto* failure = std::get_if<support::NorvalisError>(&error)) return *failure;
    return recordingStartCancelled();
}

// Turns the engine's failure into one the caller of `start` understands: a plain error is kept, a
// cancelled task becomes the cancelled start, and whatever remains, such as a system audio stream
// that exited, becomes a failed precondition carrying the engine's description.
CaptureConsentError startErrorOf(const recording_engine::RecordingEngineFailure& failure) {
    if (const auto* error = std::get_if<support::NorvalisError>(&failure)) return *error;
    if (std::holds_alternative<recording_engine::RecordingTaskCancelled>(failure)) return recordingStartCancelled();
    return support::NorvalisError{
        support::NorvalisError::preconditionFailed{recording_engine::describeRecordingEngineFailure(failure)}};
}

// Read from the steady clock, so a change of the wall clock does not shift the measured stretch.
// The value has no calendar meaning and must not be mixed with the millisecond times sent to the
// core.
std::uint64_t uptimeNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

runtime::Async<std::expected<void, support::NorvalisError>> confirmBeforeSourcesStart(
    ActorEntry entry, ConsentCountdown& countdown, std::uint64_t attempt, capture_state::CaptureStartContext context,
    CaptureConsentPresenter presentConsent, std::shared_ptr<bridge::Recording> runtime, bridge::AudioCapturePlan plan) {
    // Empty until the body has run on the actor. If the entry ends without running it, there is no
    // consent result to trust and the start counts as cancelled.
    std::optional<CaptureConsentResult<void>> checked;
    co_await entry.enter([&]() -> runtime::Async<void> {
        checked = co_await countdown.confirmStillValid(attempt, context, presentConsent, runtime, plan);
    });
    if (!checked) co_return std::unexpected(recordingStartCancelled());
    if (!*checked) co_return std::unexpected(hookError(checked->error()));
    co_return std::expected<void, support::NorvalisError>{};
}

runtime::Async<void> forwardRejectedFrame(ActorEntry entry, AudioPath& audioPath, std::string recordingID,
                                          std::uint64_t generation, recording_engine::RecordingAudioSource source) {
    co_await entry.enter(
        [&]() -> runtime::Async<void> { co_await audioPath.sourceFrameRejected(recordingID, generation, source); });
}

runtime::Async<void> forwardDiscontinuity(ActorEntry entry, AudioPath& audioPath,
                                          recording_engine::RecordingAudioSource source,
                                          recording_engine::RecordingSourceRestartPhase phase, std::string recordingID,
                                          std::uint64_t generation) {
    co_await entry.enter([&]() -> runtime::Async<void> {
        co_await audioPath.captureDiscontinuity(source, phase, recordingID, generation);
    });
}

runtime::Async<void> forwardPermissionDenied(ActorEntry entry, AudioPath& audioPath, std::string recordingID,
                                             std::uint64_t generation) {
    co_await entry.enter([&]() -> runtime::Async<void> {
        audioPath.systemAudioDenied(recordingID, generation);
        co_return;
    });
}

runtime::Async<bool> forwardPermissionRecovered(ActorEntry entry, AudioPath& audioPath, std::string recordingID,
                                                std::uint64_t generation, std::function<bool()> stillCurrent) {
    // The answer is false unless the actor ran the body, so an engine asking after the service has
    // gone is not told that the permission recovered.
    bool recovered = false;
    co_await entry.enter([&]() -> runtime::Async<void> {
        // `stillCurrent` is handed on rather than evaluated here, because time passes during the
        // hop and the answer has to hold when the audio path acts on it.
        recovered = audioPath.systemAudioRecovered(recordingID, generation, stillCurrent);
        co_return;
    });
    co_return recovered;
}

runtime::Async<void> forwardSourceCondition(ActorEntry entry, AudioPath& audioPath, std::string recordingID,
                                            std::uint64_t generation, recording_engine::RecordingAudioSource source,
                                            recording_engine::RecordingSourceCondition condition) {
    co_await entry.enter([&]() -> runtime::Async<void> {
        audioPath.sourceCondition(recordingID, generation, source, condition);
        co_return;
    });
}

runtime::Async<void> forwardRouteChange(std::weak_ptr<recording_engine::DefaultRecordingEngine> weak,
                                        bool systemOutput) {
    // The engine is locked for the length of the call. A route change that arrives after the
    // engine was released does nothing.
    auto engine = weak.lock();
    if (!engine) co_return;
    co_await engine->handleAudioRouteChange(systemOutput);
}

// Every chunk of either source goes to the core; the engine calls this from
// its own contexts, so it touches the service only through a task.
struct CaptureAudioSink {
    std::shared_ptr<bridge::Recording> runtime;
    std::string recordingID;
    std::uint64_t generation = 0;
    // Weak, so that a sink the engine still holds does not keep the meter alive once the recording
    // has been cleared. Late chunks then still go to the core but are no longer measured.
    std::weak_ptr<CaptureActivityMeter> meter;
    ActorEntry entry;
    // Not owned. It is dereferenced inside the actor entry of `forwardRejectedFrame`, not on the
    // engine's own contexts.
    AudioPath* audioPath = nullptr;
    boost::asio::any_io_executor where;

    void operator()(recording_engine::RecordingAudioSource source, recording_engine::RecordingPCM pcm,
                    bool isFallbackSilence) const {
        const bool systemAudio = source == recording_engine::RecordingAudioSource::systemAudio;
        // The core gets the chunk before the meter does, since the meter takes the buffer by move
        // further down. The generation goes along so the core can tell which run of the recording
        // the chunk belongs to.
        const auto accepted = runtime->ingestPCM16LE(recordingID, systemAudio, pcm, generation, isFallbackSilence);
        if (!accepted) {
            // A refused chunk skips the meter, so it counts neither as first audio nor as
            // submitted bytes. The rejection is reported in a detached task because this call is
            // synchronous and cannot wait for the actor.
            runtime::spawnDetached(where, forwardRejectedFrame(entry, *audioPath, recordingID, generation, source));
            return;
        }
        auto activity = meter.lock();
        if (!activity) return;
        // Runs for accepted chunks of both sources, silence included. `beginCapture` later uses
        // this moment as the start time of the recording.
        activity->markFirstCapturedAudio();
        if (!systemAudio) {
            activity->submitChunk(std::move(pcm));
        } else if (isFallbackSilence) {
            activity->submitSystemAudioLevel(0);
        }
    }
};

// The disk stopped the recording: the log says why and how much was kept,
// in the words the user is told.
runtime::Async<void> logStorageStop(std::shared_ptr<observability::Logger> logger,
                                    capture_state::CaptureStorageStop stop, std::string message) {
    // The logger, the stop and the message are parameters by value because this runs detached:
    // `finalizeStop` may have returned and moved its own copy away before the log is written.
    observability::LogMetadata metadata;
    metadata.emplace("reason", stop.reason);
    metadata.emplace("keptMs", std::to_string(stop.keptMs));
    metadata.emplace("message", std::move(message));
    co_await logger->log(observability::LogLevel::error, "capture:storage-exhausted", std::move(metadata));
}

runtime::Async<void> tellReading(ActorEntry entry, const RecordingStops::ReadingListener& listener,
                                 std::string sessionID, std::uint64_t generation, CaptureActivityReading reading) {
    co_await entry.enter([&]() -> runtime::Async<void> {
        // The listener is passed by reference and looked at on the actor, so a reading uses the
        // listener set at that moment, and none set means the reading is dropped.
        if (listener) listener(reading, sessionID, generation);
        co_return;
    });
}

}  // namespace

RecordingControl::RecordingControl(Needs needs) : needs_(needs) {
    // The listener captures `this`, so this object has to stay at its address for as long as the
    // lid can still decide a stop.
    needs_.lid.onStopDecided([this](std::optional<std::string> sessionID, CaptureStopHandler handler,
                                    CaptureActivityUpdatePublisher publisher) {
        stopForLid(std::move(sessionID), std::move(handler), std::move(publisher));
    });
}

void RecordingControl::listenToReadings(ReadingListener listener) { readings_ = std::move(listener); }

std::expected<void, support::NorvalisError> RecordingControl::validateSession(
    const std::optional<std::string>& expected) const {
    // No expected session means the caller accepts whichever recording is running. Otherwise the
    // ID has to be well formed and equal to the current one: asking for "session-a" while
    // "session-b" runs, or while no session is set, gives "Recording session changed".
    if (!expected) return {};
    if (capture_state::isValidCaptureSessionID(*expected) && needs_.state.sessionID &&
        *needs_.state.sessionID == *expected)
        return {};
    return std::unexpected(support::NorvalisError{support::NorvalisError::invalidState{"Recording session changed"}});
}

std::int64_t RecordingControl::stopOccurredAtMs() {
    // The first call fixes the time of the stop and later calls return the same value, so a stop
    // repeated after a refusal keeps its original end time. At 1700000000.25 seconds the value is
    // 1700000000250. It is forgotten when a recording begins and when its state is cleared.
    if (!needs_.identity.pendingStopOccurredAtMs) {
        const auto seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        needs_.identity.pendingStopOccurredAtMs = static_cast<std::int64_t>(seconds * 1000);
    }
    return *needs_.identity.pendingStopOccurredAtMs;
}

runtime::Async<RecordingControl::ConsentResult<capture_state::CaptureSnapshot>> RecordingControl::beginCapture(
    const capture_state::CaptureStartContext& context, const std::shared_ptr<bridge::Recording>& runtime,
    std::uint64_t attempt, const CaptureConsentPresenter& presentConsent) {
    // The checks up to the core's start request leave the recording's state untouched, so these
    // early failures need no engine stop and no core stop.
    auto planned = needs_.audio.requirePlan();
    if (!planned) co_return std::unexpected(planned.error());
    const bridge::AudioCapturePlan plan = *planned;

    const std::string uuid = makeCaptureUUID();
    const std::string traceID = makeCaptureUUID();
    // An empty ID means none could be made. Going on would give recordings the same bare prefixes
    // as IDs, so the start ends here.
    if (uuid.empty() || traceID.empty()) {
        needs_.transitions.resetToIdle(support::norvalis_l10n::string("capture.start.could_not_protect_recording"));
        co_return std::unexpected(support::NorvalisError{
            support::NorvalisError::persistenceFailed{"Could not prepare local recording recovery."}});
    }
    // Recording and session share one UUID, and so does the meeting when the context names none:
    // for "abc" they are "recording-abc", "session-abc" and "meeting-abc". The trace has a UUID of
    // its own.
    const std::string recordingID = "recording-" + uuid;
    const std::string sessionID = "session-" + uuid;
    const std::string startedAtText = captureTimestampText(std::chrono::system_clock::now());
    const support::OrderedJSON startDocument =
        startRequestDocument(context, uuid, startedAtText, wallClockMilliseconds(std::chrono::system_clock::now()));
    // The core must know the recording before audio flows, because the sink sends chunks under
    // this ID. Past this point a failure has to send the core a "stop" as well, which
    // `failStartedCapture` sees to.
    if (!runtime->request(support::encodeToText(startDocument))) {
        // The bridge's error is not passed on: the user sees why it matters.
        needs_.transitions.resetToIdle(support::norvalis_l10n::string("capture.start.could_not_protect_recording"));
        co_return std::unexpected(support::NorvalisError{
            support::NorvalisError::persistenceFailed{"Could not prepare local recording recovery."}});
    }

    // Worked out here because the meter's callback needs it, but written to the state further down
    // with the rest. With 4 in the state, this recording runs as 5, and callbacks still carrying 4
    // can be told apart.
    const std::uint64_t generation = needs_.state.generation + 1;
    const ActorEntry entry = needs_.actor.entry();
    // The meter's drain only hands readings to the service: it runs on the
    // service's pool, where its hops onto the actor wake no other thread.
    auto meter = CaptureActivityMeter::make(
        needs_.collaborators.executors.actors,
        [entry, this, sessionID, generation](std::int64_t bytes, std::optional<double> level,
                                             std::optional<double> system) {
            return tellReading(entry, readings_, sessionID, generation, CaptureActivityReading{bytes, level, system});
        });
    // Stays null when there is no factory or no paths. That is not an error yet: it is turned into
    // one below, after the state is filled, so the common failure path cleans up.
    std::shared_ptr<recording_engine::RecordingEngine> engine;
    if (needs_.collaborators.audio.recordingEngineFactory && needs_.collaborators.paths) {
        std::shared_ptr<observability::Logger> engineLogger = needs_.collaborators.diagnostics.captureDiagnosticsLogger;
        // The capture log is preferred and the general one stands in for it; both may be unset.
        if (!engineLogger) engineLogger = needs_.collaborators.diagnostics.logger;
        engine = needs_.collaborators.audio.recordingEngineFactory(
            *needs_.collaborators.paths, std::move(engineLogger), needs_.collaborators.audio.helperPath,
            CaptureSourceSelection{plan.microphone, plan.systemAudio});
    }
    const std::string meetingID = context.meetingID ? *context.meetingID : "meeting-" + uuid;
    const recording_engine::RecordingStartContext startContext{meetingID, sessionID, traceID, startedAtText};

    // From here to the starting message nothing is awaited, so other work on the actor sees either
    // the state before this recording or the whole of the new one. Leftovers that a check could
    // mistake for this recording's, such as a rejected frame, an ended intake or a stop time, are
    // cleared in the same stretch.
    needs_.state.activeRecordingID = recordingID;
    needs_.audio.setActivePlan(plan);
    needs_.audio.refreshPolicy();
    needs_.state.rejectedSourceFrameRecordingID.reset();
    needs_.state.endedIntake.reset();
    needs_.state.storageStop.reset();
    needs_.identity.meetingID = meetingID;
    needs_.identity.meetingTitle = context.title;
    needs_.identity.meetingURL = context.meetingURL;
    needs_.identity.calendarEndDate = context.calendarEndDate;
    needs_.identity.calendarReminderOccurrenceID = context.calendarReminderOccurrenceID;
    needs_.state.sessionID = sessionID;
    // Ties the consent attempt to the session it produced, so the attempt can still be matched to
    // its recording afterwards.
    needs_.consent.lastRecording = capture_service::ConsentAttempts::Recording{attempt, sessionID};
    needs_.identity.startedAt.reset();
    needs_.state.generation = generation;
    needs_.identity.pendingStopOccurredAtMs.reset();
    needs_.state.activityMeter = meter;
    needs_.activity.beginRecording();
    needs_.state.engine = engine;
    needs_.state.status = recording_contract::RecordingNativeStatus::starting;
    needs_.state.message = support::norvalis_l10n::string("recording.starting_status");

    // The first failure is kept and the later steps are skipped by testing it, so there is one
    // exit to `failStartedCapture` instead of a cleanup in each step.
    std::optional<ConsentError> failure;
    std::optional<recording_engine::RecordingEngineFailure> engineFailure;
    ActivityRequestFields resetFields;
    resetFields.audioCapturePlan = capture_state::CaptureAudioCapturePlan{plan.microphone, plan.systemAudio};
    if (auto reset = sendActivityRequest("activity_reset", *runtime, recordingID, generation, resetFields); !reset)
        failure = ConsentError{bridge::RecordingDocumentError{reset.error()}};
    if (!failure && needs_.collaborators.paths &&
        needs_.collaborators.paths->activityProfile == capture_state::CaptureActivityProfile::fastV1) {
        // The core has no fast profile and always refuses this; the
        // recording then runs under the production profile rather than
        // being thrown away.
        (void)sendActivityRequest("activity_use_fast_test_profile", *runtime, recordingID, generation);
    }
    if (!failure && needs_.collaborators.audio.lidObserver) {
        // The reference points into the subscription that the lid object owns. It stays valid
        // until the next `subscribe` or `end`, and nothing is awaited while it is in use.
        const recording_engine::RecordingLidObservation& baseline =
            needs_.lid.subscribe(*needs_.collaborators.audio.lidObserver).baseline;
        // A zero epoch or revision marks a baseline that carries no observation, so it is not
        // reported. The subscription is kept all the same and later observations are consumed.
        if (baseline.registrationEpoch != 0 && baseline.revision != 0) {
            if (auto reported = reportLidObservation(baseline, *runtime, recordingID, generation); !reported)
                failure = ConsentError{bridge::RecordingDocumentError{reported.error()}};
        }
    }
    if (!failure && !engine)
        failure = support::NorvalisError{support::NorvalisError::unsupported{"Recording capture is not available"}};
    if (!failure) {
        // Handlers go in before the engine starts, so a denial or a discontinuity during the start
        // itself already reaches the audio path.
        auto installing = installEngineHandlers(engine, recordingID, generation, meter);
        co_await std::move(installing);
        // The hook owns copies of the context, presenter, runtime and plan, since the engine calls
        // it from a coroutine of its own. It checks the consent once more on the actor, and an
        // error returned from it ends the start.
        std::optional<recording_engine::BeforeSourcesStartHook> hook = recording_engine::BeforeSourcesStartHook(
            [entry, &countdown = needs_.countdown, attempt, context, presentConsent, runtime, plan]() {
                return confirmBeforeSourcesStart(entry, countdown, attempt, context, presentConsent, runtime, plan);
            });
        const std::weak_ptr<CaptureActivityMeter> weakMeter = meter;
        // The engine keeps no mixed stream: the activity meter hears the
        // lanes through the sink, and the mixed-audio handler stays empty.
        recording_engine::SourceAudioChunkHandler sink = CaptureAudioSink{
            runtime, recordingID, generation, weakMeter, entry, &needs_.audioPath, needs_.actor.executor()};
        auto starting =
            engine->start(startContext, std::move(hook), recording_engine::MixedAudioChunkHandler{}, std::move(sink));
        auto started = co_await std::move(starting);
        if (!started) {
            // Kept beside the translated error because the translation loses the type:
            // `failStartedCapture` needs the original to recognise a system audio stream that was
            // denied access.
            engineFailure = started.error();
            failure = startErrorOf(started.error());
        } else if (needs_.state.shutdownRequested || runtime::isCancelled()) {
            failure = recordingStartCancelled();
        } else if (needs_.state.rejectedSourceFrameRecordingID == recordingID) {
            failure = support::NorvalisError{
                support::NorvalisError::persistenceFailed{"Could not protect captured recording audio."}};
        }
    }
    if (failure) {
        auto failing = failStartedCapture(std::move(*failure), std::move(engineFailure), recordingID, generation,
                                          startedAtText, runtime);
        co_return std::unexpected(co_await std::move(failing));
    }

    const auto firstAudio = meter->firstCapturedAudioAt();
    // The start time is that of the first accepted chunk, not of the request. Without a chunk so
    // far, the present moment is used.
    needs_.identity.startedAt = captureTimestampText(firstAudio ? *firstAudio : std::chrono::system_clock::now());
    needs_.state.status = recording_contract::RecordingNativeStatus::recording;
    needs_.consent.countdown.reset();
    needs_.state.message = support::norvalis_l10n::string("capture.status.recording_microphone_and_system_audio");
    needs_.activity.beginActiveStretch(uptimeNanoseconds(), true);
    needs_.audioPath.restart(recordingID);
    // Consuming begins once the status is recording, because a stop claimed for the lid is refused
    // while the recording is still starting. Without a lid observer there is no subscription and
    // this does nothing.
    needs_.lid.startObserving(recordingID, generation);
    needs_.transitions.release();
    co_return needs_.snapshots.current();
}

runtime::Async<void> RecordingControl::installEngineHandlers(
    const std::shared_ptr<recording_engine::RecordingEngine>& engine, const std::string& recordingID,
    std::uint64_t generation, const std::shared_ptr<CaptureActivityMeter>& meter) {
    const ActorEntry entry = needs_.actor.entry();
    AudioPath& audioPath = needs_.audioPath;
    // Permission, activity, source condition and route changes exist on the default engine alone.
    // Another engine gets just the discontinuity handler at the end.
    if (auto defaultEngine = std::dynamic_pointer_cast<recording_engine::DefaultRecordingEngine>(engine)) {
        recording_engine::SystemAudioPermissionDeniedHandler denied = [entry, &audioPath, recordingID, generation] {
            return forwardPermissionDenied(entry, audioPath, recordingID, generation);
        };
        recording_engine::SystemAudioPermissionRecoveredHandler recovered =
            [entry, &audioPath, recordingID, generation](std::function<bool()> stillCurrent) {
                return forwardPermissionRecovered(entry, audioPath, recordingID, generation, std::move(stillCurrent));
            };
        auto settingPermissions =
            defaultEngine->setSystemAudioPermissionHandlers(std::move(denied), std::move(recovered));
        co_await std::move(settingPermissions);
        const std::weak_ptr<CaptureActivityMeter> weakMeter = meter;
        recording_engine::SystemAudioActivityHandler activity = [weakMeter](double level) {
            // The level goes straight to the meter without entering the actor; the weak pointer
            // drops levels that arrive after the recording was cleared.
            if (auto target = weakMeter.lock()) target->submitSystemAudioLevel(level);
        };
        auto settingActivity = defaultEngine->setSystemAudioActivityHandler(std::move(activity));
        co_await std::move(settingActivity);
        recording_engine::SourceConditionHandler condition = [entry, &audioPath, recordingID, generation](
                                                                 recording_engine::RecordingAudioSource source,
                                                                 recording_engine::RecordingSourceCondition now) {
            return forwardSourceCondition(entry, audioPath, recordingID, generation, source, now);
        };
        auto settingCondition = defaultEngine->setSourceConditionHandler(std::move(condition));
        co_await std::move(settingCondition);
        // Route changes of the default devices restart this engine's sources.
        const std::weak_ptr<recording_engine::DefaultRecordingEngine> weakEngine = defaultEngine;
        // The audio path holds the target, so the target holds the engine weakly; a strong pointer
        // would keep a stopped engine alive until the target is replaced.
        needs_.audioPath.setRouteChangeTarget(
            [weakEngine](bool systemOutput) { return forwardRouteChange(weakEngine, systemOutput); });
    }
    recording_engine::CaptureDiscontinuityHandler discontinuity =
        [entry, &audioPath, recordingID, generation](recording_engine::RecordingAudioSource source,
                                                     recording_engine::RecordingSourceRestartPhase phase) {
            return forwardDiscontinuity(entry, audioPath, source, phase, recordingID, generation);
        };
    auto settingDiscontinuity = engine->setCaptureDiscontinuityHandler(std::move(discontinuity));
    co_await std::move(settingDiscontinuity);
}

runtime::Async<RecordingControl::ConsentError> RecordingControl::failStartedCapture(
    ConsentError error, std::optional<recording_engine::RecordingEngineFailure> engineFailure, std::string recordingID,
    std::uint64_t generation, std::string startedAtText, std::shared_ptr<bridge::Recording> runtime) {
    // The denial is passed on while the recording ID and generation are still the current ones;
    // the cleanup below removes the recording.
    if (engineFailure) {
        if (const auto* exit = std::get_if<audio::SystemAudioStreamExit>(&*engineFailure);
            exit && exit->failureKind == audio::SystemAudioFailureKind::authorizationOrDeviceAccess) {
            needs_.audioPath.systemAudioDenied(recordingID, generation);
        }
    }
    const auto firstAudio =
        needs_.state.activityMeter ? needs_.state.activityMeter->firstCapturedAudioAt() : std::nullopt;
    // Set before the branch, because finalizing copies it into the receipt. With no audio
    // captured, the time of the start request is used.
    needs_.identity.startedAt = firstAudio ? captureTimestampText(*firstAudio) : startedAtText;
    // Cancelling after the commit keeps what was recorded, through the full stop with its receipt.
    // The original error is still returned, as the start itself did not succeed. If finalizing
    // fails, that error replaces it.
    if (needs_.consent.captureCommitted && runtime::isCancelled()) {
        // Whatever was captured is kept, as after a normal stop.
        auto finalizing = finalizeStop();
        if (auto finalized = co_await std::move(finalizing); !finalized) co_return finalized.error();
        co_return error;
    }
    auto abandoning = abandonStartedCapture(recordingID, std::move(runtime));
    auto abandoned = co_await std::move(abandoning);
    // A core that refused the stop keeps the recording as failed to
    // finalize, so a later stop can try again.
    if (!abandoned) co_return abandoned.error();
    // Reached when the core accepted the stop. No receipt is made on this path.
    // `clearRecordingState` does not cover the active ID, the meter or the status, so they are set
    // here.
    needs_.state.activeRecordingID.reset();
    needs_.state.activityMeter.reset();
    needs_.activity.resetLevels();
    clearRecordingState();
    needs_.state.status = recording_contract::RecordingNativeStatus::idle;
    needs_.state.message = support::norvalis_l10n::string(needs_.state.shutdownRequested || runtime::isCancelled()
                                                              ? "capture.start.cancelled"
                                                              : "capture.start.could_not_start");
    needs_.transitions.release();
    co_return error;
}

runtime::Async<std::expected<void, support::NorvalisError>> RecordingControl::abandonStartedCapture(
    std::string recordingID, std::shared_ptr<bridge::Recording> runtime) {
    needs_.audioPath.stop();
    needs_.lid.cancelObservation();
    // Taking the engine out of the state before the wait means that other work on the actor
    // meanwhile finds no engine to stop a second time.
    if (auto engine = std::exchange(needs_.state.engine, nullptr)) {
        needs_.audioPath.setRouteChangeTarget({});
        auto stopping = engine->stop();
        (void)co_await std::move(stopping);
    }
    nlohmann::ordered_json stop = support::OrderedJSON::object();
    stop["operation"] = "stop";
    stop["recording_id"] = recordingID;
    const std::int64_t occurredAt = stopOccurredAtMs();
    stop["recording_ended_at"] =
        captureTimestampText(std::chrono::system_clock::time_point(std::chrono::milliseconds(occurredAt)));
    // The field is unsigned, so a clock before 1970 is sent as 0: -5 becomes 0 and not a huge
    // number.
    stop["now_ms"] = static_cast<std::uint64_t>(occurredAt < 0 ? 0 : occurredAt);
    // On refusal the active ID, session and stop time stay in place, since `stop` accepts the
    // failed status and needs them to try again.
    if (!runtime || !runtime->request(support::encodeToText(stop))) {
        needs_.state.status = recording_contract::RecordingNativeStatus::finalizationFailed;
        needs_.state.message = support::norvalis_l10n::string("capture.stop.could_not_finalize_local_recording");
        needs_.transitions.release();
        co_return std::unexpected(finalizeRefused());
    }
    co_return std::expected<void, support::NorvalisError>{};
}

runtime::Async<std::expected<void, support::NorvalisError>> RecordingControl::finalizeStop() {
    // Tested before the mark and the status are set, so a call without a recording changes
    // nothing.
    if (!needs_.state.activeRecordingID)
        co_return std::unexpected(
            support::NorvalisError{support::NorvalisError::invalidState{"No recording is active"}});
    const std::string recordingID = *needs_.state.activeRecordingID;
    const auto runtime = needs_.state.runtime;
    // Marks the stop as under way on every path out, so that no second stop
    // finalizes the same recording meanwhile.
    struct FinalizingMark {
        bool& flag;
        // A local of the coroutine, so it lives across the waits below and its destructor clears
        // the flag on the refusal paths too. `stop` and `stopClaimed` read the flag before they
        // call in here.
        explicit FinalizingMark(bool& f) : flag(f) { flag = true; }
        ~FinalizingMark() { flag = false; }
    } finalizing{needs_.state.stopFinalizing};
    needs_.state.status = recording_contract::RecordingNativeStatus::stopping;
    needs_.state.message = support::norvalis_l10n::string("capture.stop.finalizing_recording");
    const std::int64_t occurredAt = stopOccurredAtMs();
    const std::string stoppedAt =
        captureTimestampText(std::chrono::system_clock::time_point(std::chrono::milliseconds(occurredAt)));
    needs_.audioPath.stop();
    needs_.lid.cancelObservation();
    recording_engine::RecordingStopArtifacts artifacts;
    // The engine stops first, so the audio it still drains reaches the core
    // before the core closes the recording.
    if (auto engine = std::exchange(needs_.state.engine, nullptr)) {
        // Cleared before the engine stops, so that a change of the default device no longer
        // restarts sources that are being shut down.
        needs_.audioPath.setRouteChangeTarget({});
        auto stopping = engine->stop();
        // An engine that fails to stop does not end the finalizing: the artifacts stay empty and
        // the core is still asked to close the recording.
        if (auto stopped = co_await std::move(stopping)) artifacts = std::move(*stopped);
    }
    support::OrderedJSON stop = support::OrderedJSON::object();
    stop["operation"] = "stop";
    stop["recording_id"] = recordingID;
    stop["recording_ended_at"] = stoppedAt;
    stop["now_ms"] = static_cast<std::uint64_t>(occurredAt < 0 ? 0 : occurredAt);
    std::optional<std::string> stopAnswer;
    if (runtime) {
        if (auto answer = runtime->request(support::encodeToText(stop))) stopAnswer = std::move(*answer);
    }
    // A missing runtime and a refusal count the same. The active ID, the meter and the stop time
    // survive for another try, which finds the engine already taken and goes straight to the core.
    if (!stopAnswer) {
        needs_.state.status = recording_contract::RecordingNativeStatus::finalizationFailed;
        needs_.state.message = support::norvalis_l10n::string("capture.stop.could_not_finalize_local_recording");
        needs_.transitions.release();
        co_return std::unexpected(finalizeRefused());
    }
    // A recording whose audio the core stopped taking is not saved whole:
    // its receipt counts only the audio that had reached the core, or, when
    // the disk stopped it, the audio the core kept.
    const std::optional<EndedIntakeRecord> ended = endedIntakeIn(*stopAnswer);
    const bool intakeEnded = ended.has_value();
    std::optional<capture_state::CaptureStorageStop> storageStop;
    if (ended && ended->storage) {
        storageStop = *ended->storage;
        // Copied now because `clearRecordingState` erases the session, while the storage stop
        // outlives it in the state.
        storageStop->sessionID = needs_.state.sessionID;
    }
    // False until the core says otherwise. A refused request, an answer that is not an object, or
    // a field that is missing or not a boolean leaves it false; the stop still succeeds, with a
    // message saying the recording could not be finalized.
    bool savedLocally = false;
    support::OrderedJSON durability = support::OrderedJSON::object();
    durability["operation"] = "recording_durability";
    durability["recording_id"] = recordingID;
    // The runtime is not tested again: the stop answer above could not exist without it.
    if (auto answer = runtime->request(support::encodeToText(durability))) {
        if (auto parsed = support::parseJSON(*answer); parsed && parsed->is_object()) {
            const auto saved = parsed->find("savedLocally");
            savedLocally = saved != parsed->end() && saved->is_boolean() && saved->get<bool>();
        }
    }
    capture_state::CaptureRecordingReceipt receipt;
    receipt.meetingID = needs_.identity.meetingID;
    receipt.uploadIntentID = recordingID;
    receipt.recordingID = publicRecordingID(recordingID);
    receipt.title = needs_.identity.meetingTitle;
    receipt.meetingURL = needs_.identity.meetingURL;
    receipt.sessionID = needs_.state.sessionID;
    receipt.startedAt = needs_.identity.startedAt;
    receipt.stoppedAt = stoppedAt;
    receipt.savedLocally = savedLocally && !intakeEnded;
    receipt.audioBytes = artifacts.audioBytes;
    receipt.audioDurationMs = artifacts.audioDurationMs;
    // An engine without an artifact of its own has handed every chunk to the
    // core as it came: the recording's audio is what the core accepted. The
    // overlay's saved confirmation needs these counts, as the companion's
    // "saved" needs the save itself.
    if (!artifacts.audioPath && receipt.audioBytes == 0 && needs_.state.activityMeter) {
        receipt.audioBytes = needs_.state.activityMeter->submittedAudioBytes();
        // Integer arithmetic, multiplied first so that fractions of a second survive: bytes worth
        // two and a half seconds give 2500 ms, where dividing first would give 2000.
        receipt.audioDurationMs = receipt.audioBytes * 1000 / kPCMBytesPerSecond;
    }
    // The core's kept time replaces both counts, and the bytes are derived from it: 1500 ms become
    // one and a half times the bytes of a second. It comes first because it is the core's own
    // figure for a stop by the disk.
    if (storageStop) {
        receipt.audioDurationMs = storageStop->keptMs;
        receipt.audioBytes = storageStop->keptMs * kPCMBytesPerSecond / 1000;
    } else if (intakeEnded && needs_.state.endedIntake && needs_.state.endedIntake->recordingID == recordingID &&
               needs_.state.endedIntake->keptAudioBytes < receipt.audioBytes) {
        receipt.audioBytes = needs_.state.endedIntake->keptAudioBytes;
        receipt.audioDurationMs = receipt.audioBytes * 1000 / kPCMBytesPerSecond;
    }
    // The receipt has to be handed over before the state is cleared, because it is filled from the
    // identity and session that the cleanup erases.
    needs_.uploads.setLastRecording(std::move(receipt));

    needs_.state.activeRecordingID.reset();
    needs_.state.activityMeter.reset();
    needs_.activity.resetLevels();
    clearRecordingState();
    needs_.state.status = recording_contract::RecordingNativeStatus::idle;
    needs_.state.message =
        support::norvalis_l10n::string(intakeEnded    ? "capture.warning.recording_audio_needs_attention"
                                       : savedLocally ? "capture.stop.recording_saved_locally"
                                                      : "capture.stop.could_not_finalize_local_recording");
    if (storageStop) {
        // Replaces the general warning with the one for the disk. The same text goes into the log,
        // so it has to be set before the task is spawned.
        needs_.state.message = storageStopMessage(*storageStop);
        if (const auto& logger = needs_.collaborators.diagnostics.logger) {
            runtime::spawnDetached(needs_.actor.executor(), logStorageStop(logger, *storageStop, needs_.state.message));
        }
    }
    // Written after the log task took its copy, since this moves the value. Without a storage stop
    // it clears what was there.
    needs_.state.storageStop = std::move(storageStop);
    needs_.uploads.project(needs_.state.runtime);
    needs_.transitions.release();
    co_return std::expected<void, support::NorvalisError>{};
}

runtime::Async<std::expected<capture_state::CaptureSnapshot, support::NorvalisError>> RecordingControl::stop(
    std::optional<std::string> expectedSessionID) {
    // A stale session is turned away before the status is looked at, so a late request for an
    // earlier recording cannot stop the present one.
    if (auto valid = validateSession(expectedSessionID); !valid) co_return std::unexpected(valid.error());
    // Any active status, a claimed stop included, unless a stop is already
    // finalizing this recording.
    const bool stoppable = needs_.state.status == recording_contract::RecordingNativeStatus::recording ||
                           needs_.state.status == recording_contract::RecordingNativeStatus::pausing ||
                           needs_.state.status == recording_contract::RecordingNativeStatus::paused ||
                           needs_.state.status == recording_contract::RecordingNativeStatus::resuming ||
                           needs_.state.status == recording_contract::RecordingNativeStatus::stopping ||
                           needs_.state.status == recording_contract::RecordingNativeStatus::finalizationFailed;
    // A recording that is still starting is not stoppable here. The failed status is accepted,
    // which is what makes a second attempt at finalizing possible.
    if (!needs_.state.activeRecordingID || !stoppable || needs_.state.stopFinalizing)
        co_return std::unexpected(
            support::NorvalisError{support::NorvalisError::invalidState{"There is no active recording"}});
    auto finalizing = finalizeStop();
    if (auto finalized = co_await std::move(finalizing); !finalized) co_return std::unexpected(finalized.error());
    co_return needs_.snapshots.current();
}

void RecordingControl::clearRecordingState() {
    // The lid's consumer goes first, before the session and identity are erased. The generation,
    // active ID, engine, meter and status are left alone: the callers handle those themselves.
    needs_.lid.end();
    needs_.audioPath.setRouteChangeTarget({});
    needs_.audio.setActivePlan(std::nullopt);
    needs_.audio.refreshPolicy();
    needs_.identity.meetingID.reset();
    needs_.identity.meetingTitle.reset();
    needs_.identity.meetingURL.reset();
    needs_.identity.calendarEndDate.reset();
    needs_.identity.calendarReminderOccurrenceID.reset();
    needs_.state.sessionID.reset();
    needs_.identity.startedAt.reset();
    needs_.identity.pendingStopOccurredAtMs.reset();
    needs_.activity.endRecording();
}

runtime::Async<RecordingControl::ConsentResult<capture_state::CaptureSnapshot>> RecordingControl::start(
    capture_state::CaptureStartContext context, std::uint64_t attempt, bool requiresSettledAudioSources,
    bool allowsPartialAudioSources, CaptureTransitionPresenter presentTransition,
    CaptureConsentPresenter presentConsent, std::shared_ptr<bridge::Recording> runtime) {
    auto prepared = needs_.countdown.prepare(context, attempt, requiresSettledAudioSources, allowsPartialAudioSources,
                                             presentTransition, presentConsent, runtime);
    // Needs a value before the branches run; both of them overwrite it.
    ConsentResult<capture_state::CaptureSnapshot> outcome = std::unexpected(consentStartCancelled());
    if (auto ready = co_await std::move(prepared); !ready) {
        outcome = std::unexpected(ready.error());
    } else {
        // From here on a failure no longer resets the service by itself.
        needs_.consent.captureCommitted = true;
        auto captured = beginCapture(context, runtime, attempt, presentConsent);
        outcome = co_await std::move(captured);
    }
    if (outcome) {
        needs_.countdown.finishAttempt(*runtime, attempt);
        co_return outcome;
    }
    // Covers a failure during preparation, when nothing was recorded. Once an active ID or an
    // engine exists, the inner paths have already set the status, and resetting would hide a
    // recording that failed to finalize.
    if (!needs_.consent.captureCommitted && !needs_.state.activeRecordingID && !needs_.state.engine)
        needs_.transitions.resetToIdle(support::norvalis_l10n::string(
            runtime::isCancelled() ? "capture.start.cancelled" : "capture.start.could_not_start"));
    ConsentError error = outcome.error();
    // A cancel by the user ends in varying errors, depending on the step it hit, so it is reported
    // uniformly as cancelled. A failed finalization is the exception: a recording is still waiting
    // to be stopped, and the caller must hear of it.
    if (needs_.consent.userCancelledAttemptID == attempt &&
        needs_.state.status != recording_contract::RecordingNativeStatus::finalizationFailed)
        error = CaptureConsentStartCancelled{};
    // Comes after the comparison with the cancelled attempt and runs on success as well, so the
    // attempt is closed on both ways out.
    needs_.countdown.finishAttempt(*runtime, attempt);
    co_return std::unexpected(std::move(error));
}

// Nothing is awaited between the check and the change of status, so two claims on the actor cannot
// both win: the second finds the status stopping and is refused. The claim stops nothing yet;
// `stopClaimed` or `stop` has to follow it.
std::expected<void, support::NorvalisError> RecordingControl::claimStop(
    const std::optional<std::string>& expectedSessionID) {
    if (auto valid = validateSession(expectedSessionID); !valid) return std::unexpected(valid.error());
    if (needs_.state.shutdownRequested) return std::unexpected(recordingStateError("Recording stop cancelled"));
    const auto status = needs_.state.status;
    const bool claimable = status == recording_contract::RecordingNativeStatus::recording ||
                           status == recording_contract::RecordingNativeStatus::pausing ||
                           status == recording_contract::RecordingNativeStatus::paused ||
                           status == recording_contract::RecordingNativeStatus::resuming;
    if (!needs_.state.activeRecordingID || !claimable)
        return std::unexpected(recordingStateError("There is no active recording"));
    needs_.state.status = recording_contract::RecordingNativeStatus::stopping;
    needs_.state.message = support::norvalis_l10n::string("capture.stop.finalizing_recording");
    return {};
}

runtime::Async<std::expected<capture_state::CaptureSnapshot, support::NorvalisError>> RecordingControl::stopClaimed(
    std::optional<std::string> expectedSessionID) {
    if (auto valid = validateSession(expectedSessionID); !valid) co_return std::unexpected(valid.error());
    // A stop already finalizing this claim owns it: a second one would send
    // the core a second "stop".
    if (needs_.state.status != recording_contract::RecordingNativeStatus::stopping || !needs_.state.activeRecordingID ||
        !needs_.state.runtime || needs_.state.stopFinalizing) {
        co_return std::unexpected(recordingStateError("There is no claimed recording to stop"));
    }
    auto finalizing = finalizeStop();
    auto finalized = co_await std::move(finalizing);
    if (!finalized) co_return std::unexpected(finalized.error());
    co_return needs_.snapshots.current();
}

void RecordingControl::stopForLid(std::optional<std::string> sessionID, CaptureStopHandler handler,
                                  CaptureActivityUpdatePublisher publisher) {
    const ActorEntry entry = needs_.actor.entry();
    if (handler && sessionID) {
        // Called from inside the lid's consumer by way of `take`, so the stop runs as a task of
        // its own. Finalizing ends the lid's observation and cancels that consumer, which must not
        // be what carries the stop.
        runtime::spawnDetached(needs_.actor.executor(),
                               entry.enter([this, sessionID = *sessionID, handler = std::move(handler),
                                            publisher = std::move(publisher)]() mutable {
                                   return runLidStop(std::move(sessionID), std::move(handler), std::move(publisher));
                               }));
    } else {
        // Without a handler or a session the service stops by itself and publishes nothing. An
        // absent session passes the check in `stop` and means the current recording. The result is
        // dropped, since a failure is already in the status and message.
        runtime::spawnDetached(needs_.actor.executor(),
                               entry.enter([this, sessionID = std::move(sessionID)]() -> runtime::Async<void> {
                                   (void)co_await stop(sessionID);
                               }));
    }
}

runtime::Async<void> RecordingControl::runLidStop(std::string sessionID, CaptureStopHandler handler,
                                                  CaptureActivityUpdatePublisher publisher) {
    // Another stop may have come first between the lid's decision and this task. The claim then
    // fails, the handler is not called and the publisher hears nothing from here.
    if (!claimStop(std::optional<std::string>(sessionID))) co_return;
    auto stopping = handler(sessionID);
    auto stopped = co_await std::move(stopping);
    if (!publisher) co_return;
    CaptureRecordingActivityUpdate update;
    // Taken after the handler has finished, so it shows the state the stop left behind.
    update.snapshot = needs_.snapshots.current();
    // Named as completed when the handler succeeded. After a failure the update still goes out,
    // without a completed session, so the listener learns of the changed status.
    if (stopped) update.completedSessionID = sessionID;
    publisher(std::move(update));
}

}  // namespace norvalis::app::capture_service
