#pragma once

// The overlay's desktop ports on Qt (X11 through the xcb platform, or the
// offscreen platform in tests):
//
// - `QtOverlayWindowServer`: each panel is one `OverlayWindow` (the one
//   overlay window class: override-redirect, never focused by the window
//   manager). Its window number is the X11 window id. Frames are the ports'
//   y-up screen points, converted to X11's once, in the window. The level
//   and collection behaviour are recorded only. The panel shows the tree the
//   owner hosts in it (`setContent`), an empty one until then. Key status is
//   the panel's own flag: it is taken only when the policy allows, and then
//   the window asks the server for the input focus; a panel never takes the
//   focus of its own accord. `windowIsOnScreen` asks the X server over a
//   connection of its own (safe from any thread): viewable is on screen, any
//   other map state is off screen, and no connection or no such window is
//   unknown. Transient parents do nothing for windows that bypass the
//   window manager, so a panel keeps its child panels itself: directly above
//   or below it (restacked through the X server), moved with it by the same
//   offset, ordered out with it and back in with it.
// - `QtScreenEnvironment`: the `QScreen`s, primary first, in y-up points
//   from the bottom of the primary screen; no safe-area inset or top areas
//   (no Linux display reports a camera housing); the persistent identifier
//   is a name-based UUID (version 5, our own namespace) of the screen's
//   manufacturer, model and serial number, upper case, none when all three
//   are empty.
// - `QtWorkspaceNotifications`: screens added, removed, moved or resized and
//   a new primary screen, gathered into one `screenParameters` per
//   main-executor turn; the application becoming active or inactive. Wake,
//   workspace and screens-wake changes are not reported by Qt and never
//   arrive.
// - `QtPointerAndEventMonitors`: the cursor position; local monitors filter
//   the application's mouse presses and key presses (Return and Enter, Tab,
//   Escape and the arrows carry the desktop's virtual key codes 36, 48, 53
//   and 123-126; other keys none). X11 gives no application the clicks
//   meant for another without a grab, so while a global monitor exists the
//   pointer is grabbed on the root window with owner events: presses in our
//   windows go to them as before, any other press goes only to the global
//   monitors and not to the window under it (the click that closes a menu
//   is spent, as in every X11 menu). When another client holds the pointer
//   the grab is refused and global monitors are not called.
// - `QtApplicationVisibility`: never hidden; unhide does nothing.
// - `QtAccessibilityAnnouncer`: a name-change accessibility event on the
//   panel's root carrying the text (Qt 6.4 has no announcement event).
//
// Main thread only (but `windowIsOnScreen`); a QGuiApplication exists first
// and outlives them.

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/ports/accessibility_announcer.hpp"
#include "norvalis/app/ports/application_visibility.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/overlay_window_server.hpp"
#include "norvalis/app/ports/overlay_workspace_notifications.hpp"
#include "norvalis/app/ports/pointer_and_event_monitors.hpp"
#include "norvalis/app/ports/screen_environment.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/qt/overlay_window.hpp"
#include "norvalis/app/view_kit/node.hpp"

namespace norvalis::app::qt {

// y-up screen points of a rectangle given in Qt's y-down virtual desktop
// coordinates, for a primary screen `primaryHeight` tall.
ports::ScreenRect screenRectFromQt(const QRect& rect, double primaryHeight);

class QtOverlayWindowServer final : public ports::OverlayWindowServer {
public:
    QtOverlayWindowServer(ports::Clock& clock, const ports::TextMeasurer& measurer,
                          boost::asio::any_io_executor mainExecutor);
    ~QtOverlayWindowServer() override;

    std::unique_ptr<ports::OverlayPanel> makePanel(const ports::OverlayPanelOptions& options,
                                                   const ports::OverlayPanelPolicy& policy) override;
    ports::WindowOnScreen windowIsOnScreen(ports::WindowNumber number) const override;

    // The tree the panel shows; renders it at once. A closed or unknown
    // number is ignored.
    void setContent(ports::WindowNumber number, std::function<app::view_kit::Node()> root);
    // The panel's window, while it is open.
    OverlayWindow* window(ports::WindowNumber number) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

class QtScreenEnvironment final : public ports::ScreenEnvironment {
public:
    std::vector<ports::ScreenDescription> screens() const override;
};

class QtWorkspaceNotifications final : public ports::WorkspaceNotifications {
public:
    explicit QtWorkspaceNotifications(boost::asio::any_io_executor mainExecutor);
    ~QtWorkspaceNotifications() override;

    ports::WorkspaceObserverToken addObserver(
        std::function<void(ports::OverlayWorkspaceNotification)> observer) override;
    void removeObserver(ports::WorkspaceObserverToken token) override;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<QObject> context_;
};

class QtPointerAndEventMonitors final : public ports::PointerAndEventMonitors {
public:
    QtPointerAndEventMonitors();
    ~QtPointerAndEventMonitors() override;

    ports::ScreenPoint mouseLocation() const override;
    ports::EventMonitorToken addLocalMonitor(std::uint64_t mask,
                                             std::function<bool(const ports::MonitoredEvent&)> handler) override;
    ports::EventMonitorToken addGlobalMonitor(std::uint64_t mask,
                                              std::function<void(const ports::MonitoredEvent&)> handler) override;
    void removeMonitor(ports::EventMonitorToken token) override;

    class Filter;

private:
    std::unique_ptr<Filter> filter_;
};

class QtApplicationVisibility final : public ports::ApplicationVisibility {
public:
    bool isHidden() const override { return false; }
    void unhideWithoutActivation() override {}
};

class QtAccessibilityAnnouncer final : public ports::AccessibilityAnnouncer {
public:
    explicit QtAccessibilityAnnouncer(const QtOverlayWindowServer& server) : server_(server) {}
    void announce(const std::string& text, const ports::AccessibilityElementReference& element, int priority) override;

    // The last text announced (what the name-change event carried).
    const std::string& lastAnnouncement() const { return last_; }

private:
    const QtOverlayWindowServer& server_;
    std::string last_;
};

}  // namespace norvalis::app::qt
