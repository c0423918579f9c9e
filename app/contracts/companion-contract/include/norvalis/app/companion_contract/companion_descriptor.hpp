#pragma once

// The stream descriptor: where the application's companion control socket is,
// which protocol it speaks and which executable owns it. It is the document
// of "stream-descriptor.json" in the control directory, written and read
// only by the application's control transport (the core never sees it).
//
// Reading: an object; unknown keys ignored; the eleven descriptor keys and
// the identity's "path" and "sha256" required (missing is keyNotFound, null
// valueNotFound); the identity's "device", "inode" and
// "processStartedAtMillis" absent or null mean absent; integers are integer
// tokens within their type ("pid" and the limits signed 64-bit, the identity's
// numbers unsigned 64-bit); a platform, architecture or transport word must
// be exactly one of its list (case included). No value is checked beyond its
// type: protocol version, epoch and endpoint are the transport's checks.
//
// Writing: every required key, an optional one only with a value, never null.
//
// On Linux the application writes platform "macos" and architecture "x64":
// the words name the protocol dialect companion clients speak, and they know
// only these.

#include <cstdint>
#include <optional>
#include <string>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class CompanionPlatform { macos, windows };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionPlatform> {
    using E = companion_contract::CompanionPlatform;
    static constexpr std::string_view typeName = "CompanionPlatform";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::macos, "macos"},
        {E::windows, "windows"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionArchitecture { arm64, x64, universal };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionArchitecture> {
    using E = companion_contract::CompanionArchitecture;
    static constexpr std::string_view typeName = "CompanionArchitecture";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::arm64, "arm64"},
        {E::x64, "x64"},
        {E::universal, "universal"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionTransport { unixDomainSocket, windowsNamedPipe };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionTransport> {
    using E = companion_contract::CompanionTransport;
    static constexpr std::string_view typeName = "CompanionTransport";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::unixDomainSocket, "unix-domain-socket"},
        {E::windowsNamedPipe, "windows-named-pipe"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

// What this build writes into its own descriptor.
inline constexpr CompanionPlatform companionPlatformOfThisBuild = CompanionPlatform::macos;
inline constexpr CompanionArchitecture companionArchitectureOfThisBuild = CompanionArchitecture::x64;

// The executable that owns the endpoint.
struct CompanionExecutableIdentity {
    std::string path;
    std::string sha256;  // lowercase hexadecimal digest of the file's contents
    std::optional<std::uint64_t> device;
    std::optional<std::uint64_t> inode;
    std::optional<std::uint64_t> processStartedAtMillis;  // never filled in by the application
    friend bool operator==(const CompanionExecutableIdentity&, const CompanionExecutableIdentity&) = default;
};

struct CompanionDescriptor {
    std::int64_t protocolVersion = 0;
    std::string ownerEpoch;
    std::int64_t pid = 0;
    CompanionPlatform platform = CompanionPlatform::macos;
    CompanionArchitecture architecture = CompanionArchitecture::x64;
    CompanionTransport transport = CompanionTransport::unixDomainSocket;
    std::string endpoint;
    std::string companionVersion;
    std::int64_t requestTTLMillis = 0;
    std::int64_t maxFrameBytes = 0;
    CompanionExecutableIdentity executableIdentity;
    friend bool operator==(const CompanionDescriptor&, const CompanionDescriptor&) = default;
};

support::Decoded<CompanionExecutableIdentity> decodeJSON(std::type_identity<CompanionExecutableIdentity>,
                                                         const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionExecutableIdentity& value);

support::Decoded<CompanionDescriptor> decodeJSON(std::type_identity<CompanionDescriptor>, const support::JSON& value,
                                                 const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionDescriptor& value);

}  // namespace norvalis::app::companion_contract
