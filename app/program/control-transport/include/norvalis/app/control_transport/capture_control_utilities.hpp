#pragma once

// Publishing where the control endpoint is: the stream descriptor, the check
// that ties an endpoint path to an owner epoch, the control directories, and
// the two ways of confirming that the published descriptor is still ours.
//
// The owner epoch is a fresh upper-case UUID text per process
// (`makeOwnerEpoch`). It names the socket directory and is written into the
// descriptor.
//
// "stream-descriptor.json" is one JSON object with exactly eleven members,
// written with sorted keys and "/" unescaped, through the private control
// file writer (at most 1048576 bytes, 0600, one link, inside the verified
// control directory):
//   architecture "x64", companionVersion, endpoint (the socket path),
//   executableIdentity {device?, inode?, path, sha256}, maxFrameBytes 1048576,
//   ownerEpoch, pid, platform "macos", protocolVersion 2,
//   requestTTLMillis 5000, transport "unix-domain-socket".
// The platform and architecture words name the protocol dialect companion
// clients speak, not the operating system. Before writing, the bytes are read
// back as a `CompanionDescriptor` and must carry protocol 2, the epoch given
// and the endpoint given.
//
// `endpointURL` accepts an endpoint path for an epoch in exactly three forms:
// the epoch's in-use path, the epoch's named path, or the in-use path of a
// repaired endpoint (a directory named by a canonical upper-case UUID under
// the same root). An epoch that is not an opaque token (8 to 128 of A-Z,
// a-z, 0-9, "_", "-") accepts nothing.
//
// `prepareControlDirectories` makes the control root private (created when
// missing, its mode repaired) and creates the epoch's socket directory, which
// must not exist yet, with its owner lock (`createEndpointDirectory`,
// endpoint_directories.hpp): the caller holds what it answers for as long
// as the process serves companions.
//
// "Owned": the descriptor inside the directory that still has the recorded
// directory identity has exactly the file identity the writer returned (all
// seven values). Rewriting the file, even with the same bytes, changes that.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "norvalis/app/control_transport/endpoint_directories.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::control_transport {

// A failure of the descriptor writer that is not the serializer's or the
// file writer's.
struct NorvalisCaptureDescriptorPublicationError {
    friend bool operator==(const NorvalisCaptureDescriptorPublicationError&,
                           const NorvalisCaptureDescriptorPublicationError&) = default;
};

namespace norvalis_capture_control_utilities {

using ControlDirectoryIdentity = support::norvalis_private_filesystem::ControlDirectoryIdentity;
using ControlFileIdentity = support::norvalis_private_filesystem::ControlFileIdentity;

inline constexpr const char* descriptorFileName = "stream-descriptor.json";
inline constexpr std::int64_t descriptorByteLimit = 1048576;

// An executable's identity as the control bridge measures it.
struct ExecutableIdentity {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// What the bridge measured when it was built; each part may be missing.
struct StartupExecutableIdentity {
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> device;
    std::optional<std::uint64_t> inode;
};

// The bridge's measurement of an executable file; none on any failure.
using MeasureExecutable = std::function<std::optional<ExecutableIdentity>(const std::string& path)>;

struct DescriptorInputs {
    std::string endpoint;
    std::string descriptorPath;
    ControlDirectoryIdentity rootIdentity;
    std::string ownerEpoch;
    StartupExecutableIdentity startup;
    // The application's executable; none when it cannot be told.
    std::optional<std::string> executablePath;
    MeasureExecutable measureExecutable;
    std::string companionVersion;
};

using DescriptorWriteError = std::variant<NorvalisCaptureDescriptorPublicationError,
                                          support::norvalis_private_filesystem::ControlJSONWriteFailure>;

// A fresh owner epoch: a version-4 UUID in canonical upper-case text.
std::string makeOwnerEpoch();

std::expected<ControlFileIdentity, DescriptorWriteError> writeStreamDescriptor(const DescriptorInputs& inputs);

std::optional<std::string> endpointURL(const std::string& endpointPath, const std::string& ownerEpoch,
                                       const std::string& endpointRoot);

std::expected<EndpointDirectoryOwnership, support::PlatformError> prepareControlDirectories(
    const std::string& controlRoot, const std::string& ownerEpoch, const std::string& endpointRoot);

// Synchronous; false when the predicate refuses, the identity cannot be
// taken or differs.
bool descriptorStillOwned(const std::function<bool()>& ownerIsCurrent, const std::string& descriptorPath,
                          const ControlDirectoryIdentity& directoryIdentity, const ControlFileIdentity& recorded);

}  // namespace norvalis_capture_control_utilities

// Checks ownership one call at a time. `beforeCheck`, when set, is awaited
// before each check. Never fails: a cancelled task, a changed directory, a
// missing file or a changed identity answer false.
//
// The descriptor's identity is held between checks
// (norvalis_private_filesystem::HeldControlFileIdentity): the walk to it runs
// again only after a change notification. Every check still runs on the
// verifier, so a caller is suspended at it as before. `currentIdentity` is
// the same reading, synchronous, for any thread.
class NorvalisCaptureDescriptorOwnershipVerifier final
    : public runtime::Actor<NorvalisCaptureDescriptorOwnershipVerifier> {
public:
    using ControlDirectoryIdentity = norvalis_capture_control_utilities::ControlDirectoryIdentity;
    using ControlFileIdentity = norvalis_capture_control_utilities::ControlFileIdentity;

    explicit NorvalisCaptureDescriptorOwnershipVerifier(runtime::asio::any_io_executor pool) : Actor(std::move(pool)) {}

    // Set before the first check.
    std::function<runtime::Async<void>()> beforeCheck;

    runtime::Async<bool> verify(std::string descriptorPath, ControlDirectoryIdentity directory,
                                ControlFileIdentity recorded);
    std::optional<ControlFileIdentity> currentIdentity(const std::string& descriptorPath,
                                                       const ControlDirectoryIdentity& directory);

private:
    runtime::Async<bool> check(std::string descriptorPath, ControlDirectoryIdentity directory,
                               ControlFileIdentity recorded);
    std::shared_ptr<support::norvalis_private_filesystem::HeldControlFileIdentity> heldFor(
        const std::string& descriptorPath, const ControlDirectoryIdentity& directory);

    std::mutex heldLock_;
    std::string heldPath_;
    std::optional<ControlDirectoryIdentity> heldDirectory_;
    std::shared_ptr<support::norvalis_private_filesystem::HeldControlFileIdentity> held_;
};

}  // namespace norvalis::app::control_transport
