#pragma once

// Bringing a running application's window to the front.
//
// `runningApplications(identity)` lists the running processes that own a
// top-level window and whose identity is literally `identity` (a flatpak
// application id or a systemd app scope id; an executable name never
// matches), one entry per process, in the order the window system lists
// their windows. `terminated` is true for a process that has ended since its
// window was listed. Without a display (no X11, pure Wayland) the list is
// empty.
//
// `activate(processIdentifier)` asks the window manager to activate a window
// of that process (`_NET_ACTIVE_WINDOW` on the root window with source
// indication 2, "pager", so the request is not refused as focus stealing)
// and answers whether the request was sent. No window of that process, a
// process that has ended, or no display answers false. Nothing here throws.
//
// Called from the main thread only. The Linux adapter speaks xcb EWMH
// (`_NET_CLIENT_LIST`, `_NET_WM_PID`); tests use
// `norvalis::app::fakes::FakeWindowActivation`.

#include <cstdint>
#include <string_view>
#include <vector>

namespace norvalis::app::ports {

struct ActivatableApplication {
    std::int32_t processIdentifier = 0;
    bool terminated = false;

    friend bool operator==(const ActivatableApplication&, const ActivatableApplication&) = default;
};

class WindowActivation {
public:
    virtual ~WindowActivation() = default;

    virtual std::vector<ActivatableApplication> runningApplications(std::string_view identity) = 0;
    virtual bool activate(std::int32_t processIdentifier) = 0;
};

}  // namespace norvalis::app::ports
