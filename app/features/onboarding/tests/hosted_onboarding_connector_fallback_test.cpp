// The connector fallback of the hosted onboarding check against the fake
// Vexil tool run as a real app-server child through the accounts service and
// the calendar connector's transport: the thread, the snapshot tool calls
// over the server list, the reading of the tool result, the scope re-check,
// the reply bound and the deadline, and that the child has ended whenever
// the check returns. The account scope comes from a scripted provider, so
// that a test can change it between the two readings. End to end, the
// hosted onboarding check falls back to it when the hosted-service double
// (over real TLS on loopback, as "hosted.test") fails.

#include "norvalis/app/onboarding/hosted_onboarding_connector_fallback.hpp"

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth_service_rig.hpp"
#include "fake_vexil/vexil_token.hpp"
#include "fake_vexil_home.hpp"
#include "hosted_double_session.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/onboarding/hosted_onboarding_service.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/support/account_scope.hpp"
#include "norvalis/support/testing/tree_path.hpp"

#ifndef NORVALIS_FAKE_VEXIL
#error "NORVALIS_FAKE_VEXIL must name the fake-vexil executable"
#endif

namespace norvalis::app::onboarding {
namespace hosted_onboarding_connector_fallback_tests {

using Fallback = VexilVelmoraNorvalisHostedOnboardingConnectorFallback;
using accounts::testing_support::AuthServiceRig;
using accounts::testing_support::FakeVexilHome;
using accounts::testing_support::hasEnded;
using accounts::testing_support::waitUntil;
using namespace std::chrono_literals;

// Used for the token and for both fingerprints, so that kScope and kOtherScope differ by account
// alone.
const std::string kSubject = "user-7";
// The scope of the account that writeScenario signs the child in to. The scripted provider and the
// real transport factory both have to agree with it before a tool call can happen.
const std::string kScope = norvalis::support::account_scope_fingerprint(kSubject, "acct-42");
const std::string kOtherScope = norvalis::support::account_scope_fingerprint(kSubject, "acct-43");

// Both texts are held as strings so that the case tables can take them as expected failures.
const std::string kInvalid(Fallback::invalidResponseText);
const std::string kUnavailable(Fallback::unavailableText);

// The fake tool reads its scenario from its working directory, which the
// bridge's child inherits from the test.
class WorkingDirectory {
public:
    // The current directory belongs to the whole process, so it has to be changed before a child
    // is started and put back when the test ends.
    explicit WorkingDirectory(const std::string& path) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// Answers the scopes it was given in turn, the last one again and again; a
// hook may run on each reading (moving the clock).
class ScriptedScopes final : public VelmoraNorvalisCalendarAuthScopeProviding {
public:
    // The list must not be empty, because currentScope() reads its front unconditionally. An empty
    // optional inside it is a valid answer and means that there is no scope.
    explicit ScriptedScopes(std::vector<std::optional<VelmoraNorvalisCalendarAuthScope>> answers)
        : answers_(answers.begin(), answers.end()) {}

    runtime::Async<Result> currentScope(Deadline deadline) override {
        // Answer and hook are copied out under the lock, and the hook runs after the lock is
        // released; a hook that called deadlines() would otherwise block on the same mutex.
        std::function<void()> hook;
        std::optional<VelmoraNorvalisCalendarAuthScope> answer;
        {
            std::lock_guard lock(mutex_);
            deadlines_.push_back(deadline);
            answer = answers_.front();
            // The last answer stays in the list: {A, B} is read as A, B, B and so on, while {A}
            // gives A for both readings of a check.
            if (answers_.size() > 1) answers_.pop_front();
            hook = onRead;
        }
        if (hook) hook();
        co_return answer;
    }

    // Returns a copy made under the lock, so the test can look at it while a check may still be
    // adding to the list.
    std::vector<Deadline> deadlines() const {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }

