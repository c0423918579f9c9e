/*
 * Drives real overlay windows through a shared fixture and checks what they draw, how they take
 * mouse and keyboard input, what they expose to accessibility and how often they ask for frames.
 * Each case builds a view tree in a lambda, shows it in a ShownWindow, turns the test loop with
 * the qt_test helpers and then reads the window or its host tree. Time for the views comes from
 * the fixture's virtual clock, while the pump helpers wait in wall time. Cases that send input or
 * read the tree first wait for a paint, since node positions and captured state come from a
 * render.
 */
#pragma once

// The overlay window's behaviour on the platform the test process runs on
// (offscreen without the Xvfb peer, X11 with it). Included by exactly one
// source file of each test executable, which first defines
// WINDOW_CASE(name) to give the suites a name of its platform (CTest needs
// test names that differ between the executables).

#include <QAccessible>
#include <QAccessibleInterface>
#include <QTest>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/overlay/consent_countdown.hpp"
#include "norvalis/app/overlay/notch_docking.hpp"
#include "norvalis/app/overlay/overlay_controls.hpp"
#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/overlay/overlay_view.hpp"
#include "norvalis/app/qt/text_measurer.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "qt_test_support.hpp"

// Fontconfig's caches and the D-Bus connection Qt opens for accessibility
// are kept until exit by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace window_cases {

namespace vk = norvalis::app::view_kit;
namespace app = norvalis::app;
using norvalis::app::qt::OverlayWindow;

// Height of the primary screen the tests place windows on.
inline double primaryHeight() { return qt_test::application().primaryScreen()->geometry().height(); }

// The window is declared last and is also released first by the destructor, because it is built
// with the clock and measurer beside it.
struct ShownWindow {
    norvalis::app::testing::VirtualClock clock;
    norvalis::app::qt::QtTextMeasurer measurer;
    std::unique_ptr<OverlayWindow> window;

    // The frame handed to the window counts y upwards from the bottom of the screen, hence the
    // subtraction: on a screen 1080 high, a window 20 high gets y = 960, so its top edge lies at
    // 980, which is 100 below the top.
    ShownWindow(std::function<vk::Node()> root, vk::Size size, vk::Environment environment = {}) {
        qt_test::application();
        window = std::make_unique<OverlayWindow>(std::move(root), size, clock, measurer, qt_test::mainLoop().executor(),
                                                 std::move(environment));
        // 100 points from the left and from the top of the primary screen.
        window->setScreenFrame({100, primaryHeight() - 100 - size.height, size.width, size.height});
        window->show();
    }
    // The loop is turned once more after the window is gone, so that work it left queued runs
    // while the clock and measurer still exist; members are destroyed only after this body.
    ~ShownWindow() {
        window.reset();
        qt_test::pump();
    }

    // Answers false when the wait ends without an exposed and painted window, so callers assert
    // the result before sending input.
    bool waitUntilPainted() {
        return qt_test::pumpUntil([this] { return window->isExposed() && window->paintCount() > 0; });
    }
    // The identifier must be present in the current tree, because the node found is used without a
    // null check. The frame's centre is mapped through the node's transform into window
    // coordinates, and the casts drop fractions: 40.5 becomes 40.
    QPoint centreOf(const std::string& identifier) const {
        const auto* node = window->host().tree().find(identifier);
        const vk::Point centre = node->transform.apply(node->frame.center());
        return QPoint(static_cast<int>(centre.x), static_cast<int>(centre.y));
    }
};

TEST(WINDOW_CASE(OverlayWindowPixels), PlayGlyphAndNotchOutlinesMatchTheirGoldens) {
    {
        ShownWindow shown(
            [] { return vk::fill(app::overlay::SharedRecordingPlayGlyph::shape(), vk::Color::white()).frame(20, 20); },
            {20, 20});
        // Qt counts from the top left, so this also checks the conversion from the bottom-based
        // frame set by the fixture.
        EXPECT_EQ(shown.window->position(), QPoint(100, 100));
        qt_test::expectMatchesGolden(*shown.window, "play-glyph-20");
    }
    // The two ends of the shape's parameter, each with a golden of its own; the window of one pass
    // is destroyed before the next is made.
    for (const double t : {0.0, 1.0}) {
        ShownWindow shown(
            [t] { return vk::fill(app::overlay::SharedRecordingNotchShape{t}.shape(), vk::Color::white()); },
            {200, 32});
        shown.window->setOutline([t](vk::Size size) {
            return app::overlay::notchOutline({0, 0, size.width, size.height}, t);
        });
        EXPECT_EQ(shown.window->isMasked(), qt_test::onX11());  // no compositing manager on the test server
        qt_test::expectMatchesGolden(*shown.window, t == 0 ? "notch-outline-0" : "notch-outline-1");
    }
}

