/*
 * Measures and draws the upcoming recording reminder: a mark, title and optional copy on one side,
 * a record button group and a dismiss button on the other. The size functions add up by hand the
 * same widths that body() lays out, so the two must be changed together. A flag in view state says
 * whether the action menu should show. Changes to it reach the menu controller through onChange on
 * the button group, and the controller writes the flag back when the menu closes by itself.
 */
#include "norvalis/app/overlay/upcoming_reminder_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "norvalis/app/overlay/overlay_controls.hpp"
#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/overlay/reminder_action_menu.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay {

using view_kit::Color;
using view_kit::Context;
using view_kit::Node;
using view_kit::Shape;

namespace {

using ReminderFont = SharedRecordingOverlayFont;

// Kept in view state through a shared pointer, so body() can fill in the controller and raise the
// counter in place, without a state write.
struct ReminderMenuControllerSlot {
    std::shared_ptr<SharedReminderActionMenuController> controller;
    // Counts renders in which the menu was wanted but not open. The value only has to differ from
    // one render to the next.
    std::uint64_t pendingRenders = 0;
};

// Rounded up so that a reserved width is not a fraction short of the text.
double reminderTextWidth(const ports::TextMeasurer& measurer, const std::string& text, ReminderFont font) {
    return std::ceil(measurer.width(text, textStyle(font)));
}

view_kit::Font reminderFont(ReminderFont font) {
    const auto style = textStyle(font);
    return view_kit::Font::system(style.pointSize, style.weight);
}

// Everything of the floating width but the title and the outer spacing.
double reminderChromeAndCopy(const SharedUpcomingRecordingReminderContent& content,
                             const ports::TextMeasurer& measurer) {
    double buttons = content.primaryButtonLayoutWidth(measurer);
    // The chevron is 26 wide and sits flush against the record button, so no spacing is added.
    if (content.canPerformPrimaryAction && content.showsMeetingActions) buttons += 26;
    // The extra 4 is the gap between the record group and the dismiss button, which exists only
    // when there is a group.
    const double chrome = buttons > 0 ? buttons + 54 : 50;
    // The added 4 matches the spacing between title and copy in body().
    const double copy =
        content.secondaryCopy ? reminderTextWidth(measurer, *content.secondaryCopy, ReminderFont::copy) + 4 : 0;
    return reminderTextWidth(measurer, content.title, ReminderFont::title) + chrome + copy;
}

}  // namespace

// Used for both the size estimate and the button's real frame. For a label 60 wide it gives 72
// next to a chevron; without one it gives 76, or primaryButtonWidth if that is larger. Zero means
// there is no button.
double SharedUpcomingRecordingReminderContent::primaryButtonLayoutWidth(const ports::TextMeasurer& measurer) const {
    if (!canPerformPrimaryAction) return 0;
    const double w = reminderTextWidth(measurer, primaryButtonTitle, ReminderFont::button);
    if (showsMeetingActions) return w + 12;
    return std::max(primaryButtonWidth, w + 16);
}

view_kit::Size SharedUpcomingRecordingReminderContent::floatingSize(const ports::TextMeasurer& measurer) const {
    // Without a button, 50 + 18 + 8 = 76 covers the mark (18), two gaps of 8, the dismiss button
    // (24) and the row padding of 12 and 6. With a button, the 4 gap makes it 80, plus the group's
    // own width.
    double width = reminderChromeAndCopy(*this, measurer) + 18 + 8;
    // Only the meetingTitle policy is capped. Past the cap the title gives way, since the copy is
    // laid out at its full width.
    if (widthPolicy == WidthPolicy::meetingTitle) width = std::min(width, sharedUpcomingReminderMaximumFloatingWidth);
    return {width, 36};
}

// Takes the same text and button widths as floatingSize(), but adds a smaller margin and applies
// no cap.
double SharedUpcomingRecordingReminderContent::notchContentWidth(const ports::TextMeasurer& measurer) const {
    return reminderChromeAndCopy(*this, measurer) + 6;
}

