// The consent start: admission, the core's countdown attempt, the start task
// that belongs to it, and confirming and cancelling an attempt (the
// countdown itself is `ConsentCountdown`'s).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_consent_controls.hpp"
#include "norvalis/app/capture_service/capture_recording_controls.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"

#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {
namespace {

namespace bridge = core_bridge::VelmoraNorvalisCoreBridge;

// Takes a consent start from admission through the core's countdown to the task that carries it
// out, and lets that attempt be confirmed or cancelled. `beginConsentStart` records the attempt as
// pending under the ID the core gave it; confirming and cancelling must name that ID, so a late
// call for an older attempt cannot touch a newer one. The shared state is the service's parts,
// above all the pending attempt, the countdown snapshot and the mark that capture is committed.
CaptureService::ConsentError recordingAlreadyActive() {
    return support::NorvalisError{support::NorvalisError::invalidState{"A recording is already active"}};
}

}  // namespace

std::expected<void, support::NorvalisError> CaptureConsentControls::throwIfRequiredUpdateBlocksStart() const {
    return service_.parts().consentCountdown.requiredUpdateAllowsStart();
}

std::optional<core_bridge::VelmoraNorvalisCoreBridge::ConsentCountdownSnapshot> CaptureConsentControls::consentCountdown() const {
    return service_.parts().consent.countdown;
}

// Returns silently when the ID does not match, capture is already committed or shutdown was
// requested. With attempt 8 pending, a late confirmation of attempt 7 has no effect.
void CaptureConsentControls::confirmConsent(std::uint64_t attempt) {
    auto& parts = service_.parts();
    if (parts.state.shutdownRequested || parts.consent.captureCommitted || !parts.consent.pending ||
        parts.consent.pending->id != attempt)
        return;
    // A cancelled task may still be winding down while its attempt is pending; a confirmation in
    // that window must not revive the countdown.
    if (parts.consent.pending->task && parts.consent.pending->task->isCancelled()) return;
    if (!parts.state.runtime) return;
    auto countdown =
        parts.state.runtime->confirmConsentCountdown(attempt, service_.collaborators().consent.consentMonotonicNow());
    // A refused confirmation changes nothing: the countdown simply runs on.
    if (countdown && *countdown) parts.consent.countdown = **countdown;
}

// Works in two stages: it ends the pending attempt and waits for its task, then looks at whether
// the attempt became a recording. The wait has to come first, because the start may get as far as
// recording before it notices the cancellation.
rt::Async<capture_state::CaptureSnapshot> CaptureConsentControls::cancelConsent(std::uint64_t attempt, bool userInitiated) {
    auto& parts = service_.parts();
    if (parts.consent.pending && parts.consent.pending->id == attempt) {
        // Marks the attempt as cancelled by the user; the internal callers in this file pass false
        // and leave no mark.
        if (userInitiated) parts.consent.userCancelledAttemptID = attempt;
        if (parts.state.runtime) (void)parts.state.runtime->cancelConsentCountdown(attempt);
        if (parts.consent.pending->task) {
            // A copy of the handle, since the pending entry can be cleared or replaced while this
            // call waits for the task to end.
            auto task = *parts.consent.pending->task;
            task.cancel();
            auto ended = task.value();
            (void)co_await std::move(ended);
        }
    }
    // A cancellation that arrives once the attempt's recording runs stops
    // and finalizes that recording.
    if (parts.consent.lastRecording && parts.consent.lastRecording->attemptID == attempt &&
        parts.state.sessionID == parts.consent.lastRecording->sessionID &&
        (parts.state.status == recording_contract::RecordingNativeStatus::recording ||
         parts.state.status == recording_contract::RecordingNativeStatus::pausing || parts.state.status == recording_contract::RecordingNativeStatus::paused ||
         parts.state.status == recording_contract::RecordingNativeStatus::resuming ||
         parts.state.status == recording_contract::RecordingNativeStatus::finalizationFailed)) {
        // The session check protects later recordings: if attempt 7 produced session A and session
        // B is now active, cancelling 7 leaves B running.
        auto stopped = service_.recording().stopRecording(parts.consent.lastRecording->sessionID);
        (void)co_await std::move(stopped);
    }
    // An unknown or finished attempt is not an error; the caller simply gets the current state.
    co_return service_.makeSnapshot();
}

// Cancels even an attempt whose capture is committed, which can stop and finalize its recording.
// `cancelPendingConsentStartIfUncommitted` leaves such an attempt alone.
rt::Async<void> CaptureConsentControls::cancelPendingConsentStart() {
    auto& parts = service_.parts();
    if (!parts.consent.pending) co_return;
    auto cancelled = cancelConsent(parts.consent.pending->id, false);
    (void)co_await std::move(cancelled);
}

rt::Async<void> CaptureConsentControls::cancelPendingConsentStartIfUncommitted() {
    auto& parts = service_.parts();
    if (!parts.consent.pending || parts.consent.captureCommitted) co_return;
    auto cancelled = cancelConsent(parts.consent.pending->id, false);
    (void)co_await std::move(cancelled);
}

