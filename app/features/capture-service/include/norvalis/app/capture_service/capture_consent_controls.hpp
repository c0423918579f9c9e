#pragma once

// The consent start: the face of the capture service's `ConsentCountdown`
// and the start it runs (`RecordingControl`), reached through
// `CaptureService::consent`; every member runs on the service's actor.
//
// A start runs behind a countdown whose clock and attempt live in the core;
// at most one start is pending, and the same start asked again (equal
// context and partial-source allowance) joins it, while any other is refused
// with "A recording is already active". The countdown starts running only
// once the presenter reports it fully visible; it is polled at most 100 ms
// apart, and a countdown that stays invisible for 30 polls, or is hidden
// after it was shown, fails with "The consent reminder is unavailable".
// Every step of an attempt talks to the runtime it was admitted with, and
// the core's attempt is ended on every exit, failures included. A failure
// before capture was committed brings the service back to idle; a user
// cancellation turns the start's error into `ConsentStartCancelled`.
//
// A consented start draws one lowercase UUID U: the recording "recording-" +
// U, the session "session-" + U, the epoch U, the journal "recording-" + U +
// ".mfrm" and, when the request names no meeting, the meeting "meeting-" +
// U. The core's "start" is sent with the start instant (UTC, three decimals,
// "Z") and "device_platform" "macos"; a refusal leaves the service idle with
// "capture.start.could_not_protect_recording" and fails with
// persistenceFailed "Could not prepare local recording recovery.". Once the
// core accepted it: the lifecycle generation moves on by one,
// "activity_reset" carries the plan, "activity_use_fast_test_profile" is
// sent in the fast profile (the core refuses it, and that refusal never
// fails the start), the lid is subscribed, and the engine is built by the
// factory and started with the last consent check before each source
// starts. Every chunk of either source goes to the core on lane 1
// (microphone) or 2 (system audio) with the generation; a chunk the core
// refuses is dropped and reported once per recording, and a refusal seen
// before the engine finished starting fails the start with
// persistenceFailed "Could not protect captured recording audio.". A
// failure after the core accepted the start stops what began (the engine,
// the observers, the core's recording) and goes back to idle; a committed
// start that was cancelled is finalized like a normal stop. Every handler
// holds the service weakly, hops onto the actor and acts only for the
// current recording and lifecycle generation.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "norvalis/app/capture_service/capture_service_collaborators.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

class ConsentCountdown;
class RecordingControl;
class RecoveryState;
class ServiceActor;
class Snapshots;
class StorageRecovery;
struct ConsentAttempts;
struct ServiceState;

class CaptureConsentControls {
public:
    template <class T>
    using ConsentResult = CaptureConsentResult<T>;
    // Starts the consented start of an admitted attempt as a task on the
    // actor that holds the service until it ends.
    using StartSpawner = std::function<runtime::Task<ConsentResult<capture_state::CaptureSnapshot>>(
        capture_state::CaptureStartContext context, std::uint64_t attempt, bool requiresSettledAudioSources,
        bool allowsPartialAudioSources, CaptureTransitionPresenter presentTransition,
        CaptureConsentPresenter presentConsent,
        std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording> runtime)>;
    // The components it fronts and what it reads; they live as long as the
    // face.
    struct Fronted {
        ConsentCountdown& countdown;
        ConsentAttempts& consent;
        ServiceState& state;
        const RecoveryState& recovery;
        const StorageRecovery& storageRecovery;
        RecordingControl& recording;
        const Snapshots& snapshots;
        const CaptureConsentCollaborators& collaborators;
        const ServiceActor& actor;
        StartSpawner spawnStart;
    };
    explicit CaptureConsentControls(Fronted fronted) : fronted_(std::move(fronted)) {}
    CaptureConsentControls(const CaptureConsentControls&) = delete;
    CaptureConsentControls& operator=(const CaptureConsentControls&) = delete;

    runtime::Async<ConsentResult<capture_state::CaptureSnapshot>> beginConsentStart(
        capture_state::CaptureStartContext context, bool requiresSettledAudioSources, bool allowsPartialAudioSources,
        CaptureTransitionPresenter presentTransition, std::uint64_t seconds, CaptureConsentPresenter presentConsent);
    // The user cut the countdown short; ignored unless the attempt is the
    // pending, uncommitted one.
    void confirmConsent(std::uint64_t attempt);
    runtime::Async<capture_state::CaptureSnapshot> cancelConsent(std::uint64_t attempt, bool userInitiated);
    runtime::Async<void> cancelPendingConsentStart();
    runtime::Async<void> cancelPendingConsentStartIfUncommitted();
    // Whether a start may go ahead: preconditionFailed with the policy's
    // block reason while a required update blocks starts.
    std::expected<void, support::NorvalisError> requiredUpdateAllowsStart() const;
    std::optional<core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot> consentCountdown() const;

private:
    Fronted fronted_;
};

}  // namespace norvalis::app::capture_service
