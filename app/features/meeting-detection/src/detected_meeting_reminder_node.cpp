// The detected-meeting prompt's layout record drawn as a view kit tree.

#include <utility>

#include "norvalis/app/meeting_detection/detected_meeting_reminder_view.hpp"
#include "norvalis/app/overlay/overlay_controls.hpp"

namespace norvalis::app::meeting_detection {

namespace {

using view_kit::Node;
using view_kit::Shape;

// `content` at `frame`'s place in a top-left stack of the bar's size.
Node placed(Node content, const view_kit::Rect& frame) {
    // The insets are top, then leading: a frame at x 12, y 9 gets 9 points above it and 12 before
    // it. This works only for a child of a top-leading stack, as the offset is counted from that
    // corner.
    return content.frame(frame.width, frame.height).padding(view_kit::EdgeInsets{frame.y, frame.x, 0, 0});
}

// The frame may be narrower than the text when the layout has cut the title. Leading alignment
// keeps the start of the text visible and the clip removes what runs past the frame.
Node label(const DetectedMeetingReminderLayout::Text& text) {
    return view_kit::text(text.text, view_kit::Font::system(text.style.pointSize, text.style.weight), text.color)
        .frame(text.frame.width, text.frame.height, view_kit::Alignment::leading())
        .clipShape(Shape::rectangle());
}

Node bar(const DetectedMeetingReminderView& view, const DetectedMeetingReminderLayout& layout) {
    using Appearance = overlay::SharedRecordingOverlayTextButtonStyle::Appearance;
    // Both callbacks hold their own copy of the view, so the buttons do not depend on the
    // reference passed to this function after it returns.
    const auto record = [view] { view.pressRecord(); };
    const auto dismiss = [view] { view.pressDismiss(); };
    const view_kit::Rect& recordFrame = layout.recordButton.frame;
    // The label sits inside the button at its own offset.
    const view_kit::Rect labelInButton{layout.recordLabel.frame.x - recordFrame.x,
                                       layout.recordLabel.frame.y - recordFrame.y, layout.recordLabel.frame.width,
                                       layout.recordLabel.frame.height};
    // The layout gives both frames in bar coordinates, while this stack starts at the button's
    // corner. For a button at x 200, y 5 and a label at x 218, y 10.5, the label is placed at 18
    // and 5.5.
    const Node recordLabel =
        view_kit::zstack({placed(label(layout.recordLabel), labelInButton)}, view_kit::Alignment::topLeading())
            .frame(recordFrame.width, recordFrame.height, view_kit::Alignment::topLeading());
    // The white background comes before the clip, so the rounded corners cut the fill as well as
    // the label.
    const Node recordButton =
        view_kit::button(recordLabel, record)
            .buttonStyle(overlay::SharedRecordingOverlayTextButtonStyle{Appearance::primary, false})
            .accessibilityIdentifier(layout.recordButton.accessibilityIdentifier)
            .accessibilityLabel(layout.recordButton.accessibilityLabel)
            .background(view_kit::fill(Shape::rectangle(), view_kit::Color::white()))
            .clipShape(Shape::roundedRectangle(8, true));
    // The content shape is the glyph's whole frame, not its outline, which gives the small symbol
    // the full button area.
    const Node closeButton =
        view_kit::button(view_kit::glyph(layout.closeSymbol, layout.closeSymbolStyle.pointSize,
                                         layout.closeSymbolStyle.weight, layout.closeSymbolColor)
                             .frame(layout.closeButton.frame.width, layout.closeButton.frame.height)
                             .contentShape(Shape::rectangle()),
                         dismiss)
            .buttonStyle(overlay::SharedRecordingOverlayIconButtonStyle{})
            .accessibilityIdentifier(layout.closeButton.accessibilityIdentifier)
            .accessibilityLabel(layout.closeButton.accessibilityLabel);
    // Decoration only: it is hidden from accessibility, and the title and provider carry the
    // meaning.
    const Node logo =
        view_kit::glyph(layout.logoImage, layout.logoFrame.height, ports::FontWeight::regular, view_kit::Color::white())
            .accessibilityHidden(true);

    std::vector<Node> layers;
    // The background goes in first so that the logo, texts and buttons lie over it. Each other
    // layer is placed by its own frame, so their order does not affect their positions.
    layers.push_back(view_kit::fill(Shape::roundedRectangle(layout.cornerRadius, true), layout.background)
                         .frame(layout.size.width, layout.size.height));
    layers.push_back(placed(logo, layout.logoFrame));
    layers.push_back(placed(label(layout.title), layout.title.frame));
    layers.push_back(placed(label(layout.provider), layout.provider.frame));
    layers.push_back(placed(recordButton, recordFrame));
    layers.push_back(placed(closeButton, layout.closeButton.frame));
    return view_kit::zstack(std::move(layers), view_kit::Alignment::topLeading())
        .frame(layout.size.width, layout.size.height, view_kit::Alignment::topLeading())
        .accessibilityElement(view_kit::AccessibilityChildren::contain)
        .accessibilityLabel(view.content().title)
        // The frames are final: nothing below mirrors them again.
        .environment([](view_kit::Environment& environment) {
            environment.layoutDirection = view_kit::LayoutDirection::leftToRight;
        });
}

}  // namespace

view_kit::Node detectedMeetingReminderNode(DetectedMeetingReminderView view) {
    return view_kit::component([view = std::move(view)](view_kit::Context& context) {
        // The direction must be read here, from the surrounding environment: bar sets left to
        // right for everything inside it. The layout mirrors its frames once for right to left,
        // and a second mirroring by the kit would undo that.
        const bool rightToLeft = context.environment().layoutDirection == view_kit::LayoutDirection::rightToLeft;
        // Laid out on each build of the component, since the text measurer comes with the context.
        return bar(view, view.layout(context.measurer(), rightToLeft));
    });
}

}  // namespace norvalis::app::meeting_detection
