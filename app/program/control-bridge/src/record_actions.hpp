#pragma once

// The two prompts that can start a recording, as the control bridge runs
// them: the upcoming-meeting reminder's "record now" and the
// detected-meeting prompt, and the notification coordinator they arbitrate
// through (held weakly). Main executor only; every task holds the bridge.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "bridge_basis.hpp"
#include "detection_links.hpp"

namespace norvalis::app::control_bridge {

class ConsentStartWiring;
class ControlStatePayload;
class DescriptorOwnership;
class PermissionFlow;
class RecordingOverlay;
class SnapshotPresentation;

class RecordActions {
public:
    using ActionResult = overlay::UpcomingAutoRecordNotificationActionResult;

    // What the two prompts read and start through.
    struct Parts {
        DescriptorOwnership& descriptor;
        SnapshotPresentation& presentation;
        ControlStatePayload& payload;
        PermissionFlow& permissions;
        RecordingOverlay& overlay;
        ConsentStartWiring& consent;
        DetectionLinks& links;
    };

    RecordActions(const BridgeBasis& basis, Parts parts);

    // Held weakly; told the scope of the last applied headless snapshot.
    void attachNotificationCoordinator(
        const std::shared_ptr<meeting_detection::NorvalisNotificationCoordinator>& coordinator);
    // The reminder's choice: dismiss answers `started`; record now may
    // first stop a running recording of another meeting (only while the
    // reminder's meeting has not ended), may run the permission setup, then
    // starts through the consent countdown.
    runtime::Async<ActionResult> handleUpcomingAutoRecordNotificationAction(
        overlay_presenting::UpcomingAutoRecordNotificationAction action);
    // The detected-meeting prompt's record: only while the detection is
    // still current, through the consent countdown without a meeting.
    runtime::Async<ActionResult> handleDetectedMeetingRecordAction(std::uint64_t token);

private:
    runtime::Async<ActionResult> recordReminderNow(overlay_presenting::UpcomingAutoRecordNotification notification);
    runtime::Async<ActionResult> startReminderMeeting(
        overlay_presenting::UpcomingAutoRecordNotification notification, capture_state::CaptureSnapshot snapshot,
        std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> token,
        std::function<bool()> check, std::uint64_t generation);
    runtime::Async<ActionResult> reminderStartFailed(bool cancelled);

    const BridgeBasis& basis_;
    DescriptorOwnership& descriptor_;
    SnapshotPresentation& presentation_;
    ControlStatePayload& payload_;
    PermissionFlow& permissions_;
    RecordingOverlay& overlay_;
    ConsentStartWiring& consent_;
    DetectionLinks& links_;
};

}  // namespace norvalis::app::control_bridge
