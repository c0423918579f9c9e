#pragma once

// What the overlay's tests share: a virtual clock at the timeline's
// reference date, the fixed-advance measurer and a harness over them.

#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "norvalis/app/overlay_controls.hpp"
#include "norvalis/fakes/fake_text_measurer.hpp"
#include "norvalis/testing/virtual_clock.hpp"
#include "norvalis/viewkit/harness.hpp"

namespace overlay_test {

using namespace norvalis::app;
using namespace norvalis::app::viewkit;
using OverlayHarness = ViewHarness<norvalis::testing::VirtualClock>;

struct OverlayKit {
    static norvalis::testing::VirtualClock::Readings start() {
        norvalis::testing::VirtualClock::Readings readings;
        readings.wall = std::chrono::sys_days{std::chrono::year{2001} / 1 / 1};
        return readings;
    }

    norvalis::testing::VirtualClock clock{nullptr, start()};
    norvalis::fakes::FixedAdvanceTextMeasurer measurer;

    std::unique_ptr<OverlayHarness> show(std::function<Node()> root, Size size = {100, 60},
                                         Environment environment = {}) {
        return std::make_unique<OverlayHarness>(clock, measurer, std::move(root), size, std::move(environment));
    }
};

inline std::chrono::nanoseconds overlaySeconds(double value) {
    return std::chrono::nanoseconds(static_cast<long long>(value * 1e9));
}

}  // namespace overlay_test
