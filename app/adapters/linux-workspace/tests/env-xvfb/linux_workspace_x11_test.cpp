// The frontmost application on the Xvfb peer: a window with a process id
// becomes the active one as a window manager would make it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <variant>

#include <gtest/gtest.h>

#include "norvalis/app/linux_workspace/linux_workspace.hpp"
#include "norvalis/app/linux_workspace_testing/x11_test_window.hpp"
#include "workspace_recorder.hpp"

extern char** environ;

namespace norvalis::app::linux_workspace::workspace_test {

// Returns 0 when the program cannot be started. The sleeper ends by itself after 60 seconds, so a
// test that stops early does not leave it behind for good.
pid_t spawnSleeper() {
    pid_t pid = 0;
    // argv wants pointers to writable characters, so these are arrays and not string literals.
    char sleepName[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleepName, seconds, nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return 0;
    return pid;
}

// None means either no reader or a front window that leads to no running application.
std::optional<std::int32_t> frontPid(ports::Workspace& workspace) {
    auto reader = workspace.frontmostApplication();
    if (!reader) return std::nullopt;
    auto snapshot = reader->snapshot();
    const auto* running = std::get_if<ports::MeetingApplicationRunning>(&snapshot);
    if (!running) return std::nullopt;
    return running->application.processIdentifier;
}

TEST(LinuxWorkspaceX11, TheActiveWindowsProcessIsInFront) {
    const auto display = linux_workspace_testing::X11TestWindows::displayFromPeer();
    ASSERT_TRUE(display.has_value());
    auto windows = linux_workspace_testing::X11TestWindows::open(*display);
    ASSERT_NE(windows, nullptr);
    // Clears the active window before the observers are added, so that this change is not among
    // the counted notifications.
    windows->activate(0);
    // The recorder's queue outlives the workspace that posts to it.
    WorkspaceRecorder recorder;
    auto workspace = LinuxWorkspace::create({display, false, false, std::nullopt});
    ASSERT_TRUE(workspace->hasDisplay());
    recorder.observeAll(*workspace);

    const pid_t sleeper = spawnSleeper();
    // This must stop the test: with 0 as the process id, the kill further down would hit the
    // test's whole process group.
    ASSERT_GT(sleeper, 0);
    struct Step {
        std::uint32_t window;
        std::optional<std::int32_t> pid;
    };
    const std::uint32_t sleeperWindow = windows->createWindow(sleeper);
    const std::uint32_t ownWindow = windows->createWindow(::getpid());
    const std::uint32_t strayWindow = windows->createWindow(0);
    // Every step differs from the one before, so each brings one activation. Window 0 means no
    // active window, and the last step puts the sleeper back in front because the part after the
    // loop ends it.
    const std::vector<Step> steps{{sleeperWindow, sleeper},
                                  {ownWindow, ::getpid()},
                                  {strayWindow, std::nullopt},
                                  {0, std::nullopt},
                                  {sleeperWindow, sleeper}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        windows->activate(steps[i].window);
        ASSERT_TRUE(recorder.waitFor(i + 1));
        EXPECT_EQ(recorder.seen.back(), ports::WorkspaceNotification::applicationDidActivate);
        EXPECT_EQ(frontPid(*workspace), steps[i].pid);
    }

    // The process in front ends while its reader is held.
    auto held = workspace->frontmostApplication();
    // The reader is taken while the sleeper still runs; it must notice the end later on without
    // being fetched again.
    ASSERT_NE(held, nullptr);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    // The five steps gave five notifications, so the termination is the sixth. The sleeper has
    // been reaped by now, so not even a zombie keeps its process id in use.
    ASSERT_TRUE(recorder.waitFor(steps.size() + 1));
    EXPECT_EQ(recorder.seen.back(), ports::WorkspaceNotification::applicationDidTerminate);
    EXPECT_TRUE(held->isTerminated());
    // Leaves the shared display without an active window for the tests that follow.
    windows->activate(0);
}

}  // namespace norvalis::app::linux_workspace::workspace_test
