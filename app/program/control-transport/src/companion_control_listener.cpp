// The listening socket: its making, installation, probe, reuse, replacement
// and removal.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>

#include "companion_control_server_internal.hpp"
#include "norvalis/app/control_transport/companion_control_coordinator.hpp"
#include "norvalis/app/control_transport/endpoint_directories.hpp"

namespace norvalis::app::control_transport {

namespace fs = support::norvalis_private_filesystem;
using Server = DarwinCompanionControlV2Server;

namespace control_transport_detail {

// "/a/b.sock" gives "/a" and "/b.sock" gives "/". A path without a slash gives an empty string,
// which makeListener refuses.
std::string directoryOf(const std::string& endpoint) {
    const auto slash = endpoint.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return endpoint.substr(0, slash);
}

std::string lastComponent(const std::string& endpoint) {
    const auto slash = endpoint.find_last_of('/');
    return slash == std::string::npos ? endpoint : endpoint.substr(slash + 1);
}

// Gives nothing for an empty path or one over the limit. The copy relies on that limit being
// smaller than sun_path, so that the zeroed storage still ends the path with a null byte.
std::optional<SocketAddress> socketAddress(const std::string& path) {
    if (path.empty() || path.size() > NorvalisCaptureCompanionControlV2Coordinator::maximumEndpointBytes) {
        return std::nullopt;
    }
    SocketAddress address;
    std::memset(&address.storage, 0, sizeof(address.storage));
    address.storage.sun_family = AF_UNIX;
    std::memcpy(address.storage.sun_path, path.data(), path.size());
    // The length counts the header before sun_path, the path and its closing null: a 20-byte path
    // adds 21 to the offset.
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return address;
}

// The present flags are read first and kept; a failed read gives false without setting anything.
bool setCloseOnExec(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFD);
    return flags >= 0 && ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool setNonBlocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Returns 0, or -1 with errno set; reclaimEndpointEntry reads that errno. A link is described
// itself, not its target.
int statNoFollow(const std::string& name, int directory, struct stat& status) {
    return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
}

int unlinkEntry(const std::string& name, int directory) { return ::unlinkat(directory, name.c_str(), 0); }

// Runs the body with a descriptor of the endpoint's directory, so that the body works on entries
// of that very directory even if its path is renamed meanwhile. An empty result means the body
// never ran; otherwise the result is the body's own.
std::optional<bool> withVerifiedDirectory(const std::string& endpoint, const Server::ControlDirectoryIdentity& expected,
                                          const std::function<bool(int)>& body) {
    const std::string directory = directoryOf(endpoint);
    if (fs::controlDirectoryIdentity(directory) != expected) return std::nullopt;
    support::UniqueFd descriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor) return std::nullopt;
    struct stat held {};
    struct stat named {};
    // The opened directory and the one the path names now must be the same device and inode, or
    // the directory was swapped between the identity check and the open.
    if (::fstat(descriptor.get(), &held) != 0 || ::lstat(directory.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        return std::nullopt;
    }
    // Asked a second time because the first answer was given before the directory was held open.
    if (fs::controlDirectoryIdentity(directory) != expected) return std::nullopt;
    return body(descriptor.get());
}

// True only when this call removed the entry. An entry that is already gone, or that is another
// socket under the same name, gives false and stays untouched.
bool unlinkEndpointIfOwned(int directory, const std::string& endpoint, const Server::SocketIdentity& identity) {
    struct stat status {};
    const std::string name = lastComponent(endpoint);
    if (statNoFollow(name, directory, status) != 0) return false;
    if (!Server::isOwnedEndpointSocket(status, identity)) return false;
    return unlinkEntry(name, directory) == 0;
}

// Differs from unlinkEndpointIfOwned in one case: a missing entry counts as success, since what
// matters here is that the name is free for a new bind.
bool reclaimEndpointEntry(int directory, const std::string& endpoint, const Server::SocketIdentity& identity) {
    struct stat status {};
    const std::string name = lastComponent(endpoint);
    if (statNoFollow(name, directory, status) != 0) return errno == ENOENT;
    if (!Server::isOwnedEndpointSocket(status, identity)) return false;
    return unlinkEntry(name, directory) == 0;
}

void removeOwnedSocket(const std::string& endpoint, const Server::ControlDirectoryIdentity& directory,
                       const Server::SocketIdentity& identity) {
    (void)withVerifiedDirectory(endpoint, directory,
                                [&](int descriptor) { return unlinkEndpointIfOwned(descriptor, endpoint, identity); });
}

}  // namespace control_transport_detail

using namespace control_transport_detail;

namespace {

// A directory path that goes through no link and has no "." or ".." parts.
bool isResolvedDirectoryPath(const std::string& directory) {
    // Relative and empty paths are refused. The path must already be in its normal form:
    // "/tmp/../run" normalizes to "/run" and "/tmp//a" to "/tmp/a", so both are refused, while a
    // trailing slash is forgiven.
    if (directory.empty() || directory.front() != '/') return false;
    std::string standardized = std::filesystem::path(directory).lexically_normal().string();
    while (standardized.size() > 1 && standardized.back() == '/') standardized.pop_back();
    std::string given = directory;
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    if (standardized != given) return false;
    char resolved[PATH_MAX];
    // realpath resolves every link on the way, so a link in any parent directory makes the two
    // strings differ. It fails for a directory that does not exist.
    if (::realpath(directory.c_str(), resolved) == nullptr) return false;
    return standardized == resolved;
}

}  // namespace

// The device and inode tie the entry to the socket that was bound. The other conditions refuse it
// once its owner or mode has changed or a second hard link to it exists.
bool Server::isOwnedEndpointSocket(const struct stat& status, const SocketIdentity& identity) noexcept {
    return static_cast<std::int64_t>(status.st_dev) == identity.device &&
           static_cast<std::uint64_t>(status.st_ino) == identity.inode && status.st_uid == ::geteuid() &&
           status.st_nlink == 1 && S_ISSOCK(status.st_mode) && (status.st_mode & 0777) == 0600;
}

// Checks the directory, binds, restricts the socket's mode and listens, in that order. With an
// expected identity the directory must still be that one; without it the identity found now is
// taken. On success the caller owns the raw descriptor in the record and has to install or close
// it.
std::expected<Server::ListenerRecord, Server::Error> Server::makeListener(
    const std::string& endpoint, std::optional<ControlDirectoryIdentity> expected) {
    const std::string directory = directoryOf(endpoint);
    const auto directoryIdentity = directory.empty() ? std::nullopt : fs::controlDirectoryIdentity(directory);
    if (!directoryIdentity || (expected && *expected != *directoryIdentity)) {
        return std::unexpected(Error::endpointProtectionFailed);
    }
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0 || status.st_uid != ::geteuid() || !S_ISDIR(status.st_mode) ||
        (status.st_mode & 0777) != 0700) {
        return std::unexpected(Error::endpointProtectionFailed);
    }
    if (!isResolvedDirectoryPath(directory)) return std::unexpected(Error::endpointProtectionFailed);
    // Any entry under the name stops the start, even a stale socket or a dangling link, and so
    // does an lstat that fails for a reason other than absence. A caller that wants to reuse a
    // name frees it first, as reusableEndpoint does.
    if (::lstat(endpoint.c_str(), &status) == 0 || errno != ENOENT) return std::unexpected(Error::endpointExists);
    const auto address = socketAddress(endpoint);
    if (!address) return std::unexpected(Error::endpointIsTooLong);

