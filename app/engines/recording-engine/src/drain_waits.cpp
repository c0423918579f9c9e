/*
 * Waits for completion signals within a time limit and logs the waits that ran out. A timeout ends
 * the waiting, not the awaited work, and is reported as false. The startup wait looks up its
 * signal in the generations and then uses the general wait.
 */
#include "drain_waits.hpp"

#include <utility>

#include "recording_generations.hpp"

namespace norvalis::app::recording_engine::capture {

DrainWaits::DrainWaits(runtime::asio::any_io_executor actors, std::shared_ptr<ports::Clock> clock,
                       std::shared_ptr<observability::Logger> logger)
    : actors_(std::move(actors)), clock_(std::move(clock)), logger_(std::move(logger)) {}

runtime::Async<bool> DrainWaits::waitFor(std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> signals,
                                         std::uint64_t timeoutNs) const {
    co_return co_await recording_engine::waitForCompletionSignals(std::move(signals), timeoutNs, actors_, clock_);
}

// Does not wait for the log entry to be written, so callers need not suspend. The logger and the
// name are parameters and live in the spawned coroutine's frame.
void DrainWaits::logTimeout(std::string kind) const {
    auto logTask = [](std::shared_ptr<observability::Logger> logger, std::string kind) -> runtime::Async<void> {
        auto logged = logger->warn("recording-engine:shutdown-drain-timeout",
                                   observability::LogMetadata{{"kind", std::move(kind)}});
        co_await std::move(logged);
    };
    runtime::spawn(actors_, logTask(logger_, std::move(kind)));
}

runtime::Async<bool> DrainWaits::waitForStartupOperation(const Generations& generations, std::uint64_t generation,
                                                         bool skip, std::uint64_t timeoutNs) const {
    // Skipping and finding no such operation both count as finished.
    auto operation = skip ? nullptr : generations.startupOperation(generation);
    if (!operation) co_return true;
    auto waiting = waitFor({operation}, timeoutNs);
    const bool finished = co_await std::move(waiting);
    // After a timeout the operation is looked up again: if it is gone by now, the startup has
    // completed and nothing is logged.
    if (!finished && generations.startupOperation(generation)) {
        logTimeout("startup");
        co_return false;
    }
    co_return true;
}

}  // namespace norvalis::app::recording_engine::capture
