/*
 * Holds one regular file and its directory open, and acts on them only while the path still leads
 * to the same two objects. openWith checks the path, opens both and records their identities;
 * later operations compare the live state with that record through verifyLocked. restrictToOwner
 * and update verify, act, verify again against the new state and only then replace the record.
 * mutationLock_ guards fileIdentity_ and unlinked_, and a pin opened for updates also takes an
 * exclusive flock.
 */
#include "norvalis/app/support/pinned_regular_file.hpp"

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

std::unexpected<PlatformError> posixFailure(int code) { return std::unexpected(posixError(code)); }
std::unexpected<PlatformError> fromErrno() { return std::unexpected(errnoFailure()); }

}  // namespace

PinnedRegularFile::UpdateOperations PinnedRegularFile::UpdateOperations::defaults() {
    UpdateOperations operations;
    // A short write is reported as it is, since update continues from the returned count; only an
    // interrupted call is repeated.
    operations.write = [](int descriptor, std::span<const std::uint8_t> bytes,
                          std::int64_t offset) -> std::expected<std::int64_t, PlatformError> {
        for (;;) {
            const ssize_t written = ::pwrite(descriptor, bytes.data(), bytes.size(), offset);
            if (written >= 0) {
                return written;
            }
            if (errno != EINTR) {
                return fromErrno();
            }
        }
    };
    operations.truncate = [](int descriptor, std::uint64_t length) -> std::expected<void, PlatformError> {
        if (::ftruncate(descriptor, static_cast<off_t>(length)) != 0) {
            return fromErrno();
        }
        return {};
    };
    operations.synchronize = [](int descriptor) -> std::expected<void, PlatformError> {
        if (::fsync(descriptor) != 0) {
            return fromErrno();
        }
        return {};
    };
    return operations;
}

PinnedRegularFile::~PinnedRegularFile() {
    fileDescriptor_.reset();
    directoryDescriptor_.reset();
}

PinnedRegularFile::Result PinnedRegularFile::open(const std::string& path) {
    return openWith(path, false, std::nullopt, UpdateOperations::defaults());
}

PinnedRegularFile::Result PinnedRegularFile::openForUpdates(const std::string& path,
                                                            std::optional<IdentityToken> expected,
                                                            UpdateOperations operations) {
    return openWith(path, true, std::move(expected), std::move(operations));
}

PinnedRegularFile::Result PinnedRegularFile::openWith(const std::string& path, bool forUpdates,
                                                      std::optional<IdentityToken> expected,
                                                      UpdateOperations operations) {
    const std::string standardized = paths::standardized(path);
    // Apart from trailing slashes, only an already standardized spelling passes: /a/b/ is taken as
    // /a/b, while /a/../b, /a//b and a relative path give EINVAL.
    if (standardized.empty() || paths::urlPath(path) != standardized) {
        return posixFailure(EINVAL);
    }
    const paths::Split split = paths::split(standardized);
    // The root splits into an empty name, so it is refused here.
    if (split.name.empty() || split.name == "." || split.name == ".." || split.name.find('/') != std::string::npos) {
        return posixFailure(EINVAL);
    }
    UniqueFd directory(primitives::openDirectoryPath(split.directory.c_str()));
    if (!directory) {
        return fromErrno();
    }
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0) {
        return posixFailure(EPERM);
    }
    const auto directoryIdentity = DirectoryIdentity::capture(status);
    if (!directoryIdentity) {
        return posixFailure(EPERM);
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO, since the type of the entry is not known
    // yet.
    const int flags = (forUpdates ? O_RDWR : O_RDONLY) | O_NONBLOCK;
    UniqueFd file(primitives::openChildWithAccess(directory.get(), split.name.c_str(), flags));
    if (!file) {
        return fromErrno();
    }
    // LOCK_NB makes a second updater fail at once instead of waiting. The lock belongs to the open
    // file, not to the process, and goes when its last descriptor closes.
    if (forUpdates && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        return fromErrno();
    }
    // Taking the status after the lock means the recorded identity reflects what an earlier lock
    // holder wrote.
    if (::fstat(file.get(), &status) != 0) {
        return posixFailure(EPERM);
    }
    const auto fileIdentity = RegularFileIdentity::capture(status);
    if (!fileIdentity) {
        return posixFailure(EPERM);
    }
    // The token covers file and directory together, so a match on one alone is not enough.
    if (expected && !(IdentityToken{*fileIdentity, *directoryIdentity} == *expected)) {
        return posixFailure(EPERM);
    }
    std::shared_ptr<PinnedRegularFile> pin(new PinnedRegularFile());
    pin->url_ = standardized;
    pin->directoryURL_ = split.directory;
    pin->fileName_ = split.name;
    pin->directoryDescriptor_ = std::move(directory);
    pin->fileDescriptor_ = std::move(file);
    pin->directoryIdentity_ = *directoryIdentity;
    pin->allowsUpdates_ = forUpdates;
    pin->updateOperations_ = std::move(operations);
    pin->fileIdentity_ = *fileIdentity;
    return pin;
}

