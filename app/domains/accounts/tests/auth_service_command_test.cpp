// The credential service's connections to the Vexil tool: the shell runner
// over real child processes, the executable handed to the provider once, and
// app-server bridges started over the fake Vexil tool as a real child.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "auth_service_rig.hpp"
#include "fake_vexil/vexil_token.hpp"
#include "fake_vexil_home.hpp"
#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/support/testing/tree_path.hpp"

namespace norvalis::app::accounts {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AuthServiceRig;
using testing_support::FakeVexilHome;
using testing_support::hasEnded;
using testing_support::waitUntil;

// Folds success and failure into one text, so a single comparison covers both. The prefix keeps a
// command that prints "oops" from passing for one that failed with "oops".
std::string shellOutcomeText(const AuthService::Result<std::string>& result) {
    return result ? "output: " + *result : description(result.error());
}

// Runs the command on the service's actor and blocks the test until it has a result. `seconds` is
// the command's time limit.
AuthService::Result<std::string> runShell(AuthServiceRig& rig, std::string line, std::int64_t seconds) {
    return rig.run(rig.service->isolated(&AuthService::runShellCommand, std::move(line), seconds));
}

TEST(AuthServiceShellTest, CommandOutcomes) {
    // The key is put into the service's environment so that the last row can show it does not
    // reach the child.
    AuthServiceRig rig(ports::EnvironmentMap{{"TAVLIN_API_KEY", "secret"}});
    const std::string vexilHome = rig.service->vexilHomeURL();
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> output;  // none: fails with `failure`
        std::string failure;
    };
    // A byte of octal 377 can't occur in UTF-8. On standard error it makes the message fall back
    // to the command line itself, while on standard output the command still succeeds, with empty
    // output. In the last row `${TAVLIN_API_KEY-unset}` gives "unset" only when the variable is
    // absent; one set to an empty value would print nothing.
    const std::vector<Case> cases{
        {"version line, final line feed kept", "printf 'vexil 1.2.3\\n'", "vexil 1.2.3\n", ""},
        {"exit 1 without error text", "exit 1", std::nullopt, "Command failed: exit 1"},
        {"error text trimmed", "printf ' oops \\n' >&2; exit 1", std::nullopt, "oops"},
        {"error text not UTF-8", "printf '\\377' >&2; exit 2", std::nullopt,
         "Command failed: printf '\\377' >&2; exit 2"},
        {"output not UTF-8", "printf 'a\\377'", "", ""},
        {"child environment", "printf '%s|%s' \"$VEXIL_HOME\" \"${TAVLIN_API_KEY-unset}\"", vexilHome + "|unset", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runShell(rig, c.line, 10);
        if (c.output) {
            EXPECT_EQ(shellOutcomeText(result), "output: " + *c.output);
        } else {
            EXPECT_EQ(shellOutcomeText(result), c.failure);
        }
    }
}

// Read while it runs: a child that writes more than a pipe holds finishes
// well inside its limit.
TEST(AuthServiceShellTest, ChattyChildIsDrainedWhileItRuns) {
    AuthServiceRig rig;
    // The child writes 1 MiB, while a Linux pipe holds 64 KiB by default. If output were collected
    // only after the exit, the child would block in its write and run into the 5 s limit.
    const auto result = runShell(rig, "head -c 1048576 /dev/zero | tr '\\0' v; printf 'x' >&2", 5);
    ASSERT_TRUE(result) << shellOutcomeText(result);
    EXPECT_EQ(result->size(), 1048576u);
    // Also shows that the "x" written to standard error is not mixed into the output of a
    // successful command.
    EXPECT_EQ(result->find_first_not_of('v'), std::string::npos);
}

TEST(AuthServiceShellTest, TimedOutCommandFailsAtTheDeadline) {
    AuthServiceRig rig;
    const auto started = std::chrono::steady_clock::now();
    const auto result = runShell(rig, "sleep 5", 2);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(shellOutcomeText(result), "Command timed out: sleep 5");
    // With a limit of 2 s the call must return between 2 s and 3 s. Waiting for the escalation
    // would take 2 + 1.5 = 3.5 s and waiting for the sleep 5 s, so either would break the upper
    // bound.
    EXPECT_GE(elapsed, 2s);
    // Not held up by the child, nor by the escalation 1.5 s later.
    EXPECT_LT(elapsed, 3s);
}

// A shell and its background child that both ignore SIGTERM are killed by
// the later SIGKILL; the caller is not kept waiting for it.
TEST(AuthServiceShellTest, TimedOutChildrenThatIgnoreTerminationAreKilled) {
    AuthServiceRig rig;
    const std::string shellPid = rig.home.path() + "/shell.pid";
    const std::string childPid = rig.home.path() + "/child.pid";
    // An ignored signal stays ignored in the programs a shell starts, so the one trap covers the
    // sleep too. `$$` is the shell's pid and `$!` that of the sleep. Both are written before the
    // shell waits, so the test can follow the processes after the command has failed.
    const std::string line =
        "trap '' TERM; echo $$ > '" + shellPid + "'; sleep 30 & echo $! > '" + childPid + "'; wait; wait; wait";
    const auto started = std::chrono::steady_clock::now();
    const auto result = runShell(rig, line, 1);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(shellOutcomeText(result), "Command timed out: " + line);
    // The limit is 1 s and the SIGKILL follows 1.5 s later, at about 2.5 s, so a return before 2 s
    // can't have waited for it.
    EXPECT_LT(elapsed, 2s);

    for (const auto& file : {shellPid, childPid}) {
        SCOPED_TRACE(file);
        pid_t pid = 0;
        std::ifstream(file) >> pid;
        // A missing or empty pid file leaves 0 here. There is no /proc entry for 0, so hasEnded
        // would report it as ended and the check below would pass without proving anything.
        ASSERT_GT(pid, 1);
        // Polled, because the kill comes after runShell has returned.
        EXPECT_TRUE(waitUntil([pid] { return hasEnded(pid); }, 10s)) << "process " << pid << " is left";
    }
}

// Writes a script that prints `version` and returns its canonical path, the form the tests compare
// with, since the temporary directory may itself be reached through a symbolic link. The stream is
// a temporary, so the file is flushed and closed before it is made executable; Linux refuses to
// run a file still open for writing.
std::string writeExecutable(const std::string& path, const std::string& version) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    std::ofstream(path) << "#!/bin/sh\necho " << version << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return std::filesystem::canonical(path).string();
}

