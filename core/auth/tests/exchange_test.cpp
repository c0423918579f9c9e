#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_server_documents.hpp"
#include "app_server_exchange.hpp"
#include "fake_vexil_harness.hpp"

namespace na = norvalis::auth;
using na::testing::failure;
using na::testing::failure_of;
using na::testing::FakeVexil;
using na::testing::json;
using namespace std::chrono_literals;

namespace {

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"velmora-norvalis-native","title":"Velmora Norvalis Native","version":"0.1.0"},"capabilities":{"experimentalApi":true,"requestAttestation":false}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"initialized"})";
const std::string kStatus =
    R"({"jsonrpc":"2.0","id":2,"method":"getAuthStatus","params":{"includeToken":true,"refreshToken":false}})";
const std::string kStatusRefresh =
    R"({"jsonrpc":"2.0","id":2,"method":"getAuthStatus","params":{"includeToken":true,"refreshToken":true}})";
const std::string kAccountRead = R"({"jsonrpc":"2.0","id":3,"method":"account/read","params":{"refreshToken":false}})";
const std::vector<std::string> kAppServerArgs = {
    "app-server", "--listen", "stdio://", "--disable", "plugins", "-c", R"(model_provider="tavlin")"};

std::vector<std::string> arguments_of(const json& start) {
    auto argv = start["argv"].get<std::vector<std::string>>();
    return {argv.begin() + 1, argv.end()};
}

json velmora_status(const std::string& token) { return {{"authMethod", "velmora"}, {"authToken", token}}; }

}  // namespace

TEST(Exchange, FirstExchangeSpeaksTheProtocolAndReturnsTheCredential) {
    // Some pass-through variables set, some not; PATH is set here and must not reach the child.
    ASSERT_EQ(::setenv("LANG", "C.UTF-8", 1), 0);
    ASSERT_EQ(::setenv("XDG_STATE_HOME", "/nonexistent/state", 1), 0);
    ASSERT_EQ(::unsetenv("LC_ALL"), 0);
    ASSERT_EQ(::unsetenv("SSL_CERT_FILE"), 0);
    ASSERT_NE(::getenv("PATH"), nullptr);

    // A descriptor that would survive exec unless the child closes it.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);

    FakeVexil fake;
    const std::string token = na::testing::token_for("user-1", "acct-1", na::testing::kFarExpiry);
    fake.scenario(na::testing::status_scenario(velmora_status(token)));
    fake.counter = 41;

    const auto credential = fake.exchange();
    ::close(inheritable);
    ASSERT_TRUE(credential.has_value()) << ::testing::PrintToString(credential.error());
    EXPECT_EQ(credential->bearer.view(), token);
    EXPECT_EQ(credential->account_id, "acct-1");
    EXPECT_EQ(credential->subject, "user-1");
    EXPECT_EQ(credential->scope_fingerprint, "v1:076ae43e2e91b748730ee0c53b06007e815ae9c80135b0120f14701aadb58f09");
    EXPECT_EQ(credential->expiry_unix_ms, na::testing::kFarExpiry * 1000);
    EXPECT_EQ(credential->credential_generation, 42u);
    EXPECT_EQ(fake.counter.load(), 42u);
    EXPECT_EQ(credential->account_token.token, nullptr);  // the commit fills it in
    EXPECT_EQ(credential->account_generation, 0u);

    const auto starts = fake.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"][0], fake.executable().string());
    EXPECT_EQ(arguments_of(starts[0]), kAppServerArgs);
    EXPECT_EQ(starts[0]["cwd"], fake.home().string());
    std::vector<std::string> expected_env = {"VEXIL_HOME=" + fake.home().string()};
    for (const char* name : na::kPassThroughVariables) {
        if (const char* value = ::getenv(name)) expected_env.push_back(std::string(name) + "=" + value);
    }
    EXPECT_EQ(starts[0]["env"].get<std::vector<std::string>>(), expected_env);
    // Only the three standard streams, default dispositions (SIGPIPE is ignored
    // here) and nothing blocked. The C library's own two signals (32 and 33,
    // never available to programs) may be left ignored by the spawn.
    EXPECT_EQ(starts[0]["fds"], json::array({0, 1, 2}));
    const auto ignored = std::stoull(starts[0]["signals_ignored"].get<std::string>(), nullptr, 16);
    EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << std::hex << ignored;
    EXPECT_EQ(std::stoull(starts[0]["signals_blocked"].get<std::string>(), nullptr, 16), 0u);
    EXPECT_EQ(fake.lines_read_by(0), (std::vector<std::string>{kInitialize, kInitialized, kStatus}));
    EXPECT_TRUE(na::testing::process_gone(starts[0]["pid"].get<pid_t>()));
}

