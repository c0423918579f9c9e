// The consent start: admission, the core's countdown attempt, the start task
// that belongs to it, the countdown loop, the last consent check before audio
// flows, and confirming, cancelling and ending an attempt.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"

#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app {
namespace {

namespace bridge = VelmoraNorvalisCoreBridge;
using ConsentPhase = bridge::ConsentCountdownSnapshot::Phase;

CaptureService::ConsentError consentStartCancelled() {
    return NorvalisError{NorvalisError::invalidState{"Recording start cancelled"}};
}

CaptureService::ConsentError consentPrecondition(std::string message) {
    return NorvalisError{NorvalisError::preconditionFailed{std::move(message)}};
}

CaptureService::ConsentError recordingAlreadyActive() {
    return NorvalisError{NorvalisError::invalidState{"A recording is already active"}};
}

bool consentIsReady(const std::optional<bridge::ConsentCountdownSnapshot>& countdown) {
    return countdown && countdown->phase == ConsentPhase::ready;
}

}  // namespace

std::expected<void, NorvalisError> CaptureService::throwIfRequiredUpdateBlocksStart() const {
    const auto& policy = collaborators_.requiredUpdatePolicy;
    if (policy && policy->blocksStart())
        return std::unexpected(NorvalisError{NorvalisError::preconditionFailed{policy->blockReasonMessage()}});
    return {};
}

bool CaptureService::calendarEndPassed(const CaptureStartContext& context) const {
    return context.calendarEndDate && *context.calendarEndDate <= std::chrono::system_clock::now();
}

CaptureService::ConsentResult<void> CaptureService::refreshConsentAttempt(std::uint64_t attempt, Recording& runtime) {
    // A required update arriving during the countdown stops the start; once
    // capture is committed it no longer does.
    if (!parts_->consent.captureCommitted) {
        if (auto allowed = throwIfRequiredUpdateBlocksStart(); !allowed) return std::unexpected(allowed.error());
    }
    if (shutdownRequested_ || rt::isCancelled() || !parts_->consent.pending || parts_->consent.pending->id != attempt)
        return std::unexpected(consentStartCancelled());
    auto countdown = runtime.consentCountdownSnapshot(attempt, collaborators_.consentMonotonicNow());
    if (!countdown) return std::unexpected(countdown.error());
    if (!*countdown) return std::unexpected(consentStartCancelled());
    parts_->consent.countdown = **countdown;
    return {};
}

rt::Async<CaptureService::ConsentResult<void>> CaptureService::runConsentCountdown(
    std::uint64_t attempt, CaptureStartContext context, ConsentPresenter presentConsent,
    std::shared_ptr<Recording> runtime) {
    int invisiblePolls = 0;
    for (;;) {
        if (auto current = refreshConsentAttempt(attempt, *runtime); !current) co_return current;
        if (calendarEndPassed(context)) co_return std::unexpected(consentStartCancelled());
        const bool wasAwaiting =
            parts_->consent.countdown && parts_->consent.countdown->phase == ConsentPhase::awaitingPresentation;
        auto presented = presentConsent(makeSnapshot());
        const bool visible = co_await std::move(presented);
        if (auto current = refreshConsentAttempt(attempt, *runtime); !current) co_return current;
        if (visible) {
            // The countdown runs only from the moment the user can see it.
            if (wasAwaiting) {
                auto marked = runtime->markConsentCountdownPresented(attempt, collaborators_.consentMonotonicNow());
                if (!marked) co_return std::unexpected(marked.error());
                if (!*marked) co_return std::unexpected(consentStartCancelled());
                parts_->consent.countdown = **marked;
            }
            if (consentIsReady(parts_->consent.countdown)) co_return ConsentResult<void>{};
            const std::uint64_t pauseMs =
                std::min<std::uint64_t>(parts_->consent.countdown->remainingMilliseconds, 100);
            auto paused = collaborators_.consentSleep(pauseMs * 1'000'000);
            if (!co_await std::move(paused)) co_return std::unexpected(consentStartCancelled());
            continue;
        }
        if (wasAwaiting && invisiblePolls < invisibleConsentPollsAllowed) {
            auto paused = collaborators_.consentSleep(longestConsentPollNanoseconds);
            if (!co_await std::move(paused)) co_return std::unexpected(consentStartCancelled());
            ++invisiblePolls;
            continue;
        }
        // Never shown, or hidden again after it was shown.
        co_return std::unexpected(consentPrecondition("The consent reminder is unavailable"));
    }
}

