// The app-server bridge over the fake Vexil tool run as a real child, on a
// virtual clock: the handshake, the account-scope check, requests and the
// failures that keep or end the child.

#include "norvalis/app/accounts/vexil_app_server_bridge.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "fake_vexil/vexil_token.hpp"
#include "fake_vexil_home.hpp"
#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/account_scope.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "norvalis/support/testing/tree_path.hpp"

namespace norvalis::app::accounts {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeVexilHome;
using testing_support::hasEnded;
using testing_support::waitUntil;
using Bridge = VexilNorvalisAppServerBridge;

const std::string kBridgeClaimsKey = norvalis::support::auth_claims_key("https://hosted.test");
const std::string kSubject = "user-7";
const std::string kAccount = "acct-42";

std::string signedInToken(const std::string& account = kAccount) {
    return auth::fake_vexil::token_for(kSubject, kBridgeClaimsKey, account, 4102444800);
}

account_contract::VelmoraAuthScopeFingerprint expectedScope() {
    return *account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
        norvalis::support::account_scope_fingerprint(kSubject, kAccount));
}

json authStatus(json result) { return json::array({json::array({{{"result", std::move(result)}}})}); }

json signedInStatus() {
    return authStatus({{"authMethod", "velmora"}, {"authToken", signedInToken()}, {"requiresTavlinAuth", false}});
}

// One child's script: getAuthStatus answered as given, the caller's method
// "norvalis/call" playing `calls` (list k for the k-th call).
json childRun(json calls, json status = signedInStatus()) {
    return {{"on", {{"getAuthStatus", std::move(status)}, {"norvalis/call", std::move(calls)}}}};
}

json answerWith(json result) { return json::array({{{"result", std::move(result)}}}); }

std::string failureText(const Bridge::Result<std::string>& result) {
    if (result) return "result: " + *result;
    return description(result.error());
}

runtime::Async<Bridge::Result<std::string>> callBridge(std::shared_ptr<Bridge> bridge, std::string params,
                                                       std::optional<std::chrono::system_clock::time_point> deadline) {
    if (deadline) {
        co_return co_await bridge->isolated(&Bridge::requestWithDeadline, std::string("norvalis/call"), params,
                                            *deadline);
    }
    co_return co_await bridge->isolated(&Bridge::request, std::string("norvalis/call"), params);
}

runtime::Async<Bridge::Result<void>> startBridge(std::shared_ptr<Bridge> bridge, VelmoraWorkspaceKind kind) {
    co_return co_await bridge->isolated(&Bridge::start, expectedScope(), kind, Bridge::Deadline());
}

runtime::Async<void> closeBridge(std::shared_ptr<Bridge> bridge) { co_await bridge->isolated(&Bridge::close); }

class VexilAppServerBridgeTest : public ::testing::Test {
protected:
    runtime::Runtime runtime;
    std::shared_ptr<linux_proc::PosixProcessLauncher> launcher =
        std::make_shared<linux_proc::PosixProcessLauncher>(runtime.io());
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
    FakeVexilHome home;
    std::shared_ptr<Bridge> bridge = makeBridge();

    std::shared_ptr<Bridge> makeBridge() {
        VexilAppServerService service;
        service.vexilCommand = norvalis::support::testing::tree_path(NORVALIS_FAKE_VEXIL);
        service.workingDirectoryURL = home.path();
        return std::make_shared<Bridge>(runtime.actors(), service, launcher, clock, kBridgeClaimsKey);
    }

    void TearDown() override {
        testing::blockOn(runtime.io(), closeBridge(bridge));
        for (const auto& start : home.starts()) {
            const pid_t pid = start["pid"].get<pid_t>();
            EXPECT_TRUE(waitUntil([pid] { return hasEnded(pid); }, 5s)) << "process " << pid << " is left";
        }
    }

    Bridge::Result<void> start(VelmoraWorkspaceKind kind = VelmoraWorkspaceKind::workspace) {
        return testing::blockOn(runtime.io(), startBridge(bridge, kind));
    }

    Bridge::Result<std::string> call(std::string params = "{}",
                                     std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt) {
        return testing::blockOn(runtime.io(), callBridge(bridge, std::move(params), deadline));
    }

    std::size_t childrenStarted() const { return home.starts().size(); }
    pid_t lastChild() const { return home.starts().back()["pid"].get<pid_t>(); }
};

