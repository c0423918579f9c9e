#pragma once

// The engine's bounded waits for work it cancelled or stopped (restarts,
// a start's clean-up, a pause or resume, the shutdown operations), and the
// warning logged for a kind of work that did not end in time. Runs on the
// engine's actor; the wait's two sides run on the actor pool.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::recording_engine::capture {

class Generations;

class DrainWaits {
public:
    DrainWaits(runtime::asio::any_io_executor actors, std::shared_ptr<ports::Clock> clock,
               std::shared_ptr<observability::Logger> logger);

    // True when every signal finished within `timeoutNs`.
    runtime::Async<bool> waitFor(std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> signals,
                                 std::uint64_t timeoutNs) const;
    // Logs that work of `kind` did not end in time.
    void logTimeout(std::string kind) const;
    // Waits for the clean-up of the start of `generation` (none to wait for
    // when skipped or already ended); false, logged, when it did not end
    // within `timeoutNs`.
    runtime::Async<bool> waitForStartupOperation(const Generations& generations, std::uint64_t generation, bool skip,
                                                 std::uint64_t timeoutNs) const;

private:
    const runtime::asio::any_io_executor actors_;
    const std::shared_ptr<ports::Clock> clock_;
    const std::shared_ptr<observability::Logger> logger_;
};

}  // namespace norvalis::app::recording_engine::capture