// Separates two lookups: resolveVexilCommand searches again on each call here, while
// configuredNativeVexilCommand returns what the provider has accepted.
TEST(AuthServiceCommandTest, ProviderKeepsTheFirstAcceptedExecutable) {
    testing_support::TemporaryHome place;
    const std::string first = place.path() + "/first";
    const std::string second = place.path() + "/second";
    AuthServiceRig rig(ports::EnvironmentMap{{"PATH", first + ":" + second}, {"VEXIL_BIN", ""}});
    // Only the first directory holds a tool at this point; the second is filled later, to act as
    // the replacement.
    const std::string chosen = writeExecutable(first + "/vexil", "1.0.0");

    // Refused: nothing is kept, and the next call asks again.
    rig.scripted->setSelection(std::unexpected(NativeVexilAuthenticationError::accountChanged));
    auto refused = rig.run(rig.service->isolated(&AuthService::nativeVexilConfiguration));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<NativeVexilAuthenticationError>(refused.error()));

    rig.scripted->setSelection(7);
    auto configured = rig.run(rig.service->isolated(&AuthService::nativeVexilConfiguration));
    ASSERT_TRUE(configured) << description(configured.error());
    EXPECT_EQ(*configured, std::pair(chosen, rig.service->vexilHomeURL()));

    // Another executable takes its place on disk: bridges follow it, the
    // provider keeps the one it accepted and is not asked again.
    std::filesystem::remove(first + "/vexil");
    // With the first file removed, the search along PATH passes the first directory and finds this
    // one.
    const std::string replacement = writeExecutable(second + "/vexil", "2.0.0");
    EXPECT_EQ(rig.run(rig.service->isolated(&AuthService::resolveVexilCommand)), replacement);
    EXPECT_EQ(shellOutcomeText(rig.run(rig.service->isolated(&AuthService::configuredNativeVexilCommand))),
              "output: " + chosen);
    // One entry is from the refused call and one from the accepted call. The replacement never
    // reaches the provider.
    EXPECT_EQ(rig.scripted->selections(), (std::vector<std::string>{chosen, chosen}));
    // Reads use the kept executable and the Vexil home.
    rig.scripted->script({});
    // The returned status is not looked at; the call is made for the arguments that the scripted
    // provider records.
    rig.run(rig.service->isolated(&AuthService::authStatus));
    ASSERT_EQ(rig.scripted->reads().size(), 1u);
    EXPECT_EQ(rig.scripted->reads()[0].executable, chosen);
    EXPECT_EQ(rig.scripted->reads()[0].home, rig.service->vexilHomeURL());
}

// A Vexil home that cannot be created stops every child before it starts.
TEST(AuthServiceCommandTest, UnpreparedChildEnvironmentIsTheFileSystemsError) {
    // /proc/version is a regular file, so no directory can be created beneath it, not even by
    // root.
    AuthServiceRig rig(ports::EnvironmentMap{{"VEXIL_HOME", "/proc/version/vexil"}});
    const auto shell = runShell(rig, "true", 5);
    ASSERT_FALSE(shell);
    // The error must arrive as the std::error_code itself, not turned into a command failure with
    // a text.
    EXPECT_TRUE(std::holds_alternative<std::error_code>(shell.error()));

    // Which scope is asked for doesn't matter, as the start fails before any token could be
    // compared with it.
    const auto scope = *account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
        norvalis::support::account_scope_fingerprint("s", "a"));
    auto bridge = rig.run(rig.service->isolated(&AuthService::makeAppServerBridge, scope,
                                                std::optional<VelmoraWorkspaceKind>(VelmoraWorkspaceKind::personal),
                                                AuthService::Deadline(), VexilAppServerLaunchPurpose::fullTools));
    ASSERT_FALSE(bridge);
    EXPECT_TRUE(std::holds_alternative<std::error_code>(bridge.error()));
}

