// The health channel's handler: a companion that cannot reach the socket
// asks through "health-request.json"; the core decides whether the request
// deserves a repair, the listener is probed and rebound when it is gone,
// and only then the core commits the check and the answer names the
// endpoint. A repair given up after the core opened it is aborted there.

#include <cassert>

#include "control_health.hpp"
#include "descriptor_ownership.hpp"

namespace norvalis::app::control_bridge {

namespace {

using Coordinator = ControlBridgeCoordinator;
using Watcher = control_transport::DarwinControlHealthWatcher;
namespace pf = support::norvalis_private_filesystem;

// What the new listener's activation is checked against: captured when the
// repair starts, read from any thread.
struct PreActivationCheck {
    std::function<bool()> beforeActivation;
    std::weak_ptr<Watcher> watcher;
    std::uint64_t deadlineUnixMillis = 0;
    std::string descriptorURL;
    pf::ControlDirectoryIdentity rootDirectoryIdentity;
    std::optional<pf::ControlFileIdentity> descriptorFileIdentity;

    std::expected<void, control_transport::ListenerOwnerRejected> operator()() const {
        if (beforeActivation && !beforeActivation()) {
            return std::unexpected(control_transport::ListenerOwnerRejected{"listener activation refused"});
        }
        const auto current = watcher.lock();
        const bool active = current && current->active();
        const bool beforeDeadline = Watcher::nowUnixMillis() < deadlineUnixMillis;
        // A descriptor replaced by another process is no longer ours to serve.
        const bool unchanged = pf::controlFileIdentity(descriptorURL, rootDirectoryIdentity) == descriptorFileIdentity;
        if (!active || !beforeDeadline || !unchanged) {
            return std::unexpected(control_transport::ListenerOwnerRejected{"stream descriptor publication failed"});
        }
        return {};
    }
};

// The watcher still active and the descriptor still ours.
runtime::Async<bool> stillServing(DescriptorOwnership& descriptor, std::shared_ptr<Watcher> watcher) {
    if (!watcher->active()) co_return false;
    auto verifying = descriptor.verify();
    co_return co_await std::move(verifying);
}

// The health handler reaches the channel only while the bridge, which owns
// it, exists.
runtime::Async<std::optional<Watcher::Response>> forwardHealthRequest(std::weak_ptr<void> weak, ControlHealth* health,
                                                                      std::string request) {
    auto bridge = weak.lock();
    if (!bridge) co_return std::nullopt;
    auto handling = health->handleRequest(std::move(request));
    bridge.reset();
    co_return co_await std::move(handling);
}

// Starts the health channel once the core has said what it supports. A
// failure only lets the watcher answer a request already waiting.
runtime::Async<void> runHealthStartup(std::weak_ptr<void> weak, const BridgeBasis& basis,
                                      std::shared_ptr<Coordinator> coordinator, std::shared_ptr<Watcher> watcher) {
    auto asking = coordinator->healthCheckSupport();
    auto support = co_await std::move(asking);
    if (!support) {
        watcher->scheduleProcessing();
        co_return;
    }
    {
        auto bridge = weak.lock();
        if (!bridge || !basis.isRunning() || !watcher->active()) co_return;
    }
    auto starting = watcher->start(*support);
    auto started = co_await std::move(starting);
    if (!started) watcher->scheduleProcessing();
}

}  // namespace

ControlHealth::ControlHealth(const BridgeBasis& basis, DescriptorOwnership& descriptor)
    : basis_(basis), descriptor_(descriptor) {}

ControlHealth::~ControlHealth() {
    if (startupTask_) startupTask_->cancel();
}

void ControlHealth::start() {
    assert(onMainExecutor());
    const auto& coordinator = basis_.coordinator;
    if (!coordinator) return;
    std::weak_ptr<void> weak = basis_.lifetime;
    watcher_ = Watcher::make(
        basis_.rootURL, descriptor_.rootDirectoryIdentity(),
        [weak, this](std::string request) { return forwardHealthRequest(weak, this, std::move(request)); },
        basis_.environment.healthWatcher);
    if (startupTask_) startupTask_->cancel();
    startupTask_ = runtime::spawn(basis_.environment.main, runHealthStartup(weak, basis_, coordinator, watcher_));
}

void ControlHealth::stop() {
    assert(onMainExecutor());
    if (watcher_) {
        watcher_->stop();
        watcher_.reset();
    }
    if (startupTask_) {
        startupTask_->cancel();
        startupTask_.reset();
    }
}

runtime::Async<std::optional<Watcher::Response>> ControlHealth::handleRequest(std::string request) {
    assert(onMainExecutor());
    const auto self = basis_.lifetime.lock();
    const auto coordinator = basis_.coordinator;
    const auto watcher = watcher_;
    if (!coordinator || !watcher || !watcher->active()) co_return std::nullopt;
    auto verifying = descriptor_.verify();
    const bool owned = co_await std::move(verifying);
    if (!owned) co_return std::nullopt;

    auto checking = coordinator->healthCheck(std::move(request));
    const auto decision = co_await std::move(checking);
    if (!decision) co_return std::nullopt;
    const auto* repair = std::get_if<Coordinator::HealthDecision::repair>(&decision->value);
    // From here on the core holds the check open until it is committed or
    // aborted; an ignored request holds nothing.
    const auto giveUp = [&]() -> std::optional<Watcher::Response> {
        if (repair) (void)coordinator->authority()->abortHealthCheck(repair->requestID);
        return std::nullopt;
    };

    auto servingAfterCheck = stillServing(descriptor_, watcher);
    const bool servingNow = co_await std::move(servingAfterCheck);
    if (!servingNow) co_return giveUp();
    if (!repair) co_return std::nullopt;

    auto probing = coordinator->listenerHealth();
    const auto health = co_await std::move(probing);
    auto servingAfterProbe = stillServing(descriptor_, watcher);
    const bool servingAfterHealth = co_await std::move(servingAfterProbe);
    if (!servingAfterHealth) co_return giveUp();

    switch (health) {
        case Coordinator::ListenerHealth::indeterminate: co_return giveUp();
        case Coordinator::ListenerHealth::endpointUnavailable: {
            PreActivationCheck check{basis_.hooks.beforeHealthListenerActivation,
                                     watcher,
                                     repair->deadlineUnixMillis,
                                     descriptor_.descriptorURL(),
                                     descriptor_.rootDirectoryIdentity(),
                                     descriptor_.descriptorFileIdentity()};
            auto repairing = coordinator->repairEndpoint(std::move(check));
            const auto repaired = co_await std::move(repairing);
            if (!repaired) co_return giveUp();
            auto servingAfterRepair = stillServing(descriptor_, watcher);
            const bool stillOurs = co_await std::move(servingAfterRepair);
            if (!stillOurs) co_return giveUp();
            break;
        }
        case Coordinator::ListenerHealth::responsive: break;
    }
    auto committing = coordinator->commitHealthCheck(repair->requestID);
    const auto committed = co_await std::move(committing);
    if (!committed || !*committed) co_return giveUp();
    co_return Watcher::Response{**committed, repair->deadlineUnixMillis};
}

}  // namespace norvalis::app::control_bridge