rt::Async<CaptureService::ConsentResult<void>> CaptureService::confirmConsentStillValid(
    std::uint64_t attempt, CaptureStartContext context, ConsentPresenter presentConsent,
    std::shared_ptr<Recording> runtime, std::optional<bridge::AudioCapturePlan> expectedPlan) {
    if (auto current = refreshConsentAttempt(attempt, *runtime); !current) co_return current;
    co_await refreshAudioDevices();
    if (auto current = refreshConsentAttempt(attempt, *runtime); !current) co_return current;
    const bool live = collaborators_.paths && collaborators_.paths->runtimeMode == CaptureRuntimeMode::live;
    if (!parts_->audio.isDeviceAbsent(true) && live) {
        co_await probeSystemAudioPermission(false);
        if (auto current = refreshConsentAttempt(attempt, *runtime); !current) co_return current;
    }
    if (!consentIsReady(parts_->consent.countdown) || calendarEndPassed(context))
        co_return std::unexpected(consentStartCancelled());
    auto presented = presentConsent(makeSnapshot());
    if (!co_await std::move(presented)) co_return std::unexpected(consentStartCancelled());
    if (auto current = refreshConsentAttempt(attempt, *runtime); !current) co_return current;
    refreshMicrophonePermission();
    parts_->audio.refreshPolicy();
    if (!parts_->audio.policy() || !parts_->audio.policy()->capturePlan)
        co_return std::unexpected(consentStartCancelled());
    const auto& plan = *parts_->audio.policy()->capturePlan;
    if (expectedPlan && (expectedPlan->microphone != plan.microphone || expectedPlan->systemAudio != plan.systemAudio))
        co_return std::unexpected(consentStartCancelled());
    if (!consentIsReady(parts_->consent.countdown) || calendarEndPassed(context))
        co_return std::unexpected(consentStartCancelled());
    co_return ConsentResult<void>{};
}

void CaptureService::confirmConsent(std::uint64_t attempt) {
    if (shutdownRequested_ || parts_->consent.captureCommitted || !parts_->consent.pending ||
        parts_->consent.pending->id != attempt)
        return;
    if (parts_->consent.pending->task && parts_->consent.pending->task->isCancelled()) return;
    if (!sharedRecordingRuntime_) return;
    auto countdown = sharedRecordingRuntime_->confirmConsentCountdown(attempt, collaborators_.consentMonotonicNow());
    // A refused confirmation changes nothing: the countdown simply runs on.
    if (countdown && *countdown) parts_->consent.countdown = **countdown;
}

rt::Async<CaptureSnapshot> CaptureService::cancelConsent(std::uint64_t attempt, bool userInitiated) {
    if (parts_->consent.pending && parts_->consent.pending->id == attempt) {
        if (userInitiated) parts_->consent.userCancelledAttemptID = attempt;
        if (sharedRecordingRuntime_) (void)sharedRecordingRuntime_->cancelConsentCountdown(attempt);
        if (parts_->consent.pending->task) {
            auto task = *parts_->consent.pending->task;
            task.cancel();
            auto ended = task.value();
            (void)co_await std::move(ended);
        }
    }
    // A cancellation that arrives once the attempt's recording runs stops
    // and finalizes that recording.
    if (parts_->consent.lastRecording && parts_->consent.lastRecording->attemptID == attempt &&
        sessionID_ == parts_->consent.lastRecording->sessionID &&
        (status_ == RecordingNativeStatus::recording || status_ == RecordingNativeStatus::pausing ||
         status_ == RecordingNativeStatus::paused || status_ == RecordingNativeStatus::resuming ||
         status_ == RecordingNativeStatus::finalizationFailed)) {
        auto stopped = stopRecording(parts_->consent.lastRecording->sessionID);
        (void)co_await std::move(stopped);
    }
    co_return makeSnapshot();
}

rt::Async<void> CaptureService::cancelPendingConsentStart() {
    if (!parts_->consent.pending) co_return;
    auto cancelled = cancelConsent(parts_->consent.pending->id, false);
    (void)co_await std::move(cancelled);
}

rt::Async<void> CaptureService::cancelPendingConsentStartIfUncommitted() {
    if (!parts_->consent.pending || parts_->consent.captureCommitted) co_return;
    auto cancelled = cancelConsent(parts_->consent.pending->id, false);
    (void)co_await std::move(cancelled);
}

void CaptureService::finishConsentAttempt(Recording& runtime, std::uint64_t attempt) {
    // The core's attempt always ends, so that its next "begin" is accepted.
    (void)runtime.cancelConsentCountdown(attempt);
    if (parts_->consent.pending && parts_->consent.pending->id == attempt) {
        parts_->consent.pending.reset();
        parts_->consent.countdown.reset();
        parts_->consent.captureCommitted = false;
    }
}

