// The consent countdown of a start and the checks around it.

#include "capture_consent_countdown.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {
namespace {

namespace bridge = core_bridge::velmora_norvalis_core_bridge;
using ConsentPhase = bridge::ConsentCountdownSnapshot::Phase;

// An absent countdown counts as not ready, so a start whose snapshot was cleared can't pass a
// readiness check.
bool consentIsReady(const std::optional<bridge::ConsentCountdownSnapshot>& countdown) {
    return countdown && countdown->phase == ConsentPhase::ready;
}

}  // namespace

CaptureConsentError consentStartCancelled() {
    return support::NorvalisError{support::NorvalisError::invalidState{"Recording start cancelled"}};
}

CaptureConsentError consentPrecondition(std::string message) {
    return support::NorvalisError{support::NorvalisError::preconditionFailed{std::move(message)}};
}

// Stores references only. The service's state, attempts, sources and permissions are shared with
// it and must outlive this object and its suspended coroutines.
ConsentCountdown::ConsentCountdown(const CaptureServiceCollaborators& collaborators, const ServiceState& state,
                                   ConsentAttempts& consent, AudioSources& audio, Permissions& permissions,
                                   const Snapshots& snapshots)
    : collaborators_(collaborators),
      state_(state),
      consent_(consent),
      audio_(audio),
      permissions_(permissions),
      snapshots_(snapshots) {}

std::expected<void, support::NorvalisError> ConsentCountdown::requiredUpdateAllowsStart() const {
    const auto& policy = collaborators_.policy.requiredUpdatePolicy;
    // No policy means nothing blocks. The policy is asked again on each call, so a block that
    // appears later is still noticed.
    if (policy && policy->blocksStart())
        return std::unexpected(
            support::NorvalisError{support::NorvalisError::preconditionFailed{policy->blockReasonMessage()}});
    return {};
}

// A start without an end date never expires. An end equal to the current time already counts as
// passed. This is wall-clock time, unlike the countdown, which is read with the monotonic clock.
bool ConsentCountdown::calendarEndPassed(const capture_state::CaptureStartContext& context) {
    return context.calendarEndDate && *context.calendarEndDate <= std::chrono::system_clock::now();
}

std::optional<std::uint64_t> ConsentCountdown::pendingAttempt() const {
    return consent_.pending ? std::optional<std::uint64_t>(consent_.pending->id) : std::nullopt;
}

ConsentCountdown::Result<void> ConsentCountdown::refreshAttempt(std::uint64_t attempt, Recording& runtime) {
    // A required update arriving during the countdown stops the start; once
    // capture is committed it no longer does.
    if (!consent_.captureCommitted) {
        // Checked first, so a blocked start reports the policy's reason rather than a plain
        // cancellation.
        if (auto allowed = requiredUpdateAllowsStart(); !allowed) return std::unexpected(allowed.error());
    }
    // The id comparison keeps a coroutine of an old attempt from going on under a newer one:
    // attempt 7 ends here once attempt 8 is pending.
    if (state_.shutdownRequested || runtime::isCancelled() || !consent_.pending || consent_.pending->id != attempt)
        return std::unexpected(consentStartCancelled());
    auto countdown = runtime.consentCountdownSnapshot(attempt, collaborators_.consent.consentMonotonicNow());
    if (!countdown) return std::unexpected(countdown.error());
    // Two layers: an error means the core call failed, while an empty value means the core no
    // longer has this countdown, which reads as a cancelled start.
    if (!*countdown) return std::unexpected(consentStartCancelled());
    consent_.countdown = **countdown;
    return {};
}

