#pragma once

// The companion-control diagnostics on their way to the log. The server
// reports one for every client that comes and goes, on its own queue, so a
// companion that reconnects in a loop makes them as fast as the server
// accepts, faster than a file takes lines. One task at a time writes them, on
// the main executor, one line each, in the order they came; at most
// `maximumWaiting` wait for it, and those that find no room are counted and
// written as one line once the writer has caught up:
// "velmora-norvalis-control:event" {"count": N, "outcome": "dropped",
// "stage": "diagnostics"} at WARN. So the memory they hold and the work they
// put on the main executor stay bounded however fast clients come.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::control_bridge {

class ControlDiagnosticLog final : public std::enable_shared_from_this<ControlDiagnosticLog> {
    struct Private {};

public:
    static constexpr std::size_t maximumWaiting = 256;
    static constexpr const char* message = "velmora-norvalis-control:event";

    static std::shared_ptr<ControlDiagnosticLog> make(std::shared_ptr<observability::Logger> logger,
                                                      runtime::asio::any_io_executor main);
    ControlDiagnosticLog(Private, std::shared_ptr<observability::Logger> logger, runtime::asio::any_io_executor main);

    // Any thread; never waits.
    void record(observability::LogMetadata metadata);

private:
    static runtime::Async<void> write(std::shared_ptr<ControlDiagnosticLog> self);

    const std::shared_ptr<observability::Logger> logger_;
    const runtime::asio::any_io_executor main_;
    std::mutex lock_;
    // Guarded by lock_.
    std::vector<observability::LogMetadata> waiting_;
    std::uint64_t dropped_ = 0;
    bool writing_ = false;
};

}  // namespace norvalis::app::control_bridge