TEST(WINDOW_CASE(OverlayWindowPixels), CountdownButtonFilledTwoFifthsInBothDirectionsMatchesItsGoldens) {
    for (const auto direction : {vk::LayoutDirection::leftToRight, vk::LayoutDirection::rightToLeft}) {
        vk::Environment environment;
        environment.layoutDirection = direction;
        // Reduced motion: the fill stands at 1 - 3/5 of the width.
        ShownWindow shown([] { return app::overlay::SharedConsentCountdownButton{3, 5, {}, false, true, {}}.body(); },
                          {100, 30}, environment);
        qt_test::expectMatchesGolden(*shown.window, direction == vk::LayoutDirection::leftToRight
                                                        ? "countdown-button-left-to-right"
                                                        : "countdown-button-right-to-left");
    }
}

TEST(WINDOW_CASE(OverlayWindowInput), ClicksReachTheControlUnderThemAndEscapeTheCancelShortcut) {
    // Declared before the window, since the button actions write to these counters by reference
    // for as long as the window lives.
    int first = 0, second = 0, cancelled = 0;
    ShownWindow shown(
        [&] {
            return vk::hstack(
                {vk::button(vk::fill(vk::Shape::rectangle(), vk::Color::white()).frame(30, 20), [&first] { ++first; })
                     .accessibilityIdentifier("first"),
                 vk::button(vk::fill(vk::Shape::circle(), vk::Color::white()).frame(20, 20), [&second] { ++second; })
                     .accessibilityIdentifier("second"),
                 vk::button(vk::text("Cancel", vk::Font::system(13), vk::Color::white()), [&cancelled] { ++cancelled; })
                     .cancelShortcut()
                     .accessibilityIdentifier("cancel")},
                10);
        },
        {160, 40});
    ASSERT_TRUE(shown.waitUntilPainted());

    QTest::mouseClick(shown.window.get(), Qt::LeftButton, {}, shown.centreOf("second"));
    qt_test::pump();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first, 0);
    // Not pumped or checked by itself: a stray hit would show in the counts below, with first or
    // second one too high.
    QTest::mouseClick(shown.window.get(), Qt::LeftButton, {}, QPoint(2, 2));  // nothing there
    QTest::mouseClick(shown.window.get(), Qt::LeftButton, {}, shown.centreOf("first"));
    qt_test::pump();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);

    QTest::keyClick(shown.window.get(), Qt::Key_Escape);
    qt_test::pump();
    EXPECT_EQ(cancelled, 1);
    // An unrelated key must leave the count at 1, which shows that the shortcut answers to Escape
    // and not to any key press.
    QTest::keyClick(shown.window.get(), Qt::Key_A);
    qt_test::pump();
    EXPECT_EQ(cancelled, 1);
}

// A view's own state written from outside any event of its window (as the
// reminder's menu, a window of its own, clears the reminder's open flag on
// Escape) is drawn at the next turn of the loop, with the pointer left
// where it was: no event of this window has to come first.
TEST(WINDOW_CASE(OverlayWindowInput), AStateWrittenOutsideTheWindowsEventsIsDrawnAtTheNextTurn) {
    // Carries the component's state handle out to the test. It is empty until the component has
    // rendered once, which is why the test asserts a value before writing through it.
    std::optional<vk::State<bool>> open;
    ShownWindow shown(
        [&open] {
            return vk::component([&open](vk::Context& context) {
                // The true is only the starting value: after the write below, the next render
                // reads false under the same key and the node's identifier changes to "closed".
                const auto flag = context.state<bool>("open", true);
                open = flag;
                return vk::text(flag.get() ? "open" : "closed", vk::Font::system(13), vk::Color::white())
                    .accessibilityIdentifier(flag.get() ? "open" : "closed");
            });
        },
        {100, 30});
    ASSERT_TRUE(shown.waitUntilPainted());
    ASSERT_TRUE(open.has_value());
    // Taken before the write, so that the final comparison proves a new render and not just a
    // changed value.
    const auto renders = shown.window->host().renderCount();
    open->set(false);
    EXPECT_TRUE(qt_test::pumpUntil([&] { return shown.window->host().tree().find("closed") != nullptr; }));
    // No further render may be pending once the new state is drawn; a state that kept marking the
    // tree as stale would fail here.
    EXPECT_FALSE(shown.window->host().needsRender());
    EXPECT_GT(shown.window->host().renderCount(), renders);
}

