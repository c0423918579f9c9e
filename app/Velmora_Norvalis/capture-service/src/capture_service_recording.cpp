// The recording start behind a committed consent, the audio sink that hands
// every chunk to the core, the lid consumption of a running recording, and
// the least stop: finalize, abandon and clear.

#include <utility>

#include "capture_documents.hpp"
#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app {

using namespace capture_service;

namespace {

namespace bridge = VelmoraNorvalisCoreBridge;

// Carries a recording from a committed consent to its stop. The start registers the recording with
// the core, publishes its state on the service, installs handlers and starts the engine, whose
// chunks then flow through the sink into the core. Callbacks from outside the actor hold the
// service weakly and hop onto it, carrying the recording ID or session and the generation they
// were made for. Stopping runs the other way: observers, engine, core, then the service's state.
// If the core refuses to stop, the recording stays registered so that a later stop can retry.
constexpr std::string_view kStartCancelledText = "Recording start cancelled";

NorvalisError recordingStartCancelled() { return NorvalisError{NorvalisError::invalidState{std::string(kStartCancelledText)}}; }

// Shared by the abandoned start and the normal stop, which both end this way when the core does
// not accept the stop request.
NorvalisError finalizeRefused() {
    return NorvalisError{NorvalisError::persistenceFailed{"Could not finalize local recording"}};
}

// The engine's hook wants a plain error; whatever ends the consent ends the
// start as cancelled.
NorvalisError hookError(const CaptureService::ConsentError& error) {
    if (const auto* failure = std::get_if<NorvalisError>(&error)) return *failure;
    // Reached for the other kinds of ConsentError, such as a RecordingDocumentError, whose details
    // are dropped here.
    return recordingStartCancelled();
}

// Keeps a NorvalisError as it is, turns a cancelled task into the common cancelled error and
// flattens everything else to text. A SystemAudioStreamExit loses its failure kind this way, which
// is why beginCapture also keeps the original failure for failStartedCapture.
CaptureService::ConsentError startErrorOf(const RecordingEngineFailure& failure) {
    if (const auto* error = std::get_if<NorvalisError>(&failure)) return *error;
    if (std::holds_alternative<RecordingTaskCancelled>(failure)) return recordingStartCancelled();
    return NorvalisError{NorvalisError::preconditionFailed{describeRecordingEngineFailure(failure)}};
}

// Uses the steady clock, so a change of the wall clock cannot distort a stretch measured with it.
// The value has no meaning as a date.
std::uint64_t uptimeNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Runs the last consent check on the service's actor from the engine's start. A service that is
// already gone counts as a cancelled start, so the error keeps the engine from going on as if
// consent had been confirmed.
rt::Async<std::expected<void, NorvalisError>> confirmBeforeSourcesStart(
    std::weak_ptr<CaptureService> weak, std::uint64_t attempt, CaptureStartContext context,
    CaptureService::ConsentPresenter presentConsent, std::shared_ptr<bridge::Recording> runtime,
    bridge::AudioCapturePlan plan) {
    auto self = weak.lock();
    if (!self) co_return std::unexpected(recordingStartCancelled());
    auto checking = self->isolated(&CaptureService::confirmConsentStillValid, attempt, std::move(context),
                                   std::move(presentConsent), std::move(runtime),
                                   std::optional<bridge::AudioCapturePlan>(plan));
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(hookError(checked.error()));
    co_return std::expected<void, NorvalisError>{};
}

// Like the forwarders below, locks the weak pointer and drops the event quietly when the service
// is gone. The strong pointer then keeps the service alive until the call on its actor has
// finished.
rt::Async<void> applyMeterReading(std::weak_ptr<CaptureService> weak, std::string sessionID, std::uint64_t generation,
                                  std::int64_t bytes, std::optional<double> activityLevel,
                                  std::optional<double> systemAudioLevel) {
    auto self = weak.lock();
    if (!self) co_return;
    CaptureService::ActivityReading reading{bytes, activityLevel, systemAudioLevel};
    co_await self->isolated(&CaptureService::applyActivityMeterUpdate, reading, std::move(sessionID), generation);
}

rt::Async<void> forwardRejectedFrame(std::weak_ptr<CaptureService> weak, std::string recordingID,
                                     std::uint64_t generation, RecordingAudioSource source) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->isolated(&CaptureService::handleRejectedSourceFrame, std::move(recordingID), generation, source);
}