TEST(Exchange, AnEmptyTokenIsAskedForOnceMoreOnlyInAForegroundExchangeWithoutRefresh) {
    struct Case {
        const char* name;
        bool foreground;
        bool token_refresh;
        bool asks_again;
    };
    const Case cases[] = {
        {"foreground", true, false, true},
        {"foreground with refresh", true, true, false},
        {"background", false, false, false},
    };
    const std::string token = na::testing::token_for("user-1", "acct-1", na::testing::kFarExpiry);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVexil fake;
        auto scenario = json::parse(R"({"app_server":[{"on":{"getAuthStatus":[
            [{"result":{"authMethod":"velmora","authToken":""}}],
            [{"result":{"authMethod":"velmora"}}]]}}]})");
        scenario["app_server"][0]["on"]["getAuthStatus"][1][0]["result"]["authToken"] = token;
        fake.scenario(scenario);
        auto request = c.foreground ? FakeVexil::foreground() : FakeVexil::background();
        request.token_refresh = c.token_refresh;
        const auto result = fake.exchange(request);
        const auto lines = fake.lines_read_by(0);
        if (c.asks_again) {
            ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result.error());
            EXPECT_EQ(result->bearer.view(), token);
            ASSERT_EQ(lines.size(), 4u);
            EXPECT_EQ(lines[2], kStatus);
            EXPECT_EQ(lines[3], kStatusRefresh);
        } else {
            EXPECT_EQ(failure_of(result), failure(3, 3, 8));
            EXPECT_EQ(lines.size(), 3u);
            EXPECT_EQ(fake.counter.load(), 0u);  // the token check was never reached
        }
    }
}

TEST(Exchange, ASecondAnswerWithoutAMethodIsAMissingCredential) {
    FakeVexil fake;
    fake.scenario(json::parse(R"({"app_server":[{"on":{"getAuthStatus":[
        [{"result":{"authMethod":"velmora"}}],
        [{"result":{"authMethod":null}}]]}}]})"));
    EXPECT_EQ(failure_of(fake.exchange()), failure(3, 3, 8));
}

TEST(Exchange, ASelectedProfileRestartsTheToolOnceWithItsOverride) {
    FakeVexil fake;
    auto scenario = json::parse(R"({"app_server":[
        {"on":{"getAuthStatus":[[{"result":{"authMethod":null,"requiresTavlinAuth":false}}]],
               "config/read":[[{"result":{"config":{"model":"m","profile":"my\"prof"}}}]]}},
        {"on":{"getAuthStatus":[[{"result":{"authMethod":null,"requiresTavlinAuth":false}}],
                                [{"result":{"authMethod":"velmora"}}]],
               "account/read":[[{"result":{"account":{"type":"velmora","email":"x"},"requiresTavlinAuth":true}}]]}}]})");
    const std::string token = na::testing::token_for("user-1", "acct-1", na::testing::kFarExpiry);
    scenario["app_server"][1]["on"]["getAuthStatus"][1][0]["result"]["authToken"] = token;
    fake.scenario(scenario);

    auto request = FakeVexil::foreground();
    request.token_refresh = true;  // the restart asks without a refresh
    const auto result = fake.exchange(request);
    // A tool holding a sign-in without a token, in an exchange that asked for
    // a refresh, is not asked again.
    EXPECT_EQ(failure_of(result), failure(3, 3, 8));

    const auto starts = fake.starts();
    ASSERT_EQ(starts.size(), 2u);
    auto with_profile = kAppServerArgs;
    with_profile.push_back("-c");
    with_profile.push_back(R"(profiles={"my\"prof"={model_provider="tavlin"}})");
    EXPECT_EQ(arguments_of(starts[1]), with_profile);
    const std::string config_read =
        R"({"jsonrpc":"2.0","id":4,"method":"config/read","params":{"includeLayers":false,"cwd":)" +
        json(fake.home().string()).dump() + "}}";
    EXPECT_EQ(
        fake.lines_read_by(0),
        (std::vector<std::string>{
            kInitialize, kInitialized,
            R"({"jsonrpc":"2.0","id":2,"method":"getAuthStatus","params":{"includeToken":true,"refreshToken":true}})",
            config_read}));
    // After the restart: no refresh asked, and a second null method goes straight to account/read.
    EXPECT_EQ(fake.lines_read_by(1), (std::vector<std::string>{kInitialize, kInitialized, kStatus, kAccountRead}));

    // In a foreground exchange the tool is asked once more and the token is judged.
    FakeVexil again;
    again.scenario(scenario);
    const auto credential = again.exchange();
    ASSERT_TRUE(credential.has_value()) << ::testing::PrintToString(credential.error());
    EXPECT_EQ(credential->bearer.view(), token);
    EXPECT_EQ(again.lines_read_by(1),
              (std::vector<std::string>{kInitialize, kInitialized, kStatus, kAccountRead, kStatusRefresh}));
}

