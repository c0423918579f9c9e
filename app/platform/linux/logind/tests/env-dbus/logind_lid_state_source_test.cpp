// The lid source against the D-Bus peer's logind mock, whose Manager gets a
// `LidClosed` property from the test (the mock's template has none). The
// ACPI fallback is pointed at a fixture that always disagrees with the bus,
// so every reading shows where it came from.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lid_fixture.hpp"
#include "norvalis/platform/logind_lid_state_source.hpp"
#include "norvalis/platform/logind_manager_properties.hpp"
#include "norvalis/rt/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using norvalis::platform::LogindLidStateSource;
using norvalis::ports::LidReading;

// Adds the property to the mock's Manager the first time, sets it after.
void setMockManagerFlag(const char* name, bool value) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_system(&bus), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                               "AddProperty", &error, nullptr, "ssv", "org.freedesktop.login1.Manager", name, "b",
                               value ? 1 : 0);
    if (r < 0) {
        sd_bus_error_free(&error);
        r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.DBus.Properties", "Set", &error, nullptr, "ssv",
                               "org.freedesktop.login1.Manager", name, "b", value ? 1 : 0);
    }
    EXPECT_GE(r, 0) << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
}

struct LidChanges {
    std::mutex mutex;
    std::vector<bool> seen;

    void add(bool closed) {
        std::lock_guard lock(mutex);
        seen.push_back(closed);
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex);
                if (seen.size() >= count) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::vector<bool> all() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

TEST(LogindLidStateSourceTest, ReadsLidClosedFromLogindAndReportsAChangeWithinOnePoll) {
    struct Case {
        bool closedAtStart;
        LidReading expected;
        const char* acpiState;  // the opposite of the bus
    };
    const Case cases[] = {
        {false, LidReading::open, "state:      closed\n"},
        {true, LidReading::closed, "state:      open\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closedAtStart);
        setMockManagerFlag("LidClosed", c.closedAtStart);
        norvalis::logindtest::AcpiLidFixture acpi;
        acpi.writeState(c.acpiState);
        norvalis::rt::Runtime runtime;
        // The production interval: the change must arrive within one poll.
        LogindLidStateSource source(runtime.io(), {acpi.root(), 2000ms, 5000ms});
        LidChanges changes;
        auto started = source.start([&](bool closed) { changes.add(closed); });
        ASSERT_TRUE(started);
        EXPECT_EQ(started->initial, c.expected);

        // Unchanged polls report nothing, and the disagreeing fallback is not read.
        std::this_thread::sleep_for(2500ms);
        EXPECT_TRUE(changes.all().empty());

        setMockManagerFlag("LidClosed", !c.closedAtStart);
        const auto changed = std::chrono::steady_clock::now();
        ASSERT_TRUE(changes.waitFor(1, 6000ms));
        EXPECT_LE(std::chrono::steady_clock::now() - changed, 2000ms + 2000ms) << "more than one poll";
        EXPECT_EQ(changes.all(), std::vector<bool>{!c.closedAtStart});
        started->watch.reset();
    }
}

TEST(LogindLidStateSourceTest, ManagerFlagsReadTheBusAndAnswerNoneForAMissingProperty) {
    norvalis::rt::Runtime runtime;
    norvalis::platform::LogindManagerProperties logind(runtime.io());
    ASSERT_TRUE(logind.hasBus());
    setMockManagerFlag("LidClosed", true);
    EXPECT_EQ(logind.readFlagWaiting("LidClosed", 5000ms), std::optional<bool>(true));
    setMockManagerFlag("LidClosed", false);
    EXPECT_EQ(logind.readFlagWaiting("LidClosed", 5000ms), std::optional<bool>(false));
    EXPECT_EQ(logind.readFlagWaiting("NorvalisNoSuchFlag", 5000ms), std::nullopt);
    // Not a Boolean.
    EXPECT_EQ(logind.readFlagWaiting("IdleAction", 5000ms), std::nullopt);
}

}  // namespace
