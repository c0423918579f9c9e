#pragma once

// The delegate's meeting detection: the microphone observation queue, the
// microphone activity monitor on the audio hardware, the detection snooze
// file in the control root and the one meeting detector, built together on
// the main executor at start-up and kept for the life of the process.
//
// `buildCaptureAppMeetingDetection` builds them in that order. The monitor
// reads the hardware on its own serial queue over the actor pool; its
// diagnostics are logged at info level as "meeting-detection:transition"
// {"phase": wire name} from a task on the main executor, and its usage
// events go to the telemetry's reminder outcome with the meeting-detection
// source. The snooze file is "detection-snoozes.json" in the control root,
// checked against the single-owner lease before every file operation. The
// detector asks the core through the shared calendar handle's
// "meeting_detection" requests, reports its own transitions as the monitor
// does, and starts a recording for a detection through the control bridge
// (`recordDetectedMeeting`).
//
// The stored snoozes are not read at build time: the restore must reach the
// core, and the core opens in the background only after start-up, while a
// restore that cannot be sent counts as a refusal and removes the file.
// `loadStoredSnoozes` reads them once the core is attached and hands them to
// the detector's restore; detection stays off until then (and for good when
// the core never opens).
//
// Main executor only, except where noted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/meeting_detection/meeting_application_metadata_coordinator.hpp"
#include "norvalis/app/meeting_detection/meeting_detection_snooze_persistence.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/meeting_detection/meeting_microphone_activity_monitor.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/overlay/upcoming_reminder_action_result.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/meeting_audio.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/ports/workspace.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app {
namespace control_bridge {
class NorvalisCaptureControlBridge;
}  // namespace control_bridge
}  // namespace norvalis::app

namespace norvalis::app::lifecycle {

inline constexpr const char* kMicrophoneObservationQueueLabel = "com.tavlin.norvalis.microphone-observation";

struct CaptureAppMeetingDetectionInputs {
    runtime::asio::any_io_executor main;
    // The observation queue's pool (short, never-blocking work).
    runtime::asio::any_io_executor actors;
    // The snooze file's and the application metadata's queues.
    runtime::asio::any_io_executor blocking;
    std::shared_ptr<ports::Clock> clock;
    // The audio hardware; required.
    std::shared_ptr<ports::MeetingAudioProcessObserving> hardware;
    // The frontmost application and its notifications; none: nothing is
    // ever in front, so nothing is detected.
    std::shared_ptr<ports::Workspace> workspace;
    std::shared_ptr<observability::Logger> logger;
    std::string controlRoot;
    meeting_detection::MeetingDetectionSnoozePersistence::RequireOwner requireOwner;
    meeting_detection::NorvalisCoreRequestFunction request;
    std::shared_ptr<meeting_detection::NorvalisNotificationCoordinator> notificationCoordinator;
    std::weak_ptr<control_bridge::NorvalisCaptureControlBridge> bridge;
    // The overlay presenter that shows the detected-meeting prompt and the
    // measurer of its texts; none: the prompt is never on screen.
    std::shared_ptr<meeting_detection::MeetingSoonOverlayPresenting> overlay;
    std::shared_ptr<const ports::TextMeasurer> measurer;
};

struct CaptureAppMeetingDetection {
    runtime::SerialQueue observationQueue;
    std::shared_ptr<meeting_detection::CoreAudioMeetingMicrophoneActivityMonitor> microphone;
    std::shared_ptr<meeting_detection::MeetingDetectionSnoozePersistence> snoozePersistence;
    std::shared_ptr<meeting_detection::MeetingApplicationMetadataCoordinator> metadataCoordinator;
    std::shared_ptr<meeting_detection::MeetingDetector> detector;
};

CaptureAppMeetingDetection buildCaptureAppMeetingDetection(CaptureAppMeetingDetectionInputs inputs);

// Reads the stored snoozes once and hands them to the detector's restore,
// from the main executor `main`; nothing when either is gone by then. Any
// thread.
void loadStoredSnoozes(const CaptureAppMeetingDetection& detection, runtime::asio::any_io_executor main);

// The detected-meeting prompt's record: no bridge any more answers
// `notReady`; otherwise the bridge's detected-meeting start for `token` (the
// detection confirmed and bound, the consent countdown) and its outcome. The
// bridge is only held while the start runs.
runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult> recordDetectedMeeting(
    std::weak_ptr<control_bridge::NorvalisCaptureControlBridge> bridge, std::uint64_t token);

// The detector's transitions, logged as the monitor's diagnostics are.
std::function<void(observability::MeetingDetectionDiagnostic)> reportDetectionTransition(
    std::shared_ptr<observability::Logger> logger, runtime::asio::any_io_executor main);

}  // namespace norvalis::app::lifecycle