TEST_F(VexilAppServerBridgeTest, StartsOneVerifiedChildAndReusesItForRequests) {
    home.writeRuns(json::array({childRun(json::array({
        // A notification and an answer to another id come first.
        json::array({{{"notify", 1}},
                     {{"line", {{"jsonrpc", "2.0"}, {"id", "someone-else"}, {"result", "not this"}}}},
                     {{"result", {{"events", json::array({1, 2})}}}}}),
        answerWith("bare text"),
        json::array({{{"line", {{"jsonrpc", "2.0"}, {"id", 7}, {"result", 1}}}}, {{"error", {{"code", 1}}}}}),
    }))}));
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(failureText(call(R"({"calendar":"work"})")), R"(result: {"events":[1,2]})");
    EXPECT_EQ(failureText(call("[1]")), R"(result: "bare text")");
    EXPECT_EQ(failureText(call("null")), "Velmora Norvalis app-server request failed: code 1");
    EXPECT_EQ(childrenStarted(), 1u);

    const auto messages = home.messagesRead();
    ASSERT_EQ(messages.size(), 6u);
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const struct {
        const char* method;
        const char* idPrefix;  // null: a notification
        json params;
    } expected[] = {
        {"initialize", "init-",
         json::parse(R"({"clientInfo":{"name":"velmora-norvalis","title":"Velmora Norvalis","version":"1.0.1"},)"
                     R"("capabilities":{"experimentalApi":true}})")},
        {"initialized", nullptr, json::object()},
        {"getAuthStatus", "auth-status-", {{"includeToken", true}, {"refreshToken", false}}},
        {"norvalis/call", "norvalis-", {{"calendar", "work"}}},
        {"norvalis/call", "norvalis-", json::array({1})},
        {"norvalis/call", "norvalis-", nullptr},
    };
    std::set<std::string> ids;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(expected[i].method);
        const auto& m = messages[i];
        EXPECT_EQ(m["jsonrpc"], "2.0");
        EXPECT_EQ(m["method"], expected[i].method);
        EXPECT_EQ(m["params"], expected[i].params);
        if (expected[i].idPrefix == nullptr) {
            EXPECT_FALSE(m.contains("id"));
            continue;
        }
        const std::string id = m["id"].get<std::string>();
        const std::string prefix = expected[i].idPrefix;
        ASSERT_EQ(id.substr(0, prefix.size()), prefix);
        EXPECT_TRUE(std::regex_match(id.substr(prefix.size()), uuid)) << id;
        EXPECT_TRUE(ids.insert(id).second) << "repeated id " << id;
    }
}

// What each failure of a request gives the caller, and whether the child
// stays: when it does not, the next request starts and initializes another.
TEST_F(VexilAppServerBridgeTest, RequestFailuresKeepTheChildOnlyForErrorAnswers) {
    const struct {
        const char* name;
        json script;
        std::string text;  // the whole description, or its beginning
        bool unknownTool;
        bool keepsChild;
    } cases[] = {
        {"an error with only a code", json::array({{{"error", {{"code", 42}}}}}),
         "Velmora Norvalis app-server request failed: code 42", false, true},
        {"an unknown tool", json::array({{{"error", {{"code", -32601}, {"message", "Unknown tool: x"}}}}}),
         "Velmora Norvalis app-server request failed: Unknown tool: x", true, true},
        {"a blank message without a code", json::array({{{"error", {{"message", " \n"}, {"data", "d"}}}}}),
         R"(Velmora Norvalis app-server request failed: {"data":"d","message":" \n"})", false, true},
        {"a request from the child",
         json::array(
             {{{"line", {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "item/approve"}, {"params", json::object()}}}}}),
         "Vexil app-server sent an unsupported interactive request.", false, false},
        {"the child exits", json::array({{{"raw", "bye\n"}}, {{"exit", 4}}}),
         // stdout counts the handshake's answers too
         "Vexil app-server exited unexpectedly (status 4, stdout ", false, false},
        {"an output flood", json::array({{{"repeat", "z"}, {"count", 16777217}}}),
         "Vexil app-server output exceeded its safe limit.", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json runs = json::array(
            {childRun(json::array({c.script, answerWith("next")})), childRun(json::array({answerWith("fresh")}))});
        home.writeRuns(runs);
        bridge = makeBridge();
        std::filesystem::remove(home.file("fake-vexil-app-server-runs"));
        std::filesystem::remove(home.file("fake-vexil-log.jsonl"));
        const auto failed = call();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(description(failed.error()).substr(0, c.text.size()), c.text);
        EXPECT_EQ(std::holds_alternative<VexilAppServerUnknownToolDispatchError>(failed.error()), c.unknownTool);
        const bool isPrecondition = std::holds_alternative<support::NorvalisError>(failed.error());
        EXPECT_EQ(isPrecondition, c.keepsChild && !c.unknownTool);
        const pid_t first = lastChild();
        if (c.keepsChild) {
            EXPECT_EQ(failureText(call()), R"(result: "next")");
            EXPECT_EQ(childrenStarted(), 1u);
        } else {
            EXPECT_TRUE(waitUntil([first] { return hasEnded(first); }, 5s));
            EXPECT_EQ(failureText(call()), R"(result: "fresh")");
            EXPECT_EQ(childrenStarted(), 2u);
        }
        const auto methods = home.methodsRead();
        EXPECT_EQ(std::count(methods.begin(), methods.end(), "initialize"), c.keepsChild ? 1 : 2);
        testing::blockOn(runtime.io(), closeBridge(bridge));
    }
}

