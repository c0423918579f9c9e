// The coordinator's endpoint health operations: the core's health support,
// check and commit, the listener probe, and the endpoint repair.

#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cmath>

#include "norvalis/app/control_transport/companion_control_coordinator.hpp"
#include "norvalis/app/control_transport/endpoint_directories.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::control_transport {

using Coordinator = NorvalisCaptureCompanionControlV2Coordinator;

namespace {

using HealthSupportResult = std::expected<companion_contract::CompanionHealthSupport, Coordinator::ControlError>;
using HealthDecisionResult = std::expected<Coordinator::HealthDecision, Coordinator::ControlError>;
using HealthCommitResult =
    std::expected<std::optional<companion_contract::CompanionHealthResponse>, Coordinator::ControlError>;
using FreshDirectory = std::expected<std::pair<support::norvalis_private_filesystem::ControlDirectoryIdentity,
                                               std::shared_ptr<EndpointDirectoryOwnership>>,
                                     Coordinator::RepairError>;

// The three ask functions take their arguments by value because the detached task can outlast the
// caller's frame. The shared pointer keeps the authority alive until its call returns.
runtime::Async<HealthSupportResult> askHealthSupport(std::shared_ptr<Coordinator::Authority> authority) {
    co_return authority->healthCheckSupport(static_cast<std::uint32_t>(::getpid()));
}

runtime::Async<HealthDecisionResult> askHealthCheck(std::shared_ptr<Coordinator::Authority> authority,
                                                    std::string request) {
    // The time is read when the task runs, not when it was queued, so a wait on the utility
    // executor is already counted in it.
    co_return authority->healthCheck(request, Coordinator::healthNowMillis());
}

runtime::Async<HealthCommitResult> askHealthCommit(std::shared_ptr<Coordinator::Authority> authority,
                                                   std::string requestID, std::string endpointPath) {
    co_return authority->commitHealthCheck(requestID, endpointPath, Coordinator::healthNowMillis());
}

// A fresh endpoint directory: every ancestor must already be there and pass
// the walk; the directory itself is made now, private, with its owner lock.
runtime::Async<FreshDirectory> makeFreshEndpointDirectory(std::string directory) {
    auto created = createEndpointDirectory(directory);
    if (!created) co_return std::unexpected(Coordinator::RepairError{created.error()});
    // The identity is read through the path after creation. If that fails, the ownership just
    // taken is dropped with the return.
    auto identity = support::norvalis_private_filesystem::controlDirectoryIdentity(directory);
    if (!identity)
        co_return std::unexpected(Coordinator::RepairError{DarwinControlStreamServerError::endpointProtectionFailed});
    co_return std::pair{*identity, std::make_shared<EndpointDirectoryOwnership>(std::move(*created))};
}

// The text before the last slash: "/run/a/control.sock" gives "/run/a". A path with no slash, or
// with its only slash in front, gives an empty string.
std::string parentDirectory(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::unexpected<Coordinator::RepairError> closedCoordinator() {
    return std::unexpected(Coordinator::RepairError{core_bridge::velmora_norvalis_core_bridge::BridgeError{
        core_bridge::velmora_norvalis_core_bridge::BridgeError::closed{}}});
}

}  // namespace

// Wall-clock milliseconds since the epoch, cut to whole ones: 1.2345 s gives 1234. The value can
// step backwards when the system clock is set.
std::uint64_t Coordinator::healthNowMillis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double millis = std::chrono::duration<double>(since).count() * 1000.0;
    if (!(millis > 0)) return 0;
    // As a double this literal is 2^64, the first value that no longer fits, and converting it
    // would be undefined behaviour. Hence the comparison includes equality.
    if (millis >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(millis);
}

runtime::Async<std::expected<companion_contract::CompanionHealthSupport, Coordinator::ControlError>>
Coordinator::healthCheckSupport() {
    assert(runtime::onMainExecutor());
    // The coroutine frame holds this reference, so the coordinator outlives the wait even if its
    // other owners let go. The authority is called on the utility executor, which leaves the main
    // one free meanwhile.
    auto self = shared_from_this();
    auto task = runtime::spawnDetached(environment_.utility, askHealthSupport(authority_));
    co_return co_await task.value();
}

runtime::Async<std::expected<Coordinator::HealthDecision, Coordinator::ControlError>> Coordinator::healthCheck(
    std::string healthRequest) {
    assert(runtime::onMainExecutor());
    auto self = shared_from_this();
    auto task = runtime::spawnDetached(environment_.utility, askHealthCheck(authority_, std::move(healthRequest)));
    co_return co_await task.value();
}

runtime::Async<Coordinator::ListenerHealth> Coordinator::listenerHealth() {
    assert(runtime::onMainExecutor());
    auto self = shared_from_this();
    // A stopped coordinator or a missing server says nothing about a listener, so the answer is
    // indeterminate rather than a failed probe.
    if (!isActiveNow() || !server_) co_return ListenerHealth::indeterminate;
    // The probe works on this copy, so a change of server_ during the wait does not affect it.
    auto listening = server_;
    auto probing = listening->listenerHealth();
    co_return co_await std::move(probing);
}

runtime::Async<std::expected<std::optional<companion_contract::CompanionHealthResponse>, Coordinator::ControlError>>
Coordinator::commitHealthCheck(std::string requestID) {
    assert(runtime::onMainExecutor());
    auto self = shared_from_this();
    // The endpoint is read here, on the main executor, before the task.
    std::string endpointPath = endpoint_;
    auto task = runtime::spawnDetached(environment_.utility,
                                       askHealthCommit(authority_, std::move(requestID), std::move(endpointPath)));
    co_return co_await task.value();
}

// Repair picks an endpoint, either the server's reusable one or one in a newly made directory, and
// then has the same server replace its listener there. The coordinator's own fields change only
// after that succeeds, so a failed repair leaves endpoint_ as it was.
runtime::Async<std::expected<void, Coordinator::RepairError>> Coordinator::repairEndpoint(
    Server::ValidateOwner validateOwner) {
    assert(runtime::onMainExecutor());
    auto self = shared_from_this();
    if (!isActiveNow() || !server_) co_return closedCoordinator();
    auto listening = server_;

    auto reusing = listening->reusableEndpoint();
    auto reusable = co_await std::move(reusing);
    std::string endpoint;
    support::norvalis_private_filesystem::ControlDirectoryIdentity identity;
    std::shared_ptr<EndpointDirectoryOwnership> ownership;
    // A reused endpoint brings no new ownership, so the pointer stays null and repairedDirectory_
    // is left alone at the end.
    if (reusable) {
        endpoint = reusable->first;
        identity = reusable->second;
    } else {
        // A new UUID gives each attempt its own directory, which matters because the creation
        // fails if the owner lock file already exists.
        endpoint = controlSocketURL(support::randomUUIDText(), endpointRoot_);
        auto task = runtime::spawnDetached(environment_.utility, makeFreshEndpointDirectory(parentDirectory(endpoint)));
        auto made = co_await task.value();
        if (!made) co_return std::unexpected(std::move(made.error()));
        identity = made->first;
        ownership = made->second;
    }

    // A stop that came while we waited wins: no listener is replaced.
    if (!isActiveNow()) co_return closedCoordinator();

    // Until this succeeds, the ownership of a fresh directory is held only by this coroutine, and
    // an early return gives it up.
    auto replacing = listening->replaceListener(endpoint, identity, std::move(validateOwner));
    auto replaced = co_await std::move(replacing);
    if (!replaced) {
        // The server's error is a variant; whichever alternative it holds is wrapped in a
        // RepairError for the caller.
        co_return std::visit([](auto&& error) { return std::unexpected(RepairError{error}); }, replaced.error());
    }
    // From here on commitHealthCheck reads the new path. A commit already started keeps the copy
    // it took earlier.
    endpoint_ = std::move(endpoint);
    // The lock of the directory listened in now is held from here on.
    if (ownership) repairedDirectory_ = std::move(ownership);
    co_return std::expected<void, RepairError>{};
}

}  // namespace norvalis::app::control_transport