Node SharedUpcomingRecordingReminderView::body() const {
    // The component closure owns this copy, so it does not depend on the view object that body()
    // was called on.
    const SharedUpcomingRecordingReminderView view = *this;
    return view_kit::component([view](Context& context) {
        const auto& content = view.content;
        const auto showsMenu = context.state<bool>("showsActionMenu", false);
        const auto hosting = context.environment().get<SharedReminderActionMenuHostingKey>();
        // One controller for the life of this view's identity, made the first
        // time the view is drawn where a menu can open.
        const auto slot = context
                              .state<std::shared_ptr<ReminderMenuControllerSlot>>(
                                  "menuController", std::make_shared<ReminderMenuControllerSlot>())
                              .get();
        // Without hosting or a desktop the controller stays null, and the reminder is drawn with
        // its buttons but opens no menu. A later render can still create it.
        if (!slot->controller && hosting && hosting->desktop) {
            slot->controller = std::make_shared<SharedReminderActionMenuController>(hosting->desktop);
        }
        const auto controller = slot->controller;

        const Node mark =
            SharedRecordingBlossomButton{
                view_kit::glyph("TavlinLogo", 18, ports::FontWeight::regular, Color::white()).frame(18, 18)}
                .body();
        std::vector<Node> texts;
        texts.push_back(view_kit::singleLineText(content.title, reminderFont(ReminderFont::title), Color::white()));
        if (content.secondaryCopy) {
            // Whole at its own width: the title is the one cut off.
            texts.push_back(
                view_kit::singleLineText(*content.secondaryCopy, reminderFont(ReminderFont::copy), Color::white(0.5))
                    .fixedSize(true, false)
                    .layoutPriority(1)
                    .transition(Node::Transition::opacity()));
        }
        // Takes all the width left over, which pushes the buttons to the far edge.
        const Node leading =
            view_kit::hstack({mark, view_kit::hstack(std::move(texts), 4, view_kit::VerticalAlignment::center)}, 8,
                             view_kit::VerticalAlignment::center)
                .frame(Node::FlexibleFrame{std::nullopt, view_kit::infinity, std::nullopt, std::nullopt,
                                           view_kit::Alignment::leading()});

        std::vector<Node> buttons;
        // Also decides the onChange value at the end, so the menu is allowed only while its
        // chevron is drawn.
        const bool groupHasChevron = content.canPerformPrimaryAction && content.showsMeetingActions;
        if (content.canPerformPrimaryAction) {
            using Appearance = SharedRecordingOverlayTextButtonStyle::Appearance;
            std::vector<Node> group;
            // The callback is copied into the action and tested on each press, so a reminder
            // without one still shows a working layout.
            group.push_back(view_kit::button(view_kit::text(content.primaryButtonTitle,
                                                            reminderFont(ReminderFont::button), Color::black())
                                                 .frame(content.primaryButtonLayoutWidth(context.measurer()), 26),
                                             [action = view.onRecordNow] {
                                                 if (action) action();
                                             })
                                .buttonStyle(SharedRecordingOverlayTextButtonStyle{Appearance::primary,
                                                                                   content.showsMeetingActions})
                                .accessibilityIdentifier("reminder-record-button")
                                .accessibilityLabel(content.recordButtonAccessibilityLabel)
                                .help(content.recordButtonAccessibilityLabel));
            if (content.showsMeetingActions) {
                // This only flips the flag. Opening and closing follow from the changed menuState
                // on the next render, and the arrow's direction comes from the same flag.
                group.push_back(
                    view_kit::button(view_kit::glyph(showsMenu.get() ? "chevron.up" : "chevron.down", 10,
                                                     ports::FontWeight::medium, Color::black())
                                         .frame(26, 26)
                                         .contentShape(Shape::rectangle()),
                                     [showsMenu] { showsMenu.set(!showsMenu.get()); })
                        .buttonStyle(SharedRecordingOverlayTextButtonStyle{Appearance::primary, true})
                        .accessibilityIdentifier("reminder-actions-menu")
                        .accessibilityLabel(support::norvalis_l10n::string("meeting.more_actions_accessibility")));
            }
            // The anchor has the group's frame, so the menu is placed against it.
            const Node anchor = view_kit::fill(Shape::rectangle(), Color::clear())
                                    .allowsHitTesting(false)
                                    .id(reminderActionsAnchorIdentity);
            // With no spacing, the white background and the rounded clip make the two buttons look
            // like one. The clear anchor lies in that background, so it spans both.
            Node recordGroup =
                view_kit::hstack(std::move(group), 0, view_kit::VerticalAlignment::center)
                    .background(view_kit::zstack({view_kit::fill(Shape::rectangle(), Color::white()), anchor}))
                    .clipShape(Shape::roundedRectangle(8, true));
            if (controller && hosting) {
                // Reads and writes go through the state handle, so update() sees the flag as it is
                // when it runs, not as it was when this view was drawn.
                SharedReminderActionMenuAnchor bridge{[showsMenu] { return showsMenu.get(); },
                                                      [showsMenu](bool value) { showsMenu.set(value); },
                                                      view.onJoinOnly, view.onTakeNotesOnly};
                // While the flag is set but nothing could open (the anchor was in
                // no window), every render tries again.
                std::string menuState = "closed";
                if (showsMenu.get()) {
                    // onChange acts on a changed value, so a fixed "pending" would try just once.
                    // With the counter the values run pending-1, pending-2 and so on until the
                    // controller reports open; clearing the flag then gives "closed", which leads
                    // to a dismiss.
                    menuState = controller->isOpen() ? "open" : "pending-" + std::to_string(++slot->pendingRenders);
                }
                // The shared controller and anchor are captured by value, so they are still there
                // when the change is delivered.
                recordGroup = recordGroup.onChange(menuState, [bridge, controller, anchorView = hosting->anchor] {
                    bridge.update(*controller, anchorView);
                });
            }
            buttons.push_back(std::move(recordGroup));
        }
        // Drawn in every case, so the reminder can be dismissed even when there is no record
        // action.
        buttons.push_back(view_kit::button(view_kit::glyph("xmark", 11, ports::FontWeight::medium, Color::white())
                                               .offset(0, content.canPerformPrimaryAction ? 0 : 1)
                                               .frame(24, 24),
                                           [action = view.onDismiss] {
                                               if (action) action();
                                           })
                              .buttonStyle(SharedRecordingOverlayIconButtonStyle{})
                              .accessibilityIdentifier("reminder-dismiss-button")
                              .accessibilityLabel(support::norvalis_l10n::string("reminder.dismiss_upcoming_recording"))
                              .help(support::norvalis_l10n::string("reminder.dismiss_upcoming_recording")));

        const Node row =
            view_kit::hstack({leading, view_kit::hstack(std::move(buttons), 4, view_kit::VerticalAlignment::center)}, 8,
                             view_kit::VerticalAlignment::center)
                .padding(view_kit::EdgeInsets{0, 12, 0, 6})
                .frame(std::nullopt, 34);

        // Captured by value for the environment below, as the menu does for its own panel.
        const std::string locale = support::norvalis_l10n::resolvedLanguage();
        const auto direction = support::norvalis_l10n::isRightToLeft() ? view_kit::LayoutDirection::rightToLeft
                                                                       : view_kit::LayoutDirection::leftToRight;
        return row.padding(view_kit::EdgeInsets{1, 0, 0, 0})
            .frame(Node::FlexibleFrame{std::nullopt, view_kit::infinity, std::nullopt, view_kit::infinity,
                                       view_kit::Alignment::topLeading()})
            .clipShape(Shape::rectangle())
            .accessibilityElement(view_kit::AccessibilityChildren::contain)
            .accessibilityLabel(support::norvalis_l10n::string("reminder.upcoming_recording_notification_label"))
            .environment([locale, direction](view_kit::Environment& environment) {
                environment.locale = locale;
                environment.layoutDirection = direction;
            })
            .help(support::norvalis_l10n::string("reminder.upcoming_recording_notification_help"))
            // Losing the chevron closes the menu.
            .onChange(groupHasChevron ? "menu-allowed" : "menu-gone", [showsMenu, groupHasChevron, controller] {
                // This sits on the outer row because the group, and its own onChange with it, is
                // not built when the record action goes away. Only the change to "menu-gone" does
                // anything.
                if (groupHasChevron) return;
                // Closed without notifying the owner; the flag is cleared right below instead.
                // That also covers a menu that was wanted but had not opened, which would
                // otherwise appear once the chevron came back.
                if (controller) controller->dismiss(false);
                if (showsMenu.get()) showsMenu.set(false);
            });
    });
}

}  // namespace norvalis::app::overlay
