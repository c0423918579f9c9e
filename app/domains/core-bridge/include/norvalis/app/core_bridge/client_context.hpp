#pragma once

// Small values exchanged with the core's companion-control owner.
//
// `ClientContextObservation` is what the owner has learned about the
// connected companion clients (the "client_context" answer); two observations
// are equal only when every field is, lists compared element by element in
// order, so a change of order counts as a change. `ClientContextPeer` is one
// peer process, written back to the owner when its process has gone.
//
// `CompanionEligibilityCache` holds the application's cached feature-flag
// facts that the owner needs. Its JSON object always has the five keys
// "platform", "appVersion", "accountScopeFingerprint", "dynamicConfigs" and
// "refreshFailed"; an absent scope or absent configs are written as null, and
// the configs bytes are embedded parsed, so they must be a JSON object or
// array, otherwise no object is produced at all.
//
// `LiveControlDiagnosticFailureStage` names the step of the live-control
// machinery that failed; each stage's word is its case name, and only those
// twelve words (matched exactly, letter case included) read back.
//
// Reading an observation: an object; unknown keys ignored; "vexilAppVersion"
// absent or null is none; every other key required; "retainedClientCount" a
// signed 64-bit integer, "peerProcessId" 32-bit and "observationRevision"
// 64-bit unsigned integers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/companion_contract/companion_descriptor.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

struct ClientContextPeer {
    std::uint32_t peerProcessId = 0;
    std::uint64_t observationRevision = 0;
    friend bool operator==(const ClientContextPeer&, const ClientContextPeer&) = default;
};

struct ClientContextObservation {
    std::optional<std::string> vexilAppVersion;
    std::vector<std::string> observedVexilAppVersions;
    std::vector<std::string> observedPluginVersions;
    bool contextCapacityExceeded = false;
    std::int64_t retainedClientCount = 0;
    std::vector<ClientContextPeer> observedPeers;
    friend bool operator==(const ClientContextObservation&, const ClientContextObservation&) = default;
};

support::Decoded<ClientContextPeer> decodeJSON(std::type_identity<ClientContextPeer>, const support::JSON& value,
                                               const support::CodingPath& path);
support::OrderedJSON encodeJSON(const ClientContextPeer& value);
support::Decoded<ClientContextObservation> decodeJSON(std::type_identity<ClientContextObservation>,
                                                      const support::JSON& value, const support::CodingPath& path);

struct CompanionEligibilityCache {
    companion_contract::CompanionPlatform platform = companion_contract::companionPlatformOfThisBuild;
    std::string appVersion;
    // "v1:" and 64 hexadecimal digits; none while signed out.
    std::optional<std::string> accountScopeFingerprint;
    // The dynamic configs document as received; none when there is none.
    std::optional<std::string> dynamicConfigs;
    bool refreshFailed = false;

    // The object sent to the owner; the parser's error when the configs are
    // not a JSON object or array.
    support::Decoded<support::JSON> jsonObject() const;

    friend bool operator==(const CompanionEligibilityCache&, const CompanionEligibilityCache&) = default;
};

enum class LiveControlDiagnosticFailureStage {
    ownerRecovery,
    runtimeInitialization,
    bind,
    descriptorInvariant,
    descriptorPublication,
    uploadOwnerBootstrap,
    listener,
    statePublication,
    stateTransportUnavailable,
    replayInvariant,
    descriptorCleanup,
    captureShutdown,
};

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge

namespace norvalis::app::support {

template <>
struct EnumWords<core_bridge::velmora_norvalis_core_bridge::LiveControlDiagnosticFailureStage> {
    using E = core_bridge::velmora_norvalis_core_bridge::LiveControlDiagnosticFailureStage;
    static constexpr std::string_view typeName = "LiveControlDiagnosticFailureStage";
    static constexpr std::array<std::pair<E, std::string_view>, 12> words{{
        {E::ownerRecovery, "ownerRecovery"},
        {E::runtimeInitialization, "runtimeInitialization"},
        {E::bind, "bind"},
        {E::descriptorInvariant, "descriptorInvariant"},
        {E::descriptorPublication, "descriptorPublication"},
        {E::uploadOwnerBootstrap, "uploadOwnerBootstrap"},
        {E::listener, "listener"},
        {E::statePublication, "statePublication"},
        {E::stateTransportUnavailable, "stateTransportUnavailable"},
        {E::replayInvariant, "replayInvariant"},
        {E::descriptorCleanup, "descriptorCleanup"},
        {E::captureShutdown, "captureShutdown"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::core_bridge {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

}  // namespace norvalis::app::core_bridge
