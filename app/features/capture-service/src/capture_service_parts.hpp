#pragma once

// The capture service's components, each owning the state of one topic
// behind its own small face. The service composes them on its actor; the
// module's sources and its tests reach them through `CaptureService::parts`;
// other modules through the faces at the end.
// The components that act on what the topics share hold the shared state
// and the sources they change by reference, so the parts are built in place
// and never move.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "capture_activity.hpp"
#include "capture_activity_policy.hpp"
#include "capture_audio_path.hpp"
#include "capture_audio_sources.hpp"
#include "capture_consent_countdown.hpp"
#include "capture_failure_reports.hpp"
#include "capture_lid_stops.hpp"
#include "capture_permissions.hpp"
#include "capture_recording_control.hpp"
#include "capture_recording_state.hpp"
#include "capture_recovery_state.hpp"
#include "capture_service_actor.hpp"
#include "capture_service_state.hpp"
#include "capture_snapshots.hpp"
#include "capture_storage_recovery.hpp"
#include "capture_uploads.hpp"
#include "encryption_metrics_reporting.hpp"
#include "norvalis/app/capture_service/capture_activity_controls.hpp"
#include "norvalis/app/capture_service/capture_consent_controls.hpp"
#include "norvalis/app/capture_service/capture_permission_requests.hpp"
#include "norvalis/app/capture_service/capture_recording_controls.hpp"
#include "norvalis/app/capture_service/capture_storage_recovery.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/capture_service/capture_upload_requests.hpp"
#include "transition_waiters.hpp"

namespace norvalis::app::capture_service {

struct Parts {
    // `service` owns the parts; its collaborators outlive them.
    explicit Parts(CaptureService& service);
    Parts(CaptureService& service, boost::asio::any_io_executor actor,
          const CaptureService::Collaborators& collaborators);
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    // The service's actor as the components see it; it outlives them.
    std::unique_ptr<ServiceActor> serviceActor;
    ServiceState state;
    FailureReports failures;
    TransitionWaiters transitions;
    std::shared_ptr<EncryptionMetricsReporting> encryptionMetrics;
    Uploads uploads;
    RecoveryState recovery;
    RecordingActivity activity;
    AudioSources audio;
    RecordingIdentity identity;
    ConsentAttempts consent;
    Snapshots snapshots;
    Permissions permissions;
    ConsentCountdown consentCountdown;
    AudioPath audioPath;
    LidStops lid;
    RecordingControl recording;
    ActivityPolicy activityPolicy;
    StorageRecovery storageRecovery;

    // The recording summary as last read, asked for on every companion
    // request and the same until a recording is added or moves on: the
    // core's answer and what it decodes to, so that an answer byte for byte
    // the last one is not read again. Invariant: `summary` is the decoding
    // of `answer` (none when it does not decode).
    struct KeptRecordingSummary {
        std::string answer;
        std::optional<companion_contract::CompanionRecordingSummary> summary;
    };
    std::optional<KeptRecordingSummary> keptSummary;

    // Runs an admitted start as a task on the actor, holding the service.
    CaptureConsentControls::StartSpawner startSpawner();

    // The faces other modules reach the components through (see
    // `CaptureService::recording` and its siblings).
    struct Faces {
        Faces(Parts& parts, const CaptureService::Collaborators& collaborators)
            : recording(parts.recording, parts.activityPolicy, *parts.serviceActor),
              activity(parts.activityPolicy, parts.lid, parts.activity, parts.snapshots, *parts.serviceActor),
              consent({parts.consentCountdown, parts.consent, parts.state, parts.recovery, parts.storageRecovery,
                       parts.recording, parts.snapshots, collaborators.consent, *parts.serviceActor,
                       parts.startSpawner()}),
              permissions({parts.permissions, parts.storageRecovery, parts.state, parts.transitions, parts.snapshots,
                           *parts.serviceActor}),
              uploads(parts.uploads, parts.state, parts.encryptionMetrics, *parts.serviceActor),
              storageRecovery(parts.recovery, parts.storageRecovery, *parts.serviceActor),
              updateHandoff({parts.storageRecovery, parts.state, parts.transitions, parts.audioPath, parts.lid,
                             parts.encryptionMetrics, *parts.serviceActor}) {}
        CaptureRecordingControls recording;
        CaptureActivityControls activity;
        CaptureConsentControls consent;
        CapturePermissionRequests permissions;
        CaptureUploadRequests uploads;
        CaptureStorageRecovery storageRecovery;
        CaptureUpdateHandoff updateHandoff;
    };
    Faces faces;
};

}  // namespace norvalis::app::capture_service
