#pragma once

// The reminder's drop-down of meeting actions: join only, and take notes
// only. It opens from the chevron beside the record button as a child panel
// of the overlay panel ("reminder-actions-dropdown"), so it may reach beyond
// the pill, and it can take the key status without activating anything.
//
// Placement (screen points, y up): the menu's right edge on the anchor's
// right edge, its top 4 points below the anchor; when that would leave the
// visible frame at the bottom, its bottom 4 points above the anchor's top;
// then pushed back inside the visible frame of the parent's screen (none:
// unclamped). It is at least as wide as the anchor, which is the record
// group of the reminder.
//
// Closing notifies the owner (which clears its open flag) on: Escape (key
// code 53, swallowed), a mouse-down in this application outside the menu
// and outside the anchor, any mouse-down in another application, the parent
// no longer visible or closing, the application resigning active, and a
// chosen row (closed before the row's action runs). A click on the anchor is
// never an outside click: the chevron's own toggle closes the menu, and
// closing twice is harmless (the owner hears of a close at most once).
// Closing removes every monitor and observer, drops the panel and, when the
// menu was key, gives the key status back to the window that had it.
//
// Keys. The menu is the key window while open; the controller's local
// monitor hands it the key presses it sees. On open the join row holds the
// focus without a highlight; Return runs the focused row (join when none);
// Tab turns keyboard navigation on, moves the focus to the other row and is
// left unhandled; the first
// up or down arrow focuses take-notes or join, later arrows toggle; other
// keys change nothing. Key codes are the desktop's virtual key codes the
// event monitors report.
//
// An anchor in no window opens nothing; the reminder view keeps its open
// flag and tries again at each render until the menu opens or the flag is
// cleared. Everything here is main thread only. Handlers of monitors and observers
// hold the controller weakly and do nothing once it is gone; releasing the
// controller closes an open menu without notifying the owner.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/ports/overlay_window_server.hpp"
#include "norvalis/app/ports/overlay_workspace_notifications.hpp"
#include "norvalis/app/ports/pointer_and_event_monitors.hpp"
#include "norvalis/app/ports/screen_environment.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/view_kit/host.hpp"
#include "norvalis/app/view_kit/node.hpp"

namespace norvalis::app::overlay {

inline constexpr const char* reminderActionsDropdownIdentifier = "reminder-actions-dropdown";
// The identity of the anchor node in the reminder's tree.
inline constexpr const char* reminderActionsAnchorIdentity = "reminder-actions-anchor";

namespace reminder_menu_keys {
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t leftArrow = 123;
inline constexpr std::uint16_t rightArrow = 124;
inline constexpr std::uint16_t downArrow = 125;
inline constexpr std::uint16_t upArrow = 126;
}  // namespace reminder_menu_keys

// The menu's focus: 0 the join row, 1 the take-notes row.
struct SharedReminderActionMenuFocus {
    std::optional<int> focusedAction;
    bool usesKeyboardNavigation = false;
    friend bool operator==(const SharedReminderActionMenuFocus&, const SharedReminderActionMenuFocus&) = default;
};

struct SharedReminderActionRowStyle {
    bool isFocused = false;
    view_kit::Node operator()(const view_kit::ButtonConfiguration& configuration, view_kit::Context& context) const;
};

struct SharedReminderActionMenuView {
    std::function<void()> onJoin;
    std::function<void()> onTakeNotes;
    // Shared with the panel's owner, which hands key presses to `handleKey`.
    std::shared_ptr<SharedReminderActionMenuFocus> focus = std::make_shared<SharedReminderActionMenuFocus>();

    // The content coming on screen: the join row takes the focus.
    void appear() const;
    // Answers whether the key press was handled (Tab never is).
    bool handleKey(std::uint16_t keyCode) const;
    view_kit::Node body() const;
    // The size the content takes: the wider row label with its paddings,
    // two 30-point rows 2 apart, 4 around.
    static view_kit::Size fittingSize(const ports::TextMeasurer& measurer);
};

// What the menu needs of the view its anchor is drawn in.
class SharedReminderActionMenuAnchorView {
public:
    virtual ~SharedReminderActionMenuAnchorView() = default;
    // The panel the anchor is drawn in; none while it is in no window.
    virtual ports::OverlayPanel* window() const = 0;
    // The anchor's rectangle in its window (points, y down from the top left).
    virtual std::optional<view_kit::Rect> boundsInWindow() const = 0;
    // Moves, resizes, visibility changes and the close of that window.
    virtual std::uint64_t addWindowObserver(std::function<void(ports::OverlayWindowEvent)> observer) = 0;
    virtual void removeWindowObserver(std::uint64_t token) = 0;
};

// The anchor of a reminder hosted in a panel: the node with the anchor
// identity in the host's current tree. It takes the panel's event handler
// and passes every event on to `previous` (the panel owner's handler), then
// to the observers.
class SharedReminderPanelAnchor final : public SharedReminderActionMenuAnchorView {
public:
    SharedReminderPanelAnchor(ports::OverlayPanel& panel, std::function<const view_kit::ViewNode*()> tree,
                              std::function<void(ports::OverlayWindowEvent)> previous = {});
    ~SharedReminderPanelAnchor() override;

