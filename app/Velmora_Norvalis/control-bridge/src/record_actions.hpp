#pragma once

// The two prompts that can start a recording, as the control bridge runs
// them: the upcoming-meeting reminder's "record now" and the
// detected-meeting prompt, and the notification coordinator they arbitrate
// through (held weakly). Main executor only; every task holds the bridge.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "detection_links.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

namespace norvalis::app::control_bridge {

using Bridge = NorvalisCaptureControlBridge;

class ConsentStartWiring;
class SnapshotPresentation;

class RecordActions {
public:
    using ActionResult = overlay::UpcomingAutoRecordNotificationActionResult;

    RecordActions(Bridge& bridge, SnapshotPresentation& presentation, DetectionLinks& links, ConsentStartWiring& consent);
    // The bridge's own component.
    static RecordActions& of(Bridge& bridge);

    // Held weakly; told the scope of the last applied headless snapshot.
    void attachNotificationCoordinator(const std::shared_ptr<meeting_detection::NorvalisNotificationCoordinator>& coordinator);
    // The reminder's choice: dismiss answers `started`; record now may
    // first stop a running recording of another meeting (only while the
    // reminder's meeting has not ended), may run the permission setup, then
    // starts through the consent countdown.
    rt::Async<ActionResult> handleUpcomingAutoRecordNotificationAction(overlay_presenting::UpcomingAutoRecordNotificationAction action);
    // The detected-meeting prompt's record: only while the detection is
    // still current, through the consent countdown without a meeting.
    rt::Async<ActionResult> handleDetectedMeetingRecordAction(std::uint64_t token);

private:
    rt::Async<ActionResult> recordReminderNow(overlay_presenting::UpcomingAutoRecordNotification notification);
    rt::Async<ActionResult> startReminderMeeting(overlay_presenting::UpcomingAutoRecordNotification notification, capture_state::CaptureSnapshot snapshot,
                                                 std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> token,
                                                 std::function<bool()> check, std::uint64_t generation);
    rt::Async<ActionResult> reminderStartFailed(bool cancelled);

    Bridge& bridge_;
    SnapshotPresentation& presentation_;
    DetectionLinks& links_;
    ConsentStartWiring& consent_;
};

}  // namespace norvalis::app::control_bridge