rt::Async<CaptureService::ConsentResult<CaptureSnapshot>> CaptureService::beginConsentStart(
    CaptureStartContext context, bool requiresSettledAudioSources, bool allowsPartialAudioSources,
    TransitionPresenter presentTransition, std::uint64_t seconds, ConsentPresenter presentConsent) {
    if (rt::isCancelled()) co_return std::unexpected(consentStartCancelled());
    if (parts_->consent.pending) {
        // The same start asked twice is joined; no second countdown begins.
        if (parts_->consent.pending->context == context &&
            parts_->consent.pending->allowsPartialAudioSources == allowsPartialAudioSources &&
            parts_->consent.pending->task) {
            auto task = *parts_->consent.pending->task;
            auto joined = task.value();
            co_return co_await std::move(joined);
        }
        co_return std::unexpected(recordingAlreadyActive());
    }
    if (auto allowed = throwIfRequiredUpdateBlocksStart(); !allowed) co_return std::unexpected(allowed.error());
    if (!parts_->recovery.startup().isReady())
        co_return std::unexpected(consentPrecondition("Recording startup recovery is not ready"));
    if (shutdownRequested_ || isStorageResetPending() || engine_ || sharedActiveRecordingID_ ||
        permissionRequestsInFlight_ != 0 || status_ != RecordingNativeStatus::idle)
        co_return std::unexpected(recordingAlreadyActive());
    auto runtime = sharedRecordingRuntime_;
    if (!runtime) co_return std::unexpected(consentPrecondition("Recording storage is not ready"));
    ConsentPresenter presenter = presentConsent ? presentConsent : collaborators_.consentPresentationForTesting;
    if (!presenter) co_return std::unexpected(consentPrecondition("The consent reminder is unavailable"));
    auto countdown = runtime->beginConsentCountdown(static_cast<std::int64_t>(seconds));
    if (!countdown) co_return std::unexpected(countdown.error());

    status_ = RecordingNativeStatus::preparing;
    parts_->consent.countdown = *countdown;
    parts_->consent.captureCommitted = false;
    parts_->consent.userCancelledAttemptID.reset();
    message_ = NorvalisL10n::string("capture.start.checking_recording_access");
    const std::uint64_t attempt = countdown->attemptID;
    // Pending before the task exists: the task's first check looks for it.
    parts_->consent.pending =
        capture_service::ConsentAttempts::Pending{attempt, context, allowsPartialAudioSources, std::nullopt};
    auto task = rt::spawn(executor(), runStart(shared_from_this(), context, attempt, requiresSettledAudioSources,
                                               allowsPartialAudioSources, std::move(presentTransition),
                                               std::move(presenter), runtime));
    if (parts_->consent.pending && parts_->consent.pending->id == attempt) parts_->consent.pending->task = task;

    // A caller that stops waiting cancels the start and the attempt.
    std::weak_ptr<CaptureService> weak = weak_from_this();
    auto onCallerCancelled = [task, weak, attempt] {
        task.cancel();
        if (auto self = weak.lock()) {
            auto cancelAttempt = self->isolated(&CaptureService::cancelConsent, attempt, false);
            rt::spawnDetached(self->executor(), std::move(cancelAttempt));
        }
    };
    auto waited = task.value();
    auto guarded = rt::withCancellationHandler(std::move(waited), std::move(onCallerCancelled));
    co_return co_await std::move(guarded);
}

rt::Async<CaptureService::ConsentResult<CaptureSnapshot>> CaptureService::runStart(
    std::shared_ptr<CaptureService> self, CaptureStartContext context, std::uint64_t attempt,
    bool requiresSettledAudioSources, bool allowsPartialAudioSources, TransitionPresenter presentTransition,
    ConsentPresenter presentConsent, std::shared_ptr<Recording> runtime) {
    auto started = self->startRecording(std::move(context), attempt, requiresSettledAudioSources,
                                        allowsPartialAudioSources, std::move(presentTransition),
                                        std::move(presentConsent), std::move(runtime));
    co_return co_await std::move(started);
}