    support::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!socket || !setCloseOnExec(socket.get()) || !setNonBlocking(socket.get())) {
        return std::unexpected(Error::listenerUnavailable);
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0) {
        return std::unexpected(Error::endpointProtectionFailed);
    }
    if (::lstat(endpoint.c_str(), &status) != 0 || status.st_uid != ::geteuid() || !S_ISSOCK(status.st_mode)) {
        return std::unexpected(Error::endpointProtectionFailed);
    }
    // Every later removal compares against this device and inode, so it must be taken right after
    // the bind.
    const SocketIdentity socketIdentity{static_cast<std::int64_t>(status.st_dev),
                                        static_cast<std::uint64_t>(status.st_ino)};
    // From here on a failure has to close the socket and also remove its entry, because closing a
    // Unix socket leaves its file behind.
    auto failAfterBind = [&](Error error) -> std::expected<ListenerRecord, Error> {
        socket.reset();
        removeOwnedSocket(endpoint, *directoryIdentity, socketIdentity);
        return std::unexpected(error);
    };
    // fchmod of a socket descriptor does not reach its file on Linux: mode the
    // entry relative to the verified directory instead.
    const std::string name = lastComponent(endpoint);
    const auto moded = withVerifiedDirectory(endpoint, *directoryIdentity, [&](int descriptor) {
        return ::fchmodat(descriptor, name.c_str(), 0600, 0) == 0;
    });
    // A directory that failed its verification and a chmod that failed both end here as false.
    if (!moded.value_or(false)) return failAfterBind(Error::listenerUnavailable);
    // The chmod went by name, so the entry is looked at again: it must still be the bound socket,
    // now with mode 0600.
    if (::lstat(endpoint.c_str(), &status) != 0 || static_cast<std::int64_t>(status.st_dev) != socketIdentity.device ||
        static_cast<std::uint64_t>(status.st_ino) != socketIdentity.inode || status.st_uid != ::geteuid() ||
        !S_ISSOCK(status.st_mode) || (status.st_mode & 0777) != 0600) {
        return failAfterBind(Error::listenerUnavailable);
    }
    if (fs::controlDirectoryIdentity(directory) != directoryIdentity) return failAfterBind(Error::listenerUnavailable);
    // Listening comes last. Until then a connect to the socket is refused, so no client gets in
    // before the mode is restricted.
    if (::listen(socket.get(), listenBacklog) != 0) return failAfterBind(Error::listenerUnavailable);
    return ListenerRecord{socket.release(), socketIdentity, *directoryIdentity};
}

