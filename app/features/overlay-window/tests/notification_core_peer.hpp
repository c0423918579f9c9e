#pragma once

// The real core behind the notification coordinator, for the presenters'
// prompt tests: a recording handle opened on a signed-out core, and the
// request of every "notifications" call the coordinator made, in order.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_bridge_fixture.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/settings/shared_calendar_handle.hpp"

namespace norvalis::app::overlay_window::recording_window_test {

struct NotificationCorePeer {
    using Recording = core_bridge::velmora_norvalis_core_bridge::Recording;

    core_bridge::bridge_testing::CoreBridgeFixture fixture{
        {}, nlohmann::json::array({norvalis::ffi::testing::vexil_signed_out()})};
    std::shared_ptr<Recording> recording;
    settings::VelmoraNorvalisSharedCalendarHandle<Recording> handle;
    std::vector<nlohmann::json> sent;

    NotificationCorePeer() {
        auto options = fixture.recordingOptions();
        auto opened = Recording::open(options, *fixture.provider);
        EXPECT_TRUE(opened.has_value());
        if (opened) recording = *opened;
        handle.attach(recording);
    }
    ~NotificationCorePeer() {
        if (recording) recording->close();
    }

    meeting_detection::NorvalisCoreRequestFunction requestFunction() {
        return meeting_detection::wrappedCoreRequest("notifications",
                                                     [this](std::string_view op, nlohmann::json payload) {
                                                         sent.push_back(payload["request"]);
                                                         return handle.request(op, std::move(payload));
                                                     });
    }

    // The candidates of each "observe" request, oldest first.
    std::vector<nlohmann::json> observedCandidates() const {
        std::vector<nlohmann::json> out;
        for (const auto& request : sent) {
            if (request.value("kind", std::string()) == "observe") out.push_back(request["evidence"]["candidates"]);
        }
        return out;
    }
};

}  // namespace norvalis::app::overlay_window::recording_window_test