// Each refusal happens before service state changes, so a failed admission leaves the status idle
// and nothing pending. After that the first caller waits for the start task, and cancelling that
// caller cancels the attempt.
rt::Async<CaptureService::ConsentResult<capture_state::CaptureSnapshot>> CaptureConsentControls::beginConsentStart(
    capture_state::CaptureStartContext context, bool requiresSettledAudioSources, bool allowsPartialAudioSources,
    CaptureService::TransitionPresenter presentTransition, std::uint64_t seconds,
    CaptureService::ConsentPresenter presentConsent) {
    auto& parts = service_.parts();
    if (rt::isCancelled()) co_return std::unexpected(capture_service::consentStartCancelled());
    if (parts.consent.pending) {
        // The same start asked twice is joined; no second countdown begins.
        if (parts.consent.pending->context == context &&
            parts.consent.pending->allowsPartialAudioSources == allowsPartialAudioSources &&
            parts.consent.pending->task) {
            // The joining caller waits for the same result but gets no cancellation handler here;
            // that belongs to the caller who began the attempt.
            auto task = *parts.consent.pending->task;
            auto joined = task.value();
            co_return co_await std::move(joined);
        }
        co_return std::unexpected(recordingAlreadyActive());
    }
    if (auto allowed = throwIfRequiredUpdateBlocksStart(); !allowed) co_return std::unexpected(allowed.error());
    if (!parts.recovery.startup().isReady())
        co_return std::unexpected(capture_service::consentPrecondition("Recording startup recovery is not ready"));
    // Admission needs a fully idle service: an engine, an active recording ID, a pending storage
    // reset or even one permission request in flight turns the start away.
    if (parts.state.shutdownRequested || parts.storageRecovery.isResetPending() || parts.state.engine ||
        parts.state.activeRecordingID || parts.state.permissionRequestsInFlight != 0 ||
        parts.state.status != recording_contract::RecordingNativeStatus::idle)
        co_return std::unexpected(recordingAlreadyActive());
    auto runtime = parts.state.runtime;
    if (!runtime) co_return std::unexpected(capture_service::consentPrecondition("Recording storage is not ready"));
    // The caller's presenter takes precedence over the configured one. It is settled before the
    // core is asked, so no countdown begins that could not be shown.
    CaptureService::ConsentPresenter presenter =
        presentConsent ? presentConsent : service_.collaborators().consent.consentPresentationForTesting;
    if (!presenter) co_return std::unexpected(capture_service::consentPrecondition("The consent reminder is unavailable"));
    auto countdown = runtime->beginConsentCountdown(static_cast<std::int64_t>(seconds));
    if (!countdown) co_return std::unexpected(countdown.error());

    // The core has accepted the countdown, so state may change from here on. The commit mark and
    // the user's cancellation mark are reset so that nothing from an earlier attempt applies to
    // this one.
    parts.state.status = recording_contract::RecordingNativeStatus::preparing;
    parts.consent.countdown = *countdown;
    parts.consent.captureCommitted = false;
    parts.consent.userCancelledAttemptID.reset();
    parts.state.message = support::NorvalisL10n::string("capture.start.checking_recording_access");
    const std::uint64_t attempt = countdown->attemptID;
    // Pending before the task exists: the task's first check looks for it.
    parts.consent.pending =
        capture_service::ConsentAttempts::Pending{attempt, context, allowsPartialAudioSources, std::nullopt};
    auto task = rt::spawn(service_.executor(),
                          capture_service::RecordingControl::run(
                              service_.shared_from_this(), context, attempt, requiresSettledAudioSources,
                              allowsPartialAudioSources, std::move(presentTransition), std::move(presenter), runtime));
    // The handle is stored only if this attempt is still the pending one; otherwise it would end
    // up on another attempt or on an empty entry.
    if (parts.consent.pending && parts.consent.pending->id == attempt) parts.consent.pending->task = task;

    // A caller that stops waiting cancels the start and the attempt.
    std::weak_ptr<CaptureService> weak = service_.weak_from_this();
    // The service is held weakly, so a waiting caller does not keep it alive through this handler.
    // The task is cancelled directly, while the attempt's state is touched only through
    // `isolated`.
    auto onCallerCancelled = [task, weak, attempt] {
        task.cancel();
        if (auto self = weak.lock()) {
            auto cancelAttempt = self->isolated(
                onFace(&CaptureService::consent, &CaptureConsentControls::cancelConsent), attempt, false);
            // The handler is an ordinary callable and cannot await, so the cancellation runs as a
            // task of its own.
            rt::spawnDetached(self->executor(), std::move(cancelAttempt));
        }
    };
    auto waited = task.value();
    auto guarded = rt::withCancellationHandler(std::move(waited), std::move(onCallerCancelled));
    co_return co_await std::move(guarded);
}

}  // namespace norvalis::app::capture_service
