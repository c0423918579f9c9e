// Answer lines as the fake tool writes them, read through a real session.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_server_documents.hpp"
#include "cli_child.hpp"
#include "fake_vexil_harness.hpp"

namespace na = norvalis::auth;
using na::testing::failure;
using na::testing::FakeVexil;
using na::testing::json;
using na::testing::nested;
using namespace std::chrono_literals;

namespace {

constexpr auto kMalformed = na::FailureCategory::MalformedResponse;
constexpr auto kRejected = na::FailureCategory::RpcRejected;

// Sends the request to a fresh fake that answers it with `lines`, and accepts the answer.
template <class Result>
na::AuthResult<Result> answer(const std::string& request, std::uint64_t id, const std::vector<std::string>& lines) {
    FakeVexil fake;
    const std::string method = json::parse(request)["method"].get<std::string>();
    json actions = json::array();
    for (const auto& line : lines) actions.push_back({{"raw", line + "\n"}});
    json scenario;
    scenario["app_server"][0]["on"][method] = json::array({actions});
    fake.scenario(scenario);
    auto session = na::spawn_cli(fake.locations(), na::CliChildMode::AppServer, {}, nullptr);
    if (!session) return std::unexpected(session.error());
    if (auto ok = na::write_line(*session, request, na::FailureStage::AuthStatus); !ok)
        return std::unexpected(ok.error());
    return na::accept_answer<Result>(*session, id, na::FailureStage::AuthStatus, std::chrono::steady_clock::now() + 10s,
                                     nullptr);
}

std::vector<std::string> repeated(const std::string& line, int count, const std::string& last) {
    std::vector<std::string> out(static_cast<std::size_t>(count), line);
    out.push_back(last);
    return out;
}

const std::string kNotification = R"({"jsonrpc":"2.0","method":"account/updated","params":{"x":1}})";
const std::string kVelmora = R"({"jsonrpc":"2.0","id":2,"result":{"authMethod":"velmora","authToken":"t"}})";

}  // namespace

TEST(AnswerLines, TheEnvelopeOfAnAnswer) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<na::FailureCategory> refused;  // nothing: accepted
    };
    const Case cases[] = {
        {"plain answer", {kVelmora}, std::nullopt},
        {"white space around", {"  " + kVelmora + " \t"}, std::nullopt},
        {"no jsonrpc", {R"({"id":2,"result":{"authMethod":"velmora"}})"}, std::nullopt},
        {"null jsonrpc", {R"({"jsonrpc":null,"id":2,"result":{"authMethod":"velmora"}})"}, std::nullopt},
        {"jsonrpc 2.1", {R"({"jsonrpc":"2.1","id":2,"result":{"authMethod":"velmora"}})"}, kMalformed},
        {"other members skipped",
         {R"({"id":2,"params":{"a":[1,{"b":null}]},"result":{"authMethod":"velmora","x":[]}})"},
         std::nullopt},
        {"64 notifications skipped", repeated(kNotification, 64, kVelmora), std::nullopt},
        {"the 65th notification fails", repeated(kNotification, 65, kVelmora), kMalformed},
        {"error with id", {R"({"jsonrpc":"2.0","id":2,"error":{"code":-1}})"}, kRejected},
        {"error without id", {R"({"jsonrpc":"2.0","error":{"code":-1}})"}, kRejected},
        {"error of any type", {R"({"id":2,"error":"no"})"}, kRejected},
        {"error for another id", {R"({"id":1,"error":{"code":-1}})"}, kRejected},
        {"null error counts as absent", {R"({"id":2,"error":null,"result":{"authMethod":"velmora"}})"}, std::nullopt},
        {"answer for another id is not skipped",
         {R"({"id":1,"result":{"authMethod":"velmora"}})", kVelmora},
         kMalformed},
        {"request from the app-server", {R"({"id":7,"method":"approve","params":{}})", kVelmora}, kMalformed},
        {"null method without id", {R"({"method":null,"result":{"authMethod":"velmora"}})"}, kMalformed},
        {"id written 2.0", {R"({"id":2.0,"result":{"authMethod":"velmora"}})"}, kMalformed},
        {"id written as a string", {R"({"id":"2","result":{"authMethod":"velmora"}})"}, kMalformed},
        {"id -2", {R"({"id":-2,"result":{"authMethod":"velmora"}})"}, kMalformed},
        {"id repeated", {R"({"id":2,"id":2,"result":{"authMethod":"velmora"}})"}, kMalformed},
        {"result absent", {R"({"id":2})"}, kMalformed},
        {"result null", {R"({"id":2,"result":null})"}, kMalformed},
        {"notification whose result does not fit", {R"({"method":"x","result":5})", kVelmora}, kMalformed},
        {"array form", {R"(["2.0",2,{"authMethod":"velmora"},null,null])"}, std::nullopt},
        {"array form one short", {R"(["2.0",2,{"authMethod":"velmora"},null])"}, kMalformed},
        {"array form one long", {R"(["2.0",2,{"authMethod":"velmora"},null,null,null])"}, kMalformed},
        {"trailing characters", {kVelmora + " x"}, kMalformed},
        {"two documents", {kVelmora + kVelmora}, kMalformed},
        {"not JSON", {"hello"}, kMalformed},
        {"malformed skipped member", {R"({"id":2,"params":"\q","result":{"authMethod":"velmora"}})"}, kMalformed},
        {"127 levels in a skipped member",
         {R"({"id":2,"params":)" + nested(126) + R"(,"result":{"authMethod":"velmora"}})"},
         std::nullopt},
        {"128 levels in a skipped member",
         {R"({"id":2,"params":)" + nested(127) + R"(,"result":{"authMethod":"velmora"}})"},
         kMalformed},
        {"brackets inside strings do not count",
         {R"({"id":2,"params":")" + std::string(200, '[') + R"(","result":{"authMethod":"velmora"}})"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            answer<na::AppServerAuthStatus>(na::get_auth_status_request(false), na::kAuthStatusId, c.lines);
        if (!c.refused) {
            ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result.error());
            EXPECT_EQ(result->auth_method, "velmora");
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(),
                      (na::AuthFailure{na::FailureKind::Unavailable, na::FailureStage::AuthStatus, *c.refused}));
        }
    }
}

