// Who may spend the restart budget of a start-up stuck on its store, the
// budget itself, and the status the control facts carry.
//
// The owner hook, the executable's measurement and the record's file work
// block on the disk or the core, so they run on the utility executor; the
// main executor only awaits them and checks, before and after, that the
// published descriptor is still ours.

#include <utility>

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/control_bridge/control_bridge_identity.hpp"
#include "bridge_components.hpp"
#include "bootstrap_recovery_owner.hpp"

namespace norvalis::app::control_bridge {

namespace {

using OwnerBridge = NorvalisCaptureControlBridge;
namespace OwnerUtilities = control_transport::NorvalisCaptureControlUtilities;

std::unexpected<OwnerBridge::BootstrapRecoveryError> ownerUnavailable() {
    return std::unexpected(
        OwnerBridge::BootstrapRecoveryError{control_transport::ControlError{std::string(OwnerUtilities::bootstrapRecoveryOwnerUnavailable)}});
}

rt::Async<bool> askOwnerHook(std::function<bool()> hook) { co_return hook && hook(); }

// The executable measured now against its start-up identity: every part
// present and equal. A file replaced by one with the same bytes still has
// another inode.
bool sameExecutable(const std::optional<OwnerUtilities::ExecutableIdentity>& current,
                    const OwnerUtilities::StartupExecutableIdentity& startup) {
    if (!current || !startup.sha256 || !startup.device || !startup.inode) return false;
    return *startup.sha256 == current->sha256 && *startup.device == current->device &&
           *startup.inode == current->inode;
}

// The hook, then the executable, then the hook again: a lease lost while
// the executable was read does not count as held.
rt::Async<bool> checkOwnerOffMain(std::function<bool()> hook, std::optional<std::string> executablePath,
                                  OwnerUtilities::StartupExecutableIdentity startup) {
    if (!hook || !hook()) co_return false;
    if (!sameExecutable(NorvalisCaptureControlUtilities::executableIdentity(executablePath), startup)) co_return false;
    co_return hook();
}

rt::Async<OwnerBridge::BootstrapRecoveryBudgetResult> recordOffMain(
    std::string action, std::string digest, std::string descriptorPath,
    OwnerBridge::ControlDirectoryIdentity directory, OwnerBridge::ControlFileIdentity descriptor,
    std::function<bool()> hook, std::shared_ptr<OwnerBridge::Coordinator::Authority> authority) {
    if (!authority) co_return ownerUnavailable();
    co_return OwnerUtilities::recordBootstrapRecovery(action, digest, descriptorPath, directory, descriptor, hook,
                                                      *authority);
}

}  // namespace
BootstrapRecoveryOwner::BootstrapRecoveryOwner(Bridge& bridge, DescriptorOwnership& descriptor) : bridge_(bridge), descriptor_(descriptor) {}

BootstrapRecoveryOwner& BootstrapRecoveryOwner::of(Bridge& bridge) { return *bridge.parts_->recoveryOwner; }

rt::asio::any_io_executor BootstrapRecoveryOwner::executor() const {
    if (bridge_.environment_.coordinator.utility) return bridge_.environment_.coordinator.utility;
    if (bridge_.environment_.verifierPool) return bridge_.environment_.verifierPool;
    return bridge_.environment_.main;
}

rt::Async<bool> BootstrapRecoveryOwner::hookIsCurrent() {
    auto self = bridge_.shared_from_this();
    auto task = rt::spawnDetached(executor(), askOwnerHook(bridge_.hooks_.bootstrapRecoveryOwnerIsCurrent));
    const bool current = co_await task.value();
    co_return current;
}

rt::Async<bool> BootstrapRecoveryOwner::isCurrent() {
    auto self = bridge_.shared_from_this();
    auto before = bridge_.verifyDescriptorOwnership();
    const bool ownedBefore = co_await std::move(before);
    if (!ownedBefore) co_return false;

    // This process's executable as it is now: the path given at
    // construction, else the running image's (gone once it was replaced).
    std::optional<std::string> path =
        bridge_.environment_.executablePath ? bridge_.environment_.executablePath : NorvalisCaptureControlUtilities::ownExecutablePath();
    auto task = rt::spawnDetached(executor(),
                                  checkOwnerOffMain(bridge_.hooks_.bootstrapRecoveryOwnerIsCurrent, std::move(path),
                                                    descriptor_.startupExecutable()));
    const bool current = co_await task.value();
    if (!current) co_return false;

    auto after = bridge_.verifyDescriptorOwnership();
    const bool ownedAfter = co_await std::move(after);
    co_return ownedAfter;
}

rt::Async<Bridge::BootstrapRecoveryBudgetResult> BootstrapRecoveryOwner::budget(std::string action) {
    auto self = bridge_.shared_from_this();
    auto before = bridge_.verifyDescriptorOwnership();
    const bool ownedBefore = co_await std::move(before);
    if (!ownedBefore) co_return ownerUnavailable();
    const auto& descriptor = descriptor_;
    if (!bridge_.liveControlCoordinator_ || !descriptor.startupExecutable().sha256 ||
        !descriptor.descriptorFileIdentity()) {
        co_return ownerUnavailable();
    }

    auto task = rt::spawnDetached(
        executor(),
        recordOffMain(std::move(action), *descriptor.startupExecutable().sha256, descriptor.descriptorURL(),
                      descriptor.rootDirectoryIdentity(), *descriptor.descriptorFileIdentity(),
                      bridge_.hooks_.bootstrapRecoveryOwnerIsCurrent, bridge_.liveControlCoordinator_->authority()));
    Bridge::BootstrapRecoveryBudgetResult answer = co_await task.value();
    if (!answer) co_return answer;

    auto after = bridge_.verifyDescriptorOwnership();
    const bool ownedAfter = co_await std::move(after);
    if (!ownedAfter) co_return ownerUnavailable();
    co_return answer;
}

rt::Async<std::optional<companion_contract::CompanionBootstrapRecoveryStatus>> BootstrapRecoveryOwner::statusForPublication(
    bool admissionFenced, bool startupBlockedBySQLiteFailure) {
    using Status = std::optional<companion_contract::CompanionBootstrapRecoveryStatus>;
    auto self = bridge_.shared_from_this();
    // A claimed restart is under way: the core need not be asked.
    if (bridge_.parts_->handoff->bootstrapRecoveryClaimOwner()) co_return companion_contract::CompanionBootstrapRecoveryStatus::restarting;
    // Anything else in hand-off or admission hides the status.
    if (admissionFenced || bridge_.parts_->handoff->fencesCapture() || bridge_.parts_->permissions->hasSetupTask() ||
        bridge_.parts_->overlay->actionTaskCount() != 0) {
        co_return Status();
    }
    if (!bridge_.service_ || !startupBlockedBySQLiteFailure) co_return Status();

    auto hooking = hookIsCurrent();
    const bool owner = co_await std::move(hooking);
    if (!owner) co_return Status();

    auto inspecting = budget("inspect");
    const auto inspected = co_await std::move(inspecting);
    if (!inspected) co_return companion_contract::CompanionBootstrapRecoveryStatus::exhausted;
    co_return *inspected;
}

}  // namespace norvalis::app::control_bridge
