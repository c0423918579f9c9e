#pragma once

// The start-up clean-up of an earlier instance's stream descriptor and
// control socket. It runs once, right after this process took the
// single-owner lease and before the bridge is built, so whatever it finds was
// left by an earlier instance. It removes that leftover only when every file
// it touches provably is the current user's and exactly what an earlier
// instance would have published; anything unexpected stays where it is.
//
// Outcomes: `absent` (no "stream-descriptor.json"), `removed` (the stale
// descriptor, and its socket when one was there, are gone), `retained`
// (nothing was removed). The only failure is the lease's own error: the lease
// is verified before the first look and again before each removal, and a
// lost lease stops everything at once.
//
// What counts as stale: a descriptor that is a regular file of the effective
// user with no group or other permission bits and one link, at most 1048576
// bytes, decoding as a companion descriptor with protocol version 2,
// transport "unix-domain-socket" and platform "macos"; whose endpoint is a
// location the transport derives for the descriptor's owner epoch under the
// endpoint root, at most 1023 bytes, inside a 0700 directory of the user
// reached without any link. The socket, when present, must be a socket of the
// user with no group or other bits and one link; it is unlinked relative to
// the opened directory, and the descriptor is removed only while it still has
// the identity it was read with. After a removal the socket's directory goes
// too when it is still the one inspected and empty; with anything else in
// it, it stays. A retained descriptor of this user that the writer may not
// replace (open to others, a directory, a link) is removed later, when the
// bridge publishes its own.

#include <expected>
#include <functional>
#include <string>

#include "norvalis/app/settings/single_owner_lease.hpp"

namespace norvalis::app::control_bridge {

enum class ExistingDescriptorOutcome { absent, removed, retained };

using LeaseVerification = std::function<std::expected<void, settings::VelmoraNorvalisOwnerLeaseError>()>;

std::expected<ExistingDescriptorOutcome, settings::VelmoraNorvalisOwnerLeaseError> inspectExistingDescriptor(
    const std::string& controlRoot, const std::string& ownerLock,
    const settings::VelmoraNorvalisSingleOwnerLease& lease, const std::string& endpointRoot);

// The same with the lease check given as a function, called wherever the
// lease is verified.
std::expected<ExistingDescriptorOutcome, settings::VelmoraNorvalisOwnerLeaseError> inspectExistingDescriptor(
    const std::string& controlRoot, const LeaseVerification& verifyLease, const std::string& endpointRoot);

}  // namespace norvalis::app::control_bridge
