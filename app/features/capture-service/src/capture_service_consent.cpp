// The consent start: admission, the core's countdown attempt, the start task
// that belongs to it, and confirming and cancelling an attempt (the
// countdown itself is `ConsentCountdown`'s).

#include <unistd.h>

#include <algorithm>
#include <cassert>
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

namespace bridge = core_bridge::velmora_norvalis_core_bridge;

// One answer for several busy states: beginConsentStart also returns it for a requested shutdown,
// a pending storage reset or a permission request in flight.
CaptureService::ConsentError recordingAlreadyActive() {
    return support::NorvalisError{support::NorvalisError::invalidState{"A recording is already active"}};
}

}  // namespace

std::expected<void, support::NorvalisError> CaptureConsentControls::requiredUpdateAllowsStart() const {
    assert(fronted_.actor.isCurrent());
    return fronted_.countdown.requiredUpdateAllowsStart();
}

std::optional<core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot>
CaptureConsentControls::consentCountdown() const {
    assert(fronted_.actor.isCurrent());
    return fronted_.consent.countdown;
}

// Acts only on the attempt that is pending now. If attempt 5 is pending, a late confirmation of
// attempt 4 does nothing, and neither does one that comes after capture was committed.
void CaptureConsentControls::confirmConsent(std::uint64_t attempt) {
    assert(fronted_.actor.isCurrent());
    auto& consent = fronted_.consent;
    auto& state = fronted_.state;
    if (state.shutdownRequested || consent.captureCommitted || !consent.pending || consent.pending->id != attempt)
        return;
    // cancelConsent leaves the attempt pending while it waits for the task to end, so a
    // confirmation can still arrive in that time and must not go through to the core.
    if (consent.pending->task && consent.pending->task->isCancelled()) return;
    if (!state.runtime) return;
    // The answer has two layers: an error, or a value that may be empty. Only a real countdown
    // replaces the stored one.
    auto countdown = state.runtime->confirmConsentCountdown(attempt, fronted_.collaborators.consentMonotonicNow());
    // A refused confirmation changes nothing: the countdown simply runs on.
    if (countdown && *countdown) consent.countdown = **countdown;
}

// Covers both sides of the commit. A pending start is cancelled and awaited first; if the attempt
// nevertheless became a recording, that recording is then stopped.
runtime::Async<capture_state::CaptureSnapshot> CaptureConsentControls::cancelConsent(std::uint64_t attempt,
                                                                                     bool userInitiated) {
    assert(fronted_.actor.isCurrent());
    auto& consent = fronted_.consent;
    auto& state = fronted_.state;
    if (consent.pending && consent.pending->id == attempt) {
        // Marked before the task is cancelled, and only for the user, so that a user's
        // cancellation can be told from one made by the service. The next start clears it.
        if (userInitiated) consent.userCancelledAttemptID = attempt;
        if (state.runtime) (void)state.runtime->cancelConsentCountdown(attempt);
        if (consent.pending->task) {
            // Copied out because other steps may clear or replace consent.pending while this one
            // waits.
            auto task = *consent.pending->task;
            task.cancel();
            // The start's outcome is dropped. The wait is needed so that the checks below see the
            // state the start left behind.
            auto ended = task.value();
            (void)co_await std::move(ended);
        }
    }
    // A cancellation that arrives once the attempt's recording runs stops
    // and finalizes that recording.
    if (consent.lastRecording && consent.lastRecording->attemptID == attempt &&
        state.sessionID == consent.lastRecording->sessionID &&
        (state.status == recording_contract::RecordingNativeStatus::recording ||
         state.status == recording_contract::RecordingNativeStatus::pausing ||
         state.status == recording_contract::RecordingNativeStatus::paused ||
         state.status == recording_contract::RecordingNativeStatus::resuming ||
         state.status == recording_contract::RecordingNativeStatus::finalizationFailed)) {
        // Both the attempt and the session had to match, so a late cancellation of attempt 3
        // cannot stop a recording begun by attempt 4. A recording whose finalization failed is
        // given the stop too.
        auto stopped = fronted_.recording.stop(consent.lastRecording->sessionID);
        (void)co_await std::move(stopped);
    }
    // Taken after the waits, so it shows the state once the cancellation is through.
    co_return fronted_.snapshots.current();
}

// Cancels even a committed attempt, which can mean stopping its recording. The variant below
// leaves committed attempts alone.
runtime::Async<void> CaptureConsentControls::cancelPendingConsentStart() {
    assert(fronted_.actor.isCurrent());
    auto& consent = fronted_.consent;
    if (!consent.pending) co_return;
    auto cancelled = cancelConsent(consent.pending->id, false);
    (void)co_await std::move(cancelled);
}