std::uint64_t PinnedRegularFile::byteCount() const {
    std::lock_guard lock(mutationLock_);
    return static_cast<std::uint64_t>(fileIdentity_.size);
}

PinnedRegularFile::IdentityToken PinnedRegularFile::identityToken() const {
    std::lock_guard lock(mutationLock_);
    return IdentityToken{fileIdentity_, directoryIdentity_};
}

PinnedRegularFile::ModificationTimestamp PinnedRegularFile::modificationTimestamp() const {
    std::lock_guard lock(mutationLock_);
    return ModificationTimestamp{fileIdentity_.modificationSeconds, fileIdentity_.modificationNanoseconds};
}

// Needs mutationLock_ held by the caller. The file identity is a parameter so that restrictToOwner
// and update can check a new state before recording it. A status that capture rejects is an empty
// optional, which equals no identity and so ends in ESTALE.
std::expected<void, PlatformError> PinnedRegularFile::verifyLocked(const RegularFileIdentity& expected) const {
    if (unlinked_) {
        return posixFailure(ENOENT);
    }
    struct stat status {};
    if (::fstat(directoryDescriptor_.get(), &status) != 0 || DirectoryIdentity::capture(status) != directoryIdentity_) {
        return posixFailure(ESTALE);
    }
    // The held descriptor stays with a directory that was renamed, so the path is opened anew to
    // see whether it still leads to the same one.
    UniqueFd fresh(primitives::openDirectoryPath(directoryURL_.c_str()));
    if (!fresh) {
        return fromErrno();
    }
    if (::fstat(fresh.get(), &status) != 0 || DirectoryIdentity::capture(status) != directoryIdentity_) {
        return posixFailure(ESTALE);
    }
    if (::fstat(fileDescriptor_.get(), &status) != 0 || RegularFileIdentity::capture(status) != expected) {
        return posixFailure(ESTALE);
    }
    // The file descriptor stays valid after its name is removed or replaced, so the name itself is
    // looked up too, without following a symbolic link put in its place.
    if (primitives::statChildNoFollow(directoryDescriptor_.get(), fileName_.c_str(), &status) != 0 ||
        RegularFileIdentity::capture(status) != expected) {
        return posixFailure(ESTALE);
    }
    return {};
}

std::expected<void, PlatformError> PinnedRegularFile::revalidate() const {
    std::lock_guard lock(mutationLock_);
    return verifyLocked(fileIdentity_);
}

