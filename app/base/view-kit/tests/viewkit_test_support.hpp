/*
 * Puts a view tree under a test's control: `Kit` owns the clock and the measurer, and its `show`
 * hands them to a new harness together with the function that builds the root. A test then moves
 * the kit's clock or the harness and reads frames back by identifier. The kit must outlive each
 * harness it made.
 */
#pragma once

// What the kit's tests share: a virtual clock, the fixed-advance measurer
// and a harness over them.

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_text_measurer.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/app/view_kit/glyphs.hpp"
#include "norvalis/app/view_kit/harness.hpp"

namespace norvalis::app::view_kit {

// Declared in the namespace of `Rect`, where GoogleTest finds it by argument-dependent lookup, so
// failures print the numbers.
inline void PrintTo(const Rect& rect, std::ostream* out) {
    *out << "{" << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height << "}";
}

inline void PrintTo(const Size& size, std::ostream* out) { *out << "{" << size.width << ", " << size.height << "}"; }

}  // namespace norvalis::app::view_kit

namespace viewkit_test {

using namespace norvalis::app::view_kit;
using Harness = ViewHarness<norvalis::app::testing::VirtualClock>;

// 2001-01-01 00:00:00 UTC, the timeline's reference date.
inline norvalis::app::testing::VirtualClock::Readings atReferenceDate() {
    norvalis::app::testing::VirtualClock::Readings readings;
    readings.wall = std::chrono::sys_days{std::chrono::year{2001} / 1 / 1};
    return readings;
}

struct Kit {
    norvalis::app::testing::VirtualClock clock{nullptr, atReferenceDate()};
    norvalis::app::fakes::FixedAdvanceTextMeasurer measurer;

    std::unique_ptr<Harness> show(std::function<Node()> root, Size size = {100, 50}, Environment environment = {}) {
        return std::make_unique<Harness>(clock, measurer, std::move(root), size, std::move(environment));
    }
};

// A plain box of a fixed size, named for `find`.
inline Node box(const std::string& name, double width, double height, Color color = Color::white()) {
    return fill(Shape::rectangle(), color).frame(width, height).accessibilityIdentifier(name);
}

// A missing identifier fails the test without stopping it; the negative size returned then matches
// no real frame.
inline Rect frameOf(const Harness& harness, const std::string& identifier) {
    const auto* node = harness.find(identifier);
    EXPECT_NE(node, nullptr) << identifier;
    return node == nullptr ? Rect{-1, -1, -1, -1} : node->frame;
}

// The cast cuts off fractions of a nanosecond: 1.0 / 60 becomes 16666666 ns.
inline std::chrono::nanoseconds seconds(double value) {
    return std::chrono::nanoseconds(static_cast<long long>(value * 1e9));
}

}  // namespace viewkit_test
