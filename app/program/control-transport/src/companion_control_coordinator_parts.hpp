#pragma once

// The coordinator's parts behind its face: the update hand-offs it holds
// pending, and the write confirmations that finish an answer once the server
// has written it (or dropped it).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/control_transport/companion_control_coordinator.hpp"

namespace norvalis::app::control_transport {

// A staged update waits here, under its claim id, until its answer's write
// is confirmed, or until stop cancels it. Every member runs on the main
// executor; a coroutine of it holds the coordinator while it runs.
class NorvalisCaptureCompanionControlV2Coordinator::UpdateHandoffs {
public:
    explicit UpdateHandoffs(NorvalisCaptureCompanionControlV2Coordinator& owner) : owner_(owner) {}

    std::size_t size() const noexcept { return pending_.size(); }
    bool empty() const noexcept { return pending_.empty(); }

    // The host must accept the claim; refused, the core cancels the update
    // and the host rolls it back (resume true), and the client hears
    // "update-blocked".
    runtime::Async<std::optional<Response>> stage(std::uint64_t claimID, Execution execution, std::string response,
                                                  Classification classification);
    // The delivery outcome of a staged answer.
    runtime::Async<void> settle(std::uint64_t claimID, bool written);
    // Stop: every pending hand-off is cancelled in the core and rolled back
    // through the host without resuming.
    void cancelAll();

private:
    NorvalisCaptureCompanionControlV2Coordinator& owner_;
    std::map<std::uint64_t, UpdateClaim> pending_;
};

// The `didWrite` of each kind of answer. Each holds the coordinator weakly
// and does its work in a main task of its own.
struct NorvalisCaptureCompanionControlV2Coordinator::Completions {
    using Coordinator = NorvalisCaptureCompanionControlV2Coordinator;
    static std::function<void(bool)> initialize(Coordinator& coordinator, std::shared_ptr<Connection> connection,
                                                std::uint64_t revision);
    static std::function<void(bool)> clientContext(Coordinator& coordinator);
    static std::function<void(bool)> response(Coordinator& coordinator, const std::string& response,
                                              std::optional<Method> method, bool executed);
    static std::function<void(bool)> savedStop(Coordinator& coordinator, std::string sessionID, bool executed);
    static std::function<void(bool)> stagedUpdate(Coordinator& coordinator, std::uint64_t claimID);
};

}  // namespace norvalis::app::control_transport