    ports::OverlayPanel* window() const override;
    std::optional<view_kit::Rect> boundsInWindow() const override;
    std::uint64_t addWindowObserver(std::function<void(ports::OverlayWindowEvent)> observer) override;
    void removeWindowObserver(std::uint64_t token) override;

    // The owner drops the panel: call first, the anchor is then in no window.
    void detach();
    // The reminder is hosted in a panel again (its handler is taken as above).
    void attach(ports::OverlayPanel& panel);

private:
    struct Observers;
    void takeEvents(ports::OverlayPanel& panel);

    ports::OverlayPanel* panel_;
    std::function<void(ports::OverlayWindowEvent)> previous_;
    std::function<const view_kit::ViewNode*()> tree_;
    std::shared_ptr<Observers> observers_;
};

// The anchor's rectangle in a rendered reminder tree.
std::optional<view_kit::Rect> reminderActionMenuAnchorFrame(const view_kit::ViewNode& tree);

// The desktop the menu opens on. The references outlive every controller.
struct SharedReminderActionMenuDesktop {
    ports::OverlayWindowServer& windowServer;
    ports::PointerAndEventMonitors& monitors;
    ports::WorkspaceNotifications& workspace;
    const ports::ScreenEnvironment& screens;
    const ports::TextMeasurer& measurer;
    // Shows the menu's tree in its panel (the Qt window server's content);
    // none draws nothing, as in tests on the fake window server.
    std::function<void(ports::OverlayPanel&, std::function<view_kit::Node()>)> hostContent;
    // The tree a panel's display rendered last (none while it has drawn
    // nothing): where the anchor of a reminder hosted in that panel is found.
    std::function<const view_kit::ViewNode*(ports::WindowNumber)> renderedTree;
};

class SharedReminderActionMenuController final
    : public ports::OverlayPanelPolicy,
      public std::enable_shared_from_this<SharedReminderActionMenuController> {
public:
    explicit SharedReminderActionMenuController(std::shared_ptr<const SharedReminderActionMenuDesktop> desktop);
    ~SharedReminderActionMenuController() override;
    SharedReminderActionMenuController(const SharedReminderActionMenuController&) = delete;
    SharedReminderActionMenuController& operator=(const SharedReminderActionMenuController&) = delete;

    // Opens the menu against the anchor, or only re-places it when open (the
    // rows keep their actions); `onDismiss` replaces the previous handler.
    void present(const std::shared_ptr<SharedReminderActionMenuAnchorView>& anchor, std::function<void()> onDismiss,
                 std::function<void()> onJoin, std::function<void()> onTakeNotes);
    void dismiss(bool notifyOwner);
    void position();
    // Answers true to swallow the event.
    bool handleLocalEvent(const ports::MonitoredEvent& event);
    bool anchorContainsMouse() const;

    bool isOpen() const { return panel_ != nullptr; }
    ports::OverlayPanel* panel() const { return panel_.get(); }
    const std::optional<SharedReminderActionMenuView>& menu() const { return menu_; }

    bool canBecomeKeyWindow() const override { return true; }
    bool canBecomeMainWindow() const override { return false; }
    ports::ScreenRect constrainFrame(ports::ScreenRect proposed,
                                     const std::optional<ports::ScreenDescription>& screen) const override;

private:
    std::optional<ports::ScreenRect> anchorOnScreen() const;
    ports::OverlayPanel* liveParent() const;
    void redrawMenu();

    std::shared_ptr<const SharedReminderActionMenuDesktop> desktop_;
    std::unique_ptr<ports::OverlayPanel> panel_;
    std::weak_ptr<SharedReminderActionMenuAnchorView> anchor_;
    ports::OverlayPanel* parent_ = nullptr;
    // Our windows know only whether they are key: the previous key window
    // can be the parent alone.
    bool parentWasKey_ = false;
    std::function<void()> onDismiss_;
    std::optional<ports::EventMonitorToken> localMonitor_;
    std::optional<ports::EventMonitorToken> globalMonitor_;
    std::optional<std::uint64_t> windowObserver_;
    std::optional<ports::WorkspaceObserverToken> workspaceObserver_;
    std::optional<SharedReminderActionMenuView> menu_;
};

// The bridge between the reminder view and the controller: while
// `isPresented` is true it presents the menu against the anchor, with an
// `onDismiss` that writes false; when false it closes without notifying.
struct SharedReminderActionMenuAnchor {
    std::function<bool()> isPresented;
    std::function<void(bool)> setPresented;
    std::function<void()> onJoin;
    std::function<void()> onTakeNotes;

    void update(SharedReminderActionMenuController& controller,
                const std::shared_ptr<SharedReminderActionMenuAnchorView>& anchor) const;
};

// What a view hosting the reminder gives the menu: the desktop and the anchor
// view of its panel. Absent (a view drawn without a panel), the chevron only
// flips its own flag.
struct SharedReminderActionMenuHosting {
    std::shared_ptr<const SharedReminderActionMenuDesktop> desktop;
    std::shared_ptr<SharedReminderActionMenuAnchorView> anchor;
};

struct SharedReminderActionMenuHostingKey {
    using Value = std::shared_ptr<SharedReminderActionMenuHosting>;
    static Value defaultValue() { return nullptr; }
};

}  // namespace norvalis::app::overlay
