/*
 * Wraps the core's policy, manifest and timing functions, reached through a function table that
 * the caller passes in. Evaluation builds a JSON request, lets the core fill a record pointing at
 * its answer, decodes that answer and then releases the record. The validators turn a zero status
 * into true, while the timing call returns the status itself.
 */
#include "norvalis/app/core_bridge/client_policy.hpp"

#include "c_bytes.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

std::optional<NorvalisRequiredUpdatePolicy::Projection> evaluateClientPolicy(
    std::string_view dynamicConfigs, const std::string& appVersion, const std::vector<std::string>& vexilVersions,
    const std::vector<std::string>& pluginVersions, bool contextCapacityExceeded, const CoreFunctions& functions) {
    // The size is tested before parsing, so oversized configs cost no parse. A caller cannot tell
    // this nullopt from the one for a parse error, a nonzero status or an unusable projection.
    if (dynamicConfigs.size() > clientPolicyMaximumConfigBytes) return std::nullopt;
    auto configs = support::parseJSON(dynamicConfigs);
    if (!configs) return std::nullopt;

    // The core reads the members by name, so their order carries nothing.
    // No platform is sent: the core answers for this desktop client's own.
    support::JSON request = support::JSON::object();
    request["dynamicConfigs"] = std::move(*configs);
    request["appVersion"] = appVersion;
    request["vexilVersions"] = vexilVersions;
    request["pluginVersions"] = pluginVersions;
    request["contextCapacityExceeded"] = contextCapacityExceeded;
    // The replace handler writes U+FFFD for invalid UTF-8 in a version string, where the default
    // handler would throw.
    const std::string text = request.dump(-1, ' ', false, support::JSON::error_handler_t::replace);

    PolicyReduction reduction{};
    const std::uint32_t status = functions.client_policy_evaluate_v1(bytesOf(text), text.size(), &reduction);
    std::optional<NorvalisRequiredUpdatePolicy::Projection> out;
    if (status == 0 && reduction.second.ptr != nullptr && reduction.second.len >= 1 &&
        reduction.second.len <= clientPolicyMaximumProjectionBytes) {
        // The view reads the core's bytes in place, so decoding has to happen before the release
        // below.
        auto decoded = support::decodeFromText<NorvalisRequiredUpdatePolicy::Projection>(std::string_view(
            reinterpret_cast<const char*>(reduction.second.ptr), static_cast<std::size_t>(reduction.second.len)));
        if (decoded) out = *decoded;
    }
    // Releasing an empty record is harmless, so it is released on every path.
    functions.reduction_free_v1(&reduction);
    return out;
}

bool validateClientPolicyJSON(std::string_view payload, const CoreFunctions& functions) {
    return functions.client_policy_json_validate_v1(bytesOf(payload), payload.size()) == 0;
}

bool validateUpdateJSON(std::string_view manifest, const CoreFunctions& functions) {
    if (manifest.empty() || manifest.size() > updateManifestMaximumBytes) return false;
    return functions.update_json_validate_v1(bytesOf(manifest), manifest.size()) == 0;
}

bool validateUpdateGeneration(std::string_view productName, std::string_view platformName, std::string_view manifest,
                              std::string_view generation, const CoreFunctions& functions) {
    // The limit is inclusive: a text of exactly that many bytes fits, an empty one does not.
    const auto fits = [](std::string_view text, std::size_t limit) { return !text.empty() && text.size() <= limit; };
    if (!fits(productName, updateGenerationMaximumNameBytes) || !fits(platformName, updateGenerationMaximumNameBytes) ||
        !fits(manifest, updateGenerationMaximumDocumentBytes) ||
        !fits(generation, updateGenerationMaximumDocumentBytes)) {
        return false;
    }
    // The core takes the generation before the manifest, the reverse of this function's own
    // parameters. Swapping the two pairs would still compile.
    return functions.update_generation_validate_v1(bytesOf(productName), productName.size(), bytesOf(platformName),
                                                   platformName.size(), bytesOf(generation), generation.size(),
                                                   bytesOf(manifest), manifest.size()) == 0;
}

// The core writes into out directly, so the returned status has to be looked at before out is
// relied on.
std::uint32_t parseAutomationTiming(std::string_view policy, AutomationTimingV1& out, const CoreFunctions& functions) {
    return functions.automation_timing_parse_v1(bytesOf(policy), policy.size(), &out);
}

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
