/*
 * Turns errno values and stat results into the errors, failure reasons and file identities of the
 * private filesystem code, and closes owned descriptors. A reason travels inside a PlatformError
 * as text and is read back by looking for the reason with the same text. The directory and regular
 * file captures refuse what the current user does not own, while the control file identity copies
 * what stat reports without any test.
 */
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "norvalis/app/private_filesystem.hpp"

namespace norvalis::app {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep. The -1 left in
    // the source stops its destructor from closing the same number again.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace NorvalisPrivateFilesystem {

std::string_view rawValue(FailureReason reason) noexcept {
    switch (reason) {
        case FailureReason::path:
            return "path";
        case FailureReason::type:
            return "type";
        case FailureReason::owner:
            return "owner";
        case FailureReason::mode:
            return "mode";
        case FailureReason::acl:
            return "acl";
        case FailureReason::aclInspection:
            return "aclInspection";
        case FailureReason::identity:
            return "identity";
        case FailureReason::io:
            return "io";
    }
    // Reached only by a value outside the enumerators above, which then reads as io.
    return "io";
}

std::optional<FailureReason> failureReasonFromRaw(std::string_view raw) noexcept {
    // Searching through rawValue keeps the names in one place. The match is exact, so "path" is
    // found and "Path" is not.
    for (FailureReason reason : allFailureReasons) {
        if (rawValue(reason) == raw) {
            return reason;
        }
    }
    return std::nullopt;
}

PlatformError makeFailure(FailureReason reason, int code) {
    return PlatformError{ErrorDomain::posix, code, std::string(rawValue(reason)), std::nullopt};
}

// Errors made by posixError carry no reason entry and give nullopt, as does an entry that matches
// no reason.
std::optional<FailureReason> failureReason(const PlatformError& error) noexcept {
    if (!error.reasonEntry) {
        return std::nullopt;
    }
    return failureReasonFromRaw(*error.reasonEntry);
}

int knownErrnoOrEIO(int error) noexcept {
    // glibc names every error number it knows; anything else is not a POSIX error.
    return (error > 0 && ::strerrordesc_np(error) != nullptr) ? error : EIO;
}

// Reads errno as it stands, so call it before anything else that can change errno.
PlatformError errnoFailure() { return posixError(knownErrnoOrEIO(errno)); }

PlatformError posixError(int code) { return PlatformError{ErrorDomain::posix, code, std::nullopt, std::nullopt}; }

FailureReason reasonForErrno(int error) noexcept {
    return (error == ELOOP || error == ENOTDIR || error == EISDIR) ? FailureReason::type : FailureReason::io;
}

std::optional<DirectoryIdentity> DirectoryIdentity::capture(const struct stat& status) noexcept {
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
        return std::nullopt;
    }
    return DirectoryIdentity{static_cast<std::int64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                             static_cast<std::uint32_t>(status.st_uid), static_cast<std::uint16_t>(status.st_mode)};
}

std::optional<RegularFileIdentity> RegularFileIdentity::capture(const struct stat& status) noexcept {
    // A link count other than 1 means the file has another name, or none left, so it is refused
    // even when type and owner fit.
    if (!S_ISREG(status.st_mode) || status.st_uid != ::getuid() || status.st_nlink != 1 || status.st_size < 0) {
        return std::nullopt;
    }
    RegularFileIdentity identity;
    identity.device = static_cast<std::int64_t>(status.st_dev);
    identity.inode = static_cast<std::uint64_t>(status.st_ino);
    identity.size = static_cast<std::int64_t>(status.st_size);
    identity.owner = static_cast<std::uint32_t>(status.st_uid);
    identity.mode = static_cast<std::uint16_t>(status.st_mode);
    identity.linkCount = static_cast<std::uint64_t>(status.st_nlink);
    identity.modificationSeconds = status.st_mtim.tv_sec;
    identity.modificationNanoseconds = status.st_mtim.tv_nsec;
    identity.changeSeconds = status.st_ctim.tv_sec;
    identity.changeNanoseconds = status.st_ctim.tv_nsec;
    return identity;
}

ControlFileIdentity ControlFileIdentity::from(const struct stat& status) noexcept {
    return ControlFileIdentity{static_cast<std::int64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                               static_cast<std::int64_t>(status.st_size), status.st_mtim.tv_sec,
                               status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

std::optional<std::uint64_t> ControlFileIdentity::byteCount() const noexcept {
    // A negative size gives no count, because the cast would turn -1 into 18446744073709551615.
    if (size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size);
}

}  // namespace NorvalisPrivateFilesystem
}  // namespace norvalis::app
