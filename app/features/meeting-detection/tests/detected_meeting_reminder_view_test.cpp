// The detected-meeting bar's layout, measured with a fixed advance: 7 points
// per character in every 14-point style (0.5 × 14), so widths follow from
// character counts.

#include "norvalis/app/meeting_detection/detected_meeting_reminder_view.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_text_measurer.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/app/view_kit/harness.hpp"

namespace norvalis::app::meeting_detection::reminder_view_test {

// The parameters run title, provider, action, while the returned list puts the action before the
// provider, following the order in which the content's members are initialised. All three are
// strings, so a swap here would still compile and only show up as wrong widths or labels.
DetectedMeetingReminderContent contentOf(std::string title, std::string provider, std::string action) {
    return {std::move(title), std::move(action), std::move(provider)};
}

// Each width is the texts plus a fixed 84 points: 38 up to the title's left edge, 4 before the
// provider, 8 before the button, 4 before the close control, its 24, and 6 at the end. The total
// stops at 414.
TEST(DetectedMeetingReminderView, WidthsFollowTheTextsUpToTheCap) {
    struct Case {
        std::string name;
        DetectedMeetingReminderContent content;
        // The button is its text plus 24 points of padding, with a floor of 86: ten characters
        // give 70 + 24 = 94.
        double button;
        double width;
        // Once the total is capped, the title gets what the other parts leave. With the long
        // action the bar would be 91 + 28 + 234 + 84 = 437, so the title shrinks to 414 - 84 - 28
        // - 234 = 68.
        double titleWidth;
        bool truncated;
    };
    const std::string longTitle(40, 'x');
    const std::vector<Case> cases{
        // 91 + 28 + 94 + 84.
        {"the English bar", contentOf("In a meeting?", "Zoom", "Take notes"), 94, 297, 91, false},
        // "Go" is 14 + 24 = 38 wide: the button keeps 86.
        {"a short action", contentOf("In a meeting?", "Zoom", "Go"), 86, 289, 91, false},
        {"a long provider", contentOf("In a meeting?", "Microsoft Teams", "Take notes"), 94, 374, 91, false},
        // 280 + 28 + 94 + 84 = 486 is capped; only the title gives way:
        // 414 - 6 - 24 - 4 - 94 - 8 - 38 - 28 - 4 = 208.
        {"a long title", contentOf(longTitle, "Zoom", "Take notes"), 94, 414, 208, true},
        // A 30-character action: 210 + 24.
        {"a long action", contentOf("In a meeting?", "Zoom", std::string(30, 'a')), 234, 414, 68, true},
    };
    fakes::FixedAdvanceTextMeasurer measurer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact comparison of doubles works because the advance of 7 makes each text width a whole
        // number.
        EXPECT_EQ(DetectedMeetingReminderView::recordButtonWidth(measurer, c.content), c.button);
        EXPECT_EQ(DetectedMeetingReminderView::preferredWidth(measurer, c.content), c.width);
        const auto layout = DetectedMeetingReminderView(c.content, nullptr, nullptr).layout(measurer, false);
        EXPECT_EQ(layout.size, (view_kit::Size{c.width, 36}));
        EXPECT_EQ(layout.title.frame.width, c.titleWidth);
        EXPECT_EQ(layout.title.truncated, c.truncated);
        // The provider, the button and the close control keep their sizes.
        EXPECT_EQ(layout.provider.frame.width, 7.0 * double(c.content.provider.size()));
        // The provider follows the title's frame, not its full text, so a truncated title pulls
        // the provider along and the gap stays 4.
        EXPECT_EQ(layout.provider.frame.x, layout.title.frame.maxX() + 4);
        // Positions are counted from the trailing edge. For the 297-point bar the button starts at
        // 297 - 6 - 24 - 4 - 94 = 169 and the close control at 267. The y values centre them in
        // the 36-point height: (36 - 26) / 2 = 5 and (36 - 24) / 2 = 6.
        EXPECT_EQ(layout.recordButton.frame, (view_kit::Rect{c.width - 6 - 24 - 4 - c.button, 5, c.button, 26}));
        EXPECT_EQ(layout.closeButton.frame, (view_kit::Rect{c.width - 30, 6, 24, 24}));
    }
}

TEST(DetectedMeetingReminderView, TextsAreRoundedUpToWholePoints) {
    fakes::FixedAdvanceTextMeasurer measurer;
    // Advances are set per style, so the title in medium and the other two texts in regular can
    // round differently.
    measurer.setAdvance({14, ports::FontWeight::medium}, 7.01);  // title: 91.13 → 92
    measurer.setAdvance({14, ports::FontWeight::regular}, 6.9);  // provider 27.6 → 28, action 69 → 93
    const auto content = contentOf("In a meeting?", "Zoom", "Take notes");
    EXPECT_EQ(DetectedMeetingReminderView::recordButtonWidth(measurer, content), 93);
    // Each text is rounded by itself before adding. Rounding only the total would turn 91.13 +
    // 27.6 + 93 + 84 = 295.73 into 296 instead of the expected 297.
    EXPECT_EQ(DetectedMeetingReminderView::preferredWidth(measurer, content), 92 + 28 + 93 + 84);
}

