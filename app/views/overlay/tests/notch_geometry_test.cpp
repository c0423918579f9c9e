// Screens, the notch found from a screen's top areas, the docked frame, and
// the docking move frame by frame. Rectangles are screen points, y upward.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_screen_environment.hpp"
#include "norvalis/app/overlay/notch_docking.hpp"
#include "norvalis/app/overlay/overlay_screens.hpp"

namespace {

using namespace norvalis::app;
using namespace norvalis::app::overlay;
using norvalis::app::view_kit::Rect;

// Follows a notch from the screen's top areas to the docked frame and on through the docking move,
// using plain values and no drawing apart from one last check of the shape. Detection runs on one
// laptop-sized frame, whose top areas leave a gap of 192 points. The move tests share the pills
// and the notch below and sample frame() at chosen progress values: its ends, the moment of
// arrival, the spring and the reverse run. As y points upward, the top edge is y + height, here
// 950 + 32 = 982.
const Rect laptopFrame{0, 0, 1512, 982};
const Rect laptopLeftArea{0, 950, 660, 32};
const Rect laptopRightArea{852, 950, 660, 32};

TEST(NotchDetection, FindsTheGapBetweenTheTopAreas) {
    const auto notch = overlay::SharedRecordingNotchGeometry::detect(laptopFrame, 32, laptopLeftArea, laptopRightArea);
    ASSERT_TRUE(notch.has_value());
    // The gap runs from the left area's end at 660 to the right area's start at 852, so it is 192
    // wide.
    EXPECT_EQ(notch->hardwareFrame, (Rect{660, 950, 192, 32}));
    // Adds 28 points on either side for the controls: 660 − 28 = 632 and 192 + 56 = 248.
    EXPECT_EQ(notch->dockedFrame(), (Rect{632, 950, 248, 32}));
}

// The limits 24 and 64 for the inset are inclusive, while an area must be wider than 28, the width
// of a control. The gap must be positive, and both areas must lie inside the frame and touch its
// top edge.
TEST(NotchDetection, EveryTestMustHold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        double inset;
        Rect left;
        Rect right;
        bool found;
    };
    // Several rows keep the gap intact so that a single rule is tested. The left area outside the
    // frame starts at −10 but is 670 wide, so it still ends at 660; the right one reaches 852 +
    // 661 = 1513, one point past the frame.
    const std::vector<Row> rows{
        {"inset 24", 24, {0, 958, 660, 24}, {852, 958, 660, 24}, true},
        {"inset 64", 64, {0, 918, 660, 64}, {852, 918, 660, 64}, true},
        {"inset 23.9", 23.9, laptopLeftArea, laptopRightArea, false},
        {"inset 64.1", 64.1, laptopLeftArea, laptopRightArea, false},
        {"inset not a number", nan, laptopLeftArea, laptopRightArea, false},
        {"inset infinite", infinity, laptopLeftArea, laptopRightArea, false},
        {"left area 28 wide", 32, {632, 950, 28, 32}, laptopRightArea, false},
        {"right area 28 wide", 32, laptopLeftArea, {852, 950, 28, 32}, false},
        {"left area 28.5 wide", 32, {631.5, 950, 28.5, 32}, laptopRightArea, true},
        {"no areas", 32, {}, {}, false},
        {"areas touching", 32, {0, 950, 756, 32}, {756, 950, 756, 32}, false},
        {"areas crossed", 32, laptopRightArea, laptopLeftArea, false},
        {"left area outside the frame", 32, {-10, 950, 670, 32}, laptopRightArea, false},
        {"right area outside the frame", 32, laptopLeftArea, {852, 950, 661, 32}, false},
        {"left area below the top", 32, {0, 949, 660, 32}, laptopRightArea, false},
        {"right area above the top", 32, laptopLeftArea, {852, 951, 660, 32}, false},
        {"left area edge infinite", 32, {0, 950, infinity, 32}, laptopRightArea, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(
            overlay::SharedRecordingNotchGeometry::detect(laptopFrame, row.inset, row.left, row.right).has_value(),
            row.found);
    }
}

TEST(OverlayScreens, SnapshotReadsEveryScreenInOrder) {
    norvalis::app::fakes::FakeScreenEnvironment displays;
    norvalis::app::ports::ScreenDescription external;
    external.displayNumber = 2;
    external.objectIdentity = 77;
    external.frame = {1512, 0, 1920, 1080};
    external.visibleFrame = {1512, 0, 1920, 1050};
    external.persistentIdentifier = "0A0B0C0D-0E0F-4011-8213-141516171819";
    norvalis::app::ports::ScreenDescription unnumbered = external;
    unnumbered.displayNumber.reset();
    // Chosen to equal the external display's number, so an identifier taken straight from the
    // object identity would collide with that screen.
    unnumbered.objectIdentity = 2;
    displays.setScreens({norvalis::app::fakes::FakeScreenEnvironment::notchedScreen(1), external, unnumbered});

    const auto environment = overlay::SharedRecordingOverlayScreenEnvironment::system(displays);
    const auto snapshot = environment.makeSnapshot();
    ASSERT_EQ(snapshot.screens.size(), 3u);

    const auto& laptop = snapshot.screens[0];
    EXPECT_EQ(laptop.identifier, 1);
    EXPECT_EQ(laptop.frame, laptopFrame);
    EXPECT_EQ(laptop.visibleFrame, (Rect{0, 0, 1512, 950}));
    // The fake laptop must lead to the same notch as the detection test, this time by way of the
    // screen description.
    ASSERT_TRUE(laptop.notch.has_value());
    EXPECT_EQ(laptop.notch->hardwareFrame, (Rect{660, 950, 192, 32}));
    EXPECT_EQ(laptop.persistentIdentifier, "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8");

    // A screen like every Linux display: no inset, no areas, no notch.
    EXPECT_EQ(snapshot.screens[1].identifier, 2);
    EXPECT_FALSE(snapshot.screens[1].notch.has_value());
    EXPECT_EQ(snapshot.screens[1].persistentIdentifier, external.persistentIdentifier);

    // Without a display number: no persistent identifier, and an identifier
    // that is not the number a display would have.
    EXPECT_FALSE(snapshot.screens[2].persistentIdentifier.has_value());
    EXPECT_NE(snapshot.screens[2].identifier, 2);
    // Identifiers must stay the same from one snapshot to the next, or unchanged screens would
    // look like a new arrangement.
    EXPECT_EQ(environment.makeSnapshot(), snapshot);

    // The environment was made before this change, so it has to read the screens at the time of
    // the call.
    displays.setScreens({external});
    EXPECT_NE(environment.makeSnapshot(), snapshot);
}

// --- docking ---------------------------------------------------------------

const Rect floatingPill{100, 700, 200, 36};
const Rect notchHardware{660, 950, 192, 32};
const Rect dockedPill{632, 950, 248, 32};

// The order is source, destination, notch, whether the move docks, and the notch progress at the
// source.
overlay::SharedRecordingNotchDockingGeometry dockingMove() {
    return {floatingPill, dockedPill, notchHardware, true, 0};
}
// Starts from a notch progress of 0.8 instead of 1, so that code assuming a fully formed notch at
// the source would show up.
overlay::SharedRecordingNotchDockingGeometry undockingMove() {
    return {dockedPill, floatingPill, notchHardware, false, 0.8};
}

void expectRectNear(const Rect& actual, const Rect& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
    EXPECT_NEAR(actual.width, expected.width, 1e-9);
    EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

// The ends are compared exactly, since a pill at rest must sit on its frame without rounding. NaN
// counts as the start, and values past 1 as the end.
TEST(NotchDocking, EndsAnswerTheEndpointsAsTheyAre) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& geometry :
         {dockingMove(), undockingMove(),
          overlay::SharedRecordingNotchDockingGeometry{floatingPill, {10, 10, 150, 36}, notchHardware, false, 0}}) {
        SCOPED_TRACE(geometry.isDocking ? "docking" : "not docking");
        for (double start : {-0.5, nan, 0.0}) {
            EXPECT_EQ(geometry.frame(start),
                      (overlay::SharedRecordingNotchDockingFrame{geometry.source, geometry.sourceNotchProgress}));
        }
        // At the end the notch progress depends on the direction alone: 1 after docking, 0 after
        // any other move, whatever the source had.
        for (double end : {1.0, 7.0}) {
            EXPECT_EQ(geometry.frame(end), (overlay::SharedRecordingNotchDockingFrame{geometry.destination,
                                                                                      geometry.isDocking ? 1.0 : 0.0}));
        }
    }
}

