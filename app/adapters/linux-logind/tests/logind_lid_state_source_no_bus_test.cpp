// The lid source with no system bus: the kernel's ACPI lid state is read
// instead, at start and on every poll. The polls run on a virtual clock.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "lid_fixture.hpp"
#include "norvalis/app/linux_logind/logind_lid_state_source.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using norvalis::app::linux_logind::LogindLidStateSource;
using norvalis::app::ports::LidReading;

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
        norvalis::app::linux_logind::logind_test::AcpiLidFixture acpi;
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
    norvalis::app::linux_logind::logind_test::AcpiLidFixture acpi;
    acpi.writeState("state:      closed\n");
    norvalis::app::runtime::Runtime runtime;
    // Destroyed before the runtime: the tasks still asleep in it go with it.
    auto clock = std::make_shared<norvalis::app::testing::VirtualClock>();
    const LogindLidStateSource::Options options{acpi.root(), 2000ms, 1000ms};
    LogindLidStateSource source(runtime.io(), clock, options);

    std::mutex mutex;
    std::vector<bool> changes;
    auto started = source.start([&](bool closed) {
        std::lock_guard lock(mutex);
        changes.push_back(closed);
    });
    ASSERT_TRUE(started);
    EXPECT_EQ(started->initial, LidReading::closed);
    auto seen = [&] {
        std::lock_guard lock(mutex);
        return changes;
    };

    acpi.writeState("state:      open\n");
    ASSERT_TRUE(norvalis::app::linux_logind::logind_test::runOnePoll(*clock, options.pollInterval));
    EXPECT_EQ(seen(), (std::vector<bool>{false}));
    // An unreadable state is no change; the next reading is compared with the
    // last one known.
    std::filesystem::remove(acpi.root() / "LID0" / "state");
    ASSERT_TRUE(norvalis::app::linux_logind::logind_test::runOnePoll(*clock, options.pollInterval));
    EXPECT_EQ(seen(), (std::vector<bool>{false}));
    acpi.writeState("state:      closed\n");
    ASSERT_TRUE(norvalis::app::linux_logind::logind_test::runOnePoll(*clock, options.pollInterval));
    EXPECT_EQ(seen(), (std::vector<bool>{false, true}));

    // The watch's end stops the polling: it leaves the clock, and a poll's
    // time passing afterwards reads nothing.
    started->watch.reset();
    ASSERT_TRUE(norvalis::support::testing::eventually([&] { return clock->sleeperCount() == 0; }));
    acpi.writeState("state:      open\n");
    clock->advance(options.pollInterval);
    EXPECT_EQ(seen(), (std::vector<bool>{false, true})) << "no change after the watch ended";
}

}  // namespace