// Calling it again while listening, or after a stop, succeeds without doing anything; a stopped
// server does not come back through here. The work runs on the server's queue while the caller
// waits.
std::expected<void, Server::Error> Server::start() {
    auto work = [this]() -> std::expected<void, Error> {
        if (listening_->descriptor >= 0 || listening_->stopped) return {};
        auto record = makeListener(listening_->endpoint, std::nullopt);
        if (!record) return std::unexpected(record.error());
        installListener(listening_->endpoint, *record);
        return {};
    };
    auto outcome = queue_.runSync(std::move(work));
    if (!outcome) return std::unexpected(Error::listenerUnavailable);
    return *outcome;
}

// Takes over the record's descriptor and identities and starts watching for connections. It
// overwrites what was there, so replaceListener copies the previous values before it calls this.
void Server::installListener(const std::string& endpoint, const ListenerRecord& record) {
    assert(queue_.isCurrent());
    listening_->endpoint = endpoint;
    listening_->descriptor = record.descriptor;
    listening_->socketIdentity = record.socketIdentity;
    listening_->directoryIdentity = record.directoryIdentity;
    auto source = runtime::FdSource::make(runtime::FdSource::Kind::read, record.descriptor, environment_.io);
    // The source is kept by the server, so a strong reference in its handler would keep both alive
    // for good.
    std::weak_ptr<Server> weak = weak_from_this();
    source->setSerialEventHandler(queue_.executor(), [weak] {
        if (auto server = weak.lock()) server->acceptConnections();
    });
    listening_->source = source;
    source->activate();
    report("listener", "ready", std::nullopt, std::nullopt);
}