    // Set it before the check starts: the assignment by the test takes no lock, whereas the
    // reading side does.
    std::function<void()> onRead;

private:
    mutable std::mutex mutex_;
    std::deque<std::optional<VelmoraNorvalisCalendarAuthScope>> answers_;
    std::vector<Deadline> deadlines_;
};

// The fingerprint is always kScope, so two scopes from here can differ only in workspace kind,
// which is how a test changes the kind alone between two readings.
VelmoraNorvalisCalendarAuthScope scope(
    accounts::VelmoraWorkspaceKind kind = accounts::VelmoraWorkspaceKind::workspace) {
    return {kScope, kind};
}

// Builds the shape in which the check looks for its answer, under "_meta" and "norvalisResponse".
// The request word has to echo "settings.get"; any other word, such as "settings.list", makes the
// result invalid even with good flags.
support::JSON settingsResult(const support::JSON& data, std::string request = "settings.get") {
    return support::JSON{{"_meta", {{"norvalisResponse", {{"request", std::move(request)}, {"data", data}}}}}};
}

support::JSON enabledData() { return support::JSON{{"featureEnabled", true}, {"configuredFeatureEnabled", true}}; }

// The steps for a single call: one reply and nothing before it. Lists of these are what
// writeScenario takes for the tool calls and the thread start.
support::JSON result(support::JSON value) {
    return support::JSON::array({support::JSON{{"result", std::move(value)}}});
}
// The code is the same for all errors here, so what the check does next is decided by the message.
support::JSON remoteError(std::string message) {
    return support::JSON::array({support::JSON{{"error", {{"code", -32000}, {"message", std::move(message)}}}}});
}

// A JSON text of exactly `bytes` bytes: a string of x's in quotes.
support::JSON textOfSize(std::size_t bytes) { return support::JSON(std::string(bytes - 2, 'x')); }

// Unlike a fixture with a fixed script, this one writes no scenario by itself: a test calls
// writeScenario before the check that is to start a child. As home is declared first, it outlives
// the working directory guard and the rig.
class HostedOnboardingConnectorFallbackTest : public ::testing::Test {
protected:
    // A child signed in to "acct-42" whose thread/start and tool calls play
    // the given lists.
    void writeScenario(support::JSON toolCalls,
                       support::JSON threadStart = support::JSON::array({result({{"thread", {{"id", " th1 "}}}})})) {
        const std::string token =
            auth::fake_vexil::token_for(kSubject, accounts::testing_support::kRigClaimsKey, "acct-42", 4102444800);
        // A run maps a method name to its calls, and a call to its steps. The n-th entry of a
        // method answers the n-th call of it, so the first tool entry goes to the first server
        // asked and the second to the next one.
        support::JSON run;
        run["on"]["getAuthStatus"] = support::JSON::array(
            {support::JSON::array({{{"result", {{"authMethod", "velmora"}, {"authToken", token}}}}})});
        // The default thread id is " th1 " with blanks around it; the tool call is later expected
        // to carry "th1", which shows that the check trims it.
        run["on"]["thread/start"] = std::move(threadStart);
        run["on"]["mcpServer/tool/call"] = std::move(toolCalls);
        // Called again in a loop, this sets the script for the child of the next check; children
        // are not shared between checks.
        home.writeRuns(support::JSON::array({run}));
    }

    std::shared_ptr<Fallback> fallback(std::shared_ptr<ScriptedScopes> scopes,
                                       std::optional<std::string> preferred = std::nullopt,
                                       std::shared_ptr<ports::Clock> clock = nullptr) {
        // The transport factory is the real one on the rig's service, while the scopes are
        // scripted. A test can therefore change the account the check sees without touching the
        // one the child is signed in to.
        auto factory =
            std::make_shared<VexilVelmoraNorvalisCalendarSyncTransportFactory>(rig.runtime.actors(), rig.service);
        // Without a clock the checker gets the system clock; the budget test passes a virtual one
        // to move past the deadline at will.
        return std::make_shared<Fallback>(rig.runtime.actors(), std::move(scopes), std::move(factory),
                                          std::move(preferred),
                                          clock ? std::move(clock) : std::make_shared<linux_clock::SystemClock>());
    }

    Fallback::Result<bool> verify(const std::shared_ptr<Fallback>& fallback, const std::string& fingerprint = kScope) {
        // No deadline is passed, so the check's own budget of 15 s is the one that counts.
        return rig.run(fallback->verify(fingerprint));
    }

    // Collects the calls of all children since the fixture was made, in the order read, so a test
    // with several checks has to note the size before each one.
    std::vector<support::JSON> toolCallParams() const {
        std::vector<support::JSON> out;
        for (const auto& message : home.messagesRead()) {
            // The type is tested first because value() throws on JSON that is not an object.
            if (message.is_object() && message.value("method", std::string()) == "mcpServer/tool/call") {
                out.push_back(message["params"]);
            }
        }
        return out;
    }

    // Like toolCallParams, this counts over all children so far; compare it with an earlier count
    // to see what one check did.
    std::size_t methodCount(const std::string& method) const {
        std::size_t count = 0;
        for (const auto& read : home.methodsRead()) count += read == method ? 1 : 0;
        return count;
    }