TEST(AnswerLines, TheAuthStatusResult) {
    struct Case {
        const char* result;
        bool readable;
        std::optional<std::string> method = std::nullopt;
        std::optional<std::string> token = std::nullopt;
        std::optional<bool> requires_sign_in = std::nullopt;
    };
    const Case cases[] = {
        {R"({"authMethod":"velmora","authToken":"a.b.c","requiresTavlinAuth":true})", true, "velmora", "a.b.c", true},
        {R"({"authMethod":"apiKey"})", true, "apiKey", std::nullopt, std::nullopt},
        {R"({"authMethod":null})", true, std::nullopt, std::nullopt, std::nullopt},
        {R"({"authMethod":null,"authToken":null,"requiresTavlinAuth":null})", true, std::nullopt, std::nullopt,
         std::nullopt},
        {R"({"authMethod":"velmora","authToken":"a\u002eb"})", true, "velmora", "a.b", std::nullopt},
        {R"(["velmora","t",false])", true, "velmora", "t", false},
        {R"({})", false},
        {R"({"authToken":"t"})", false},
        {R"(["velmora","t"])", false},
        {R"({"authMethod":"velmora","authMethod":"velmora"})", false},
        {R"({"authMethod":1})", false},
        {R"({"authMethod":"velmora","authToken":5})", false},
        {R"({"authMethod":"velmora","requiresTavlinAuth":"yes"})", false},
        {R"("velmora")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        const auto result = answer<na::AppServerAuthStatus>(na::get_auth_status_request(false), na::kAuthStatusId,
                                                            {std::string(R"({"id":2,"result":)") + c.result + "}"});
        ASSERT_EQ(result.has_value(), c.readable);
        if (!result) {
            EXPECT_EQ(result.error(), failure(3, 3, 6));
            continue;
        }
        EXPECT_EQ(result->auth_method, c.method);
        EXPECT_EQ(result->auth_token.has_value(), c.token.has_value());
        if (result->auth_token && c.token) {
            EXPECT_EQ(result->auth_token->view(), *c.token);
        }
        EXPECT_EQ(result->requires_tavlin_auth, c.requires_sign_in);
    }
}

