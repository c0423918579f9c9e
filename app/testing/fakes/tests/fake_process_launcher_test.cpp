#include "norvalis/app/fakes/fake_process_launcher.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/output_collector.hpp"

namespace {

namespace rt = norvalis::app::runtime;
namespace ports = norvalis::app::ports;
namespace nt = norvalis::app::testing;
using norvalis::app::fakes::FakeProcess;
using norvalis::app::fakes::FakeProcessLauncher;
using Termination = ports::Termination;
using namespace std::chrono_literals;

rt::Async<std::optional<Termination>> waitFor(std::shared_ptr<ports::Process> process) {
    co_return co_await process->wait();
}

class FakeProcessLauncherTest : public ::testing::Test {
protected:
    rt::Runtime runtime;
    FakeProcessLauncher launcher{runtime.io()};

    std::optional<Termination> wait(const std::shared_ptr<ports::Process>& process) {
        return nt::blockOn(runtime.io(), waitFor(process));
    }
};

TEST_F(FakeProcessLauncherTest, DeliversScriptedOutputThroughRealSourcesAndEndsAsTold) {
    launcher.onLaunch([](FakeProcess& process) {
        process.writeStandardOutput("hello\n");
        process.writeStandardError("[child] starting\n");
    });
    auto launched = launcher.launch(ports::LaunchRequest{"/opt/child", {"--stream"}, true});
    ASSERT_TRUE(launched.has_value());
    auto process = *launched;
    auto fake = launcher.processes().at(0);
    EXPECT_EQ(fake->request().arguments, std::vector<std::string>{"--stream"});
    EXPECT_TRUE(fake->request().ownProcessGroup);

    nt::OutputCollector out(process->standardOutput());
    nt::OutputCollector err(process->standardError());
    ASSERT_TRUE(out.waitForText("hello\n", 5s));
    EXPECT_TRUE(fake->writeStandardOutput("more"));
    fake->exit(3);
    EXPECT_FALSE(fake->writeStandardOutput("after the end"));

    EXPECT_EQ(wait(process), (Termination{Termination::Reason::exit, 3}));
    ASSERT_TRUE(out.waitForEnd(5s));
    ASSERT_TRUE(err.waitForEnd(5s));
    EXPECT_EQ(out.text(), "hello\nmore");
    EXPECT_EQ(err.text(), "[child] starting\n");
    EXPECT_FALSE(process->isRunning());
}

TEST_F(FakeProcessLauncherTest, AnswersSignalsLikeAChild) {
    struct Case {
        const char* name;
        std::vector<int> ignored;
        std::vector<int> sent;
        std::optional<Termination> termination;
        std::vector<int> recorded;
    };
    const Case cases[] = {
        {"SIGTERM ends it",
         {},
         {SIGTERM, SIGKILL},
         Termination{Termination::Reason::uncaughtSignal, SIGTERM},
         {SIGTERM}},
        {"an ignored SIGTERM does not, SIGKILL does",
         {SIGTERM},
         {SIGTERM, SIGKILL},
         Termination{Termination::Reason::uncaughtSignal, SIGKILL},
         {SIGTERM, SIGKILL}},
        {"SIGCHLD and SIGCONT do nothing", {}, {SIGCHLD, SIGCONT}, std::nullopt, {SIGCHLD, SIGCONT}},
        {"SIGKILL cannot be ignored",
         {SIGKILL},
         {SIGKILL},
         Termination{Termination::Reason::uncaughtSignal, SIGKILL},
         {SIGKILL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = *launcher.launch(ports::LaunchRequest{"/opt/child", {}, false});
        auto fake = launcher.processes().back();
        for (int signal : c.ignored) fake->ignore(signal);
        for (int signal : c.sent) process->signal(signal);
        EXPECT_EQ(process->termination(), c.termination);
        EXPECT_EQ(fake->signalsReceived(), c.recorded);
        if (c.termination) {
            EXPECT_EQ(wait(process), c.termination);
        }
    }
}

TEST_F(FakeProcessLauncherTest, AFailedLaunchGivesTheScriptedErrorOnce) {
    launcher.failNextLaunch(ports::LaunchError{"posix_spawn", ENOENT});
    auto failed = launcher.launch(ports::LaunchRequest{"/missing", {}, false});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().operation, "posix_spawn");
    EXPECT_EQ(failed.error().code, ENOENT);
    EXPECT_TRUE(launcher.processes().empty());

    EXPECT_TRUE(launcher.launch(ports::LaunchRequest{"/present", {}, false}).has_value());
    ASSERT_EQ(launcher.requests().size(), 2u);
    EXPECT_EQ(launcher.requests()[0].executablePath, "/missing");
    EXPECT_EQ(launcher.processes().size(), 1u);
}

}  // namespace
