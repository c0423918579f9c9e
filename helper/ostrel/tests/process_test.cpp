// The helper as a real process: the self-test modes and the parent-liveness
// stop, which need no audio server.

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "child.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "norvalis/support/testing/tree_path.hpp"

namespace ostrel_test {
namespace {

const std::string kHandoffLine =
    "{\"idleBurstDrained\":true,\"idleWakeupsPerSecond\":15,\"maxIdleBackoffMicros\":100000,"
    "\"normalCadenceCallbacksDuringMaxIdle\":38,\"overflowFailure\":1,\"passed\":true,\"pcmHex\":\"008000400020\","
    "\"sampleTimes\":[100,102],\"sequences\":[0,1],\"terminalFlushFrames\":2,\"workerWrites\":2}\n";
const std::string kPermissionLine = "system audio permission probe: PASS (6 cases)\n";

TEST(OstrelProcess, SelfTestModesWinOverTheOtherFlagsAndWriteOnlyTheirLine) {
    const struct {
        std::vector<std::string> flags;
        std::string out;
    } cases[] = {
        {{"--self-test-handoff"}, kHandoffLine},
        {{"--self-test-handoff", "--stream"}, kHandoffLine},
        {{"--stream", "--check", "--request", "--self-test-handoff", "--self-test-parent-liveness"}, kHandoffLine},
        {{"--self-test-permission"}, kPermissionLine},
        {{"--self-test-permission", "--self-test-handoff"}, kPermissionLine},
        {{"--self-test-handoff", "--self-test-permission", "--self-test-permission"}, kPermissionLine},
    };
    TempDir dir;
    for (const auto& c : cases) {
        Launch launch{{norvalis::support::testing::tree_path(OSTREL_PATH)}};
        launch.argv.insert(launch.argv.end(), c.flags.begin(), c.flags.end());
        auto child = spawnChild(dir, launch);
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->waitFor(30s));
        EXPECT_TRUE(child->exitedWith(0)) << c.flags.front();
        EXPECT_EQ(child->out(), c.out) << c.flags.front();
        EXPECT_EQ(child->err(), "") << c.flags.front();
    }
}

TEST(OstrelProcess, ATerminationSignalBeforeTheStreamIsArmedEndsTheProcessAtOnce) {
    // A server socket that takes the connection and never answers keeps the
    // helper preparing its tap, before it arms its orderly stop.
    TempDir dir;
    const std::string path = dir.file("silent-server");
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 4), 0);

    auto child = spawnChild(
        dir, Launch{{norvalis::support::testing::tree_path(OSTREL_PATH), "--stream"}, {"PULSE_SERVER=unix:" + path}});
    ASSERT_TRUE(child);
    // The helper has connected once the server has a connection waiting.
    pollfd connecting{server, POLLIN, 0};
    ASSERT_EQ(::poll(&connecting, 1, 10000), 1) << child->err();
    ASSERT_FALSE(child->waitFor(0ms)) << child->err();
    child->signal(SIGTERM);
    ASSERT_TRUE(child->waitFor(10s));
    ::close(server);
    EXPECT_TRUE(WIFSIGNALED(*child->status) && WTERMSIG(*child->status) == SIGTERM) << *child->status;
    EXPECT_EQ(child->out(), "");
    EXPECT_EQ(child->err(), "");
}

