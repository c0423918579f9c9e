#pragma once

// Whether the signed-in user may use the application from one companion
// client, and if not, why: the "norvalisEligibility" member of every state
// the control owner hands to a companion.
//
// Inputs: the eligibility cache the application keeps from the feature-flag
// bootstrap, the account of the state being sent, and the client (plug-in
// version from initialize, Vexil version from client.setContext). The
// decision is "unresolved" without a cache, for another account or without a
// client or policy; "error" when the cache's last refresh failed (a decision
// is still given when one can be reached) or its policy cannot be used; else
// "resolved" with the client policy evaluated for this one client (see
// client_policy.hpp), never with a context shortage.
//
// `CompanionEligibilityCache` as the C boundary hands it in: an object with
// only the keys below (or the array of their values in this order), a key
// given once; "platform" "macos" or "windows" (or its position); optional
// members absent or null; "refreshFailed" absent (false) but not null;
// "dynamicConfigs" an object of config values in which a name given twice
// keeps its last value:
//   {"platform", "appVersion", "accountScopeFingerprint", "dynamicConfigs",
//    "clientPolicy", "refreshFailed"}
// Pure; nothing here keeps state.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "norvalis/domain/client_policy.hpp"
#include "norvalis/domain/companion_state.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_eligibility {

using companion_control_v2_session::CompanionEligibilityClient;
using companion_control_v2_session::CompanionNorvalisEligibility;

struct CompanionEligibilityCache {
    client_policy::Platform platform = client_policy::Platform::Macos;
    std::string app_version;
    std::optional<std::string> account_scope_fingerprint;
    std::optional<nlohmann::json> dynamic_configs;  // an object
    std::optional<client_policy::ClientPolicy> client_policy;
    bool refresh_failed = false;
    friend bool operator==(const CompanionEligibilityCache&, const CompanionEligibilityCache&) = default;
};

const support::Decoder<CompanionEligibilityCache>& json_decoder(std::type_identity<CompanionEligibilityCache>);

// Reads the cache from its JSON text (as the native facts carry it).
support::DecodeResult<CompanionEligibilityCache> read_eligibility_cache(std::string_view text);

CompanionNorvalisEligibility decide(const std::optional<CompanionEligibilityCache>& cache,
                                    const std::optional<std::string>& account_scope_fingerprint,
                                    const std::optional<CompanionEligibilityClient>& client);

}  // namespace norvalis::domain::companion_eligibility
