#pragma once

// The delegate, the wake recovery and the views the control bridge drives
// run on the main executor. With a display that is Qt's GUI thread, which
// carries no role of the runtime, so what a debug build can check is that
// the caller is on none of the runtime's pools.

#include "norvalis/rt/executor.hpp"

namespace norvalis::app::lifecycle {

inline bool onMainExecutor() noexcept {
    const auto role = rt::currentThreadRole();
    return role != rt::ThreadRole::io && role != rt::ThreadRole::actor && role != rt::ThreadRole::blocking;
}

}  // namespace norvalis::app::lifecycle