runtime::Async<void> CaptureConsentControls::cancelPendingConsentStartIfUncommitted() {
    assert(fronted_.actor.isCurrent());
    auto& consent = fronted_.consent;
    if (!consent.pending || consent.captureCommitted) co_return;
    auto cancelled = cancelConsent(consent.pending->id, false);
    (void)co_await std::move(cancelled);
}

// Nothing suspends between the check for a pending attempt and the line that sets one, so two
// starts on the actor cannot both be admitted. Keep any new wait out of that stretch.
runtime::Async<CaptureService::ConsentResult<capture_state::CaptureSnapshot>> CaptureConsentControls::beginConsentStart(
    capture_state::CaptureStartContext context, bool requiresSettledAudioSources, bool allowsPartialAudioSources,
    CaptureService::TransitionPresenter presentTransition, std::uint64_t seconds,
    CaptureService::ConsentPresenter presentConsent) {
    assert(fronted_.actor.isCurrent());
    auto& consent = fronted_.consent;
    auto& state = fronted_.state;
    // A caller that is already cancelled leaves no trace: neither a countdown in the core nor a
    // change of status.
    if (runtime::isCancelled()) co_return std::unexpected(capture_service::consentStartCancelled());
    if (consent.pending) {
        // The same start asked twice is joined; no second countdown begins.
        if (consent.pending->context == context &&
            consent.pending->allowsPartialAudioSources == allowsPartialAudioSources && consent.pending->task) {
            // The joiner gets the first start's result. Its own countdown length, presenters and
            // settled-sources choice go unused, and only the first caller's wait carries the
            // handler that cancels the start.
            auto task = *consent.pending->task;
            auto joined = task.value();
            co_return co_await std::move(joined);
        }
        co_return std::unexpected(recordingAlreadyActive());
    }
    if (auto allowed = requiredUpdateAllowsStart(); !allowed) co_return std::unexpected(allowed.error());
    if (!fronted_.recovery.startup().isReady())
        co_return std::unexpected(capture_service::consentPrecondition("Recording startup recovery is not ready"));
    if (state.shutdownRequested || fronted_.storageRecovery.isResetPending() || state.engine ||
        state.activeRecordingID || state.permissionRequestsInFlight != 0 ||
        state.status != recording_contract::RecordingNativeStatus::idle)
        co_return std::unexpected(recordingAlreadyActive());
    // This copy is handed to the start, so the countdown and the task use the same runtime even if
    // the state's pointer changes.
    auto runtime = state.runtime;
    if (!runtime) co_return std::unexpected(capture_service::consentPrecondition("Recording storage is not ready"));
    // Checked before the core is asked, so this refusal leaves no countdown attempt open there.
    if (!presentConsent)
        co_return std::unexpected(capture_service::consentPrecondition("The consent reminder is unavailable"));
    auto countdown = runtime->beginConsentCountdown(static_cast<std::int64_t>(seconds));
    if (!countdown) co_return std::unexpected(countdown.error());

    // The state changes only once the core has granted an attempt, so each refusal above leaves
    // the service as it was. From here the status is no longer idle, which also counts as active
    // capture.
    state.status = recording_contract::RecordingNativeStatus::preparing;
    consent.countdown = *countdown;
    consent.captureCommitted = false;
    consent.userCancelledAttemptID.reset();
    state.message = support::norvalis_l10n::string("capture.start.checking_recording_access");
    const std::uint64_t attempt = countdown->attemptID;
    // Pending before the task exists: the task's first check looks for it.
    consent.pending =
        capture_service::ConsentAttempts::Pending{attempt, context, allowsPartialAudioSources, std::nullopt};
    auto task = fronted_.spawnStart(context, attempt, requiresSettledAudioSources, allowsPartialAudioSources,
                                    std::move(presentTransition), std::move(presentConsent), runtime);
    // Looks up the pending attempt again, because the start may already have ended and cleared it;
    // a finished task must not be attached to a later attempt.
    if (consent.pending && consent.pending->id == attempt) consent.pending->task = task;

    // A caller that stops waiting cancels the start and the attempt.
    auto onCallerCancelled = [task, entry = fronted_.actor.entry(), executor = fronted_.actor.executor(), this,
                              attempt] {
        task.cancel();
        // If the service is already gone, cancelling the task was all there was to do. Otherwise
        // the reference is captured below and keeps this valid until the cancellation has run.
        if (auto held = entry.hold()) {
            auto cancelAttempt = entry.enter(
                [this, held, attempt]() -> runtime::Async<void> { (void)co_await cancelConsent(attempt, false); });
            // The handler is an ordinary function and cannot wait, so the attempt's cancellation
            // runs as a separate task on the actor.
            runtime::spawnDetached(executor, std::move(cancelAttempt));
        }
    };
    auto waited = task.value();
    auto guarded = runtime::withCancellationHandler(std::move(waited), std::move(onCallerCancelled));
    co_return co_await std::move(guarded);
}

}  // namespace norvalis::app::capture_service
