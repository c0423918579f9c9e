#pragma once

// What the detected-meeting prompt needs of its neighbours: the overlay
// presenter that puts the bar on screen, and the lifecycle's way of starting
// a recording for a detection.
//
// `MeetingSoonOverlayPresenting` (main thread only):
//   - `presentMeetingSoon` shows `content` in the overlay panel's meeting-soon
//     phase at the floating size, never docked at the notch when
//     `notchEligible` is false, and marks the upcoming presentation as
//     `owner`'s; it then calls the `meetingPresentationChanged` callback.
//   - `upcomingPresentationOwner` is whose meeting-soon presentation the
//     presenter holds (none when it holds none); `isShowingMeetingSoon`
//     whether the panel shows that phase right now.
//   - `endUpcomingPresentation(owner, animated)` ends `owner`'s presentation;
//     `dismissUpcomingIfPresented` ends whichever is held. Both reset the
//     owner to none.
//
// `RecordDetectedMeetingFunction(token)` starts a recording for the
// detection `token` (the consent countdown included) and answers how it
// ended.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "norvalis/app/meeting_detection/detected_meeting_reminder_view.hpp"
#include "norvalis/app/overlay/upcoming_reminder_action_result.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::meeting_detection {

enum class MeetingReminderPresentationOwner { none, calendar, detectedMeeting };

class MeetingSoonOverlayPresenting {
public:
    virtual ~MeetingSoonOverlayPresenting() = default;

    virtual void presentMeetingSoon(const std::string& title, bool notchEligible,
                                    std::optional<double> notchContentWidth, DetectedMeetingReminderView content,
                                    double floatingWidth, double floatingHeight,
                                    MeetingReminderPresentationOwner owner) = 0;
    virtual MeetingReminderPresentationOwner upcomingPresentationOwner() const = 0;
    virtual bool isShowingMeetingSoon() const = 0;
    virtual void endUpcomingPresentation(MeetingReminderPresentationOwner owner, bool animated) = 0;
    virtual void dismissUpcomingIfPresented() = 0;
    virtual void setMeetingPresentationChanged(std::function<void()> callback) = 0;
};

using RecordDetectedMeetingFunction =
    std::function<runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult>(std::uint64_t token)>;

}  // namespace norvalis::app::meeting_detection
