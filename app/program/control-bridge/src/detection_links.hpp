#pragma once

// The meeting detection the bridge tells what it sees, both held weakly:
// the detector and the notification coordinator that arbitrates the
// prompts. The snapshot presentation attaches the detector and the record
// actions the coordinator; every feature that tells either of them
// something only reads the links. Main executor only.

#include <memory>

namespace norvalis::app::meeting_detection {
class MeetingDetector;
class NorvalisNotificationCoordinator;
}  // namespace norvalis::app::meeting_detection

namespace norvalis::app::control_bridge {

struct DetectionLinks {
    std::weak_ptr<meeting_detection::MeetingDetector> detector;
    std::weak_ptr<meeting_detection::NorvalisNotificationCoordinator> coordinator;

    std::shared_ptr<meeting_detection::MeetingDetector> meetingDetector() const { return detector.lock(); }
    bool hasMeetingDetector() const { return !detector.expired(); }
    std::shared_ptr<meeting_detection::NorvalisNotificationCoordinator> notificationCoordinator() const {
        return coordinator.lock();
    }
};

}  // namespace norvalis::app::control_bridge