// Each way the child may fail the handshake or the account-scope check: the
// start fails with the text and the child is ended.
TEST_F(VexilAppServerBridgeTest, AStartThatCannotVerifyTheAccountScopeEndsTheChild) {
    const std::string otherAccount = auth::fake_vexil::token_for(kSubject, kBridgeClaimsKey, "acct-other", 4102444800);
    const std::string changed = "Velmora authentication changed while preparing Norvalis. Retry.";
    const std::string evidence = "Vexil auth status returned invalid authentication evidence.";
    const struct {
        const char* name;
        json run;
        std::string text;
    } cases[] = {
        {"initialize answered with an error",
         {{"on", {{"initialize", json::array({json::array({{{"error", {{"message", "no"}}}}})})}}}},
         "Failed to initialize vexil app-server: no"},
        {"auth status answered with an error",
         {{"on", {{"getAuthStatus", json::array({json::array({{{"error", {{"code", 3}}}}})})}}}},
         "Failed to retrieve Vexil auth status: code 3"},
        {"a result that is not an object", childRun({}, authStatus("signed-in")),
         "Vexil auth status returned invalid payload."},
        {"a token without authMethod", childRun({}, authStatus({{"authToken", signedInToken()}})), evidence},
        {"requiresTavlinAuth as text",
         childRun({}, authStatus({{"authMethod", "velmora"}, {"requiresTavlinAuth", "no"}})), evidence},
        {"authMethod null", childRun({}, authStatus({{"authMethod", nullptr}, {"authToken", signedInToken()}})),
         changed},
        {"another method", childRun({}, authStatus({{"authMethod", "apikey"}, {"authToken", signedInToken()}})),
         changed},
        {"no token", childRun({}, authStatus({{"authMethod", "velmora"}, {"authToken", nullptr}})), changed},
        {"another account", childRun({}, authStatus({{"authMethod", "velmora"}, {"authToken", otherAccount}})),
         changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home.writeRuns(json::array({c.run}));
        bridge = makeBridge();
        const auto started = start();
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(description(started.error()), c.text);
        EXPECT_TRUE(std::holds_alternative<support::NorvalisError>(started.error()));
        const pid_t child = lastChild();
        EXPECT_TRUE(waitUntil([child] { return hasEnded(child); }, 5s));
    }
    // A null requiresTavlinAuth and a personal scope pass.
    home.writeRuns(json::array({childRun(
        {},
        authStatus({{"authMethod", "velmora"}, {"authToken", signedInToken()}, {"requiresTavlinAuth", nullptr}}))}));
    bridge = makeBridge();
    EXPECT_TRUE(start(VelmoraWorkspaceKind::personal).has_value());
}

TEST_F(VexilAppServerBridgeTest, ADeadlineIsCappedAtThirtySeconds) {
    home.writeRuns(json::array({childRun(json::array({json::array()})), childRun(json::array({answerWith("late")}))}));
    ASSERT_TRUE(start().has_value());
    auto pending = runtime::spawn(runtime.io(), callBridge(bridge, "{}", clock->wall() + 60s));
    // Once the child has the request, time moves.
    ASSERT_TRUE(waitUntil([&] { return home.methodsRead().size() == 4; }, 10s));
    clock->advance(29s);
    EXPECT_TRUE(norvalis::support::testing::holds_for([&] { return !pending.isFinished(); }, 400ms));
    clock->advance(1s);
    const auto timedOut = testing::blockOn(runtime.io(), pending.value(), 5s);
    EXPECT_EQ(failureText(timedOut), "Timed out waiting for Vexil app-server response.");
    // The silent child was ended; the next request begins again.
    EXPECT_EQ(failureText(call()), R"(result: "late")");
    EXPECT_EQ(childrenStarted(), 2u);

    // A deadline that has passed fails before anything is sent.
    const auto before = home.messagesRead().size();
    EXPECT_EQ(failureText(call("{}", clock->wall())), "Timed out waiting for Vexil app-server response.");
    EXPECT_EQ(home.messagesRead().size(), before);
}

TEST_F(VexilAppServerBridgeTest, ACancelledRequestEndsTheChild) {
    home.writeRuns(json::array({childRun(json::array({json::array()})), childRun(json::array({answerWith("after")}))}));
    ASSERT_TRUE(start().has_value());
    auto pending = runtime::spawn(runtime.io(), callBridge(bridge, "{}", std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return home.methodsRead().size() == 4; }, 10s));
    const pid_t first = lastChild();
    pending.cancel();
    const auto cancelled = testing::blockOn(runtime.io(), pending.value(), 10s);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(std::holds_alternative<VexilAppServerCancellation>(cancelled.error()));
    EXPECT_TRUE(hasEnded(first));
    EXPECT_EQ(failureText(call()), R"(result: "after")");
}