TEST(AnswerLines, TheAccountResult) {
    struct Case {
        const char* result;
        bool readable;
        std::optional<std::string> type = std::nullopt;
        bool requires_sign_in = false;
    };
    const Case cases[] = {
        {R"({"account":null,"requiresTavlinAuth":true})", true, std::nullopt, true},
        {R"({"account":{"type":"velmora","email":"e@x"},"requiresTavlinAuth":false})", true, "velmora", false},
        {R"({"account":{"type":"apiKey"},"requiresTavlinAuth":true})", true, "apiKey", true},
        {R"({"account":["velmora"],"requiresTavlinAuth":false})", true, "velmora", false},
        {R"([null,true])", true, std::nullopt, true},
        {R"({"account":"velmora","requiresTavlinAuth":true})", false},
        {R"({"account":{"type":null},"requiresTavlinAuth":true})", false},
        {R"({"account":{},"requiresTavlinAuth":true})", false},
        {R"({"account":7,"requiresTavlinAuth":true})", false},
        {R"({"account":null,"requiresTavlinAuth":null})", false},
        {R"({"account":null})", false},
        {R"({"requiresTavlinAuth":true})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        const auto result = answer<na::AccountReadResponse>(na::account_read_request(), na::kAccountReadId,
                                                            {std::string(R"({"id":3,"result":)") + c.result + "}"});
        ASSERT_EQ(result.has_value(), c.readable);
        if (!result) continue;
        EXPECT_EQ(result->account.has_value(), c.type.has_value());
        if (result->account && c.type) {
            EXPECT_EQ(result->account->type, *c.type);
        }
        EXPECT_EQ(result->requires_tavlin_auth, c.requires_sign_in);
    }
}

TEST(AnswerLines, TheConfigResult) {
    struct Case {
        const char* result;
        bool readable;
        std::optional<std::string> profile = std::nullopt;
    };
    const Case cases[] = {
        {R"({"config":{"model":"m","profile":"work","layers":[{"a":1}]}})", true, "work"},
        {R"({"config":{"profile":null}})", true, std::nullopt},
        {R"({"config":{}})", true, std::nullopt},
        {R"({"config":["home"]})", true, "home"},
        {R"({})", false},
        {R"({"config":null})", false},
        {R"({"config":{"profile":5}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        const auto result =
            answer<na::ConfigReadResponse>(na::config_read_request("/home/me/.vexil"), na::kConfigReadId,
                                           {std::string(R"({"id":4,"result":)") + c.result + "}"});
        ASSERT_EQ(result.has_value(), c.readable);
        if (result) {
            EXPECT_EQ(result->config.profile, c.profile);
        }
    }
}

TEST(RequestLines, AreWrittenByteForByte) {
    EXPECT_EQ(na::get_auth_status_request(true),
              R"({"jsonrpc":"2.0","id":2,"method":"getAuthStatus","params":{"includeToken":true,"refreshToken":true}})"
              "\n");
    EXPECT_EQ(na::account_read_request(),
              R"({"jsonrpc":"2.0","id":3,"method":"account/read","params":{"refreshToken":false}})"
              "\n");
    EXPECT_EQ(
        na::config_read_request("/home/a \"b\"\\c"),
        R"({"jsonrpc":"2.0","id":4,"method":"config/read","params":{"includeLayers":false,"cwd":"/home/a \"b\"\\c"}})"
        "\n");
}

TEST(ProfileOverride, EscapesTheNameAsAJsonString) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"work", R"(profiles={"work"={model_provider="tavlin"}})"},
        {"my\"prof", R"(profiles={"my\"prof"={model_provider="tavlin"}})"},
        {"a\\b", R"(profiles={"a\\b"={model_provider="tavlin"}})"},
        {"tab\there\n", R"(profiles={"tab\there\n"={model_provider="tavlin"}})"},
        {std::string("nul\0x", 5), R"(profiles={"nul\u0000x"={model_provider="tavlin"}})"},
        {"del\x7f", R"(profiles={"del\u007f"={model_provider="tavlin"}})"},
        {"caf\xc3\xa9/}", "profiles={\"caf\xc3\xa9/}\"={model_provider=\"tavlin\"}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(na::profile_override(c.name), c.expected) << c.expected;
}
