// The lid source with no system bus: the kernel's ACPI lid state is read
// instead, at start and on every poll.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "lid_fixture.hpp"
#include "norvalis/platform/logind_lid_state_source.hpp"
#include "norvalis/rt/runtime.hpp"
#include "norvalis/testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using norvalis::platform::LogindLidStateSource;
using norvalis::ports::LidReading;

TEST(LogindLidStateSourceWithoutBusTest, ReadsTheAcpiLidState) {
    struct Case {
        const char* name;
        const char* state;  // nullptr: no lid listed
        LidReading expected;
    };
    const Case cases[] = {
        {"open", "state:      open\n", LidReading::open},
        {"closed", "state:      closed\n", LidReading::closed},
        {"something else", "state:      unknown\n", LidReading::unknown},
        {"no lid", nullptr, LidReading::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        norvalis::logindtest::AcpiLidFixture acpi;
        if (c.state) {
            acpi.writeState(c.state);
        } else {
            std::filesystem::remove_all(acpi.root() / "LID0");
        }
        EXPECT_EQ(LogindLidStateSource::readAcpiLid(acpi.root()), c.expected);
    }
    EXPECT_EQ(LogindLidStateSource::readAcpiLid("/nonexistent/norvalis/lid"), LidReading::unknown);
}

TEST(LogindLidStateSourceWithoutBusTest, StartsFromTheAcpiStateAndReportsItsChanges) {
    // Before the runtime's threads exist.
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/norvalis/bus", 1), 0);
    norvalis::logindtest::AcpiLidFixture acpi;
    acpi.writeState("state:      closed\n");
    norvalis::rt::Runtime runtime;
    LogindLidStateSource source(runtime.io(), {acpi.root(), 50ms, 1000ms});

    std::mutex mutex;
    std::vector<bool> changes;
    auto started = source.start([&](bool closed) {
        std::lock_guard lock(mutex);
        changes.push_back(closed);
    });
    ASSERT_TRUE(started);
    EXPECT_EQ(started->initial, LidReading::closed);

    acpi.writeState("state:      open\n");
    // The bound is for a watch that never reports: on a loaded machine a
    // report can take seconds.
    auto seen = [&](std::size_t count, std::chrono::milliseconds bound = 60s) {
        return norvalis::testing::eventually(
            [&] {
                std::lock_guard lock(mutex);
                return changes.size() >= count;
            },
            bound, 10ms);
    };
    ASSERT_TRUE(seen(1));
    // An unreadable state is no change; the next reading is compared with the
    // last one known.
    std::filesystem::remove(acpi.root() / "LID0" / "state");
    std::this_thread::sleep_for(200ms);
    acpi.writeState("state:      closed\n");
    ASSERT_TRUE(seen(2));
    started->watch.reset();
    std::this_thread::sleep_for(100ms);
    acpi.writeState("state:      open\n");
    // A change within 200 ms ends the wait and fails.
    EXPECT_FALSE(seen(3, 200ms)) << "no change after the watch ended";
    std::lock_guard lock(mutex);
    EXPECT_EQ(changes, (std::vector<bool>{false, true})) << "no change after the watch ended";
}

}  // namespace
