#include "norvalis/domain/companion_eligibility.hpp"

#include <utility>
#include <vector>

#include "companion_json.hpp"
#include "norvalis/domain/companion_projection.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::domain::companion_eligibility {

namespace {

using companion_control_v2_session::CompanionEligibilityStatus;
using companion_control_v2_session::CompanionEligibilityUpdate;
using companion_control_v2_session::CompanionNorvalisEligibilityDecision;
using nlohmann::json;
using Platform = client_policy::Platform;

constexpr auto kPlatformWords = companion_json::words<Platform>("CompanionPlatform", "macos", "windows");

// An object of config values by name; a repeated name keeps its last value,
// while each value is read strictly.
support::Decoder<json> dynamic_configs_decoder() {
    return support::Decoder<json>([](support::JsonReader& r) -> support::DecodeResult<json> {
        if (auto ok = r.begin_object(); !ok) return std::unexpected(support::reader_failure(ok.error()));
        json configs = json::object();
        while (true) {
            auto key = r.next_key();
            if (!key) return std::unexpected(support::reader_failure(key.error()));
            if (!*key) return configs;
            const std::size_t start = r.position();
            if (auto ok = r.skip_value(); !ok) return std::unexpected(support::reader_failure(ok.error()));
            auto value = support::parse_json(r.text().substr(start, r.position() - start));
            if (!value) return std::unexpected(support::reader_failure(value.error()));
            configs[**key] = std::move(*value);
        }
    });
}

CompanionNorvalisEligibility undecided(CompanionEligibilityStatus status) { return {status, std::nullopt}; }

CompanionEligibilityUpdate update_entry(client_policy::UpdateStatus status, std::string current,
                                        const client_policy::VersionFloors& floors) {
    return {status, std::move(current), floors.minimum_version, floors.warning_version};
}

}  // namespace

const support::Decoder<CompanionEligibilityCache>& json_decoder(std::type_identity<CompanionEligibilityCache>) {
    using T = CompanionEligibilityCache;
    static const support::Decoder<T> decoder =
        support::RecordDecoder<T>("CompanionEligibilityCache")
            .field("platform", &T::platform, kPlatformWords.word_or_position_decoder(std::nullopt))
            .field("appVersion", &T::app_version)
            .optional("accountScopeFingerprint", &T::account_scope_fingerprint)
            .optional("dynamicConfigs", &T::dynamic_configs, dynamic_configs_decoder())
            .optional("clientPolicy", &T::client_policy)
            .defaulted("refreshFailed", &T::refresh_failed, false);
    return decoder;
}

support::DecodeResult<CompanionEligibilityCache> read_eligibility_cache(std::string_view text) {
    return support::decode_json<CompanionEligibilityCache>(text);
}

CompanionNorvalisEligibility decide(const std::optional<CompanionEligibilityCache>& cache,
                                    const std::optional<std::string>& account_scope_fingerprint,
                                    const std::optional<CompanionEligibilityClient>& client) {
    using companion_control_v2_session::normalize_account_scope;
    // 1.
    if (!cache) return undecided(CompanionEligibilityStatus::Unresolved);
    // 2.
    const auto state_account =
        account_scope_fingerprint ? normalize_account_scope(*account_scope_fingerprint) : std::nullopt;
    const auto cache_account =
        cache->account_scope_fingerprint ? normalize_account_scope(*cache->account_scope_fingerprint) : std::nullopt;
    if (!state_account || !cache_account || *state_account != *cache_account) {
        return undecided(CompanionEligibilityStatus::Unresolved);
    }
    // 3.
    const auto status =
        cache->refresh_failed ? CompanionEligibilityStatus::Error : CompanionEligibilityStatus::Unresolved;
    // 4.
    if (!client) return undecided(status);
    // 5.
    client_policy::ClientPolicy policy;
    if (cache->client_policy && cache->dynamic_configs) return undecided(CompanionEligibilityStatus::Error);
    if (cache->client_policy) {
        for (const auto* floors :
             {&cache->client_policy->app, &cache->client_policy->plugin, &cache->client_policy->vexil}) {
            if (!client_policy::usable_version_text(floors->minimum_version) ||
                !client_policy::usable_version_text(floors->warning_version)) {
                return undecided(CompanionEligibilityStatus::Error);
            }
        }
        policy = *cache->client_policy;
    } else if (cache->dynamic_configs) {
        auto parsed = client_policy::parse_dynamic_configs(*cache->dynamic_configs);
        if (!parsed) return undecided(CompanionEligibilityStatus::Error);
        policy = std::move(*parsed);
    } else {
        return undecided(status);
    }
    // 6.
    if ((cache->platform == Platform::Windows && !policy.plugin_availability) ||
        cache->app_version.size() > client_policy::kMaxVersionBytes ||
        client->plugin_version.size() > client_policy::kMaxVersionBytes ||
        (client->vexil_version && client->vexil_version->size() > client_policy::kMaxVersionBytes)) {
        return undecided(CompanionEligibilityStatus::Error);
    }
    // 7, 8.
    std::vector<std::string> vexil_versions;
    if (client->vexil_version) vexil_versions.push_back(*client->vexil_version);
    const std::vector<std::string> plugin_versions{client->plugin_version};
    const auto reduction = client_policy::evaluate_start_gate(policy, cache->platform, cache->app_version,
                                                              vexil_versions, plugin_versions, false);
    // 9.
    CompanionNorvalisEligibilityDecision decision;
    decision.can_use_norvalis = !reduction.reason;
    decision.reason = reduction.reason;
    decision.service_capacity = policy.service_capacity;
    decision.plugin_availability = reduction.plugin_availability;
    decision.required_updates.app = update_entry(reduction.app, cache->app_version, policy.app);
    decision.required_updates.plugin = update_entry(reduction.plugin, client->plugin_version, policy.plugin);
    decision.required_updates.vexil = update_entry(reduction.vexil, client->vexil_version.value_or(""),
                                                   client_policy::effective_vexil_floors(policy.vexil));
    decision.platform = cache->platform;
    decision.client = *client;
    // 10.
    return {cache->refresh_failed ? CompanionEligibilityStatus::Error : CompanionEligibilityStatus::Resolved,
            std::move(decision)};
}

}  // namespace norvalis::domain::companion_eligibility
