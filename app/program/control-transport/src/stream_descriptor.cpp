// The stream descriptor, the endpoint check, the control directories and the
// ownership checks of the published descriptor.

#include <unistd.h>

#include "norvalis/app/companion_contract/companion_descriptor.hpp"
#include "norvalis/app/control_transport/capture_control_utilities.hpp"
#include "norvalis/app/control_transport/companion_control_coordinator.hpp"
#include "norvalis/app/recording_contract/recording_control_action_contract.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::control_transport {

using support::rawValue;

namespace utilities = norvalis_capture_control_utilities;
using Coordinator = NorvalisCaptureCompanionControlV2Coordinator;

namespace {

// Used twice in writeStreamDescriptor, to fill the descriptor and to check the decoded copy, so
// both must read the same constant.
constexpr std::int64_t kProtocolVersion = 2;
constexpr std::int64_t kRequestTTLMillis = 5000;
constexpr std::int64_t kMaxFrameBytes = 1048576;

std::unexpected<utilities::DescriptorWriteError> publicationFailure() {
    return std::unexpected(utilities::DescriptorWriteError{NorvalisCaptureDescriptorPublicationError{}});
}

// "/a/b" gives "/a"; both "/b" and a bare "b" give an empty string.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "/a/b" gives "b", a path without a slash is returned whole, and a trailing slash gives an empty
// string.
std::string lastComponentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string utilities::makeOwnerEpoch() { return support::randomUUIDText(); }

// Builds the descriptor in memory, proves that its text decodes, and only then writes the file.
// The identity returned is that of the written file, in the form that descriptorStillOwned and the
// verifier compare against.
std::expected<utilities::ControlFileIdentity, utilities::DescriptorWriteError> utilities::writeStreamDescriptor(
    const DescriptorInputs& inputs) {
    if (!inputs.executablePath || inputs.executablePath->empty()) return publicationFailure();

    // The startup measurement wins: the file at the path may have been
    // replaced since the process started.
    support::JSON identity = support::JSON::object();
    identity["path"] = *inputs.executablePath;
    // With a startup hash the file is not measured at all, and a device or inode unknown at
    // startup is left out rather than filled in from the present file.
    if (inputs.startup.sha256) {
        identity["sha256"] = *inputs.startup.sha256;
        if (inputs.startup.device) identity["device"] = *inputs.startup.device;
        if (inputs.startup.inode) identity["inode"] = *inputs.startup.inode;
    } else {
        // Without a startup hash the executable is measured now. A missing measuring function is
        // treated like a failed measurement: nothing is published.
        const auto measured =
            inputs.measureExecutable ? inputs.measureExecutable(*inputs.executablePath) : std::nullopt;
        if (!measured) return publicationFailure();
        identity["sha256"] = measured->sha256;
        // Even on this path a device or inode taken at startup takes precedence over the measured
        // one.
        identity["device"] = inputs.startup.device.value_or(measured->device);
        identity["inode"] = inputs.startup.inode.value_or(measured->inode);
    }

    // nlohmann's object keeps its keys sorted and never escapes "/".
    support::JSON descriptor = support::JSON::object();
    descriptor["protocolVersion"] = kProtocolVersion;
    descriptor["ownerEpoch"] = inputs.ownerEpoch;
    descriptor["pid"] = static_cast<std::int64_t>(::getpid());
    descriptor["platform"] = std::string(rawValue(companion_contract::companionPlatformOfThisBuild));
    descriptor["architecture"] = std::string(rawValue(companion_contract::companionArchitectureOfThisBuild));
    descriptor["transport"] = std::string(rawValue(companion_contract::CompanionTransport::unixDomainSocket));
    descriptor["endpoint"] = inputs.endpoint;
    descriptor["companionVersion"] = inputs.companionVersion;
    descriptor["requestTTLMillis"] = kRequestTTLMillis;
    descriptor["maxFrameBytes"] = kMaxFrameBytes;
    descriptor["executableIdentity"] = std::move(identity);

    std::string bytes;
    try {
        // The strict handler throws on text that is not valid UTF-8, for example in a path,
        // instead of replacing bytes silently. The catch turns that into an ordinary write error.
        bytes = descriptor.dump(-1, ' ', false, support::JSON::error_handler_t::strict);
    } catch (const support::JSON::exception& error) {
        return std::unexpected(DescriptorWriteError{support::norvalis_private_filesystem::ControlJSONWriteFailure{
            norvalis::support::JsonError{error.what(), 0, 0}}});
    }
    // What a companion will read must be what was meant.
    const auto decoded = support::decodeFromText<companion_contract::CompanionDescriptor>(bytes);
    // The text serves only this check; the writer below receives the JSON value. Besides decoding
    // as a whole, the version, the epoch and the endpoint must come back unchanged.
    if (!decoded || decoded->protocolVersion != kProtocolVersion || decoded->ownerEpoch != inputs.ownerEpoch ||
        decoded->endpoint != inputs.endpoint) {
        return publicationFailure();
    }

    auto written = support::norvalis_private_filesystem::writeControlJSON(descriptor, inputs.descriptorPath,
                                                                          descriptorByteLimit, inputs.rootIdentity);
    if (!written) return std::unexpected(DescriptorWriteError{written.error()});
    const auto fileIdentity =
        support::norvalis_private_filesystem::controlFileIdentity(inputs.descriptorPath, inputs.rootIdentity);
    // A written file that can't be identified counts as a failure, because the caller would have
    // nothing to recognize it by later.
    if (!fileIdentity) return publicationFailure();
    return *fileIdentity;
}

// Accepts an endpoint path only if it can be rebuilt from its parts: the two socket paths derived
// from the owner epoch, or the control socket path derived from a UUID found in the directory
// name. Anything else gives nullopt.
std::optional<std::string> utilities::endpointURL(const std::string& endpointPath, const std::string& ownerEpoch,
                                                  const std::string& endpointRoot) {
    // The epoch becomes part of a path below, so its form is checked before any path is built from
    // it.
    if (!recording_contract::recording_control_action_contract::isValidOpaqueToken(ownerEpoch)) return std::nullopt;
    for (auto candidate : {Coordinator::controlSocketURL(ownerEpoch, endpointRoot),
                           Coordinator::namedSocketURL(ownerEpoch, endpointRoot)}) {
        if (candidate == endpointPath) return candidate;
    }
    // A repaired endpoint lives in a directory named by a fresh UUID.
    const std::string directory = lastComponentOf(parentOf(endpointPath));
    // For the effective user 501 the directory must begin with "velmora-norvalis-501-", so a
    // directory named for another user is turned down.
    const std::string prefix = "velmora-norvalis-" + std::to_string(::geteuid()) + "-";
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    if (directory.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string suffix = directory.substr(prefix.size());
    if (!support::isCanonicalUUIDText(suffix)) return std::nullopt;
    // The directory name alone proves neither the root above it nor the socket name below it.
    // Rebuilding the full path from the UUID and comparing it covers both.
    const std::string repaired = Coordinator::controlSocketURL(suffix, endpointRoot);
    if (repaired != endpointPath) return std::nullopt;
    return repaired;
}

std::expected<EndpointDirectoryOwnership, support::PlatformError> utilities::prepareControlDirectories(
    const std::string& controlRoot, const std::string& ownerEpoch, const std::string& endpointRoot) {
    // The endpoint directory is created only after the control root is ready, so a failure here
    // leaves no endpoint directory behind.
    if (auto prepared = support::norvalis_private_filesystem::prepareControlDirectory(controlRoot); !prepared) {
        return std::unexpected(prepared.error());
    }
    return createEndpointDirectory(parentOf(Coordinator::controlSocketURL(ownerEpoch, endpointRoot)));
}

bool utilities::descriptorStillOwned(const std::function<bool()>& ownerIsCurrent, const std::string& descriptorPath,
                                     const ControlDirectoryIdentity& directoryIdentity,
                                     const ControlFileIdentity& recorded) {
    // An empty predicate means no owner. The predicate is asked first, so the file is not looked
    // up for an owner that has already gone.
    if (!ownerIsCurrent || !ownerIsCurrent()) return false;
    const auto identity = support::norvalis_private_filesystem::controlFileIdentity(descriptorPath, directoryIdentity);
    // A descriptor that is missing or replaced does not match, even if the new file has the same
    // contents.
    return identity && *identity == recorded;
}

std::shared_ptr<support::norvalis_private_filesystem::HeldControlFileIdentity>
NorvalisCaptureDescriptorOwnershipVerifier::heldFor(const std::string& descriptorPath,
                                                    const ControlDirectoryIdentity& directory) {
    std::lock_guard hold(heldLock_);
    // One holder is kept, for the last path and directory asked about. A change in either replaces
    // it, and the three fields change together under the lock.
    if (!held_ || heldPath_ != descriptorPath || heldDirectory_ != directory) {
        held_ =
            std::make_shared<support::norvalis_private_filesystem::HeldControlFileIdentity>(descriptorPath, directory);
        heldPath_ = descriptorPath;
        heldDirectory_ = directory;
    }
    // Returned as a shared pointer so that a caller still using it keeps its holder alive when
    // another call replaces held_.
    return held_;
}

std::optional<NorvalisCaptureDescriptorOwnershipVerifier::ControlFileIdentity>
NorvalisCaptureDescriptorOwnershipVerifier::currentIdentity(const std::string& descriptorPath,
                                                            const ControlDirectoryIdentity& directory) {
    // heldFor has released the lock by the time current runs, so a slow lookup does not block
    // other callers.
    return heldFor(descriptorPath, directory)->current();
}

// The arguments are taken by value because the coroutine may be suspended after the caller's own
// variables are gone.
runtime::Async<bool> NorvalisCaptureDescriptorOwnershipVerifier::verify(std::string descriptorPath,
                                                                        ControlDirectoryIdentity directory,
                                                                        ControlFileIdentity recorded) {
    co_return co_await isolated(&NorvalisCaptureDescriptorOwnershipVerifier::check, std::move(descriptorPath),
                                directory, recorded);
}

runtime::Async<bool> NorvalisCaptureDescriptorOwnershipVerifier::check(std::string descriptorPath,
                                                                       ControlDirectoryIdentity directory,
                                                                       ControlFileIdentity recorded) {
    // An optional step to wait for before the file is looked at; when it is empty the check goes
    // straight on.
    if (beforeCheck) {
        auto waiting = beforeCheck();
        co_await std::move(waiting);
    }
    // Asked after the wait, so a task cancelled during it answers false without touching the file.
    if (runtime::isCancelled()) co_return false;
    const auto identity = heldFor(descriptorPath, directory)->current();
    co_return identity&&* identity == recorded;
}

}  // namespace norvalis::app::control_transport
