// The overlay's pause icon, play glyph, spinner and activity meter, checked
// as node trees at fixed instants of the virtual clock.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "overlay_test_support.hpp"

namespace {

using namespace overlay_test;

TEST(OverlayPauseIcon, IsTwoRoundedWhiteBarsSideBySide) {
    OverlayKit kit;
    auto harness = kit.show([] { return overlay::SharedRecordingPauseIcon{}.body(); });
    const auto bars = harness->tree().all<Node::ShapePaint>();
    ASSERT_EQ(bars.size(), 2u);
    for (const auto* bar : bars) {
        const auto* paint = bar->as<Node::ShapePaint>();
        EXPECT_EQ(bar->frame.size(), (Size{2.5, 9}));
        EXPECT_EQ(paint->shape.kind, Shape::Kind::roundedRectangle);
        EXPECT_EQ(paint->shape.cornerRadius, 0.5);
        EXPECT_TRUE(paint->shape.continuousCorners);
        EXPECT_EQ(std::get<Color>(paint->paint), Color::white());
    }
    EXPECT_EQ(bars[1]->frame.x - bars[0]->frame.maxX(), 2);
    EXPECT_EQ(bars[0]->frame.y, bars[1]->frame.y);
}

struct DesignStep {
    PathElement::Kind kind;
    Point to;
    Point control1;
    Point control2;
};

// The glyph as designed in its 20 × 20 box.
const std::vector<DesignStep>& playDesign() {
    using Kind = PathElement::Kind;
    static const std::vector<DesignStep> design = {
        {Kind::move, {6, 14.7227}, {}, {}},
        {Kind::line, {6, 5.27693}, {}, {}},
        {Kind::curve, {7.9211, 4.22235}, {6, 4.29057}, {7.08894, 3.6928}},
        {Kind::line, {15.3428, 8.94526}, {}, {}},
        {Kind::curve, {15.3428, 11.0544}, {16.1147, 9.43645}, {16.1147, 10.5632}},
        {Kind::line, {7.92109, 15.7773}, {}, {}},
        {Kind::curve, {6, 14.7227}, {7.08894, 16.3069}, {6, 15.7091}},
        {Kind::close, {}, {}, {}},
    };
    return design;
}

TEST(OverlayPlayGlyph, IsTheDesignPathStretchedToItsRectangle) {
    const Rect rects[] = {{0, 0, 20, 20}, {3, 5, 40, 30}, {-2.5, 1, 9, 13}};
    for (const auto& rect : rects) {
        SCOPED_TRACE(rect.width);
        const auto scaled = [&](Point design) {
            return Point{rect.minX() + design.x * rect.width / 20, rect.minY() + design.y * rect.height / 20};
        };
        const Path path = overlay::SharedRecordingPlayGlyph::path(rect);
        const auto& elements = path.elements();
        ASSERT_EQ(elements.size(), playDesign().size());
        for (std::size_t i = 0; i < elements.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = playDesign()[i];
            EXPECT_EQ(elements[i].kind, step.kind);
            if (step.kind == PathElement::Kind::close) {
                continue;
            }
            const auto checkPoint = [](Point actual, Point expected) {
                EXPECT_NEAR(actual.x, expected.x, 1e-9);
                EXPECT_NEAR(actual.y, expected.y, 1e-9);
            };
            checkPoint(elements[i].to, scaled(step.to));
            if (step.kind == PathElement::Kind::curve) {
                checkPoint(elements[i].control1, scaled(step.control1));
                checkPoint(elements[i].control2, scaled(step.control2));
            }
        }
    }

    // Filled through the kit, the glyph is that path in the frame it gets.
    OverlayKit kit;
    auto harness =
        kit.show([] { return fill(overlay::SharedRecordingPlayGlyph::shape(), Color::white()).frame(12, 16); });
    const auto& list = harness->displayList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, DisplayItem::Kind::fillPath);
    EXPECT_EQ(list[0].path, overlay::SharedRecordingPlayGlyph::path({44, 22, 12, 16}));
}

struct SpinnerCase {
    const char* name;
    double duration;
    double scale;
    double since2001;
    double rotation;
};

