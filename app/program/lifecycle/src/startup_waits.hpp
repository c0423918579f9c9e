#pragma once

// What start-up waits for while the core opens, said in the log while it
// lasts. Private to the lifecycle module.
//
// The core opens the recording store with the audio key the secret service
// keeps. A service that the session bus has still to start (activatable,
// not running) holds that open until it claims its name or the core's own
// bound on the wait ends it; the open then goes on without it. Without a
// word in the log a user sees only a program that takes its time to come.
//
// `SecretServiceWait`: `begin` asks, on the given executor and beside the
// open, whether the service is one the bus has still to start; when it is
// and the open still runs, it logs
//   "velmora-norvalis:startup:waiting" {"for": "the secret service that keeps
//     the audio key (<which service on which bus>)", "step": "the recording
//     store's open"}
// `end`, awaited once the open returned, logs after a wait that was told
//   "velmora-norvalis:startup:waited" {"for": ..., "seconds": "<decimal>",
//     "outcome": "it answered" | "it did not come up"}
// and, when the service still does not run, names the secret service among
// the unavailable parts with that reason. Nothing is logged when the open
// ended first or the service runs. Both run off the main executor.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/lifecycle/unavailable_parts.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::lifecycle {

class SecretServiceWait {
public:
    // Which service on which bus, when it is not running and the bus starts
    // it when first asked for; none otherwise. Blocks for a bounded time.
    using Probe = std::function<std::optional<std::string>()>;

    SecretServiceWait(Probe probe, std::shared_ptr<observability::Logger> logger, std::shared_ptr<ports::Clock> clock);

    void begin(runtime::asio::any_io_executor where);
    runtime::Async<void> end(std::shared_ptr<UnavailableParts> parts);

private:
    struct State;
    static runtime::Async<void> announce(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::optional<runtime::Task<void>> announcing_;
};

}  // namespace norvalis::app::lifecycle
