// The stream descriptor's publication and the checks that it is still
// this bridge's file.

#include "descriptor_ownership.hpp"

#include <cassert>

#include "bridge_messages.hpp"
#include "descriptor_leftover.hpp"
#include "norvalis/app/control_bridge/control_bridge_identity.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/support/control_files.hpp"

namespace norvalis::app::control_bridge {

namespace {

namespace utilities = control_transport::norvalis_capture_control_utilities;
namespace pf = support::norvalis_private_filesystem;

runtime::Async<void> logDescriptorEvent(std::shared_ptr<observability::Logger> logger, std::string event,
                                        observability::LogMetadata metadata) {
    auto logging = logger->warn(std::move(event), std::move(metadata));
    co_await std::move(logging);
}

}  // namespace

DescriptorOwnership::DescriptorOwnership(const BridgeBasis& basis, std::optional<std::string> executablePath,
                                         std::function<runtime::Async<void>()> beforeCheck,
                                         std::function<void()> cleanupFailed)
    : basis_(basis), cleanupFailed_(std::move(cleanupFailed)) {
    // All three parts of the executable identity, or none of them.
    executablePath_ =
        executablePath ? std::move(executablePath) : norvalis_capture_control_utilities::ownExecutablePath();
    if (auto identity = norvalis_capture_control_utilities::executableIdentity(executablePath_)) {
        startupExecutable_ = {identity->sha256, identity->device, identity->inode};
    }
    // The descriptor's place and the passive verifier.
    descriptorURL_ = basis_.rootURL + "/" + utilities::descriptorFileName;
    const auto& environment = basis_.environment;
    passiveOwnershipVerifier_ = std::make_shared<control_transport::NorvalisCaptureDescriptorOwnershipVerifier>(
        environment.verifierPool ? environment.verifierPool : environment.main);
    ownershipChecksHooked_ = static_cast<bool>(beforeCheck);
    passiveOwnershipVerifier_->beforeCheck = std::move(beforeCheck);
}

std::expected<void, ControlBridgeInitError> DescriptorOwnership::publish() {
    assert(onMainExecutor());
    if (!basis_.coordinator)
        return std::unexpected(
            ControlBridgeInitError{control_transport::ControlError{bridge_messages::kStreamUnavailable}});
    // A leftover of this user that the writer would refuse (a file open to
    // others, a directory, a link) would keep every start from publishing.
    if (const auto leftover =
            clearDescriptorLeftover(basis_.rootURL, utilities::descriptorFileName, rootDirectoryIdentity_);
        leftover && leftover->removed) {
        logCleared(*leftover);
    }
    utilities::DescriptorInputs inputs;
    inputs.endpoint = basis_.coordinator->endpoint();
    inputs.descriptorPath = descriptorURL_;
    inputs.rootIdentity = rootDirectoryIdentity_;
    inputs.ownerEpoch = basis_.epoch;
    inputs.startup = startupExecutable_;
    inputs.executablePath = executablePath_;
    inputs.measureExecutable = [](const std::string& path) {
        return norvalis_capture_control_utilities::executableIdentity(path);
    };
    inputs.companionVersion = basis_.environment.companionVersion;
    auto written = utilities::writeStreamDescriptor(inputs);
    if (!written) return std::unexpected(ControlBridgeInitError{std::move(written.error())});
    descriptorFileIdentity_ = *written;
    // Held from here on: every later change of the file or of a directory on
    // the way to it comes as a change notification.
    (void)passiveOwnershipVerifier_->currentIdentity(descriptorURL_, rootDirectoryIdentity_);
    heldDescriptorIdentity_ = std::make_shared<support::norvalis_private_filesystem::HeldControlFileIdentity>(
        descriptorURL_, rootDirectoryIdentity_);
    (void)heldDescriptorIdentity_->current();
    return {};
}

bool DescriptorOwnership::republishIfLost() {
    // Only a descriptor this bridge published and no longer finds, only
    // while the bridge runs and this process still holds its lease: without
    // the lease another instance may own the control directory.
    assert(onMainExecutor());
    if (!descriptorFileIdentity_ || basis_.stopped || !basis_.started || owns()) return false;
    if (!basis_.hooks.bootstrapRecoveryOwnerIsCurrent || !basis_.hooks.bootstrapRecoveryOwnerIsCurrent()) return false;
    const auto leftover =
        clearDescriptorLeftover(basis_.rootURL, utilities::descriptorFileName, rootDirectoryIdentity_);
    if (leftover && !leftover->removed) {
        if (lastRepublishRefusal_ != leftover->found) {
            lastRepublishRefusal_ = leftover->found;
            log("velmora-norvalis:control:descriptor-not-republished",
                {{"found", leftover->found}, {"path", descriptorURL_}});
        }
        return false;
    }
    // The republication's own line names what was removed; where a
    // directory was moved to has a line of its own.
    if (leftover && leftover->movedAsideTo) logCleared(*leftover);
    if (auto published = publish(); !published) {
        if (lastRepublishRefusal_ != "publication failed") {
            lastRepublishRefusal_ = "publication failed";
            log("velmora-norvalis:control:descriptor-not-republished",
                {{"found", "publication failed"}, {"path", descriptorURL_}});
        }
        return false;
    }
    lastRepublishRefusal_.reset();
    log("velmora-norvalis:control:descriptor-republished",
        {{"found", leftover ? leftover->found : std::string("a changed or missing descriptor")},
         {"path", descriptorURL_}});
    return true;
}

void DescriptorOwnership::logCleared(const DescriptorLeftover& leftover) const {
    if (leftover.movedAsideTo) {
        log("velmora-norvalis:control:descriptor-leftover-moved-aside",
            {{"found", leftover.found},
             {"path", descriptorURL_},
             {"movedTo", basis_.rootURL + "/" + *leftover.movedAsideTo}});
        return;
    }
    log("velmora-norvalis:control:descriptor-leftover-removed", {{"found", leftover.found}, {"path", descriptorURL_}});
}

void DescriptorOwnership::log(std::string event, observability::LogMetadata metadata) const {
    auto logger = basis_.hooks.overlayDiagnosticsLogger;
    if (!logger) return;
    runtime::spawnDetached(basis_.environment.main,
                           logDescriptorEvent(std::move(logger), std::move(event), std::move(metadata)));
}

bool DescriptorOwnership::owns() {
    assert(onMainExecutor());
    if (!descriptorFileIdentity_) return false;
    if (basis_.hooks.synchronousOwnershipCheckObserver) basis_.hooks.synchronousOwnershipCheckObserver();
    // Walked again only after a change notification (the verifier holds it).
    const auto current = passiveOwnershipVerifier_->currentIdentity(descriptorURL_, rootDirectoryIdentity_);
    return current && *current == *descriptorFileIdentity_;
}

runtime::Async<bool> DescriptorOwnership::verify() {
    assert(onMainExecutor());
    if (basis_.stopped || runtime::isCancelled()) co_return false;
    if (!descriptorFileIdentity_) co_return false;
    const ControlFileIdentity identity = *descriptorFileIdentity_;
    if (heldDescriptorIdentity_ && !ownershipChecksHooked_) {
        // Checked after every await of every background pass: answered on
        // the caller's own executor from the identity the change
        // notification keeps while nothing on the way to the file changed,
        // so that a check wakes no other thread and opens no file; after a
        // change notification the walk runs on the verifier's pool. Either
        // way the check stays an await, where the callers' other tasks may
        // run, as they always could: here one turn of the caller's
        // executor, not a hop through a strand of its own.
        co_await runtime::asio::post(co_await runtime::asio::this_coro::executor, runtime::useAsync);
        if (const auto kept = heldDescriptorIdentity_->unchanged()) {
            co_return *kept == identity && !basis_.stopped && !runtime::isCancelled() &&
                descriptorFileIdentity_ == identity;
        }
        auto walking = runtime::runBlocking(
            basis_.environment.verifierPool ? basis_.environment.verifierPool : basis_.environment.main,
            [held = heldDescriptorIdentity_] { return held->current(); });
        const auto walked = co_await std::move(walking);
        co_return walked&&* walked == identity && !basis_.stopped && !runtime::isCancelled() &&
            descriptorFileIdentity_ == identity;
    }
    auto verifying = passiveOwnershipVerifier_->verify(descriptorURL_, rootDirectoryIdentity_, identity);
    const bool ok = co_await std::move(verifying);
    co_return ok && !basis_.stopped && !runtime::isCancelled() && descriptorFileIdentity_ == identity;
}

bool DescriptorOwnership::ownedByKeptIdentity() {
    assert(onMainExecutor());
    if (basis_.stopped || !descriptorFileIdentity_ || !heldDescriptorIdentity_ || ownershipChecksHooked_) return false;
    const auto kept = heldDescriptorIdentity_->unchanged();
    return kept && *kept == *descriptorFileIdentity_;
}

void DescriptorOwnership::removeIfOwned() {
    assert(onMainExecutor());
    // Only the descriptor this process published, and only while it is still
    // the same file: a newer owner's descriptor stays.
    if (!descriptorFileIdentity_ || !owns()) return;
    if (basis_.hooks.beforeDescriptorStopUnlink) basis_.hooks.beforeDescriptorStopUnlink(descriptorURL_);
    if (!pf::removeControlFile(utilities::descriptorFileName, basis_.rootURL, rootDirectoryIdentity_,
                               descriptorFileIdentity_)) {
        if (cleanupFailed_) cleanupFailed_();
    }
}

}  // namespace norvalis::app::control_bridge