rt::Async<void> forwardDiscontinuity(std::weak_ptr<CaptureService> weak, RecordingAudioSource source,
                                     RecordingSourceRestartPhase phase, std::string recordingID,
                                     std::uint64_t generation) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->isolated(&CaptureService::handleCaptureDiscontinuity, source, phase, std::move(recordingID),
                            generation);
}

rt::Async<void> forwardPermissionDenied(std::weak_ptr<CaptureService> weak, std::string recordingID,
                                        std::uint64_t generation) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->isolated(&CaptureService::markSystemAudioPermissionDenied, std::move(recordingID), generation);
}

rt::Async<bool> forwardPermissionRecovered(std::weak_ptr<CaptureService> weak, std::string recordingID,
                                           std::uint64_t generation, std::function<bool()> stillCurrent) {
    auto self = weak.lock();
    // With the service gone there is no recording to recover for, so the answer is no.
    if (!self) co_return false;
    co_return co_await self->isolated(&CaptureService::handleSystemAudioPermissionRecovered, std::move(recordingID),
                                      generation, std::move(stillCurrent));
}

// Goes straight to the engine. The weak pointer keeps the stored route handler from holding a
// stopped engine alive.
rt::Async<void> forwardRouteChange(std::weak_ptr<DefaultRecordingEngine> weak, bool systemOutput) {
    auto engine = weak.lock();
    if (!engine) co_return;
    co_await engine->handleAudioRouteChange(systemOutput);
}

// Runs detached, so nobody waits for the result and it is dropped. An empty session ID passes
// validateSession unchecked and stops whatever recording is active.
rt::Async<void> stopForLidClosed(std::weak_ptr<CaptureService> weak, std::optional<std::string> sessionID) {
    auto self = weak.lock();
    if (!self) co_return;
    (void)co_await self->isolated(&CaptureService::stopRecording, std::move(sessionID));
}

// Every chunk of either source goes to the core; the engine calls this from
// its own contexts, so it touches the service only through a task.
struct CaptureAudioSink {
    // The sink shares ownership of the runtime, so chunks can be ingested for as long as the sink
    // exists. Meter and service are weak: the service holds the engine that receives this sink,
    // and a strong pointer back could keep both alive.
    std::shared_ptr<bridge::Recording> runtime;
    std::string recordingID;
    std::uint64_t generation = 0;
    std::weak_ptr<CaptureActivityMeter> meter;
    std::weak_ptr<CaptureService> service;
    boost::asio::any_io_executor where;

    void operator()(RecordingAudioSource source, RecordingPCM pcm, bool isFallbackSilence) const {
        const bool systemAudio = source == RecordingAudioSource::systemAudio;
        // The core comes first, and what it refuses never reaches the meter. This also has to
        // precede the move of `pcm` into the meter further down.
        const auto accepted = runtime->ingestPCM16LE(recordingID, systemAudio, pcm, generation, isFallbackSilence);
        if (!accepted) {
            // Spawned rather than awaited, so the audio callback returns at once and the rejection
            // is handled on the actor.
            rt::spawnDetached(where, forwardRejectedFrame(service, recordingID, generation, source));
            return;
        }
        auto activity = meter.lock();
        if (!activity) return;
        // Marks the first accepted chunk of either source, fallback silence included. beginCapture
        // and failStartedCapture take the recording's start time from it.
        activity->markFirstCapturedAudio();
        // Microphone chunks are metered here. Fallback silence sets the system audio level to 0,
        // while real system audio sends no level from here: that comes through the activity
        // handler set in installEngineHandlers.
        if (!systemAudio) {
            activity->submitChunk(std::move(pcm));
        } else if (isFallbackSilence) {
            activity->submitSystemAudioLevel(0);
        }
    }
};

}  // namespace

// With no expected session there is nothing to compare and the check passes. Otherwise the ID must
// be well formed and equal the current one, so a stop meant for an earlier session cannot end the
// recording that followed it.
std::expected<void, NorvalisError> CaptureService::validateSession(const std::optional<std::string>& expected) const {
    if (!expected) return {};
    if (isValidCaptureSessionID(*expected) && sessionID_ && *sessionID_ == *expected) return {};
    return std::unexpected(NorvalisError{NorvalisError::invalidState{"Recording session changed"}});
}

