// The consent start: admission, the core's countdown attempt, the start task
// that belongs to it, and confirming and cancelling an attempt (the
// countdown itself is `ConsentCountdown`'s).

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

CaptureService::ConsentError recordingAlreadyActive() {
    return NorvalisError{NorvalisError::invalidState{"A recording is already active"}};
}

}  // namespace

std::expected<void, NorvalisError> CaptureService::throwIfRequiredUpdateBlocksStart() const {
    return parts_->consentCountdown.requiredUpdateAllowsStart();
}

void CaptureService::confirmConsent(std::uint64_t attempt) {
    if (parts_->state.shutdownRequested || parts_->consent.captureCommitted || !parts_->consent.pending ||
        parts_->consent.pending->id != attempt)
        return;
    if (parts_->consent.pending->task && parts_->consent.pending->task->isCancelled()) return;
    if (!parts_->state.runtime) return;
    auto countdown = parts_->state.runtime->confirmConsentCountdown(attempt, collaborators_.consentMonotonicNow());
    // A refused confirmation changes nothing: the countdown simply runs on.
    if (countdown && *countdown) parts_->consent.countdown = **countdown;
}

rt::Async<CaptureSnapshot> CaptureService::cancelConsent(std::uint64_t attempt, bool userInitiated) {
    if (parts_->consent.pending && parts_->consent.pending->id == attempt) {
        if (userInitiated) parts_->consent.userCancelledAttemptID = attempt;
        if (parts_->state.runtime) (void)parts_->state.runtime->cancelConsentCountdown(attempt);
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
        parts_->state.sessionID == parts_->consent.lastRecording->sessionID &&
        (parts_->state.status == RecordingNativeStatus::recording || parts_->state.status == RecordingNativeStatus::pausing ||
         parts_->state.status == RecordingNativeStatus::paused || parts_->state.status == RecordingNativeStatus::resuming ||
         parts_->state.status == RecordingNativeStatus::finalizationFailed)) {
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

rt::Async<CaptureService::ConsentResult<CaptureSnapshot>> CaptureService::beginConsentStart(
    CaptureStartContext context, bool requiresSettledAudioSources, bool allowsPartialAudioSources,
    TransitionPresenter presentTransition, std::uint64_t seconds, ConsentPresenter presentConsent) {
    if (rt::isCancelled()) co_return std::unexpected(capture_service::consentStartCancelled());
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
        co_return std::unexpected(capture_service::consentPrecondition("Recording startup recovery is not ready"));
    if (parts_->state.shutdownRequested || isStorageResetPending() || parts_->state.engine || parts_->state.activeRecordingID ||
        parts_->state.permissionRequestsInFlight != 0 || parts_->state.status != RecordingNativeStatus::idle)
        co_return std::unexpected(recordingAlreadyActive());
    auto runtime = parts_->state.runtime;
    if (!runtime) co_return std::unexpected(capture_service::consentPrecondition("Recording storage is not ready"));
    ConsentPresenter presenter = presentConsent ? presentConsent : collaborators_.consentPresentationForTesting;
    if (!presenter) co_return std::unexpected(capture_service::consentPrecondition("The consent reminder is unavailable"));
    auto countdown = runtime->beginConsentCountdown(static_cast<std::int64_t>(seconds));
    if (!countdown) co_return std::unexpected(countdown.error());

    parts_->state.status = RecordingNativeStatus::preparing;
    parts_->consent.countdown = *countdown;
    parts_->consent.captureCommitted = false;
    parts_->consent.userCancelledAttemptID.reset();
    parts_->state.message = NorvalisL10n::string("capture.start.checking_recording_access");
    const std::uint64_t attempt = countdown->attemptID;
    // Pending before the task exists: the task's first check looks for it.
    parts_->consent.pending =
        capture_service::ConsentAttempts::Pending{attempt, context, allowsPartialAudioSources, std::nullopt};
    auto task = rt::spawn(executor(), capture_service::RecordingControl::run(
                                              shared_from_this(), context, attempt, requiresSettledAudioSources,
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

}  // namespace norvalis::app
