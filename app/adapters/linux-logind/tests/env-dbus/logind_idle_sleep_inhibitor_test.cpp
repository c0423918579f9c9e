// The inhibitor against the D-Bus peer's logind mock, which lists every
// inhibitor it handed out and drops one when its descriptor is closed.

#include "norvalis/app/linux_logind/logind_idle_sleep_inhibitor.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// The text fields of one row of the mock's answer. The uid and pid are left out, so whole lists
// can be compared with fixed expected values.
struct ListedInhibitor {
    std::string what, who, why, mode;
    friend bool operator==(const ListedInhibitor&, const ListedInhibitor&) = default;
};

// Lets GoogleTest print the entries when a comparison fails.
std::ostream& operator<<(std::ostream& out, const ListedInhibitor& i) {
    return out << "(" << i.what << ", " << i.who << ", " << i.why << ", " << i.mode << ")";
}

// Asks the mock directly, on a connection of the test's own.
std::vector<ListedInhibitor> listInhibitors() {
    sd_bus* bus = nullptr;
    std::vector<ListedInhibitor> listed;
    // A failed open or call also gives an empty list, so it is the checks for a listed entry that
    // show the bus answered.
    if (sd_bus_open_system(&bus) < 0) return listed;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", &error, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        const char *what, *who, *why, *mode;
        std::uint32_t uid, pid;
        // The four pointers lead into the reply's memory; `push_back` copies them into strings
        // before the reply is released.
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
            listed.push_back({what, who, why, mode});
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return listed;
}

// The shared ceiling only ends a hung bus.
bool eventually(const std::function<bool()>& condition) {
    return norvalis::support::testing::eventually(condition, 60s, 50ms);
}

TEST(LogindIdleSleepInhibitorTest, InhibitsIdleWithTheFourWordsUntilTheDescriptorIsClosed) {
    norvalis::app::runtime::Runtime runtime;
    norvalis::app::linux_logind::LogindIdleSleepInhibitor inhibitor(runtime.io());
    // Starting from none lets the later checks compare the whole list, not search it for one
    // entry.
    ASSERT_TRUE(listInhibitors().empty());

    const auto token = inhibitor.begin("Velmora Norvalis active recording");
    EXPECT_NE(token, norvalis::app::ports::IdleSleepInhibitor::emptyToken);
    // The reason is the text given to `begin`; the other three words come from the inhibitor
    // itself.
    const std::vector<ListedInhibitor> expected{
        {"idle", "Velmora Norvalis", "Velmora Norvalis active recording", "block"}};
    EXPECT_TRUE(eventually([&] { return listInhibitors() == expected; })) << "listed: " << listInhibitors().size();
    // Held while the recording runs.
    EXPECT_TRUE(norvalis::support::testing::holds_for([&] { return listInhibitors() == expected; }, 200ms));
    // Repeats the check as a comparison, which prints both lists if they differ.
    EXPECT_EQ(listInhibitors(), expected);

    inhibitor.end(token);
    EXPECT_TRUE(eventually([] { return listInhibitors().empty(); })) << "the descriptor was not closed";
}

TEST(LogindIdleSleepInhibitorTest, AnEndBeforeTheAnswerClosesTheDescriptorAsItArrives) {
    norvalis::app::runtime::Runtime runtime;
    {
        // The inner scope destroys the inhibitor while the runtime still runs, so the last check
        // sees the effect of its destructor and not of the runtime's end.
        norvalis::app::linux_logind::LogindIdleSleepInhibitor inhibitor(runtime.io());
        // Ended at once, without waiting for the bus to list it. Of the two begun here only the
        // second may stay, so the count must come down to one.
        inhibitor.end(inhibitor.begin("Velmora Norvalis active recording"));
        // And one still held when the inhibitor goes.
        inhibitor.begin("Velmora Norvalis active recording");
        EXPECT_TRUE(eventually([] { return listInhibitors().size() == 1; }));
    }
    EXPECT_TRUE(eventually([] { return listInhibitors().empty(); }));
}

}  // namespace
