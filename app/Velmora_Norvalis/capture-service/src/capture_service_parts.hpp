#pragma once

// The capture service's components, each owning the state of one topic
// behind its own small face. The service composes them on its actor; the
// module's sources and its tests reach them through `CaptureService::parts`.

#include <memory>

#include "capture_activity.hpp"
#include "capture_audio_sources.hpp"
#include "capture_recording_state.hpp"
#include "capture_recovery_state.hpp"
#include "capture_service_state.hpp"
#include "capture_uploads.hpp"
#include "encryption_metrics_reporting.hpp"
#include "transition_waiters.hpp"

namespace norvalis::app::capture_service {

struct Parts {
    ServiceState state;
    TransitionWaiters transitions;
    std::shared_ptr<EncryptionMetricsReporting> encryptionMetrics;
    Uploads uploads;
    RecoveryState recovery;
    RecordingActivity activity;
    AudioSources audio;
    RecordingIdentity identity;
    ConsentAttempts consent;
    RecordingObservers observers;
};

}  // namespace norvalis::app::capture_service
