/*
 * Holds an flock on a file in a private directory for as long as a lease object lives. Acquiring
 * opens the directory, then the file relative to it, checks type, owner, mode and link count,
 * takes the lock, and finally validates that the path still leads to what was locked. The lease
 * keeps both descriptors plus the recorded device and inode, and validate can be called again
 * later to compare them with the file system. Destruction releases the lock.
 */
#include "norvalis/app/support/exclusive_file_lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "descriptor_primitives.hpp"
#include "paths.hpp"

namespace norvalis::app::support::norvalis_private_filesystem {

namespace {

std::unexpected<PlatformError> fail(FailureReason reason, int code) {
    return std::unexpected(makeFailure(reason, code));
}

// A failed open: the errno as the code, the reason from it.
std::unexpected<PlatformError> failedOpen() {
    const int error = errno;
    return fail(reasonForErrno(error), knownErrnoOrEIO(error));
}

// The name must be a single component, so that opening it relative to the directory descriptor
// cannot lead to another directory.
bool isValidName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

ExclusiveFileLease::ExclusiveFileLease(std::string directoryURL, UniqueFd directory, UniqueFd file,
                                       std::string fileName, DirectoryIdentity directoryIdentity, std::int64_t device,
                                       std::uint64_t inode)
    : directoryURL_(std::move(directoryURL)),
      directoryDescriptor_(std::move(directory)),
      fileDescriptor_(std::move(file)),
      fileName_(std::move(fileName)),
      directoryIdentity_(directoryIdentity),
      device_(device),
      inode_(inode) {
    // A lease exists only while it holds both descriptors.
    assert(directoryDescriptor_.valid() && fileDescriptor_.valid());
}

// An flock belongs to the open file description, so a copy of the descriptor inherited by a child
// process would keep it held after the close. The explicit LOCK_UN releases it at once.
ExclusiveFileLease::~ExclusiveFileLease() {
    (void)::flock(fileDescriptor_.get(), LOCK_UN);
    fileDescriptor_.reset();
    directoryDescriptor_.reset();
}

std::expected<std::shared_ptr<ExclusiveFileLease>, PlatformError> ExclusiveFileLease::acquire(const std::string& path,
                                                                                              bool nonBlocking) {
    const std::string standardized = paths::standardized(path);
    // A path that standardizing would alter is refused with EINVAL rather than quietly corrected.
    if (standardized.empty() || paths::urlPath(path) != standardized) {
        return fail(FailureReason::path, EINVAL);
    }
    const paths::Split split = paths::split(standardized);
    if (!isValidName(split.name)) {
        return fail(FailureReason::path, EINVAL);
    }
    if (auto prepared = prepareControlDirectory(split.directory); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }

    UniqueFd directory(primitives::openDirectoryPath(split.directory.c_str()));
    if (!directory) {
        return failedOpen();
    }
    struct stat directoryStatus {};
    if (::fstat(directory.get(), &directoryStatus) != 0) {
        return fail(reasonForErrno(errno), EPERM);
    }
    if (!S_ISDIR(directoryStatus.st_mode)) {
        return fail(FailureReason::type, EPERM);
    }
    // The type was checked just above, so an empty capture can only mean that another user owns
    // the directory.
    const auto directoryIdentity = DirectoryIdentity::capture(directoryStatus);
    if (!directoryIdentity) {
        return fail(FailureReason::owner, EPERM);
    }
    // The permission bits must equal the private mode exactly; stricter modes are refused too.
    if ((directoryStatus.st_mode & 0777) != privateDirectoryMode) {
        return fail(FailureReason::mode, EPERM);
    }

    // Declared after the directory so that every early return closes the
    // file first.
    UniqueFd file(
        primitives::createOrOpenChild(directory.get(), split.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        return failedOpen();
    }
    struct stat fileStatus {};
    if (::fstat(file.get(), &fileStatus) != 0) {
        return fail(reasonForErrno(errno), EPERM);
    }
    if (!S_ISREG(fileStatus.st_mode)) {
        return fail(FailureReason::type, EPERM);
    }
    if (fileStatus.st_uid != ::getuid()) {
        return fail(FailureReason::owner, EPERM);
    }
    // With a count of 2 the same inode has another name; with 0 the name was already removed.
    if (fileStatus.st_nlink != 1) {
        return fail(FailureReason::identity, EPERM);
    }
    // An existing file may carry any mode, and the umask may have narrowed a new one, so the mode
    // is set in both cases.
    if (::fchmod(file.get(), privateFileMode) != 0) {
        return fail(reasonForErrno(errno), EPERM);
    }
    if (::flock(file.get(), LOCK_EX | (nonBlocking ? LOCK_NB : 0)) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK && nonBlocking) {
            // A lock held elsewhere is not an error for a non-blocking caller: the result is a
            // success holding a null pointer, which the caller must test before use.
            return nullptr;
        }
        return fail(FailureReason::io, knownErrnoOrEIO(error));
    }
    if (::fstat(file.get(), &fileStatus) != 0) {
        (void)::flock(file.get(), LOCK_UN);
        return fail(FailureReason::identity, ESTALE);
    }
    // The lease now owns the descriptors and the lock, so a failed validation below needs no
    // cleanup of its own.
    std::shared_ptr<ExclusiveFileLease> lease(new ExclusiveFileLease(
        split.directory, std::move(directory), std::move(file), split.name, *directoryIdentity,
        static_cast<std::int64_t>(fileStatus.st_dev), static_cast<std::uint64_t>(fileStatus.st_ino)));
    // The name can change between the open and the lock. Say this call opens inode 10 and waits,
    // while the holder removes the file and a new one appears as inode 11: the lock is then on 10
    // but the name leads to 11, and validation returns ESTALE.
    if (auto valid = lease->validate(); !valid) {
        return std::unexpected(std::move(valid.error()));  // the lease releases itself
    }
    return lease;
}

std::expected<void, PlatformError> ExclusiveFileLease::validate() const {
    const auto stale = [] { return fail(FailureReason::identity, ESTALE); };
    struct stat status {};
    // An empty capture never equals the stored identity, so a changed owner also counts as stale.
    if (::fstat(directoryDescriptor_.get(), &status) != 0 || DirectoryIdentity::capture(status) != directoryIdentity_) {
        return stale();
    }
    // The held descriptor follows a directory that is moved away, so the path is opened afresh to
    // see whether it still leads to the same directory. A failed open reports its own errno, not
    // ESTALE.
    UniqueFd fresh(primitives::openDirectoryPath(directoryURL_.c_str()));
    if (!fresh) {
        return failedOpen();
    }
    if (::fstat(fresh.get(), &status) != 0 || DirectoryIdentity::capture(status) != directoryIdentity_) {
        return stale();
    }
    struct stat named {};
    struct stat locked {};
    if (primitives::statChildNoFollow(directoryDescriptor_.get(), fileName_.c_str(), &named) != 0 ||
        ::fstat(fileDescriptor_.get(), &locked) != 0) {
        return stale();
    }
    const uid_t user = ::getuid();
    // The entry under the name and the locked descriptor are each compared with the recorded
    // device and inode; checking only the descriptor would miss a replaced name.
    const bool intact = S_ISREG(named.st_mode) && S_ISREG(locked.st_mode) && named.st_uid == user &&
                        locked.st_uid == user && named.st_nlink == 1 && locked.st_nlink == 1 &&
                        static_cast<std::int64_t>(locked.st_dev) == device_ && locked.st_ino == inode_ &&
                        static_cast<std::int64_t>(named.st_dev) == device_ && named.st_ino == inode_;
    if (!intact) {
        return stale();
    }
    return {};
}

}  // namespace norvalis::app::support::norvalis_private_filesystem
