// The overlay window on the Xvfb peer's X server, and text measured with
// the system font there.

#include <gtest/gtest.h>

#include "norvalis/app/view_kit/host.hpp"

#define WINDOW_CASE(name) X11##name
#include "window_cases.hpp"

namespace {

TEST(QtTextMeasurer, MeasuresWithTheSystemFontAtAPixelSize) {
    ASSERT_TRUE(qt_test::onX11());
    const norvalis::app::qt::QtTextMeasurer measurer;
    using norvalis::app::ports::FontWeight;
    const double at13 = measurer.width("Continue", {13, FontWeight::regular});
    const double at14 = measurer.width("Continue", {14, FontWeight::regular});
    EXPECT_GT(at13, 0);
    EXPECT_GT(at14, at13);
    EXPECT_GE(measurer.width("Continue", {13, FontWeight::bold}), at13);
    EXPECT_EQ(measurer.width("", {13, FontWeight::regular}), 0);

    // Through the view kit: a whole number of points, the measured width rounded up.
    norvalis::app::testing::VirtualClock clock;
    namespace vk = norvalis::app::view_kit;
    vk::ViewHost host([] { return vk::text("Continue", vk::Font::system(13)); }, {300, 100}, clock, measurer);
    host.render();
    const auto* text = host.tree().find([](const vk::ViewNode& node) { return node.as<vk::Node::Text>() != nullptr; });
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->frame.width, std::ceil(at13));
    EXPECT_GT(text->frame.width, 0);

    // Wrapping: a long text in a narrow box takes more lines.
    const std::string long_text = "Please ask for consent before transcribing starts";
    const double line = measurer.height("x", {13, FontWeight::regular}, vk::infinity);
    EXPECT_GT(line, 0);
    EXPECT_EQ(measurer.height(long_text, {13, FontWeight::regular}, vk::infinity), line);
    EXPECT_GE(measurer.height(long_text, {13, FontWeight::regular}, 80), 3 * line - 1e-9);
}

}  // namespace