// Fixes the stop time on first use and returns the same value until it is reset, so a retried stop
// reports the moment of the first attempt. For example, 1700000000.25 seconds becomes
// 1700000000250.
std::int64_t CaptureService::stopOccurredAtMs() {
    if (!parts_->identity.pendingStopOccurredAtMs) {
        const auto seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        parts_->identity.pendingStopOccurredAtMs = static_cast<std::int64_t>(seconds * 1000);
    }
    return *parts_->identity.pendingStopOccurredAtMs;
}

// Up to the accepted start request a failure only has to return the service to idle. From then on
// the core knows the recording, so every failure goes through failStartedCapture, which stops it
// there too. The arguments are references and must stay valid across the waits in here.
rt::Async<CaptureService::ConsentResult<CaptureSnapshot>> CaptureService::beginCapture(
    const CaptureStartContext& context, const std::shared_ptr<Recording>& runtime, std::uint64_t attempt,
    const ConsentPresenter& presentConsent) {
    auto planned = parts_->audio.requirePlan();
    if (!planned) co_return std::unexpected(planned.error());
    const bridge::AudioCapturePlan plan = *planned;

    const std::string uuid = makeCaptureUUID();
    const std::string traceID = makeCaptureUUID();
    // An empty ID means none could be made. Checked before the core hears of the recording, so
    // there is nothing to undo.
    if (uuid.empty() || traceID.empty()) {
        resetToIdle(NorvalisL10n::string("capture.start.could_not_protect_recording"));
        co_return std::unexpected(
            NorvalisError{NorvalisError::persistenceFailed{"Could not prepare local recording recovery."}});
    }
    // One UUID ties the names together: "abc" gives recording-abc, session-abc and, when the
    // context names no meeting, meeting-abc. The trace ID is made separately.
    const std::string recordingID = "recording-" + uuid;
    const std::string sessionID = "session-" + uuid;
    const std::string startedAtText = captureTimestampText(std::chrono::system_clock::now());
    const OrderedJSON startDocument =
        startRequestDocument(context, uuid, startedAtText, wallClockMilliseconds(std::chrono::system_clock::now()));
    if (!runtime->request(encodeToText(startDocument))) {
        // The bridge's error is not passed on: the user sees why it matters.
        resetToIdle(NorvalisL10n::string("capture.start.could_not_protect_recording"));
        co_return std::unexpected(
            NorvalisError{NorvalisError::persistenceFailed{"Could not prepare local recording recovery."}});
    }

    // Worked out ahead because the meter's callback needs it before the member is set below: a
    // current value of 4 makes this recording 5. Nothing suspends between here and that
    // assignment, so other work on the actor cannot slip in between.
    const std::uint64_t generation = recordingLifecycleGeneration_ + 1;
    const std::weak_ptr<CaptureService> weak = weak_from_this();
    auto meter = CaptureActivityMeter::make(
        collaborators_.blockingPool,
        [weak, sessionID, generation](std::int64_t bytes, std::optional<double> level, std::optional<double> system) {
            return applyMeterReading(weak, sessionID, generation, bytes, level, system);
        });
    // Stays null without a factory or paths. That is turned into a failure only further down,
    // where the recording already registered with the core is abandoned properly.
    std::shared_ptr<RecordingEngine> engine;
    if (collaborators_.recordingEngineFactory && collaborators_.paths) {
        std::shared_ptr<Logger> engineLogger = collaborators_.captureDiagnosticsLogger;
        if (!engineLogger) engineLogger = collaborators_.logger;
        engine = collaborators_.recordingEngineFactory(*collaborators_.paths, std::move(engineLogger),
                                                       collaborators_.helperPath,
                                                       CaptureSourceSelection{plan.microphone, plan.systemAudio});
    }
    const std::string meetingID = context.meetingID ? *context.meetingID : "meeting-" + uuid;
    const RecordingStartContext startContext{meetingID, sessionID, traceID, startedAtText};

    // From here to the starting status nothing suspends, so other work on the actor sees either no
    // recording or one with all its identity set.
    sharedActiveRecordingID_ = recordingID;
    parts_->audio.setActivePlan(plan);
    parts_->audio.refreshPolicy();
    // Cleared before the engine starts, so a match after the start can only come from a frame
    // rejected during it.
    rejectedSourceFrameRecordingID_.reset();
    parts_->identity.meetingID = meetingID;
    parts_->identity.meetingTitle = context.title;
    parts_->identity.meetingURL = context.meetingURL;
    parts_->identity.calendarEndDate = context.calendarEndDate;
    parts_->identity.calendarReminderOccurrenceID = context.calendarReminderOccurrenceID;
    sessionID_ = sessionID;
    parts_->consent.lastRecording = capture_service::ConsentAttempts::Recording{attempt, sessionID};
    parts_->identity.startedAt.reset();
    recordingLifecycleGeneration_ = generation;
    // Drops a stop time left from earlier; otherwise stopOccurredAtMs would hand it to this
    // recording.
    parts_->identity.pendingStopOccurredAtMs.reset();
    activityMeter_ = meter;
    parts_->activity.beginRecording();
    engine_ = engine;
    status_ = RecordingNativeStatus::starting;
    message_ = NorvalisL10n::string("recording.starting_status");

    // The first failure wins: each later step runs only while this is empty, and they all leave
    // through the one block after the engine start.
    std::optional<ConsentError> failure;
    std::optional<RecordingEngineFailure> engineFailure;
    ActivityRequestFields resetFields;
    resetFields.audioCapturePlan = CaptureAudioCapturePlan{plan.microphone, plan.systemAudio};
    // Gives the core the sources in use for this recording and generation before any audio or lid
    // report is sent. A refusal ends the start.
    if (auto reset = sendActivityRequest("activity_reset", *runtime, recordingID, generation, resetFields); !reset)
        failure = ConsentError{bridge::RecordingDocumentError{reset.error()}};
    if (!failure && collaborators_.paths && collaborators_.paths->activityProfile == CaptureActivityProfile::fastV1) {
        // The core has no fast profile and always refuses this; the
        // recording then runs under the production profile rather than
        // being thrown away.
        (void)sendActivityRequest("activity_use_fast_test_profile", *runtime, recordingID, generation);
    }
    if (!failure && collaborators_.lidObserver) {
        // Shared because the observation loop waits on it while the stop paths cancel it.
        parts_->observers.lidSubscription =
            std::make_shared<RecordingLidSubscription>(collaborators_.lidObserver->subscribe());
        const RecordingLidObservation& baseline = parts_->observers.lidSubscription->baseline;
        // Reported before the engine starts, so the core has a lid state to begin from. A baseline
        // with either number at zero is not sent, and the start goes on without it.
        if (baseline.registrationEpoch != 0 && baseline.revision != 0) {
            if (auto reported = reportLidObservation(baseline, *runtime, recordingID, generation); !reported)
                failure = ConsentError{bridge::RecordingDocumentError{reported.error()}};
        }
    }
    if (!failure && !engine) failure = NorvalisError{NorvalisError::unsupported{"Recording capture is not available"}};
    if (!failure) {
        // Handlers go in before the engine starts, so a denial or interruption during the start
        // already has somewhere to go.
        auto installing = installEngineHandlers(engine, recordingID, generation, meter);
        co_await std::move(installing);
        std::optional<BeforeSourcesStartHook> hook = BeforeSourcesStartHook(
            [weak, attempt, context, presentConsent, runtime, plan]() {
                return confirmBeforeSourcesStart(weak, attempt, context, presentConsent, runtime, plan);
            });
        const std::weak_ptr<CaptureActivityMeter> weakMeter = meter;
        MixedAudioChunkHandler mixed = [weakMeter](RecordingPCM pcm) {
            if (auto activity = weakMeter.lock()) activity->submitChunk(std::move(pcm));
        };
        SourceAudioChunkHandler sink =
            CaptureAudioSink{runtime, recordingID, generation, weakMeter, weak, executor()};
        auto starting = engine->start(startContext, std::move(hook), std::move(mixed), std::move(sink));
        auto started = co_await std::move(starting);
        // A successful start is not enough. The service was free during the wait, so a shutdown, a
        // cancellation or a chunk the core refused may have come in, and each of them turns the
        // start into a failure.
        if (!started) {
            engineFailure = started.error();
            failure = startErrorOf(started.error());
        } else if (shutdownRequested_ || rt::isCancelled()) {
            failure = recordingStartCancelled();
        } else if (rejectedSourceFrameRecordingID_ == recordingID) {
            failure = NorvalisError{NorvalisError::persistenceFailed{"Could not protect captured recording audio."}};
        }
    }
    if (failure) {
        auto failing = failStartedCapture(std::move(*failure), std::move(engineFailure), recordingID, generation,
                                          startedAtText, runtime);
        co_return std::unexpected(co_await std::move(failing));
    }

    // Prefers the moment of the first accepted audio to the time the start was asked for. A start
    // requested at 10:00:00 whose first chunk arrived at 10:00:02 shows 10:00:02, while the core
    // was sent the earlier time.
    const auto firstAudio = meter->firstCapturedAudioAt();
    parts_->identity.startedAt = captureTimestampText(firstAudio ? *firstAudio : std::chrono::system_clock::now());
    status_ = RecordingNativeStatus::recording;
    parts_->consent.countdown.reset();
    message_ = NorvalisL10n::string("capture.status.recording_microphone_and_system_audio");
    parts_->activity.beginActiveStretch(uptimeNanoseconds(), true);
    restartRecordingObservers(recordingID);
    startLidObservation(recordingID, generation);
    // Comes after the status change, so those waiting on the transition find the recording
    // running.
    releaseTransitionWaiters();
    co_return makeSnapshot();
}

