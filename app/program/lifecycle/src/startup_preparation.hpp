#pragma once

// The first step of start-up: the storage layout is resolved, then the
// single-owner lease on its "native-owner.lock" is taken. A layout that
// cannot be resolved is a start-up failure; a lease another process holds is
// the already-running outcome, and nothing else of start-up may run.
//
// `ownerIsCurrent` is the check start-up repeats between its later steps:
// the lease still validates through its held descriptors, and the core's
// database directory and the recordings root are still the very directories
// that were there when the layout was resolved (device and inode, both
// present and equal). Replacing either directory, or the lease file, during
// start-up therefore stops it.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/settings/single_owner_lease.hpp"

namespace norvalis::app::lifecycle {

struct VelmoraNorvalisStartupPreparation {
    struct Prepared {
        capture_state::CapturePaths paths;
        std::shared_ptr<settings::VelmoraNorvalisSingleOwnerLease> lease;
    };
    struct pathsFailed {
        capture_state::CapturePathsError error;
    };
    struct alreadyRunning {};
    struct leaseFailed {
        settings::VelmoraNorvalisOwnerLeaseError error;
        // The lock file, and the log file of the layout that was resolved.
        std::string lockURL;
        std::string logURL;
    };
    using Failure = std::variant<pathsFailed, alreadyRunning, leaseFailed>;

    using MakePaths = std::function<std::expected<capture_state::CapturePaths, capture_state::CapturePathsError>()>;
    using AcquireOwner =
        std::function<std::expected<std::unique_ptr<settings::VelmoraNorvalisSingleOwnerLease>,
                                    settings::VelmoraNorvalisOwnerLeaseError>(const std::string& lockURL)>;

    static std::expected<Prepared, Failure> prepare(const MakePaths& makePaths, const AcquireOwner& acquireOwner);

    // The owner's acquisition every caller but a test uses.
    static AcquireOwner defaultAcquireOwner();

    static bool ownerIsCurrent(const Prepared& prepared);
    // The two directories only.
    static bool directoriesAreUnchanged(const capture_state::CapturePaths& paths);
};

}  // namespace norvalis::app::lifecycle
