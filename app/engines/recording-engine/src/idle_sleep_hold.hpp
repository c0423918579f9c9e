#pragma once

// The idle-sleep inhibition a recording holds while it runs: begun once by
// the start, ended once by the first stop (or a failed start), each logged.
// A plain object on the engine's actor.

#include <memory>
#include <string>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/idle_sleep_inhibitor.hpp"
#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::recording_engine::capture {

class IdleSleepHold {
public:
    // No inhibitor: nothing is inhibited, the events are still logged.
    IdleSleepHold(runtime::asio::any_io_executor logExecutor, std::shared_ptr<ports::IdleSleepInhibitor> inhibitor,
                  std::shared_ptr<observability::Logger> logger);

    // Begins the inhibition unless it is held already.
    void begin();
    // Ends the inhibition if it is held; `reason` goes into the log.
    void end(std::string reason);

private:
    const runtime::asio::any_io_executor logExecutor_;
    const std::shared_ptr<ports::IdleSleepInhibitor> inhibitor_;
    const std::shared_ptr<observability::Logger> logger_;
    bool held_ = false;
    // May be the empty token when the platform refused.
    ports::IdleSleepInhibitor::Token token_ = ports::IdleSleepInhibitor::emptyToken;
};

}  // namespace norvalis::app::recording_engine::capture