TEST(DetectedMeetingReminderView, ProviderCodesNameTheApplicationOrFallBack) {
    struct Case {
        std::uint8_t code;
        std::string provider;
    };
    // Codes 1, 2 and 11 have names of their own; 9, 0 and 200 all end at the generic "Meeting", so
    // an unexpected code still yields a complete bar.
    const std::vector<Case> cases{{1, "Zoom"},    {2, "Microsoft Teams"}, {11, "Slack"},
                                  {9, "Meeting"}, {0, "Meeting"},         {200, "Meeting"}};
    for (const auto& c : cases) {
        // The cast makes the trace print a number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(int(c.code));
        const auto content = DetectedMeetingReminderContent::forProviderCode(c.code);
        // Comparing the whole content also pins the title and the action, which stay the same
        // whatever the code.
        EXPECT_EQ(content, contentOf("In a meeting?", c.provider, "Take notes"));
    }
}

TEST(DetectedMeetingReminderView, TheBarCarriesItsFixedLookAndIdentifiers) {
    fakes::FixedAdvanceTextMeasurer measurer;
    const auto layout =
        DetectedMeetingReminderView(DetectedMeetingReminderContent::forProviderCode(1), nullptr, nullptr)
            .layout(measurer, false);
    EXPECT_EQ(layout.logoImage, "TavlinLogo");
    // The logo is centred vertically, (36 - 18) / 2 = 9, and the title starts 8 points after it:
    // 12 + 18 + 8 = 38.
    EXPECT_EQ(layout.logoFrame, (view_kit::Rect{12, 9, 18, 18}));
    EXPECT_EQ(layout.title.frame.x, 38);
    EXPECT_EQ(layout.cornerRadius, 8);
    EXPECT_EQ(layout.background, view_kit::Color::black());
    EXPECT_EQ(layout.title.color, view_kit::Color::white());
    EXPECT_EQ(layout.provider.color, view_kit::Color::white(0.5));
    EXPECT_EQ(layout.recordLabel.color, view_kit::Color::black());
    EXPECT_EQ(layout.title.style, (ports::TextStyle{14, ports::FontWeight::medium}));
    EXPECT_EQ(layout.provider.style, (ports::TextStyle{14, ports::FontWeight::regular}));
    EXPECT_EQ(layout.recordButton.accessibilityIdentifier, "detected-meeting-record-button");
    // The record button is announced with the action's text, whereas the close control, which
    // shows only a symbol, needs a label of its own.
    EXPECT_EQ(layout.recordButton.accessibilityLabel, "Take notes");
    EXPECT_EQ(layout.closeButton.accessibilityIdentifier, "detected-meeting-dismiss-button");
    EXPECT_EQ(layout.closeButton.accessibilityLabel, "Dismiss meeting reminder");
    EXPECT_EQ(layout.closeSymbol, "xmark");
    EXPECT_EQ(layout.closeSymbolStyle, (ports::TextStyle{11, ports::FontWeight::medium}));
    // The label is centred in its button.
    EXPECT_EQ(layout.recordLabel.frame.midX(), layout.recordButton.frame.midX());
}

TEST(DetectedMeetingReminderView, RightToLeftMirrorsEveryFrame) {
    fakes::FixedAdvanceTextMeasurer measurer;
    // The second content is capped, so mirroring is also checked with a truncated title: 414 - 84
    // - 105 - 94 = 131 points wide.
    for (const auto& content : {contentOf("In a meeting?", "Zoom", "Take notes"),
                                contentOf(std::string(40, 'x'), "Microsoft Teams", "Take notes")}) {
        const DetectedMeetingReminderView view(content, nullptr, nullptr);
        const auto ltr = view.layout(measurer, false);
        const auto rtl = view.layout(measurer, true);
        const double width = ltr.size.width;
        EXPECT_TRUE(rtl.rightToLeft);
        EXPECT_EQ(rtl.size, ltr.size);
        // A mirrored frame keeps its y and its size, and its new left edge is the distance from
        // the old right edge to the bar's end. In the 297-point bar the logo's right edge at 30
        // becomes a left edge at 267.
        auto mirror = [width](const view_kit::Rect& r) {
            return view_kit::Rect{width - r.maxX(), r.y, r.width, r.height};
        };
        EXPECT_EQ(rtl.logoFrame, mirror(ltr.logoFrame));
        EXPECT_EQ(rtl.title.frame, mirror(ltr.title.frame));
        EXPECT_EQ(rtl.provider.frame, mirror(ltr.provider.frame));
        EXPECT_EQ(rtl.recordButton.frame, mirror(ltr.recordButton.frame));
        EXPECT_EQ(rtl.recordLabel.frame, mirror(ltr.recordLabel.frame));
        EXPECT_EQ(rtl.closeButton.frame, mirror(ltr.closeButton.frame));
        // The 12-point inset is on the right, the close control on the left.
        EXPECT_EQ(rtl.logoFrame.maxX(), width - 12);
        EXPECT_EQ(rtl.closeButton.frame.x, 6);
    }
}

