#pragma once

// What a long-running component reads of the runtime's lifecycle: the actor
// its steps run on, the runtime's lifetime that its background tasks hold
// weakly, and the fence a step checks before it acts (the lifecycle
// generation, the shutdown and hand-off flags, and the test the core answers
// from them). The references are to the core's own fields, read on the actor.

#include <cstdint>
#include <functional>
#include <memory>

#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::headless {

struct RuntimeLifecycle {
    runtime::asio::any_io_executor executor;
    std::function<std::weak_ptr<void>()> lifetime;
    const std::uint64_t& lifecycleGeneration;
    const bool& shutdownRequested;
    const bool& handoffClaimed;
    std::function<bool(std::uint64_t)> isLifecycleCurrent;
};

}  // namespace norvalis::app::headless