    // Every child started so far has ended.
    void expectChildrenEnded() const {
        // Goes through earlier children as well; those already ended pass at the first poll, so
        // repeating this after each check costs little.
        for (const auto& start : home.starts()) {
            const pid_t pid = start["pid"].get<pid_t>();
            EXPECT_TRUE(waitUntil([pid] { return hasEnded(pid); }, 10s)) << "process " << pid << " is left";
        }
    }

    FakeVexilHome home;
    WorkingDirectory inHome{home.path()};
    // The child runs in real time, so the rig keeps the system clock even in the test that gives
    // the checker a virtual one.
    AuthServiceRig rig{ports::EnvironmentMap{{"VEXIL_BIN", norvalis::support::testing::tree_path(NORVALIS_FAKE_VEXIL)}},
                       nullptr, std::make_shared<linux_clock::SystemClock>()};
};

// The preferred name only changes the order and does not add a server. "velmora-norvalis-dev"
// moves to the front, whereas "velmora-norvalis-staging" is not one of the two built-in names and,
// like an empty name, leaves the default order.
TEST(HostedOnboardingConnectorFallbackRules, ServersFollowThePreferredBuiltInName) {
    struct Case {
        std::optional<std::string> preferred;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, {"velmora-norvalis", "velmora-norvalis-dev"}},
        {"velmora-norvalis", {"velmora-norvalis", "velmora-norvalis-dev"}},
        {"velmora-norvalis-dev", {"velmora-norvalis-dev", "velmora-norvalis"}},
        {"velmora-norvalis-staging", {"velmora-norvalis", "velmora-norvalis-dev"}},
        {"", {"velmora-norvalis", "velmora-norvalis-dev"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Fallback::orderedServers(c.preferred), c.expected) << c.preferred.value_or("<none>");
    }
}

// A message counts when it speaks of an MCP server or plug-in as unknown or not found and also
// contains the server's name, ignoring case. "velmora-norvalis not found" fails for lack of the
// first, and "Unknown MCP server velmora-norvalis" does not match "velmora-norvalis-dev", as the
// longer name is not in it.
TEST(HostedOnboardingConnectorFallbackRules, AnUnknownServerMessageMustNameTheServer) {
    struct Case {
        std::string message;
        std::string server;
        bool unknown;
    };
    const std::vector<Case> cases{
        {"Unknown MCP server velmora-norvalis", "velmora-norvalis", true},
        {"UNKNOWN mcp SERVER Velmora-Norvalis", "velmora-norvalis", true},
        {"unknown plugin: velmora-norvalis-dev", "velmora-norvalis-dev", true},
        {"MCP server velmora-norvalis not found", "velmora-norvalis", true},
        {"plugin velmora-norvalis was not found", "velmora-norvalis", true},
        {"plugin velmora-norvalis is disabled", "velmora-norvalis", false},
        {"velmora-norvalis not found", "velmora-norvalis", false},
        {"Unknown MCP server other-server", "velmora-norvalis", false},
        {"Unknown MCP server velmora-norvalis", "velmora-norvalis-dev", false},
        {"", "velmora-norvalis", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Fallback::namesUnknownServer(c.message, c.server), c.unknown) << c.message << " / " << c.server;
    }
}

// Each flag may be spelled in camel or snake case, and the two spellings can be mixed in one
// object. The answer is true only if both are true, and there is none if either is missing or is
// not a boolean.
TEST(HostedOnboardingConnectorFallbackRules, TheFlagsAnswerOnlyWithTwoBooleans) {
    struct Case {
        // Kept as text and parsed in the loop, so that null, the number 1 and the string "true"
        // stay distinct. A null "featureEnabled" wins over a true "feature_enabled": the
        // camel-case key is used because it is present, not because its value is usable.
        std::string object;
        std::optional<bool> answer;
    };
    const std::vector<Case> cases{
        {R"({"featureEnabled":true,"configuredFeatureEnabled":true})", true},
        {R"({"featureEnabled":true,"configuredFeatureEnabled":false})", false},
        {R"({"feature_enabled":true,"configured_feature_enabled":true})", true},
        {R"({"feature_enabled":false,"configuredFeatureEnabled":true})", false},
        {R"({"featureEnabled":null,"feature_enabled":true,"configuredFeatureEnabled":true})", std::nullopt},
        {R"({"featureEnabled":1,"configuredFeatureEnabled":true})", std::nullopt},
        {R"({"featureEnabled":"true","configuredFeatureEnabled":true})", std::nullopt},
        {R"({"featureEnabled":true})", std::nullopt},
        {R"([true,true])", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(velmora_norvalis_hosted_onboarding_flags::featureAnswer(support::JSON::parse(c.object)), c.answer)
            << c.object;
    }
}

TEST_F(HostedOnboardingConnectorFallbackTest, TheSecondServerAnswersAfterTheFirstIsUnknown) {
    // Both entries are played by the same child: the error answers the call to the first server,
    // the result the call to the second.
    writeScenario(support::JSON::array(
        {remoteError("Unknown MCP server velmora-norvalis"), result(settingsResult(enabledData()))}));
    auto scopes =
        std::make_shared<ScriptedScopes>(std::vector<std::optional<VelmoraNorvalisCalendarAuthScope>>{scope()});
    const auto answer = verify(fallback(scopes));
    ASSERT_TRUE(answer) << description(answer.error());
    EXPECT_TRUE(*answer);

    const auto params = toolCallParams();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0]["server"], "velmora-norvalis");
    // The parameters are compared whole, so an extra or missing key fails too. The trimmed thread
    // id has to appear at the top level and under both spellings in "_meta".
    EXPECT_EQ(params[1],
              support::JSON::parse(R"({"threadId":"th1","server":"velmora-norvalis-dev",)"
                                   R"("tool":"velmora_norvalis_get_snapshot","arguments":{"request":"settings.get"},)"
                                   R"("_meta":{"thread_id":"th1","threadId":"th1"}})"));
    // The thread is the connector's ephemeral, read-only one.
    for (const auto& message : home.messagesRead()) {
        if (message.is_object() && message.value("method", std::string()) == "thread/start") {
            EXPECT_EQ(message["params"],
                      support::JSON::parse(R"({"model":null,"modelProvider":null,"cwd":null,)"
                                           R"("approvalPolicy":"never","sandbox":"read-only","config":{},)"
                                           R"("personality":null,"ephemeral":true,)"
                                           R"("experimentalRawEvents":false,"dynamicTools":null,)"
                                           R"("persistExtendedHistory":false})"));
        }
    }
    // Both scope readings carry the same deadline, at most 15 s away.
    const auto deadlines = scopes->deadlines();
    // One reading comes before the transport is made and one after the reply. Equal deadlines show
    // that the budget is fixed once at the start and not renewed for the second reading.
    ASSERT_EQ(deadlines.size(), 2u);
    EXPECT_EQ(deadlines[0], deadlines[1]);
    // The deadline was set earlier than this line runs, so the bound holds however slow the test
    // was.
    EXPECT_LE(deadlines[0], std::chrono::system_clock::now() + 15s);
    ASSERT_EQ(home.starts().size(), 1u);
    const pid_t pid = home.starts()[0]["pid"].get<pid_t>();
    // The test has no hold on the transport, so the child can only have been ended by the check.
    EXPECT_TRUE(waitUntil([pid] { return hasEnded(pid); }, 5s)) << "the child outlived the check";
}

// Each case runs a full check with its own scenario and child. What varies is the tool replies,
// the scopes read, the preferred server and the reply to "thread/start".
TEST_F(HostedOnboardingConnectorFallbackTest, ToolResultsAndFailuresAfterTheTransportIsMade) {
    const auto disabledData = support::JSON{{"feature_enabled", true}, {"configured_feature_enabled", false}};
    struct Case {
        const char* name;
        support::JSON toolCalls;
        // One entry serves both readings. Two entries make the second reading differ, so the check
        // must refuse an answer that arrived under another scope, even when only the workspace
        // kind has changed.
        std::vector<std::optional<VelmoraNorvalisCalendarAuthScope>> scopes;
        // Empty means that the check must fail with the text in `failure`; a false here is a
        // successful answer saying that the feature is off.
        std::optional<bool> answer;
        // The texts tell the stages apart: kInvalid for a reply that was read but refused and for
        // two unknown servers, kUnavailable for a reply over the bound or an unusable thread id,
        // and otherwise the child's own message behind a prefix.
        std::string failure;
        // Where an error must end the check, the script holds a second, good answer and this is 1:
        // a checker that wrongly went on would return true and be caught by both the answer and
        // the count.
        std::size_t calls;
        std::optional<std::string> preferred = std::nullopt;
        // The last case replaces this with a blank id, which leaves nothing after trimming, so no
        // tool call is made.
        support::JSON threadStart = support::JSON::array({result({{"thread", {{"id", "th1"}}}})});
    };
    // The flags inside are good on purpose, so the refusal can come only from "isError".
    auto isError = settingsResult(enabledData());
    isError["isError"] = true;
    // The reply bound is inclusive: 65536 bytes, that is 65534 x's and two quotes, are read and
    // then refused as invalid because a string holds no "_meta", while 65537 bytes give
    // kUnavailable. An unknown tool also moves on to the next server, although its message names
    // the tool and not the server, so this is a rule apart from namesUnknownServer.
    const std::vector<Case> cases{
        {"the first server answers, disabled",
         support::JSON::array({result(settingsResult(disabledData))}),
         {scope()},
         false,
         "",
         1},
        {"the preferred server goes first",
         support::JSON::array({result(settingsResult(enabledData()))}),
         {scope()},
         true,
         "",
         1,
         "velmora-norvalis-dev"},
        {"isError with the flags", support::JSON::array({result(isError)}), {scope()}, std::nullopt, kInvalid, 1},
        {"another request word",
         support::JSON::array({result(settingsResult(enabledData(), "settings.list"))}),
         {scope()},
         std::nullopt,
         kInvalid,
         1},
        {"no norvalisResponse",
         support::JSON::array({result({{"_meta", support::JSON::object()}})}),
         {scope()},
         std::nullopt,
         kInvalid,
         1},
        {"flags missing",
         support::JSON::array({result(settingsResult({{"featureEnabled", true}}))}),
         {scope()},
         std::nullopt,
         kInvalid,
         1},
        {"a changed workspace kind",
         support::JSON::array({result(settingsResult(enabledData()))}),
         {scope(), scope(accounts::VelmoraWorkspaceKind::personal)},
         std::nullopt,
         kInvalid,
         1},
        {"no scope at the second reading",
         support::JSON::array({result(settingsResult(enabledData()))}),
         {scope(), std::nullopt},
         std::nullopt,
         kInvalid,
         1},
        {"a message naming another server ends the check",
         support::JSON::array({remoteError("Unknown MCP server other-server"), result(settingsResult(enabledData()))}),
         {scope()},
         std::nullopt,
         "Velmora Norvalis app-server request failed: Unknown MCP server other-server",
         1},
        {"a plug-in that is not found moves on",
         support::JSON::array(
             {remoteError("plugin velmora-norvalis not found"), result(settingsResult(enabledData()))}),
         {scope()},
         true,
         "",
         2},
        {"a plug-in that fails otherwise ends the check",
         support::JSON::array({remoteError("plugin velmora-norvalis crashed"), result(settingsResult(enabledData()))}),
         {scope()},
         std::nullopt,
         "Velmora Norvalis app-server request failed: plugin velmora-norvalis crashed",
         1},
        {"an unknown tool moves on",
         support::JSON::array(
             {remoteError("Unknown tool velmora_norvalis_get_snapshot"), result(settingsResult(enabledData()))}),
         {scope()},
         true,
         "",
         2},
        {"both servers unknown",
         support::JSON::array({remoteError("Unknown MCP server velmora-norvalis"),
                               remoteError("unknown mcp server velmora-norvalis-dev")}),
         {scope()},
         std::nullopt,
         kInvalid,
         2},
        {"a reply of 65537 bytes",
         support::JSON::array({result(textOfSize(65537))}),
         {scope()},
         std::nullopt,
         kUnavailable,
         1},
        {"a reply of 65536 bytes is read (a string fragment)",
         support::JSON::array({result(textOfSize(65536))}),
         {scope()},
         std::nullopt,
         kInvalid,
         1},
        {"a blank thread id",
         support::JSON::array({result(settingsResult(enabledData()))}),
         {scope()},
         std::nullopt,
         kUnavailable,
         0,
         std::nullopt,
         support::JSON::array({result({{"thread", {{"id", "  "}}}})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeScenario(c.toolCalls, c.threadStart);
        // The record of calls is never cleared between cases, so the calls of this case start at
        // this index.
        const std::size_t before = toolCallParams().size();
        auto scopes = std::make_shared<ScriptedScopes>(c.scopes);
        const auto answer = verify(fallback(scopes, c.preferred));
        // This tests whether an answer is expected, not its value: the disabled case expects false
        // and still takes this branch.
        if (c.answer) {
            ASSERT_TRUE(answer) << description(answer.error());
            EXPECT_EQ(*answer, *c.answer);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(description(answer.error()), c.failure);
        }
        const auto params = toolCallParams();
        ASSERT_EQ(params.size() - before, c.calls);
        // With no calls there is no entry at `before`, so the index must not be used then.
        if (c.preferred && c.calls > 0) {
            EXPECT_EQ(params[before]["server"], *c.preferred);
        }
        // Done inside the loop, so that a child left behind is reported under the case that
        // started it.
        expectChildrenEnded();
    }
}

TEST_F(HostedOnboardingConnectorFallbackTest, NoTransportForAnotherOrMissingScope) {
    // The child would answer "enabled" if it were asked, so a failure here has to come from the
    // scope check that precedes it.
    writeScenario(support::JSON::array({result(settingsResult(enabledData()))}));
    struct Case {
        const char* name;
        std::optional<VelmoraNorvalisCalendarAuthScope> scope;
    };
    // The second scope is well formed but belongs to "acct-43", while the check is asked for
    // kScope; both cases must give the same error.
    const std::vector<Case> cases{
        {"no scope", std::nullopt},
        {"another scope", VelmoraNorvalisCalendarAuthScope{kOtherScope, accounts::VelmoraWorkspaceKind::workspace}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scopes =
            std::make_shared<ScriptedScopes>(std::vector<std::optional<VelmoraNorvalisCalendarAuthScope>>{c.scope});
        const auto answer = verify(fallback(scopes));
        ASSERT_FALSE(answer);
        // The whole error is compared, kind as well as text, so another kind with the same wording
        // would not pass.
        EXPECT_EQ(std::get<support::NorvalisError>(answer.error()),
                  (support::NorvalisError{
                      support::NorvalisError::preconditionFailed{std::string(Fallback::activeAccountText)}}));
    }
    // Looked at after both cases: the scope is read before the transport is made, so a mismatch
    // must not cost a process.
    EXPECT_TRUE(home.starts().empty());
}

TEST_F(HostedOnboardingConnectorFallbackTest, TheBudgetIsTheEarlierDeadlineAndIsCheckedBeforeEachRequest) {
    writeScenario(support::JSON::array({result(settingsResult(enabledData()))}));
    // The check's clock: real wall time to start with, so that the child's
    // own deadlines (on the real clock) stay ahead.
    testing::VirtualClock::Readings start;
    start.wall = std::chrono::system_clock::now();
    // The three checks below share this clock, so time moved in one of them stays moved for the
    // next.
    auto clock = std::make_shared<testing::VirtualClock>(nullptr, start);

    // A caller's deadline 5 s away wins over the 15 s budget.
    auto scopes =
        std::make_shared<ScriptedScopes>(std::vector<std::optional<VelmoraNorvalisCalendarAuthScope>>{scope()});
    auto checker = fallback(scopes, std::nullopt, clock);
    const auto callerDeadline = clock->wall() + 5s;
    auto answer = rig.run(checker->verify(kScope, callerDeadline));
    ASSERT_TRUE(answer) << description(answer.error());
    ASSERT_FALSE(scopes->deadlines().empty());
    // The first reading already carries the caller's deadline unchanged: the earlier of 5 s and 15
    // s is chosen before anything is asked.
    EXPECT_EQ(scopes->deadlines().front(), callerDeadline);

    // Time passing the budget while the transport is made: nothing is asked
    // of the child, which is ended all the same.
    const std::size_t threadsBefore = methodCount("thread/start");
    auto late = std::make_shared<ScriptedScopes>(std::vector<std::optional<VelmoraNorvalisCalendarAuthScope>>{scope()});
    // The hook runs in the first scope reading, when the deadline is already set 15 s ahead, so
    // moving 16 s puts the check past it. On the real clock that deadline is still to come, so the
    // transport is made and a child starts; it is the check before "thread/start" that stops.
    late->onRead = [clock] { clock->advance(16s); };
    answer = rig.run(fallback(late, std::nullopt, clock)->verify(kScope));
    ASSERT_FALSE(answer);
    // This is the text for a budget found spent before a request; the reply that comes too late,
    // further down, is reported as unavailable instead.
    EXPECT_EQ(description(answer.error()), std::string(Fallback::timedOutText));
    EXPECT_EQ(methodCount("thread/start"), threadsBefore);
    // One child from the first check and one from this one.
    EXPECT_EQ(home.starts().size(), 2u);
    expectChildrenEnded();

    // A reply that arrives after the budget is not read: the child holds its
    // answer until the test has moved the clock past the deadline.
    support::JSON held = support::JSON::array(
        {support::JSON{{"wait_for_file", "answer-now"}}, support::JSON{{"result", settingsResult(enabledData())}}});
    // One call of two steps: the child waits until the file exists and then sends the result. The
    // file is created in the home, which is the child's working directory.
    writeScenario(support::JSON::array({held}));
    // Read before the thread starts, so that the tool call of the first check is not taken for the
    // one awaited: with 1 call so far, the thread waits for the second.
    const std::size_t callsBefore = methodCount("mcpServer/tool/call");
    // A thread of its own is needed because rig.run holds the test thread until the check returns,
    // and the check is waiting for the child.
    std::thread mover([this, clock, callsBefore] {
        waitUntil([this, callsBefore] { return methodCount("mcpServer/tool/call") > callsBefore; }, 20s);
        // The clock has to move before the file is written; the other way round, the reply could
        // be read within the budget and accepted. The clock already stands 16 s ahead, so this
        // check's deadline is at 31 s from the start and this step takes it to 32 s.
        clock->advance(16s);
        // Reached even if the wait above gave up after 20 s, so the child is released in any case
        // and the join below returns.
        std::ofstream(home.file("answer-now")) << "go";
    });
    auto slow = std::make_shared<ScriptedScopes>(std::vector<std::optional<VelmoraNorvalisCalendarAuthScope>>{scope()});
    answer = rig.run(fallback(slow, std::nullopt, clock)->verify(kScope));
    // Joined before the assertions, because a failing ASSERT leaves the function and destroying a
    // thread that is still joinable ends the program.
    mover.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(description(answer.error()), kUnavailable);
    EXPECT_EQ(slow->deadlines().size(), 1u);  // the scope is not read again
    expectChildrenEnded();
}

// Here the real onboarding service asks the hosted double first and the connector second, so the
// cases check the final decision and the logged connectivity rather than the connector's own
// errors.
TEST_F(HostedOnboardingConnectorFallbackTest, TheOnboardingCheckFallsBackToTheConnector) {
    namespace hd = norvalis::network::hosted_double;
    using Service = VelmoraNorvalisHostedOnboardingService;
    using Decision = VelmoraNorvalisHostedOnboardingDecision;
    // One double serves all cases, so a fault set by one of them stays in force until a later one
    // changes it.
    hd::HostedServiceDouble hosted{std::vector<std::string>{"hosted.test"}};
    struct Case {
        const char* name;
        std::function<void()> hostedFault;
        support::JSON toolCalls;
        Decision expected;
        // Empty when a decision was reached and no such event may be logged.
        std::string connectivity;  // of the logged unavailable event
    };
    // In the last two cases the connector fails alike and the hosted fault differs: a refused
    // connection is logged as "offline", while a 500 shows that the service was reached and is
    // logged as "available".
    const std::vector<Case> cases{
        {"a 500, then the second server answers",
         [&hosted] { hosted.script_every(hd::Route::Preferences, {.answer = hd::answers::json(500, "{}")}); },
         support::JSON::array(
             {remoteError("Unknown MCP server velmora-norvalis"), result(settingsResult(enabledData()))}),
         Decision{VelmoraNorvalisHostedOnboardingState::enabled, VelmoraNorvalisHostedOnboardingSource::connector,
                  false},
         ""},
        {"a refused connection and an invalid tool result", [&hosted] { hosted.refuse_connections(); },
         support::JSON::array({result(settingsResult(enabledData(), "settings.list"))}),
         Decision{VelmoraNorvalisHostedOnboardingState::unavailable, std::nullopt, false}, "offline"},
        {"a 500 and an invalid tool result",
         [&hosted] {
             // Connections are still refused from the case before; without this the 500 could not
             // be delivered and the event would say "offline" again.
             hosted.accept_connections();
             hosted.script_every(hd::Route::Preferences, {.answer = hd::answers::json(500, "{}")});
         },
         support::JSON::array({result(settingsResult(enabledData(), "settings.list"))}),
         Decision{VelmoraNorvalisHostedOnboardingState::unavailable, std::nullopt, false}, "available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeScenario(c.toolCalls);
        c.hostedFault();
        // Serves as the base for the start count and also as a name for the case: with one child
        // per case the folders are "onboarding-0", "onboarding-1" and "onboarding-2", so what one
        // case stores is not found by the next.
        const std::size_t childrenBefore = home.starts().size();
        auto scopes =
            std::make_shared<ScriptedScopes>(std::vector<std::optional<VelmoraNorvalisCalendarAuthScope>>{scope()});
        auto connector = fallback(scopes);
        const std::string root = home.file("onboarding-" + std::to_string(childrenBefore));

        auto logs = std::make_shared<std::vector<observability::LogMetadata>>();
        // Keeps the metadata of the one message the test is about and drops all others. An event
        // without metadata is still recorded, as an empty entry, so it counts in the size check.
        struct Collecting final : observability::Logger {
            std::shared_ptr<std::vector<observability::LogMetadata>> into;
            explicit Collecting(std::shared_ptr<std::vector<observability::LogMetadata>> into)
                : into(std::move(into)) {}
            runtime::Async<void> log(observability::LogLevel, std::string message,
                                     std::optional<observability::LogMetadata> metadata) override {
                if (message == "norvalis:hosted-onboarding:unavailable")
                    into->push_back(metadata.value_or(observability::LogMetadata{}));
                co_return;
            }
        };

        Service::Configuration configuration;
        configuration.fileURL = root + "/hosted-onboarding-v1.json";
        // The host has to be the name the double was created with.
        configuration.apiRoot = "https://hosted.test/backend-api/meetings";
        configuration.session = feature_flags::hosted_session::sessionFor(rig.runtime, hosted);
        // The credential carries the double's own token and account id, and the scope that
        // decision() is asked for below, so the scripted fault is what makes the hosted attempt
        // fail.
        configuration.credentialResolver = [](accounts::AuthCredentialFreshness, Service::Deadline)
            -> runtime::Async<std::expected<accounts::AuthCredential, accounts::AuthServiceError>> {
            accounts::AuthCredential credential;
            credential.token = std::string(hd::kBearerToken);
            credential.accountID = std::string(hd::kAccountId);
            credential.authScopeFingerprint = account_contract::VelmoraAuthScopeFingerprint::fromRawValue(kScope);
            co_return credential;
        };
        // The capture shares ownership, so the checker lives as long as the service's
        // configuration. The service's deadline is passed on as the caller's deadline, and the
        // earlier of it and the checker's own 15 s applies.
        configuration.connectorFallback =
            [connector](std::string fingerprint,
                        Service::Deadline deadline) -> runtime::Async<std::expected<bool, accounts::AuthServiceError>> {
            return connector->verify(std::move(fingerprint), deadline);
        };
        // The same clock as the checker uses by default, so a deadline set by the service means
        // the same moment to both.
        configuration.now = [] { return std::chrono::system_clock::now(); };
        configuration.logger = std::make_shared<Collecting>(logs);
        configuration.io = rig.runtime.io();
        auto service = std::make_shared<Service>(rig.runtime.actors(), std::move(configuration));

        // The 60 s cover the hosted attempt as well as the connector's budget that may follow it.
        EXPECT_EQ(rig.run(service->decision(kScope, false), 60s), c.expected);
        // One child even where two servers are asked: moving on to the second server reuses the
        // transport.
        EXPECT_EQ(home.starts().size(), childrenBefore + 1);
        EXPECT_EQ(toolCallParams().back()["tool"], "velmora_norvalis_get_snapshot");
        expectChildrenEnded();
        if (c.connectivity.empty()) {
            EXPECT_TRUE(logs->empty());
        } else {
            // The size is asserted first, since front() needs an entry; a second event for one
            // decision would also fail here.
            ASSERT_EQ(logs->size(), 1u);
            EXPECT_EQ(logs->front().at("connectivity"), c.connectivity);
        }
    }
    hosted.accept_connections();
}

TEST_F(HostedOnboardingConnectorFallbackTest, TheApplicationServiceAsksNothingWhileNobodyIsSignedIn) {
    // The service is put together as the application does it, with the rig's own accounts service
    // and authority in place of scripted scopes. No scenario is written and the host is under the
    // reserved "invalid" domain, so nothing outside could supply an answer.
    auto service = VelmoraNorvalisHostedOnboardingService::makeForApplication(
        rig.runtime.actors(), rig.runtime.io(), rig.runtime.blocking(), home.file("settings/hosted-onboarding-v1.json"),
        nullptr, rig.service, rig.authority, std::string("velmora-norvalis-dev"), "https://hosted.invalid",
        std::make_shared<linux_clock::SystemClock>());
    EXPECT_EQ(rig.run(service->decision(kScope, false)),
              (VelmoraNorvalisHostedOnboardingDecision{VelmoraNorvalisHostedOnboardingState::unavailable, std::nullopt,
                                                       false}));
    // Neither fallback nor storage may happen without an account: no child is started for the
    // connector, and the unavailable decision leaves no settings file behind.
    EXPECT_TRUE(home.starts().empty());
    EXPECT_FALSE(std::filesystem::exists(home.file("settings/hosted-onboarding-v1.json")));
}

}  // namespace hosted_onboarding_connector_fallback_tests
}  // namespace norvalis::app::onboarding
