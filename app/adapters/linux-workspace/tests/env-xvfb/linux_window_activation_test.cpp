// Activation requests on the Xvfb peer, where the test itself acts as the
// window manager that receives them.

#include "norvalis/app/linux_workspace/linux_window_activation.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "norvalis/app/linux_workspace_testing/x11_test_window.hpp"

namespace norvalis::app::linux_workspace::workspace_test {

TEST(LinuxWindowActivation, AListedWindowOfTheProcessIsAskedToBeActivated) {
    const auto display = linux_workspace_testing::X11TestWindows::displayFromPeer();
    ASSERT_TRUE(display.has_value());
    auto windows = linux_workspace_testing::X11TestWindows::open(*display);
    ASSERT_NE(windows, nullptr);
    const auto own = windows->createWindow(::getpid());
    const auto stray = windows->createWindow(0);
    windows->setClientList({stray, own});
    windows->becomeWindowManager();
    auto activation = LinuxWindowActivation::create(display);

    EXPECT_TRUE(activation->activate(::getpid()));
    const auto request = windows->nextActivationRequest();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->first, own);
    EXPECT_EQ(request->second, 2u);

    // No listed window of the process, or no such process: nothing is sent.
    EXPECT_FALSE(activation->activate(1));
    EXPECT_FALSE(activation->activate(0));
    EXPECT_FALSE(activation->activate(0x7ffffff0));
    // This test program has neither a flatpak id nor an app scope id, so no
    // identity lists it, not even its executable name.
    EXPECT_TRUE(activation->runningApplications("app-linux-workspace-env-xvfb-tests").empty());
    windows->setClientList({});
}

TEST(LinuxWindowActivation, WithoutADisplayNothingIsListedOrActivated) {
    auto activation = LinuxWindowActivation::create(std::string());
    EXPECT_TRUE(activation->runningApplications("us.zoom.Zoom").empty());
    EXPECT_FALSE(activation->activate(::getpid()));
}

}  // namespace norvalis::app::linux_workspace::workspace_test
