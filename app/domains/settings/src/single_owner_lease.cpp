/*
 * Gives one owner at a time an exclusive lease on a lock file, and lets the holder confirm later
 * that the lease is still valid and belongs to a given path. Paths are brought to one canonical
 * spelling before locking and before comparing, so different spellings of a path agree. Failures
 * from the filesystem layer leave through one translation that keeps the platform error as the
 * cause.
 */
#include "norvalis/app/settings/single_owner_lease.hpp"

namespace norvalis::app::settings {
namespace {

namespace fs = support::norvalis_private_filesystem;

// The refusal, keeping the platform's error as its cause; a cause without a
// path is about the lock file itself.
VelmoraNorvalisOwnerLeaseError leaseError(support::PlatformError error, const std::string& lockFile) {
    auto refused = fs::failureReason(error) ? VelmoraNorvalisOwnerLeaseError::filesystem(*fs::failureReason(error))
                                            : VelmoraNorvalisOwnerLeaseError::unsafeLock();
    if (!error.filePath) error.filePath = lockFile;
    refused.cause = std::move(error);
    return refused;
}

// Standardized: repeated and trailing slashes and "." components dropped,
// ".." folded lexically, then the platform's canonical prefixes.
std::string canonicalURL(const std::string& path) {
    // For example, "/a//b/./../c/" yields the parts a and c, and so "/a/c". Folding ".." looks
    // only at the text: a symbolic link before it is not followed.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string standardized;
    for (const auto& part : parts) standardized += "/" + part;
    // An absolute path with no parts left, such as "/", also stays as given instead of becoming
    // empty.
    if (standardized.empty() || !path.starts_with('/')) {
        standardized = path;  // a relative path stays as given: acquire refuses it
    }
    return fs::canonicalPath(standardized);
}

}  // namespace

std::expected<std::unique_ptr<VelmoraNorvalisSingleOwnerLease>, VelmoraNorvalisOwnerLeaseError>
VelmoraNorvalisSingleOwnerLease::acquire(const std::string& lockFileURL) {
    auto canonical = canonicalURL(lockFileURL);
    auto lease = fs::ExclusiveFileLease::acquire(canonical, /*nonBlocking=*/true);
    if (!lease) return std::unexpected(leaseError(lease.error(), canonical));
    // Two levels of result: an error above means the attempt failed, while an empty lease here
    // means it worked but the lock is held elsewhere. Being non-blocking, the call reports this
    // instead of waiting.
    if (!*lease) return std::unexpected(VelmoraNorvalisOwnerLeaseError::alreadyOwned());
    return std::unique_ptr<VelmoraNorvalisSingleOwnerLease>(
        new VelmoraNorvalisSingleOwnerLease(std::move(*lease), std::move(canonical)));
}

std::expected<void, VelmoraNorvalisOwnerLeaseError> VelmoraNorvalisSingleOwnerLease::validate() const {
    if (auto valid = lease_->validate(); !valid) return std::unexpected(leaseError(valid.error(), canonicalLockURL_));
    return {};
}

std::expected<void, VelmoraNorvalisOwnerLeaseError> VelmoraNorvalisSingleOwnerLease::verifyOwns(
    const std::string& lockFileURL) const {
    // The path is compared first, so a lease on another file is refused as an identity failure
    // without looking at the lock; a match must still pass validate().
    if (canonicalURL(lockFileURL) != canonicalLockURL_) {
        return std::unexpected(VelmoraNorvalisOwnerLeaseError::filesystem(fs::FailureReason::identity));
    }
    return validate();
}

}  // namespace norvalis::app::settings
