/*
 * Chooses the texts of the detected-meeting prompt and computes where each part of its bar goes.
 * forProviderCode fills the content; layout then measures it, takes the bar's width from
 * preferredWidth, sets the buttons from the trailing edge and gives the texts the space between
 * them and the logo. All positions are worked out left to right and mirrored at the end if needed.
 * preferredWidth and layout describe the same row of gaps in two places, so they must change
 * together.
 */
#include "norvalis/app/meeting_detection/detected_meeting_reminder_view.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::meeting_detection {

namespace {

using Font = overlay::SharedRecordingOverlayFont;

// Rounded up to whole points, so a text measured at 80.2 gets 81 and does not lose its last
// fraction to the frame.
double reminderTextWidth(const ports::TextMeasurer& measurer, const std::string& text, Font font) {
    return std::ceil(measurer.width(text, textStyle(font)));
}

// A frame of `height` centred on the bar's 36 points.
view_kit::Rect centredFrame(double x, double width, double height) {
    return {x, (DetectedMeetingReminderView::height - height) / 2, width, height};
}

// In a bar 300 wide, a frame at x 12 with width 18 moves to x 270, keeping its 12 points from the
// other edge.
view_kit::Rect mirrored(const view_kit::Rect& frame, double barWidth) {
    return {barWidth - frame.x - frame.width, frame.y, frame.width, frame.height};
}

}  // namespace

DetectedMeetingReminderContent DetectedMeetingReminderContent::forProviderCode(std::uint8_t code) {
    DetectedMeetingReminderContent content;
    content.title = support::norvalis_l10n::string("meeting_detection.reminder.title");
    content.actionTitle = support::norvalis_l10n::string("meeting_detection.take_notes");
    // A code that maps to no provider still gives a complete prompt, with the localized fallback
    // as its provider.
    if (auto provider = detectedMeetingProviderFromCode(code)) {
        content.provider = std::string(displayName(*provider));
    } else {
        content.provider = support::norvalis_l10n::string("meeting_detection.provider_fallback");
    }
    return content;
}

DetectedMeetingReminderView::DetectedMeetingReminderView(DetectedMeetingReminderContent content,
                                                         std::function<void()> record, std::function<void()> dismiss)
    : content_(std::move(content)), record_(std::move(record)), dismiss_(std::move(dismiss)) {}

double DetectedMeetingReminderView::recordButtonWidth(const ports::TextMeasurer& measurer,
                                                      const DetectedMeetingReminderContent& content) {
    // The 24 points are 12 on each side of the centred label, and 86 is the least width: a label
    // of 50 gives 86, one of 70 gives 94.
    return std::max(reminderTextWidth(measurer, content.actionTitle, Font::button) + 24, 86.0);
}

double DetectedMeetingReminderView::preferredWidth(const ports::TextMeasurer& measurer,
                                                   const DetectedMeetingReminderContent& content) {
    // Besides the title, provider and button, the constants add up to 84, which is what layout
    // spends: 12 + 18 + 8 before the title, 4 between the texts, 8 before the button, then 4 + 24
    // + 6. Below the maximum width the texts therefore fit exactly; a changed gap in only one
    // place would cut the title or leave a hole.
    const double width = reminderTextWidth(measurer, content.title, Font::title) +
                         recordButtonWidth(measurer, content) + 54 +
                         (reminderTextWidth(measurer, content.provider, Font::copy) + 4) + 18 + 8;
    // Once the maximum applies, the missing points are taken from the title in layout.
    return std::min(width, maximumWidth);
}

DetectedMeetingReminderLayout DetectedMeetingReminderView::layout(const ports::TextMeasurer& measurer,
                                                                  bool rightToLeft) const {
    DetectedMeetingReminderLayout out;
    const double width = preferredWidth(measurer, content_);
    out.size = {width, height};
    out.rightToLeft = rightToLeft;

    constexpr double leadingInset = 12;
    constexpr double trailingInset = 6;
    constexpr double logoSize = 18;
    constexpr double closeSize = 24;
    constexpr double recordHeight = 26;
    out.logoFrame = centredFrame(leadingInset, logoSize, logoSize);

    // The buttons sit at the trailing edge; the texts take what is left.
    const double buttonWidth = recordButtonWidth(measurer, content_);
    const double closeX = width - trailingInset - closeSize;
    const double recordX = closeX - 4 - buttonWidth;
    const double textsX = leadingInset + logoSize + 8;
    // Never negative, even when a long button label leaves no room for texts.
    const double textsWidth = std::max(recordX - 8 - textsX, 0.0);

    const auto titleStyle = textStyle(Font::title);
    const auto providerStyle = textStyle(Font::copy);
    const auto buttonStyle = textStyle(Font::button);
    // With 200 points for the texts, a provider of 60 and a title needing 150, the title gets 200
    // - 60 - 4 = 136.
    const double providerWidth = reminderTextWidth(measurer, content_.provider, Font::copy);
    const double titleNeeded = reminderTextWidth(measurer, content_.title, Font::title);
    // The provider keeps its width; the title is cut when space runs out.
    const double titleWidth = std::max(std::min(titleNeeded, textsWidth - providerWidth - 4), 0.0);
    // Heights are measured without a width limit, so a cut title does not wrap and grow taller.
    const double titleHeight = std::ceil(measurer.height(content_.title, titleStyle, view_kit::infinity));
    const double providerHeight = std::ceil(measurer.height(content_.provider, providerStyle, view_kit::infinity));
    // The last field records that the title was cut; the other texts always pass false.
    out.title = {content_.title, centredFrame(textsX, titleWidth, titleHeight), titleStyle, view_kit::Color::white(),
                 titleWidth < titleNeeded};
    out.provider = {content_.provider, centredFrame(textsX + titleWidth + 4, providerWidth, providerHeight),
                    providerStyle, view_kit::Color::white(0.5), false};

    out.recordButton = {centredFrame(recordX, buttonWidth, recordHeight), "detected-meeting-record-button",
                        content_.actionTitle};
    // The button is at least 24 points wider than this, so the centred label has 12 or more on
    // each side.
    const double labelWidth = reminderTextWidth(measurer, content_.actionTitle, Font::button);
    const double labelHeight = std::ceil(measurer.height(content_.actionTitle, buttonStyle, view_kit::infinity));
    out.recordLabel = {content_.actionTitle,
                       centredFrame(recordX + (buttonWidth - labelWidth) / 2, labelWidth, labelHeight), buttonStyle,
                       view_kit::Color::black(), false};
    out.closeButton = {centredFrame(closeX, closeSize, closeSize), "detected-meeting-dismiss-button",
                       support::norvalis_l10n::string("meeting_detection.dismiss.accessibility_label")};

    if (rightToLeft) {
        // A frame added to the layout must join this list, or it stays on the left-to-right side.
        // The button and its label are mirrored alike, so the label keeps its offset inside the
        // button.
        for (auto* frame : {&out.logoFrame, &out.title.frame, &out.provider.frame, &out.recordButton.frame,
                            &out.recordLabel.frame, &out.closeButton.frame}) {
            *frame = mirrored(*frame, width);
        }
    }
    return out;
}

}  // namespace norvalis::app::meeting_detection
