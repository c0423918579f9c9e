/*
 * Opens, places and closes a small two-row menu panel attached to a parent overlay panel. The
 * anchor supplies the parent window and the frame to hang from, and passes window events on to
 * observers. The controller turns those into a child panel, event monitors and a redraw after each
 * key press. Every way of closing the menu goes through dismiss(), apart from the destructor,
 * which does its own teardown. Rows, keyboard focus and sizing live in the menu view, whose copies
 * reach the same focus state through a pointer.
 */
#include "norvalis/app/overlay/reminder_action_menu.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay {

using view_kit::Color;
using view_kit::Context;
using view_kit::Node;
using view_kit::Shape;

namespace {

// Also the distance kept when the menu flips above the anchor.
constexpr double menuGap = 4;
// Row height, spacing and the paddings are used both to draw the menu and in fittingSize(), so a
// change here keeps the panel and its content in step.
constexpr double rowHeight = 30;
constexpr double rowSpacing = 2;
constexpr double rowPadding = 8;
constexpr double menuPadding = 4;

struct MenuRow {
    const char* key;
    const char* identifier;
};
// The order matters: body() gives row 0 onJoin and row 1 onTakeNotes, and handleKey() uses the
// same indices for the focused row.
constexpr MenuRow menuRows[] = {{"meeting.join_only_action", "reminder-join-only"},
                                {"meeting_detection.take_notes", "reminder-take-notes-only"}};

view_kit::LayoutDirection menuDirection() {
    return support::norvalis_l10n::isRightToLeft() ? view_kit::LayoutDirection::rightToLeft
                                                   : view_kit::LayoutDirection::leftToRight;
}

// All four edges count as inside, so a point on the border shared by two screens matches whichever
// is tested first.
bool containsPoint(const ports::ScreenRect& rect, ports::ScreenPoint point) {
    return point.x >= rect.x && point.x <= rect.x + rect.width && point.y >= rect.y && point.y <= rect.y + rect.height;
}

// The screen holding the centre of the frame, else the one it overlaps most.
std::optional<ports::ScreenDescription> screenOf(const ports::ScreenEnvironment& screens,
                                                 const ports::ScreenRect& frame) {
    const auto all = screens.screens();
    const ports::ScreenPoint centre{frame.x + frame.width / 2, frame.y + frame.height / 2};
    for (const auto& screen : all) {
        if (containsPoint(screen.frame, centre)) return screen;
    }
    std::optional<ports::ScreenDescription> best;
    double bestArea = 0;
    // Reached only when no screen holds the centre. Equal overlaps keep the earlier screen, and a
    // frame that touches none gives no result.
    for (const auto& screen : all) {
        const double w =
            std::min(frame.x + frame.width, screen.frame.x + screen.frame.width) - std::max(frame.x, screen.frame.x);
        const double h =
            std::min(frame.y + frame.height, screen.frame.y + screen.frame.height) - std::max(frame.y, screen.frame.y);
        // Both sides must be positive before multiplying: a screen that misses on both axes, say w
        // = -10 and h = -20, would otherwise count as an area of 200.
        if (w > 0 && h > 0 && w * h > bestArea) {
            bestArea = w * h;
            best = screen;
        }
    }
    return best;
}

}  // namespace

// Row style and menu view.

Node SharedReminderActionRowStyle::operator()(const view_kit::ButtonConfiguration& configuration,
                                              Context& context) const {
    const auto hovered = context.state<bool>("isHovered", false);
    double opacity = 0;
    // Pressed wins over hover and focus. Hover and keyboard focus share one shade, so a row that
    // is both looks no different from a row that is one of them.
    if (configuration.isPressed) {
        opacity = 0.12;
    } else if (hovered.get() || isFocused) {
        opacity = 0.06;
    }
    return configuration.label.padding(view_kit::EdgeInsets{0, rowPadding, 0, rowPadding})
        .frame(Node::FlexibleFrame{std::nullopt, view_kit::infinity, std::nullopt, std::nullopt,
                                   view_kit::Alignment::leading()})
        .frame(std::nullopt, rowHeight)
        .contentShape(Shape::rectangle())
        .background(view_kit::fill(Shape::roundedRectangle(4, true), Color::black(opacity)))
        .onHover([hovered](bool inside) { hovered.set(inside); });
}

