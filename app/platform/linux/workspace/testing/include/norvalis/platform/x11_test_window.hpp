#pragma once

// A window on a test X server, for tests of what follows the active window.
// `open(display)` connects and answers none when it cannot. `createWindow(pid)`
// makes an unmapped window whose `_NET_WM_PID` is `pid`; `activate(window)`
// sets the root window's `_NET_ACTIVE_WINDOW` to it (0: no active window), as
// a window manager does. Each call waits until the server has it.
// `displayFromPeer()` reads the display name the Xvfb peer wrote
// (NORVALIS_XVFB_DISPLAY_FILE), none when there is no peer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvalis::platform {

class X11TestWindows {
public:
    static std::unique_ptr<X11TestWindows> open(const std::string& display);
    static std::optional<std::string> displayFromPeer();
    ~X11TestWindows();

    std::uint32_t createWindow(std::int32_t pid);
    void activate(std::uint32_t window);
    // Sets the root window's `_NET_CLIENT_LIST`.
    void setClientList(const std::vector<std::uint32_t>& windows);
    // Acts as the window manager: from now on activation requests sent to
    // the root window come here. `nextActivationRequest` waits up to five
    // seconds for one and answers (window, source indication).
    void becomeWindowManager();
    std::optional<std::pair<std::uint32_t, std::uint32_t>> nextActivationRequest();

    struct State;

private:
    explicit X11TestWindows(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace norvalis::platform