TEST(OverlaySpinner, TurnsTheArcOncePerDurationFromTheReferenceDate) {
    const SpinnerCase cases[] = {
        {"at the reference date the arc starts at the top", 1, 1, 0, -90},
        {"a quarter turn later it points right", 1.2, 1, 0.3, 0},
        {"after whole turns only the remainder counts", 1.2, 1, 1.2 * 5 + 0.6, 90},
        {"a larger ring turns the same way", 0.8, 1.5, 0.7, 225},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        OverlayKit kit;
        kit.clock.setWall(kit.clock.wall() + overlaySeconds(row.since2001));
        auto harness = kit.show([&] { return overlay::SharedRecordingSpinnerView{row.duration, row.scale}.body(); });
        const auto& tree = harness->tree();
        const auto rotations = tree.all<Node::Rotation>();
        ASSERT_EQ(rotations.size(), 1u);
        EXPECT_NEAR(rotations[0]->as<Node::Rotation>()->degrees, row.rotation, 1e-6);

        const auto rings = tree.all<Node::ShapePaint>();
        ASSERT_EQ(rings.size(), 2u);
        const auto* track = rings[0]->as<Node::ShapePaint>();
        const auto* arc = rings[1]->as<Node::ShapePaint>();
        EXPECT_EQ(std::get<Color>(track->paint), Color::white(0.3));
        EXPECT_EQ(std::get<Color>(arc->paint), Color::white());
        EXPECT_EQ(track->shape.trimTo, 1);
        EXPECT_EQ(arc->shape.trimFrom, 0);
        EXPECT_EQ(arc->shape.trimTo, 0.75);
        for (const auto* ring : rings) {
            const auto* paint = ring->as<Node::ShapePaint>();
            EXPECT_EQ(paint->kind, ShapePaintKind::stroke);
            EXPECT_EQ(paint->stroke, (StrokeStyle{2 * row.scale, LineCap::butt, LineJoin::miter, 10}));
            EXPECT_EQ(ring->frame.size(), (Size{14 * row.scale, 14 * row.scale}));
            EXPECT_EQ(ring->frame.center(), (Point{50, 30}));
        }
        EXPECT_EQ(tree.frame.size(), (Size{24, 24}));
    }
}

TEST(OverlaySpinner, NeverPauses) {
    OverlayKit kit;
    auto harness = kit.show([] { return overlay::SharedRecordingSpinnerView{1, 1}.body(); });
    harness->advance(overlaySeconds(0.5));
    EXPECT_EQ(harness->frames(), 30u);
    // The thirtieth frame came a few nanoseconds before half a second.
    EXPECT_NEAR(harness->tree().all<Node::Rotation>()[0]->as<Node::Rotation>()->degrees, 90, 1e-4);
}

// The bars of a meter shown in a frame of the given size.
struct Meter {
    std::unique_ptr<OverlayHarness> harness;

    std::vector<Rect> bars() const {
        std::vector<Rect> frames;
        for (const auto* node : harness->tree().all<Node::ShapePaint>()) {
            frames.push_back(node->frame);
        }
        return frames;
    }
    double opacity() const { return harness->tree().all<Node::Opacity>()[0]->as<Node::Opacity>()->value; }
};

Meter showMeter(OverlayKit& kit, overlay::SharedRecordingActivityBarsView view, Size frame) {
    return {kit.show([view, frame] { return view.body().frame(frame.width, frame.height); })};
}

overlay::SharedRecordingActivityBarsView meterOf(double level, std::int64_t count, double maximum,
                                                 double heightScale = 1, bool paused = false, bool fades = true) {
    overlay::SharedRecordingActivityBarsView view;
    view.activityLevel = level;
    view.isPaused = paused;
    view.maximumBarWidth = maximum;
    view.barCount = count;
    view.fadesEdges = fades;
    view.heightScale = heightScale;
    return view;
}

TEST(OverlayActivityBars, DrawsTheWaveAtTheReferenceDate) {
    OverlayKit kit;
    const auto meter = showMeter(kit, meterOf(1.0, 7, 4), {50, 24});
    const auto bars = meter.bars();
    const double heights[] = {12.76, 17.32, 18.99, 16.69, 11.90, 7.65, 6.65};
    ASSERT_EQ(bars.size(), 7u);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(bars[i].width, 4);
        EXPECT_NEAR(bars[i].height, heights[i], 0.01);
        EXPECT_DOUBLE_EQ(bars[i].midY(), 30) << "centred vertically";
        if (i > 0) {
            EXPECT_NEAR(bars[i].x - bars[i - 1].maxX(), 3.667, 0.001);
        }
    }
    EXPECT_DOUBLE_EQ(bars.front().x, 25);
    EXPECT_DOUBLE_EQ(bars.back().maxX(), 75);
}