TEST(Exchange, WhatTheAccountAnswerLeadsTo) {
    struct Case {
        const char* name;
        const char* account_answer;
        bool foreground;
        na::AuthFailure expected;
    };
    const Case cases[] = {
        {"no account, no sign-in needed", R"({"account":null,"requiresTavlinAuth":false})", true, failure(1, 4, 9)},
        {"an account of another type", R"({"account":{"type":"apiKey"},"requiresTavlinAuth":false})", true,
         failure(1, 4, 9)},
        {"a velmora account, background", R"({"account":{"type":"velmora"},"requiresTavlinAuth":true})", false,
         failure(3, 3, 8)},
        {"a velmora account, still no method", R"({"account":{"type":"velmora"},"requiresTavlinAuth":true})", true,
         failure(3, 3, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVexil fake;
        auto scenario = json::parse(R"({"app_server":[{"on":{"getAuthStatus":[
            [{"result":{"authMethod":null}}], [{"result":{"authMethod":null}}]]}}]})");
        scenario["app_server"][0]["on"]["account/read"][0][0]["result"] = json::parse(c.account_answer);
        fake.scenario(scenario);
        EXPECT_EQ(failure_of(fake.exchange(c.foreground ? FakeVexil::foreground() : FakeVexil::background())),
                  c.expected);
        EXPECT_EQ(fake.starts().size(), 1u);  // no login-status child
    }
}

TEST(Exchange, TheLoginStatusChildTellsASignedOutUserApart) {
    struct Case {
        const char* name;
        const char* actions;
        na::AuthFailure expected;
    };
    const Case cases[] = {
        {"signed out", R"([{"raw":"Not logged in\n","stream":"stderr"},{"exit":1}])", failure(0, 6, 10)},
        {"signed out, CRLF", R"([{"raw":"Not logged in\r\n","stream":"stderr"},{"exit":1}])", failure(0, 6, 10)},
        {"exit status 0", R"([{"raw":"Not logged in\n","stream":"stderr"},{"exit":0}])", failure(3, 5, 10)},
        {"exit status 2", R"([{"raw":"Not logged in\n","stream":"stderr"},{"exit":2}])", failure(3, 5, 10)},
        {"two lines", R"([{"raw":"Not logged in\nNot logged in\n","stream":"stderr"},{"exit":1}])", failure(3, 5, 10)},
        {"on stdout", R"([{"raw":"Not logged in\n"},{"exit":1}])", failure(3, 5, 10)},
        {"other text", R"([{"raw":"Logged in\n","stream":"stderr"},{"exit":1}])", failure(3, 5, 10)},
        {"no line feed", R"([{"raw":"Not logged in","stream":"stderr"},{"exit":1}])", failure(3, 5, 10)},
        {"over 64 bytes",
         R"([{"raw":"Not logged in                                                          \n","stream":"stderr"},{"exit":1}])",
         failure(3, 5, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVexil fake;
        auto scenario = json::parse(R"({"app_server":[{"on":{
            "getAuthStatus":[[{"result":{"authMethod":null,"requiresTavlinAuth":true}}]],
            "account/read":[[{"result":{"account":null,"requiresTavlinAuth":true}}]]}}]})");
        scenario["login_status"] = json::parse(c.actions);
        fake.scenario(scenario);
        EXPECT_EQ(failure_of(fake.exchange()), c.expected);
        const auto starts = fake.starts();
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(arguments_of(starts[1]), (std::vector<std::string>{"login", "status", "--disable", "plugins"}));
        EXPECT_EQ(starts[1]["cwd"], fake.home().string());
        EXPECT_TRUE(na::testing::process_gone(starts[0]["pid"].get<pid_t>()));
        EXPECT_TRUE(na::testing::process_gone(starts[1]["pid"].get<pid_t>()));
    }
}

