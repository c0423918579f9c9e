#pragma once

// The compact upcoming-meeting reminder between the reminder presenter and
// the reminder pill: the view model of the reminder on screen, the content
// filled from its display state, the record button's smallest width, and
// the render keys that tell the presenter whether anything must change.
//
// Content, first match:
//   1. not starting, updateRequired: the status line as title, the update
//      help text as copy only for a required update, no record group;
//   2. not starting, unavailable or recovery blocked: "Recording is
//      unavailable." as title and label, "Unavailable" on the button, no group;
//   3. otherwise: the failure copy (or an unavailable status) shows the status
//      line whole as title without copy; else the meeting title, capped, with
//      the timing as copy while recordable and not starting (else the status
//      line); the chevron only for a recordable reminder with a join link that
//      is not starting and not offering the next meeting.
// The record button's smallest width: 0 while starting or not recordable;
// the title's width (after a failed attempt "Try again"'s, the label it will
// show) + 12 with a join link, else the larger of + 16 and 86.
//
// Render keys: the recordable statuses but `nextMeeting` share one key, so
// moving among them (ready, check on start, a permission setup) redraws
// nothing; every other readiness is its own key.
//
// The view model publishes its readiness, action result and timing text
// together (observers hear once per main-executor turn), optionally inside
// one spring animation (response 0.38 s, damping 0.9), and ignores an update
// that changes none of them. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/overlay/upcoming_reminder_view.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder_readiness.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder_texts.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/view_kit/animation_port.hpp"
#include "norvalis/app/view_kit/observable.hpp"

namespace norvalis::app::overlay_window {

// The reminder presenter's `ReadinessRenderKey`.
struct UpcomingReminderReadinessRenderKey {
    struct status {
        overlay_presenting::UpcomingAutoRecordNotificationReadiness readiness;
        friend bool operator==(const status&, const status&) = default;
    };
    struct compactRecordable {
        friend bool operator==(const compactRecordable&, const compactRecordable&) = default;
    };
    std::variant<status, compactRecordable> value;
    friend bool operator==(const UpcomingReminderReadinessRenderKey&,
                           const UpcomingReminderReadinessRenderKey&) = default;

    static UpcomingReminderReadinessRenderKey of(
        const overlay_presenting::UpcomingAutoRecordNotificationReadiness& readiness);
};

// The reminder presenter's `RenderKey`: what one render showed.
struct UpcomingReminderRenderKey {
    overlay_presenting::UpcomingAutoRecordNotification notification;
    UpcomingReminderReadinessRenderKey readiness;
    bool isStarting = false;
    std::optional<overlay::UpcomingAutoRecordNotificationActionResult> actionResult;
    std::optional<std::string> timingCopy;
    friend bool operator==(const UpcomingReminderRenderKey&, const UpcomingReminderRenderKey&) = default;
};

inline constexpr double upcomingReminderButtonPaddingWithActions = 12;
inline constexpr double upcomingReminderButtonPadding = 16;
inline constexpr double upcomingReminderButtonMinimumWidth = 86;

double primaryButtonWidth(const overlay_presenting::UpcomingReminderDisplayState& state,
                          const ports::TextMeasurer& measurer);

overlay::SharedUpcomingRecordingReminderContent compactReminderContent(
    const std::string& title, const std::optional<std::string>& timingCopy,
    const overlay_presenting::UpcomingReminderDisplayState& state, const ports::TextMeasurer& measurer);

// The spring of an animated view model update.
view_kit::Animation upcomingReminderUpdateAnimation();

class UpcomingAutoRecordNotificationCompactViewModel final : public view_kit::ObservableObject {
public:
    // `animations` runs animated updates (none: every update jumps) and
    // outlives the view model; `executor` delivers changes to the observers.
    UpcomingAutoRecordNotificationCompactViewModel(
        overlay_presenting::UpcomingAutoRecordNotification notification,
        overlay_presenting::UpcomingAutoRecordNotificationReadiness readiness,
        std::optional<overlay::UpcomingAutoRecordNotificationActionResult> actionResult,
        std::optional<std::string> timingCopy, view_kit::AnimationPort* animations = nullptr,
        std::optional<boost::asio::any_io_executor> executor = std::nullopt);

    const overlay_presenting::UpcomingAutoRecordNotification& notification() const { return notification_; }

    view_kit::Published<overlay_presenting::UpcomingAutoRecordNotificationReadiness> readiness;
    view_kit::Published<std::optional<overlay::UpcomingAutoRecordNotificationActionResult>> actionResult;
    view_kit::Published<std::optional<std::string>> timingCopy;

    // Answers whether anything changed.
    bool update(const overlay_presenting::UpcomingAutoRecordNotificationReadiness& readiness,
                const std::optional<overlay::UpcomingAutoRecordNotificationActionResult>& actionResult,
                const std::optional<std::string>& timingCopy, bool animated);

private:
    const overlay_presenting::UpcomingAutoRecordNotification notification_;
    view_kit::AnimationPort* animations_;
};

// The reminder pill of a view model: its content, the four callbacks and a
// closed menu. The view shares its model: the panel may draw the pill once
// more after the presenter has let the reminder go.
struct UpcomingAutoRecordNotificationCompactView {
    std::shared_ptr<const UpcomingAutoRecordNotificationCompactViewModel> model;
    std::function<void()> onRecordNow;
    std::function<void()> onJoinOnly;
    std::function<void()> onTakeNotesOnly;
    std::function<void()> onDismiss;

    view_kit::Node body() const;
};

}  // namespace norvalis::app::overlay_window
