/*
 * Opens a directory by walking from the root one component at a time and checking each directory
 * on its descriptor before going further. Each child is opened relative to its checked parent, so
 * a later change to the path above cannot redirect the walk. Directories on the way must resist
 * changes by other users; the last one normally meets a stricter check of owner, ACL and mode. The
 * control directory functions at the end are this walk with different options.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <string>
#include <vector>

#include "descriptor_primitives.hpp"
#include "norvalis/app/support/private_filesystem.hpp"
#include "paths.hpp"
#include "posix_acl.hpp"

namespace norvalis::app::support::norvalis_private_filesystem {

namespace {

std::unexpected<PlatformError> unexpectedFailure(FailureReason reason, int code) {
    return std::unexpected(makeFailure(reason, code));
}

// The failure with the path of the directory where it happened.
std::unexpected<PlatformError> at(std::unexpected<PlatformError> failure, std::string path) {
    if (!failure.error().filePath) failure.error().filePath = std::move(path);
    return failure;
}

// A failed call during the walk: the reason from its errno, the code EPERM.
std::unexpected<PlatformError> failedCall() { return unexpectedFailure(reasonForErrno(errno), EPERM); }

// The system alias "/tmp" or "/var": a link to "/private/<name>" owned by
// root is walked through its target's real path, never through the link.
std::expected<void, PlatformError> resolveAlias(std::vector<std::string>& components) {
    // Only the first component can be an alias. Where "/tmp" is such a link, "/tmp/x" becomes
    // private, tmp, x; where it is a real directory, the list stays unchanged.
    if (components.empty() || (components.front() != "tmp" && components.front() != "var")) {
        return {};
    }
    const std::string alias = "/" + components.front();
    struct stat aliasStatus {};
    if (primitives::statPathNoFollow(alias.c_str(), &aliasStatus) != 0) {
        return failedCall();
    }
    if (!S_ISLNK(aliasStatus.st_mode)) {
        return {};
    }
    // A link that another user owns could be pointed elsewhere by that user, so it is refused
    // before it is opened.
    if (aliasStatus.st_uid != 0) {
        return unexpectedFailure(FailureReason::owner, EPERM);
    }
    UniqueFd target(primitives::openAliasDirectory(alias.c_str()));
    if (!target) {
        return failedCall();
    }
    const std::string privatePath = "/private/" + components.front();
    struct stat targetStatus {};
    struct stat privateStatus {};
    // Device and inode together show that the link's target and the "/private" path are the same
    // directory, without reading the link's text.
    const bool same = ::fstat(target.get(), &targetStatus) == 0 &&
                      primitives::statPathNoFollow(privatePath.c_str(), &privateStatus) == 0 &&
                      S_ISDIR(privateStatus.st_mode) && targetStatus.st_dev == privateStatus.st_dev &&
                      targetStatus.st_ino == privateStatus.st_ino;
    if (!same) {
        return unexpectedFailure(FailureReason::identity, EPERM);
    }
    components.insert(components.begin(), "private");
    return {};
}

// Stricter than the check for directories on the way: the owner must be the current user, root is
// not enough, and the ACL is tested for any foreign grant. All of this comes before a repair, so
// the mode is never changed on a directory that fails for another reason.
std::expected<void, PlatformError> verifyFinalDirectory(int descriptor, WalkOptions options) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return failedCall();
    }
    if (status.st_uid != ::getuid()) {
        return unexpectedFailure(FailureReason::owner, EPERM);
    }
    if (!S_ISDIR(status.st_mode)) {
        return unexpectedFailure(FailureReason::type, EPERM);
    }
    auto foreign = hasForeignACLGrant(descriptor, status.st_uid, false);
    if (!foreign) {
        return std::unexpected(std::move(foreign.error()));
    }
    if (*foreign) {
        return unexpectedFailure(FailureReason::acl, EPERM);
    }
    const mode_t permissions = status.st_mode & 0777;
    if (permissions == privateDirectoryMode) {
        return {};
    }
    if (options.repairFinalMode) {
        // The status is read again because the mode in force decides, not the success of fchmod
        // alone.
        if (::fchmod(descriptor, privateDirectoryMode) != 0 || ::fstat(descriptor, &status) != 0) {
            return failedCall();
        }
        if ((status.st_mode & 0777) == privateDirectoryMode) {
            return {};
        }
    } else if (options.allowReadOnlyFinal && permissions == 0500) {
        return {};
    }
    return unexpectedFailure(FailureReason::mode, EPERM);
}

}  // namespace

// Accepts absolute paths below the root only. A NUL would cut the path short when it is passed on
// as a C string, and "." or ".." would make the walked names differ from the real position.
bool isVerifiablePath(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/' || path == "/" || path.find('\0') != std::string_view::npos) {
        return false;
    }
    for (std::string_view piece : paths::components(path)) {
        if (piece == "." || piece == "..") {
            return false;
        }
    }
    return true;
}

std::expected<void, PlatformError> verifyTraversedDirectory(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return failedCall();
    }
    if (!S_ISDIR(status.st_mode)) {
        return unexpectedFailure(FailureReason::type, EPERM);
    }
    // Root is accepted here, since directories such as "/" normally belong to it.
    if (status.st_uid != 0 && status.st_uid != ::getuid()) {
        return unexpectedFailure(FailureReason::owner, EPERM);
    }
    // Write access for group or others passes only with the sticky bit, which keeps users from
    // renaming or removing each other's entries: 0755 and 01777 pass, 0775 does not.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
        return unexpectedFailure(FailureReason::mode, EPERM);
    }
    // Only grants that allow changes count here; others may read or search a directory on the way.
    auto foreign = hasForeignACLGrant(descriptor, status.st_uid, true);
    if (!foreign) {
        return std::unexpected(std::move(foreign.error()));
    }
    if (*foreign) {
        return unexpectedFailure(FailureReason::acl, EPERM);
    }
    return {};
}

std::expected<bool, PlatformError> hasForeignACLGrant(int descriptor, uid_t owner, bool modifyingOnly) {
    return acl::foreignGrant(acl::read(descriptor, acl::accessAttribute), owner, modifyingOnly);
}

// True if the ACL says more than the mode bits do. An ACL that cannot be read or decoded is an
// error, never a false.
std::expected<bool, PlatformError> hasExtendedACLEntries(int descriptor) {
    const acl::Attribute access = acl::read(descriptor, acl::accessAttribute);
    if (access.status == acl::ReadStatus::failed) {
        return std::unexpected(posixError(EPERM));
    }
    if (access.status == acl::ReadStatus::present) {
        const auto entries = acl::decode(access.bytes);
        if (!entries) {
            return std::unexpected(posixError(EPERM));
        }
        for (const acl::Entry& entry : *entries) {
            // These three tags mirror the owner, group and other bits of the mode; any further tag
            // is an extra grant or a mask.
            if (entry.tag != acl::tagUserObj && entry.tag != acl::tagGroupObj && entry.tag != acl::tagOther) {
                return true;
            }
        }
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::unexpected(posixError(EPERM));
    }
    // Only directories can carry a default ACL, which new entries inside inherit. Its mere
    // presence counts as extended.
    if (!S_ISDIR(status.st_mode)) {
        return false;
    }
    const acl::Attribute defaults = acl::read(descriptor, acl::defaultAttribute);
    if (defaults.status == acl::ReadStatus::failed) {
        return std::unexpected(posixError(EPERM));
    }
    return defaults.status == acl::ReadStatus::present;
}

namespace detail {

// On success the caller owns the descriptor of the last directory and can keep working on it
// without using the path again. A failure carries the path of the directory where the walk
// stopped.
std::expected<UniqueFd, PlatformError> walkToVerifiedDirectory(std::string_view path, WalkOptions options) {
    if (!isVerifiablePath(path)) {
        return at(unexpectedFailure(FailureReason::path, EINVAL), std::string(path));
    }
    std::vector<std::string> components;
    for (std::string_view piece : paths::components(path)) {
        components.emplace_back(piece);
    }
    if (options.requireNewFinalDirectory && components.empty()) {
        return at(unexpectedFailure(FailureReason::path, EINVAL), std::string(path));
    }
    if (auto alias = resolveAlias(components); !alias) {
        // resolveAlias changes the list only on success, so the front is still the alias name here
        // and the list is not empty.
        return at(std::unexpected(std::move(alias.error())), "/" + components.front());
    }

    // The directory the walk stands in, as a path, for the failure's report.
    std::string walked = "/";
    UniqueFd current(primitives::openRootDirectory());
    if (!current) {
        return at(failedCall(), walked);
    }
    if (auto checked = verifyTraversedDirectory(current.get()); !checked) {
        return at(std::unexpected(std::move(checked.error())), walked);
    }
    for (std::size_t index = 0; index < components.size(); ++index) {
        const char* name = components[index].c_str();
        const bool last = index + 1 == components.size();
        // The root is replaced by an empty string, so the first step gives "/a" and not "//a".
        walked = (walked == "/" ? "" : walked) + "/" + components[index];
        // The creation must succeed here, so an existing entry is a failure. Parents are not made
        // by this option.
        if (options.requireNewFinalDirectory && last && primitives::makeChildDirectory(current.get(), name) != 0) {
            const int error = errno;
            return at(unexpectedFailure(reasonForErrno(error), knownErrnoOrEIO(error)), walked);
        }
        UniqueFd child(primitives::openChildDirectory(current.get(), name));
        if (!child) {
            if (!options.createMissingDirectories || errno != ENOENT) {
                return at(failedCall(), walked);
            }
            // EEXIST is accepted because another process may have made the entry since the failed
            // open; the open and the check that follow still decide whether it will do.
            if (primitives::makeChildDirectory(current.get(), name) != 0 && errno != EEXIST) {
                return at(failedCall(), walked);
            }
            child = UniqueFd(primitives::openChildDirectory(current.get(), name));
            if (!child) {
                return at(failedCall(), walked);
            }
        }
        // Applies to directories made just now as well as to those found.
        if (auto checked = verifyTraversedDirectory(child.get()); !checked) {
            return at(std::unexpected(std::move(checked.error())), walked);
        }
        current = std::move(child);  // closes the parent
        assert(current.valid());
    }
    // With this option the last directory has passed only the rules for directories on the way,
    // and its mode is not repaired.
    if (!options.finalCheckedAsTraversed) {
        if (auto checked = verifyFinalDirectory(current.get(), options); !checked) {
            return at(std::unexpected(std::move(checked.error())), walked);
        }
    }
    return current;
}

}  // namespace detail

// Gives the verdict alone: the descriptor closes when this returns.
std::expected<void, PlatformError> openVerifiedDirectory(std::string_view path, WalkOptions options) {
    auto directory = detail::walkToVerifiedDirectory(path, options);
    if (!directory) {
        return std::unexpected(std::move(directory.error()));
    }
    return {};
}

// May be run again on the same path: missing levels are made, and a last directory of the user's
// own with a mode such as 0755 is brought to the private mode.
std::expected<void, PlatformError> prepareControlDirectory(std::string_view path) {
    return openVerifiedDirectory(path, WalkOptions{.createMissingDirectories = true, .repairFinalMode = true});
}

// Fails if the last directory exists already or its parent is missing.
std::expected<void, PlatformError> createFreshControlDirectory(std::string_view path) {
    return openVerifiedDirectory(path, WalkOptions{.requireNewFinalDirectory = true, .repairFinalMode = true});
}

// Device and inode are read from the verified descriptor, not by a second lookup of the path. Any
// failure gives an empty result without its reason.
std::optional<ControlDirectoryIdentity> controlDirectoryIdentity(std::string_view path) {
    auto identity = openVerifiedDirectory(
        path, WalkOptions{}, [](int descriptor) -> std::expected<ControlDirectoryIdentity, PlatformError> {
            struct stat status {};
            if (::fstat(descriptor, &status) != 0) {
                return std::unexpected(errnoFailure());
            }
            return ControlDirectoryIdentity{static_cast<std::int64_t>(status.st_dev),
                                            static_cast<std::uint64_t>(status.st_ino)};
        });
    if (!identity) {
        return std::nullopt;
    }
    return *identity;
}

// Tells whether the path still leads to the directory the caller holds open. A walk that fails
// counts as not the same.
bool isSameVerifiedDirectory(std::string_view path, int heldDescriptor) {
    struct stat held {};
    if (::fstat(heldDescriptor, &held) != 0) {
        return false;
    }
    auto same =
        openVerifiedDirectory(path, WalkOptions{}, [&held](int descriptor) -> std::expected<bool, PlatformError> {
            struct stat status {};
            if (::fstat(descriptor, &status) != 0) {
                return std::unexpected(errnoFailure());
            }
            return status.st_dev == held.st_dev && status.st_ino == held.st_ino;
        });
    // The first test asks whether the walk succeeded, the second what it found; without the
    // second, a different directory would read as the same.
    return same && *same;
}

}  // namespace norvalis::app::support::norvalis_private_filesystem
