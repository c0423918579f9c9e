// The overlay panel presenter on the window-server, screen and pointer fakes,
// the animation port on the virtual clock and a manual main executor:
// placement sessions and their stored form, notch docking, the fast path
// for live values, transitions, consent buttons and announcements, a lost
// window, display notifications, dragging and docking by drag.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_overlay_desktop.hpp"
#include "norvalis/app/fakes/fake_overlay_window_server.hpp"
#include "norvalis/app/fakes/fake_screen_environment.hpp"
#include "norvalis/app/fakes/fake_text_measurer.hpp"
#include "norvalis/app/overlay/overlay_panel_presenter.hpp"
#include "norvalis/app/overlay/overlay_placement_store.hpp"
#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/app/view_kit/animation_port.hpp"

namespace {

using namespace norvalis;
using namespace norvalis::app;
using norvalis::app::support::rawValue;
using Phase = overlay::SharedRecordingOverlayPhase;
using view_kit::Point;
using view_kit::Size;

// The identifier that plainScreen() gives its display. Stored placements are matched to a display
// by this text, so the restore cases and the expected JSON both have to use this constant.
const std::string presenterDisplayID = "6F1C2A4E-0000-4000-8000-000000000001";

// Collects log output so that a test can compare whole lines. The mutex guards both the write in
// the coroutine and the read in lines().
class PresenterLogLines final : public observability::Logger {
public:
    norvalis::app::runtime::Async<void> log(observability::LogLevel level, std::string message,
                                            std::optional<observability::LogMetadata>) override {
        std::lock_guard lock(mutex_);
        // The level's raw value comes first, then one space and the message, which is why the
        // lost-window test expects a line starting with "ERROR ".
        lines_.push_back(std::string(rawValue(level)) + " " + message);
        co_return;
    }
    std::vector<std::string> lines() const {
        // Returns a copy made under the lock, so the caller can go on reading it while later
        // messages are added.
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A free coroutine rather than a coroutine lambda: its arguments are copied into the coroutine
// frame, whereas the captures of a lambda would be gone if the lambda died before the task ran.
// The server behind the pointer must still outlive the task.
norvalis::app::runtime::Async<norvalis::app::ports::WindowOnScreen> askPresenterServer(
    const norvalis::app::fakes::FakeOverlayWindowServer* server, norvalis::app::ports::WindowNumber number) {
    co_return server->windowIsOnScreen(number);
}

// Turns fractional seconds into the nanoseconds of the virtual clock, so 0.31 means 310 ms. The
// cast drops whatever lies below one nanosecond, so tests step slightly past a deadline (0.21 for
// a 0.2 s fade) instead of exactly onto it.
std::chrono::nanoseconds presenterSeconds(double value) {
    return std::chrono::nanoseconds(static_cast<long long>(value * 1e9));
}

// The plain display of the placement cases: 1440 × 900, a 25-point bar.
norvalis::app::ports::ScreenDescription plainScreen(double x = 0) {
    norvalis::app::ports::ScreenDescription screen;
    screen.displayNumber = 7;
    screen.objectIdentity = 0x77;
    screen.frame = {x, 0, 1440, 900};
    // Coordinates grow upwards from the bottom edge. The 25 points missing from the height are
    // therefore at the top, and a pill placed 2 points below the bar has its top edge at 873.
    screen.visibleFrame = {x, 0, 1440, 875};
    screen.persistentIdentifier = presenterDisplayID;
    return screen;
}

// The baseline recording: no warnings, so it may dock at a notch, and a fixed identity. Two calls
// with the same duration give equal states, which the fast-path test needs in order to change
// exactly one value.
overlay::SharedRecordingOverlayState presentedActiveState(std::int64_t duration = 12) {
    overlay::SharedRecordingOverlayState state;
    state.phase = Phase::active;
    state.title = "Weekly sync";
    state.activeDurationSeconds = duration;
    state.canPause = true;
    state.canStop = true;
    // The same identity as in consentState(), so going from consent to recording stays one
    // presentation. A different identity starts a new one and makes running drag gestures stale.
    state.presentationIdentity = "recording-1";
    return state;
}

// Builds the countdown or, with Phase::starting, the step after it for the same attempt. The
// duration fills both the total and the remaining seconds; passing nullopt leaves both unset.
overlay::SharedRecordingOverlayState consentState(std::uint64_t attempt, Phase phase = Phase::consentCountdown,
                                                  std::optional<std::int64_t> duration = 5) {
    overlay::SharedRecordingOverlayState state;
    state.phase = phase;
    state.title = "Weekly sync";
    state.canStop = true;
    state.consentAttemptID = attempt;
    state.consentDurationSeconds = duration;
    state.consentRemainingSeconds = duration;
    state.presentationIdentity = "recording-1";
    return state;
}

// One presenter with its fakes around it. Members are destroyed in reverse order, so the
// presenter, declared last, goes first while the executor, clock and ports it points to still
// exist. Keep it last when adding a member. The callbacks built in make() capture this, so a rig
// must stay at its address.
struct PresenterRig {
    norvalis::app::testing::ManualExecutor main;
    norvalis::app::testing::VirtualClock clock{&main};
    // Animations run on the virtual clock and deliver on the manual executor, so a fade moves on
    // only when a test calls advance().
    view_kit::ClockAnimationPort animations{clock, main.executor()};
    norvalis::app::fakes::FakeOverlayWindowServer server;
    norvalis::app::fakes::FixedAdvanceTextMeasurer measurer;
    norvalis::app::fakes::FakeScreenEnvironment screens;
    norvalis::app::fakes::FakeWorkspaceNotifications applicationNotifications;
    norvalis::app::fakes::FakeWorkspaceNotifications workspaceNotifications;
    norvalis::app::fakes::FakePointerAndEventMonitors pointer;
    norvalis::app::fakes::FakeAccessibilityAnnouncer announcer;
    PresenterLogLines logger;
    bool notchEnabled = false;
    int snapshots = 0;
    // Copied into the dependencies by make(), so a test has to set it beforehand. By contrast,
    // notchEnabled and stored are read through lambdas whenever the presenter asks.
    std::optional<bool> reduceMotion;
    // Stands in for the saved setting: a test may fill it before make(), and each save overwrites
    // it. The vector below keeps the history, so that the number of saves can be checked too.
    std::optional<overlay::SharedRecordingOverlayPlacement> stored;
    std::vector<overlay::SharedRecordingOverlayPlacement> saved;
    std::vector<overlay::SharedRecordingOverlayAction> actions;
    // The handlers meant for the view. Empty until the presenter asks for its root view, so a test
    // presents a state before using them.
    std::optional<overlay::SharedRecordingOverlayViewCallbacks> callbacks;
    std::unique_ptr<overlay::SharedMacRecordingOverlayPresenter> presenter;

    // The displays are set before any presenter exists, so its first look at the desktop already
    // finds them. An empty list stands for no known display.
    explicit PresenterRig(std::vector<norvalis::app::ports::ScreenDescription> displays = {plainScreen()}) {
        screens.setScreens(std::move(displays));
    }

    // Wires the fakes into a new presenter, which the rig owns, and returns a reference to it. The
    // reference dies with presenter.reset() or a second call to make().
    overlay::SharedMacRecordingOverlayPresenter& make() {
        overlay::SharedMacRecordingOverlayPresenter::Dependencies deps;
        deps.mainExecutor = main.executor();
        deps.windowServer = &server;
        deps.animations = &animations;
        deps.clock = &clock;
        deps.measurer = &measurer;
        deps.logger = &logger;
        deps.applicationNotifications = &applicationNotifications;
        deps.workspaceNotifications = &workspaceNotifications;
        deps.notchEnabled = [this] { return notchEnabled; };
        deps.reduceMotionOverride = reduceMotion;
        auto system = overlay::SharedRecordingOverlayScreenEnvironment::system(screens);
        // Wraps the real snapshot function only to count its calls. The display-notification test
        // uses the count as the cost of a refresh.
        deps.screenEnvironment.makeSnapshot = [this, system] {
            ++snapshots;
            return system.makeSnapshot();
        };
        deps.savedPlacement = [this] { return stored; };
        // Records the save and also feeds it back into stored, so the next session of the same rig
        // restores what the last one saved.
        deps.savePlacement = [this](const overlay::SharedRecordingOverlayPlacement& placement) {
            saved.push_back(placement);
            stored = placement;
        };
        auto hooks =
            overlay::SharedRecordingOverlayPlatformHooks::defaults(server, pointer, announcer, main.executor());
        // The default hook for the on-screen question is replaced, so that answers come straight
        // from the fake server and its scriptOnScreen() values. The lambda captures a plain
        // pointer and merely starts the free coroutine above.
        const norvalis::app::fakes::FakeOverlayWindowServer* fake = &server;
        hooks.windowIsOnScreen = [fake](norvalis::app::ports::WindowNumber number) {
            return askPresenterServer(fake, number);
        };
        deps.hooks = hooks;
        deps.actionHandler = [this](const overlay::SharedRecordingOverlayAction& action) { actions.push_back(action); };
        // Instead of building a view, keeps the callbacks and returns an empty one. Tests then
        // press buttons and drag by calling the callbacks directly, with the attempt number or
        // gesture token a view would pass.
        deps.rootView = [this](const std::shared_ptr<overlay::SharedRecordingOverlayViewModel>&,
                               const overlay::SharedRecordingOverlayViewCallbacks& given, std::optional<bool>) {
            callbacks = given;
            return view_kit::empty();
        };
        presenter = std::make_unique<overlay::SharedMacRecordingOverlayPresenter>(std::move(deps));
        return *presenter;
    }

    // Runs the posted work without moving the clock. Whatever is still visible or unfinished
    // afterwards is waiting for time to pass.
    void settle() { main.runUntilIdle(); }
    // Work posted now (a delayed task about to start its sleep) runs first,
    // as the main loop would before any time passes.
    void advance(double seconds) {
        main.runUntilIdle();
        clock.advance(presenterSeconds(seconds));
        // The elapsed time may have made further work ready, so the queue is drained once more
        // before the test looks at the result.
        main.runUntilIdle();
    }

    // Reads the frame from the panel's window, not from the view model. Needs a presenter that
    // already has its panel, since both pointers are followed unchecked.
    norvalis::app::ports::ScreenRect frame() const { return presenter->panel()->window().frame(); }
    // Computes the expected size with the sizing code and the rig's measurer, so most tests follow
    // a layout change by themselves. The round-trip test pins the actual numbers, 134 × 36 for the
    // active state.
    Size pill(const overlay::SharedRecordingOverlayState& state) const {
        return overlay::SharedRecordingOverlaySizing::pillSize(
            measurer, overlay::SharedRecordingOverlayPillInputs::forState(state));
    }
    // The token of the current gesture. A view hands it back with each drag callback, and
    // callbacks with an outdated token are ignored, so tests fetch it after presenting.
    std::string drag() const { return presenter->viewModel()->dragGeneration.get(); }
    // Takes desktop coordinates with y growing upwards, while the height of a drag translation
    // grows downwards. A pull of 40 points down is thus y - 40 here and {0, 40} in the callback.
    void pointAt(double x, double y) { pointer.setMouseLocation({x, y}); }
};

// Encodes with the store's own document writer, so the test checks the persisted text itself and
// not just the fields.
std::string storedText(const overlay::SharedRecordingOverlayPlacement& placement) {
    const auto bytes = overlay::RecordingOverlayPlacementStore::encodeDocument(placement);
    return std::string(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------
// Placement sessions

TEST(OverlayPanelPresenterTest, PlacementRoundTripStoresTheDraggedPillAndTheNextSessionOpensThere) {
    PresenterRig rig;
    auto& presenter = rig.make();
    const auto state = presentedActiveState();
    const Size size = rig.pill(state);
    presenter.present(state);
    rig.settle();

    ASSERT_TRUE(presenter.isPanelVisible());
    // The default place is centred horizontally with the top 2 points below the menu bar: 720 -
    // 134 / 2 = 653 and 875 - 36 - 2 = 837.
    const double x = 720 - size.width / 2;
    const double y = 875 - size.height - 2;
    EXPECT_EQ(rig.frame(), (norvalis::app::ports::ScreenRect{x, y, size.width, size.height}));
    // The fixed-advance measurer makes this active pill 134 × 36.
    ASSERT_EQ(size, (Size{134, 36}));
    EXPECT_EQ(rig.frame(), (norvalis::app::ports::ScreenRect{653, 837, 134, 36}));

    // Drag 100 points right: start point, then the move, then the end.
    const std::string generation = rig.drag();
    // Pointer location and translation have to agree, because the place where a drag began is the
    // pointer minus the translation. The pill is grabbed 10 points in from its lower left corner.
    rig.pointAt(x + 10, y + 10);
    rig.callbacks->onDragChanged({0, 0}, generation);
    rig.pointAt(x + 110, y + 10);
    rig.callbacks->onDragChanged({100, 0}, generation);
    rig.callbacks->onDragEnded(generation);
    rig.settle();

    EXPECT_EQ(rig.frame(), (norvalis::app::ports::ScreenRect{x + 100, y, size.width, size.height}));
    ASSERT_EQ(rig.saved.size(), 1u);
    // The horizontal anchor is the pill's centre as a share of the display width: (753 + 67) /
    // 1440 = 820 / 1440, about 0.5694. Storing the centre keeps the place meaningful when the next
    // pill has another width.
    const double anchor = (x + 100 + size.width / 2) / 1440;
    EXPECT_DOUBLE_EQ(rig.saved[0].horizontalAnchor, anchor);
    // The top anchor is the gap between the bar and the pill's top edge as a share of the visible
    // height. The drag was purely horizontal, so the gap is still 2 of 875 points.
    EXPECT_DOUBLE_EQ(rig.saved[0].topAnchor, 2.0 / 875);
    // Compares the full text, so the key order, the version and the digits of the numbers count as
    // part of the stored form. A change here would affect placements that are already saved.
    EXPECT_EQ(storedText(rig.saved[0]),
              "{\"version\":1,\"placement\":{\"mode\":\"floating\",\"displayID\":\"" + presenterDisplayID +
                  "\",\"horizontalAnchor\":0.5694444444444444,\"topAnchor\":0.002285714285714286}}");

    // A hidden state ends the session; the next one restores the stored place.
    presenter.present(overlay::SharedRecordingOverlayState{});
    // A default-constructed state is in the hidden phase. It takes the panel off the screen but
    // leaves the saved placement in stored.
    rig.settle();
    EXPECT_FALSE(presenter.isPanelVisible());
    presenter.present(presentedActiveState());
    rig.settle();
    // Opens at 653 + 100 = 753, where the drag ended, and not at the default 653.
    EXPECT_EQ(rig.frame(), (norvalis::app::ports::ScreenRect{753, 837, 134, 36}));
}

TEST(OverlayPanelPresenterTest, RestoresStoredPlacementsOnTheMatchingDisplayElseOnTheFirstScreen) {
    // An identifier that no display of this test has, so the cases using it must fall back to the
    // first screen.
    const std::string missing = "0B6C1E2D-9A8F-4E7D-B6C5-A4B3C2D1E0F9";
    struct Case {
        const char* name;
        overlay::SharedRecordingOverlayPlacement stored;
        bool notchEnabled;
        double expectedMidX;  // of the floating pill on the plain screen
        double expectedTop;
    };
    // The middle is the horizontal anchor times 1440, so 0.25 gives 360. The top is 875 minus the
    // top anchor times 875, so 0.5 gives 437.5. The notch case ends at 875 and not at the default
    // 873, which shows that its anchors were used rather than dropped.
    const Case cases[] = {
        {"floating on the connected display",
         {overlay::SharedRecordingOverlayPlacement::Mode::floating, presenterDisplayID, 0.25, 0.5},
         false,
         360,
         875 - 437.5},
        {"floating on a missing display: same anchors, first screen",
         {overlay::SharedRecordingOverlayPlacement::Mode::floating, missing, 0.25, 0.5},
         false,
         360,
         875 - 437.5},
        {"notch on a missing display restores floating on the first screen",
         {overlay::SharedRecordingOverlayPlacement::Mode::notch, missing, 0.5, 0},
         true,
         720,
         875},
        {"anchors outside 0...1 are ignored: default place",
         {overlay::SharedRecordingOverlayPlacement::Mode::floating, presenterDisplayID, 1.5, 0.5},
         false,
         720,
         873},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig;
        rig.stored = c.stored;
        rig.notchEnabled = c.notchEnabled;
        auto& presenter = rig.make();
        presenter.present(presentedActiveState());
        rig.settle();
        const auto frame = rig.frame();
        // Checks the centre and the top edge, not the origin, because those are what the anchors
        // describe. The result is not rounded to whole points: a top of 437.5 is expected as it
        // stands.
        EXPECT_DOUBLE_EQ(frame.x + frame.width / 2, c.expectedMidX);
        EXPECT_DOUBLE_EQ(frame.y + frame.height, c.expectedTop);
        EXPECT_FALSE(presenter.viewModel()->notch.get().has_value());
        EXPECT_TRUE(rig.saved.empty());  // restoring never writes
    }
}

// Docking needs both the setting and a state without warnings. Each of the last three cases breaks
// one condition and must fall back to the default floating place.
TEST(OverlayPanelPresenterTest, DocksAnEligibleStateAtTheNotchAndFloatsOtherwise) {
    struct Case {
        const char* name;
        bool notchEnabled;
        std::optional<std::string> activityWarning;
        std::optional<std::string> audioSourceWarning;
        bool docked;
    };
    const Case cases[] = {
        {"an active state without warnings docks", true, std::nullopt, std::nullopt, true},
        {"an activity warning floats", true, "meeting-ended", std::nullopt, false},
        {"an audio-source warning floats", true, std::nullopt, "Microphone unavailable", false},
        {"notch turned off floats", false, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig({norvalis::app::fakes::FakeScreenEnvironment::notchedScreen(1)});
        rig.notchEnabled = c.notchEnabled;
        auto& presenter = rig.make();
        auto state = presentedActiveState();
        state.activityWarning = c.activityWarning;
        state.audioSourceWarning = c.audioSourceWarning;
        presenter.present(state);
        rig.settle();
        const auto frame = rig.frame();
        // Only a floating pill may be moved by the desktop.
        EXPECT_EQ(rig.server.panel(presenter.panel()->window().windowNumber())->movable, !c.docked);
        if (c.docked) {
            // The docked frame is the 192-point hardware notch (660...852) with 28 points added on
            // either side: 660 - 28 = 632 and 192 + 56 = 248. It fills the strip from 950 to 982,
            // next to the camera housing and not below it.
            EXPECT_EQ(frame, (norvalis::app::ports::ScreenRect{632, 950, 248, 32}));
            ASSERT_TRUE(presenter.viewModel()->notch.get().has_value());
            EXPECT_EQ(presenter.viewModel()->notch.get()->hardwareFrame, (view_kit::Rect{660, 950, 192, 32}));
            EXPECT_TRUE(presenter.viewModel()->notchExpanded.get());
        } else {
            const Size size = rig.pill(state);
            // Floating, the pill is centred on the notch's middle, 756, and its top sits 2 points
            // under the visible area's upper edge at 950.
            EXPECT_EQ(frame, (norvalis::app::ports::ScreenRect{756 - size.width / 2, 950 - size.height - 2, size.width,
                                                               size.height}));
            EXPECT_FALSE(presenter.viewModel()->notch.get().has_value());
        }
    }
}

// Presents four states in a row, hidden among them, before the executor runs. The panel must be
// reused throughout, since one made for every state would lose its window number and its place.
TEST(OverlayPanelPresenterTest, MakesOnePanelOfTheOverlayKind) {
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(presentedActiveState());
    presenter.present(consentState(3));
    presenter.present(overlay::SharedRecordingOverlayState{});
    presenter.present(presentedActiveState());
    rig.settle();
    EXPECT_EQ(rig.server.panelsMade(), 1u);
    const auto record = rig.server.panel(presenter.panel()->window().windowNumber());
    ASSERT_TRUE(record);
    // The rectangle given at creation is a fixed starting size. The pill's own frame is set later,
    // so this need not match any state's size.
    EXPECT_EQ(record->options.contentRect, (norvalis::app::ports::ScreenRect{0, 0, 329, 36}));
    EXPECT_EQ(record->options.level, 1000);
    EXPECT_EQ(record->options.collectionBehavior, 0x40111u);
    EXPECT_TRUE(record->options.nonActivating);
    // The background must be clear because the window can be larger than the pill drawn in it, for
    // example while its canvas covers an old and a new size.
    EXPECT_TRUE(record->options.clearBackground);
    EXPECT_FALSE(record->options.hasShadow);
    EXPECT_FALSE(record->options.movableByWindowBackground);
}

TEST(OverlayPanelPresenterTest, MeetingSoonPillIsClampedToTheDisplay) {
    struct Case {
        const char* name;
        std::vector<norvalis::app::ports::ScreenDescription> displays;
        Size measured;
        Size expected;
    };
    // Only the visible width is narrowed, as that is the value the clamp uses.
    norvalis::app::ports::ScreenDescription narrow = plainScreen();
    narrow.visibleFrame.width = 414;
    // Width and height are limited separately: 500 × 40 becomes 414 × 36. Without a display the
    // width limit is 414 as well, so 900 × 20 gives 414 × 20. An empty measurement is raised to 1
    // × 1, so the panel never gets a zero size.
    const Case cases[] = {
        {"wider and taller than a 414-point display", {narrow}, {500, 40}, {414, 36}},
        {"fits", {plainScreen()}, {300, 30}, {300, 30}},
        {"no display known", {}, {900, 20}, {414, 20}},
        {"nothing measured", {plainScreen()}, {0, 0}, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig(c.displays);
        // The size can be asked for before anything is presented; only the displays matter.
        EXPECT_EQ(rig.make().meetingSoonPillSize(c.measured), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Updates

TEST(OverlayPanelPresenterTest, LiveValuesTakeTheFastPathWithoutAnyWindowCall) {
    struct Case {
        const char* name;
        std::function<void(overlay::SharedRecordingOverlayState&)> change;
    };
    const Case cases[] = {
        {"duration", [](auto& s) { s.activeDurationSeconds = 13; }},
        {"level", [](auto& s) { s.activityLevel = 0.4; }},
        {"waveform", [](auto& s) { s.waveformSource = overlay::SharedRecordingWaveformSource::both; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig;
        auto& presenter = rig.make();
        presenter.present(presentedActiveState());
        // One second lets the opening transition and the delayed on-screen check finish. Their
        // calls would otherwise arrive after clearCalls() and look like calls of the update.
        rig.advance(1);
        rig.server.clearCalls();
        auto next = presentedActiveState();
        c.change(next);
        presenter.present(next);
        // Time passes again before the check, so that a window call that was merely postponed is
        // caught too.
        rig.advance(1);
        EXPECT_TRUE(rig.server.calls().empty()) << ::testing::PrintToString(rig.server.calls());
        EXPECT_EQ(presenter.viewModel()->state.get(), next);
        EXPECT_EQ(presenter.currentState(), next);
    }
}

// The window resizes in two steps: it first grows to hold the old and the new pill, so that
// neither is cut off during the animation, and shrinks to the new size after 0.5 s.
TEST(OverlayPanelPresenterTest, GainingAWarningFirstCoversBothSizesThenShrinksHalfASecondLater) {
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(presentedActiveState());
    rig.advance(1);
    const auto before = rig.frame();
    auto warned = presentedActiveState();
    warned.activityWarning = "meeting-ended";
    const Size after = rig.pill(warned);
    // Guards the test itself: if the warning did not change the size, the canvas and shrink checks
    // below would pass without showing anything.
    ASSERT_NE(after, (Size{before.width, before.height}));

    presenter.present(warned);
    rig.settle();
    const auto canvas = rig.frame();
    EXPECT_EQ(canvas.width, std::max(before.width, after.width));
    EXPECT_EQ(canvas.height, std::max(before.height, after.height));
    EXPECT_EQ(canvas.y + canvas.height, before.y + before.height);  // the top stays
    // The view model has the final pill size at once, while the window is still the larger canvas.
    // The view animates inside that canvas.
    EXPECT_EQ(presenter.viewModel()->pillSize.get(), after);

    // The two steps bracket the deadline: at 0.49 s the canvas is still there, at 0.51 s it is
    // gone.
    rig.advance(0.49);
    EXPECT_EQ(rig.frame().width, canvas.width);
    rig.advance(0.02);
    EXPECT_EQ(rig.frame().width, after.width);
    EXPECT_EQ(rig.frame().height, after.height);
    EXPECT_EQ(presenter.viewModel()->canvasSize.get(), after);
    EXPECT_TRUE(presenter.isShowingActiveControls());
}

TEST(OverlayPanelPresenterTest, CountdownTurningIntoTheStartKeepsItsPillWithoutAnimation) {
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(consentState(8));
    rig.advance(1);
    const auto countdownFrame = rig.frame();
    rig.server.clearCalls();
    // The same attempt moves from countdown to starting. The pill must not jump, so its frame
    // stays and no frame call is made, although the phase has changed.
    presenter.present(consentState(8, Phase::starting));
    rig.settle();
    EXPECT_EQ(rig.frame(), countdownFrame);
    // The two questions differ here: the consent pill is still on screen, but its countdown is
    // over. Code that needs a running countdown has to ask the second one.
    EXPECT_TRUE(presenter.isConsentCountdownVisible());
    EXPECT_FALSE(presenter.isPresentingConsentCountdown());
    // Searches by part of the name, so calls such as setting only the origin count as well. Other
    // window calls are allowed.
    for (const auto& call : rig.server.calls()) EXPECT_EQ(call.find("setFrame"), std::string::npos) << call;
}

// While the active pill comes in, the old consent state stays in the view model as departing
// content so that it can fade. It is removed between 0.27 s and 0.29 s after the change.
TEST(OverlayPanelPresenterTest, TheConsentLeavesAsDepartingContentWhileTheActivePillSpringsIn) {
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(consentState(8));
    rig.advance(1);
    presenter.present(consentState(8, Phase::starting));
    rig.advance(1);
    presenter.present(presentedActiveState());
    rig.settle();
    auto* model = presenter.viewModel();
    ASSERT_TRUE(model->departingConsent.get().has_value());
    EXPECT_EQ(model->departingConsent.get()->consentAttemptID, 8u);
    // The opacity already holds its target, 0, right after the change. The content has to stay
    // longer than that, or the view would have nothing left to fade.
    EXPECT_EQ(model->departingContentOpacity.get(), 0);
    rig.advance(0.27);
    EXPECT_TRUE(model->departingConsent.get().has_value());
    rig.advance(0.02);
    EXPECT_FALSE(model->departingConsent.get().has_value());
    EXPECT_EQ(rig.frame().width, rig.pill(presentedActiveState()).width);
}

TEST(OverlayPanelPresenterTest, KeyboardFocusOnlyForTheCountdownAndTheStartOfAnAttempt) {
    struct Case {
        const char* name;
        overlay::SharedRecordingOverlayState state;
        bool focus;
    };
    // Focus depends on the attempt and not on the phase alone: starting takes the keyboard when it
    // follows a consent attempt and leaves it alone when it does not.
    const Case cases[] = {
        {"countdown", consentState(1), true},
        {"starting with an attempt", consentState(1, Phase::starting), true},
        {"starting without one", overlay::SharedRecordingOverlayState::starting("Weekly sync"), false},
        {"active", presentedActiveState(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig;
        auto& presenter = rig.make();
        presenter.present(c.state);
        rig.settle();
        EXPECT_EQ(presenter.panel()->acceptsKeyboardFocus(), c.focus);
    }
    // A key countdown panel resigns key once the recording runs.
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(consentState(1));
    rig.settle();
    // Makes the panel key by hand, as a click or keystroke might. Without giving up key status on
    // the change to active, the overlay would go on receiving the user's typing.
    presenter.panel()->window().makeKeyWindow();
    ASSERT_TRUE(presenter.panel()->window().isKeyWindow());
    presenter.present(presentedActiveState());
    rig.settle();
    EXPECT_FALSE(presenter.panel()->window().isKeyWindow());
}

// ---------------------------------------------------------------------------
// Consent

TEST(OverlayPanelPresenterTest, ConsentButtonsActOnTheirOwnAttempt) {
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(consentState(8));
    rig.settle();
    ASSERT_TRUE(rig.callbacks);
    // The current attempt is 8, so a confirmation for 7 comes from an outdated button and is
    // dropped. Consent given to one attempt must not start another.
    rig.callbacks->onConfirmConsent(7);
    EXPECT_TRUE(rig.actions.empty());
    // Cancelling is passed on even for an old attempt, and with the number the button carried, 7.
    // The receiver can then tell which attempt was meant.
    rig.callbacks->onCancelConsent(7);
    rig.callbacks->onConfirmConsent(8);
    ASSERT_EQ(rig.actions.size(), 2u);
    EXPECT_EQ(rig.actions[0],
              (overlay::SharedRecordingOverlayAction{overlay::SharedRecordingOverlayAction::CancelConsent{7}}));
    EXPECT_EQ(rig.actions[1],
              (overlay::SharedRecordingOverlayAction{overlay::SharedRecordingOverlayAction::ConfirmConsent{8}}));

    // Confirm is for the countdown only; the other buttons map one to one.
    presenter.present(consentState(8, Phase::starting));
    rig.settle();
    // The right attempt, but the countdown is over, so this second confirmation adds no action.
    // That keeps a late click from confirming twice.
    rig.callbacks->onConfirmConsent(8);
    auto paused = presentedActiveState();
    paused.phase = Phase::paused;
    // canPause is still true from the baseline state, so both flags are set. The button must
    // follow the phase and send Resume.
    paused.canResume = true;
    presenter.present(paused);
    // Called without settling first: the button goes by the state just presented, not by one
    // delivered on a later turn.
    rig.callbacks->onPauseOrResume();
    presenter.present(presentedActiveState());
    rig.callbacks->onPauseOrResume();
    rig.callbacks->onStop();
    rig.callbacks->onDismissAttention();
    rig.callbacks->onDismissActivityWarning();
    rig.callbacks->onContinueRecording();
    const std::vector<overlay::SharedRecordingOverlayAction> expected{
        {overlay::SharedRecordingOverlayAction::CancelConsent{7}},
        {overlay::SharedRecordingOverlayAction::ConfirmConsent{8}},
        {overlay::SharedRecordingOverlayAction::Resume{}},
        {overlay::SharedRecordingOverlayAction::Pause{}},
        {overlay::SharedRecordingOverlayAction::Stop{}},
        {overlay::SharedRecordingOverlayAction::DismissAttention{}},
        {overlay::SharedRecordingOverlayAction::DismissActivityWarning{}},
        {overlay::SharedRecordingOverlayAction::ContinueRecording{}},
    };
    EXPECT_EQ(rig.actions, expected);

    // The callbacks outlive the presenter harmlessly.
    auto callbacks = *rig.callbacks;
    rig.presenter.reset();
    // The action handler still works, as it belongs to the rig. An unchanged count therefore shows
    // that the callback itself stopped once the presenter was gone.
    callbacks.onStop();
    EXPECT_EQ(rig.actions.size(), expected.size());
}

// The spoken text comes from the attempt's full duration, not from the seconds left, and is sent
// once per attempt. Repeating it on each tick would talk over itself.
TEST(OverlayPanelPresenterTest, AnnouncesEachConsentAttemptOnce) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> duration;
        std::string text;
    };
    const Case cases[] = {
        {"five seconds", 5, "Please ask for consent. Transcribing starts in 5 seconds."},
        {"a missing duration reads as five", std::nullopt, "Please ask for consent. Transcribing starts in 5 seconds."},
        {"one second", 1, "Please ask for consent. Transcribing starts in 1 second."},
        {"ten seconds", 10, "Please ask for consent. Transcribing starts in 10 seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig;
        auto& presenter = rig.make();
        // Four ticks of one attempt, with 5, 4, 3 and 2 seconds left. The falling number must lead
        // neither to another announcement nor to a different text.
        for (int tick = 0; tick < 4; ++tick) {
            auto state = consentState(8, Phase::consentCountdown, c.duration);
            state.consentRemainingSeconds = 5 - tick;
            presenter.present(state);
            rig.advance(1);
        }
        ASSERT_EQ(rig.announcer.announcements().size(), 1u);
        const auto& announcement = rig.announcer.announcements()[0];
        EXPECT_EQ(announcement.text, c.text);
        EXPECT_EQ(announcement.priority, 90);
        // The announcement is tied to the overlay's own window, so the number has to match the
        // panel that is showing.
        EXPECT_EQ(announcement.element.window, presenter.panel()->window().windowNumber());

        // A new attempt number is announced again even though the text is the same. The attempt
        // decides, not the wording.
        presenter.present(consentState(9, Phase::consentCountdown, c.duration));
        rig.advance(1);
        EXPECT_EQ(rig.announcer.announcements().size(), 2u);
    }
}

// ---------------------------------------------------------------------------
// The window server and the desktop

TEST(OverlayPanelPresenterTest, ALostWindowIsReplacedOnceUntilACheckConfirmsTheReplacement) {
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(presentedActiveState());
    rig.settle();
    const auto first = presenter.panel()->window().windowNumber();
    const auto frame = rig.frame();
    // Scripted after settling and still effective, because the presenter asks about its window a
    // short delay after presenting; 0.31 s is enough to pass it.
    rig.server.scriptOnScreen(first, norvalis::app::ports::WindowOnScreen::offScreen);
    rig.advance(0.31);

    const auto second = presenter.panel()->window().windowNumber();
    EXPECT_NE(second, first);
    // The lost window is closed and not just dropped, so no second overlay can reappear next to
    // the replacement. The new one takes over the same frame.
    EXPECT_TRUE(rig.server.panel(first)->closed);
    EXPECT_TRUE(presenter.isPanelVisible());
    EXPECT_EQ(rig.frame(), frame);
    EXPECT_EQ(rig.logger.lines(),
              (std::vector<std::string>{"ERROR Replacing an overlay window missing from the screen list"}));

    // The replacement is not confirmed: more false answers replace nothing.
    rig.server.scriptOnScreen(second, norvalis::app::ports::WindowOnScreen::offScreen);
    rig.advance(0.31);
    presenter.present(consentState(4));  // a phase change checks again
    rig.advance(0.31);
    EXPECT_EQ(presenter.panel()->window().windowNumber(), second);
    // Still two panels. If each negative answer made a new window, a server that keeps reporting
    // windows as missing would cause an endless series of them.
    EXPECT_EQ(rig.server.panelsMade(), 2u);
    EXPECT_EQ(rig.logger.lines().size(), 1u);

    // Once a check confirms it, a later loss replaces again.
    rig.server.scriptOnScreen(second, norvalis::app::ports::WindowOnScreen::onScreen);
    // Another phase change triggers the check that finds the replacement on screen. That
    // confirmation permits the next replacement, so the loss scripted below leads to a third panel
    // and a second log line.
    presenter.present(presentedActiveState());
    rig.advance(0.31);
    rig.server.scriptOnScreen(second, norvalis::app::ports::WindowOnScreen::offScreen);
    presenter.present(consentState(5));
    rig.advance(0.31);
    EXPECT_EQ(rig.server.panelsMade(), 3u);
    EXPECT_EQ(rig.logger.lines().size(), 2u);
}

// An unknown answer is not a loss. Replacing a window on it would make the overlay flicker
// whenever the server could not tell.
TEST(OverlayPanelPresenterTest, AnUnknownAnswerChangesNothing) {
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(presentedActiveState());
    rig.settle();
    const auto number = presenter.panel()->window().windowNumber();
    rig.server.scriptOnScreen(number, norvalis::app::ports::WindowOnScreen::unknown);
    rig.advance(1);
    EXPECT_EQ(presenter.panel()->window().windowNumber(), number);
    EXPECT_TRUE(rig.logger.lines().empty());
}

TEST(OverlayPanelPresenterTest, ABurstOfDisplayNotificationsGivesOneRefresh) {
    // What one refresh costs, measured in screen snapshots, against a burst.
    auto refreshCost = [](int notifications) {
        PresenterRig rig;
        auto& presenter = rig.make();
        presenter.present(presentedActiveState());
        rig.advance(1);
        rig.server.clearCalls();
        rig.screens.setScreens({plainScreen(100)});  // the display moved
        rig.snapshots = 0;
        for (int i = 0; i < notifications; ++i) {
            // Alternates between the two notification centres, so a burst of five is three screen
            // changes and two wake-ups. They must be merged across both sources.
            if (i % 2 == 0) {
                rig.applicationNotifications.send(norvalis::app::ports::OverlayWorkspaceNotification::screenParameters);
            } else {
                rig.workspaceNotifications.send(norvalis::app::ports::OverlayWorkspaceNotification::didWake);
            }
        }
        EXPECT_TRUE(rig.server.calls().empty());  // nothing before the turn
        EXPECT_EQ(rig.snapshots, 0);
        rig.settle();
        // The pill follows onto the new layout.
        EXPECT_DOUBLE_EQ(rig.frame().x + rig.frame().width / 2, 820);
        return rig.snapshots;
    };
    const int one = refreshCost(1);
    // Needed so that the comparison means something: if no refresh happened at all, both counts
    // would be zero and equal.
    EXPECT_GT(one, 0);
    EXPECT_EQ(refreshCost(5), one);

    // The presenter must remove its observers when it is destroyed; otherwise a later notification
    // would call into a dead object.
    PresenterRig rig;
    rig.make();
    EXPECT_EQ(rig.applicationNotifications.observerCount(), 1u);
    rig.presenter.reset();
    EXPECT_EQ(rig.applicationNotifications.observerCount(), 0u);
    EXPECT_EQ(rig.workspaceNotifications.observerCount(), 0u);
}

TEST(OverlayPanelPresenterTest, APinnedPillFollowsItsDisplayAcrossTheArrangement) {
    norvalis::app::ports::ScreenDescription second = plainScreen(1440);
    second.displayNumber = 8;
    second.objectIdentity = 0x88;
    second.persistentIdentifier = "0B6C1E2D-9A8F-4E7D-B6C5-A4B3C2D1E0F9";
    norvalis::app::ports::ScreenDescription main = plainScreen();
    PresenterRig rig({main, second});
    auto& presenter = rig.make();
    presenter.present(presentedActiveState());
    rig.settle();
    // The user moves the pill onto the second display (a window-system move).
    auto frame = rig.frame();
    // Moves the window directly, without drag callbacks, as the desktop does. The presenter learns
    // of it from the window and pins the new origin.
    presenter.panel()->window().setFrameOrigin(2000, 500);
    rig.settle();
    ASSERT_EQ(presenter.pinnedOrigin(), (Point{2000, 500}));

    // The second display now stands left of the main one.
    second.frame.x = -1440;
    second.visibleFrame.x = -1440;
    rig.screens.setScreens({main, second});
    rig.applicationNotifications.send(norvalis::app::ports::OverlayWorkspaceNotification::screenParameters);
    rig.settle();
    // The place is kept relative to its display. The pill stood 2000 - 1440 = 560 points from the
    // display's left edge; with that edge now at -1440 it belongs at -1440 + 560 = -880, which is
    // 2000 - 2880.
    EXPECT_EQ(presenter.pinnedOrigin(), (Point{2000 - 2880, 500}));
    EXPECT_EQ(rig.frame().x, 2000 - 2880);
    EXPECT_EQ(rig.frame().y, 500);

    // The display goes away: the pill returns to the first screen's default.
    rig.screens.setScreens({main});
    rig.applicationNotifications.send(norvalis::app::ports::OverlayWorkspaceNotification::screenParameters);
    rig.settle();
    // With its display gone the pinned origin has nothing to refer to, so the default applies
    // again: centre 720, top 873.
    frame = rig.frame();
    EXPECT_DOUBLE_EQ(frame.x + frame.width / 2, 720);
    EXPECT_DOUBLE_EQ(frame.y + frame.height, 873);
}

// ---------------------------------------------------------------------------
// Dismissal

TEST(OverlayPanelPresenterTest, HiddenAfterStartingFadesFirstAndAfterActiveOrdersOutAtOnce) {
    struct Case {
        const char* name;
        overlay::SharedRecordingOverlayState before;
        std::optional<bool> reduceMotion;
        bool visibleRightAfter;
    };
    // The fade applies to a recording that was still starting. With reduced motion, or after an
    // active recording, the panel is gone within the same turn. The last column also tells whether
    // the panel ignores the mouse, as it does during the fade.
    const Case cases[] = {
        {"after starting: 0.2 s fade", overlay::SharedRecordingOverlayState::starting("Weekly sync"), std::nullopt,
         true},
        {"after active: at once", presentedActiveState(), std::nullopt, false},
        {"after starting without motion: at once", overlay::SharedRecordingOverlayState::starting("Weekly sync"), true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig;
        rig.reduceMotion = c.reduceMotion;
        auto& presenter = rig.make();
        presenter.present(c.before);
        rig.advance(1);
        presenter.present(overlay::SharedRecordingOverlayState{});
        rig.settle();
        EXPECT_EQ(presenter.isPanelVisible(), c.visibleRightAfter);
        const auto number = presenter.panel()->window().windowNumber();
        // A fading pill lets clicks through to what is under it.
        EXPECT_EQ(rig.server.panel(number)->options.ignoresMouseEvents, c.visibleRightAfter);
        rig.advance(0.21);
        // The panel is reused for the next presentation, so it must take clicks again once the
        // fade is over.
        EXPECT_FALSE(rig.server.panel(number)->options.ignoresMouseEvents);
        EXPECT_FALSE(presenter.isPanelVisible());
        EXPECT_EQ(presenter.currentState()->phase, Phase::hidden);
    }
}

// Writes the outcome through a pointer into an optional, so a test can tell a transition that has
// not finished from one that returned false. Presenter and result must outlive the detached task.
norvalis::app::runtime::Async<void> presenterTransition(overlay::SharedMacRecordingOverlayPresenter* presenter,
                                                        std::optional<bool>* result) {
    *result = co_await presenter->dismissForRecordingTransition();
}

TEST(OverlayPanelPresenterTest, ARecordingTransitionFadesOutUnlessANewPresentationArrives) {
    struct Case {
        const char* name;
        bool presentDuringFade;
        bool expected;
    };
    const Case cases[] = {{"the fade completes", false, true}, {"a new state during the fade", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig;
        auto& presenter = rig.make();
        presenter.present(overlay::SharedRecordingOverlayState::starting("Weekly sync"));
        rig.advance(1);
        std::optional<bool> result;
        norvalis::app::runtime::spawnDetached(rig.main.executor(), presenterTransition(&presenter, &result));
        rig.settle();
        // The target opacity is set as soon as the transition starts, while the window stays up
        // until the fade ends.
        EXPECT_EQ(presenter.viewModel()->presentationOpacity.get(), 0);
        if (c.presentDuringFade) presenter.present(presentedActiveState());
        rig.advance(0.4);
        ASSERT_TRUE(result.has_value());
        // True means the overlay really went away. A state presented during the fade wins: the
        // transition reports false and leaves the new pill visible.
        EXPECT_EQ(*result, c.expected);
        EXPECT_EQ(presenter.isPanelVisible(), !c.expected);
        // A completed transition clears the current state altogether, unlike presenting a hidden
        // state, which stays readable as Phase::hidden.
        EXPECT_EQ(presenter.currentState().has_value(), !c.expected);
    }
}

// ---------------------------------------------------------------------------
// Dragging and docking

TEST(OverlayPanelPresenterTest, ADragStartsAtThreePoints) {
    struct Case {
        const char* name;
        Size translation;
        double moved;
    };
    // The threshold of 3 points counts as part of the drag. Once reached, the whole translation
    // applies, so the pill moves by 3 and not by the part beyond the threshold.
    const Case cases[] = {{"2.9 points moves nothing", {2.9, 0}, 0},
                          {"3 points moves by the full translation", {3, 0}, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig;
        auto& presenter = rig.make();
        presenter.present(presentedActiveState());
        rig.settle();
        const auto before = rig.frame();
        rig.pointAt(before.x + 10 + c.translation.width, before.y + 10);
        rig.callbacks->onDragChanged(c.translation, rig.drag());
        EXPECT_EQ(rig.frame().x, before.x + c.moved);
        // Below the threshold the placement must stay as it was. Otherwise a slightly unsteady
        // click would turn the default place into a floating one.
        EXPECT_EQ(presenter.placement().kind == overlay::SharedMacRecordingOverlayPresenter::Placement::Kind::floating,
                  c.moved > 0);
    }
}

TEST(OverlayPanelPresenterTest, AGestureFromBeforeANewPresentationIsIgnored) {
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(presentedActiveState());
    rig.settle();
    const auto start = rig.frame();
    // Kept to play a view that still reports a gesture from before the next presentation.
    const std::string stale = rig.drag();
    rig.pointAt(start.x + 20, start.y);
    rig.callbacks->onDragChanged({20, 0}, stale);
    ASSERT_EQ(rig.frame().x, start.x + 20);

    auto other = presentedActiveState();
    // A new identity means a new presentation, which replaces the gesture token even though the
    // phase is still active.
    other.presentationIdentity = "recording-2";
    presenter.present(other);  // finishes the drag: its place is kept
    rig.settle();
    ASSERT_NE(rig.drag(), stale);
    ASSERT_EQ(rig.saved.size(), 1u);
    const auto kept = rig.frame();
    EXPECT_EQ(kept.x, start.x + 20);

    rig.pointAt(start.x + 80, start.y);
    rig.callbacks->onDragChanged({80, 0}, stale);
    // Neither the move to 80 nor the end of the old gesture may have any effect: the frame stays
    // at start + 20 and nothing is saved a second time.
    rig.callbacks->onDragEnded(stale);
    EXPECT_EQ(rig.frame(), kept);
    EXPECT_EQ(rig.saved.size(), 1u);
}

// A notched display with the pill docked by the stored placement.
struct DockedRig : PresenterRig {
    DockedRig() : PresenterRig({norvalis::app::fakes::FakeScreenEnvironment::notchedScreen(1)}) {
        // Set before make(), and the state presented has no warnings, so the pill docks by itself;
        // stored stays empty here. Tests using this rig start from the docked frame 632, 950, 248
        // × 32.
        notchEnabled = true;
        make().present(presentedActiveState());
        settle();
    }
};

TEST(OverlayPanelPresenterTest, PullingADockedPillOutKeepsThePointerInsideIt) {
    struct Case {
        const char* name;
        double grabFromLeft;  // of the docked frame
        double expectedInset;
    };
    // The floating pill is narrower than the docked one, so it is placed anew around the pointer.
    // The grab distance is kept but is at least 8 points: a grab at 642 leaves x at 632, a grab at
    // 634 gives x = 626.
    const Case cases[] = {{"grabbed 10 points from its left end", 10, 10},
                          {"grabbed 2 points from its left end", 2, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DockedRig rig;
        ASSERT_EQ(rig.frame(), (norvalis::app::ports::ScreenRect{632, 950, 248, 32}));
        // Grab the docked pill (632...880) left of the hardware notch
        // (660...852) and pull it 40 points down.
        const double startX = 632 + c.grabFromLeft;
        const double startY = 960;
        rig.pointAt(startX, startY - 40);
        rig.callbacks->onDragChanged({0, 40}, rig.drag());
        const auto frame = rig.frame();
        EXPECT_FALSE(rig.presenter->viewModel()->notch.get().has_value());
        EXPECT_DOUBLE_EQ(startX - frame.x, c.expectedInset);
        // Vertically the pill is centred on the pointer. The pointer is at 920, so a pill 36
        // points high starts at 902.
        EXPECT_DOUBLE_EQ(frame.y, startY - 40 - frame.height / 2);
    }
}

TEST(OverlayPanelPresenterTest, ADragThatStartsOnTheHardwareNotchMovesNothing) {
    DockedRig rig;
    const auto before = rig.frame();
    // The pointer minus the translation gives a start at (756, 960), inside the hardware notch.
    // The move of 10 points is well over the drag threshold, so it is the starting place that
    // rules the drag out.
    rig.pointAt(756, 960 - 10);
    rig.callbacks->onDragChanged({0, 10}, rig.drag());
    EXPECT_EQ(rig.frame(), before);
    EXPECT_TRUE(rig.presenter->viewModel()->notch.get().has_value());
}

TEST(OverlayPanelPresenterTest, HoldingTheFloatingPillAtTheNotchDocksAfterTheDwell) {
    struct Case {
        const char* name;
        double hold;
        double jiggle;  // pointer move during the hold
        bool docks;
    };
    // Docking needs 0.4 s near the notch with the pointer within 6 points of where the dwell
    // began. In the last two cases the move comes after 0.2 s: at 6 points 0.2 + 0.2 completes the
    // dwell, at 7 it restarts and has only 0.2 s behind it.
    const Case cases[] = {
        {"0.39 s does not dock", 0.39, 0, false},
        {"0.4 s docks", 0.4, 0, true},
        {"within 6 points the dwell keeps running", 0.4, 6, true},
        {"7 points restart the dwell", 0.4, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig({norvalis::app::fakes::FakeScreenEnvironment::notchedScreen(1)});
        rig.notchEnabled = true;
        overlay::SharedRecordingOverlayPlacement floating{overlay::SharedRecordingOverlayPlacement::Mode::floating,
                                                          "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8", 0.5, 0.5};
        // Starts from a stored floating place in the middle of the notched display. Without it the
        // eligible state would dock at once and there would be nothing to drag.
        rig.stored = floating;
        auto& presenter = rig.make();
        presenter.present(presentedActiveState());
        rig.advance(1);
        ASSERT_FALSE(presenter.viewModel()->notch.get().has_value());
        const auto start = rig.frame();
        const std::string generation = rig.drag();
        // Grab the pill's centre and carry its top to 10 points under the notch.
        const double grabX = start.x + start.width / 2;
        const double grabY = start.y + start.height / 2;
        const double dx = 756 - grabX;
        // Moves the pill's top edge to 940, 10 points below the notch strip. This dy counts
        // upwards, so the callback below gets it with the sign reversed.
        const double dy = (950 - 10) - (start.y + start.height);
        rig.pointAt(grabX + dx, grabY + dy);
        rig.callbacks->onDragChanged({dx, -dy}, generation);
        if (c.jiggle > 0) {
            rig.advance(0.2);
            rig.pointAt(grabX + dx + c.jiggle, grabY + dy);
            rig.callbacks->onDragChanged({dx + c.jiggle, -dy}, generation);
            // The time already spent before the pointer move is taken off, so the total hold is
            // the same with and without a move.
            rig.advance(c.hold - 0.2);
        } else {
            rig.advance(c.hold);
        }
        // The pull panel: made once, below the pill, while the pill is held
        // there; gone once it docked.
        ASSERT_EQ(rig.server.panelsMade(), 2u);
        // The fake numbers panels in the order they are made: 1 is the pill, 2 the pull panel.
        const auto pull = rig.server.panel(2);
        EXPECT_TRUE(pull->options.ignoresMouseEvents);
        EXPECT_EQ(pull->visible, !c.docks);
        const auto pill = rig.server.panel(presenter.panel()->window().windowNumber());
        if (!c.docks) {
            // The pull panel is attached to the pill as a child ordered below it, so it cannot
            // cover the pill while it is held.
            ASSERT_EQ(pill->children.size(), 1u);
            EXPECT_EQ(pill->children[0].first, 2);
            EXPECT_EQ(pill->children[0].second, norvalis::app::ports::ChildWindowOrder::below);
        }
        EXPECT_EQ(presenter.viewModel()->notch.get().has_value(), c.docks);
        if (c.docks) {
            // The docked placement is saved when the dwell completes, not when the button is
            // released.
            ASSERT_EQ(rig.saved.size(), 1u);
            EXPECT_EQ(rig.saved[0],
                      (overlay::SharedRecordingOverlayPlacement{overlay::SharedRecordingOverlayPlacement::Mode::notch,
                                                                "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8", 0.5, 0}));
            // Ending the gesture that has already docked must neither move the pill nor save
            // again, so the count stays at one.
            rig.callbacks->onDragEnded(generation);
            rig.advance(1);
            EXPECT_EQ(rig.frame(), (norvalis::app::ports::ScreenRect{632, 950, 248, 32}));
            EXPECT_EQ(rig.saved.size(), 1u);
        } else {
            // The drag has not ended in these cases, and a floating position is not saved while it
            // is still being dragged.
            EXPECT_TRUE(rig.saved.empty());
        }
    }
}

// ---------------------------------------------------------------------------
// Meeting soon and the saved confirmation

overlay::SharedRecordingOverlayState meetingSoonState() {
    // A reminder rather than a recording: it has its own identity and no controls, and its size
    // comes from measured content passed to present().
    overlay::SharedRecordingOverlayState state;
    state.phase = Phase::meetingSoon;
    state.title = "Design review";
    state.presentationIdentity = "reminder-1";
    return state;
}

TEST(OverlayPanelPresenterTest, MeetingSoonContentIsSizedToTheDisplayAndReLaidOut) {
    norvalis::app::ports::ScreenDescription narrow = plainScreen();
    narrow.visibleFrame = {0, 0, 414, 875};
    narrow.frame = {0, 0, 414, 900};
    PresenterRig rig({narrow});
    auto& presenter = rig.make();
    // The measured 500 × 40 is limited to 414 × 36, which fills the narrow display from edge to
    // edge, with the top at the usual 873.
    presenter.present(meetingSoonState(), view_kit::empty(), Size{500, 40});
    rig.settle();
    EXPECT_EQ(rig.frame(), (norvalis::app::ports::ScreenRect{0, 837, 414, 36}));
    EXPECT_TRUE(presenter.isShowingMeetingSoon());
    EXPECT_FALSE(presenter.isShowingRecordingControls());

    // Smaller content: first the canvas holds both, half a second later the
    // panel is the new pill, top centre kept.
    presenter.updateMeetingSoonLayout(false, std::nullopt, Size{300, 30});
    rig.settle();
    EXPECT_EQ(presenter.viewModel()->pillSize.get(), (Size{300, 30}));
    EXPECT_EQ(rig.frame().width, 414);
    rig.advance(0.51);
    // The centre stays at 207 and the top at 873: x = 207 - 150 = 57 and y = 873 - 30 = 843.
    EXPECT_EQ(rig.frame(), (norvalis::app::ports::ScreenRect{57, 843, 300, 30}));

    // The same layout again changes nothing.
    rig.server.clearCalls();
    // The view may report its layout repeatedly, so an unchanged size must not cause window calls.
    presenter.updateMeetingSoonLayout(false, std::nullopt, Size{300, 30});
    rig.advance(1);
    EXPECT_TRUE(rig.server.calls().empty());

    // A floating reminder is dismissed at once even when asked to animate.
    presenter.dismissUpcoming(true);
    EXPECT_FALSE(presenter.isPanelVisible());
}

TEST(OverlayPanelPresenterTest, ReducedMotionAppliesEveryChangeAtOnce) {
    PresenterRig rig;
    // Set before make(), which copies the value into the presenter's dependencies.
    rig.reduceMotion = true;
    auto& presenter = rig.make();
    EXPECT_FALSE(presenter.animationsEnabled());
    presenter.present(presentedActiveState());
    rig.settle();
    auto warned = presentedActiveState();
    warned.activityWarning = "meeting-ended";
    presenter.present(warned);
    rig.settle();
    const Size size = rig.pill(warned);
    // Checked without any time passing: the window takes the new size directly and skips the
    // larger canvas it otherwise keeps for half a second.
    EXPECT_EQ(rig.frame().width, size.width);
    EXPECT_EQ(rig.frame().height, size.height);
    EXPECT_EQ(presenter.viewModel()->canvasSize.get(), size);
}

// Sets the flag only after the awaited wait has returned, which lets a test see whether the wait
// is still pending.
norvalis::app::runtime::Async<void> presenterSavedFade(overlay::SharedMacRecordingOverlayPresenter* presenter,
                                                       bool* done) {
    co_await presenter->awaitSavedConfirmationCompletion();
    *done = true;
}

TEST(OverlayPanelPresenterTest, TheSavedConfirmationEndsWithAShortFade) {
    struct Case {
        const char* name;
        Phase phase;
        bool presentDuringFade;
        double doneAfter;  // seconds until the wait returns
        bool visibleAfter;
    };
    const Case cases[] = {
        {"saved: a 0.2 s fade, then gone", Phase::saved, false, 0.2, false},
        {"a new state during the fade keeps the panel", Phase::saved, true, 0.2, true},
        {"not showing a saved confirmation: at once", Phase::active, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig;
        auto& presenter = rig.make();
        auto state = presentedActiveState();
        state.phase = c.phase;
        // Pause and stop are turned off in all three cases, so the cases differ in phase and in
        // whether a new state arrives.
        state.canPause = false;
        state.canStop = false;
        presenter.present(state);
        rig.advance(1);
        bool done = false;
        norvalis::app::runtime::spawnDetached(rig.main.executor(), presenterSavedFade(&presenter, &done));
        rig.settle();
        // With a saved confirmation the wait is still open here, as its fade has only begun. For
        // another phase there is nothing to wait for and it returns without any time passing.
        EXPECT_EQ(done, c.doneAfter == 0);
        if (c.presentDuringFade) presenter.present(presentedActiveState());
        rig.advance(0.21);
        // The wait also returns when a new state interrupts the fade. A caller is never left
        // hanging; only the panel's visibility differs.
        EXPECT_TRUE(done);
        EXPECT_EQ(presenter.isPanelVisible(), c.visibleAfter);
    }
}

// The countdown floats even with the notch enabled, and the recording that follows docks. The
// window first grows to cover the whole path and takes the docked frame when the morph ends.
TEST(OverlayPanelPresenterTest, TheStartedRecordingMorphsIntoTheNotch) {
    PresenterRig rig({norvalis::app::fakes::FakeScreenEnvironment::notchedScreen(1)});
    rig.notchEnabled = true;
    auto& presenter = rig.make();
    presenter.present(consentState(8));  // the countdown never docks
    rig.advance(1);
    ASSERT_FALSE(presenter.viewModel()->notch.get().has_value());
    const auto countdown = rig.frame();

    presenter.present(presentedActiveState());
    rig.settle();
    auto* model = presenter.viewModel();
    // Mid-morph: the panel covers the pill, the notch and the docked frame;
    // the view model carries the docking geometry and its destination.
    ASSERT_TRUE(model->notchDockingGeometry.get().has_value());
    EXPECT_TRUE(model->notchDockingGeometry.get()->isDocking);
    ASSERT_TRUE(model->notch.get().has_value());
    // The pill size is already that of the docked pill, while the window is still the large
    // canvas.
    EXPECT_EQ(model->pillSize.get(), (Size{248, 32}));
    const auto canvas = rig.frame();
    // The canvas reaches at least 31 points past the notch on either side, 629...883, a little
    // wider than the docked frame 632...880. It must also contain the countdown pill, or that
    // would be cut off at the start of the morph.
    EXPECT_LE(canvas.x, std::min(countdown.x, 660.0 - 31));
    EXPECT_GE(canvas.x + canvas.width, std::max(countdown.x + countdown.width, 852.0 + 31));
    EXPECT_EQ(canvas.y + canvas.height, 982);
    EXPECT_FALSE(presenter.isConsentCountdownVisible());

    // The end lies between 0.70 s and 0.72 s. Then the window snaps to the docked frame and the
    // docking geometry and offset are cleared, so that nothing of the morph shifts the docked
    // pill.
    rig.advance(0.7);
    EXPECT_NE(rig.frame(), (norvalis::app::ports::ScreenRect{632, 950, 248, 32}));
    rig.advance(0.02);
    EXPECT_EQ(rig.frame(), (norvalis::app::ports::ScreenRect{632, 950, 248, 32}));
    EXPECT_FALSE(model->notchDockingGeometry.get().has_value());
    EXPECT_EQ(model->presentationOffset.get(), (Size{0, 0}));
    EXPECT_EQ(model->canvasSize.get(), (Size{248, 32}));
}

// Being pulled out leaves the pill right where a dwell would dock it again. It must first leave a
// zone around the notch, or it would snap back while the user is still pulling.
TEST(OverlayPanelPresenterTest, APulledOutPillDocksAgainOnlyAfterLeavingTheUndockingZone) {
    DockedRig rig;
    const std::string generation = rig.drag();
    // Each call reports the distance from one fixed grab point, (640, 960), as a real gesture
    // does. Going to y = 920 is a translation of 40 down, going to y = 820 one of 140.
    auto dragTo = [&](double x, double y) {
        rig.pointAt(x, y);
        rig.callbacks->onDragChanged({x - 640, 960 - y}, generation);
    };
    dragTo(640, 920);  // pulled 40 points down out of the notch
    ASSERT_FALSE(rig.presenter->viewModel()->notch.get().has_value());
    // One second is far more than the 0.4 s dwell, so it is the zone and not the time that
    // prevents docking.
    rig.advance(1);  // held right under the notch, inside the zone
    EXPECT_FALSE(rig.presenter->viewModel()->notch.get().has_value());

    dragTo(640, 820);  // the pill's top centre leaves the zone
    dragTo(640, 920);  // and comes back
    rig.advance(0.4);
    EXPECT_TRUE(rig.presenter->viewModel()->notch.get().has_value());
    ASSERT_FALSE(rig.saved.empty());
    EXPECT_EQ(rig.saved.back().mode, overlay::SharedRecordingOverlayPlacement::Mode::notch);
}

// The display disappears between two drag changes. The gesture then ends with the place it last
// had on the old display, and that is saved.
TEST(OverlayPanelPresenterTest, ADragWhoseDisplayVanishedEndsWithItsLastPlacement) {
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(presentedActiveState());
    rig.settle();
    const auto start = rig.frame();
    const std::string generation = rig.drag();
    rig.pointAt(start.x + 50, start.y);
    rig.callbacks->onDragChanged({50, 0}, generation);
    const auto dragged = rig.frame();
    ASSERT_EQ(dragged.x, start.x + 50);

    // The display is replaced by another one before the next change.
    norvalis::app::ports::ScreenDescription other = plainScreen();
    other.displayNumber = 9;
    other.persistentIdentifier = "0B6C1E2D-9A8F-4E7D-B6C5-A4B3C2D1E0F9";
    rig.screens.setScreens({other});
    rig.pointAt(start.x + 150, start.y);
    rig.callbacks->onDragChanged({150, 0}, generation);
    ASSERT_EQ(rig.saved.size(), 1u);
    // Saved under the identifier of the display that is gone, with the anchor measured on it: (703
    // + 67) / 1440 = 770 / 1440. The pill can return there when the display is back.
    EXPECT_EQ(rig.saved[0].displayID, presenterDisplayID);
    EXPECT_DOUBLE_EQ(rig.saved[0].horizontalAnchor, (dragged.x + dragged.width / 2) / 1440);
    EXPECT_EQ(rig.frame().x, dragged.x);  // the change was dropped
    // The token changes at once, so the gesture still held by the user can no longer move the
    // pill.
    EXPECT_NE(rig.drag(), generation);

    rig.settle();  // the refresh puts the pill on the remaining display
    // Releasing the button now carries an outdated token and must not save a second time over the
    // placement kept above.
    rig.callbacks->onDragEnded(generation);
    EXPECT_EQ(rig.saved.size(), 1u);
    EXPECT_TRUE(presenter.isPanelVisible());
}

TEST(OverlayPanelPresenterTest, AMeetingSoonPillThatWasHiddenComesBack) {
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(meetingSoonState(), view_kit::empty(), Size{300, 30});
    rig.settle();
    const auto frame = rig.frame();
    // Hidden behind the presenter's back (with the application, say); the
    // occlusion change alone would also bring it back on the next turn.
    presenter.panel()->window().orderOut();
    ASSERT_FALSE(presenter.isPanelVisible());
    presenter.refreshMeetingSoon();
    // Checked before settling, to show that the refresh itself brings the window back rather than
    // the occlusion change on the next turn.
    EXPECT_TRUE(presenter.isPanelVisible());
    rig.settle();
    EXPECT_EQ(rig.frame(), frame);

    presenter.dismissMeetingSoon();
    EXPECT_FALSE(presenter.isPanelVisible());
    presenter.refreshMeetingSoon();  // dismissed: stays away
    EXPECT_FALSE(presenter.isPanelVisible());
}

// Tells a window hidden from outside from one the presenter dismissed: the first is shown again at
// its old frame, the second stays away.
TEST(OverlayPanelPresenterTest, APanelHiddenByTheSystemIsShownAgainOnTheNextTurn) {
    PresenterRig rig;
    auto& presenter = rig.make();
    presenter.present(presentedActiveState());
    rig.advance(1);
    const auto frame = rig.frame();
    presenter.panel()->window().orderOut();  // occluded: not by the presenter
    EXPECT_FALSE(presenter.isPanelVisible());
    // The window is restored on the next turn of the executor and not inside the orderOut() call,
    // so it is still hidden on the line above.
    rig.settle();
    EXPECT_TRUE(presenter.isPanelVisible());
    EXPECT_EQ(rig.frame(), frame);

    // A panel the presenter dismissed stays dismissed.
    presenter.dismiss();
    rig.settle();
    EXPECT_FALSE(presenter.isPanelVisible());
}

}  // namespace
