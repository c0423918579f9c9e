#pragma once

// What the overlay's tests share: a virtual clock at the timeline's
// reference date, the fixed-advance measurer and a harness over them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_text_measurer.hpp"
#include "norvalis/app/overlay/overlay_controls.hpp"
#include "norvalis/app/overlay/overlay_view.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/app/view_kit/harness.hpp"

namespace overlay_test {

using namespace norvalis::app;
using namespace norvalis::app::overlay;
using namespace norvalis::app::view_kit;
using OverlayHarness = ViewHarness<norvalis::app::testing::VirtualClock>;

struct OverlayKit {
    static norvalis::app::testing::VirtualClock::Readings start() {
        norvalis::app::testing::VirtualClock::Readings readings;
        readings.wall = std::chrono::sys_days{std::chrono::year{2001} / 1 / 1};
        return readings;
    }

    norvalis::app::testing::VirtualClock clock{nullptr, start()};
    norvalis::app::fakes::FixedAdvanceTextMeasurer measurer;

    std::unique_ptr<OverlayHarness> show(std::function<Node()> root, Size size = {100, 60},
                                         Environment environment = {}) {
        return std::make_unique<OverlayHarness>(clock, measurer, std::move(root), size, std::move(environment));
    }
};

inline std::chrono::nanoseconds overlaySeconds(double value) {
    return std::chrono::nanoseconds(static_cast<long long>(value * 1e9));
}

// The opaque white fill of the consent countdown button, whose width shows
// the time left; null when no countdown button is drawn.
inline const ViewNode* consentCountdownFill(const OverlayHarness& harness) {
    const auto* button = harness.find("recording-overlay-confirm-consent");
    if (button == nullptr) {
        return nullptr;
    }
    return button->find([](const ViewNode& node) {
        const auto* paint = node.as<Node::ShapePaint>();
        return paint != nullptr && std::holds_alternative<Color>(paint->paint) &&
               std::get<Color>(paint->paint) == Color::white();
    });
}

inline double consentCountdownFillWidth(const OverlayHarness& harness) {
    const auto* fill = consentCountdownFill(harness);
    return fill == nullptr ? -1 : fill->frame.width;
}

// Makes every action of `view` append its name to `calls` ("confirm 42" and
// "cancel 42" for the consent attempt 42).
inline void recordOverlayActions(overlay::SharedRecordingOverlayView& view, std::vector<std::string>& calls) {
    const auto record = [&calls](std::string call) { return [&calls, call] { calls.push_back(call); }; };
    view.onPauseOrResume = record("pauseOrResume");
    view.onStop = record("stop");
    view.onDismissAttention = record("dismissAttention");
    view.onDismissActivityWarning = record("dismissActivityWarning");
    view.onContinueRecording = record("continueRecording");
    view.onConfirmConsent = [&calls](std::uint64_t id) { calls.push_back("confirm " + std::to_string(id)); };
    view.onCancelConsent = [&calls](std::uint64_t id) { calls.push_back("cancel " + std::to_string(id)); };
}

}  // namespace overlay_test