// The helper runs under `sh`, which the test kills; the orphaned helper then
// comes to the test, made a subreaper, which reaps it and reads its status.
class ParentLiveness : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    TempDir dir;

    std::unique_ptr<Child> startUnderShell(const std::string& shellTail, std::vector<std::string> environment) {
        const std::string script =
            "\"$0\" --self-test-parent-liveness >\"$1\" 2>\"$2\" & echo $! >\"$3\"; " + shellTail;
        return spawnChild(dir, Launch{{"/bin/sh", "-c", script, norvalis::support::testing::tree_path(OSTREL_PATH),
                                       dir.file("helper-out"), dir.file("helper-err"), dir.file("helper-pid")},
                                      std::move(environment)});
    }

    pid_t helperPid() {
        std::string text;
        const bool written = norvalis::support::testing::eventually(
            [&] {
                text = readFile(dir.file("helper-pid"));
                return !text.empty() && text.back() == '\n';
            },
            5s);
        return written ? std::stoi(text) : -1;
    }

    // Reaps the orphaned helper; its wait status, or none after `limit`.
    std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
        Child helper;
        helper.pid = pid;
        if (!helper.waitFor(limit)) return std::nullopt;
        return helper.status;
    }
};

TEST_F(ParentLiveness, TheHelperEndsQuietlyOnceItsParentIsGone) {
    const std::string ready = dir.file("ready");
    auto shell = startUnderShell("wait", {"NORVALIS_PARENT_LIVENESS_READY_FILE=" + ready});
    ASSERT_TRUE(shell);
    const pid_t helper = helperPid();
    ASSERT_GT(helper, 0);
    norvalis::support::testing::eventually([&] { return !readFile(ready).empty(); }, 5s, 10ms);
    EXPECT_EQ(readFile(ready), "ready\n");

    // While the shell lives, the helper keeps running: for 200 ms, the
    // shell does not end.
    EXPECT_FALSE(shell->waitFor(200ms));

    shell->signal(SIGKILL);
    ASSERT_TRUE(shell->waitFor(5s));
    const auto status = reap(helper, 10s);
    ASSERT_TRUE(status) << "the helper did not notice that its parent died";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(readFile(dir.file("helper-out")), "");
    EXPECT_EQ(readFile(dir.file("helper-err")), "");
}

TEST_F(ParentLiveness, TheReparentWaitGivesUpAfterFiveSecondsWhileTheParentLives) {
    auto child =
        spawnChild(dir, Launch{{norvalis::support::testing::tree_path(OSTREL_PATH), "--self-test-parent-liveness"},
                               {"NORVALIS_PARENT_LIVENESS_WAIT_FOR_REPARENT=1"}});
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->waitFor(4500ms));
    ASSERT_TRUE(child->waitFor(10s));
    EXPECT_TRUE(child->exitedWith(1));
    EXPECT_EQ(child->err(), "[ostrel] parent liveness self-test failed: Self-test parent did not exit\n");
    EXPECT_EQ(child->out(), "");
}

TEST_F(ParentLiveness, AfterTheReparentWaitTheHelperEndsRightAfterWritingTheReadyFile) {
    const std::string ready = dir.file("ready");
    // The shell exits while the helper waits (the wait looks for a change of
    // parent after it began), so the helper is orphaned early in its wait.
    auto shell = startUnderShell("sleep 2; exit 0", {"NORVALIS_PARENT_LIVENESS_WAIT_FOR_REPARENT=1",
                                                     "NORVALIS_PARENT_LIVENESS_READY_FILE=" + ready});
    ASSERT_TRUE(shell);
    ASSERT_TRUE(shell->waitFor(5s));
    const pid_t helper = helperPid();
    ASSERT_GT(helper, 0);
    const auto status = reap(helper, 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(readFile(ready), "ready\n");
    EXPECT_EQ(readFile(dir.file("helper-err")), "");
}

TEST_F(ParentLiveness, OnlyTheValueOneAsksForTheReparentWait) {
    // With "true" the helper does not wait: it watches the living test and
    // keeps running well past the five seconds of the wait.
    auto child =
        spawnChild(dir, Launch{{norvalis::support::testing::tree_path(OSTREL_PATH), "--self-test-parent-liveness"},
                               {"NORVALIS_PARENT_LIVENESS_WAIT_FOR_REPARENT=true"}});
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->waitFor(6s));
    EXPECT_EQ(child->err(), "");
}

}  // namespace
}  // namespace ostrel_test