// Refused for a pin opened for updates, whose descriptor is writable and carries the flock.
// revalidate takes mutationLock_ itself, so the lock is not held here.
std::expected<UniqueFd, PlatformError> PinnedRegularFile::makeReadHandle() const {
    if (allowsUpdates_) {
        return posixFailure(EPERM);
    }
    if (auto valid = revalidate(); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // The duplicate shares the open file with the pin, including its offset, so handles that use
    // read or lseek move each other's position. It stays usable after the pin closes its own
    // descriptor.
    const int duplicate = ::fcntl(fileDescriptor_.get(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return fromErrno();
    }
    return UniqueFd(duplicate);
}

std::expected<void, PlatformError> PinnedRegularFile::restrictToOwner() {
    std::lock_guard lock(mutationLock_);
    if (!allowsUpdates_) {
        return posixFailure(EPERM);
    }
    if (auto valid = verifyLocked(fileIdentity_); !valid) {
        return valid;
    }
    if (::fchmod(fileDescriptor_.get(), privateFileMode) != 0) {
        return fromErrno();
    }
    struct stat status {};
    // 07777 takes in the set-user-ID, set-group-ID and sticky bits, so these are compared along
    // with the ordinary permissions.
    if (::fstat(fileDescriptor_.get(), &status) != 0 || (status.st_mode & 07777) != privateFileMode) {
        return posixFailure(ESTALE);
    }
    const auto restricted = RegularFileIdentity::capture(status);
    if (!restricted) {
        return posixFailure(ESTALE);
    }
    // The name must still lead to this file in its new state before that state becomes the record
    // later calls compare with.
    if (auto valid = verifyLocked(*restricted); !valid) {
        return valid;
    }
    fileIdentity_ = *restricted;
    return {};
}

// Overwrites the start of the file with leading and cuts its end, leaving the bytes between as
// they are; the file never grows. A failure after the first write leaves the written bytes in the
// file and fileIdentity_ at its old value.
std::expected<void, PlatformError> PinnedRegularFile::update(std::span<const std::uint8_t> leading,
                                                             std::int64_t finalByteCount, std::int64_t trimLimit) {
    std::lock_guard lock(mutationLock_);
    const std::int64_t currentSize = fileIdentity_.size;
    // With a size of 100 and a trimLimit of 16, a finalByteCount of 85 trims 15 bytes and passes,
    // while 84 trims 16 and is refused. Negative counts are ruled out before the unsigned cast.
    const bool acceptable = trimLimit > 0 && allowsUpdates_ && finalByteCount >= 0 &&
                            leading.size() <= static_cast<std::uint64_t>(finalByteCount) &&
                            finalByteCount <= currentSize && currentSize - finalByteCount < trimLimit;
    if (!acceptable) {
        return posixFailure(EINVAL);
    }
    if (auto valid = verifyLocked(fileIdentity_); !valid) {
        return valid;
    }
    std::size_t position = 0;
    while (position < leading.size()) {
        const auto offered = leading.subspan(position);
        auto written = updateOperations_.write(fileDescriptor_.get(), offered, static_cast<std::int64_t>(position));
        if (!written) {
            return std::unexpected(std::move(written.error()));
        }
        // A count of zero could repeat the loop forever, and one beyond the offer would run past
        // the end of leading, so both are EIO.
        if (*written < 1 || static_cast<std::uint64_t>(*written) > offered.size()) {
            return posixFailure(EIO);
        }
        position += static_cast<std::size_t>(*written);
    }
    if (currentSize != finalByteCount) {
        if (auto truncated =
                updateOperations_.truncate(fileDescriptor_.get(), static_cast<std::uint64_t>(finalByteCount));
            !truncated) {
            return truncated;
        }
    }
    // Runs even when leading is empty and the size stays, so success implies a completed
    // synchronize.
    if (auto synchronized = updateOperations_.synchronize(fileDescriptor_.get()); !synchronized) {
        return synchronized;
    }
    struct stat status {};
    if (::fstat(fileDescriptor_.get(), &status) != 0) {
        return posixFailure(ESTALE);
    }
    const auto updated = RegularFileIdentity::capture(status);
    if (!updated || updated->size != finalByteCount) {
        return posixFailure(ESTALE);
    }
    if (auto valid = verifyLocked(*updated); !valid) {
        return valid;
    }
    fileIdentity_ = *updated;
    assert(fileIdentity_.size == finalByteCount && fileIdentity_.linkCount == 1);
    return {};
}

std::expected<void, PlatformError> PinnedRegularFile::unlink() {
    std::lock_guard lock(mutationLock_);
    if (unlinked_) {
        return posixFailure(ENOENT);
    }
    if (auto valid = verifyLocked(fileIdentity_); !valid) {
        return valid;
    }
    // Removal goes by name within the held directory, so the check just above is what ties that
    // name to the pinned file.
    if (primitives::removeChild(directoryDescriptor_.get(), fileName_.c_str()) != 0) {
        return fromErrno();
    }
    // From here verifyLocked answers ENOENT, while byteCount and identityToken still give the last
    // record.
    unlinked_ = true;
    return {};
}

}  // namespace norvalis::app::support::norvalis_private_filesystem
