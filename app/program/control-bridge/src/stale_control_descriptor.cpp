// The start-up clean-up of an earlier instance's stream descriptor and socket.

#include "norvalis/app/control_bridge/stale_control_descriptor.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "norvalis/app/companion_contract/companion_descriptor.hpp"
#include "norvalis/app/control_transport/capture_control_utilities.hpp"
#include "norvalis/app/control_transport/endpoint_directories.hpp"
#include "norvalis/app/support/control_files.hpp"

namespace norvalis::app::control_bridge {

namespace {

namespace fs = support::norvalis_private_filesystem;
namespace utilities = control_transport::norvalis_capture_control_utilities;
using Outcome = ExistingDescriptorOutcome;
using Result = std::expected<Outcome, settings::VelmoraNorvalisOwnerLeaseError>;

// A resolved endpoint of 1023 bytes still passes; at 1024 the descriptor is retained.
constexpr std::size_t kMaximumEndpointBytes = 1023;

// Closes the directory on every return path; a failed open leaves -1 and nothing is closed. It
// must not be copied, since each copy would close the same descriptor.
struct DirectoryCloser {
    int fd = -1;
    ~DirectoryCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// The entry must belong to the effective user, be of the wanted kind, give group and others no
// rights and have a single name. Mode 0600 passes as 0600 & 077 is 0, while 0640 leaves 040 and
// fails. A link count of 1 rules out a second hard link.
bool isPrivateEntry(const struct stat& status, bool (*isKind)(mode_t)) {
    return status.st_uid == ::geteuid() && isKind(status.st_mode) && (status.st_mode & 077) == 0 &&
           status.st_nlink == 1;
}
bool isRegularMode(mode_t mode) { return S_ISREG(mode); }
bool isSocketMode(mode_t mode) { return S_ISSOCK(mode); }

// The mode must be exactly 0700, special bits included, so 01700 with the sticky bit fails. The
// link count is not looked at, since for directories it can vary with their contents.
bool isPrivateDirectory(const struct stat& status) {
    return status.st_uid == ::geteuid() && S_ISDIR(status.st_mode) && (status.st_mode & 07777) == 0700;
}

// Works on the text alone and never asks the file system: "/a/./b/" becomes "/a/b". The loop stops
// at one character, so "/" stays whole.
std::string standardized(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// realpath follows each link, so its answer equals the plain text form only when no part of the
// path is one. On macOS "/tmp/x" resolves to "/private/tmp/x" and is refused. A path that cannot
// be resolved gives null and is refused too.
bool reachedWithoutLinks(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    return resolved && standardized(path) == resolved.get();
}

bool descriptorUnchanged(const std::string& descriptor, const fs::ControlDirectoryIdentity& rootIdentity,
                         const fs::ControlFileIdentity& read) {
    // Reads the identity afresh. A descriptor that is gone or was replaced since it was read
    // counts as changed, and the callers then retain it.
    const auto current = fs::controlFileIdentity(descriptor, rootIdentity);
    return current && *current == read;
}

Outcome removeDescriptor(const std::string& controlRoot, const fs::ControlDirectoryIdentity& rootIdentity,
                         const fs::ControlFileIdentity& read) {
    return fs::removeControlFile(utilities::descriptorFileName, controlRoot, rootIdentity, read) ? Outcome::removed
                                                                                                 : Outcome::retained;
}

// The earlier instance's socket directory, once its socket and descriptor
// are gone: only while it is still the directory inspected and empty but for
// the earlier owner's lock, which no one holds any more (rmdir refuses any
// other), else it stays. Every start has a directory of its own, so one left
// behind would never be used again.
Outcome removeEmptySocketDirectory(Outcome outcome, const std::string& directory, const struct stat& inspected) {
    // Runs only once the descriptor is removed. From here on the outcome is returned as it came,
    // whether or not the directory goes as well.
    if (outcome != Outcome::removed) return outcome;
    DirectoryCloser opened{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat held {};
    // The order matters: the opened directory is first matched by device and inode with the one
    // inspected, and only then is the lock inside it touched.
    if (opened.fd < 0 || ::fstat(opened.fd, &held) != 0 || held.st_dev != inspected.st_dev ||
        held.st_ino != inspected.st_ino || !isPrivateDirectory(held) ||
        !control_transport::releaseOwnerlessLock(opened.fd)) {
        return outcome;
    }
    struct stat now {};
    // rmdir takes a name, not an open descriptor, so the name is looked up once more and must
    // still lead to the inspected directory.
    if (::lstat(directory.c_str(), &now) == 0 && now.st_dev == inspected.st_dev && now.st_ino == inspected.st_ino &&
        isPrivateDirectory(now)) {
        (void)::rmdir(directory.c_str());
    }
    return outcome;
}

}  // namespace

// Wraps the lease in a callable and leaves the work to the other overload. The lambda's references
// are good because it is used only during this call.
Result inspectExistingDescriptor(const std::string& controlRoot, const std::string& ownerLock,
                                 const settings::VelmoraNorvalisSingleOwnerLease& lease,
                                 const std::string& endpointRoot) {
    return inspectExistingDescriptor(
        controlRoot, [&lease, &ownerLock] { return lease.verifyOwns(ownerLock); }, endpointRoot);
}

Result inspectExistingDescriptor(const std::string& controlRoot, const LeaseVerification& verifyLease,
                                 const std::string& endpointRoot) {
    // Asked first, and again before each removal, since the lease can be lost in between. A failed
    // check is returned as an error, unlike the doubtful findings below, which answer retained.
    if (auto owned = verifyLease(); !owned) return std::unexpected(owned.error());

    // The root's identity is fixed here and handed to each later read and removal, which ties them
    // to this same directory.
    const auto rootIdentity = fs::controlDirectoryIdentity(controlRoot);
    if (!rootIdentity) return Outcome::retained;

    const std::string descriptor = controlRoot + "/" + utilities::descriptorFileName;
    struct stat descriptorStatus {};
    // lstat judges the entry itself, so a symbolic link in its place is seen as a link and
    // refused. Only ENOENT means absent; any other error leaves the question open and the file in
    // place.
    if (::lstat(descriptor.c_str(), &descriptorStatus) != 0) {
        return errno == ENOENT ? Outcome::absent : Outcome::retained;
    }
    if (!isPrivateEntry(descriptorStatus, isRegularMode)) return Outcome::retained;

    // The identity that comes with the data is kept, and the file must still match it before
    // anything is removed.
    const auto read = fs::readControlData(descriptor, utilities::descriptorByteLimit, *rootIdentity);
    if (!read) return Outcome::retained;
    const auto decoded = support::decodeFromText<companion_contract::CompanionDescriptor>(read->data);
    if (!decoded || decoded->protocolVersion != 2 ||
        decoded->transport != companion_contract::CompanionTransport::unixDomainSocket ||
        decoded->platform != companion_contract::CompanionPlatform::macos) {
        return Outcome::retained;
    }

    const auto endpoint = utilities::endpointURL(decoded->endpoint, decoded->ownerEpoch, endpointRoot);
    if (!endpoint || endpoint->size() > kMaximumEndpointBytes) return Outcome::retained;
    // Both a directory and a name are needed. "/s" has its only slash at 0 and "/a/" has nothing
    // after the last one, so both are retained.
    const auto slash = endpoint->rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == endpoint->size()) return Outcome::retained;
    const std::string socketDirectory = endpoint->substr(0, slash);
    const std::string socketName = endpoint->substr(slash + 1);

    struct stat directoryStatus {};
    if (::lstat(socketDirectory.c_str(), &directoryStatus) != 0 || !isPrivateDirectory(directoryStatus)) {
        return Outcome::retained;
    }
    // lstat above tells only whether the last part is a link; this looks at the whole path.
    if (!reachedWithoutLinks(socketDirectory)) return Outcome::retained;
    DirectoryCloser directory{::open(socketDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (directory.fd < 0) return Outcome::retained;
    struct stat openedStatus {};
    // The name could have been given to another directory between lstat and open, so the opened
    // one must have the same device and inode. From here the socket is reached through this
    // descriptor, not through the path.
    if (::fstat(directory.fd, &openedStatus) != 0 || openedStatus.st_dev != directoryStatus.st_dev ||
        openedStatus.st_ino != directoryStatus.st_ino || !isPrivateDirectory(openedStatus)) {
        return Outcome::retained;
    }

    struct stat socketStatus {};
    if (::fstatat(directory.fd, socketName.c_str(), &socketStatus, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing socket lets the clean-up go on with the descriptor alone; any other error
        // retains both.
        if (errno != ENOENT) return Outcome::retained;
        // No socket: the descriptor alone is left over.
        if (auto owned = verifyLease(); !owned) return std::unexpected(owned.error());
        if (!descriptorUnchanged(descriptor, *rootIdentity, read->identity)) return Outcome::retained;
        return removeEmptySocketDirectory(removeDescriptor(controlRoot, *rootIdentity, read->identity), socketDirectory,
                                          directoryStatus);
    }

    // An entry under the socket's name that is not this user's private socket is not removed, and
    // the descriptor stays with it.
    if (!isPrivateEntry(socketStatus, isSocketMode)) return Outcome::retained;
    if (!descriptorUnchanged(descriptor, *rootIdentity, read->identity)) return Outcome::retained;
    if (auto owned = verifyLease(); !owned) return std::unexpected(owned.error());
    struct stat again {};
    // The last look before the unlink: the name must still lead to the same inode, or something
    // else has taken its place since the first look.
    if (::fstatat(directory.fd, socketName.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        again.st_dev != socketStatus.st_dev || again.st_ino != socketStatus.st_ino || again.st_uid != ::geteuid() ||
        !S_ISSOCK(again.st_mode)) {
        return Outcome::retained;
    }
    // The socket goes before the descriptor. If the clean-up ends between the two, the descriptor
    // is still there to lead the next start to the branch for a missing socket, which can finish
    // the work.
    if (::unlinkat(directory.fd, socketName.c_str(), 0) != 0) return Outcome::retained;
    // Only ENOENT proves that the name is free. If an entry is there again, the descriptor is
    // kept.
    if (::fstatat(directory.fd, socketName.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        return Outcome::retained;
    }
    // Removing the descriptor is a step of its own, so both the lease and the file are checked
    // once more after the socket has gone.
    if (auto owned = verifyLease(); !owned) return std::unexpected(owned.error());
    if (!descriptorUnchanged(descriptor, *rootIdentity, read->identity)) return Outcome::retained;
    return removeEmptySocketDirectory(removeDescriptor(controlRoot, *rootIdentity, read->identity), socketDirectory,
                                      directoryStatus);
}

}  // namespace norvalis::app::control_bridge