// Searches depth first, the starting element included, and answers the first match or null. With
// duplicate names the earlier one in tree order wins. The function is not inline, so a second
// source file including this header in one executable would clash at link time.
const QAccessibleInterface* accessibleNamed(QAccessibleInterface* at, const QString& name) {
    if (at == nullptr) {
        return nullptr;
    }
    if (at->text(QAccessible::Name) == name) {
        return at;
    }
    for (int i = 0; i < at->childCount(); ++i) {
        if (const auto* found = accessibleNamed(at->child(i), name)) {
            return found;
        }
    }
    return nullptr;
}

TEST(WINDOW_CASE(OverlayWindowInput), TheRootViewTakesTheCountdownClickEscapeAndADragOfThePill) {
    // Needed before the fixture exists, because the pill is measured with a text measurer a few
    // lines down.
    qt_test::application();
    app::overlay::SharedRecordingOverlayState state;
    state.phase = app::overlay::SharedRecordingOverlayPhase::consentCountdown;
    state.title = "Weekly sync";
    state.consentRemainingSeconds = 3;
    state.consentDurationSeconds = 5;
    state.consentAttemptID = 42;
    const vk::Size pill = app::overlay::sharedConsentCountdownSize(norvalis::app::qt::QtTextMeasurer{});
    auto model =
        std::make_shared<app::overlay::SharedRecordingOverlayViewModel>(state, false, std::nullopt, pill, pill, 1.0);
    // Read up front, because the drag callbacks report this text back and the expected strings are
    // built from it.
    const std::string generation = model->dragGeneration.get();
    std::vector<std::string> calls;
    app::overlay::SharedRecordingOverlayView view;
    view.viewModel = model;
    view.reduceMotionOverride = true;
    view.onConfirmConsent = [&calls](std::uint64_t id) { calls.push_back("confirm " + std::to_string(id)); };
    view.onCancelConsent = [&calls](std::uint64_t id) { calls.push_back("cancel " + std::to_string(id)); };
    view.onDragChanged = [&calls](vk::Size translation, const std::string& at) {
        calls.push_back("changed " + std::to_string(static_cast<int>(translation.width)) + " " + at);
    };
    view.onDragEnded = [&calls](const std::string& at) { calls.push_back("ended " + at); };
    ShownWindow shown([view] { return view.body(); }, pill);
    ASSERT_TRUE(shown.waitUntilPainted());

    QTest::mouseClick(shown.window.get(), Qt::LeftButton, {}, shown.centreOf("recording-overlay-confirm-consent"));
    qt_test::pump();
    QTest::keyClick(shown.window.get(), Qt::Key_Escape);
    qt_test::pump();
    // One list records both callbacks, so this checks their order and the attempt ID 42 as well as
    // their number. The callbacks only record, and Escape still reports a cancel after the
    // confirm.
    EXPECT_EQ(calls, (std::vector<std::string>{"confirm 42", "cancel 42"}));

    // A drag that starts on the reminder text moves the pill.
    calls.clear();
    const QPoint from(20, static_cast<int>(pill.height / 2));
    QTest::mousePress(shown.window.get(), Qt::LeftButton, {}, from);
    // Built by hand to state the buttons exactly: a move has no button that caused it, but the
    // left one is held, which makes it a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(20, 0)), QPointF(from + QPoint(20, 0)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(shown.window.get(), &move);
    QTest::mouseRelease(shown.window.get(), Qt::LeftButton, {}, from + QPoint(20, 0));
    qt_test::pump();
    // The release may repeat the last position first: changes, then the end.
    ASSERT_GE(calls.size(), 2u);
    // Checks all entries but the last. The translation is the total since the press, 40 - 20 = 20,
    // so a repeated position reports 20 again and not 0.
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i], "changed 20 " + generation);
    }
    EXPECT_EQ(calls.back(), "ended " + generation);
}

