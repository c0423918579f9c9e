#pragma once

// The control bridge's stream descriptor and its ownership: this process's
// executable identity (all three parts or none), the descriptor's place in
// the control directory, the directory's recorded identity, the published
// file's identity and the checks that the file on disk is still the one
// this bridge wrote. Main executor only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge_basis.hpp"
#include "descriptor_leftover.hpp"

namespace norvalis::app::control_bridge {

class DescriptorOwnership {
public:
    using ControlDirectoryIdentity = support::norvalis_private_filesystem::ControlDirectoryIdentity;
    using ControlFileIdentity = support::norvalis_private_filesystem::ControlFileIdentity;

    // Measures the executable (`executablePath`, or this process's own) and
    // places the descriptor in the bridge's control root; `beforeCheck` is
    // awaited before each check of the passive verifier, and every check
    // then goes through the verifier, where the hook sees it.
    // `cleanupFailed` hears that the stop could not remove the descriptor.
    DescriptorOwnership(const BridgeBasis& basis, std::optional<std::string> executablePath,
                        std::function<runtime::Async<void>()> beforeCheck, std::function<void()> cleanupFailed);

    // The directory every later control file is checked against.
    void recordRootDirectory(const ControlDirectoryIdentity& identity) { rootDirectoryIdentity_ = identity; }
    // Writes "stream-descriptor.json" for the coordinator's endpoint and
    // records its file identity. What this user left at the name and the
    // writer may not replace is removed first, and logged.
    std::expected<void, ControlBridgeInitError> publish();
    // The descriptor this bridge published was changed or removed behind
    // it while the program still holds its single-owner lease: it is
    // written again (and logged). Another user's entry is left; what
    // stands there is logged once. True when a descriptor was published.
    bool republishIfLost();
    // The descriptor on disk is still the file this bridge wrote: the same
    // device, inode, size and times inside the same control directory.
    bool owns();
    // True only while the bridge runs and the descriptor on disk, and the
    // identity recorded, are still the ones this bridge published. Answered
    // at once from the kept identity while no change notification came;
    // otherwise the walk runs off the main executor.
    runtime::Async<bool> verify();
    // The answer `verify` would give at once from the kept identity; false
    // whenever it would have to walk (a change notification came) or the
    // checks are hooked.
    bool ownedByKeptIdentity();
    // The bridge's stop: unlinks the descriptor only while it is still ours.
    void removeIfOwned();

    const std::string& descriptorURL() const noexcept { return descriptorURL_; }
    const ControlDirectoryIdentity& rootDirectoryIdentity() const noexcept { return rootDirectoryIdentity_; }
    const std::optional<ControlFileIdentity>& descriptorFileIdentity() const noexcept {
        return descriptorFileIdentity_;
    }
    const std::optional<std::string>& executablePath() const noexcept { return executablePath_; }
    const control_transport::norvalis_capture_control_utilities::StartupExecutableIdentity& startupExecutable()
        const noexcept {
        return startupExecutable_;
    }

private:
    // What was cleared from the descriptor's name, in the log: removed, or
    // moved aside (with where to).
    void logCleared(const DescriptorLeftover& leftover) const;
    // One line in the program's log, written off the caller's path.
    void log(std::string event, observability::LogMetadata metadata) const;

    const BridgeBasis& basis_;
    std::function<void()> cleanupFailed_;
    std::optional<std::string> executablePath_;
    control_transport::norvalis_capture_control_utilities::StartupExecutableIdentity startupExecutable_;
    std::string descriptorURL_;
    std::shared_ptr<control_transport::NorvalisCaptureDescriptorOwnershipVerifier> passiveOwnershipVerifier_;
    // An ownership-check hook was configured: every check then goes through
    // the verifier, where the hook sees it.
    bool ownershipChecksHooked_ = false;
    ControlDirectoryIdentity rootDirectoryIdentity_{};
    std::optional<ControlFileIdentity> descriptorFileIdentity_;
    // The published descriptor's identity as last walked, kept until a change
    // notification (made with each publication).
    std::shared_ptr<support::norvalis_private_filesystem::HeldControlFileIdentity> heldDescriptorIdentity_;
    // What stood in the way of the last republication, logged once.
    std::optional<std::string> lastRepublishRefusal_;
};

}  // namespace norvalis::app::control_bridge
