#pragma once

// The recording's start and stop: the start behind a committed consent (the
// core's "start", the engine built and started with its handlers and the
// sink that hands every chunk to the core), the failure of a start that
// already began, and the stop (claimed, finalized, abandoned) with the
// receipt it leaves. It owns no state of its own: it changes what the
// topics share (the active recording, the status, the engine) and the
// recording's identity, and tells the audio path, the lid and the activity
// when a recording begins or ends, and releases the transition waiters
// when the status settles. The snapshot it answers is read from
// `Snapshots`; the engine's handlers and the start's last consent check
// come back onto the actor through `ServiceActor`'s entry, which holds the
// service weakly. The meter's readings are told to the one listening
// (`RecordingStops::listenToReadings`), and a stop the lid decided is run
// here. Every member runs on the service's actor.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "capture_activity.hpp"
#include "capture_audio_path.hpp"
#include "capture_audio_sources.hpp"
#include "capture_consent_countdown.hpp"
#include "capture_lid_stops.hpp"
#include "capture_recording_state.hpp"
#include "capture_recording_stops.hpp"
#include "capture_service_actor.hpp"
#include "capture_service_state.hpp"
#include "capture_snapshots.hpp"
#include "capture_uploads.hpp"
#include "norvalis/app/capture_service/capture_service_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "transition_waiters.hpp"

namespace norvalis::app::capture_service {

class RecordingControl final : public RecordingStops {
public:
    using ConsentError = CaptureConsentError;
    template <class T>
    using ConsentResult = CaptureConsentResult<T>;

    // The components below the recording's start and stop that it drives,
    // and what it reads; the lid tells it of a stop through `onStopDecided`.
    struct Needs {
        const CaptureServiceCollaborators& collaborators;
        ServiceState& state;
        RecordingIdentity& identity;
        ConsentAttempts& consent;
        AudioSources& audio;
        RecordingActivity& activity;
        LidStops& lid;
        AudioPath& audioPath;
        Uploads& uploads;
        ConsentCountdown& countdown;
        TransitionWaiters& transitions;
        const Snapshots& snapshots;
        const ServiceActor& actor;
    };
    explicit RecordingControl(Needs needs);

    std::expected<void, support::NorvalisError> validateSession(
        const std::optional<std::string>& expected) const override;
    // The stop's instant in wall-clock milliseconds, fixed by the first call
    // after a start.
    std::int64_t stopOccurredAtMs();

    // The consented start of attempt `attempt`, run as the attempt's task
    // (which holds the service until it ends).
    runtime::Async<ConsentResult<capture_state::CaptureSnapshot>> start(
        capture_state::CaptureStartContext context, std::uint64_t attempt, bool requiresSettledAudioSources,
        bool allowsPartialAudioSources, CaptureTransitionPresenter presentTransition,
        CaptureConsentPresenter presentConsent,
        std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording> runtime);
    void listenToReadings(ReadingListener listener) override;

    std::expected<void, support::NorvalisError> claimStop(const std::optional<std::string>& expectedSessionID) override;
    runtime::Async<Outcome> stopClaimed(std::optional<std::string> expectedSessionID) override;
    // Finalizes the recording from any active status unless a stop is
    // already finalizing it.
    runtime::Async<std::expected<capture_state::CaptureSnapshot, support::NorvalisError>> stop(
        std::optional<std::string> expectedSessionID);

private:
    runtime::Async<ConsentResult<capture_state::CaptureSnapshot>> beginCapture(
        const capture_state::CaptureStartContext& context,
        const std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording>& runtime, std::uint64_t attempt,
        const CaptureConsentPresenter& presentConsent);
    runtime::Async<void> installEngineHandlers(const std::shared_ptr<recording_engine::RecordingEngine>& engine,
                                               const std::string& recordingID, std::uint64_t generation,
                                               const std::shared_ptr<CaptureActivityMeter>& meter);
    // What the start does once the core accepted it and the engine may have
    // begun: finalize when the committed start was cancelled, else abandon.
    runtime::Async<ConsentError> failStartedCapture(
        ConsentError error, std::optional<recording_engine::RecordingEngineFailure> engineFailure,
        std::string recordingID, std::uint64_t generation, std::string startedAtText,
        std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording> runtime);
    runtime::Async<std::expected<void, support::NorvalisError>> abandonStartedCapture(
        std::string recordingID, std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording> runtime);
    runtime::Async<std::expected<void, support::NorvalisError>> finalizeStop();
    // The recording's identity and its observers go.
    void clearRecordingState();
    // The lid decided a stop: claimed and stopped through the stop handler
    // when one is set (the publisher told of what changed), else stopped
    // here; run as a task of its own on the actor.
    void stopForLid(std::optional<std::string> sessionID, CaptureStopHandler handler,
                    CaptureActivityUpdatePublisher publisher);
    runtime::Async<void> runLidStop(std::string sessionID, CaptureStopHandler handler,
                                    CaptureActivityUpdatePublisher publisher);

    Needs needs_;
    ReadingListener readings_;
};

}  // namespace norvalis::app::capture_service
