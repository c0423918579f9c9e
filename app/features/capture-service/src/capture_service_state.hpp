#pragma once

// What the capture service's topics share about the recording it runs and
// about the service itself: the core's runtime once adopted, the active
// recording with its session and lifecycle generation, the status and its
// message, the engine and its activity meter, and the fences that refuse
// new work (a shutdown, a claimed update hand-off, a stop finalizing).
// Plain values on the service's actor; the components read and change them
// there, each for its own topic.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/capture_service/capture_coordination.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"

namespace norvalis::app::capture_service {

struct ServiceState {
    std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording> runtime;
    std::optional<std::string> activeRecordingID;
    std::optional<std::string> sessionID;
    std::uint64_t generation = 0;
    recording_contract::RecordingNativeStatus status = recording_contract::RecordingNativeStatus::idle;
    std::string message;
    // The running recording's engine and meter.
    std::shared_ptr<recording_engine::RecordingEngine> engine;
    std::shared_ptr<CaptureActivityMeter> activityMeter;
    bool shutdownRequested = false;
    bool updateHandoffClaimed = false;
    // A stop is finalizing the active recording.
    bool stopFinalizing = false;
    // Above 0 while permission operations run; refuses starts, storage
    // resets and the update hand-off.
    std::int64_t permissionRequestsInFlight = 0;
    // The recording whose rejected source frame was already reported.
    std::optional<std::string> rejectedSourceFrameRecordingID;
    // The recording whose audio the core stopped taking for good, and how
    // much of its audio had reached the core when that was noticed.
    struct EndedIntake {
        std::string recordingID;
        std::int64_t keptAudioBytes = 0;
    };
    std::optional<EndedIntake> endedIntake;
    // The last recording stopped because the machine's storage refused its
    // audio or its row; kept until the next recording starts.
    std::optional<capture_state::CaptureStorageStop> storageStop;

    // The event names this recording at this lifecycle generation.
    bool isCurrent(const std::string& recordingID, std::uint64_t recordingGeneration) const {
        return activeRecordingID == recordingID && generation == recordingGeneration;
    }
};

}  // namespace norvalis::app::capture_service
