#pragma once

// Whether the calling thread runs a step of the runtime's actor. The executor
// the components are handed is the actor's strand; the entry points the
// actor owns assert this in debug builds.

#include <boost/asio/strand.hpp>

#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::headless {

inline bool runsOnActor(const runtime::asio::any_io_executor& executor) noexcept {
    const auto* strand = executor.target<runtime::asio::strand<runtime::asio::any_io_executor>>();
    return strand != nullptr && strand->running_in_this_thread();
}

}  // namespace norvalis::app::headless
