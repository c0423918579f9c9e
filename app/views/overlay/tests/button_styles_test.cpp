// The overlay's button styles and the blossom button: backgrounds, scales
// and hit shapes by state, driven through the harness's pointer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlay_test_support.hpp"

namespace {

using namespace overlay_test;

// The window is 100 × 60, so a button is centred on (50, 30).
constexpr Point buttonCentre{50, 30};

enum class Pointer { away, hovering, pressing };

// Moves the pointer onto the button (and presses it) and lets every
// animation that started settle.
void putPointer(OverlayHarness& harness, Pointer pointer) {
    if (pointer != Pointer::away) {
        harness.hover(buttonCentre);
    }
    if (pointer == Pointer::pressing) {
        harness.press(buttonCentre);
    }
    harness.advance(overlaySeconds(2));
}

// The rounded background the style puts behind the label.
const Node::ShapePaint* backgroundOf(const OverlayHarness& harness) {
    const auto* background = harness.tree().find([](const ViewNode& node) { return node.as<Node::Background>(); });
    return background == nullptr ? nullptr : background->children[1].as<Node::ShapePaint>();
}

struct IconCase {
    const char* name;
    bool enabled;
    bool hoveredForTesting;
    Pointer pointer;
    double opacity;
};

TEST(OverlayIconButtonStyle, BackgroundFollowsPressHoverAndTheTestingKeyOnlyWhenEnabled) {
    const IconCase cases[] = {
        {"at rest", true, false, Pointer::away, 0},
        {"hovered", true, false, Pointer::hovering, 0.08},
        {"hovered for testing", true, true, Pointer::away, 0.08},
        {"pressed", true, false, Pointer::pressing, 0.12},
        {"pressed while hovered for testing", true, true, Pointer::pressing, 0.12},
        {"disabled and hovered", false, false, Pointer::hovering, 0},
        {"disabled and hovered for testing", false, true, Pointer::away, 0},
        {"disabled and pressed", false, true, Pointer::pressing, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        OverlayKit kit;
        auto harness = kit.show([&] {
            return vstack({button(glyph("xmark", 10, norvalis::app::ports::FontWeight::semibold, Color::white()), [] {})
                               .buttonStyle(overlay::SharedRecordingOverlayIconButtonStyle{})
                               .accessibilityIdentifier("recording-overlay-dismiss")})
                .disabled(!row.enabled)
                .environmentValue<overlay::SharedRecordingOverlayIconButtonsHoveredForTestingKey>(
                    row.hoveredForTesting);
        });
        putPointer(*harness, row.pointer);
        const auto* background = backgroundOf(*harness);
        ASSERT_NE(background, nullptr);
        EXPECT_EQ(std::get<Color>(background->paint), Color::white(row.opacity));
        EXPECT_EQ(background->shape.kind, Shape::Kind::roundedRectangle);
        EXPECT_EQ(background->shape.cornerRadius, 8);
        EXPECT_EQ(harness->find("recording-overlay-dismiss")->frame, (Rect{38, 18, 24, 24}));
    }
}

TEST(OverlayIconButtonStyle, TheHitShapeIsTheRoundedSquare) {
    struct HitCase {
        const char* name;
        Point at;
        int clicks;
    };
    // The 24-point square spans 38...62 × 18...42 and its corners are rounded by 8.
    const HitCase cases[] = {
        {"the centre", {50, 30}, 1},
        {"an edge beside the glyph", {39, 30}, 1},
        {"a cut corner", {38.8, 18.8}, 0},
        {"outside", {36, 30}, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        OverlayKit kit;
        auto clicks = std::make_shared<int>(0);
        auto harness = kit.show([&] {
            return button(glyph("xmark", 10), [clicks] { ++*clicks; })
                .buttonStyle(overlay::SharedRecordingOverlayIconButtonStyle{});
        });
        harness->click(row.at);
        EXPECT_EQ(*clicks, row.clicks);
    }
}

using Appearance = overlay::SharedRecordingOverlayTextButtonStyle::Appearance;

struct TextCase {
    const char* name;
    Appearance appearance;
    bool segment;
    bool enabled;
    Pointer pointer;
    Color background;
    double scale;
};

TEST(OverlayTextButtonStyle, BackgroundAndScaleFollowAppearanceAndState) {
    const TextCase cases[] = {
        {"primary at rest", Appearance::primary, false, true, Pointer::away, Color::white(), 1},
        {"primary hovered", Appearance::primary, false, true, Pointer::hovering, Color::grey(0.88), 1},
        {"primary pressed", Appearance::primary, false, true, Pointer::pressing, Color::grey(0.78), 0.97},
        {"primary disabled", Appearance::primary, false, false, Pointer::hovering, Color::white(0.45), 1},
        {"primary disabled and pressed", Appearance::primary, false, false, Pointer::pressing, Color::white(0.45), 1},
        {"subtle at rest", Appearance::subtle, false, true, Pointer::away, Color::white(0), 1},
        {"subtle hovered", Appearance::subtle, false, true, Pointer::hovering, Color::white(0.12), 1},
        {"subtle pressed", Appearance::subtle, false, true, Pointer::pressing, Color::white(0.2), 0.97},
        {"subtle disabled", Appearance::subtle, false, false, Pointer::away, Color::clear(), 1},
        {"a pressed segment keeps its scale", Appearance::primary, true, true, Pointer::pressing, Color::grey(0.78), 1},
        {"a pressed subtle segment keeps its scale", Appearance::subtle, true, true, Pointer::pressing,
         Color::white(0.2), 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        OverlayKit kit;
        auto harness = kit.show([&] {
            return button(text("Stop", Font::system(13)).padding(EdgeInsets{4, 12, 4, 12}), [] {})
                .buttonStyle(overlay::SharedRecordingOverlayTextButtonStyle{row.appearance, row.segment})
                .disabled(!row.enabled);
        });
        putPointer(*harness, row.pointer);
        const auto* background = backgroundOf(*harness);
        ASSERT_NE(background, nullptr);
        const auto color = std::get<Color>(background->paint);
        EXPECT_NEAR(color.red, row.background.red, 1e-9);
        EXPECT_NEAR(color.green, row.background.green, 1e-9);
        EXPECT_NEAR(color.blue, row.background.blue, 1e-9);
        EXPECT_NEAR(color.opacity, row.background.opacity, 1e-9);
        EXPECT_EQ(background->shape.cornerRadius, row.segment ? 0 : 8) << "a segment has square corners";
        const auto scales = harness->tree().all<Node::Scale>();
        ASSERT_EQ(scales.size(), 1u);
        EXPECT_NEAR(scales[0]->as<Node::Scale>()->x, row.scale, 1e-9);
    }
}

TEST(OverlayTextButtonStyle, PressAndHoverAnimateWithTheirOwnTiming) {
    OverlayKit kit;
    auto harness = kit.show([] {
        return button(text("Continue", Font::system(13)), [] {})
            .buttonStyle(overlay::SharedRecordingOverlayTextButtonStyle{Appearance::primary, false});
    });
    const auto scale = [&] { return harness->tree().all<Node::Scale>()[0]->as<Node::Scale>()->x; };
    const auto grey = [&] { return std::get<Color>(backgroundOf(*harness)->paint).red; };

    // Hover: an ease-out of 0.12 s from white to grey 0.88.
    harness->hover(buttonCentre);
    const auto hoverStart = kit.clock.uptime();
    kit.clock.advance(overlaySeconds(0.06));
    harness->render();
    EXPECT_LT(grey(), 1);
    EXPECT_GT(grey(), 0.88);
    kit.clock.advance(hoverStart + overlaySeconds(0.12) - kit.clock.uptime());
    harness->render();
    EXPECT_NEAR(grey(), 0.88, 1e-12);

    // Press: a spring of 0.22 s that overshoots on its way to 0.97.
    harness->press(buttonCentre);
    double lowest = 1;
    for (int i = 0; i < 30; ++i) {
        harness->advance(overlaySeconds(1.0 / 60));
        lowest = std::min(lowest, scale());
    }
    EXPECT_LT(lowest, 0.97) << "an underdamped spring passes its target";
    harness->advance(overlaySeconds(1));
    EXPECT_NEAR(scale(), 0.97, 1e-12);
}

TEST(OverlayNotchButtonStyle, DimsTheLabelWhilePressed) {
    OverlayKit kit;
    auto harness = kit.show([] {
        return button(fill(Shape::rectangle(), Color::white()).frame(20, 20), [] {})
            .buttonStyle(overlay::SharedRecordingNotchButtonStyle{});
    });
    const auto opacity = [&] { return harness->tree().all<Node::Opacity>()[0]->as<Node::Opacity>()->value; };
    EXPECT_EQ(opacity(), 1.0);
    harness->press(buttonCentre);
    EXPECT_EQ(opacity(), 0.7);
    harness->release(buttonCentre);
    EXPECT_EQ(opacity(), 1.0);
}

struct BlossomCase {
    const char* name;
    bool reduceMotion;
    std::vector<double> pressesAt;  // seconds after the first render
    double restingRotation;
};

TEST(OverlayBlossomButton, TurnsOnceAFullTurnPerPressUnlessMotionIsReduced) {
    const BlossomCase cases[] = {
        {"one press turns once", false, {0}, 360},
        {"a press during the turn adds another turn", false, {0, 0.3}, 720},
        {"presses after the turn ended add up too", false, {0, 1}, 720},
        {"under reduced motion a press changes nothing", true, {0}, 0},
        {"under reduced motion two presses change nothing", true, {0, 0.3}, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        OverlayKit kit;
        Environment environment;
        environment.systemReduceMotion = row.reduceMotion;
        auto harness = kit.show(
            [] {
                return overlay::SharedRecordingBlossomButton{fill(Shape::circle(), Color::white()).frame(20, 20)}
                    .body();
            },
            {100, 60}, environment);
        const auto rotation = [&] { return harness->tree().all<Node::Rotation>()[0]->as<Node::Rotation>()->degrees; };
        double elapsed = 0;
        for (const double at : row.pressesAt) {
            harness->advance(overlaySeconds(at - elapsed));
            elapsed = at;
            harness->click(buttonCentre);
        }
        if (!row.reduceMotion) {
            EXPECT_TRUE(harness->host().nextFrameTime().has_value()) << "turning";
            harness->advance(overlaySeconds(0.29));
            EXPECT_GT(rotation(), row.restingRotation - 360) << "under way";
            EXPECT_LT(rotation(), row.restingRotation);
        }
        harness->advance(overlaySeconds(1));
        EXPECT_EQ(rotation(), row.restingRotation);
        EXPECT_FALSE(harness->host().nextFrameTime().has_value()) << "at rest";
    }
}

TEST(OverlayBlossomButton, IsLabelledAndShrinksWhilePressed) {
    OverlayKit kit;
    auto harness = kit.show([] {
        return overlay::SharedRecordingBlossomButton{fill(Shape::circle(), Color::white()).frame(20, 20)}.body();
    });
    ASSERT_EQ(harness->accessibility().children.size(), 1u);
    const auto& element = harness->accessibility().children[0];
    EXPECT_EQ(element.role, AccessibilityElement::Role::button);
    EXPECT_EQ(element.label, "Spin the Tavlin blossom");
    EXPECT_EQ(element.help, "Spin the Tavlin blossom");

    const auto scale = [&] { return harness->tree().all<Node::Scale>()[0]->as<Node::Scale>()->x; };
    harness->press({41, 21});  // a corner of the square outside the disc: the whole square takes hits
    harness->advance(overlaySeconds(2));
    EXPECT_NEAR(scale(), 0.78, 1e-12);
    harness->release({41, 21});
    harness->advance(overlaySeconds(2));
    EXPECT_NEAR(scale(), 1.0, 1e-12);
}

}  // namespace
