// Sleep, lock and the session's activity from the D-Bus peer's logind mock:
// the test adds a session of its own and drives it through the mock.

#include <unistd.h>

#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "norvalis/app/linux_workspace/linux_workspace.hpp"
#include "workspace_recorder.hpp"

namespace norvalis::app::linux_workspace::workspace_test {

using W = ports::WorkspaceNotification;

// The test's own connection to the system bus, apart from the one the workspace opens, so that
// changes reach the workspace from outside as they would from logind. A failed open is recorded by
// EXPECT and does not stop the test.
struct MockBus {
    sd_bus* bus = nullptr;
    MockBus() { EXPECT_GE(sd_bus_open_system(&bus), 0); }
    ~MockBus() { sd_bus_flush_close_unref(bus); }

    // Returns the object path of the new session, or an empty string when the call fails, which
    // the caller has to check.
    std::string addSession(const std::string& id) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // The arguments after "ssusb" are read as C varargs with no conversion, so their types
        // must match the signature: two strings, an unsigned 32-bit number, a string and an int
        // for the boolean.
        const int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.DBus.Mock", "AddSession", &error, &reply, "ssusb", id.c_str(),
                                         "seat0", std::uint32_t(4000), "tester", 1);
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        const char* path = nullptr;
        if (r >= 0) sd_bus_message_read(reply, "s", &path);
        // The path points into the reply, so it is copied before the reply is released.
        std::string out = path ? path : "";
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return out;
    }
    // The mock sends the signal on the manager's behalf. "sssav" carries the interface, the
    // signal's name, its signature "b" and an array of one variant, which holds the sleeping flag.
    void prepareForSleep(bool sleeping) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(
            bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal", &error,
            nullptr, "sssav", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", 1, "b", sleeping ? 1 : 0);
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        sd_bus_error_free(&error);
    }
    // Sends a dictionary with a single entry. The mock stores the new value and announces it with
    // PropertiesChanged, so a workspace that is already listening learns of it without asking.
    void setSessionFlag(const std::string& path, const char* name, bool value) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(bus, "org.freedesktop.login1", path.c_str(), "org.freedesktop.DBus.Mock",
                                         "UpdateProperties", &error, nullptr, "sa{sv}",
                                         "org.freedesktop.login1.Session", 1, name, "b", value ? 1 : 0);
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        sd_bus_error_free(&error);
    }
};

// None covers both a missing reader and a snapshot that is not a running application. The only
// application these tests expect is the lock screen, which stands for no process and so must
// report process id 0.
std::optional<std::string> frontIdentifier(ports::Workspace& workspace) {
    auto reader = workspace.frontmostApplication();
    if (!reader) return std::nullopt;
    auto snapshot = reader->snapshot();
    const auto* running = std::get_if<ports::MeetingApplicationRunning>(&snapshot);
    if (!running) return std::nullopt;
    EXPECT_EQ(running->application.processIdentifier, 0);
    return running->application.bundleIdentifier;
}

TEST(LinuxWorkspaceLogind, SleepLockAndTheSessionReachTheObservers) {
    MockBus mock;
    // The process id in the session's name keeps runs against the same mock from colliding.
    const std::string path = mock.addSession("ws" + std::to_string(::getpid()));
    ASSERT_FALSE(path.empty());
    // The recorder's queue outlives the workspace that posts to it.
    WorkspaceRecorder recorder;
    // The empty display name rules out X11, so whatever is seen in front comes from the bus, and
    // the path ties the workspace to the mock's session.
    auto workspace = LinuxWorkspace::create({std::string(), true, false, path});
    ASSERT_TRUE(workspace->hasSystemBus());
    EXPECT_EQ(frontIdentifier(*workspace), std::nullopt);  // no display, not locked
    recorder.observeAll(*workspace);

    struct Step {
        std::string name;
        std::function<void()> act;
        W expected;
        std::optional<std::string> front;
    };
    // Each pair of steps undoes its own change, so the next pair starts from an awake, unlocked
    // and active session. Locking and unlocking both arrive as an activation, because the lock
    // screen is shown as the application in front; sleep and session switches leave the front
    // empty.
    const std::vector<Step> steps{
        {"suspending", [&] { mock.prepareForSleep(true); }, W::systemWillSleep, std::nullopt},
        {"resumed", [&] { mock.prepareForSleep(false); }, W::systemDidWake, std::nullopt},
        {"locked", [&] { mock.setSessionFlag(path, "LockedHint", true); }, W::applicationDidActivate,
         "com.apple.loginwindow"},
        {"unlocked", [&] { mock.setSessionFlag(path, "LockedHint", false); }, W::applicationDidActivate, std::nullopt},
        {"switched away", [&] { mock.setSessionFlag(path, "Active", false); }, W::sessionDidResignActive, std::nullopt},
        {"switched back", [&] { mock.setSessionFlag(path, "Active", true); }, W::sessionDidBecomeActive, std::nullopt},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        steps[i].act();
        ASSERT_TRUE(recorder.waitFor(i + 1));
        // waitFor is satisfied by i + 1 or more notifications, so the exact count is checked too:
        // after "locked", the third step, there must be three, and a fourth would be a stray one.
        EXPECT_EQ(recorder.seen.size(), i + 1);
        EXPECT_EQ(recorder.seen.back(), steps[i].expected);
        EXPECT_EQ(frontIdentifier(*workspace), steps[i].front);
    }
}

// The flag is set before the workspace exists, so no change signal can tell it of the lock; it has
// to read the present state by itself. No observer is needed for that.
TEST(LinuxWorkspaceLogind, ALockedSessionReadsAsTheLockScreenFromTheStart) {
    MockBus mock;
    const std::string path = mock.addSession("wl" + std::to_string(::getpid()));
    mock.setSessionFlag(path, "LockedHint", true);
    auto workspace = LinuxWorkspace::create({std::string(), true, false, path});
    EXPECT_EQ(frontIdentifier(*workspace), "com.apple.loginwindow");
}

}  // namespace norvalis::app::linux_workspace::workspace_test
