#pragma once

// The pointer and the event monitors the overlay's popups close on.
//
// `mouseLocation()` is the pointer in global screen points, y upward.
// A local monitor sees the events of the given kinds that reach this
// application's windows, before they are handled, and answers whether to
// swallow the event; a global monitor sees those that go to other
// applications and cannot change them. Masks are sums of `1 << kind`
// (`localMonitorMask`: left and right mouse down and key down;
// `globalMonitorMask`: the two mouse downs). Handlers run on the main
// executor until `removeMonitor`.
//
// The Qt adapter reads the cursor and filters the application's events; a
// global monitor there sees pointer presses outside the application's
// windows while the pointer is grabbed by none. Tests use
// `norvalis::app::fakes::FakePointerAndEventMonitors`.

#include <cstdint>
#include <functional>
#include <optional>

#include "norvalis/app/ports/overlay_window_server.hpp"

namespace norvalis::app::ports {

enum class MonitoredEventKind : std::uint8_t { leftMouseDown = 1, rightMouseDown = 3, keyDown = 10 };

inline constexpr std::uint64_t localMonitorMask = 1034;
inline constexpr std::uint64_t globalMonitorMask = 10;
inline constexpr std::uint16_t escapeKeyCode = 53;

constexpr std::uint64_t eventMaskBit(MonitoredEventKind kind) {
    return std::uint64_t{1} << static_cast<unsigned>(kind);
}

struct ScreenPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

struct MonitoredEvent {
    MonitoredEventKind kind = MonitoredEventKind::leftMouseDown;
    ScreenPoint location;                  // global screen points
    std::optional<WindowNumber> window;    // the window it went to, if one of ours
    std::optional<std::uint16_t> keyCode;  // key events
    friend bool operator==(const MonitoredEvent&, const MonitoredEvent&) = default;
};

using EventMonitorToken = std::uint64_t;

class PointerAndEventMonitors {
public:
    virtual ~PointerAndEventMonitors() = default;

    virtual ScreenPoint mouseLocation() const = 0;
    // The handler answers true to swallow the event.
    virtual EventMonitorToken addLocalMonitor(std::uint64_t mask,
                                              std::function<bool(const MonitoredEvent&)> handler) = 0;
    virtual EventMonitorToken addGlobalMonitor(std::uint64_t mask,
                                               std::function<void(const MonitoredEvent&)> handler) = 0;
    virtual void removeMonitor(EventMonitorToken token) = 0;
};

}  // namespace norvalis::app::ports