// Starts on the join row, so Return works at once. The highlight stays hidden until
// usesKeyboardNavigation is set.
void SharedReminderActionMenuView::appear() const { focus->focusedAction = 0; }

// Returns true when the key was used up here. The callbacks may close the menu, so the caller runs
// this on a copy of the view.
bool SharedReminderActionMenuView::handleKey(std::uint16_t keyCode) const {
    switch (keyCode) {
        case reminder_menu_keys::returnKey:
            // Any value other than 1, an empty focus included, means join. Return counts as
            // handled even if the callback is empty.
            if (focus->focusedAction == 1) {
                if (onTakeNotes) onTakeNotes();
            } else if (onJoin) {
                onJoin();
            }
            return true;
        case reminder_menu_keys::tab:
            // Left unhandled; the focus moves to the other row as a focus chain
            // of two would move it, and the highlight turns on.
            focus->usesKeyboardNavigation = true;
            // An empty focus stays empty. From the initial row 0, the first Tab lands on row 1.
            if (focus->focusedAction) focus->focusedAction = *focus->focusedAction == 0 ? 1 : 0;
            return false;
        case reminder_menu_keys::downArrow:
        case reminder_menu_keys::upArrow:
            // The first arrow shows the highlight at an end: down gives row 0, up gives row 1.
            // After that, or after a Tab, both arrows just swap the two rows, and an empty focus
            // becomes row 0.
            if (focus->usesKeyboardNavigation) {
                focus->focusedAction = focus->focusedAction == 0 ? 1 : 0;
            } else {
                focus->focusedAction = keyCode == reminder_menu_keys::downArrow ? 0 : 1;
            }
            focus->usesKeyboardNavigation = true;
            return true;
        default: return false;
    }
}

Node SharedReminderActionMenuView::body() const {
    const SharedReminderActionMenuView view = *this;
    std::vector<Node> rows;
    for (int index = 0; index < 2; ++index) {
        const auto& row = menuRows[index];
        // The focused row is passed to the style only during keyboard navigation, so a menu used
        // by mouse shows hover alone.
        const bool focused = view.focus->usesKeyboardNavigation && view.focus->focusedAction == index;
        // The button keeps its own copy of the callback, which stays valid if the action destroys
        // the controller's view while it runs.
        auto action = index == 0 ? view.onJoin : view.onTakeNotes;
        rows.push_back(
            view_kit::button(view_kit::text(support::norvalis_l10n::string(row.key),
                                            view_kit::Font{textStyle(SharedRecordingOverlayFont::button).pointSize,
                                                           textStyle(SharedRecordingOverlayFont::button).weight},
                                            Color::black()),
                             [action] {
                                 if (action) action();
                             })
                .buttonStyle(SharedReminderActionRowStyle{focused})
                .accessibilityIdentifier(row.identifier));
    }
    // Language and direction are read while the menu is built and captured by value, so the
    // panel's content carries its own settings instead of relying on those of the reminder.
    const std::string locale = support::norvalis_l10n::resolvedLanguage();
    const auto direction = menuDirection();
    return view_kit::vstack(std::move(rows), rowSpacing, view_kit::HorizontalAlignment::center)
        .environment([locale, direction](view_kit::Environment& environment) {
            environment.locale = locale;
            environment.layoutDirection = direction;
        })
        .padding(menuPadding)
        .background(view_kit::fill(Shape::roundedRectangle(8, true), Color::white()))
        .windowOutline(Shape::roundedRectangle(8, true));
}

