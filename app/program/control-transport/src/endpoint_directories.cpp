// The socket directories under the endpoint root: each one's owner lock, and
// the start-up removal of those whose owner is gone.

#include "norvalis/app/control_transport/endpoint_directories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::control_transport {

// Named apart: the module's sources are compiled together.
namespace endpoint_directory_rules {
namespace {

namespace pf = support::norvalis_private_filesystem;

constexpr const char* kSocketName = "control.sock";

support::PlatformError platformError(int code, const std::string& path) {
    support::PlatformError error;
    error.code = pf::knownErrnoOrEIO(code);
    error.filePath = path;
    return error;
}

// "velmora-norvalis-<euid>-<UUID>": a process's socket directory.
bool isSocketDirectoryName(std::string_view name) {
    const std::string prefix = "velmora-norvalis-" + std::to_string(::geteuid()) + "-";
    return name.starts_with(prefix) && support::isCanonicalUUIDText(name.substr(prefix.size()));
}

bool isPrivateDirectory(const struct stat& status) {
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names a directory holds ("." and ".." left out); none when it cannot
// be listed.
std::optional<std::vector<std::string>> entriesOf(int directory) {
    const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::nullopt;
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        ::close(listing);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

// The directory's owner lock taken: its owner is gone. None when there is
// no lock, or it is no private file of the user, or its owner still holds it.
enum class Lock { absent, held, taken, refused };
Lock takeOwnerLock(int directory, support::UniqueFd& taken) {
    support::UniqueFd lock(
        ::openat(directory, endpointOwnerLockName.data(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock) return errno == ENOENT ? Lock::absent : Lock::refused;
    struct stat status {};
    if (::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        status.st_nlink != 1) {
        return Lock::refused;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Lock::held : Lock::refused;
    taken = std::move(lock);
    return Lock::taken;
}

bool isUsersSocket(int directory) {
    struct stat status {};
    return ::fstatat(directory, kSocketName, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(status.st_mode) &&
           status.st_uid == ::geteuid() && status.st_nlink == 1;
}

// No one listens on the directory's socket: a connection is refused. The
// socket is reached through the open directory, never through its path.
bool nobodyListens(int directory) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(directory) + "/" + kSocketName;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    support::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
           errno == ECONNREFUSED;
}

// One socket directory of the root, by name: removed when its owner is gone
// and it holds nothing else.
bool removeIfOwnerless(int root, const std::string& name) {
    struct stat named {};
    if (::fstatat(root, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !isPrivateDirectory(named)) return false;
    support::UniqueFd directory(::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) return false;
    struct stat opened {};
    if (::fstat(directory.get(), &opened) != 0 || !sameEntry(opened, named) || !isPrivateDirectory(opened))
        return false;

    // Held while the directory goes, so that no other start-up takes it for
    // its own meanwhile.
    support::UniqueFd lock;
    switch (takeOwnerLock(directory.get(), lock)) {
        case Lock::taken: break;
        case Lock::absent:
            // Made before the lock existed: only a socket no one listens on.
            if (!isUsersSocket(directory.get()) || !nobodyListens(directory.get())) return false;
            break;
        case Lock::held:
        case Lock::refused: return false;
    }
    const auto entries = entriesOf(directory.get());
    if (!entries) return false;
    for (const auto& entry : *entries) {
        if (entry != kSocketName && entry != endpointOwnerLockName) return false;
    }
    for (const auto& entry : *entries) {
        if (entry == kSocketName && !isUsersSocket(directory.get())) return false;
    }
    if (std::find(entries->begin(), entries->end(), kSocketName) != entries->end() &&
        ::unlinkat(directory.get(), kSocketName, 0) != 0) {
        return false;
    }
    if (lock && ::unlinkat(directory.get(), endpointOwnerLockName.data(), 0) != 0) return false;
    struct stat again {};
    if (::fstatat(root, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !sameEntry(again, named)) return false;
    return ::unlinkat(root, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace
}  // namespace endpoint_directory_rules

using endpoint_directory_rules::Lock;

std::expected<EndpointDirectoryOwnership, support::PlatformError> createEndpointDirectory(
    const std::string& directory) {
    namespace pf = support::norvalis_private_filesystem;
    using endpoint_directory_rules::platformError;
    if (auto created = pf::createFreshControlDirectory(directory); !created) return std::unexpected(created.error());
    const auto identity = pf::controlDirectoryIdentity(directory);
    if (!identity) return std::unexpected(platformError(ESTALE, directory));
    support::UniqueFd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return std::unexpected(platformError(errno, directory));
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0 || static_cast<std::int64_t>(status.st_dev) != identity->device ||
        static_cast<std::uint64_t>(status.st_ino) != identity->inode) {
        return std::unexpected(platformError(ESTALE, directory));
    }
    const std::string lockPath = directory + "/" + std::string(endpointOwnerLockName);
    support::UniqueFd lock(
        ::openat(opened.get(), endpointOwnerLockName.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return std::unexpected(platformError(errno, lockPath));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(platformError(errno, lockPath));
    return EndpointDirectoryOwnership(std::move(lock));
}

std::size_t removeOwnerlessEndpointDirectories(const std::string& endpointRoot) {
    support::UniqueFd root(::open(endpointRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return 0;
    const auto entries = endpoint_directory_rules::entriesOf(root.get());
    if (!entries) return 0;
    std::size_t removed = 0;
    for (const auto& name : *entries) {
        if (endpoint_directory_rules::isSocketDirectoryName(name) &&
            endpoint_directory_rules::removeIfOwnerless(root.get(), name)) {
            ++removed;
        }
    }
    return removed;
}

bool releaseOwnerlessLock(int directory) {
    support::UniqueFd lock;
    switch (endpoint_directory_rules::takeOwnerLock(directory, lock)) {
        case Lock::absent: return true;
        case Lock::taken: return ::unlinkat(directory, endpointOwnerLockName.data(), 0) == 0;
        case Lock::held:
        case Lock::refused: return false;
    }
    return false;
}

}  // namespace norvalis::app::control_transport
