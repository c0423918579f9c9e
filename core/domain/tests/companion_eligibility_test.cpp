#include "norvalis/domain/companion_eligibility.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/support/json.hpp"

namespace eligibility = norvalis::domain::companion_eligibility;
namespace session = norvalis::domain::companion_control_v2_session;
using nlohmann::json;

namespace {

const std::string kAccount(64, 'a');

std::string dump(const json& value) { return *norvalis::support::dump_compact(value); }

json floors(const char* minimum = "", const char* warning = "") {
    return {{"minimum_version", minimum}, {"warning_version", warning}};
}

json client_policy() {
    return {{"app", floors("1.0.0")},
            {"plugin", floors("", "2.0.0")},
            {"vexil", floors()},
            {"service_capacity", "off"},
            {"plugin_availability", "available"}};
}

json cache(json changes = json::object()) {
    json out = {{"platform", "macos"},
                {"appVersion", "1.5.0"},
                {"accountScopeFingerprint", kAccount},
                {"clientPolicy", client_policy()}};
    for (auto& [key, value] : changes.items()) {
        if (value.is_null()) {
            out.erase(key);
        } else {
            out[key] = value;
        }
    }
    return out;
}

eligibility::CompanionEligibilityCache read(const json& document) {
    auto out = eligibility::read_eligibility_cache(dump(document));
    EXPECT_TRUE(out) << dump(document) << ": " << (out ? "" : out.error().message);
    return out ? *out : eligibility::CompanionEligibilityCache{};
}

session::CompanionEligibilityClient client(std::string plugin = "1.5.0", std::optional<std::string> vexil = "27.0.0") {
    return {std::move(plugin), std::move(vexil)};
}

std::string decided(const std::optional<json>& cache_document, const std::optional<std::string>& account,
                    const std::optional<session::CompanionEligibilityClient>& c) {
    std::optional<eligibility::CompanionEligibilityCache> cache;
    if (cache_document) cache = read(*cache_document);
    return dump(session::write_json(eligibility::decide(cache, account, c)));
}

TEST(CompanionEligibility, Decisions) {
    json no_availability = client_policy();
    no_availability.erase("plugin_availability");
    json coming_soon = client_policy();
    coming_soon["plugin_availability"] = "coming_soon";
    const json configs = {{"velmora_norvalis_app_required_update", {{"value", floors("2.0.0")}}}};
    const std::string unresolved = R"({"status":"unresolved"})";
    const std::string error = R"({"status":"error"})";

    struct Case {
        const char* name;
        std::optional<json> cache;
        std::optional<std::string> account;
        std::optional<session::CompanionEligibilityClient> client;
        // The whole document, or only its "status" and three facts of the decision.
        std::string expected;
    };
    const Case cases[] = {
        {"no cache", std::nullopt, kAccount, client(), unresolved},
        {"another account", cache(), std::string(64, 'b'), client(), unresolved},
        {"no account on the state", cache(), std::nullopt, client(), unresolved},
        {"no account in the cache", cache({{"accountScopeFingerprint", nullptr}}), kAccount, client(), unresolved},
        {"no client", cache(), kAccount, std::nullopt, unresolved},
        {"no client after a failed refresh", cache({{"refreshFailed", true}}), kAccount, std::nullopt, error},
        {"no policy", cache({{"clientPolicy", nullptr}}), kAccount, client(), unresolved},
        {"two policies", cache({{"dynamicConfigs", configs}}), kAccount, client(), error},
        {"an unreadable floor",
         cache({{"clientPolicy",
                 {{"app", floors("1.0")}, {"plugin", floors()}, {"vexil", floors()}, {"service_capacity", "off"}}}}),
         kAccount, client(), error},
        {"129-byte app version", cache({{"appVersion", "1.0.0-" + std::string(123, 'a')}}), kAccount, client(), error},
        {"windows without availability", cache({{"platform", "windows"}, {"clientPolicy", no_availability}}), kAccount,
         client(), error},
        {"the same account after v1:", cache({{"accountScopeFingerprint", "v1:" + kAccount}}), kAccount, client(),
         R"({"decision":{"canUseNorvalis":true,"client":{"pluginVersion":"1.5.0","vexilVersion":"27.0.0"},)"
         R"("platform":"macos","pluginAvailability":"available","requiredUpdates":{"app":{"currentVersion":"1.5.0",)"
         R"("minimumVersion":"1.0.0","status":"none","warningVersion":""},"plugin":{"currentVersion":"1.5.0",)"
         R"("minimumVersion":"","status":"warning","warningVersion":"2.0.0"},"vexil":{"currentVersion":"27.0.0",)"
         R"("minimumVersion":"26.915.31945","status":"none","warningVersion":""}},"serviceCapacity":"off"},)"
         R"("status":"resolved"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(decided(c.cache, c.account, c.client), c.expected) << c.name;
}

TEST(CompanionEligibility, DecisionFacts) {
    json no_availability = client_policy();
    no_availability.erase("plugin_availability");
    json coming_soon = client_policy();
    coming_soon["plugin_availability"] = "coming_soon";
    const json configs = {{"velmora_norvalis_app_required_update", {{"value", floors("2.0.0")}}}};

    struct Case {
        const char* name;
        json cache;
        session::CompanionEligibilityClient client;
        const char* status;
        json can_use;     // the decision's "canUseNorvalis"
        json reason;      // its "reason", null when left out
        json extra_path;  // [pointer, expected value]
    };
    const Case cases[] = {
        {"refresh failed keeps the decision",
         cache({{"refreshFailed", true}}),
         client(),
         "error",
         true,
         nullptr,
         {"/decision/platform", "macos"}},
        {"macos ignores coming soon",
         cache({{"clientPolicy", coming_soon}}),
         client(),
         "resolved",
         true,
         nullptr,
         {"/decision/pluginAvailability", "available"}},
        {"windows coming soon",
         cache({{"platform", "windows"}, {"clientPolicy", coming_soon}}),
         client(),
         "resolved",
         false,
         "availability",
         {"/decision/pluginAvailability", "coming_soon"}},
        {"macos without availability is evaluated",
         cache({{"clientPolicy", no_availability}}),
         client(),
         "resolved",
         true,
         nullptr,
         {"/decision/pluginAvailability", "available"}},
        {"no vexil version",
         cache(),
         client("1.5.0", std::nullopt),
         "resolved",
         true,
         nullptr,
         {"/decision/requiredUpdates/vexil/currentVersion", ""}},
        {"old vexil",
         cache(),
         client("1.5.0", "26.0.0"),
         "resolved",
         false,
         "vexil_update",
         {"/decision/requiredUpdates/vexil/status", "required"}},
        {"unreadable plugin version is skipped",
         cache(),
         client("latest"),
         "resolved",
         true,
         nullptr,
         {"/decision/requiredUpdates/plugin/status", "none"}},
        {"unreadable app version",
         cache({{"appVersion", "one"}}),
         client(),
         "resolved",
         false,
         "app_update",
         {"/decision/requiredUpdates/app/status", "required"}},
        {"policy from the configs",
         cache({{"clientPolicy", nullptr}, {"dynamicConfigs", configs}}),
         client(),
         "resolved",
         false,
         "app_update",
         {"/decision/requiredUpdates/app/minimumVersion", "2.0.0"}},
    };
    for (const auto& c : cases) {
        const json out = session::write_json(eligibility::decide(read(c.cache), kAccount, c.client));
        EXPECT_EQ(out["status"], c.status) << c.name;
        EXPECT_EQ(out["/decision/canUseNorvalis"_json_pointer], c.can_use) << c.name;
        EXPECT_EQ(out.value("/decision/reason"_json_pointer, json()), c.reason) << c.name;
        EXPECT_EQ(out[json::json_pointer(c.extra_path[0].get<std::string>())], c.extra_path[1]) << c.name;
    }
}

TEST(CompanionEligibility, ReadingTheCacheAtTheBoundary) {
    // Positional form, words by position, a config name given twice keeps its last value.
    const auto positional = eligibility::read_eligibility_cache(
        R"([1, "1.0.0", null, {"velmora_norvalis_capacity": 1, "velmora_norvalis_capacity": {"value": {}}}, null])");
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(positional->platform, norvalis::domain::client_policy::Platform::Windows);
    EXPECT_EQ(dump(*positional->dynamic_configs), R"({"velmora_norvalis_capacity":{"value":{}}})");
    EXPECT_FALSE(positional->refresh_failed);

    const char* refused[] = {
        R"({"platform":"linux","appVersion":"1.0.0"})",
        R"({"platform":"macos","appVersion":"1.0.0","refreshFailed":null})",
        R"({"platform":"macos","appVersion":"1.0.0","extra":1})",
        R"({"platform":"macos","appVersion":"1.0.0","appVersion":"1.0.0"})",
        R"({"platform":"macos"})",
        R"({"platform":"macos","appVersion":"1.0.0","clientPolicy":{"app":{"minimum_version":"","warning_version":""},)"
        R"("plugin":{"minimum_version":"","warning_version":""},"vexil":{"minimum_version":"","warning_version":""},)"
        R"("service_capacity":"off","extra":1}})",
    };
    for (const char* text : refused) EXPECT_FALSE(eligibility::read_eligibility_cache(text)) << text;
}

}  // namespace