// The fake tool reads its scenario from its working directory, which a
// bridge's child inherits from the test.
class WorkingDirectory {
public:
    // The old directory is saved before the change. If the change throws, the destructor doesn't
    // run and the old directory is still in force.
    explicit WorkingDirectory(const std::string& path) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    // The working directory belongs to the whole process, so it has to be put back before later
    // tests run.
    ~WorkingDirectory() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// Both cases ask for the scope of acct-42 and start a real child; only the account in the token
// the child reports differs. With acct-43 the fingerprints don't match, so the start must fail and
// leave no process behind.
TEST(AuthServiceBridgeTest, BridgeStartsForTheExpectedScopeOrEndsItsChild) {
    const std::string subject = "user-7";
    const auto scope = [&](const std::string& account) {
        return *account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
            norvalis::support::account_scope_fingerprint(subject, account));
    };
    struct Case {
        const char* name;
        std::string tokenAccount;
        std::optional<std::string> failure;
    };
    for (const Case& c : {Case{"signed in to the expected scope", "acct-42", std::nullopt},
                          Case{"signed in to another scope", "acct-43",
                               "Velmora authentication changed while preparing Norvalis. Retry."}}) {
        SCOPED_TRACE(c.name);
        FakeVexilHome home;
        // Declared after `home`, so it is destroyed first: the test leaves the directory before
        // that directory is deleted.
        WorkingDirectory inHome(home.path());
        const std::string token =
            auth::fake_vexil::token_for(subject, testing_support::kRigClaimsKey, c.tokenAccount, 4102444800);
        json run;
        // json::array is spelled out to fix the nesting, because nlohmann::json decides by itself
        // whether a bare brace list is an array or an object.
        run["on"]["getAuthStatus"] =
            json::array({json::array({{{"result", {{"authMethod", "velmora"}, {"authToken", token}}}}})});
        // Has to be written before the bridge is made, since the child looks for its scenario once
        // it runs.
        home.writeRuns(json::array({run}));

        AuthServiceRig rig(ports::EnvironmentMap{
            {"VEXIL_BIN", norvalis::support::testing::tree_path(NORVALIS_FAKE_VEXIL)}, {"TAVLIN_API_KEY", "secret"}});
        auto bridge =
            rig.run(rig.service->isolated(&AuthService::makeAppServerBridge, scope("acct-42"),
                                          std::optional<VelmoraWorkspaceKind>(VelmoraWorkspaceKind::workspace),
                                          AuthService::Deadline(), VexilAppServerLaunchPurpose::fullTools));
        // Holds in the failing case too, which shows that the refusal came after a child had
        // started and not from an earlier error.
        ASSERT_EQ(home.starts().size(), 1u);
        const auto start = home.starts()[0];
        auto argv = start["argv"].get<std::vector<std::string>>();
        // The first entry is the program itself, which launchArguments does not include.
        argv.erase(argv.begin());
        EXPECT_EQ(argv, VexilAppServerService::launchArguments(VexilAppServerLaunchPurpose::fullTools));
        // The entries are whole "NAME=value" strings, so the lookups below match name and value
        // together.
        const auto environment = start["env"].get<std::set<std::string>>();
        EXPECT_TRUE(environment.contains("VEXIL_HOME=" + rig.service->vexilHomeURL()));
        EXPECT_FALSE(environment.contains("TAVLIN_API_KEY=secret"));
        // Taken from the child's own log, because a failed start returns no bridge to ask.
        const pid_t pid = start["pid"].get<pid_t>();

        if (c.failure) {
            ASSERT_FALSE(bridge);
            EXPECT_EQ(description(bridge.error()), *c.failure);
        } else {
            ASSERT_TRUE(bridge) << description(bridge.error());
            // The child must still run here; otherwise its end further down would say nothing
            // about close.
            EXPECT_FALSE(hasEnded(pid));
            rig.run((*bridge)->isolated(&VexilNorvalisAppServerBridge::close));
        }
        // Shared by both cases: the child is ended by close in the first and by the failed start
        // in the second. The end may come shortly after either call returns, so it is polled.
        EXPECT_TRUE(waitUntil([pid] { return hasEnded(pid); }, 10s)) << "process " << pid << " is left";
    }
}

}  // namespace
}  // namespace norvalis::app::accounts
