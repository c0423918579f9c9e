#pragma once

// The floating panels of the overlay: a panel that stands above other
// windows, never activates the application, and is placed anywhere on a
// screen, also over the top bar.
//
// Frames are `ScreenRect`s in global screen points with y upward (the
// screens' coordinates, see screen_environment.hpp). A panel is made with
// its content rectangle and options; its frame is the content rectangle (the
// panels have no title bar or border).
//
// Key and main status are the panel's policy's to allow: `makeKeyWindow()`
// makes the panel key only when `canBecomeKeyWindow()` answers true, and a
// panel is never main unless `canBecomeMainWindow()` answers true. Every
// frame set (`setFrame`, `setFrameOrigin`, `setContentSize`) passes through
// `constrainFrame` first, and the panel takes what it answers.
//
// Events: moves, resizes, visibility (occlusion) changes and the close reach
// the panel's event handler on the main executor, after the change.
//
// `windowIsOnScreen(number)` tells whether the window with that number is
// mapped and viewable right now; `unknown` when the display server cannot be
// asked or no such window exists. It may block on the display server, so it
// is safe from any thread and is asked off the main thread; everything else
// is main thread only. A closed panel keeps answering its last frame and
// `isVisible()` false; it cannot be shown again.
//
// The Qt adapter wraps the one overlay window class (override-redirect, never
// focused); the level and collection behaviour are recorded there, not
// translated. Tests use `norvalis::app::fakes::FakeOverlayWindowServer`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "norvalis/app/ports/screen_environment.hpp"

namespace norvalis::app::ports {

using WindowNumber = std::int64_t;

struct OverlayPanelOptions {
    ScreenRect contentRect;
    // The stacking level (1000: above the top bar) and the collection
    // behaviour bits (0x40111: on every workspace, stationary, auxiliary to
    // full-screen windows).
    int level = 1000;
    std::uint64_t collectionBehavior = 0x40111;
    bool nonActivating = true;
    bool clearBackground = true;
    bool hasShadow = false;
    bool movableByWindowBackground = false;
    bool ignoresMouseEvents = false;
    friend bool operator==(const OverlayPanelOptions&, const OverlayPanelOptions&) = default;
};

enum class WindowOnScreen { onScreen, offScreen, unknown };

enum class OverlayWindowEvent { moved, resized, occlusionChanged, willClose };

enum class ChildWindowOrder { above, below };

// What a panel's owner decides for it.
class OverlayPanelPolicy {
public:
    virtual ~OverlayPanelPolicy() = default;
    virtual bool canBecomeKeyWindow() const = 0;
    virtual bool canBecomeMainWindow() const = 0;
    virtual ScreenRect constrainFrame(ScreenRect proposed, const std::optional<ScreenDescription>& screen) const = 0;
};

class OverlayPanel {
public:
    virtual ~OverlayPanel() = default;

    virtual WindowNumber windowNumber() const = 0;
    virtual ScreenRect frame() const = 0;
    virtual void setFrame(ScreenRect frame) = 0;
    virtual void setFrameOrigin(double x, double y) = 0;
    virtual void setContentSize(double width, double height) = 0;

    virtual void orderFrontRegardless() = 0;
    virtual void orderOut() = 0;
    virtual void close() = 0;
    virtual bool isVisible() const = 0;

    virtual bool isKeyWindow() const = 0;
    virtual bool isMainWindow() const = 0;
    virtual void makeKeyWindow() = 0;
    virtual void resignKeyWindow() = 0;

    virtual void addChildWindow(OverlayPanel& child, ChildWindowOrder order) = 0;
    virtual void removeChildWindow(OverlayPanel& child) = 0;
    virtual std::vector<WindowNumber> childWindows() const = 0;

    virtual void setEventHandler(std::function<void(OverlayWindowEvent)> handler) = 0;

    // Pointer events passing through the panel (while it fades out), and
    // whether the desktop may move it; a server that cannot change them
    // after the panel is made keeps what the options said.
    virtual void setIgnoresMouseEvents(bool ignores) { (void)ignores; }
    virtual void setMovable(bool movable) { (void)movable; }
};

class OverlayWindowServer {
public:
    virtual ~OverlayWindowServer() = default;

    // `policy` outlives the panel.
    virtual std::unique_ptr<OverlayPanel> makePanel(const OverlayPanelOptions& options,
                                                    const OverlayPanelPolicy& policy) = 0;
    virtual WindowOnScreen windowIsOnScreen(WindowNumber number) const = 0;
};

}  // namespace norvalis::app::ports
