#pragma once

// The displays as the overlay sees them: one list read at a time, in the
// system's order, the primary display first.
//
// Frames are in global screen points with the origin at the bottom-left of
// the primary display and y growing upward (a rectangle's maximum y is its
// top edge). `visibleFrame` leaves out panels and docks. A display with a
// camera housing in its top edge reports the top safe-area inset and the
// usable areas left and right of the housing; others report an inset of 0
// and no areas. `displayNumber` is the display system's number for the
// screen, none when it has none; `objectIdentity` tells screens apart
// within one process. `persistentIdentifier` survives reconnection and
// restarts: a UUID in upper case, none when the display gives nothing to
// derive it from. Called on the main thread.
//
// The Qt adapter reads `QScreen`s; tests use `norvalis::app::fakes::FakeScreenEnvironment`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvalis::app::ports {

struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct ScreenDescription {
    std::optional<std::uint32_t> displayNumber;
    std::uint64_t objectIdentity = 0;
    ScreenRect frame;
    ScreenRect visibleFrame;
    double safeAreaTopInset = 0;
    std::optional<ScreenRect> auxiliaryTopLeftArea;
    std::optional<ScreenRect> auxiliaryTopRightArea;
    std::optional<std::string> persistentIdentifier;
    friend bool operator==(const ScreenDescription&, const ScreenDescription&) = default;
};

class ScreenEnvironment {
public:
    virtual ~ScreenEnvironment() = default;

    virtual std::vector<ScreenDescription> screens() const = 0;
};

}  // namespace norvalis::app::ports
