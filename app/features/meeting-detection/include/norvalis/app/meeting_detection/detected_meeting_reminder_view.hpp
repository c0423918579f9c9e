#pragma once

// The detected-meeting prompt: a dark bar 36 points high with the logo, the
// question, the meeting application's name, a take-notes button and a close
// control. It is a pure layout: from the texts, a text measurer and the
// layout direction to a record of frames, texts, styles and colours that a
// renderer draws as it is. The view holds no state of its own; a new value is
// made for every presentation.
//
// Widths (points, texts measured on one line and rounded up to a whole
// point):
//   record button = max(ceil(action) + 24, 86), 26 high;
//   bar = title + record button + 54 + (provider + 4) + 18 + 8, at most 414.
// 54 is the 8-point gap before the buttons, 4 between them, the 24-point
// close control and the insets (12 leading, 6 trailing); 18 + 8 the logo and
// the gap after it. When the cap bites, only the title is cut (at its tail);
// the provider, the record button and the close control keep their sizes.
//
// Right to left, every frame is mirrored within the bar (the 12-point inset
// is then on the right). Colours are fixed, whatever the system appearance.
// Main thread only (the measurer's rule).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/meeting_detection/meeting_application_catalog.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/view_kit/geometry.hpp"
#include "norvalis/app/view_kit/node.hpp"

namespace norvalis::app::meeting_detection {

struct DetectedMeetingReminderContent {
    std::string title;
    std::string actionTitle;
    std::string provider;

    // The texts for a presentation's provider code: the known provider's
    // display name, else the localized fallback ("Meeting").
    static DetectedMeetingReminderContent forProviderCode(std::uint8_t code);

    friend bool operator==(const DetectedMeetingReminderContent&, const DetectedMeetingReminderContent&) = default;
};

// What a renderer draws, in the bar's own coordinates (origin top left).
struct DetectedMeetingReminderLayout {
    struct Text {
        std::string text;
        view_kit::Rect frame;
        ports::TextStyle style;
        view_kit::Color color;
        // The text is wider than its frame and is cut at its tail.
        bool truncated = false;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Control {
        view_kit::Rect frame;
        std::string accessibilityIdentifier;
        std::string accessibilityLabel;
        friend bool operator==(const Control&, const Control&) = default;
    };

    view_kit::Size size;
    double cornerRadius = 8;
    view_kit::Color background = view_kit::Color::black();
    bool rightToLeft = false;

    // The logo, drawn as a template image in the foreground colour and hidden
    // from accessibility.
    std::string logoImage = "TavlinLogo";
    view_kit::Rect logoFrame;

    Text title;
    Text provider;
    Control recordButton;
    Text recordLabel;
    Control closeButton;
    // The close glyph: the "xmark" symbol at 11 points medium.
    std::string closeSymbol = "xmark";
    ports::TextStyle closeSymbolStyle{11, ports::FontWeight::medium};
    view_kit::Color closeSymbolColor = view_kit::Color::white();
};

class DetectedMeetingReminderView {
public:
    static constexpr double height = 36;
    static constexpr double maximumWidth = 414;

    DetectedMeetingReminderView(DetectedMeetingReminderContent content, std::function<void()> record,
                                std::function<void()> dismiss);

    static double recordButtonWidth(const ports::TextMeasurer& measurer, const DetectedMeetingReminderContent& content);
    static double preferredWidth(const ports::TextMeasurer& measurer, const DetectedMeetingReminderContent& content);

    DetectedMeetingReminderLayout layout(const ports::TextMeasurer& measurer, bool rightToLeft) const;

    const DetectedMeetingReminderContent& content() const noexcept { return content_; }
    // The two presses; each does nothing once its detector is gone.
    void pressRecord() const {
        if (record_) record_();
    }
    void pressDismiss() const {
        if (dismiss_) dismiss_();
    }

private:
    DetectedMeetingReminderContent content_;
    std::function<void()> record_;
    std::function<void()> dismiss_;
};

// The prompt as a view of the overlay: the layout for the environment's
// layout direction, measured with the host's measurer and drawn as it is
// (its frames are mirrored already, so the view itself places them left to
// right). The record button and the close control are buttons that press
// the view's record and dismiss, carrying the layout's accessibility
// identifiers and labels; the logo is hidden from accessibility; the whole
// is one element labelled with the title.
view_kit::Node detectedMeetingReminderNode(DetectedMeetingReminderView view);

}  // namespace norvalis::app::meeting_detection
