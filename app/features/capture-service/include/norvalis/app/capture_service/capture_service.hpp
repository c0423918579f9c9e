#pragma once

// The capture service actor, in its least form so far: it adopts the core's
// recording runtime once it is open, projects the upload status from the
// core's answers, answers the state questions the interfaces ask (snapshot,
// recording summary, the active recording's hosted meeting), reports the
// core's encryption metrics, and starts a recording behind a consent
// countdown and stops it (see `CaptureConsentControls` and
// `CaptureRecordingControls`).
//
// Attachment: a runtime is adopted only while none is attached, no recording
// is active in the core or the engine, the start-up recovery gate is still
// recovering, the status is idle, no shutdown or update hand-off began and
// the calling task is not cancelled. A refused runtime is closed on the
// blocking pool: its close waits for calls in flight and must never hold the
// actor's strand. Adoption clears the recorded SQLite bootstrap failure and
// the database-too-new flag and projects the upload status once.
//
// The topics are components in the module's sources (namespace
// `capture_service`, reached through `parts`): uploads, encryption metrics,
// transition waiters, recovery state, activity and its policy, audio sources,
// permissions, the audio path, the lid, the consent countdown, the
// documents sent to the core and the recording's start and stop
// (`RecordingControl`); the state they share (status, runtime, active
// recording, fences) is one value. Other modules reach them through one
// small face per topic (`recording`, `activity`, `consent`, `permissions`,
// `uploads`, `storageRecovery`, `updateHandoff`; each face's header tells
// its rules); this class keeps the runtime's adoption and the state
// questions.
//
// An idle update hand-off marks the service as shutting down, so it refuses
// new work from then on.
//
// Every member runs on the actor (call through `isolated`). Without a core
// every core-backed question answers absent.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/audio/system_audio_capture_engine.hpp"
#include "norvalis/app/capture_service/audio_device_probe.hpp"
#include "norvalis/app/capture_service/capture_audio_route_monitoring.hpp"
#include "norvalis/app/capture_service/capture_coordination.hpp"
#include "norvalis/app/capture_service/capture_diagnostics_logger.hpp"
#include "norvalis/app/capture_service/capture_recording_engine_factory.hpp"
#include "norvalis/app/capture_service/capture_service_collaborators.hpp"
#include "norvalis/app/capture_service/capture_service_values.hpp"
#include "norvalis/app/capture_service/capture_upload_projection.hpp"
#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/companion_contract/companion_lifecycle.hpp"
#include "norvalis/app/core_bridge/audio_source_policy.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/ports/user_defaults.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/recording_engine/recording_lid_observer.hpp"
#include "norvalis/app/runtime/observed_actor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

struct Parts;
struct TestAccess;
class CaptureActivityControls;
class CaptureConsentControls;
class CapturePermissionRequests;
class CaptureRecordingControls;
class CaptureStorageRecovery;
class CaptureUpdateHandoff;
class CaptureUploadRequests;

// What the capture service answers on its actor, as its last step left it.
struct CapturePublishedState {
    // `CaptureService::makeSnapshot`.
    capture_state::CaptureSnapshot snapshot;
    // `CaptureService::isCaptureActive`.
    bool captureActive = false;
    // Whether `CaptureActivityControls::runActivityTick` has a recording to ask the
    // core about; when it has none it answers none and changes nothing.
    bool activityTickApplies = false;
};

// What the control facts need of the service, read in one step of its
// actor (`CaptureService::controlFactsReading`), so that they belong to one
// moment and cost one visit.
struct CaptureControlFactsReading {
    // `CaptureService::snapshot`, when it was asked for.
    std::optional<capture_state::CaptureSnapshot> snapshot;
    // `CaptureService::recordingSummary`.
    std::optional<companion_contract::CompanionRecordingSummary> summary;
    // `CaptureService::activeRecordingScope` in the scope given; none without one.
    std::optional<std::string> meetingID;
    // `CaptureStorageRecovery::isStartupBlockedBySQLiteFailure`.
    bool startupBlockedBySQLiteFailure = false;
};

class CaptureService final : public runtime::ObservedActor<CaptureService> {
public:
    using Recording = core_bridge::velmora_norvalis_core_bridge::Recording;
    // Shows the countdown with the snapshot given; answers whether the user
    // can fully see it.
    using ConsentPresenter = CaptureConsentPresenter;
    using TransitionPresenter = CaptureTransitionPresenter;

    // The service's collaborators, grouped by topic (see
    // `capture_service_collaborators.hpp`).
    using Executors = CaptureExecutors;
    using UploadCollaborators = CaptureUploadCollaborators;
    using DiagnosticsCollaborators = CaptureDiagnosticsCollaborators;
    using ConsentCollaborators = CaptureConsentCollaborators;
    using AudioCollaborators = CaptureAudioCollaborators;
    using PermissionCollaborators = CapturePermissionCollaborators;
    using PolicyCollaborators = CapturePolicyCollaborators;
    using Collaborators = CaptureServiceCollaborators;

    using StartupRecoveryCompletion = CaptureStartupRecoveryCompletion;

    CaptureService(boost::asio::any_io_executor actors, Collaborators collaborators);
    ~CaptureService();

    // The components; complete only inside the module (its sources and
    // tests).
    capture_service::Parts& parts() { return *parts_; }
    const capture_service::Parts& parts() const { return *parts_; }