TEST(DetectedMeetingReminderView, PressesRunTheGivenActions) {
    std::vector<std::string> pressed;
    // The actions hold `pressed` by reference, so the vector has to be declared before the view
    // and outlive it.
    const DetectedMeetingReminderView view(
        contentOf("a", "b", "c"), [&] { pressed.push_back("record"); }, [&] { pressed.push_back("dismiss"); });
    view.pressRecord();
    view.pressDismiss();
    EXPECT_EQ(pressed, (std::vector<std::string>{"record", "dismiss"}));
    const DetectedMeetingReminderView empty(contentOf("a", "b", "c"), nullptr, nullptr);
    empty.pressRecord();  // nothing to run, nothing breaks
}

// Drawn by the view kit, each control stands where the layout puts it, in
// either direction, carries its identifier and label, and a click on it
// runs its press.
TEST(DetectedMeetingReminderView, AsAViewTheControlsStandWhereTheLayoutPutsThem) {
    fakes::FixedAdvanceTextMeasurer measurer;
    for (const bool rightToLeft : {false, true}) {
        SCOPED_TRACE(rightToLeft ? "right to left" : "left to right");
        std::vector<std::string> pressed;
        const DetectedMeetingReminderView view(
            contentOf("In a meeting?", "Zoom", "Take notes"), [&] { pressed.push_back("record"); },
            [&] { pressed.push_back("dismiss"); });
        const auto layout = view.layout(measurer, rightToLeft);
        testing::VirtualClock clock;
        view_kit::Environment environment;
        // The environment's direction has to agree with the flag given to layout(), otherwise the
        // drawn frames and the expected ones would be mirror images.
        environment.layoutDirection =
            rightToLeft ? view_kit::LayoutDirection::rightToLeft : view_kit::LayoutDirection::leftToRight;
        // The harness is exactly as large as the layout, so node frames and layout frames share
        // one coordinate space. The builder captures the view by value and does not depend on the
        // local one.
        view_kit::ViewHarness harness(
            clock, measurer, [view] { return detectedMeetingReminderNode(view); }, layout.size, environment);

        for (const auto* control : {&layout.recordButton, &layout.closeButton}) {
            const auto* node = harness.find(control->accessibilityIdentifier);
            ASSERT_NE(node, nullptr) << control->accessibilityIdentifier;
            EXPECT_EQ(node->frame, control->frame) << control->accessibilityIdentifier;
            // The drawn node and the accessibility element are looked up separately, because a
            // control could stand in the right place and still lack its role or label.
            const auto* element = harness.accessibility().find(control->accessibilityIdentifier);
            ASSERT_NE(element, nullptr);
            EXPECT_EQ(element->role, view_kit::AccessibilityElement::Role::button);
            EXPECT_EQ(element->label, control->accessibilityLabel);
        }
        // The bar is one element named by its title, holding the controls.
        const std::function<const view_kit::AccessibilityElement*(const view_kit::AccessibilityElement&)> titled =
            [&titled](const view_kit::AccessibilityElement& element) -> const view_kit::AccessibilityElement* {
            // Depth-first search that tests an element before its children, so the outermost match
            // on a path is returned. The explicit std::function type is what lets the lambda call
            // itself.
            if (element.label == std::optional<std::string>("In a meeting?")) return &element;
            for (const auto& child : element.children) {
                if (const auto* found = titled(child)) return found;
            }
            return nullptr;
        };
        const auto* bar = titled(harness.accessibility());
        ASSERT_NE(bar, nullptr);
        // Searching from the bar instead of the root shows that the button is nested inside the
        // titled element, not merely present somewhere in the tree.
        EXPECT_NE(bar->find(layout.recordButton.accessibilityIdentifier), nullptr);

        // Clicks go through the harness by identifier, so this covers the wiring from the drawn
        // control to the view's action. `pressed` is new for each direction, hence exactly two
        // entries.
        harness.clickOn(layout.recordButton.accessibilityIdentifier);
        harness.clickOn(layout.closeButton.accessibilityIdentifier);
        EXPECT_EQ(pressed, (std::vector<std::string>{"record", "dismiss"}));
    }
}

}  // namespace norvalis::app::meeting_detection::reminder_view_test
