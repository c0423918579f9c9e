// The notch outline, the docking shape and pull view, the docked row of
// controls, the resume button and the content fade of a docking move,
// checked as paths and node trees on the virtual clock.

#include "norvalis/app/overlay/notch_docking.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "overlay_test_support.hpp"

namespace {

using namespace overlay_test;
using Kind = PathElement::Kind;

// Checks the drawn side of docking, from the bare outline up to live node trees. The path tests
// compare notchOutline with paths built by hand, and the shape and pull view are handed a lambda
// that records the progress they ask for. The row tests keep their inputs in a DockedRow, show it
// through a harness, change the state and render again. Time moves through advance(), so a check
// made in the middle of an animation sits at a fixed instant. View lambdas read locals by
// reference, so those locals are declared before the harness that keeps calling them.
constexpr double notchNaN = std::numeric_limits<double>::quiet_NaN();

// The element count is asserted first because the loop indexes the actual path by the expected
// size. A failed assertion leaves this helper but not the test that called it.
void expectPathNear(const Path& actual, const std::vector<PathElement>& expected, double tolerance) {
    ASSERT_EQ(actual.elements().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& a = actual.elements()[i];
        const auto& e = expected[i];
        EXPECT_EQ(a.kind, e.kind);
        // A close element carries no meaningful points, so comparing its kind is enough.
        if (e.kind == Kind::close) {
            continue;
        }
        EXPECT_NEAR(a.to.x, e.to.x, tolerance);
        EXPECT_NEAR(a.to.y, e.to.y, tolerance);
        // Control points count for curves alone; notchMove and notchLine leave them at zero.
        if (e.kind == Kind::curve) {
            EXPECT_NEAR(a.control1.x, e.control1.x, tolerance);
            EXPECT_NEAR(a.control1.y, e.control1.y, tolerance);
            EXPECT_NEAR(a.control2.x, e.control2.x, tolerance);
            EXPECT_NEAR(a.control2.y, e.control2.y, tolerance);
        }
    }
}

PathElement notchMove(Point to) { return {Kind::move, to, {}, {}}; }
PathElement notchLine(Point to) { return {Kind::line, to, {}, {}}; }
// The end point comes first and the two control points after it, in drawing order. Swapping them
// still compiles, since all three are a Point.
PathElement notchCurve(Point to, Point c1, Point c2) { return {Kind::curve, to, c1, c2}; }
PathElement notchClose() { return {Kind::close, {}, {}, {}}; }

// A capsule of radius r whose corners are quarter circles drawn with the
// usual control factor, starting on the top edge and going clockwise.
std::vector<PathElement> capsuleOf(Rect rect) {
    // The shorter side sets the radius, so a 200 × 32 band gets r = 16 and a straight top edge 168
    // long.
    const double r = std::min(rect.width, rect.height) / 2;
    const double c = r * 0.5522847498;
    const double l = rect.minX(), t = rect.minY(), rt = rect.maxX(), b = rect.maxY();
    // Always ten elements: in a square the straight edges shrink to zero length but are still
    // listed, so the count matches what notchOutline emits for any proportions.
    return {notchMove({l + r, t}),
            notchLine({rt - r, t}),
            notchCurve({rt, t + r}, {rt - r + c, t}, {rt, t + r - c}),
            notchLine({rt, b - r}),
            notchCurve({rt - r, b}, {rt, b - r + c}, {rt - r + c, b}),
            notchLine({l + r, b}),
            notchCurve({l, b - r}, {l + r - c, b}, {l, b - r + c}),
            notchLine({l, t + r}),
            notchCurve({l + r, t}, {l, t + r - c}, {l + r - c, t}),
            notchClose()};
}

// Shoulders are 3 points and bottom corners 8, both with control points two thirds of the way
// along. The corner that starts at y = 24 has its first control at 24 + 8 × 2/3 = 29.333. The
// expected values are rounded to three decimals, hence the tolerance of 1e-3.
TEST(NotchOutline, FullNotchOfA200By32RectangleIsExactlyTheNotchShape) {
    expectPathNear(notchOutline({0, 0, 200, 32}, 1),
                   {notchMove({0, 0}), notchLine({200, 0}), notchCurve({197, 3}, {198, 0}, {197, 1}),
                    notchLine({197, 24}), notchCurve({189, 32}, {197, 29.333}, {194.333, 32}), notchLine({11, 32}),
                    notchCurve({3, 24}, {5.667, 32}, {3, 29.333}), notchLine({3, 3}),
                    notchCurve({0, 0}, {3, 1}, {2, 0}), notchClose()},
                   1e-3);
}

// The band is offset to (10, 20) so that an outline ignoring the rectangle's origin would fail
// here, which the tests drawn at zero cannot show.
TEST(NotchOutline, NoNotchIsACapsuleAndProgressOutsideTheRangeDrawsAsTheNearestEnd) {
    const Rect band{10, 20, 200, 32};
    expectPathNear(notchOutline(band, 0), capsuleOf(band), 1e-9);

    struct Case {
        double progress;
        double drawnAs;
    };
    // NaN fails every ordered comparison, so a plain clamp could let it through into the
    // coordinates. It has to draw as the capsule, whatever its sign, while positive infinity draws
    // as the full notch.
    const Case cases[] = {
        {-0.5, 0}, {notchNaN, 0}, {-notchNaN, 0}, {2, 1}, {std::numeric_limits<double>::infinity(), 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        EXPECT_EQ(notchOutline(band, c.progress), notchOutline(band, c.drawnAs));
        // The shape wrapper must give the same path as the free function, including for progress
        // values outside 0 to 1.
        EXPECT_EQ(overlay::SharedRecordingNotchShape{c.progress}.shape().path(band), notchOutline(band, c.drawnAs));
    }
}

TEST(NotchOutline, ASquareWithoutNotchIsACircle) {
    const Rect square{5, 7, 40, 40};
    const Path path = notchOutline(square, 0);
    expectPathNear(path, capsuleOf(square), 1e-9);
    // The square's centre is (5 + 20, 7 + 20) = (25, 27) and its radius 20. Cubic quarter arcs
    // stray from a true circle by a few thousandths of a point at this size, well within 0.02.
    for (const auto& polygon : path.flattened(32)) {
        for (const auto& point : polygon) {
            EXPECT_NEAR(std::hypot(point.x - 25, point.y - 27), 20, 0.02);
        }
    }
}

// Top points are the averages of the capsule's and the notch's points: the right shoulder ends
// midway between (200, 16) and (197, 3), at (198.5, 9.5). The bottom corners instead blend radius
// and control factor separately and then multiply them.
TEST(NotchOutline, HalfwayBlendsCornersAndShoulders) {
    // t = 0.5 on 200 × 32: r 16, e 8, s 1.5, h 12, k between the two factors.
    const Path path = notchOutline({0, 0, 200, 32}, 0.5);
    // The bottom corners' control factor, about 0.6095, midway between the circle's 0.5523 and the
    // notch's two thirds.
    const double k = 0.5522847498 * 0.5 + (2.0 / 3.0) * 0.5;
    // Half of the capsule's control inset, (1 − 0.5523) × 16 / 2, about 3.58. The notch's half is
    // added where the value is used: 1 along the edge and 0.5 down the side.
    const double a = (1 - 0.5522847498) * 8;
    // About 4.69. Averaging the finished control points of the two ends would give about 4.92, so
    // this value pins the order of blending.
    const double j = (1 - k) * 12;
    expectPathNear(
        path,
        {notchMove({8, 0}), notchLine({192, 0}), notchCurve({198.5, 9.5}, {200 - a - 1, 0}, {198.5, a + 0.5}),
         notchLine({198.5, 20}), notchCurve({186.5, 32}, {198.5, 32 - j}, {198.5 - j, 32}), notchLine({13.5, 32}),
         notchCurve({1.5, 20}, {1.5 + j, 32}, {1.5, 32 - j}), notchLine({1.5, 9.5}),
         notchCurve({8, 0}, {1.5, a + 0.5}, {a + 1, 0}), notchClose()},
        1e-9);
}

// The offered rectangle must not matter, because the frame comes from the interpolation in the
// geometry's own coordinates. The lambda returns 0.75 × 2 = 1.5 as notch progress, which the
// outline draws as 1.
TEST(NotchDockingShape, DrawsWhereTheGeometrySaysWhateverRectangleItIsOffered) {
    const overlay::SharedRecordingNotchDockingGeometry geometry{
        {0, 100, 120, 40}, {40, 0, 200, 32}, {50, 0, 180, 32}, true, 0};
    std::vector<double> asked;
    const auto interpolated = [&asked](const overlay::SharedRecordingNotchDockingGeometry& g, double progress) {
        asked.push_back(progress);
        // Past the end on purpose: the outline clamps what it is given.
        return overlay::SharedRecordingNotchDockingFrame{g.destination, progress * 2};
    };
    const overlay::SharedRecordingNotchDockingShape shape{geometry, 0.75, interpolated};
    for (const Rect offered : {Rect{0, 0, 10, 10}, Rect{}, Rect{-50, 300, 1, 900}}) {
        EXPECT_EQ(shape.shape().path(offered), notchOutline({40, 0, 200, 32}, 1));
    }
    // One request per path, with the progress handed on unchanged and no frame kept from an
    // earlier call.
    EXPECT_EQ(asked, (std::vector<double>{0.75, 0.75, 0.75}));
}

// The lambda returns its progress as the notch progress, so lastAsked shows where the animation
// stands at the latest draw. The view closure reads progress by reference, and a new value takes
// effect at the next render().
TEST(NotchPullView, EasesTowardEachNewProgressTakesNoHitsAndIsHidden) {
    OverlayKit kit;
    double progress = 0;
    // A value no draw can ask for, so the check for 0 below also proves that the interpolation was
    // called.
    double lastAsked = -1;
    const overlay::SharedRecordingNotchDockingGeometry geometry{
        {0, 0, 100, 32}, {0, 0, 100, 32}, {0, 0, 100, 32}, true, 0};
    auto harness = kit.show(
        [&] {
            return overlay::SharedRecordingNotchPullView{
                geometry, progress,
                [&lastAsked](const overlay::SharedRecordingNotchDockingGeometry& g, double p) {
                    lastAsked = p;
                    return overlay::SharedRecordingNotchDockingFrame{g.source, p};
                }}
                .body();
        },
        {100, 32});
    EXPECT_EQ(lastAsked, 0);
    // Guards against a display list without any filled path, for which the loop would check
    // nothing.
    bool painted = false;
    for (const auto& item : harness->displayList()) {
        if (item.kind == DisplayItem::Kind::fillPath) {
            EXPECT_EQ(item.path, notchOutline({0, 0, 100, 32}, 0));
            EXPECT_EQ(std::get<Color>(item.paint), Color::black());
            painted = true;
        }
    }
    EXPECT_TRUE(painted);
    // The pull view is drawn over controls that must stay usable, so it may claim neither pointer
    // hits nor an accessibility element.
    EXPECT_TRUE(harness->host().hitRegions().empty());
    EXPECT_TRUE(harness->accessibility().children.empty());

    progress = 1;
    // Rendering starts the animation from 0 toward 1 instead of jumping there, so the clock has to
    // move before lastAsked can change.
    harness->render();
    harness->advance(overlaySeconds(0.05));
    EXPECT_GT(lastAsked, 0.5);  // an ease-out is past half way at half time
    EXPECT_LT(lastAsked, 1);
    // At 0.15 s in total the animation is over and the last value asked for is exactly 1, with no
    // rounding left behind.
    harness->advance(overlaySeconds(0.1));
    EXPECT_EQ(lastAsked, 1);
    const auto frames = harness->frames();
    harness->advance(overlaySeconds(1));
    EXPECT_EQ(harness->frames(), frames);  // nothing moves any more
}

// Hidden up to 0.86, then a smoothstep over the remaining 0.14. At 0.895 a quarter of that stretch
// is done, and 3 × 0.25² − 2 × 0.25³ = 0.15625, where a linear fade would give 0.25. Progress
// outside the range takes the nearer end, and NaN counts as hidden.
TEST(DockingContentVisibility, FadesInOverTheLastPartOfTheMove) {
    struct Case {
        double progress;
        double opacity;
    };
    const Case cases[] = {{0, 0}, {0.5, 0},      {0.86, 0}, {0.93, 0.5},     {1, 1},
                          {2, 1}, {notchNaN, 0}, {-3, 0},   {0.895, 0.15625}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        EXPECT_NEAR(overlay::SharedRecordingDockingContentVisibility::opacity(c.progress), c.opacity, 1e-12);
    }
}

// The animation has to interpolate the progress and compute the opacity from it at each step.
// Interpolating between the end opacities 0 and 1 would show half-faded content at half time, long
// before the move has arrived.
TEST(DockingContentVisibility, AnAnimatedMoveFadesByTheProgressNotByTheOpacity) {
    OverlayKit kit;
    double progress = 0;
    auto harness = kit.show([&] {
        // The animation is keyed on the text of the progress, so the change from 0 to 1 is what
        // starts the one-second linear run.
        return overlay::SharedRecordingDockingContentVisibility{progress}
            .body(fill(Shape::rectangle(), Color::white()).frame(20, 20))
            .animation(Animation::linear(1), std::to_string(progress));
    });
    const auto drawnOpacity = [&] { return harness->tree().all<Node::ShapePaint>().at(0)->opacity; };
    EXPECT_EQ(drawnOpacity(), 0);
    progress = 1;
    harness->render();
    harness->advance(overlaySeconds(0.5));
    EXPECT_EQ(drawnOpacity(), 0);  // progress 0.5: still hidden, not half faded
    harness->advance(overlaySeconds(0.43));
    harness->render();  // exactly at 0.93 s, between two frames
    EXPECT_NEAR(drawnOpacity(), 0.5, 1e-6);
    // This passes the one-second mark, at 1.03 s, so the end value must be exactly 1.
    harness->advance(overlaySeconds(0.1));
    EXPECT_EQ(drawnOpacity(), 1);
}

// --- the docked row -----------------------------------------------------------

const AccessibilityElement* notchElementLabelled(const AccessibilityElement& element, const std::string& label) {
    // Searches depth first and tests an element before its children, so the outermost match wins.
    // The result points into the tree that was passed in and is valid no longer than that tree;
    // nullptr means that no label matched.
    if (element.label == label) {
        return &element;
    }
    for (const auto& child : element.children) {
        if (const auto* found = notchElementLabelled(child, label)) {
            return found;
        }
    }
    return nullptr;
}

// Inputs and press counters of one docked row. The view and its callbacks hold a pointer to this
// object, so it must stay in place and outlive the harness that shows it.
struct DockedRow {
    overlay::SharedRecordingOverlayState state;
    // Left empty, the row follows the system's reduce-motion setting; a value overrides it in
    // either direction.
    std::optional<bool> reduceMotion;
    int pauseOrResume = 0;
    int stops = 0;

    // The state is read anew whenever the view is built, so a test can edit row.state and call
    // render() to see the change. The notch is 180 × 32, with a 28-point control on either side.
    std::function<Node()> view() {
        return [this] {
            return overlay::SharedRecordingNotchView{state,        {{0, 0, 180, 32}},           reduceMotion,
                                                     "Row status", [this] { ++pauseOrResume; }, [this] { ++stops; }}
                .body();
        };
    }
};

// Gives the first filled shape at or below the node. Null is accepted so that the result of a
// harness lookup can be passed straight in and checked once by the caller.
const ViewNode* notchFillIn(const ViewNode* node) {
    return node == nullptr ? nullptr
                           : node->find([](const ViewNode& n) { return n.as<Node::ShapePaint>() != nullptr; });
}

// The two controls are enabled independently: resuming depends on canResume and stopping on
// canStop. The text and the frames of both are pinned as well.
TEST(NotchView, PausedWithoutResumeShowsADisabledDimPlayGlyphBesideAnEnabledStop) {
    OverlayKit kit;
    DockedRow row;
    row.state.phase = overlay::SharedRecordingOverlayPhase::paused;
    row.state.canResume = false;
    row.state.canStop = true;
    row.state.waveformSource = overlay::SharedRecordingWaveformSource::both;
    auto harness = kit.show(row.view(), {300, 40});

    const auto* container = notchElementLabelled(harness->accessibility(), "Row status");
    ASSERT_NE(container, nullptr);
    // The row is 28 + 180 + 28 = 236 wide and sits centred in the 300 × 40 window: (300 − 236) / 2
    // = 32 across and (40 − 32) / 2 = 4 down.
    EXPECT_EQ(container->frame, (Rect{32, 4, 236, 32}));

    const auto* left = container->find("notch-resume-recording");
    ASSERT_NE(left, nullptr);
    EXPECT_FALSE(left->isEnabled);
    EXPECT_EQ(left->label, "Resume recording");
    EXPECT_EQ(left->help, "Resume recording");
    EXPECT_EQ(left->value, "Microphone and system audio");
    EXPECT_EQ(left->hint, "Drag to move recording controls out of the notch");
    EXPECT_EQ(left->frame, (Rect{32, 4, 28, 32}));
    // While paused, the resume control replaces the indicator, so the two identifiers must not
    // appear together.
    EXPECT_EQ(container->find("notch-recording-indicator"), nullptr);
    const auto* glyph = notchFillIn(harness->find("notch-resume-recording"));
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->opacity, 0.45);
    // Centring 16 points in the 28-point control leaves 6, and a shift of 4 moves the glyph toward
    // the notch. Vertically it is centred: 4 + (32 − 16) / 2 = 12.
    EXPECT_EQ(glyph->frame, (Rect{32 + 6 + 4, 12, 16, 16}));

    const auto* right = container->find("notch-stop-recording");
    ASSERT_NE(right, nullptr);
    EXPECT_TRUE(right->isEnabled);
    EXPECT_EQ(right->label, "Stop recording");
    EXPECT_EQ(right->hint, "Drag to move recording controls out of the notch");
    EXPECT_EQ(right->frame, (Rect{32 + 28 + 180, 4, 28, 32}));
    const auto* square = notchFillIn(harness->find("notch-stop-recording"));
    ASSERT_NE(square, nullptr);
    EXPECT_EQ(square->opacity, 1.0);
    EXPECT_EQ(square->frame.size(), (Size{12, 12}));
    // The mirror image of the left side: centring 12 points in 28 leaves 8, and the shift of 4 is
    // subtracted because the notch lies to the left of this control.
    EXPECT_EQ(square->frame.x, 32 + 28 + 180 + 8 - 4);
    EXPECT_EQ(std::get<Color>(square->as<Node::ShapePaint>()->paint), (Color{250.0 / 255, 66.0 / 255, 62.0 / 255, 1}));
    EXPECT_EQ(square->as<Node::ShapePaint>()->shape.cornerRadius, 2);

    // Three clicks, of which one may count: the resume control is disabled, stop is enabled, and
    // the last point lies within the notch's span from x = 60 to 240.
    harness->clickOn("notch-resume-recording");
    harness->clickOn("notch-stop-recording");
    harness->click({150, 20});  // the notch itself
    EXPECT_EQ(row.pauseOrResume, 0);
    EXPECT_EQ(row.stops, 1);
}

// While paused the left control obeys canResume, in the other phases canPause. The second active
// row sets canResume without canPause and expects a disabled control, which catches a mix-up of
// the two flags.
TEST(NotchView, LeftControlFollowsThePhase) {
    using Phase = overlay::SharedRecordingOverlayPhase;
    struct Case {
        Phase phase;
        bool canPause, canResume, canStop;
        const char* identifier;
        const char* label;
        bool leftEnabled;
        // Follows canStop alone: 1 when stopping is possible and 0.55 when it is not, whatever the
        // phase.
        double stopOpacity;
    };
    const Case cases[] = {
        {Phase::paused, false, true, true, "notch-resume-recording", "Resume recording", true, 1.0},
        {Phase::active, true, false, true, "notch-recording-indicator", "Pause recording", true, 1.0},
        {Phase::active, false, true, true, "notch-recording-indicator", "Pause recording", false, 1.0},
        {Phase::attention, true, false, false, "notch-recording-indicator", "Pause recording", true, 0.55},
        {Phase::starting, false, false, true, "notch-recording-indicator", "Starting recording", false, 1.0},
        {Phase::resuming, true, false, true, "notch-recording-indicator", "Resuming recording", true, 1.0},
        {Phase::processing, false, false, false, "notch-recording-indicator", "Saving recording", false, 0.55},
        {Phase::saved, false, false, false, "notch-recording-indicator", "Recording saved", false, 0.55},
        {Phase::consentCountdown, false, false, true, "notch-recording-indicator", "Pause recording", false, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(phaseName(c.phase)));
        // A new kit and row for every case, so press counts and running animations cannot carry
        // over.
        OverlayKit kit;
        DockedRow row;
        row.state = {.phase = c.phase,
                     .activityLevel = 0.4,
                     .canPause = c.canPause,
                     .canResume = c.canResume,
                     .canStop = c.canStop,
                     .waveformSource = overlay::SharedRecordingWaveformSource::microphone};
        auto harness = kit.show(row.view(), {300, 40});
        const auto* left = harness->accessibility().find(c.identifier);
        ASSERT_NE(left, nullptr);
        EXPECT_EQ(left->label, c.label);
        EXPECT_EQ(left->value, "Microphone audio");
        EXPECT_EQ(left->isEnabled, c.leftEnabled);
        EXPECT_EQ(harness->accessibility().find("notch-stop-recording")->isEnabled, c.canStop);
        EXPECT_EQ(notchFillIn(harness->find("notch-stop-recording"))->opacity, c.stopOpacity);

        const auto* indicator = harness->find(c.identifier);
        // These three phases replace the bars with a spinner. It is also a Timeline node, so the
        // paused flag, not the node type, separates it from the idle bars.
        const bool spins = c.phase == Phase::starting || c.phase == Phase::resuming || c.phase == Phase::processing;
        const auto timelines = indicator->all<Node::Timeline>();
        if (spins) {
            ASSERT_EQ(timelines.size(), 1u);
            EXPECT_FALSE(timelines[0]->as<Node::Timeline>()->paused);  // the spinner never pauses
        } else if (c.phase == Phase::saved) {
            EXPECT_EQ(indicator->all<Node::Glyph>().at(0)->as<Node::Glyph>()->name, "checkmark.circle.fill");
        } else if (c.phase != Phase::paused) {
            // The bars: live only while active, idle otherwise.
            ASSERT_EQ(timelines.size(), 1u);
            EXPECT_EQ(timelines[0]->as<Node::Timeline>()->paused, c.phase != Phase::active);
        }

        // Pausing and resuming share one callback, so the same counter serves whichever control is
        // on the left. A disabled control must leave it at 0.
        harness->clickOn(c.identifier);
        EXPECT_EQ(row.pauseOrResume, c.leftEnabled ? 1 : 0);
    }
}

// The opacities of the bars' and the pause icon's layers of the indicator.
std::pair<double, double> notchIndicatorLayers(const OverlayHarness& harness) {
    // Needs a phase in which the indicator shows its bars. In the paused phase the control has
    // another identifier and this lookup would find nothing.
    const auto* indicator = harness.find("notch-recording-indicator");
    const auto* bars = indicator->find([](const ViewNode& n) { return n.as<Node::Timeline>() != nullptr; });
    const auto fills = indicator->all<Node::ShapePaint>();
    // The pause icon's two bars are the last fills.
    return {bars->opacity, fills.back()->opacity};
}

// The bars and the pause icon swap places on hover. The hover may come from the pointer or from
// the environment's testing key, but without canPause neither may bring up the icon.
TEST(NotchView, HoverShowsThePauseIconOnlyWhenPausingIsPossible) {
    struct Case {
        bool canPause;
        bool hoveredForTesting;
        bool pointerOver;
        double pauseOpacity;
    };
    const Case cases[] = {
        {true, false, true, 1},  {true, true, false, 1}, {true, false, false, 0},
        {false, false, true, 0}, {false, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.canPause << c.hoveredForTesting << c.pointerOver);
        OverlayKit kit;
        DockedRow row;
        row.state = {.phase = overlay::SharedRecordingOverlayPhase::active,
                     .activityLevel = 0.5,
                     .canPause = c.canPause,
                     .canResume = false,
                     .canStop = true,
                     .waveformSource = overlay::SharedRecordingWaveformSource::both};
        // With reduced motion the swap happens at once, so the opacities can be compared exactly
        // without moving the clock.
        row.reduceMotion = true;
        Environment environment;
        environment.set<overlay::SharedRecordingOverlayIconButtonsHoveredForTestingKey>(c.hoveredForTesting);
        auto harness = kit.show(row.view(), {300, 40}, environment);
        if (c.pointerOver) {
            // Inside the left control, which covers x from 32 to 60 and y from 4 to 36.
            harness->hover(Point{40, 20});
        }
        const auto [bars, pause] = notchIndicatorLayers(*harness);
        EXPECT_EQ(pause, c.pauseOpacity);
        // Both layers are tied to one value: with the icon at 1 the bars are at 0, and with the
        // icon at 0 they are at 0.98.
        EXPECT_EQ(bars, (1 - c.pauseOpacity) * 0.98);  // the live meter's own opacity
        if (c.pointerOver) {
            harness->hover(std::nullopt);
            // Once the pointer has left, the testing key alone decides, and it still needs
            // canPause.
            EXPECT_EQ(notchIndicatorLayers(*harness).second, c.hoveredForTesting && c.canPause ? 1 : 0);
        }
    }
}

// The first and third rows set the row's own value against the system's and the row's value must
// win; the other two leave it empty and must follow the system.
TEST(NotchView, AnExplicitReduceMotionWinsOverTheSystemSetting) {
    struct Case {
        std::optional<bool> reduceMotion;
        bool systemReduceMotion;
        bool animates;
    };
    const Case cases[] = {
        {false, true, true}, {std::nullopt, true, false}, {true, false, false}, {std::nullopt, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.reduceMotion.has_value() << c.reduceMotion.value_or(false) << c.systemReduceMotion);
        OverlayKit kit;
        DockedRow row;
        row.state = {.phase = overlay::SharedRecordingOverlayPhase::active,
                     .activityLevel = 0,
                     .canPause = true,
                     .canResume = false,
                     .canStop = true,
                     .waveformSource = overlay::SharedRecordingWaveformSource::both};
        row.reduceMotion = c.reduceMotion;
        Environment environment;
        environment.systemReduceMotion = c.systemReduceMotion;
        auto harness = kit.show(row.view(), {300, 40}, environment);

        // A phase change that also takes stopping away: the stop square dims with the phase's animation.
        row.state.phase = overlay::SharedRecordingOverlayPhase::processing;
        row.state.canStop = false;
        harness->render();
        // Falls within the fade: an animated square is between 1 and 0.55 here, while reduced
        // motion has already put it at 0.55.
        harness->advance(overlaySeconds(0.06));
        const double midway = notchFillIn(harness->find("notch-stop-recording"))->opacity;
        if (c.animates) {
            EXPECT_GT(midway, 0.55);
            EXPECT_LT(midway, 1.0);
        } else {
            EXPECT_EQ(midway, 0.55);
        }
        // At 0.16 s in total the fade has finished, so both kinds of row must agree on the end
        // value.
        harness->advance(overlaySeconds(0.1));
        EXPECT_EQ(notchFillIn(harness->find("notch-stop-recording"))->opacity, 0.55);

        // Hovering in the active phase fades the pause icon in the same way.
        row.state.phase = overlay::SharedRecordingOverlayPhase::active;
        row.state.canStop = true;
        harness->render();
        // Lets the return to the active phase settle first, so that the next reading shows the
        // hover fade alone.
        harness->advance(overlaySeconds(1));
        harness->hover(Point{40, 20});
        harness->advance(overlaySeconds(0.06));
        const double pause = notchIndicatorLayers(*harness).second;
        if (c.animates) {
            EXPECT_GT(pause, 0);
            EXPECT_LT(pause, 1);
        } else {
            EXPECT_EQ(pause, 1);
        }
    }
}

// The button is checked on its own, outside the docked row: dimmed to 0.45 and deaf to clicks when
// it cannot resume, yet still labelled, so that assistive technology can name it.
TEST(ResumeButton, IsAPlayGlyphThatIgnoresPressesWhenItCannotResume) {
    for (const bool canResume : {true, false}) {
        SCOPED_TRACE(canResume);
        OverlayKit kit;
        int presses = 0;
        auto harness = kit.show([&] {
            return overlay::SharedRecordingResumeButton{canResume, [&presses] { ++presses; }}
                .body()
                .accessibilityIdentifier("resume");
        });
        const auto* element = harness->accessibility().find("resume");
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->label, "Resume recording");
        EXPECT_EQ(element->help, "Resume recording");
        EXPECT_EQ(element->isEnabled, canResume);
        const auto* glyph = notchFillIn(harness->find("resume"));
        ASSERT_NE(glyph, nullptr);
        EXPECT_EQ(glyph->frame.size(), (Size{16, 16}));
        // Comparing both paths in the glyph's own frame ties the drawn shape to the shared play
        // glyph without repeating its coordinates.
        EXPECT_EQ(glyph->as<Node::ShapePaint>()->shape.path(glyph->frame),
                  overlay::SharedRecordingPlayGlyph::path(glyph->frame));
        EXPECT_EQ(glyph->opacity, canResume ? 1.0 : 0.45);
        // The icon button's 24-point hit square.
        EXPECT_EQ(harness->find("resume")->frame.size(), (Size{24, 24}));
        harness->clickOn("resume");
        EXPECT_EQ(presses, canResume ? 1 : 0);
    }
}

}  // namespace