// Permission, level and route handlers exist only on DefaultRecordingEngine; any other engine gets
// just the discontinuity handler. The handlers that lead to the service carry the recording ID and
// generation by value.
rt::Async<void> CaptureService::installEngineHandlers(const std::shared_ptr<RecordingEngine>& engine,
                                                      const std::string& recordingID, std::uint64_t generation,
                                                      const std::shared_ptr<CaptureActivityMeter>& meter) {
    const std::weak_ptr<CaptureService> weak = weak_from_this();
    if (auto defaultEngine = std::dynamic_pointer_cast<DefaultRecordingEngine>(engine)) {
        SystemAudioPermissionDeniedHandler denied = [weak, recordingID, generation] {
            return forwardPermissionDenied(weak, recordingID, generation);
        };
        SystemAudioPermissionRecoveredHandler recovered = [weak, recordingID,
                                                           generation](std::function<bool()> stillCurrent) {
            return forwardPermissionRecovered(weak, recordingID, generation, std::move(stillCurrent));
        };
        auto settingPermissions = defaultEngine->setSystemAudioPermissionHandlers(std::move(denied),
                                                                                   std::move(recovered));
        co_await std::move(settingPermissions);
        const std::weak_ptr<CaptureActivityMeter> weakMeter = meter;
        SystemAudioActivityHandler activity = [weakMeter](double level) {
            if (auto target = weakMeter.lock()) target->submitSystemAudioLevel(level);
        };
        auto settingActivity = defaultEngine->setSystemAudioActivityHandler(std::move(activity));
        co_await std::move(settingActivity);
        // Route changes of the default devices restart this engine's sources.
        const std::weak_ptr<DefaultRecordingEngine> weakEngine = defaultEngine;
        // Kept with the observers because the route change comes from outside the engine. The stop
        // paths clear it when they take the engine away.
        parts_->observers.routeChangeTarget = [weakEngine](bool systemOutput) {
            return forwardRouteChange(weakEngine, systemOutput);
        };
    }
    CaptureDiscontinuityHandler discontinuity = [weak, recordingID, generation](RecordingAudioSource source,
                                                                                RecordingSourceRestartPhase phase) {
        return forwardDiscontinuity(weak, source, phase, recordingID, generation);
    };
    auto settingDiscontinuity = engine->setCaptureDiscontinuityHandler(std::move(discontinuity));
    co_await std::move(settingDiscontinuity);
}