// Work already on the queue stops directly instead of waiting for a turn on the queue it occupies.
// If the queue does not take the work, the stop runs on the calling thread.
void Server::stop() {
    if (queue_.isCurrent()) {
        stopOnQueue();
        return;
    }
    auto work = [this] { stopOnQueue(); };
    if (!queue_.runSync(std::move(work))) stopOnQueue();
}

void Server::stopOnQueue() {
    // Set before anything is torn down, so a second stop does nothing and a replacement that
    // reaches the queue later is turned away.
    if (listening_->stopped) return;
    listening_->stopped = true;
    auto source = std::exchange(listening_->source, nullptr);
    // Only the number is forgotten here; the descriptor was handed to the source, which is
    // cancelled next.
    listening_->descriptor = -1;
    if (source) {
        source->cancel();
    }
    // The numbers are copied first, so that the loop does not walk the table while disconnect
    // works on it.
    std::vector<int> descriptors;
    for (const auto& entry : table_->clients) descriptors.push_back(entry.first);
    for (int descriptor : descriptors) disconnect(descriptor, "server-stopped");
    // The socket must be gone before the rmdir below, which succeeds only on an empty directory.
    listening_->discardSocket();
    // The socket's directory belongs to this server's epoch alone: emptied
    // of its socket and of this process's owner lock, it goes too (rmdir
    // leaves a directory that still holds anything).
    if (listening_->directoryIdentity) {
        const std::string directory = directoryOf(listening_->endpoint);
        (void)withVerifiedDirectory(listening_->endpoint, *listening_->directoryIdentity, [](int descriptor) {
            struct stat status {};
            const std::string lock(endpointOwnerLockName);
            // Only a regular file of this user is removed as the lock. Anything else under that
            // name stays, and then the directory stays too.
            if (statNoFollow(lock, descriptor, status) != 0 || !S_ISREG(status.st_mode) ||
                status.st_uid != ::geteuid()) {
                return false;
            }
            return unlinkEntry(lock, descriptor) == 0;
        });
        if (fs::controlDirectoryIdentity(directory) == listening_->directoryIdentity) (void)::rmdir(directory.c_str());
    }
    report("listener", "stopped", std::nullopt, std::nullopt);
}

// Forgetting the socket identity makes a second call do nothing. The directory identity is kept,
// because stopOnQueue still needs it to remove the lock and the directory.
void Server::Listening::discardSocket() {
    if (!socketIdentity || !directoryIdentity) return;
    removeOwnedSocket(endpoint, *directoryIdentity, *socketIdentity);
    socketIdentity.reset();
}

// Goes from the recorded state to the file system and ends with a real connection.
// endpointUnavailable means that clients cannot reach this listener by its path; indeterminate
// means that the probe could not tell.
Server::ListenerHealth Server::Listening::probe() const {
    if (descriptor < 0 || !source || source->isCancelled()) {
        return ListenerHealth::endpointUnavailable;
    }
    if (!socketIdentity || !directoryIdentity) return ListenerHealth::endpointUnavailable;
    if (fs::controlDirectoryIdentity(directoryOf(endpoint)) != directoryIdentity) {
        return ListenerHealth::endpointUnavailable;
    }
    struct stat status {};
    if (::lstat(endpoint.c_str(), &status) != 0 || !isOwnedEndpointSocket(status, *socketIdentity)) {
        return ListenerHealth::endpointUnavailable;
    }
    int type = 0;
    socklen_t length = sizeof(type);
    if (::getsockopt(source->fd(), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return ListenerHealth::endpointUnavailable;
    }
    support::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM, 0));
    // Failing to get a socket, for instance when the process is out of descriptors, says nothing
    // about the listener, so it is not reported as unavailable.
    if (!probe || !setCloseOnExec(probe.get()) || !setNonBlocking(probe.get())) return ListenerHealth::indeterminate;
    const auto address = socketAddress(endpoint);
    if (!address) return ListenerHealth::indeterminate;
    // A connect succeeds once the kernel has queued the connection, before acceptConnections has
    // taken it. The probe closes at return, so the server meets a client that leaves at once.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) == 0) {
        return ListenerHealth::responsive;
    }
    // These errors mean that the path is gone, barred or has no listener behind it. Others, such
    // as EAGAIN from a full backlog, can come from a listener that is merely busy.
    switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case ECONNREFUSED: return ListenerHealth::endpointUnavailable;
        default: return ListenerHealth::indeterminate;
    }
}

