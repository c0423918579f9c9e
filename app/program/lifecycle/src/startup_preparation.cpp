#include "startup_preparation.hpp"

#include <filesystem>

namespace norvalis::app::lifecycle {

std::expected<VelmoraNorvalisStartupPreparation::Prepared, VelmoraNorvalisStartupPreparation::Failure>
VelmoraNorvalisStartupPreparation::prepare(const MakePaths& makePaths, const AcquireOwner& acquireOwner) {
    auto paths = makePaths();
    if (!paths) return std::unexpected(Failure{pathsFailed{paths.error()}});
    auto lease = acquireOwner(paths->ownerLockURL);
    if (!lease) {
        if (lease.error().kind == settings::VelmoraNorvalisOwnerLeaseError::Kind::alreadyOwned) {
            return std::unexpected(Failure{alreadyRunning{}});
        }
        return std::unexpected(Failure{leaseFailed{lease.error(), paths->ownerLockURL, paths->logURL}});
    }
    return Prepared{std::move(*paths), std::shared_ptr<settings::VelmoraNorvalisSingleOwnerLease>(std::move(*lease))};
}

VelmoraNorvalisStartupPreparation::AcquireOwner VelmoraNorvalisStartupPreparation::defaultAcquireOwner() {
    return [](const std::string& lockURL) { return settings::VelmoraNorvalisSingleOwnerLease::acquire(lockURL); };
}

bool VelmoraNorvalisStartupPreparation::directoriesAreUnchanged(const capture_state::CapturePaths& paths) {
    const auto databaseDirectory = std::filesystem::path(paths.coreDatabaseURL).parent_path().string();
    const auto core = capture_state::CapturePaths::directoryIdentity(databaseDirectory);
    const auto recordings = capture_state::CapturePaths::directoryIdentity(paths.recordingsRoot);
    return core && recordings && paths.bootstrapCoreDirectoryIdentity && paths.bootstrapRecordingsDirectoryIdentity &&
           *core == *paths.bootstrapCoreDirectoryIdentity && *recordings == *paths.bootstrapRecordingsDirectoryIdentity;
}

bool VelmoraNorvalisStartupPreparation::ownerIsCurrent(const Prepared& prepared) {
    if (!prepared.lease || !prepared.lease->validate()) return false;
    return directoriesAreUnchanged(prepared.paths);
}

}  // namespace norvalis::app::lifecycle
