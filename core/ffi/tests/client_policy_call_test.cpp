#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <norvalis/ffi/norvalis_core.h>

namespace {

// App minimum 1.2.0, warning 1.3.0; other floors empty; availability
// "coming_soon".
const char* kConfigs = R"({"velmora_norvalis_client_policy":{"value":{"schema_version":1,"updates":{)"
                       R"("app":{"minimum_version":"1.2.0","warning_version":"1.3.0"},)"
                       R"("plugin":{"minimum_version":"","warning_version":""},)"
                       R"("vexil":{"minimum_version":"","warning_version":""}},)"
                       R"("service_capacity":"off","plugin_availability":"coming_soon"}}})";

std::string evaluation_request(const std::string& rest) {
    return std::string(R"({"dynamicConfigs":)") + kConfigs + rest + "}";
}

struct EvaluationCase {
    const char* name;
    std::string request;
    uint32_t status;
    const char* reason;  // checked when the status is 0
};

TEST(ClientPolicyEvaluate, ReadsTheRequestAndWritesTheReduction) {
    std::string versions_33 = R"(,"appVersion":"1.4.0","vexilVersions":[],"pluginVersions":[)";
    for (int i = 0; i < 33; ++i) versions_33 += std::string(i ? "," : "") + R"("1.0.0")";
    versions_33 += "]";
    const std::vector<EvaluationCase> cases = {
        {"context capacity exceeded",
         evaluation_request(R"(,"appVersion":"1.4.0","vexilVersions":["27.0.0"],"contextCapacityExceeded":true)"), 0,
         "context_unavailable"},
        {"app below its minimum", evaluation_request(R"(,"appVersion":"1.1.0","vexilVersions":["27.0.0"])"), 0,
         "app_update"},
        {"windows with coming soon",
         evaluation_request(R"(,"platform":"windows","appVersion":"1.4.0","vexilVersions":["27.0.0"])"), 0,
         "availability"},
        {"33 plug-in versions", evaluation_request(versions_33), 5, nullptr},
        {"no Vexil versions key", evaluation_request(R"(,"appVersion":"1.4.0")"), 4, nullptr},
        {"an extra key", evaluation_request(R"(,"appVersion":"1.4.0","vexilVersions":[],"x":1)"), 4, nullptr},
        {"platform freebsd", evaluation_request(R"(,"platform":"freebsd","appVersion":"1.4.0","vexilVersions":[])"), 4,
         nullptr},
        {"a repeated key", evaluation_request(R"(,"appVersion":"1.4.0","appVersion":"1.4.0","vexilVersions":[])"), 4,
         nullptr},
        {"configs with an unreadable floor",
         R"({"dynamicConfigs":{"velmora_norvalis_client_policy":{"value":{"schema_version":1,"updates":{)"
         R"("app":{"minimum_version":"1.2","warning_version":""},"plugin":{"minimum_version":"","warning_version":""},)"
         R"("vexil":{"minimum_version":"","warning_version":""}},"service_capacity":"off"}}},)"
         R"("appVersion":"1.4.0","vexilVersions":[]})",
         5, nullptr},
        {"positional form", std::string("[") + kConfigs + R"(,null,"1.4.0",["27.0.0"],null,true])", 0,
         "context_unavailable"},
    };
    for (const auto& c : cases) {
        PolicyReduction out{};
        const auto status =
            client_policy_evaluate_v1(reinterpret_cast<const uint8_t*>(c.request.data()), c.request.size(), &out);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(out.first.ptr, nullptr) << c.name;
        if (status == 0 && c.reason != nullptr) {
            const auto answer = nlohmann::json::parse(
                std::string(reinterpret_cast<const char*>(out.second.ptr), static_cast<std::size_t>(out.second.len)));
            EXPECT_EQ(answer["reason"], c.reason) << c.name;
            EXPECT_EQ(answer["blocksStart"], true) << c.name;
        } else {
            EXPECT_EQ(out.second.ptr, nullptr) << c.name;
        }
        EXPECT_EQ(reduction_free_v1(&out), 0u) << c.name;
        EXPECT_EQ(out.second.ptr, nullptr) << c.name;
    }
}

TEST(ClientPolicyValidate, ChecksStrictJsonThenThePayload) {
    struct Case {
        std::string payload;
        uint32_t status;
    };
    const std::vector<Case> cases = {
        {std::string(R"({"dynamic_configs":)") + kConfigs + "}", 0},
        {R"({"dynamic_configs":{},"dynamic_configs":{}})", 4},
        {R"({"dynamic_configs":[]})", 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client_policy_json_validate_v1(reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size()),
                  c.status)
            << c.payload;
    }
}

}  // namespace
