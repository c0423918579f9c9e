#include <gtest/gtest.h>
#include <stdlib.h>

#include "norvalis/platform/logind_idle_sleep_inhibitor.hpp"
#include "norvalis/rt/runtime.hpp"

namespace {

TEST(LogindIdleSleepInhibitorWithoutBusTest, BeginAnswersTheEmptyTokenAndEndIsHarmless) {
    // Before the runtime's threads exist.
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/norvalis/bus", 1), 0);
    norvalis::rt::Runtime runtime;
    norvalis::platform::LogindIdleSleepInhibitor inhibitor(runtime.io());
    const auto token = inhibitor.begin("Velmora Norvalis active recording");
    EXPECT_EQ(token, norvalis::ports::IdleSleepInhibitor::emptyToken);
    inhibitor.end(token);
    inhibitor.end(42);
}

}  // namespace