TEST(OverlayActivityBars, SharesTheWidthOutBetweenBarsAndGaps) {
    struct WidthCase {
        const char* name;
        std::int64_t count;
        double width;
        double maximum;
        double barWidth;
        double spacing;
    };
    const WidthCase cases[] = {
        {"the notch dock's three bars", 3, 20, 3, 3, 5.5},
        {"narrower than the maximum: no gaps", 7, 10, 4, 10.0 / 7, 0},
        {"one bar has no gap and stays centred", 1, 20, 4, 4, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        OverlayKit kit;
        const auto bars = showMeter(kit, meterOf(1.0, row.count, row.maximum), {row.width, 24}).bars();
        ASSERT_EQ(bars.size(), static_cast<std::size_t>(row.count));
        const double left = 50 - row.width / 2;
        for (std::size_t i = 0; i < bars.size(); ++i) {
            EXPECT_NEAR(bars[i].width, row.barWidth, 1e-12);
            if (i > 0) {
                EXPECT_NEAR(bars[i].x - bars[i - 1].maxX(), row.spacing, 1e-12);
            }
        }
        if (row.count == 1) {
            EXPECT_NEAR(bars[0].midX(), 50, 1e-12);
        } else {
            EXPECT_NEAR(bars.front().x, left, 1e-12);
        }
    }
}

TEST(OverlayActivityBars, IdleMetersDrawDotsAndAskForNoFrames) {
    struct IdleCase {
        const char* name;
        overlay::SharedRecordingActivityBarsView view;
        double width;  // of the frame; 24 tall
        bool idle;
        double lowest;  // bar heights over a second of frames
        double highest;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double barely = 3 + 16 * std::sqrt(0.0001 / 0.075);
    const IdleCase cases[] = {
        {"a level of exactly 0.005 is idle", meterOf(0.005, 7, 4), 50, true, 4, 4},
        {"silence is idle", meterOf(0, 7, 4), 50, true, 4, 4},
        {"paused at a loud level is idle", meterOf(0.9, 7, 4, 1, true), 50, true, 4, 4},
        {"just above 0.005 moves, but no bar rises above its width", meterOf(0.0051, 7, 4), 50, false, 4, 4},
        {"just above 0.005 narrow bars stay close to 3 points", meterOf(0.0051, 3, 2), 6, false, 3, barely},
        {"a full level scaled by 0.9", meterOf(1.0, 3, 3, 0.9, false, false), 20, false, 6.52 * 0.9, 19 * 0.9},
        {"a level that is not a number draws dots", meterOf(nan, 7, 4), 50, false, 4, 4},
        {"an infinite level draws dots", meterOf(inf, 7, 4), 50, false, 4, 4},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        OverlayKit kit;
        const Size frame{row.width, 24};
        const auto meter = showMeter(kit, row.view, frame);
        EXPECT_EQ(meter.opacity(), row.idle ? 0.5 : 0.98);
        EXPECT_EQ(meter.harness->host().nextFrameTime().has_value(), !row.idle);
        double lowest = inf;
        double highest = 0;
        for (int frameIndex = 0; frameIndex < 60; ++frameIndex) {
            for (const auto& bar : meter.bars()) {
                lowest = std::min(lowest, bar.height);
                highest = std::max(highest, bar.height);
                EXPECT_GE(bar.height, bar.width) << "never below a dot";
            }
            meter.harness->advance(overlaySeconds(1.0 / 60));
        }
        EXPECT_EQ(meter.harness->frames(), row.idle ? 0u : 60u);
        EXPECT_GE(lowest, row.lowest - 1e-9);
        EXPECT_LE(highest, row.highest + 1e-9);
        if (!row.idle && row.highest > row.lowest + 1) {
            EXPECT_GT(highest - lowest, (row.highest - row.lowest) / 2) << "the wave swings";
        }
    }
}

TEST(OverlayActivityBars, FadesItsEdgesOnlyWhenAskedAndStaysOutOfAccessibility) {
    for (const bool fades : {true, false}) {
        SCOPED_TRACE(fades ? "faded" : "plain");
        OverlayKit kit;
        const auto meter = showMeter(kit, meterOf(0.5, 7, 4, 1, false, fades), {50, 24});
        const auto masks = meter.harness->tree().all<Node::Mask>();
        ASSERT_EQ(masks.size(), 1u);
        const auto& mask = masks[0]->as<Node::Mask>()->mask;
        if (fades) {
            const LinearGradient expected{
                {{Color::clear(), 0}, {Color::black(), 0.15}, {Color::black(), 0.85}, {Color::clear(), 1}}};
            EXPECT_EQ(std::get<LinearGradient>(mask), expected);
        } else {
            EXPECT_EQ(std::get<Shape>(mask).kind, Shape::Kind::rectangle);
        }
        EXPECT_EQ(masks[0]->frame, (Rect{25, 18, 50, 24}));
        EXPECT_TRUE(meter.harness->accessibility().children.empty());
    }
}

TEST(OverlayActivityBars, FadesBetweenIdleAndLiveWithTheirEaseOuts) {
    OverlayKit kit;
    overlay::SharedRecordingActivityBarsView view = meterOf(0, 7, 4);
    auto harness = kit.show([&] { return view.body().frame(50, 24); });
    const auto opacity = [&] { return harness->tree().all<Node::Opacity>()[0]->as<Node::Opacity>()->value; };
    view.activityLevel = 0.5;
    harness->render();
    const auto start = kit.clock.uptime();
    kit.clock.advance(overlaySeconds(0.07));
    harness->render();
    // Both values changed: the level's ease-out of 0.14 s, the inner one, drives the fade.
    const double halfway = opacity();
    EXPECT_GT(halfway, 0.5 + 0.48 * 0.5);
    EXPECT_LT(halfway, 0.98);
    kit.clock.advance(start + overlaySeconds(0.14) - kit.clock.uptime());
    harness->render();
    EXPECT_EQ(opacity(), 0.98);
}

}  // namespace