    // The faces the other modules reach the components through, one per
    // topic (each in a header of its own, named after it). They live as long
    // as the service and run on its actor: call a member as
    // `service->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::pause), session)`.
    CaptureRecordingControls& recording();
    CaptureActivityControls& activity();
    CaptureConsentControls& consent();
    CapturePermissionRequests& permissions();
    CaptureUploadRequests& uploads();
    CaptureStorageRecovery& storageRecovery();
    CaptureUpdateHandoff& updateHandoff();

    runtime::Async<bool> attachSharedRecordingRuntime(std::shared_ptr<Recording> runtime);
    bool hasSharedRecordingRuntime() const;

    capture_state::CaptureSnapshot makeSnapshot() const;
    // The microphone permission and the upload status read again, then the
    // snapshot.
    capture_state::CaptureSnapshot snapshot();

    bool isCaptureActive() const;
    // Any thread, without waking the actor: what the three questions above
    // (and whether an activity tick has anything to do) would answer on the
    // actor now. It is taken at the end of every step of the actor, before
    // the caller of the step resumes, so it stays true until the next step;
    // the client policy, which is not the actor's, is read at the call.
    // None until the actor ran its first step.
    std::optional<CapturePublishedState> publishedState() const;
    std::optional<std::string> activeRecordingScope(std::string scope);
    std::optional<companion_contract::CompanionRecordingSummary> recordingSummary();
    // The snapshot (when `freshSnapshot`; read as `snapshot` reads it), the
    // recording summary, the active recording's meeting in `scope` and the
    // SQLite start-up block, each as its own question answers it.
    CaptureControlFactsReading controlFactsReading(bool freshSnapshot, std::optional<std::string> scope);
    std::string message() const;

    // The request errors of the upload face.
    using RequestError = CaptureRequestError;

    // The consent start's answers (see `CaptureConsentControls`).
    using ConsentStartCancelled = CaptureConsentStartCancelled;
    using ConsentError = CaptureConsentError;
    template <class T>
    using ConsentResult = CaptureConsentResult<T>;
    static constexpr std::uint64_t longestConsentPollNanoseconds = capture_service::longestConsentPollNanoseconds;
    static constexpr int invisibleConsentPollsAllowed = capture_service::invisibleConsentPollsAllowed;

    static constexpr std::string_view systemAudioGrantHintKey = "velmoraNorvalis.permissionHint.systemAudioGranted.v1";
    const Collaborators& collaborators() const { return collaborators_; }

    static constexpr std::int64_t maximumUploadableMixedBytes = capture_service::maximumUploadableMixedBytes;

    // The automatic stops (see `CaptureActivityControls`).
    using RecordingActivityUpdate = CaptureRecordingActivityUpdate;
    using StopHandler = CaptureStopHandler;
    using ActivityUpdatePublisher = CaptureActivityUpdatePublisher;
    using RouteChangeTarget = CaptureRouteChangeTarget;
    std::optional<std::string> activeRecordingID() const;
    std::shared_ptr<recording_engine::RecordingEngine> engine() const;

    // The running recording's identity (set by the start path).
    std::optional<std::string> sessionID() const;

    // One reading of the recording's activity meter (see `ActivityPolicy`).
    using ActivityReading = CaptureActivityReading;

private:
    friend struct capture_service::TestAccess;

    // Holds the published state; outlives the service for the steps that
    // end after it is gone.
    class Publication;
    CaptureService(boost::asio::any_io_executor actors, Collaborators collaborators,
                   std::shared_ptr<Publication> publication);
    capture_state::CaptureSnapshot snapshotOfOwnState() const;

    std::shared_ptr<Publication> publication_;
    Collaborators collaborators_;
    std::unique_ptr<capture_service::Parts> parts_;
};

// A call of one face's member for `CaptureService::isolated`: the face is
// reached on the actor, so it runs there like a member of the service.
template <class Face, class Member>
auto onFace(Face& (CaptureService::*face)(), Member member) {
    return [face, member](CaptureService& service, auto... args) {
        return std::invoke(member, (service.*face)(), std::move(args)...);
    };
}

// What the application's start-up has at hand for the capture service.
struct CaptureServicePlatform {
    boost::asio::any_io_executor actors;
    boost::asio::any_io_executor blocking;
    boost::asio::any_io_executor io;
    boost::asio::any_io_executor main;
    std::shared_ptr<ports::Clock> clock;
    std::shared_ptr<observability::Logger> logger;
    // The microphone's authorization is read here.
    std::shared_ptr<ports::AudioInputLayer> audioInputLayer;
    recording_engine::DefaultRecordingEngine::Services engineServices;
    CaptureAudioDeviceProbe::Reader audioDeviceReader;
    std::shared_ptr<ports::LidStateSource> lidSource;
    std::shared_ptr<ports::DisplayConfiguration> displays;
};

// The capture service's initialiser: every collaborator left empty in
// `collaborators` takes its production default, built from `platform`: the
// default engine factory, the diagnostics logger over the platform's logger
// with a new runtime-failure gate and the process's crash reporting, the
// audio-device probe with the core's probe timeout, the SQLite bootstrap
// phase still awaiting the bootstrap, the microphone read from the audio
// layer (always granted in the isolated mode), the process's metric
// reporters, the monotonic consent clock and sleep, and the lid observer on
// the blocking pool. The start-up recovery gate starts recovering.
std::shared_ptr<CaptureService> makeCaptureService(CaptureServicePlatform platform,
                                                   CaptureService::Collaborators collaborators);

}  // namespace norvalis::app::capture_service