TEST(Exchange, AnswerLinesUpToTheCapAreRead) {
    struct Case {
        std::size_t length;
        std::optional<na::AuthFailure> expected;
    };
    const Case cases[] = {
        {na::kAppServerLineCap, std::nullopt},
        {na::kAppServerLineCap + 1, failure(3, 2, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        FakeVexil fake;
        auto scenario = na::testing::status_scenario(
            velmora_status(na::testing::token_for("user-1", "acct-1", na::testing::kFarExpiry)));
        scenario["app_server"][0]["on"]["initialize"] =
            json::array({json::array({{{"result", json::object()}, {"pad_to", c.length}}})});
        fake.scenario(scenario);
        EXPECT_EQ(failure_of(fake.exchange()), c.expected);
    }
}

TEST(Exchange, HowAClosedOutputIsClassified) {
    struct Case {
        const char* name;
        const char* initialize_actions;
        na::AuthFailure expected;
    };
    const Case cases[] = {
        {"exited with status 0", R"([{"exit":0,"linger_ms":100}])", failure(3, 2, 11)},
        {"exited with status 3", R"([{"exit":3,"linger_ms":100}])", failure(3, 2, 12)},
        {"killed by a signal", R"([{"signal":9,"linger_ms":100}])", failure(3, 2, 12)},
        {"still running", R"([{"close_stdout":true},{"hang":true}])", failure(3, 2, 3)},
        {"ended inside a line", R"([{"raw":"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"},{"exit":0}])",
         failure(3, 2, 6)},
        {"input closed", R"([{"close_stdin":true},{"result":{}},{"hang":true}])", failure(3, 2, 4)},
        {"an error answer", R"([{"error":{"code":-32600,"message":"no"}}])", failure(3, 2, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVexil fake;
        json scenario;
        scenario["app_server"][0]["on"]["initialize"] = json::array({json::parse(c.initialize_actions)});
        fake.scenario(scenario);
        EXPECT_EQ(failure_of(fake.exchange()), c.expected);
        EXPECT_TRUE(na::testing::process_gone(fake.starts().at(0)["pid"].get<pid_t>()));
    }
}

TEST(Exchange, AnExecutableReplacedWhileTheExchangeRunsIsCaught) {
    struct Case {
        const char* name;
        const char* scenario;
    };
    const Case cases[] = {
        {"before a profile restart", R"({"app_server":[{"on":{
            "getAuthStatus":[[{"replace_self":true},{"result":{"authMethod":null,"requiresTavlinAuth":false}}]],
            "config/read":[[{"result":{"config":{"profile":"work"}}}]]}}]})"},
        {"before the login-status check", R"({"app_server":[{"on":{
            "getAuthStatus":[[{"result":{"authMethod":null}}]],
            "account/read":[[{"replace_self":true},{"result":{"account":null,"requiresTavlinAuth":true}}]]}}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVexil fake;
        fake.scenario(json::parse(c.scenario));
        auto changed = failure(3, 9, 1);
        changed.rule = norvalis::auth::ScreeningRule::ChangedWhileChecked;
        EXPECT_EQ(failure_of(fake.exchange()), changed);
        EXPECT_EQ(fake.starts().size(), 1u);  // no second child was started
    }
}

