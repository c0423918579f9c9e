/*
 * Checks, through command line D-Bus tools, how the mocked login service on the system bus
 * behaves. One test adds a session and looks it up in the session list; the other makes the mock
 * emit a sleep signal and watches a monitor process receive it. Both need the mock to be on the
 * bus before they start.
 */
#include <signal.h>

#include "peer_test_support.hpp"

namespace {

using peer_test::PeerTest;
using namespace std::chrono_literals;

using DbusPeer = PeerTest;

const char* const kLogind = "--dest=org.freedesktop.login1";
const char* const kManagerPath = "/org/freedesktop/login1";

TEST_F(DbusPeer, TheLogindMockAnswersListSessions) {
    const auto empty = run("/usr/bin/dbus-send", {"--system", "--print-reply", kLogind, kManagerPath,
                                                  "org.freedesktop.login1.Manager.ListSessions"});
    ASSERT_TRUE(empty.succeeded()) << empty.err;
    // Checks that an array came back, not that it is empty.
    EXPECT_NE(empty.out.find("array ["), std::string::npos) << empty.out;

    const auto added = run("/usr/bin/dbus-send",
                           {"--system", "--print-reply", kLogind, kManagerPath, "org.freedesktop.DBus.Mock.AddSession",
                            "string:c7", "string:seat0", "uint32:1000", "string:norvalis-tester", "boolean:true"});
    ASSERT_TRUE(added.succeeded()) << added.err;

    const auto listed = run("/usr/bin/dbus-send", {"--system", "--print-reply", kLogind, kManagerPath,
                                                   "org.freedesktop.login1.Manager.ListSessions"});
    ASSERT_TRUE(listed.succeeded()) << listed.err;
    EXPECT_NE(listed.out.find("\"c7\""), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\"norvalis-tester\""), std::string::npos) << listed.out;
}

TEST_F(DbusPeer, AnEmittedPrepareForSleepReachesAMonitor) {
    auto monitor =
        start("/usr/bin/dbus-monitor",
              {"--system", "type='signal',interface='org.freedesktop.login1.Manager',member='PrepareForSleep'"});
    ASSERT_TRUE(monitor.process);
    // The mock emits on request; repeat until the monitor (whose
    // subscription takes a moment) has seen one.
    const std::string emit =
        "import dbus\n"
        "bus = dbus.SystemBus()\n"
        "manager = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')\n"
        "manager.EmitSignal('org.freedesktop.login1.Manager', 'PrepareForSleep', 'b', [True],\n"
        "                   dbus_interface='org.freedesktop.DBus.Mock')\n";
    bool seen = false;
    // At most 20 tries of 500 ms, about 10 s of waiting besides the time the emitter itself takes;
    // the loop ends at the first signal seen.
    for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
        const auto emitted = run("/usr/bin/python3", {"-c", emit});
        ASSERT_TRUE(emitted.succeeded()) << emitted.err;
        seen = monitor.out->waitForText("member=PrepareForSleep", 500ms);
    }
    EXPECT_TRUE(seen) << monitor.out->text();
    // The signal's argument is printed after its header line, so it may arrive in a later read.
    EXPECT_TRUE(monitor.out->waitForText("boolean true", 60s)) << monitor.out->text();

    // dbus-monitor runs until it is stopped, so it is signalled before its end is collected.
    monitor.process->signal(SIGTERM);
    const auto ended = finish(monitor);
    EXPECT_TRUE(ended.termination.has_value());
}

}  // namespace
