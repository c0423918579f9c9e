#pragma once

// A window on a test X server, for tests of what follows the active window.
// `open(display)` connects and answers none when it cannot. `createWindow(pid)`
// makes an unmapped window whose `_NET_WM_PID` is `pid`; `activate(window)`
// sets the root window's `_NET_ACTIVE_WINDOW` to it (0: no active window), as
// a window manager does. Each call waits until the server has it.
// `displayFromPeer()` reads the display name the Xvfb peer wrote
// (NORVALIS_XVFB_DISPLAY_FILE), none when there is no peer.
//
// Looking at and using another process's windows, as a user would:
// `mappedWindowsOf(pid)` lists the viewable top-level windows whose
// `_NET_WM_PID` is `pid` with their frames on the screen; `pixels(frame)`
// reads that part of the screen as 0xRRGGBB values, row by row; `click(x, y)`
// moves the pointer there and presses and releases the first button through
// the XTEST extension, so the server delivers it like a real click;
// `typeKey(keysym)` presses and releases the key the keyboard map gives that
// keysym (0xff1b Escape) the same way, to whichever window has the focus.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvalis::app::linux_workspace_testing {

class X11TestWindows {
public:
    static std::unique_ptr<X11TestWindows> open(const std::string& display);
    static std::optional<std::string> displayFromPeer();
    ~X11TestWindows();

    std::uint32_t createWindow(std::int32_t pid);
    void activate(std::uint32_t window);
    // The root window's `_NET_ACTIVE_WINDOW` (0: none).
    std::uint32_t activeWindow();
    // Whether a window manager runs: the root window's
    // `_NET_SUPPORTING_WM_CHECK` names a window that exists.
    bool windowManagerRuns();
    // Sets the root window's `_NET_CLIENT_LIST`.
    void setClientList(const std::vector<std::uint32_t>& windows);
    struct Frame {
        std::uint32_t window = 0;
        std::int32_t x = 0, y = 0;
        std::uint32_t width = 0, height = 0;
    };
    std::vector<Frame> mappedWindowsOf(std::int32_t pid);
    std::vector<std::uint32_t> pixels(const Frame& frame);
    bool click(std::int32_t x, std::int32_t y);
    bool typeKey(std::uint32_t keysym);

    // Acts as the window manager: from now on activation requests sent to
    // the root window come here. `nextActivationRequest` waits up to five
    // seconds for one and answers (window, source indication).
    void becomeWindowManager();
    // Only listens at the root window, as a pager does: activation requests
    // come here too, while other clients' windows still map as they ask.
    void watchActivationRequests();
    std::optional<std::pair<std::uint32_t, std::uint32_t>> nextActivationRequest();

    struct State;

private:
    explicit X11TestWindows(std::unique_ptr<State> state);
    bool fakeInput(std::uint8_t type, std::uint8_t detail, std::int16_t rootX, std::int16_t rootY);
    std::unique_ptr<State> state_;
};

}  // namespace norvalis::app::linux_workspace_testing