runtime::Async<ConsentCountdown::Result<void>> ConsentCountdown::run(std::uint64_t attempt,
                                                                     capture_state::CaptureStartContext context,
                                                                     CaptureConsentPresenter presentConsent,
                                                                     std::shared_ptr<Recording> runtime) {
    int invisiblePolls = 0;
    // One pass refreshes the attempt, presents it, refreshes again and then sleeps. The attempt is
    // read anew after the presentation because shutdown, cancellation or a newer attempt can come
    // in while the coroutine is suspended.
    for (;;) {
        if (auto current = refreshAttempt(attempt, *runtime); !current) co_return current;
        if (calendarEndPassed(context)) co_return std::unexpected(consentStartCancelled());
        // Noted before the presentation, because the refresh after it replaces the snapshot this
        // is read from.
        const bool wasAwaiting = consent_.countdown && consent_.countdown->phase == ConsentPhase::awaitingPresentation;
        auto presented = presentConsent(snapshots_.current());
        const bool visible = co_await std::move(presented);
        if (auto current = refreshAttempt(attempt, *runtime); !current) co_return current;
        if (visible) {
            // The countdown runs only from the moment the user can see it.
            if (wasAwaiting) {
                auto marked =
                    runtime->markConsentCountdownPresented(attempt, collaborators_.consent.consentMonotonicNow());
                if (!marked) co_return std::unexpected(marked.error());
                // An empty answer means the attempt ended in the core between the refresh and this
                // mark.
                if (!*marked) co_return std::unexpected(consentStartCancelled());
                consent_.countdown = **marked;
            }
            // Tested only in the visible branch, so a countdown that runs out while hidden doesn't
            // let the start through.
            if (consentIsReady(consent_.countdown)) co_return Result<void>{};
            // Sleeps no longer than what is left: 2500 ms remaining gives a 100 ms pause, 40 ms
            // remaining gives 40 ms, passed on as 40,000,000 ns.
            const std::uint64_t pauseMs = std::min<std::uint64_t>(consent_.countdown->remainingMilliseconds, 100);
            auto paused = collaborators_.consent.consentSleep(pauseMs * 1'000'000);
            if (!co_await std::move(paused)) co_return std::unexpected(consentStartCancelled());
            continue;
        }
        // Patience applies only before the first showing. The count isn't reset within a run: with
        // 30 polls allowed, the 31st invisible answer fails.
        if (wasAwaiting && invisiblePolls < invisibleConsentPollsAllowed) {
            auto paused = collaborators_.consent.consentSleep(longestConsentPollNanoseconds);
            if (!co_await std::move(paused)) co_return std::unexpected(consentStartCancelled());
            ++invisiblePolls;
            continue;
        }
        // Never shown, or hidden again after it was shown.
        co_return std::unexpected(consentPrecondition("The consent reminder is unavailable"));
    }
}

runtime::Async<ConsentCountdown::Result<void>> ConsentCountdown::confirmStillValid(
    std::uint64_t attempt, capture_state::CaptureStartContext context, CaptureConsentPresenter presentConsent,
    std::shared_ptr<Recording> runtime, std::optional<bridge::AudioCapturePlan> expectedPlan) {
    // Each suspension below is followed by another refresh, so no later decision rests on an
    // attempt that ended meanwhile.
    if (auto current = refreshAttempt(attempt, *runtime); !current) co_return current;
    co_await permissions_.refreshDevices();
    if (auto current = refreshAttempt(attempt, *runtime); !current) co_return current;
    const bool live =
        collaborators_.paths && collaborators_.paths->runtimeMode == capture_state::CaptureRuntimeMode::live;
    // The helper is probed only in live mode and only when a system-audio device is present;
    // otherwise there is nothing to confirm.
    if (!audio_.isDeviceAbsent(true) && live) {
        co_await permissions_.probeSystemAudio(false);
        if (auto current = refreshAttempt(attempt, *runtime); !current) co_return current;
    }
    // Checked before presenting again, since the device refresh and the probe may have taken long
    // enough for the calendar end to pass.
    if (!consentIsReady(consent_.countdown) || calendarEndPassed(context))
        co_return std::unexpected(consentStartCancelled());
    auto presented = presentConsent(snapshots_.current());
    if (!co_await std::move(presented)) co_return std::unexpected(consentStartCancelled());
    if (auto current = refreshAttempt(attempt, *runtime); !current) co_return current;
    // From here to the end nothing suspends, so the microphone state, the policy and the plan
    // compared below belong to the same moment.
    permissions_.refreshMicrophone();
    audio_.refreshPolicy();
    if (!audio_.policy() || !audio_.policy()->capturePlan) co_return std::unexpected(consentStartCancelled());
    const auto& plan = *audio_.policy()->capturePlan;
    // Both flags must match exactly. If the recording was planned with microphone and system audio
    // and the policy now offers system audio alone, the start is cancelled instead of capturing
    // something else. Without an expected plan the comparison is skipped.
    if (expectedPlan && (expectedPlan->microphone != plan.microphone || expectedPlan->systemAudio != plan.systemAudio))
        co_return std::unexpected(consentStartCancelled());
    // Repeated because the presentation suspended and the attempt was read again after it.
    if (!consentIsReady(consent_.countdown) || calendarEndPassed(context))
        co_return std::unexpected(consentStartCancelled());
    co_return Result<void>{};
}

