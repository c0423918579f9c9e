// Without an X11 display there is no frontmost application.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/platform/linux_workspace.hpp"

namespace norvalis::platform::workspace_test {

TEST(LinuxWorkspace, WithoutADisplayNothingIsInFront) {
    struct Case {
        std::string name;
        std::optional<std::string> display;
        bool unsetEnvironment;
    };
    const std::vector<Case> cases{
        {"no DISPLAY", std::nullopt, true},
        {"an empty display name", std::string(), false},
        {"a display that does not exist", std::string(":64999"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unsetEnvironment) ::unsetenv("DISPLAY");
        auto workspace = LinuxWorkspace::create({c.display, false, false, std::nullopt});
        EXPECT_FALSE(workspace->hasDisplay());
        EXPECT_EQ(workspace->frontmostApplication(), nullptr);
    }
}

TEST(LinuxWorkspace, ObserversAreRemovedByToken) {
    auto workspace = LinuxWorkspace::create({std::string(), false, false, std::nullopt});
    boost::asio::io_context context;
    const auto first = workspace->addObserver(ports::WorkspaceNotification::systemDidWake, context.get_executor(), [] {});
    const auto second = workspace->addObserver(ports::WorkspaceNotification::systemDidWake, context.get_executor(), [] {});
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    workspace->removeObserver(first);
    workspace->removeObserver(first);  // twice is harmless
}

}  // namespace norvalis::platform::workspace_test
