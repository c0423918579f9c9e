#pragma once

// The delegate's side of the control bridge's hooks: a committed update
// hand-off asks for the termination, the settings close around a storage
// reset and open again after a failed one, the bridge asks whether the lease
// still holds, and the companion's home snapshot reads the home cache. A
// hook that reaches the delegate holds it weakly and does nothing once it
// has gone. Private to the lifecycle module.

#include <memory>

#include "capture_app_delegate_objects.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/lifecycle/capture_app_delegate.hpp"

namespace norvalis::app::lifecycle {

// Sets the hooks above on `hooks`. `account` is the delegate's account side;
// it is read when a hook runs, only while the delegate is alive.
void installCaptureAppBridgeHooks(control_bridge::NorvalisCaptureControlBridge::Hooks& hooks,
                                  std::weak_ptr<CaptureAppDelegate> delegate, const CaptureAppAccountObjects& account);

}  // namespace norvalis::app::lifecycle