TEST(WINDOW_CASE(OverlayWindowAccessibility), TheTreeCarriesTheNodesLabelsValuesAndStates) {
    app::overlay::SharedRecordingOverlayState state;
    state.phase = app::overlay::SharedRecordingOverlayPhase::paused;
    state.canResume = false;
    state.canStop = true;
    state.waveformSource = app::overlay::SharedRecordingWaveformSource::both;
    ShownWindow shown(
        [state] {
            // The rectangle is 180 wide in a window of 236, which leaves 56, or 28 on each side;
            // that is the button width checked below.
            return app::overlay::SharedRecordingNotchView{state, {{0, 0, 180, 32}}, true, "Paused", {}, {}}.body();
        },
        {236, 32});
    ASSERT_TRUE(shown.waitUntilPainted());

    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(shown.window.get());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->role(), QAccessible::Window);
    const auto* row = accessibleNamed(root, "Paused");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->childCount(), 2);

    const auto* resume = accessibleNamed(root, "Resume recording");
    ASSERT_NE(resume, nullptr);
    EXPECT_EQ(resume->role(), QAccessible::Button);
    EXPECT_EQ(resume->text(QAccessible::Value), "Microphone and system audio");
    EXPECT_EQ(resume->text(QAccessible::Description), "Drag to move recording controls out of the notch");
    EXPECT_TRUE(resume->state().disabled);
    EXPECT_EQ(resume->rect().size(), QSize(28, 32));
    // Accessibility rectangles are in screen coordinates, so the window's origin is mapped to
    // global before comparing.
    EXPECT_EQ(resume->rect().topLeft(), shown.window->mapToGlobal(QPoint(0, 0)));
    EXPECT_EQ(resume->parent(), row);

    const auto* stop = accessibleNamed(root, "Stop recording");
    ASSERT_NE(stop, nullptr);
    EXPECT_FALSE(stop->state().disabled);
    EXPECT_EQ(row->indexOfChild(stop), 1);
}

TEST(WINDOW_CASE(OverlayWindowFrames), AnIdleWindowAsksForNoFrameAndMovingBarsForAtMostSixtyASecond) {
    {
        ShownWindow shown([] { return vk::fill(vk::Shape::capsule(), vk::Color::white()).frame(80, 24); }, {80, 24});
        ASSERT_TRUE(shown.waitUntilPainted());
        const auto paints = shown.window->paintCount();
        // The condition is never true, so the wait runs its full 1000 milliseconds. The virtual
        // clock stands still meanwhile: requests or paints counted here would come from the window
        // itself.
        qt_test::pumpUntil([] { return false; }, 1000);  // one second of wall time
        EXPECT_EQ(shown.window->framesRequested(), 0u);
        EXPECT_EQ(shown.window->paintCount(), paints);
    }
    {
        ShownWindow shown([] { return app::overlay::SharedRecordingActivityBarsView{0.5}.body().frame(40, 24); },
                          {40, 24});
        ASSERT_TRUE(shown.waitUntilPainted());
        // Frames requested up to the first paint are taken off later, so that only the simulated
        // second counts.
        const auto before = shown.window->framesRequested();
        EXPECT_GE(before, 1u);
        // Each step is 4,166,666 ns, so 240 steps stay just under one second. Steps four times
        // finer than a sixtieth of a second would expose a window that asks for a frame at every
        // turn: it would reach about 240 instead of 60.
        for (int step = 0; step < 240; ++step) {  // one second of virtual time
            shown.clock.advance(std::chrono::nanoseconds(1'000'000'000 / 240));
            qt_test::pump();
        }
        const auto requested = shown.window->framesRequested() - before;
        EXPECT_LE(requested, 60u);
        EXPECT_GE(requested, 30u);  // it does animate
    }
}

}  // namespace window_cases