runtime::Async<Server::ListenerHealth> Server::listenerHealth() {
    auto self = shared_from_this();
    auto work = [self] {
        return self->listening_->stopped ? ListenerHealth::endpointUnavailable : self->listening_->probe();
    };
    co_return co_await queue_.run(std::move(work));
}

// Frees the endpoint's name and returns it with its directory identity, the two values
// replaceListener takes. After a success the current listener can no longer be reached by path,
// and probe reports it unavailable until another is installed.
runtime::Async<std::optional<std::pair<std::string, Server::ControlDirectoryIdentity>>> Server::reusableEndpoint() {
    auto self = shared_from_this();
    auto work = [self]() -> std::optional<std::pair<std::string, ControlDirectoryIdentity>> {
        if (self->listening_->stopped || !self->listening_->socketIdentity || !self->listening_->directoryIdentity)
            return std::nullopt;
        const auto identity = *self->listening_->socketIdentity;
        const auto& endpoint = self->listening_->endpoint;
        const auto reclaimed =
            withVerifiedDirectory(endpoint, *self->listening_->directoryIdentity,
                                  [&](int descriptor) { return reclaimEndpointEntry(descriptor, endpoint, identity); });
        if (!reclaimed.value_or(false)) return std::nullopt;
        return std::pair{self->listening_->endpoint, *self->listening_->directoryIdentity};
    };
    co_return co_await queue_.run(std::move(work));
}

// Builds the new listener before touching the old one, so a failure up to the install leaves the
// old one in place. The owner is validated after the socket exists and just before the install.
runtime::Async<std::expected<void, Server::ReplaceError>> Server::replaceListener(
    std::string endpoint, ControlDirectoryIdentity directoryIdentity, ValidateOwner validateOwner) {
    auto self = shared_from_this();
    auto record = makeListener(endpoint, directoryIdentity);
    if (!record) co_return std::unexpected(ReplaceError{record.error()});
    // The record holds a plain descriptor that nothing closes by itself, so each failure after
    // makeListener has to come through here.
    auto discardNew = [&] {
        ::close(record->descriptor);
        removeOwnedSocket(endpoint, record->directoryIdentity, record->socketIdentity);
    };
    if (auto owner = validateOwner(); !owner) {
        discardNew();
        co_return std::unexpected(ReplaceError{owner.error()});
    }
    const ListenerRecord fresh = *record;
    auto install = [self, endpoint, fresh]() -> bool {
        // A stop may have run while the new socket was being made; installing it then would leave
        // a listener that nobody stops.
        if (self->listening_->stopped) return false;
        const std::string previousEndpoint = self->listening_->endpoint;
        const auto previousSocket = self->listening_->socketIdentity;
        const auto previousDirectory = self->listening_->directoryIdentity;
        auto previousSource = self->listening_->source;
        // The new listener is installed before the old source is cancelled. When both use the same
        // path, the removal below spares the new socket, since its inode is not the previous one.
        self->installListener(endpoint, fresh);
        if (previousSource) {
            previousSource->cancel();
        }
        if (previousSocket && previousDirectory)
            removeOwnedSocket(previousEndpoint, *previousDirectory, *previousSocket);
        return true;
    };
    const bool installed = co_await queue_.run(std::move(install));
    if (!installed) {
        discardNew();
        co_return std::unexpected(ReplaceError{Error::listenerUnavailable});
    }
    co_return std::expected<void, ReplaceError>{};
}

}  // namespace norvalis::app::control_transport
