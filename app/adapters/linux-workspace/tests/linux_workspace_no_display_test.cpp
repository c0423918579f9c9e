// Without an X11 display there is no frontmost application; a system bus
// that never answers holds the workspace's creation only briefly and is not
// used.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "norvalis/app/linux_workspace/linux_workspace.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"

namespace norvalis::app::linux_workspace::workspace_test {

// Covers a name that is absent, one that is empty and one that leads nowhere. In all three the
// workspace is still created, and its missing front shows as a null reader.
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
        // The removal is not undone, so the later cases and any later test in this process run
        // without DISPLAY too.
        if (c.unsetEnvironment) ::unsetenv("DISPLAY");
        auto workspace = LinuxWorkspace::create({c.display, false, false, std::nullopt});
        EXPECT_FALSE(workspace->hasDisplay());
        EXPECT_EQ(workspace->frontmostApplication(), nullptr);
    }
}

// Two observers of the same notification on the same executor still get different tokens, and 0 is
// never one of them. The context is never run, so no callback is called here.
TEST(LinuxWorkspace, ObserversAreRemovedByToken) {
    auto workspace = LinuxWorkspace::create({std::string(), false, false, std::nullopt});
    boost::asio::io_context context;
    const auto first =
        workspace->addObserver(ports::WorkspaceNotification::systemDidWake, context.get_executor(), [] {});
    const auto second =
        workspace->addObserver(ports::WorkspaceNotification::systemDidWake, context.get_executor(), [] {});
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    workspace->removeObserver(first);
    workspace->removeObserver(first);  // twice is harmless
}

// A socket that takes connections and never reads from them.
TEST(LinuxWorkspace, ASystemBusThatNeverAnswersIsGivenUpWithinTheCallLimit) {
    norvalis::app::testing::TemporaryDirectory directory{"norvalis-silent-bus"};
    const std::string path = std::string(directory.path()) + "/bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The kernel completes connections into the backlog without an accept, so the client connects
    // and then waits for a greeting that never comes.
    ASSERT_EQ(::listen(listener, 8), 0);
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied at once, because the setenv below may invalidate the pointer from getenv. The
    // optional keeps an unset variable apart from an empty one.
    const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

    // The creation blocks while it tries the bus, so timing the call measures the wait; the steady
    // clock is not moved by changes to the system time.
    const auto began = std::chrono::steady_clock::now();
    auto workspace = LinuxWorkspace::create({std::string(), true, false, std::nullopt});
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_FALSE(workspace->hasSystemBus());

    // The checks above are EXPECTs, so the variable is put back even when one of them fails.
    if (kept) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kept->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    ::close(listener);
}

}  // namespace norvalis::app::linux_workspace::workspace_test
