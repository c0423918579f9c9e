#include "norvalis/domain/client_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/support/json.hpp"

namespace policy = norvalis::domain::client_policy;
using nlohmann::json;
using Status = policy::UpdateStatus;
using Platform = policy::Platform;
using Reason = policy::BlockReason;

namespace {

json policy_floors(const char* minimum = "", const char* warning = "") {
    return {{"minimum_version", minimum}, {"warning_version", warning}};
}

json config(json value) { return {{"value", std::move(value)}}; }

// The unified payload: app minimum 1.2.0, warning 1.3.0, other floors empty,
// capacity "off", availability "coming_soon".
json unified(json app = policy_floors("1.2.0", "1.3.0")) {
    return {{"velmora_norvalis_client_policy",
             config({{"schema_version", 1},
                     {"updates", {{"app", std::move(app)}, {"plugin", policy_floors()}, {"vexil", policy_floors()}}},
                     {"service_capacity", "off"},
                     {"plugin_availability", "coming_soon"}})}};
}

std::string dump_of(const json& value) { return *norvalis::support::dump_compact(value); }

policy::ClientPolicy parsed_policy(const json& configs) {
    auto out = policy::parse_dynamic_configs(configs);
    EXPECT_TRUE(out) << dump_of(configs);
    return out ? *out : policy::ClientPolicy{};
}

TEST(ClientPolicy, TheUnifiedPayloadGatesStartsPerPlatform) {
    const auto p = parsed_policy(unified());
    struct Case {
        Platform platform;
        const char* app;
        std::vector<std::string> vexil;
        const char* expected;
    };
    const Case cases[] = {
        {Platform::Macos,
         "1.1.9",
         {"26.900.1"},
         R"({"appUpdate":"required","blocksStart":true,"pluginAvailability":"available","pluginUpdate":"none",)"
         R"("reason":"app_update","serviceCapacity":"off","vexilUpdate":"required"})"},
        {Platform::Windows,
         "1.2.5",
         {"27.1.0"},
         R"({"appUpdate":"warning","blocksStart":true,"pluginAvailability":"coming_soon","pluginUpdate":"none",)"
         R"("reason":"availability","serviceCapacity":"off","vexilUpdate":"none"})"},
        {Platform::Macos,
         "1.2.5",
         {"27.1.0"},
         R"({"appUpdate":"warning","blocksStart":false,"pluginAvailability":"available","pluginUpdate":"none",)"
         R"("reason":null,"serviceCapacity":"off","vexilUpdate":"none"})"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> plugins{"1.0.0"};
        EXPECT_EQ(
            dump_of(policy::write_json(policy::evaluate_start_gate(p, c.platform, c.app, c.vexil, plugins, false))),
            c.expected)
            << c.app;
    }
}

TEST(ClientPolicy, FloorStatuses) {
    const policy::VersionFloors app{"1.2.0", "1.3.0"};
    struct Case {
        const char* version;
        Status expected;
    };
    const Case cases[] = {
        {"1.2.5", Status::Warning}, {"1.1.9", Status::Required},        {"1.3.0", Status::None},
        {"1.3", Status::Required},  {"1.2.0-beta.1", Status::Required}, {"1.3.0+build.7", Status::None},
    };
    for (const auto& c : cases) EXPECT_EQ(policy::floor_status(c.version, app), c.expected) << c.version;
    EXPECT_EQ(policy::floor_status("9.9.9", {"", "bad"}), Status::Required);
    EXPECT_EQ(policy::floor_status("0.0.1", {}), Status::None);

    // Lists count only readable entries; the built-in Vexil minimum applies.
    const auto vexil = policy::effective_vexil_floors({});
    EXPECT_EQ(vexil.minimum_version, "26.915.31945");
    EXPECT_EQ(policy::effective_vexil_floors({"30.0.0", ""}).minimum_version, "30.0.0");
    EXPECT_EQ(policy::worst_status(std::vector<std::string>{"26.900.1"}, vexil), Status::Required);
    EXPECT_EQ(policy::worst_status(std::vector<std::string>{"27.1.0", "not a version"}, vexil), Status::None);
    EXPECT_EQ(policy::worst_status(std::vector<std::string>{}, {"bad", ""}), Status::None);
    EXPECT_EQ(policy::worst_status(std::vector<std::string>{"1.0.0", "0.1.0"}, {"0.5.0", "2.0.0"}), Status::Required);
}

TEST(ClientPolicy, ReadingTheDynamicConfigs) {
    json capacity_by_hash = {
        {policy::config_hash_key("velmora_norvalis_capacity"), config({{"schema_version", 1}, {"mode", "blocked"}})}};
    json capacity_twice = capacity_by_hash;
    capacity_twice["velmora_norvalis_capacity"] = config({{"schema_version", 1}, {"mode", "off"}});
    json schema_two = unified();
    schema_two["velmora_norvalis_client_policy"]["value"]["schema_version"] = 2;
    schema_two["velmora_norvalis_app_required_update"] = config(policy_floors("1.0.0"));
    json warning_short = unified(policy_floors("1.2.0", "1.2"));
    json raises = {{"velmora_norvalis_plugin_required_update", config(policy_floors("1.0.0"))},
                   {"velmora_norvalis_minimum_versions",
                    config({{"minimum_plugin_version", "2.0.0"}, {"minimum_app_version", "30.1.0"}})}};
    json keeps = {{"velmora_norvalis_plugin_required_update", config(policy_floors("2.1.0"))},
                  {"velmora_norvalis_minimum_versions",
                   config({{"minimum_plugin_version", "2.0.0"}, {"minimum_app_version", 30}})}};

    struct Case {
        const char* name;
        json configs;
        bool valid;
    };
    const Case cases[] = {
        {"capacity by hash", capacity_by_hash, true},
        {"capacity under name and hash", capacity_twice, false},
        {"unified schema 2, legacy not consulted", schema_two, false},
        {"warning version 1.2", warning_short, false},
        {"config without value", {{"velmora_norvalis_capacity", json::object()}}, false},
        {"legacy floor not a text",
         {{"velmora_norvalis_app_required_update", config({{"minimum_version", 1}})}},
         false},
        {"legacy capacity with an unknown mode",
         {{"velmora_norvalis_capacity", config({{"schema_version", 1}, {"mode", "on"}})}},
         false},
        {"no configs at all", json::object(), true},
        {"raised floors", raises, true},
        {"kept floors", keeps, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy::parse_dynamic_configs(c.configs).has_value(), c.valid) << c.name;
    }

    EXPECT_EQ(parsed_policy(capacity_by_hash).service_capacity, policy::ServiceCapacity::Blocked);
    const auto defaults = parsed_policy(json::object());
    EXPECT_EQ(defaults.plugin_availability, policy::PluginAvailability::Available);
    EXPECT_EQ(defaults.service_capacity, policy::ServiceCapacity::Off);
    const auto raised = parsed_policy(raises);
    EXPECT_EQ(raised.plugin.minimum_version, "2.0.0");
    EXPECT_EQ(raised.vexil.minimum_version, "30.1.0");  // the host application's floor
    EXPECT_EQ(raised.app.minimum_version, "");
    const auto kept = parsed_policy(keeps);
    EXPECT_EQ(kept.plugin.minimum_version, "2.1.0");
    EXPECT_EQ(kept.vexil.minimum_version, "");
}

TEST(ClientPolicy, StartGateReasonsInOrder) {
    policy::ClientPolicy base;
    base.app = {"1.0.0", ""};
    base.plugin = {"1.0.0", ""};
    base.service_capacity = policy::ServiceCapacity::Blocked;
    base.plugin_availability = policy::PluginAvailability::ComingSoon;
    const std::vector<std::string> old_plugin{"0.9.0"};
    const std::vector<std::string> old_vexil{"1.0.0"};

    struct Case {
        const char* name;
        Platform platform;
        const char* app;
        bool context_exceeded;
        std::optional<Reason> reason;
        policy::PluginAvailability reported;
    };
    const Case cases[] = {
        {"macos context", Platform::Macos, "0.1.0", true, Reason::ContextUnavailable,
         policy::PluginAvailability::Available},
        {"windows context", Platform::Windows, "0.1.0", true, Reason::ContextUnavailable,
         policy::PluginAvailability::ComingSoon},
        {"windows coming soon", Platform::Windows, "0.1.0", false, Reason::Availability,
         policy::PluginAvailability::ComingSoon},
        {"macos app", Platform::Macos, "0.1.0", false, Reason::AppUpdate, policy::PluginAvailability::Available},
        {"unreadable app", Platform::Macos, "one", false, Reason::AppUpdate, policy::PluginAvailability::Available},
        {"plugin before vexil", Platform::Macos, "1.0.0", false, Reason::PluginUpdate,
         policy::PluginAvailability::Available},
    };
    for (const auto& c : cases) {
        const auto r = policy::evaluate_start_gate(base, c.platform, c.app, old_vexil, old_plugin, c.context_exceeded);
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(r.plugin_availability, c.reported) << c.name;
        EXPECT_EQ(r.blocks_start(), c.reason.has_value()) << c.name;
    }
    const std::vector<std::string> current{"2.0.0"};
    const std::vector<std::string> current_vexil{"27.0.0"};
    EXPECT_EQ(policy::evaluate_start_gate(base, Platform::Macos, "1.0.0", old_vexil, current, false).reason,
              Reason::VexilUpdate);
    EXPECT_EQ(policy::evaluate_start_gate(base, Platform::Macos, "1.0.0", current_vexil, current, false).reason,
              Reason::Capacity);
    base.service_capacity = policy::ServiceCapacity::Warning;
    EXPECT_EQ(policy::evaluate_start_gate(base, Platform::Macos, "1.0.0", current_vexil, current, false).reason,
              std::nullopt);
}

TEST(ClientPolicy, PayloadValidation) {
    const json configs = unified();
    const std::string direct = dump_of({{"dynamic_configs", configs}});
    const std::string inner = dump_of({{"dynamic_configs", configs}});
    struct Case {
        const char* name;
        std::string payload;
        bool valid;
    };
    const Case cases[] = {
        {"direct", direct, true},
        {"wrapped", dump_of({{"statsigPayload", inner}}), true},
        {"wrapped beside a second member", dump_of({{"statsigPayload", inner}, {"other", 1}}), false},
        {"wrapped not a text", dump_of({{"statsigPayload", {{"dynamic_configs", configs}}}}), false},
        {"wrapped with a repeated key", dump_of({{"statsigPayload", R"({"dynamic_configs":{},"dynamic_configs":{}})"}}),
         false},
        {"repeated key", R"({"dynamic_configs":{},"dynamic_configs":{}})", false},
        {"no dynamic configs", "{}", false},
        {"dynamic configs not an object", R"({"dynamic_configs":[]})", false},
        {"invalid policy", dump_of({{"dynamic_configs", unified(policy_floors("1.2"))}}), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(policy::validate_payload(c.payload), c.valid) << c.name;

    // Only a wrapped payload may exceed 12 MiB on the outside.
    std::string padding(policy::kMaxInnerPayloadBytes, ' ');
    EXPECT_FALSE(policy::validate_payload(direct + padding));
    EXPECT_TRUE(policy::validate_payload(dump_of({{"statsigPayload", inner}}) + padding));
    EXPECT_FALSE(policy::validate_payload(std::string(policy::kMaxPayloadBytes + 1 - direct.size(), ' ') + direct));
}

// The check reads only the configs the policy looks up, yet answers as over
// the whole document: a config it never reads still refuses the payload when
// it would not build, and a looked-up config counts under its hash key too.
TEST(ClientPolicy, PayloadCheckAnswersForTheWholeDocument) {
    const std::string unified_configs = dump_of(unified()).substr(1);  // without its opening brace
    // A config sits two levels down: 126 more levels make the 128 a document may have.
    const std::string too_deep = std::string(127, '[') + std::string(127, ']');
    const std::string deep_enough = std::string(126, '[') + std::string(126, ']');
    const std::string by_hash = R"({"dynamic_configs":{")" + policy::config_hash_key("velmora_norvalis_client_policy") +
                                R"(":)" + dump_of(unified()["velmora_norvalis_client_policy"]) + "}}";
    struct Case {
        const char* name;
        std::string payload;
        policy::PayloadCheck expected;
    };
    using Check = policy::PayloadCheck;
    const Case cases[] = {
        {"other config", R"({"dynamic_configs":{"other":{"value":{"n":-3,"f":1.5}},)" + unified_configs + "}",
         Check::Accepted},
        {"other config too deep", R"({"dynamic_configs":{"other":)" + too_deep + "," + unified_configs + "}",
         Check::Refused},
        {"other config as deep as allowed",
         R"({"dynamic_configs":{"other":)" + deep_enough + "," + unified_configs + "}", Check::Accepted},
        // A number beyond the range of a double makes the text no document
        // the core reads, wherever it stands.
        {"other config number out of range", R"({"dynamic_configs":{"other":1e400,)" + unified_configs + "}",
         Check::Unreadable},
        {"other member number out of range", R"({"time":-1e400,"dynamic_configs":{)" + unified_configs + "}",
         Check::Unreadable},
        {"other member integer beyond 64 bits",
         R"({"time":184467440737095516160,"dynamic_configs":{)" + unified_configs + "}", Check::Accepted},
        // Inside the wrapper the inner text is a value of the document: the
        // payload is refused.
        {"wrapped other config out of range",
         dump_of({{"statsigPayload", R"({"dynamic_configs":{"other":1e400,)" + unified_configs + "}"}}),
         Check::Refused},
        {"policy under its hash key", by_hash, Check::Accepted},
        {"policy under name and hash key",
         R"({"dynamic_configs":{")" + policy::config_hash_key("velmora_norvalis_client_policy") + R"(":)" +
             dump_of(unified()["velmora_norvalis_client_policy"]) + "," + unified_configs + "}",
         Check::Refused},
        {"not a document", R"({"dynamic_configs":)", Check::Unreadable},
        {"repeated key in another config", R"({"dynamic_configs":{"other":{"a":1,"a":2},)" + unified_configs + "}",
         Check::Unreadable},
        {"not an object", "[1]", Check::Refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy::check_payload(c.payload), c.expected) << c.name;
        EXPECT_EQ(policy::validate_payload(c.payload), c.expected == Check::Accepted) << c.name;
    }
}

}  // namespace