// Width follows the longest label, rounded up so no fraction of a point is lost. With a widest
// label of 100 the result is 100 + 16 + 8 = 124 wide and 60 + 2 + 8 = 70 high.
view_kit::Size SharedReminderActionMenuView::fittingSize(const ports::TextMeasurer& measurer) {
    double widest = 0;
    for (const auto& row : menuRows) {
        widest = std::max(widest, std::ceil(measurer.width(support::norvalis_l10n::string(row.key),
                                                           textStyle(SharedRecordingOverlayFont::button))));
    }
    return {widest + 2 * rowPadding + 2 * menuPadding, 2 * rowHeight + rowSpacing + 2 * menuPadding};
}

// Anchor of a hosted reminder.

struct SharedReminderPanelAnchor::Observers {
    // Keyed by token in ascending order, so observers are called in the order they were added.
    std::map<std::uint64_t, std::function<void(ports::OverlayWindowEvent)>> observers;
    // Only ever counts up, so the token of a removed observer is not handed to a later one.
    std::uint64_t next = 1;
};

// The previous handler is kept because takeEvents() installs a new one on the panel; it is then
// called from inside the new one.
SharedReminderPanelAnchor::SharedReminderPanelAnchor(ports::OverlayPanel& panel,
                                                     std::function<const view_kit::ViewNode*()> tree,
                                                     std::function<void(ports::OverlayWindowEvent)> previous)
    : panel_(&panel),
      previous_(std::move(previous)),
      tree_(std::move(tree)),
      observers_(std::make_shared<Observers>()) {
    takeEvents(panel);
}

void SharedReminderPanelAnchor::takeEvents(ports::OverlayPanel& panel) {
    // The handler lives with the panel and may outlast the anchor. Holding the observers weakly
    // lets it go on serving the previous handler after the anchor is gone.
    std::weak_ptr<Observers> weak = observers_;
    panel.setEventHandler([weak, previous = previous_](ports::OverlayWindowEvent event) {
        if (previous) previous(event);
        const auto observers = weak.lock();
        if (!observers) return;
        // An observer may remove itself or others while it runs, as dismiss() does. Iterating over
        // a copy keeps the loop and the running function valid, and the lookup skips removed ones:
        // if observer 1 removes observer 2, 2 is not called for this event. Observers added
        // meanwhile wait for the next event.
        const auto copy = observers->observers;
        for (const auto& [token, observer] : copy) {
            if (observers->observers.contains(token)) observer(event);
        }
    });
}

SharedReminderPanelAnchor::~SharedReminderPanelAnchor() = default;

ports::OverlayPanel* SharedReminderPanelAnchor::window() const { return panel_; }

// Empty when there is no tree function, no tree yet, or no node in it with the anchor identity.
std::optional<view_kit::Rect> SharedReminderPanelAnchor::boundsInWindow() const {
    const auto* tree = tree_ ? tree_() : nullptr;
    return tree == nullptr ? std::nullopt : reminderActionMenuAnchorFrame(*tree);
}

std::uint64_t SharedReminderPanelAnchor::addWindowObserver(std::function<void(ports::OverlayWindowEvent)> observer) {
    const auto token = observers_->next++;
    observers_->observers.emplace(token, std::move(observer));
    return token;
}

void SharedReminderPanelAnchor::removeWindowObserver(std::uint64_t token) { observers_->observers.erase(token); }

// With no window, present() returns early and liveParent() gives null, so the controller stops
// using the old panel. Registered observers stay.
void SharedReminderPanelAnchor::detach() { panel_ = nullptr; }

// Observers carry over to the new panel, and its events also pass through the previous handler
// given at construction.
void SharedReminderPanelAnchor::attach(ports::OverlayPanel& panel) {
    panel_ = &panel;
    takeEvents(panel);
}

// Finds the clear shape that the reminder view tags with this identity behind its record button
// group; its frame is the one the menu is aligned to.
std::optional<view_kit::Rect> reminderActionMenuAnchorFrame(const view_kit::ViewNode& tree) {
    const auto* node = tree.find([](const view_kit::ViewNode& candidate) {
        const auto* identity = candidate.as<Node::Identity>();
        return identity != nullptr && identity->id == reminderActionsAnchorIdentity;
    });
    if (node == nullptr) return std::nullopt;
    return node->frame;
}

