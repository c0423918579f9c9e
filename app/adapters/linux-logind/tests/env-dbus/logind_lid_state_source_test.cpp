// The lid source against the D-Bus peer's logind mock, whose Manager gets a
// `LidClosed` property from the test (the mock's template has none). The
// ACPI fallback is pointed at a fixture that always disagrees with the bus,
// so every reading shows where it came from. The polls run on a virtual
// clock; the bus is real.

#include "norvalis/app/linux_logind/logind_lid_state_source.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "lid_fixture.hpp"
#include "norvalis/app/fakes/fake_display_configuration.hpp"
#include "norvalis/app/linux_logind/logind_manager_properties.hpp"
#include "norvalis/app/recording_engine/recording_lid_observer.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using norvalis::app::linux_logind::LogindLidStateSource;
using norvalis::app::ports::LidReading;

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
        return norvalis::support::testing::eventually(
            [&] {
                std::lock_guard lock(mutex);
                return seen.size() >= count;
            },
            limit);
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
        norvalis::app::linux_logind::logind_test::AcpiLidFixture acpi;
        acpi.writeState(c.acpiState);
        norvalis::app::runtime::Runtime runtime;
        // Destroyed before the runtime: the tasks still asleep in it go with it.
        auto clock = std::make_shared<norvalis::app::testing::VirtualClock>();
        const LogindLidStateSource::Options options{acpi.root(), 2000ms, 5000ms};
        LogindLidStateSource source(runtime.io(), clock, options);
        LidChanges changes;
        auto started = source.start([&](bool closed) { changes.add(closed); });
        ASSERT_TRUE(started);
        EXPECT_EQ(started->initial, c.expected);

        // An unchanged poll reports nothing, and the disagreeing fallback is
        // not read. The bus's answer has no sign of its own: a wrong report
        // would come within the bound.
        ASSERT_TRUE(norvalis::app::linux_logind::logind_test::runOnePoll(*clock, options.pollInterval));
        EXPECT_TRUE(norvalis::support::testing::holds_for([&] { return changes.all().empty(); }, 1000ms, 10ms));

        // The change arrives with the first poll after it.
        setMockManagerFlag("LidClosed", !c.closedAtStart);
        ASSERT_TRUE(norvalis::app::linux_logind::logind_test::runOnePoll(*clock, options.pollInterval));
        ASSERT_TRUE(changes.waitFor(1, 60s)) << "not within one poll";
        EXPECT_EQ(changes.all(), std::vector<bool>{!c.closedAtStart});
        started->watch.reset();
    }
}

TEST(LogindLidStateSourceTest, ManagerFlagsReadTheBusAndAnswerNoneForAMissingProperty) {
    norvalis::app::runtime::Runtime runtime;
    norvalis::app::linux_logind::LogindManagerProperties logind(runtime.io());
    ASSERT_TRUE(logind.hasBus());
    setMockManagerFlag("LidClosed", true);
    EXPECT_EQ(logind.readFlagWaiting("LidClosed", 5000ms), std::optional<bool>(true));
    setMockManagerFlag("LidClosed", false);
    EXPECT_EQ(logind.readFlagWaiting("LidClosed", 5000ms), std::optional<bool>(false));
    EXPECT_EQ(logind.readFlagWaiting("NorvalisNoSuchFlag", 5000ms), std::nullopt);
    // Not a Boolean.
    EXPECT_EQ(logind.readFlagWaiting("IdleAction", 5000ms), std::nullopt);
}

TEST(LogindLidStateSourceTest, ALidClosedChangeReachesTheLidObserversSubscriberWithinOnePoll) {
    using norvalis::app::recording_engine::RecordingLidObservation;
    using norvalis::app::recording_engine::RecordingLidState;
    setMockManagerFlag("LidClosed", false);
    norvalis::app::linux_logind::logind_test::AcpiLidFixture acpi;
    acpi.writeState("state:      closed\n");
    norvalis::app::runtime::Runtime runtime;
    // Destroyed before the runtime: the tasks still asleep in it go with it.
    auto clock = std::make_shared<norvalis::app::testing::VirtualClock>();
    auto displays = std::make_shared<norvalis::app::fakes::FakeDisplayConfiguration>();
    displays->setTable({{1, true, true, false, 0}, {2, false, true, false, 0}});
    const LogindLidStateSource::Options options{acpi.root(), 2000ms, 5000ms};
    norvalis::app::recording_engine::RecordingLidObserver observer(
        norvalis::app::recording_engine::RecordingLidObserver::Options{
            std::make_shared<LogindLidStateSource>(runtime.io(), clock, options),
            displays,
            clock,
            runtime.blocking(),
            runtime.blocking(),
            {}});
    auto subscription = observer.subscribe();
    const auto epoch = observer.registrationEpoch();

    auto first = norvalis::app::testing::blockOn(runtime.actors(), subscription.observations.next(), 60s);
    EXPECT_EQ(first, (RecordingLidObservation{epoch, 1, RecordingLidState::open, std::nullopt}));

    // One poll's time: the lid source is the clock's only sleeper while the
    // observer waits for the lid.
    setMockManagerFlag("LidClosed", true);
    ASSERT_TRUE(norvalis::support::testing::eventually([&] {
        const auto next = clock->nextDeadline();
        return next && *next == clock->uptime() + options.pollInterval;
    }));
    clock->advance(options.pollInterval);
    auto closed = norvalis::app::testing::blockOn(runtime.actors(), subscription.observations.next(), 60s);
    EXPECT_EQ(closed, (RecordingLidObservation{epoch, 2, RecordingLidState::closed, true}));

    observer.stop();
    EXPECT_EQ(norvalis::app::testing::blockOn(runtime.actors(), subscription.observations.next(), 60s), std::nullopt);
}

}  // namespace
