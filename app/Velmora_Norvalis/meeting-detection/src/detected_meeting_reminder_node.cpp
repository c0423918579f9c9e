// The detected-meeting prompt's layout record drawn as a view kit tree.

#include <utility>

#include "norvalis/app/meeting_detection/detected_meeting_reminder_view.hpp"
#include "norvalis/app/overlay/overlay_controls.hpp"

namespace norvalis::app::meeting_detection {

namespace {

using viewkit::Node;
using viewkit::Shape;

// `content` at `frame`'s place in a top-left stack of the bar's size.
Node placed(Node content, const viewkit::Rect& frame) {
    // The size is fixed before the padding, so the insets push the sized node away from the
    // stack's top-left corner. A frame at x 12, y 8 becomes a top inset of 8 and a leading inset
    // of 12.
    return content.frame(frame.width, frame.height).padding(viewkit::EdgeInsets{frame.y, frame.x, 0, 0});
}

// Text wider or taller than its measured frame is cut at the frame's edge rather than running into
// the neighbouring layer.
Node label(const DetectedMeetingReminderLayout::Text& text) {
    return viewkit::text(text.text, viewkit::Font::system(text.style.pointSize, text.style.weight), text.color)
        .frame(text.frame.width, text.frame.height, viewkit::Alignment::leading())
        .clipShape(Shape::rectangle());
}

Node bar(const DetectedMeetingReminderView& view, const DetectedMeetingReminderLayout& layout) {
    using Appearance = overlay::SharedRecordingOverlayTextButtonStyle::Appearance;
    // The actions copy the view because they outlive this call. The layout is only borrowed here
    // and must not be captured by them.
    const auto record = [view] { view.pressRecord(); };
    const auto dismiss = [view] { view.pressDismiss(); };
    const viewkit::Rect& recordFrame = layout.recordButton.frame;
    // The label sits inside the button at its own offset.
    const viewkit::Rect labelInButton{layout.recordLabel.frame.x - recordFrame.x,
                                      layout.recordLabel.frame.y - recordFrame.y, layout.recordLabel.frame.width,
                                      layout.recordLabel.frame.height};
    // Layout frames are in the bar's coordinates, but this label is nested in the button, so it
    // uses the difference: with a button at x 200 and a label at x 212, the label is placed 12
    // points in.
    const Node recordLabel =
        viewkit::zstack({placed(label(layout.recordLabel), labelInButton)}, viewkit::Alignment::topLeading())
            .frame(recordFrame.width, recordFrame.height, viewkit::Alignment::topLeading());
    const Node recordButton = viewkit::button(recordLabel, record)
                                  .buttonStyle(overlay::SharedRecordingOverlayTextButtonStyle{Appearance::primary, false})
                                  .accessibilityIdentifier(layout.recordButton.accessibilityIdentifier)
                                  .accessibilityLabel(layout.recordButton.accessibilityLabel)
                                  .background(viewkit::fill(Shape::rectangle(), viewkit::Color::white()))
                                  .clipShape(Shape::roundedRectangle(8, true));
    // The content shape makes the whole button frame respond to clicks, not just the strokes of
    // the symbol.
    const Node closeButton =
        viewkit::button(viewkit::glyph(layout.closeSymbol, layout.closeSymbolStyle.pointSize,
                                       layout.closeSymbolStyle.weight, layout.closeSymbolColor)
                            .frame(layout.closeButton.frame.width, layout.closeButton.frame.height)
                            .contentShape(Shape::rectangle()),
                        dismiss)
            .buttonStyle(overlay::SharedRecordingOverlayIconButtonStyle{})
            .accessibilityIdentifier(layout.closeButton.accessibilityIdentifier)
            .accessibilityLabel(layout.closeButton.accessibilityLabel);
    // Hidden from assistive tools, as the logo carries no information of its own and the bar is
    // labelled with the title.
    const Node logo = viewkit::glyph(layout.logoImage, layout.logoFrame.height, ports::FontWeight::regular,
                                     viewkit::Color::white())
                          .accessibilityHidden(true);

    // Later layers draw over earlier ones, so the background has to be pushed first and the
    // buttons after it.
    std::vector<Node> layers;
    layers.push_back(viewkit::fill(Shape::roundedRectangle(layout.cornerRadius, true), layout.background)
                         .frame(layout.size.width, layout.size.height));
    layers.push_back(placed(logo, layout.logoFrame));
    layers.push_back(placed(label(layout.title), layout.title.frame));
    layers.push_back(placed(label(layout.provider), layout.provider.frame));
    layers.push_back(placed(recordButton, recordFrame));
    layers.push_back(placed(closeButton, layout.closeButton.frame));
    return viewkit::zstack(std::move(layers), viewkit::Alignment::topLeading())
        .frame(layout.size.width, layout.size.height, viewkit::Alignment::topLeading())
        .accessibilityElement(viewkit::AccessibilityChildren::contain)
        .accessibilityLabel(view.content().title)
        // The frames are final: nothing below mirrors them again.
        .environment([](viewkit::Environment& environment) {
            // Under an inherited right-to-left direction the leading insets and alignments would
            // flip again, although the layout was already computed for that direction.
            environment.layoutDirection = viewkit::LayoutDirection::leftToRight;
        });
}

}  // namespace

// The component owns the view and lays it out when it is built, since text measurement and
// direction come from the context.
viewkit::Node detectedMeetingReminderNode(DetectedMeetingReminderView view) {
    return viewkit::component([view = std::move(view)](viewkit::Context& context) {
        // Read from the surrounding environment, before the bar overrides the direction for its
        // own subtree.
        const bool rightToLeft = context.environment().layoutDirection == viewkit::LayoutDirection::rightToLeft;
        return bar(view, view.layout(context.measurer(), rightToLeft));
    });
}

}  // namespace norvalis::app::meeting_detection
