// The DRM display table over fixture sysfs trees, and the awake-external
// display answer the lid observer draws from it.

#include "norvalis/app/linux_drm/drm_display_configuration.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display_configuration_printing.hpp"
#include "norvalis/app/recording_engine/recording_lid_observer.hpp"
#include "sysfs_fixture.hpp"

namespace {

using norvalis::app::linux_drm::DrmDisplayConfiguration;
using norvalis::app::ports::OnlineDisplay;

std::optional<bool> awakeExternal(const std::shared_ptr<DrmDisplayConfiguration>& displays) {
    return norvalis::app::recording_engine::RecordingExternalDisplayReader(displays).hasAwakeExternalDisplay();
}

TEST(DrmDisplayConfigurationTest, ListsConnectedConnectorsWithTheirKindStateAndPower) {
    // A laptop panel on, a television plugged in but powered down, an empty port.
    norvalis::app::linux_drm::drm_test::DrmSysfsFixture sysfs;
    sysfs.addConnector("card0-eDP-1", "connected", "enabled", "On");
    sysfs.addConnector("card0-HDMI-A-1", "connected", "enabled", "Off");
    sysfs.addConnector("card0-DP-1", "disconnected", "disabled", "Off");
    auto displays = std::make_shared<DrmDisplayConfiguration>(sysfs.root());

    // Identifiers follow the connector names: DP-1, HDMI-A-1, eDP-1.
    const std::vector<OnlineDisplay> expected{{2, false, true, true, 0}, {3, true, true, false, 0}};
    EXPECT_EQ(displays->onlineDisplays(32), expected);
    EXPECT_EQ(awakeExternal(displays), false);
}

TEST(DrmDisplayConfigurationTest, ReadsEachConnectorsAttributes) {
    struct Case {
        const char* name;
        const char* connector;
        const char* status;
        const char* enabled;
        const char* dpms;
        std::optional<OnlineDisplay> expected;  // none: not online
        std::optional<bool> awakeExternal;
    };
    const Case cases[] = {
        {"external on", "card1-HDMI-A-2", "connected", "enabled", "On", OnlineDisplay{1, false, true, false, 0}, true},
        {"LVDS panel", "card0-LVDS-1", "connected", "enabled", "On", OnlineDisplay{1, true, true, false, 0}, false},
        {"DSI panel", "card0-DSI-1", "connected", "enabled", "On", OnlineDisplay{1, true, true, false, 0}, false},
        {"standby", "card0-DP-3", "connected", "enabled", "Standby", OnlineDisplay{1, false, true, true, 0}, false},
        {"no dpms file", "card0-DP-3", "connected", "enabled", "", OnlineDisplay{1, false, true, true, 0}, false},
        {"not driven", "card0-DP-3", "connected", "disabled", "On", OnlineDisplay{1, false, false, false, 0}, false},
        {"status unknown", "card0-Writeback-1", "unknown", "disabled", "On", std::nullopt, false},
        {"no status file", "card0-DP-3", "", "enabled", "On", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        norvalis::app::linux_drm::drm_test::DrmSysfsFixture sysfs;
        sysfs.addConnector(c.connector, c.status, c.enabled, c.dpms);
        auto displays = std::make_shared<DrmDisplayConfiguration>(sysfs.root());
        std::vector<OnlineDisplay> expected;
        if (c.expected) expected.push_back(*c.expected);
        EXPECT_EQ(displays->onlineDisplays(32), expected);
        EXPECT_EQ(awakeExternal(displays), c.awakeExternal);
    }
}

TEST(DrmDisplayConfigurationTest, ThirtyTwoConnectedDisplaysAreTooManyToTell) {
    norvalis::app::linux_drm::drm_test::DrmSysfsFixture sysfs;
    for (int index = 1; index <= 40; ++index) {
        sysfs.addConnector("card0-DP-" + std::to_string(index), "connected", "disabled", "Off");
    }
    auto displays = std::make_shared<DrmDisplayConfiguration>(sysfs.root());
    const auto listed = displays->onlineDisplays(32);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 32u);
    EXPECT_EQ(awakeExternal(displays), std::nullopt);
}

TEST(DrmDisplayConfigurationTest, AnUnreadableListFallsBackToDocked) {
    struct Case {
        const char* name;
        bool withReader;
        std::optional<bool> docked;
        std::optional<std::vector<OnlineDisplay>> expected;
        std::optional<bool> awakeExternal;
    };
    const std::vector<Case> cases{
        {"docked", true, true, std::vector<OnlineDisplay>{{1, false, true, false, 0}}, true},
        {"not docked", true, false, std::vector<OnlineDisplay>{}, false},
        {"logind silent", true, std::nullopt, std::nullopt, std::nullopt},
        {"no reader", false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        DrmDisplayConfiguration::DockedReader reader;
        if (c.withReader) {
            reader = [&asked, docked = c.docked] {
                ++asked;
                return docked;
            };
        }
        auto displays = std::make_shared<DrmDisplayConfiguration>("/nonexistent/norvalis/class-drm", reader);
        EXPECT_EQ(displays->onlineDisplays(32), c.expected);
        EXPECT_EQ(awakeExternal(displays), c.awakeExternal);
        EXPECT_EQ(asked, c.withReader ? 2 : 0);
    }

    // A readable list never asks.
    norvalis::app::linux_drm::drm_test::DrmSysfsFixture sysfs;
    int asked = 0;
    DrmDisplayConfiguration displays(sysfs.root(), [&asked] {
        ++asked;
        return std::optional<bool>(true);
    });
    EXPECT_EQ(displays.onlineDisplays(32), std::vector<OnlineDisplay>{});
    EXPECT_EQ(asked, 0);
}

}  // namespace
