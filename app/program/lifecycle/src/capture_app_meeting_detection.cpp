/*
 * Assembles the meeting detector with its microphone monitor, snooze storage and application
 * metadata, and gives it the callbacks through which it logs, tells the time and starts a
 * recording. The parts are made first because the detector's options take shared pointers to them,
 * and they are returned together so that the caller keeps them alive. Reading the stored snoozes
 * is a separate, later call. Callbacks that reach back to the bridge, the persistence or the
 * detector hold weak pointers, so they do not prolong the life of what they refer to.
 */
#include "capture_app_meeting_detection.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/meeting_detection/meeting_microphone_observation_worker.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"

namespace norvalis::app::lifecycle {

namespace {

// The cast truncates towards zero, so 1,999,999 ns gives 1. A count such as -2 would wrap to a
// huge unsigned value, so negative counts give 0 instead.
std::uint64_t wholeMilliseconds(std::chrono::nanoseconds duration) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return milliseconds < 0 ? 0 : static_cast<std::uint64_t>(milliseconds);
}

}  // namespace

std::function<void(observability::MeetingDetectionDiagnostic)> reportDetectionTransition(
    std::shared_ptr<observability::Logger> logger, runtime::asio::any_io_executor main) {
    // The application's event log is its structured log: the crash reports'
    // breadcrumbs take only their own allowlisted names, so a transition
    // recorded there would never be kept.
    return meeting_detection::meetingDetectionTransitionLog(std::move(logger), std::move(main));
}

// The lock is taken once and stays in the coroutine frame across the await, so the bridge cannot
// be destroyed in the middle of its own start.
runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult> recordDetectedMeeting(
    std::weak_ptr<control_bridge::NorvalisCaptureControlBridge> bridge, std::uint64_t token) {
    auto held = bridge.lock();
    if (!held) co_return overlay::UpcomingAutoRecordNotificationActionResult::notReady;
    auto starting = held->handleDetectedMeetingRecordAction(token);
    co_return co_await std::move(starting);
}

// Inputs that several parts need are copied; `requireOwner` and `request`, used once each, are
// moved out. A new part that needs either of them must take it before that move.
CaptureAppMeetingDetection buildCaptureAppMeetingDetection(CaptureAppMeetingDetectionInputs in) {
    const auto usage =
        meeting_detection::meetingDetectionUsage([](const observability::VelmoraNorvalisReminderEvent& event,
                                                    observability::VelmoraNorvalisReminderSource source) {
            observability::velmora_norvalis_telemetry::recordReminderOutcome(event, source);
        });

    // The hardware is read on a serial queue of its own, never on the main
    // executor.
    runtime::SerialQueue queue(kMicrophoneObservationQueueLabel, runtime::SerialQueue::Kind::actor, in.actors);
    auto microphone = meeting_detection::CoreAudioMeetingMicrophoneActivityMonitor::create(
        in.main, queue, in.hardware, meeting_detection::meetingDetectionTransitionLog(in.logger, in.main), usage,
        meeting_detection::MeetingMicrophoneObservationWorker::continuousSleep(in.clock));

    // The separator is added here, so a control root of `/a/b` puts the file directly inside
    // `/a/b/`.
    auto snoozes = meeting_detection::MeetingDetectionSnoozePersistence::create(
        in.main, in.blocking, in.controlRoot + "/" + meeting_detection::MeetingDetectionSnoozePersistence::kFileName,
        std::move(in.requireOwner));

    auto metadata = meeting_detection::MeetingApplicationMetadataCoordinator::create(in.main, in.blocking, in.clock);

    meeting_detection::MeetingDetector::Options options;
    options.main = in.main;
    options.diagnostic = reportDetectionTransition(in.logger, in.main);
    options.usage = usage;
    options.microphone = microphone;
    options.workspace = in.workspace;
    options.metadataCoordinator = metadata;
    options.request = std::move(in.request);
    options.notificationCoordinator = in.notificationCoordinator;
    options.overlay = in.overlay;
    options.measurer = in.measurer;
    options.record = [bridge = in.bridge](std::uint64_t token) { return recordDetectedMeeting(bridge, token); };
    options.clock = in.clock;
    // Both clocks are read in whole milliseconds but count from different points: an uptime of 2.5
    // s reads as 2500, while `wallNow` counts from the epoch. Values of one cannot be compared
    // with values of the other.
    options.now = [clock = in.clock] { return wholeMilliseconds(clock->uptime()); };
    options.wallNow = [clock = in.clock] { return wholeMilliseconds(clock->wall().time_since_epoch()); };
    options.snoozePersistence = snoozes;
    options.loadSnoozesAtCreation = false;
    auto detector = meeting_detection::MeetingDetector::create(std::move(options));

    // The initialisers must follow the order of the struct's fields.
    return CaptureAppMeetingDetection{std::move(queue), std::move(microphone), std::move(snoozes), std::move(metadata),
                                      std::move(detector)};
}

void loadStoredSnoozes(const CaptureAppMeetingDetection& detection, runtime::asio::any_io_executor main) {
    // Weak pointers are taken before the post, so the closure does not refer to `detection`, which
    // the caller may destroy before it runs.
    const std::weak_ptr<meeting_detection::MeetingDetectionSnoozePersistence> persistence = detection.snoozePersistence;
    const std::weak_ptr<meeting_detection::MeetingDetector> detector = detection.detector;
    boost::asio::post(main, [persistence, detector] {
        auto held = persistence.lock();
        // With the detector gone the file is not read at all, as nothing could take the result.
        if (!held || detector.expired()) return;
        held->load([detector](meeting_detection::MeetingDetectionSnoozeLoadResult result) {
            // The detector is locked again because it may have gone while the load ran; the result
            // is then dropped.
            if (auto restoring = detector.lock()) restoring->restoreSnoozes(std::move(result));
        });
    });
}

}  // namespace norvalis::app::lifecycle
