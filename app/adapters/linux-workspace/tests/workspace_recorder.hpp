#pragma once

// Every notification of a workspace, as it reaches the observers' queue (a
// manual executor the test drives while it waits).

#include <chrono>
#include <thread>
#include <vector>

#include "norvalis/app/ports/workspace.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::linux_workspace::workspace_test {

using ports::WorkspaceNotification;

struct WorkspaceRecorder {
    testing::ManualExecutor executor;
    std::vector<WorkspaceNotification> seen;

    void observeAll(ports::Workspace& workspace) {
        using W = WorkspaceNotification;
        for (W name :
             {W::applicationDidActivate, W::applicationDidTerminate, W::sessionDidResignActive,
              W::sessionDidBecomeActive, W::systemWillSleep, W::systemDidWake, W::screensDidSleep, W::screensDidWake}) {
            workspace.addObserver(name, executor.executor(), [this, name] { seen.push_back(name); });
        }
    }
    // Drives the queue until `count` notifications have arrived or ten
    // seconds have passed.
    bool waitFor(std::size_t count) {
        return norvalis::support::testing::eventually(
            [&] {
                executor.runUntilIdle();
                return seen.size() >= count;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(5));
    }
};

}  // namespace norvalis::app::linux_workspace::workspace_test
