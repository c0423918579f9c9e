#pragma once

// What every long-running component reads and asks of the runtime it runs
// in: the actor its steps run on, the runtime's lifetime that its background
// tasks hold weakly, the fence a step checks before it acts (the lifecycle
// generation, the shutdown and hand-off flags, and the test the core answers
// from them), and the steps the core does for all of them alike (the
// settings read, the pending-work note, the transition log and the failure
// report). The core builds one and hands each component a reference to it;
// the references inside are to the core's own fields, read on the actor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/strand.hpp>

#include "norvalis/app/headless/headless_runtime_collaborators.hpp"
#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

struct RuntimeHost {
    runtime::asio::any_io_executor executor;
    std::function<std::weak_ptr<void>()> lifetime;
    const std::uint64_t& lifecycleGeneration;
    const bool& shutdownRequested;
    const bool& handoffClaimed;
    std::function<bool(std::uint64_t)> isLifecycleCurrent;

    std::function<runtime::Async<std::optional<settings::VelmoraNorvalisSettings>>()> loadSettings;
    std::function<void(std::string)> notePendingWork;
    std::function<void(settings::VelmoraNorvalisHeadlessTransition, VelmoraNorvalisHeadlessTransitionBucket)>
        logTransition;
    HeadlessFailureReporter reportFailure;
};

// Whether the calling thread runs a step of the runtime's actor. The executor
// the components are handed is the actor's strand; the entry points the
// actor owns assert this in debug builds.
inline bool runsOnActor(const runtime::asio::any_io_executor& executor) noexcept {
    const auto* strand = executor.target<runtime::asio::strand<runtime::asio::any_io_executor>>();
    return strand != nullptr && strand->running_in_this_thread();
}

}  // namespace norvalis::app::headless