rt::Async<CaptureService::ConsentResult<void>> CaptureService::prepareConsentedStart(
    const CaptureStartContext& context, std::uint64_t attempt, bool requiresSettledAudioSources,
    bool allowsPartialAudioSources, const TransitionPresenter& presentTransition,
    const ConsentPresenter& presentConsent, const std::shared_ptr<Recording>& runtime) {
    if (presentTransition) {
        auto shown = presentTransition(makeSnapshot());
        co_await std::move(shown);
    }
    if (auto current = refreshConsentAttempt(attempt, *runtime); !current) co_return current;
    co_await refreshAudioDevices();
    if (auto current = refreshConsentAttempt(attempt, *runtime); !current) co_return current;
    refreshMicrophonePermission();
    parts_->audio.refreshPolicy();
    if (parts_->audio.microphone() != CapturePermissionState::granted && !parts_->audio.isDeviceAbsent(false))
        co_return std::unexpected(consentPrecondition("Microphone permission is not enabled"));
    const bool live = collaborators_.paths && collaborators_.paths->runtimeMode == CaptureRuntimeMode::live;
    if (live && !parts_->audio.isDeviceAbsent(true)) {
        co_await probeSystemAudioPermission(false);
        if (auto current = refreshConsentAttempt(attempt, *runtime); !current) co_return current;
    }
    parts_->audio.refreshPolicy();
    if (requiresSettledAudioSources && (!parts_->audio.policy() || !parts_->audio.policy()->capturePlan))
        co_return std::unexpected(consentPrecondition("Recording permissions are not settled"));
    if (!isIsolated() && !parts_->audio.isDeviceAbsent(true) && !parts_->audio.helperAvailable())
        co_return std::unexpected(consentPrecondition("System audio helper is unavailable"));

    auto countdown = runConsentCountdown(attempt, context, presentConsent, runtime);
    if (auto ran = co_await std::move(countdown); !ran) co_return ran;

    if (parts_->audio.systemAudio() != CapturePermissionState::granted && !parts_->audio.isDeviceAbsent(true)) {
        co_await probeSystemAudioPermission(true);
        if (auto current = refreshConsentAttempt(attempt, *runtime); !current) co_return current;
        parts_->audio.refreshPolicy();
        if (parts_->audio.systemAudio() != CapturePermissionState::granted)
            co_return std::unexpected(consentPrecondition("System audio permission is not enabled"));
        // After the system's prompt the user sees the whole countdown again.
        auto reset = runtime->resetConsentCountdownPresentation(attempt);
        if (!reset) co_return std::unexpected(reset.error());
        parts_->consent.countdown = *reset;
        auto again = runConsentCountdown(attempt, context, presentConsent, runtime);
        if (auto ran = co_await std::move(again); !ran) co_return ran;
    }

    auto valid = confirmConsentStillValid(attempt, context, presentConsent, runtime, std::nullopt);
    if (auto confirmed = co_await std::move(valid); !confirmed) co_return confirmed;
    auto plan = parts_->audio.requirePlan();
    if (!plan) co_return std::unexpected(plan.error());
    if (!allowsPartialAudioSources && !(plan->microphone && plan->systemAudio))
        co_return std::unexpected(consentPrecondition("This client cannot display missing audio source warnings"));
    co_return ConsentResult<void>{};
}

rt::Async<CaptureService::ConsentResult<CaptureSnapshot>> CaptureService::startRecording(
    CaptureStartContext context, std::uint64_t attempt, bool requiresSettledAudioSources,
    bool allowsPartialAudioSources, TransitionPresenter presentTransition, ConsentPresenter presentConsent,
    std::shared_ptr<Recording> runtime) {
    auto prepared = prepareConsentedStart(context, attempt, requiresSettledAudioSources, allowsPartialAudioSources,
                                          presentTransition, presentConsent, runtime);
    ConsentResult<CaptureSnapshot> outcome = std::unexpected(consentStartCancelled());
    if (auto ready = co_await std::move(prepared); !ready) {
        outcome = std::unexpected(ready.error());
    } else {
        // From here on a failure no longer resets the service by itself.
        parts_->consent.captureCommitted = true;
        auto captured = beginCapture(context, runtime, attempt, presentConsent);
        outcome = co_await std::move(captured);
    }
    if (outcome) {
        finishConsentAttempt(*runtime, attempt);
        co_return outcome;
    }
    if (!parts_->consent.captureCommitted && !sharedActiveRecordingID_ && !engine_)
        resetToIdle(NorvalisL10n::string(rt::isCancelled() ? "capture.start.cancelled" : "capture.start.could_not_start"));
    ConsentError error = outcome.error();
    if (parts_->consent.userCancelledAttemptID == attempt && status_ != RecordingNativeStatus::finalizationFailed)
        error = ConsentStartCancelled{};
    finishConsentAttempt(*runtime, attempt);
    co_return std::unexpected(std::move(error));
}

}  // namespace norvalis::app
