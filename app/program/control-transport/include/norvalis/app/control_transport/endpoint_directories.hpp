#pragma once

// The socket directories under the endpoint root and how their owner is
// known.
//
// Each process makes its own socket directory,
// <root>/velmora-norvalis-<euid>-<UUID>, with `createEndpointDirectory`: the
// directory as `createFreshControlDirectory` makes it (private, every
// ancestor walked without following links), and in it "owner.lock", a
// private empty file held under an exclusive flock for as long as the
// returned `EndpointDirectoryOwnership` lives (in practice, the process).
// The lock ends with the process however it ends, so a directory whose lock
// another process can take has no owner any more.
//
// `removeOwnerlessEndpointDirectories(root)` runs at start-up and removes
// this user's socket directories whose owner is gone, answering how many
// went. A directory is considered only when its name is
// "velmora-norvalis-<euid>-" and a UUID in canonical upper case, it is a
// directory (a link is never followed, nor removed) of the effective user
// with mode 0700, opened without following links as the same directory;
// its owner is gone when its "owner.lock" (a regular file of the user, one
// link) can be locked, or, for a directory made before the lock existed,
// when it holds nothing but "control.sock", a socket of the user on which
// no one listens (a connection is refused). It then goes only while it holds
// nothing but those two entries: the socket and the lock are unlinked
// relative to the opened directory, the directory last, while its name still
// names it. A directory of an owner that still runs (its lock held, or its
// socket answering), one of another user, one holding anything else, and one
// with neither lock nor socket (a process may be about to lock it) stay.
//
// `releaseOwnerlessLock(directory)` (an open directory) unlinks its
// "owner.lock" when the lock can be taken: true when no lock is left in it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::control_transport {

inline constexpr std::string_view endpointOwnerLockName = "owner.lock";

class EndpointDirectoryOwnership {
public:
    EndpointDirectoryOwnership() = default;
    explicit EndpointDirectoryOwnership(support::UniqueFd lock) : lock_(std::move(lock)) {}
    bool held() const noexcept { return static_cast<bool>(lock_); }

private:
    support::UniqueFd lock_;
};

std::expected<EndpointDirectoryOwnership, support::PlatformError> createEndpointDirectory(const std::string& directory);

std::size_t removeOwnerlessEndpointDirectories(const std::string& endpointRoot);

bool releaseOwnerlessLock(int directory);

}  // namespace norvalis::app::control_transport
