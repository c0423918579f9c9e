#pragma once

// The core's pure policy functions for client policy, update validation and
// automation timing. None of these wrappers holds a handle or a lock, and
// none fails with an error: a failure is "no result" or false, and the caller
// keeps its previous state.
//
// evaluateClientPolicy    the start policy for these configs and versions.
//                         None, without asking the core, for configs over
//                         65,536 bytes or that are not a JSON object or
//                         array; none for the core's refusal or an answer
//                         that is absent, empty, over 4,096 bytes or not a
//                         projection. The request carries no platform: the
//                         core takes this desktop client's own. Whatever the
//                         core fills is released before returning.
// validateClientPolicyJSON  whether the core accepts a feature-flag payload.
// validateUpdateJSON      whether the core accepts an update manifest of 1 to
//                         131,072 bytes; false, without asking, otherwise.
// validateUpdateGeneration  whether a staged generation fits the manifest:
//                         product and platform names of 1 to 192 UTF-8 bytes
//                         and both documents of 1 to 65,536 bytes, else false
//                         without asking. The generation document is passed
//                         before the manifest, as the core reads them.
// parseAutomationTiming   the core's status, unchanged; the core writes its
//                         defaults into the record before reading, so the
//                         record is usable whatever the status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

inline constexpr std::size_t clientPolicyMaximumConfigBytes = 65536;
inline constexpr std::uint64_t clientPolicyMaximumProjectionBytes = 4096;
inline constexpr std::size_t updateManifestMaximumBytes = 131072;
inline constexpr std::size_t updateGenerationMaximumNameBytes = 192;
inline constexpr std::size_t updateGenerationMaximumDocumentBytes = 65536;

std::optional<NorvalisRequiredUpdatePolicy::Projection> evaluateClientPolicy(
    std::string_view dynamicConfigs, const std::string& appVersion, const std::vector<std::string>& vexilVersions,
    const std::vector<std::string>& pluginVersions, bool contextCapacityExceeded, const CoreFunctions& functions = {});

bool validateClientPolicyJSON(std::string_view payload, const CoreFunctions& functions = {});

bool validateUpdateJSON(std::string_view manifest, const CoreFunctions& functions = {});

bool validateUpdateGeneration(std::string_view productName, std::string_view platformName, std::string_view manifest,
                              std::string_view generation, const CoreFunctions& functions = {});

std::uint32_t parseAutomationTiming(std::string_view policy, AutomationTimingV1& out,
                                    const CoreFunctions& functions = {});

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