TEST(NotchDocking, AnOrdinaryMoveEasesStraightBetweenTheFrames) {
    const overlay::SharedRecordingNotchDockingGeometry move{
        {0, 0, 100, 36}, {200, 400, 140, 36}, notchHardware, false, 0};
    EXPECT_EQ(move.frame(0.5), (overlay::SharedRecordingNotchDockingFrame{{100, 200, 120, 36}, 0}));
    // Smootherstep: 0.25 gives 0.103515625 of the way.
    expectRectNear(move.frame(0.25).frame, {20.703125, 41.40625, 104.140625, 36});
}

TEST(NotchDocking, PhasesOfTheDockingTimeline) {
    const auto geometry = dockingMove();
    // Collapsed width 172, the pill's height, top at the notch's top.
    const Rect collapsed{756 - 86, 982 - 36, 172, 36};

    // Before the position morph the centre stays where the pill was; the
    // width has started to narrow and the outline has not met the notch.
    const auto early = geometry.frame(0.1);
    EXPECT_NEAR(early.frame.midX(), floatingPill.midX(), 1e-9);
    EXPECT_NEAR(early.frame.midY(), floatingPill.midY(), 1e-9);
    EXPECT_LT(early.frame.width, floatingPill.width);
    EXPECT_EQ(early.notchProgress, 0);

    // Where the position morph ends and the spring starts: the collapsed
    // pill at the notch, wholly within its span.
    const auto arrived = geometry.frame(0.5126993502658004);
    expectRectNear(arrived.frame, collapsed);
    EXPECT_NEAR(arrived.notchProgress, 1, 1e-12);

    // Then the spring carries it to the docked frame.
    const auto springing = geometry.frame(0.8);
    EXPECT_GT(springing.frame.width, collapsed.width);
    EXPECT_EQ(springing.notchProgress, 1);
}