runtime::Async<ConsentCountdown::Result<void>> ConsentCountdown::prepare(
    const capture_state::CaptureStartContext& context, std::uint64_t attempt, bool requiresSettledAudioSources,
    bool allowsPartialAudioSources, const CaptureTransitionPresenter& presentTransition,
    const CaptureConsentPresenter& presentConsent, const std::shared_ptr<Recording>& runtime) {
    // The transition presenter may be empty; the consent presenter is called without such a check.
    // The reference parameters must stay alive until this coroutine finishes.
    if (presentTransition) {
        auto shown = presentTransition(snapshots_.current());
        co_await std::move(shown);
    }
    if (auto current = refreshAttempt(attempt, *runtime); !current) co_return current;
    co_await permissions_.refreshDevices();
    if (auto current = refreshAttempt(attempt, *runtime); !current) co_return current;
    permissions_.refreshMicrophone();
    audio_.refreshPolicy();
    // A missing permission blocks only while a microphone exists. Without the device the start
    // goes on, and the plan decides later whether system audio alone will do.
    if (audio_.microphone() != capture_state::CapturePermissionState::granted && !audio_.isDeviceAbsent(false))
        co_return std::unexpected(consentPrecondition("Microphone permission is not enabled"));
    const bool live =
        collaborators_.paths && collaborators_.paths->runtimeMode == capture_state::CaptureRuntimeMode::live;
    if (live && !audio_.isDeviceAbsent(true)) {
        co_await permissions_.probeSystemAudio(false);
        if (auto current = refreshAttempt(attempt, *runtime); !current) co_return current;
    }
    // Judged a second time because the probe may have changed the system-audio state since the
    // first evaluation.
    audio_.refreshPolicy();
    if (requiresSettledAudioSources && (!audio_.policy() || !audio_.policy()->capturePlan))
        co_return std::unexpected(consentPrecondition("Recording permissions are not settled"));
    // Isolated mode needs no helper, and neither does a machine without a system-audio device.
    if (!permissions_.isIsolated() && !audio_.isDeviceAbsent(true) && !audio_.helperAvailable())
        co_return std::unexpected(consentPrecondition("System audio helper is unavailable"));

    auto countdown = run(attempt, context, presentConsent, runtime);
    if (auto ran = co_await std::move(countdown); !ran) co_return ran;

    // The second probe comes only after a completed countdown, so the user has seen the consent
    // reminder before being asked for system audio.
    if (audio_.systemAudio() != capture_state::CapturePermissionState::granted && !audio_.isDeviceAbsent(true)) {
        co_await permissions_.probeSystemAudio(true);
        if (auto current = refreshAttempt(attempt, *runtime); !current) co_return current;
        audio_.refreshPolicy();
        if (audio_.systemAudio() != capture_state::CapturePermissionState::granted)
            co_return std::unexpected(consentPrecondition("System audio permission is not enabled"));
        // After the system's prompt the user sees the whole countdown again.
        auto reset = runtime->resetConsentCountdownPresentation(attempt);
        if (!reset) co_return std::unexpected(reset.error());
        // Takes over the reset snapshot at once. The second run then starts with its own count of
        // invisible polls.
        consent_.countdown = *reset;
        auto again = run(attempt, context, presentConsent, runtime);
        if (auto ran = co_await std::move(again); !ran) co_return ran;
    }

    // No plan is fixed yet, so there is none to compare with; the plan is taken right after this
    // check passes.
    auto valid = confirmStillValid(attempt, context, presentConsent, runtime, std::nullopt);
    if (auto confirmed = co_await std::move(valid); !confirmed) co_return confirmed;
    auto plan = audio_.requirePlan();
    if (!plan) co_return std::unexpected(plan.error());
    // A plan with the microphone but no system audio, or the reverse, is refused for a client that
    // did not declare it can handle partial sources.
    if (!allowsPartialAudioSources && !(plan->microphone && plan->systemAudio))
        co_return std::unexpected(consentPrecondition("This client cannot display missing audio source warnings"));
    co_return Result<void>{};
}

// The core's attempt is cancelled in any case and its result ignored. The shared values are
// cleared only if they still belong to this attempt: finishing 7 while 8 is pending leaves 8
// untouched.
void ConsentCountdown::finishAttempt(Recording& runtime, std::uint64_t attempt) {
    (void)runtime.cancelConsentCountdown(attempt);
    if (consent_.pending && consent_.pending->id == attempt) {
        consent_.pending.reset();
        consent_.countdown.reset();
        consent_.captureCommitted = false;
    }
}

}  // namespace norvalis::app::capture_service
