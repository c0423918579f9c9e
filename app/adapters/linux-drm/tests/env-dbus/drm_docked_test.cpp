// The Docked fallback against the D-Bus peer's logind mock, whose Manager
// gets a `Docked` property from the test (the mock's template has none).

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "norvalis/app/linux_drm/drm_display_configuration.hpp"
#include "norvalis/app/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using norvalis::app::linux_drm::DrmDisplayConfiguration;
using norvalis::app::ports::OnlineDisplay;

// Adds the property to the mock's Manager the first time, sets it after.
void setMockDocked(bool value) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_system(&bus), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                               "AddProperty", &error, nullptr, "ssv", "org.freedesktop.login1.Manager", "Docked", "b",
                               value ? 1 : 0);
    if (r < 0) {
        sd_bus_error_free(&error);
        r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.DBus.Properties", "Set", &error, nullptr, "ssv",
                               "org.freedesktop.login1.Manager", "Docked", "b", value ? 1 : 0);
    }
    EXPECT_GE(r, 0) << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
}

TEST(DrmDockedTest, AnUnreadableConnectorListAsksLogindWhetherTheMachineIsDocked) {
    norvalis::app::runtime::Runtime runtime;
    auto logind = std::make_shared<norvalis::app::linux_logind::LogindManagerProperties>(runtime.io());
    ASSERT_TRUE(logind->hasBus());
    DrmDisplayConfiguration displays("/nonexistent/norvalis/class-drm",
                                     DrmDisplayConfiguration::logindDocked(logind, 5000ms));
    setMockDocked(true);
    EXPECT_EQ(displays.onlineDisplays(32), (std::vector<OnlineDisplay>{{1, false, true, false, 0}}));
    setMockDocked(false);
    EXPECT_EQ(displays.onlineDisplays(32), std::vector<OnlineDisplay>{});
}

}  // namespace