TEST(NotchDocking, TheSpringOvershootsByAboutOneAndAHalfPercent) {
    const auto geometry = dockingMove();
    const double collapsedWidth = 172;
    double peak = 0;
    double last = 0;
    for (int step = 0; step < 20000; ++step) {
        // Sampling starts just after the spring does and stops short of 1, because frame(1)
        // returns the destination itself and would hide a spring that had not settled.
        const double progress = 0.52 + (1 - 0.52) * step / 20000.0;
        const double width = geometry.frame(progress).frame.width;
        peak = std::max(peak, (width - collapsedWidth) / (dockedPill.width - collapsedWidth));
        last = (width - collapsedWidth) / (dockedPill.width - collapsedWidth);
    }
    EXPECT_NEAR(peak, 1.0152, 0.0005);
    EXPECT_NEAR(last, 1.0, 0.01);
}

// An undocking at progress p must match the docking at 1 − p with the endpoints swapped, so a
// change to one timeline has to hold for the other.
TEST(NotchDocking, UndockingRunsTheDockingTimelineBackwards) {
    const auto out = undockingMove();
    overlay::SharedRecordingNotchDockingGeometry in = dockingMove();
    in.source = out.destination;
    in.destination = out.source;
    for (double progress : {0.05, 0.2, 0.35, 0.5, 0.6, 0.9, 0.97}) {
        SCOPED_TRACE(progress);
        const auto backward = out.frame(progress);
        const auto forward = in.frame(1 - progress);
        expectRectNear(backward.frame, forward.frame);
        // The outline is scaled by the source's progress: where docking has reached 1, undocking
        // shows 0.8, which joins up with its starting value.
        EXPECT_NEAR(backward.notchProgress, forward.notchProgress * out.sourceNotchProgress, 1e-12);
    }
}

// A 20-point notch less the usual 20 would leave no width at all, so the collapsed width has a
// floor of 1. The centre still lands on the notch, at 728 + 10 = 738.
TEST(NotchDocking, ANarrowNotchCollapsesThePillToOnePoint) {
    const overlay::SharedRecordingNotchDockingGeometry geometry{
        floatingPill, {700, 950, 76, 32}, {728, 950, 20, 32}, true, 0};
    // Before the spring the pill is the collapsed width, centred on the notch.
    const auto frame = geometry.frame(0.5126993502658004);
    EXPECT_NEAR(frame.frame.width, 1, 1e-9);
    EXPECT_NEAR(frame.frame.midX(), 738, 1e-9);
}

TEST(NotchDocking, TheDockingShapeFollowsTheGeometryItself) {
    const auto geometry = dockingMove();
    for (double progress : {0.0, 0.3, 0.5126993502658004, 0.8, 1.0}) {
        SCOPED_TRACE(progress);
        // With an empty interpolation the shape falls back on the geometry's own frame(), and the
        // small rectangle offered below has no effect on the path.
        const overlay::SharedRecordingNotchDockingShape shape{geometry, progress, {}};
        const overlay::SharedRecordingNotchDockingFrame at = geometry.frame(progress);
        EXPECT_EQ(shape.shape().path(Rect{0, 0, 10, 10}), notchOutline(at.frame, at.notchProgress));
    }
}

}  // namespace
