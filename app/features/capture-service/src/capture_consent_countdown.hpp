#pragma once

// The consent countdown of a start: the core's attempt read again at every
// step, the countdown loop that runs only while the user can see it, the
// preparation that settles the permissions around it, the last check
// before audio flows, and the end of the attempt. The service admits the
// start, owns its task and begins capture once this answered; the attempt's
// values are `ConsentAttempts`.
//
// The countdown is polled at most 100 ms apart; one that stays invisible
// for 30 polls, or is hidden after it was shown, fails with "The consent
// reminder is unavailable". A required update arriving during the countdown
// stops the start; once capture is committed it no longer does. Every step
// talks to the runtime the attempt was admitted with. Every member runs on
// the service's actor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture_audio_sources.hpp"
#include "capture_permissions.hpp"
#include "capture_recording_state.hpp"
#include "capture_service_state.hpp"
#include "capture_snapshots.hpp"
#include "norvalis/app/capture_service/capture_service_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

// What a start that ends before capture fails with: cancelled ("Recording
// start cancelled"), or a precondition that does not hold.
CaptureConsentError consentStartCancelled();
CaptureConsentError consentPrecondition(std::string message);

class ConsentCountdown {
public:
    using Recording = core_bridge::velmora_norvalis_core_bridge::Recording;
    template <class T>
    using Result = CaptureConsentResult<T>;

    ConsentCountdown(const CaptureServiceCollaborators& collaborators, const ServiceState& state,
                     ConsentAttempts& consent, AudioSources& audio, Permissions& permissions,
                     const Snapshots& snapshots);

    // preconditionFailed with the policy's block reason while a required
    // update blocks starts.
    std::expected<void, support::NorvalisError> requiredUpdateAllowsStart() const;
    static bool calendarEndPassed(const capture_state::CaptureStartContext& context);

    // Fails when the attempt is no longer pending, cancelled, ended by the
    // core, or (before the commit) blocked by a required update; otherwise
    // reads the countdown again.
    Result<void> refreshAttempt(std::uint64_t attempt, Recording& runtime);
    // Everything before capture is committed: the transition shown, the
    // devices and permissions settled, the countdown run (again after the
    // system's system-audio prompt) and the last check passed.
    runtime::Async<Result<void>> prepare(const capture_state::CaptureStartContext& context, std::uint64_t attempt,
                                         bool requiresSettledAudioSources, bool allowsPartialAudioSources,
                                         const CaptureTransitionPresenter& presentTransition,
                                         const CaptureConsentPresenter& presentConsent,
                                         const std::shared_ptr<Recording>& runtime);
    runtime::Async<Result<void>> run(std::uint64_t attempt, capture_state::CaptureStartContext context,
                                     CaptureConsentPresenter presentConsent, std::shared_ptr<Recording> runtime);
    // The last check before audio flows, also run before every source start
    // attempt of the engine with the recording's plan.
    runtime::Async<Result<void>> confirmStillValid(
        std::uint64_t attempt, capture_state::CaptureStartContext context, CaptureConsentPresenter presentConsent,
        std::shared_ptr<Recording> runtime,
        std::optional<core_bridge::velmora_norvalis_core_bridge::AudioCapturePlan> expectedPlan);
    // The core's attempt always ends, so that its next "begin" is accepted.
    void finishAttempt(Recording& runtime, std::uint64_t attempt);
    std::optional<std::uint64_t> pendingAttempt() const;

private:
    const CaptureServiceCollaborators& collaborators_;
    const ServiceState& state_;
    ConsentAttempts& consent_;
    AudioSources& audio_;
    Permissions& permissions_;
    const Snapshots& snapshots_;
};

}  // namespace norvalis::app::capture_service
