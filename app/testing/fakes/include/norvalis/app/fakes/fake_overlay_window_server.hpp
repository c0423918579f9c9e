#pragma once

// Fake of `norvalis::app::ports::OverlayWindowServer`: panels that keep their frame,
// visibility, place in the front-to-back order, key and main status, child
// windows and window number, so that the overlay's presenters can be tested
// whole on it.
//
// Window numbers count from 1 in the order panels are made. Every call on a
// panel is recorded as one line ("#1 setFrame 10,20 329x36",
// "#1 orderFrontRegardless", ...) in `calls()`. Frames pass through the
// panel's policy as on the real server; moves and resizes reach the panel's
// event handler at once, after the change; `close` sends `willClose` first.
// `windowIsOnScreen` answers from the panel's visibility (unknown for a closed
// or never made number) unless a test scripted an answer for the number.
// `sendEvent` delivers an event as the display server would (an occlusion
// change, a move made by the user).
//
// Main thread only, but `windowIsOnScreen`, which may be asked from any
// thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/ports/overlay_window_server.hpp"

namespace norvalis::app::fakes {

class FakeOverlayWindowServer final : public ports::OverlayWindowServer {
public:
    struct PanelRecord {
        ports::OverlayPanelOptions options;
        ports::ScreenRect frame;
        bool visible = false;
        bool closed = false;
        bool key = false;
        bool main = false;
        std::vector<std::pair<ports::WindowNumber, ports::ChildWindowOrder>> children;
        std::optional<ports::WindowNumber> parent;
        // Whether the desktop may move it (`setMovable`); `setIgnoresMouseEvents`
        // changes `options.ignoresMouseEvents`.
        bool movable = true;
    };

    FakeOverlayWindowServer();
    ~FakeOverlayWindowServer() override;

    std::unique_ptr<ports::OverlayPanel> makePanel(const ports::OverlayPanelOptions& options,
                                                   const ports::OverlayPanelPolicy& policy) override;
    ports::WindowOnScreen windowIsOnScreen(ports::WindowNumber number) const override;

    // The state of the panel with that number (closed ones too); none for a
    // number never made.
    std::optional<PanelRecord> panel(ports::WindowNumber number) const;
    // Visible panels, frontmost first.
    std::vector<ports::WindowNumber> orderedWindows() const;
    std::optional<ports::WindowNumber> keyWindow() const;
    std::vector<std::string> calls() const;
    void clearCalls();
    std::size_t panelsMade() const;

    void scriptOnScreen(ports::WindowNumber number, ports::WindowOnScreen answer);
    void sendEvent(ports::WindowNumber number, ports::OverlayWindowEvent event);
    // Another application's window takes the key status (this application's
    // panel resigns it).
    void activateOtherWindow();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace norvalis::app::fakes