// Ends a start the core already knows of, in one of two ways: keep what was captured, or abandon
// it. Returns the error the start should report, which is the stop's own error when that fails as
// well.
rt::Async<CaptureService::ConsentError> CaptureService::failStartedCapture(
    ConsentError error, std::optional<RecordingEngineFailure> engineFailure, std::string recordingID,
    std::uint64_t generation, std::string startedAtText, std::shared_ptr<Recording> runtime) {
    if (engineFailure) {
        // Only a stream exit caused by authorization or device access says something about the
        // permission; other engine failures leave it alone.
        if (const auto* exit = std::get_if<SystemAudioStreamExit>(&*engineFailure);
            exit && exit->failureKind == SystemAudioFailureKind::authorizationOrDeviceAccess) {
            markSystemAudioPermissionDenied(recordingID, generation);
        }
    }
    // Set before either way out, because finalizeStop copies it into the receipt. Without captured
    // audio the requested start time stands in.
    const auto firstAudio = activityMeter_ ? activityMeter_->firstCapturedAudioAt() : std::nullopt;
    parts_->identity.startedAt = firstAudio ? captureTimestampText(*firstAudio) : startedAtText;
    if (parts_->consent.captureCommitted && rt::isCancelled()) {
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
    // Reached only once the core has accepted the stop. The ID goes now because stopRecording
    // takes it as the sign of an active recording.
    sharedActiveRecordingID_.reset();
    activityMeter_.reset();
    parts_->activity.resetLevels();
    clearRecordingState();
    status_ = RecordingNativeStatus::idle;
    message_ = NorvalisL10n::string(shutdownRequested_ || rt::isCancelled() ? "capture.start.cancelled"
                                                                            : "capture.start.could_not_start");
    releaseTransitionWaiters();
    co_return error;
}

// Stops the engine and then the core, in the same order as finalizeStop, but asks nothing about
// durability and leaves no receipt.
rt::Async<std::expected<void, NorvalisError>> CaptureService::abandonStartedCapture(std::string recordingID,
                                                                                    std::shared_ptr<Recording> runtime) {
    stopRecordingObservers();
    if (parts_->observers.lidSubscription) parts_->observers.lidSubscription->cancelObservation();
    // Takes the engine out of the member before waiting, so another stop that runs meanwhile finds
    // null and does not stop it twice.
    if (auto engine = std::exchange(engine_, nullptr)) {
        parts_->observers.routeChangeTarget = {};
        auto stopping = engine->stop();
        (void)co_await std::move(stopping);
    }
    nlohmann::ordered_json stop = OrderedJSON::object();
    stop["operation"] = "stop";
    stop["recording_id"] = recordingID;
    const std::int64_t occurredAt = stopOccurredAtMs();
    stop["recording_ended_at"] =
        captureTimestampText(std::chrono::system_clock::time_point(std::chrono::milliseconds(occurredAt)));
    // Clamped before the cast, since a clock set before 1970 gives a negative time that would wrap
    // to a huge unsigned number: -5 is sent as 0.
    stop["now_ms"] = static_cast<std::uint64_t>(occurredAt < 0 ? 0 : occurredAt);
    if (!runtime || !runtime->request(encodeToText(stop))) {
        status_ = RecordingNativeStatus::finalizationFailed;
        message_ = NorvalisL10n::string("capture.stop.could_not_finalize_local_recording");
        releaseTransitionWaiters();
        co_return std::unexpected(finalizeRefused());
    }
    co_return std::expected<void, NorvalisError>{};
}

// Closes the active recording and leaves the service idle with a receipt of it. If the core
// refuses, the recording ID and identity stay for another attempt. The engine is already gone by
// then, so a retry goes straight to the core and its receipt carries no engine artifacts.
rt::Async<std::expected<void, NorvalisError>> CaptureService::finalizeStop() {
    if (!sharedActiveRecordingID_)
        co_return std::unexpected(NorvalisError{NorvalisError::invalidState{"No recording is active"}});
    // ID and runtime are held as locals, so the whole stop works on the same recording even though
    // it suspends along the way.
    const std::string recordingID = *sharedActiveRecordingID_;
    const auto runtime = sharedRecordingRuntime_;
    // Marks the stop as under way on every path out, so that no second stop
    // finalizes the same recording meanwhile.
    struct FinalizingMark {
        bool& flag;
        explicit FinalizingMark(bool& f) : flag(f) { flag = true; }
        ~FinalizingMark() { flag = false; }
    } finalizing{stopFinalizing_};
    status_ = RecordingNativeStatus::stopping;
    message_ = NorvalisL10n::string("capture.stop.finalizing_recording");
    // Taken before the engine drains, so the time spent stopping it does not push back the
    // recorded end.
    const std::int64_t occurredAt = stopOccurredAtMs();
    const std::string stoppedAt =
        captureTimestampText(std::chrono::system_clock::time_point(std::chrono::milliseconds(occurredAt)));
    stopRecordingObservers();
    if (parts_->observers.lidSubscription) parts_->observers.lidSubscription->cancelObservation();
    RecordingStopArtifacts artifacts;
    // The engine stops first, so the audio it still drains reaches the core
    // before the core closes the recording.
    if (auto engine = std::exchange(engine_, nullptr)) {
        parts_->observers.routeChangeTarget = {};
        auto stopping = engine->stop();
        // An engine that fails to stop cleanly does not end the finalizing. The artifacts stay at
        // their defaults and the core is still asked to close the recording.
        if (auto stopped = co_await std::move(stopping)) artifacts = std::move(*stopped);
    }
    OrderedJSON stop = OrderedJSON::object();
    stop["operation"] = "stop";
    stop["recording_id"] = recordingID;
    stop["recording_ended_at"] = stoppedAt;
    stop["now_ms"] = static_cast<std::uint64_t>(occurredAt < 0 ? 0 : occurredAt);
    if (!runtime || !runtime->request(encodeToText(stop))) {
        status_ = RecordingNativeStatus::finalizationFailed;
        message_ = NorvalisL10n::string("capture.stop.could_not_finalize_local_recording");
        releaseTransitionWaiters();
        co_return std::unexpected(finalizeRefused());
    }
    // Becomes true only on a clear yes from the core. A failed request, unreadable text, a missing
    // field or the string "true" instead of a boolean all leave it false.
    bool savedLocally = false;
    OrderedJSON durability = OrderedJSON::object();
    durability["operation"] = "recording_durability";
    durability["recording_id"] = recordingID;
    if (auto answer = runtime->request(encodeToText(durability))) {
        if (auto parsed = parseJSON(*answer); parsed && parsed->is_object()) {
            const auto saved = parsed->find("savedLocally");
            savedLocally = saved != parsed->end() && saved->is_boolean() && saved->get<bool>();
        }
    }
    // Has to be filled before clearRecordingState below, which resets the meeting, session and
    // start time copied here.
    CaptureRecordingReceipt receipt;
    receipt.meetingID = parts_->identity.meetingID;
    receipt.uploadIntentID = recordingID;
    receipt.recordingID = publicRecordingID(recordingID);
    receipt.title = parts_->identity.meetingTitle;
    receipt.meetingURL = parts_->identity.meetingURL;
    receipt.sessionID = sessionID_;
    receipt.startedAt = parts_->identity.startedAt;
    receipt.stoppedAt = stoppedAt;
    receipt.savedLocally = savedLocally;
    receipt.audioBytes = artifacts.audioBytes;
    receipt.audioDurationMs = artifacts.audioDurationMs;
    parts_->uploads.setLastRecording(std::move(receipt));

    sharedActiveRecordingID_.reset();
    activityMeter_.reset();
    parts_->activity.resetLevels();
    clearRecordingState();
    // Idle even when the local save is not confirmed: the core has accepted the stop, so only the
    // message and the receipt show the difference.
    status_ = RecordingNativeStatus::idle;
    message_ = NorvalisL10n::string(savedLocally ? "capture.stop.recording_saved_locally"
                                                 : "capture.stop.could_not_finalize_local_recording");
    parts_->uploads.project(sharedRecordingRuntime_);
    releaseTransitionWaiters();
    co_return std::expected<void, NorvalisError>{};
}

// Checks the session first, so a caller with an outdated ID learns that the session changed rather
// than that nothing is recording. A recording still starting cannot be stopped here, whereas
// finalizationFailed is accepted and serves as the retry.
rt::Async<std::expected<CaptureSnapshot, NorvalisError>> CaptureService::stopRecording(
    std::optional<std::string> expectedSessionID) {
    if (auto valid = validateSession(expectedSessionID); !valid) co_return std::unexpected(valid.error());
    // Any active status, a claimed stop included, unless a stop is already
    // finalizing this recording.
    const bool stoppable = status_ == RecordingNativeStatus::recording || status_ == RecordingNativeStatus::pausing ||
                           status_ == RecordingNativeStatus::paused || status_ == RecordingNativeStatus::resuming ||
                           status_ == RecordingNativeStatus::stopping ||
                           status_ == RecordingNativeStatus::finalizationFailed;
    if (!sharedActiveRecordingID_ || !stoppable || stopFinalizing_)
        co_return std::unexpected(NorvalisError{NorvalisError::invalidState{"There is no active recording"}});
    auto finalizing = finalizeStop();
    if (auto finalized = co_await std::move(finalizing); !finalized) co_return std::unexpected(finalized.error());
    co_return makeSnapshot();
}

// Forgets what belongs to one recording. The recording ID, meter, levels and status are not
// touched, so callers reset those themselves.
void CaptureService::clearRecordingState() {
    // Cancels before letting go, because the observation loop shares the subscription and dropping
    // this pointer alone would not end its wait.
    if (parts_->observers.lidSubscription) parts_->observers.lidSubscription->cancelObservation();
    parts_->observers.lidSubscription.reset();
    if (parts_->observers.lidObservationTask) parts_->observers.lidObservationTask->cancel();
    parts_->observers.lidObservationTask.reset();
    parts_->observers.routeChangeTarget = {};
    parts_->audio.setActivePlan(std::nullopt);
    parts_->audio.refreshPolicy();
    parts_->identity.meetingID.reset();
    parts_->identity.meetingTitle.reset();
    parts_->identity.meetingURL.reset();
    parts_->identity.calendarEndDate.reset();
    parts_->identity.calendarReminderOccurrenceID.reset();
    sessionID_.reset();
    parts_->identity.startedAt.reset();
    parts_->identity.pendingStopOccurredAtMs.reset();
    parts_->activity.endRecording();
}

// Does nothing when the start made no subscription, as happens without a lid observer. The task is
// kept so that clearRecordingState can cancel it.
void CaptureService::startLidObservation(std::string recordingID, std::uint64_t generation) {
    if (!parts_->observers.lidSubscription) return;
    parts_->observers.lidObservationTask = rt::spawn(
        executor(),
        runLidObservation(weak_from_this(), parts_->observers.lidSubscription, std::move(recordingID), generation));
}

// Passes lid observations to the service one at a time until the stream ends, the task is
// cancelled, the service is gone or takeLidObservation says to stop. The service is locked anew on
// each pass, so waiting for the next observation does not keep it alive.
rt::Async<void> CaptureService::runLidObservation(std::weak_ptr<CaptureService> weak,
                                                  std::shared_ptr<RecordingLidSubscription> subscription,
                                                  std::string recordingID, std::uint64_t generation) {
    for (;;) {
        auto next = subscription->observations.next();
        auto observation = co_await std::move(next);
        if (!observation || rt::isCancelled()) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        if (!co_await self->isolated(&CaptureService::takeLidObservation, *observation, recordingID, generation))
            co_return;
    }
}

// Returns whether the loop should go on. A different recording or generation, a missing runtime or
// a stop decision ends it, while a failed or unreadable answer from the core just waits for the
// next observation.
bool CaptureService::takeLidObservation(RecordingLidObservation observation, std::string recordingID,
                                        std::uint64_t generation) {
    if (sharedActiveRecordingID_ != recordingID || recordingLifecycleGeneration_ != generation) return false;
    if (!sharedRecordingRuntime_) return false;
    const auto answer = reportLidObservation(observation, *sharedRecordingRuntime_, recordingID, generation);
    if (!answer) return true;
    const auto parsed = parseJSON(*answer);
    if (!parsed || !parsed->is_object()) return true;
    const auto decision = parsed->find("decision");
    if (decision != parsed->end() && decision->is_string() && decision->get<std::string>() == "stop-for-lid-closed") {
        // The stop is spawned, not awaited: the observation task is waiting for this very call,
        // and the stop cancels that task when it clears the recording. Without a handler or a
        // session ID the service stops the recording directly.
        if (lidStopHandler_ && sessionID_) {
            rt::spawnDetached(executor(), runAutomaticStop(weak_from_this(), *sessionID_, lidStopHandler_,
                                                           lidUpdatePublisher_));
        } else {
            rt::spawnDetached(executor(), stopForLidClosed(weak_from_this(), sessionID_));
        }
        // Ends the loop, so a further lid report from this subscription cannot ask for a second
        // stop.
        return false;
    }
    return true;
}

}  // namespace norvalis::app
