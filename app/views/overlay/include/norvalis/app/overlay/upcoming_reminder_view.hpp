#pragma once

// The upcoming-meeting reminder pill: the brand mark, the meeting title (or a
// status line), a short timing or status copy, the record button with an
// optional chevron for the meeting-actions menu, and the dismiss button.
//
// Sizes are computed from measured text before anything is drawn (single
// line, rounded up to a whole point, in the overlay's fonts):
//   record button   0 without a primary action; the button text + 12 as a
//                   segment beside the chevron; else the larger of
//                   `primaryButtonWidth` and the text + 16
//   floating width  title + chrome + copy + 26, where the buttons are the
//                   record button (+ 26 for the chevron), chrome is buttons
//                   + 54 (50 when there are none) and copy is its text + 4;
//                   capped at 414 only for a meeting title, so a localized
//                   status is always shown whole; 36 tall
//   docked width    the same with + 6 instead of + 26, never capped
// The constants are the row's paddings (12 leading, 6 trailing), the 18-point
// mark and its 8-point spacing, 8 before the buttons, 4 between the record
// group and the 24-point dismiss button.
//
// Title and copy keep one line each: where the pill is narrower than the
// title (a long meeting title at the capped width), the title is cut off at
// its end with "…" and the copy stays whole.
//
// The view mirrors for right-to-left languages (`norvalis_l10n::isRightToLeft`);
// its only state is whether the action menu is open, which closes when the
// record group loses its chevron or the view goes away. Main thread only.

#include <functional>
#include <optional>
#include <string>

#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/view_kit/geometry.hpp"
#include "norvalis/app/view_kit/node.hpp"

namespace norvalis::app::overlay {

struct SharedUpcomingRecordingReminderContent {
    enum class WidthPolicy { meetingTitle, localizedStatus };

    std::string title;
    std::optional<std::string> secondaryCopy;
    std::string primaryButtonTitle;
    double primaryButtonWidth = 0;
    bool canPerformPrimaryAction = false;
    std::string recordButtonAccessibilityLabel;
    WidthPolicy widthPolicy = WidthPolicy::meetingTitle;
    bool showsMeetingActions = false;
    friend bool operator==(const SharedUpcomingRecordingReminderContent&,
                           const SharedUpcomingRecordingReminderContent&) = default;

    view_kit::Size floatingSize(const ports::TextMeasurer& measurer) const;
    double notchContentWidth(const ports::TextMeasurer& measurer) const;
    double primaryButtonLayoutWidth(const ports::TextMeasurer& measurer) const;
};

inline constexpr double sharedUpcomingReminderMaximumFloatingWidth = 414;

struct SharedUpcomingRecordingReminderView {
    SharedUpcomingRecordingReminderContent content;
    std::function<void()> onRecordNow;
    std::function<void()> onDismiss;
    std::function<void()> onJoinOnly;
    std::function<void()> onTakeNotesOnly;

    view_kit::Node body() const;
};

}  // namespace norvalis::app::overlay