TEST(Exchange, NothingStartsWhenTheExchangeMayNotRun) {
    FakeVexil fake;
    fake.scenario(na::testing::status_scenario(json::object()));
    std::atomic<bool> cancel{true};
    auto request = FakeVexil::foreground();
    request.cancel = &cancel;
    EXPECT_EQ(failure_of(fake.exchange(request)), failure(5, 6, 10));
    request = FakeVexil::foreground();
    request.deadline = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(fake.exchange(request)), failure(4, 6, 5));
    EXPECT_TRUE(fake.starts().empty());
}

TEST(Exchange, EverythingTheChildStartedIsGoneAfterwards) {
    FakeVexil fake;
    auto scenario = na::testing::status_scenario(
        velmora_status(na::testing::token_for("user-1", "acct-1", na::testing::kFarExpiry)));
    scenario["app_server"][0]["start"] = json::parse(R"([{"grandchild":"grandchild.pid"}])");
    fake.scenario(scenario);
    ASSERT_TRUE(fake.exchange().has_value());
    const pid_t grandchild = fake.pid_from("grandchild.pid");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(na::testing::process_ends(grandchild));
    EXPECT_TRUE(na::testing::process_gone(fake.starts().at(0)["pid"].get<pid_t>()));
}

TEST(Exchange, CancelOrDeadlineWhileAnAnswerIsAwaitedKillsTheGroup) {
    struct Case {
        const char* name;
        bool cancel;
        na::AuthFailure expected;
    };
    const Case cases[] = {
        {"cancel flag", true, failure(5, 3, 10)},
        {"deadline", false, failure(4, 3, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVexil fake;
        fake.scenario(json::parse(R"({"app_server":[{"on":{
            "getAuthStatus":[[{"grandchild":"grandchild.pid"},{"hang":true}]]}}]})"));
        std::atomic<bool> cancel{false};
        auto request = FakeVexil::foreground();
        request.cancel = &cancel;
        if (!c.cancel) request.deadline = std::chrono::steady_clock::now() + 3s;
        std::thread raiser;
        if (c.cancel) {
            raiser = std::thread([&] {
                fake.wait_for_line("getAuthStatus");
                cancel = true;
            });
        }
        EXPECT_EQ(failure_of(fake.exchange(request)), c.expected);
        if (raiser.joinable()) raiser.join();
        EXPECT_TRUE(na::testing::process_gone(fake.starts().at(0)["pid"].get<pid_t>()));
        EXPECT_TRUE(na::testing::process_ends(fake.pid_from("grandchild.pid")));
    }
}

TEST(Exchange, TheCredentialCounterNeverWraps) {
    FakeVexil fake;
    fake.scenario(na::testing::status_scenario(
        velmora_status(na::testing::token_for("user-1", "acct-1", na::testing::kFarExpiry))));
    fake.counter = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(failure_of(fake.exchange()), failure(3, 6, 10));
    EXPECT_EQ(fake.counter.load(), std::numeric_limits<std::uint64_t>::max());
}

TEST(CliSession, TheReaderThreadCarriesItsName) {
    FakeVexil fake;
    fake.scenario(json::parse(R"({"app_server":[{"start":[{"hang":true}]}]})"));
    auto readers = [] {
        int count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            count += name == "vexil-auth-read";
        }
        return count;
    };
    auto session = na::spawn_cli(fake.locations(), na::CliChildMode::AppServer, {}, nullptr);
    ASSERT_TRUE(session.has_value());
    // The thread names itself as it starts.
    (void)norvalis::support::testing::eventually([&] { return readers() != 0; }, 10s);
    EXPECT_EQ(readers(), 1);
    na::stop_session(*session);
    EXPECT_TRUE(session->stopped());
    EXPECT_EQ(readers(), 0);
    EXPECT_EQ(failure_of(na::read_line(*session, std::chrono::steady_clock::now() + 1s, nullptr,
                                       na::FailureStage::Initialize)),
              failure(3, 2, 10));
    EXPECT_EQ(failure_of(na::write_line(*session, "x\n", na::FailureStage::Initialize)), failure(3, 2, 4));
}