// Controller.

SharedReminderActionMenuController::SharedReminderActionMenuController(
    std::shared_ptr<const SharedReminderActionMenuDesktop> desktop)
    : desktop_(std::move(desktop)) {}

// The owner's onDismiss is not called from here, unlike in dismiss(true).
SharedReminderActionMenuController::~SharedReminderActionMenuController() {
    // Nothing may outlive the controller: a monitor left behind would hold
    // the desktop's events for a menu that no longer exists.
    if (localMonitor_) desktop_->monitors.removeMonitor(*localMonitor_);
    if (globalMonitor_) desktop_->monitors.removeMonitor(*globalMonitor_);
    if (workspaceObserver_) desktop_->workspace.removeObserver(*workspaceObserver_);
    if (windowObserver_) {
        if (auto anchor = anchor_.lock()) anchor->removeWindowObserver(*windowObserver_);
    }
    if (panel_) {
        if (auto* parent = liveParent()) parent->removeChildWindow(*panel_);
        panel_->orderOut();
        panel_->close();
    }
}

// The proposed frame is accepted unchanged, because position() does the fitting to the screen
// itself.
ports::ScreenRect SharedReminderActionMenuController::constrainFrame(
    ports::ScreenRect proposed, const std::optional<ports::ScreenDescription>&) const {
    return proposed;
}

// Opens the menu, or moves it if it is already open. The controller must be owned by a shared_ptr,
// since every callback set up here reaches it through weak_from_this().
void SharedReminderActionMenuController::present(const std::shared_ptr<SharedReminderActionMenuAnchorView>& anchor,
                                                 std::function<void()> onDismiss, std::function<void()> onJoin,
                                                 std::function<void()> onTakeNotes) {
    // Without a window nothing is changed, so the caller can simply try again on a later render.
    if (!anchor || anchor->window() == nullptr) return;
    ports::OverlayPanel& parent = *anchor->window();
    anchor_ = anchor;
    onDismiss_ = std::move(onDismiss);
    // An open menu keeps its panel, monitors and focus; only its place and the dismiss handler are
    // renewed.
    if (panel_) {
        position();
        return;
    }

    ports::OverlayPanelOptions options;
    options.nonActivating = true;
    options.clearBackground = true;
    options.hasShadow = true;
    options.level = 1000;
    panel_ = desktop_->windowServer.makePanel(options, *this);
    parent_ = &parent;

    // The controller stores these callbacks itself, so a strong pointer in them would form a cycle
    // and it would never be destroyed.
    std::weak_ptr<SharedReminderActionMenuController> weak = weak_from_this();
    SharedReminderActionMenuView view;
    view.onJoin = [weak, onJoin = std::move(onJoin)] {
        if (auto self = weak.lock()) {
            // The menu is closed and the owner told before the action runs, so the action finds
            // the menu gone. The locked pointer keeps the controller alive until the callback
            // ends.
            self->dismiss(true);
            if (onJoin) onJoin();
        }
    };
    view.onTakeNotes = [weak, onTakeNotes = std::move(onTakeNotes)] {
        if (auto self = weak.lock()) {
            self->dismiss(true);
            if (onTakeNotes) onTakeNotes();
        }
    };
    menu_ = view;
    menu_->appear();

    auto size = SharedReminderActionMenuView::fittingSize(desktop_->measurer);
    // The menu is at least as wide as its anchor: 124 grows to 150 under a group 150 wide.
    if (const auto bounds = anchor->boundsInWindow(); bounds && bounds->width > size.width) size.width = bounds->width;
    panel_->setContentSize(size.width, size.height);
    redrawMenu();

    // Must be read before makeKeyWindow() below takes the key status away; dismiss() uses it to
    // decide whether to give it back.
    parentWasKey_ = parent.isKeyWindow();
    parent.addChildWindow(*panel_, ports::ChildWindowOrder::above);
    // Comes after the content size is set, because the origin is worked out from the panel's own
    // size.
    position();
    panel_->makeKeyWindow();
    panel_->orderFrontRegardless();

    localMonitor_ =
        desktop_->monitors.addLocalMonitor(ports::localMonitorMask, [weak](const ports::MonitoredEvent& event) {
            const auto self = weak.lock();
            return self ? self->handleLocalEvent(event) : false;
        });
    // Any event from this monitor closes the menu, with no test of where it happened.
    globalMonitor_ =
        desktop_->monitors.addGlobalMonitor(ports::globalMonitorMask, [weak](const ports::MonitoredEvent&) {
            if (auto self = weak.lock()) self->dismiss(true);
        });
    // The menu follows its parent when that moves or resizes, and closes when the parent hides or
    // closes.
    windowObserver_ = anchor->addWindowObserver([weak](ports::OverlayWindowEvent event) {
        const auto self = weak.lock();
        if (!self) return;
        switch (event) {
            case ports::OverlayWindowEvent::moved:
            case ports::OverlayWindowEvent::resized: self->position(); break;
            case ports::OverlayWindowEvent::occlusionChanged:
                if (self->liveParent() == nullptr || !self->liveParent()->isVisible()) self->dismiss(true);
                break;
            case ports::OverlayWindowEvent::willClose: self->dismiss(true); break;
        }
    });
    workspaceObserver_ = desktop_->workspace.addObserver([weak](ports::OverlayWorkspaceNotification notification) {
        if (notification != ports::OverlayWorkspaceNotification::applicationResignedActive) return;
        if (auto self = weak.lock()) self->dismiss(true);
    });
}

