// Who may spend the restart budget of a start-up stuck on its store, the
// budget itself, and the status the control facts carry.
//
// The owner hook, the executable's measurement and the record's file work
// block on the disk or the core, so they run on the utility executor; the
// main executor only awaits them and checks, before and after, that the
// published descriptor is still ours.

#include "bootstrap_recovery_owner.hpp"

#include <cassert>
#include <utility>

#include "descriptor_ownership.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge_values.hpp"
#include "norvalis/app/control_bridge/control_bridge_identity.hpp"

namespace norvalis::app::control_bridge {

namespace {

namespace owner_utilities = control_transport::norvalis_capture_control_utilities;

std::unexpected<ControlBridgeBootstrapRecoveryError> ownerUnavailable() {
    return std::unexpected(ControlBridgeBootstrapRecoveryError{
        control_transport::ControlError{std::string(owner_utilities::bootstrapRecoveryOwnerUnavailable)}});
}

runtime::Async<bool> askOwnerHook(std::function<bool()> hook) { co_return hook&& hook(); }

// The executable measured now against its start-up identity: every part
// present and equal. A file replaced by one with the same bytes still has
// another inode.
bool sameExecutable(const std::optional<owner_utilities::ExecutableIdentity>& current,
                    const owner_utilities::StartupExecutableIdentity& startup) {
    if (!current || !startup.sha256 || !startup.device || !startup.inode) return false;
    return *startup.sha256 == current->sha256 && *startup.device == current->device && *startup.inode == current->inode;
}

// The hook, then the executable, then the hook again: a lease lost while
// the executable was read does not count as held.
runtime::Async<bool> checkOwnerOffMain(std::function<bool()> hook, std::optional<std::string> executablePath,
                                       owner_utilities::StartupExecutableIdentity startup) {
    if (!hook || !hook()) co_return false;
    if (!sameExecutable(norvalis_capture_control_utilities::executableIdentity(executablePath), startup))
        co_return false;
    co_return hook();
}

runtime::Async<ControlBridgeBootstrapRecoveryBudgetResult> recordOffMain(
    std::string action, std::string digest, std::string descriptorPath,
    support::norvalis_private_filesystem::ControlDirectoryIdentity directory,
    support::norvalis_private_filesystem::ControlFileIdentity descriptor, std::function<bool()> hook,
    std::shared_ptr<ControlBridgeCoordinator::Authority> authority) {
    if (!authority) co_return ownerUnavailable();
    co_return owner_utilities::recordBootstrapRecovery(action, digest, descriptorPath, directory, descriptor, hook,
                                                       *authority);
}

}  // namespace
BootstrapRecoveryOwner::BootstrapRecoveryOwner(const BridgeBasis& basis, DescriptorOwnership& descriptor)
    : basis_(basis), descriptor_(descriptor) {}

runtime::asio::any_io_executor BootstrapRecoveryOwner::executor() const {
    if (basis_.environment.coordinator.utility) return basis_.environment.coordinator.utility;
    if (basis_.environment.verifierPool) return basis_.environment.verifierPool;
    return basis_.environment.main;
}

runtime::Async<bool> BootstrapRecoveryOwner::hookIsCurrent() {
    assert(onMainExecutor());
    auto self = basis_.lifetime.lock();
    auto task = runtime::spawnDetached(executor(), askOwnerHook(basis_.hooks.bootstrapRecoveryOwnerIsCurrent));
    const bool current = co_await task.value();
    co_return current;
}

runtime::Async<bool> BootstrapRecoveryOwner::isCurrent() {
    assert(onMainExecutor());
    auto self = basis_.lifetime.lock();
    auto before = descriptor_.verify();
    const bool ownedBefore = co_await std::move(before);
    if (!ownedBefore) co_return false;

    // This process's executable as it is now: the path given at
    // construction, else the running image's (gone once it was replaced).
    std::optional<std::string> path = basis_.environment.executablePath
                                          ? basis_.environment.executablePath
                                          : norvalis_capture_control_utilities::ownExecutablePath();
    auto task = runtime::spawnDetached(executor(), checkOwnerOffMain(basis_.hooks.bootstrapRecoveryOwnerIsCurrent,
                                                                     std::move(path), descriptor_.startupExecutable()));
    const bool current = co_await task.value();
    if (!current) co_return false;

    auto after = descriptor_.verify();
    const bool ownedAfter = co_await std::move(after);
    co_return ownedAfter;
}

runtime::Async<ControlBridgeBootstrapRecoveryBudgetResult> BootstrapRecoveryOwner::budget(std::string action) {
    assert(onMainExecutor());
    auto self = basis_.lifetime.lock();
    auto before = descriptor_.verify();
    const bool ownedBefore = co_await std::move(before);
    if (!ownedBefore) co_return ownerUnavailable();
    const auto& descriptor = descriptor_;
    if (!basis_.coordinator || !descriptor.startupExecutable().sha256 || !descriptor.descriptorFileIdentity()) {
        co_return ownerUnavailable();
    }

    auto task = runtime::spawnDetached(
        executor(), recordOffMain(std::move(action), *descriptor.startupExecutable().sha256, descriptor.descriptorURL(),
                                  descriptor.rootDirectoryIdentity(), *descriptor.descriptorFileIdentity(),
                                  basis_.hooks.bootstrapRecoveryOwnerIsCurrent, basis_.coordinator->authority()));
    ControlBridgeBootstrapRecoveryBudgetResult answer = co_await task.value();
    if (!answer) co_return answer;

    auto after = descriptor_.verify();
    const bool ownedAfter = co_await std::move(after);
    if (!ownedAfter) co_return ownerUnavailable();
    co_return answer;
}

runtime::Async<std::optional<companion_contract::CompanionBootstrapRecoveryStatus>>
BootstrapRecoveryOwner::statusForPublication(Holds holds, bool startupBlockedBySQLiteFailure) {
    assert(onMainExecutor());
    using Status = std::optional<companion_contract::CompanionBootstrapRecoveryStatus>;
    auto self = basis_.lifetime.lock();
    // A claimed restart is under way: the core need not be asked.
    if (holds.restartClaimed) co_return companion_contract::CompanionBootstrapRecoveryStatus::restarting;
    // Anything else in hand-off or admission hides the status.
    if (holds.busy) co_return Status();
    if (!basis_.service || !startupBlockedBySQLiteFailure) co_return Status();

    auto hooking = hookIsCurrent();
    const bool owner = co_await std::move(hooking);
    if (!owner) co_return Status();

    auto inspecting = budget("inspect");
    const auto inspected = co_await std::move(inspecting);
    if (!inspected) co_return companion_contract::CompanionBootstrapRecoveryStatus::exhausted;
    co_return *inspected;
}

}  // namespace norvalis::app::control_bridge
