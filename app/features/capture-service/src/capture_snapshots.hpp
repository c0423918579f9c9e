#pragma once

// The capture service's snapshot, read from what its topics keep: the
// shared state, the uploads, the recovery state, the recording's identity,
// the audio sources, the consent start and the activity. It only reads, so
// every component that answers a snapshot is given this one and none reaches
// back for the service. Used on the service's actor only.

#include <functional>

#include "capture_activity.hpp"
#include "capture_audio_sources.hpp"
#include "capture_recording_state.hpp"
#include "capture_recovery_state.hpp"
#include "capture_service_state.hpp"
#include "capture_uploads.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"

namespace norvalis::app::capture_service {

class Snapshots {
public:
    using ClientPolicy = std::function<core_bridge::NorvalisRequiredUpdatePolicy::Projection()>;

    struct Sources {
        const ServiceState& state;
        const Uploads& uploads;
        const RecoveryState& recovery;
        const RecordingIdentity& identity;
        const AudioSources& audio;
        const ConsentAttempts& consent;
        const RecordingActivity& activity;
        // The required-update policy's projection; empty leaves it out.
        const ClientPolicy& clientPolicy;
    };
    explicit Snapshots(Sources sources) : sources_(sources) {}

    // What the topics keep, without the client policy (which is not the
    // actor's and is read by whoever publishes it).
    capture_state::CaptureSnapshot ofOwnState() const;
    // The snapshot the service answers: its own state and the client policy.
    capture_state::CaptureSnapshot current() const;

private:
    Sources sources_;
};

}  // namespace norvalis::app::capture_service