// Repeated calls are harmless: each token, the panel and the handler are cleared as they are used.
// With notifyOwner false the handler is dropped without being called.
void SharedReminderActionMenuController::dismiss(bool notifyOwner) {
    if (localMonitor_) desktop_->monitors.removeMonitor(*localMonitor_);
    if (globalMonitor_) desktop_->monitors.removeMonitor(*globalMonitor_);
    localMonitor_.reset();
    globalMonitor_.reset();
    if (workspaceObserver_) desktop_->workspace.removeObserver(*workspaceObserver_);
    workspaceObserver_.reset();
    if (windowObserver_) {
        if (auto anchor = anchor_.lock()) anchor->removeWindowObserver(*windowObserver_);
    }
    windowObserver_.reset();

    if (panel_) {
        // Key status and the live parent are read first, as the steps below close the panel and
        // clear parent_.
        const bool wasKey = panel_->isKeyWindow();
        auto* parent = liveParent();
        // Moved out of the member before closing, so a nested call caused by the close finds no
        // panel and does not tear it down twice.
        auto panel = std::move(panel_);
        parent_ = nullptr;
        menu_.reset();
        if (parent != nullptr) parent->removeChildWindow(*panel);
        panel->orderOut();
        panel->close();
        // The parent may have closed meanwhile: give the key status back only
        // to a window that is still there and visible.
        if (wasKey && parentWasKey_ && parent != nullptr && parent->isVisible()) {
            parent->makeKeyWindow();
        }
    }
    parentWasKey_ = false;

    // Taken out before the call, so the handler runs at most once and may itself present or
    // dismiss.
    auto handler = std::move(onDismiss_);
    onDismiss_ = nullptr;
    if (notifyOwner && handler) handler();
}

ports::OverlayPanel* SharedReminderActionMenuController::liveParent() const {
    // The parent belongs to the anchor's owner: it is there only while the
    // anchor still names it.
    const auto anchor = anchor_.lock();
    // A detached anchor, or one attached to another panel, gives null, and the stored pointer is
    // compared but not dereferenced.
    return anchor && parent_ != nullptr && anchor->window() == parent_ ? parent_ : nullptr;
}

