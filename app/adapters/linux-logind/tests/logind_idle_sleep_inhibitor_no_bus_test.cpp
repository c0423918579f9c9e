/*
 * Checks that the inhibitor still answers its calls, with the empty token, when the system bus
 * cannot be reached.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "norvalis/app/linux_logind/logind_idle_sleep_inhibitor.hpp"
#include "norvalis/app/runtime/runtime.hpp"

namespace {

TEST(LogindIdleSleepInhibitorWithoutBusTest, BeginAnswersTheEmptyTokenAndEndIsHarmless) {
    // Before the runtime's threads exist.
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/norvalis/bus", 1), 0);
    norvalis::app::runtime::Runtime runtime;
    norvalis::app::linux_logind::LogindIdleSleepInhibitor inhibitor(runtime.io());
    const auto token = inhibitor.begin("Velmora Norvalis active recording");
    EXPECT_EQ(token, norvalis::app::ports::IdleSleepInhibitor::emptyToken);
    inhibitor.end(token);
    // A number `begin` did not hand out here: ending an unknown token must be harmless too.
    inhibitor.end(42);
}

}  // namespace