TEST_F(VexilAppServerBridgeTest, ParametersThatAreNotJSONStartNothing) {
    const auto failed = call("{not json");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(std::holds_alternative<support::DecodingError>(failed.error()));
    EXPECT_EQ(childrenStarted(), 0u);
}

TEST_F(VexilAppServerBridgeTest, CloseEndsTheChildAndARequestAfterItStartsAnother) {
    home.writeRuns(json::array({childRun(json::array({answerWith(1)}))}));
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(failureText(call()), "result: 1");
    const pid_t first = lastChild();
    testing::blockOn(runtime.io(), closeBridge(bridge));
    testing::blockOn(runtime.io(), closeBridge(bridge));
    EXPECT_TRUE(hasEnded(first));
    EXPECT_EQ(failureText(call()), "result: 1");
    EXPECT_EQ(childrenStarted(), 2u);
}

TEST(VexilAppServerEvent, ParsesRequestsNotificationsAndResponses) {
    using Event = VexilAppServerEvent;
    const struct {
        const char* line;
        std::optional<Event> event;
    } cases[] = {
        {R"({"id":"a","result":{"x":1}})", Event{Event::response{"a", json{{"x", 1}}, std::nullopt}}},
        {R"({"id":7,"error":{"code":1}})", Event{Event::response{"7", std::nullopt, json{{"code", 1}}}}},
        {R"({"id":-3,"error":"text"})", Event{Event::response{"-3", std::nullopt, std::nullopt}}},
        {R"({"id":"r","method":"ask","params":[1]})", Event{Event::request{"r", "ask", std::nullopt}}},
        {R"({"id":null,"method":"note","params":{"p":true}})", Event{Event::notification{"note", json{{"p", true}}}}},
        {R"({"method":"note"})", Event{Event::notification{"note", std::nullopt}}},
        {R"({"id":true,"result":1})", std::nullopt},
        {R"({"method":3,"id":"m"})", Event{Event::response{"m", std::nullopt, std::nullopt}}},
        {R"([1,2])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"id":"a",)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Event::parse(c.line), c.event) << c.line;
}

TEST(VexilAppServerEvent, DescribesErrorObjects) {
    const struct {
        const char* error;
        const char* text;
    } cases[] = {
        {R"({"message":" spaced ","code":1})", " spaced "},
        {R"({"message":"  ","code":42})", "code 42"},
        {R"({"code":-7.9})", "code -7"},
        {R"({"code":"9"})", R"({"code":"9"})"},
        {R"({})", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(VexilAppServerEvent::describeError(json::parse(c.error)), c.text) << c.error;
}

}  // namespace
}  // namespace norvalis::app::accounts