std::optional<ports::ScreenRect> SharedReminderActionMenuController::anchorOnScreen() const {
    const auto anchor = anchor_.lock();
    if (!anchor || anchor->window() == nullptr) return std::nullopt;
    const auto bounds = anchor->boundsInWindow();
    if (!bounds) return std::nullopt;
    // For a window at y 800 with height 36 and bounds at y 5 with height 26, the result is 800 +
    // 36 - 5 - 26 = 805, the lower edge of the anchor.
    const auto window = anchor->window()->frame();
    // Window content runs y down from the top; the screen y up from the bottom.
    return ports::ScreenRect{window.x + bounds->x, window.y + window.height - bounds->y - bounds->height, bounds->width,
                             bounds->height};
}

// Puts the menu below the anchor with right edges aligned. If the anchor cannot be found, the
// panel stays where it is.
void SharedReminderActionMenuController::position() {
    if (!panel_) return;
    const auto anchor = anchorOnScreen();
    if (!anchor) return;
    const auto size = panel_->frame();
    double x = anchor->x + anchor->width - size.width;
    double y = anchor->y - size.height - menuGap;
    const auto parent = anchor_.lock();
    if (const auto screen = screenOf(desktop_->screens, parent->window()->frame())) {
        const auto& v = screen->visibleFrame;
        // Kept within the visible frame; if the menu is wider than the screen, the left edge wins.
        x = std::max(v.x, std::min(v.x + v.width - size.width, x));
        // Flips above when there is no room below. For an anchor at y 50, height 26, and a menu 70
        // high, y is 50 - 70 - 4 = -24; with a visible frame starting at 0 it becomes 50 + 26 + 4
        // = 80.
        if (v.y > y) y = anchor->y + anchor->height + menuGap;
        y = std::max(v.y, std::min(v.y + v.height - size.height, y));
    }
    panel_->setFrameOrigin(x, y);
}

// True means the event was consumed. Only key presses can be; other events are passed on even when
// they close the menu.
bool SharedReminderActionMenuController::handleLocalEvent(const ports::MonitoredEvent& event) {
    if (!panel_) return false;
    if (event.kind == ports::MonitoredEventKind::keyDown) {
        if (event.keyCode == ports::escapeKeyCode) {
            dismiss(true);
            return true;
        }
        // The menu is the key window: its keys are its own. A row's action
        // may close the menu, so the view is kept for the call.
        if (!menu_ || !event.keyCode) return false;
        const auto menu = *menu_;
        const bool handled = menu.handleKey(*event.keyCode);
        // The action may have closed the menu, so the panel is checked again. Unhandled keys
        // redraw too, because Tab changes the highlight yet returns false.
        if (panel_) redrawMenu();
        return handled;
    }
    const bool inMenu = event.window && *event.window == panel_->windowNumber();
    // Events over the anchor are left to its buttons. Closing here on a chevron click would clear
    // the flag, and the click would then toggle it back on and reopen the menu.
    if (!inMenu && !anchorContainsMouse()) dismiss(true);
    return false;
}

bool SharedReminderActionMenuController::anchorContainsMouse() const {
    const auto anchor = anchorOnScreen();
    return anchor && containsPoint(*anchor, desktop_->monitors.mouseLocation());
}

void SharedReminderActionMenuController::redrawMenu() {
    if (!panel_ || !menu_ || !desktop_->hostContent) return;
    // The content closure owns a copy of the view, so it does not depend on menu_ still being set
    // when it is called.
    const auto menu = *menu_;
    desktop_->hostContent(*panel_, [menu] { return menu.body(); });
}

void SharedReminderActionMenuAnchor::update(SharedReminderActionMenuController& controller,
                                            const std::shared_ptr<SharedReminderActionMenuAnchorView>& anchor) const {
    // Turns the flag into a call. On closing, the owner is not notified because its flag is
    // already false; on opening, the dismiss handler writes false back so flag and menu agree.
    if (isPresented && isPresented()) {
        const auto write = setPresented;
        controller.present(
            anchor,
            [write] {
                if (write) write(false);
            },
            onJoin, onTakeNotes);
    } else {
        controller.dismiss(false);
    }
}

}  // namespace norvalis::app::overlay
