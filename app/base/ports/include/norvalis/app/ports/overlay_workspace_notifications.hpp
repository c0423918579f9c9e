#pragma once

// Desktop-wide changes the overlay follows: the screens' layout, the machine
// and its screens waking, the active workspace changing, and this
// application becoming or ceasing to be the active one.
//
// Observers are called on the main executor, once per change, until
// `removeObserver`. A burst of layout changes the display server reports
// together (a screen added with its new geometry) is one `screenParameters`.
//
// The Qt adapter listens to QGuiApplication's screen signals and
// application state; tests use `norvalis::app::fakes::FakeWorkspaceNotifications`.

#include <cstdint>
#include <functional>

namespace norvalis::app::ports {

enum class OverlayWorkspaceNotification {
    screenParameters,
    didWake,
    activeSpaceChanged,
    applicationActivated,
    screensDidWake,
    applicationResignedActive
};

using WorkspaceObserverToken = std::uint64_t;

class WorkspaceNotifications {
public:
    virtual ~WorkspaceNotifications() = default;
    virtual WorkspaceObserverToken addObserver(std::function<void(OverlayWorkspaceNotification)> observer) = 0;
    virtual void removeObserver(WorkspaceObserverToken token) = 0;
};

}  // namespace norvalis::app::ports
