/*
 * Supplies the shared pieces of failure handling: closing owned descriptors, building errors from
 * reasons and errno values, capturing identities from stat results, and wording a failure as text.
 * A reason travels inside an error as a string, written by makeFailure and parsed back by
 * failureReason, so both directions rely on the same spelling. failureDescription picks its
 * sentence from that reason and looks at the path again to add what is there now.
 */
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::support {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        reset();
        // The source is left at -1, so exactly one object closes the descriptor.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() noexcept {
    // Descriptor 0 is valid, so only negative values mean empty. Setting -1 after the close makes
    // a second reset do nothing.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace norvalis_private_filesystem {

// These strings are stored in errors and matched when read back, so changing one stops previously
// stored values from being recognised.
std::string_view rawValue(FailureReason reason) noexcept {
    switch (reason) {
        case FailureReason::path: return "path";
        case FailureReason::type: return "type";
        case FailureReason::owner: return "owner";
        case FailureReason::mode: return "mode";
        case FailureReason::acl: return "acl";
        case FailureReason::aclInspection: return "aclInspection";
        case FailureReason::identity: return "identity";
        case FailureReason::io: return "io";
    }
    return "io";
}

// The match is exact, so "acl" is found and "ACL" is not. A reason absent from allFailureReasons
// could be written but never read back.
std::optional<FailureReason> failureReasonFromRaw(std::string_view raw) noexcept {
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

std::optional<FailureReason> failureReason(const PlatformError& error) noexcept {
    if (!error.reasonEntry) {
        return std::nullopt;
    }
    return failureReasonFromRaw(*error.reasonEntry);
}

// The test for a positive number matters because glibc also has a text for 0: ENOENT stays as it
// is, while 0 or -1 becomes EIO, so a failure is never reported with the success code.
int knownErrnoOrEIO(int error) noexcept {
    // glibc names every error number it knows; anything else is not a POSIX error.
    return (error > 0 && ::strerrordesc_np(error) != nullptr) ? error : EIO;
}

// Call this directly after the failing call, before anything else can overwrite errno.
PlatformError errnoFailure() { return posixError(knownErrnoOrEIO(errno)); }

// Carries no reason, so failureDescription falls back to the system's text for the code.
PlatformError posixError(int code) { return PlatformError{ErrorDomain::posix, code, std::nullopt, std::nullopt}; }

FailureReason reasonForErrno(int error) noexcept {
    // These three arise when the entry is of the wrong kind: a link under O_NOFOLLOW, a
    // non-directory where a directory is needed, or a directory opened for writing.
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
    // A second hard link would let the content change through another name, so a file has an
    // identity only with exactly one link.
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
    // The change time also moves on a chmod or a rewrite whose modification time was set back
    // afterwards, which the modification time alone would not show.
    identity.changeSeconds = status.st_ctim.tv_sec;
    identity.changeNanoseconds = status.st_ctim.tv_nsec;
    return identity;
}

// Makes no check of type, owner or links, unlike the capture functions; the caller has to do that.
ControlFileIdentity ControlFileIdentity::from(const struct stat& status) noexcept {
    return ControlFileIdentity{static_cast<std::int64_t>(status.st_dev),
                               static_cast<std::uint64_t>(status.st_ino),
                               static_cast<std::int64_t>(status.st_size),
                               status.st_mtim.tv_sec,
                               status.st_mtim.tv_nsec,
                               status.st_ctim.tv_sec,
                               status.st_ctim.tv_nsec};
}

std::optional<std::uint64_t> ControlFileIdentity::byteCount() const noexcept {
    // Casting a negative size would wrap, turning -1 into 18446744073709551615.
    if (size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size);
}

}  // namespace norvalis_private_filesystem
}  // namespace norvalis::app::support

namespace norvalis::app::support::norvalis_private_filesystem {

namespace {

// What kind of entry the path names now (a link is not followed).
std::string entryDescription(const struct stat& status) {
    switch (status.st_mode & S_IFMT) {
        case S_IFLNK: return "a symbolic link, which is never followed";
        case S_IFDIR: return "a directory";
        case S_IFREG: return "a regular file";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        default: return "a device";
    }
}

std::string modeText(mode_t mode) {
    char text[8];
    // The mask drops the file type bits: 0100640 prints as "0640". At most four octal digits
    // remain, which fit the buffer with the terminator.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string systemText(int code) {
    const char* text = ::strerrordesc_np(code);
    return text ? text : "error " + std::to_string(code);
}

}  // namespace

std::string failureDescription(const PlatformError& error) {
    struct stat status {};
    // This looks at the entry as it is now, which may differ from what failed or be gone. Each
    // sentence that uses the status therefore has a form that does without it.
    const bool seen = error.filePath && ::lstat(error.filePath->c_str(), &status) == 0;
    std::string rule;
    // This domain is tested first because its code is not an errno and must not reach systemText.
    if (error.domain == ErrorDomain::foundation && error.code == fileWriteFileExistsCode) {
        rule = seen ? "is " + entryDescription(status) + ", where a directory belongs" : "is not a directory";
    } else if (const auto reason = failureReason(error)) {
        switch (*reason) {
            case FailureReason::path: rule = "is not an absolute path free of \".\" and \"..\""; break;
            case FailureReason::type:
                if (!seen) {
                    rule = "is not the kind of entry that belongs here";
                } else if (S_ISLNK(status.st_mode)) {
                    // The text for a link already ends in its own clause, so nothing is appended.
                    rule = "is " + entryDescription(status);
                } else {
                    rule = "is " + entryDescription(status) + ", not what belongs here";
                }
                break;
            case FailureReason::owner:
                rule = seen ? "belongs to another user (uid " + std::to_string(status.st_uid) + ")"
                            : "belongs to another user";
                break;
            case FailureReason::mode:
                // Mode 0777 is reported as writable by other users. With the sticky bit, 1777, or
                // without group and other write, 0750, the sentence about owner-only access is
                // used instead.
                if (seen && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
                    rule = "is writable by other users (mode " + modeText(status.st_mode) + ")";
                } else {
                    rule = seen ? "has mode " + modeText(status.st_mode) + " where the owner alone may have access"
                                : "has permissions that let others in";
                }
                break;
            case FailureReason::acl: rule = "lets another user in through its access control list"; break;
            case FailureReason::aclInspection: rule = "has an access control list that cannot be read"; break;
            case FailureReason::identity: rule = "was replaced while in use, or has a second hard link"; break;
            case FailureReason::io: rule = systemText(error.code); break;
        }
    } else {
        rule = systemText(error.code);
    }
    return error.filePath ? *error.filePath + ": " + rule : rule;
}

}  // namespace norvalis::app::support::norvalis_private_filesystem
