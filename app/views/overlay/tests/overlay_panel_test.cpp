// The overlay panel's key, main and frame rules, the view model's published
// properties and the default platform hooks, on the window-server fake.

#include "norvalis/app/overlay/overlay_panel.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_overlay_desktop.hpp"
#include "norvalis/app/fakes/fake_overlay_window_server.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace {

using namespace norvalis;
using namespace norvalis::app;
using namespace norvalis::app::overlay;

// Sets the content rectangle alone, as x, y, width and height, and leaves the other options at
// their defaults, so the key and main behaviour seen below does not come from something a test
// asked for.
norvalis::app::ports::OverlayPanelOptions pillOptions() {
    norvalis::app::ports::OverlayPanelOptions options;
    options.contentRect = {591, 762, 329, 36};
    return options;
}

// Key status depends on two things here: the panel's own acceptance flag, and a request for key
// made through its window. Main status is refused in both cases, including the one where the panel
// does become key.
TEST(SharedRecordingOverlayPanelTest, TakesKeyStatusOnlyWhileItAcceptsKeyboardFocusAndIsNeverMain) {
    struct Case {
        const char* name;
        bool acceptsFocus;
        bool expectedKey;
    };
    const Case cases[] = {
        {"a new panel refuses key status", false, false},
        {"a panel accepting focus becomes key", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and panel for each case keep key status from carrying over from one row to
        // the next.
        norvalis::app::fakes::FakeOverlayWindowServer server;
        overlay::SharedRecordingOverlayPanel panel(server, pillOptions());
        // Checked before the flag is touched, so both cases also pin the default of a new panel.
        EXPECT_FALSE(panel.acceptsKeyboardFocus());
        if (c.acceptsFocus) panel.setAcceptsKeyboardFocus(true);
        // The panel is ordered front before it asks for key, so a refusal in the first case comes
        // from the acceptance flag and not from the panel being off screen.
        panel.window().orderFrontRegardless();
        panel.window().makeKeyWindow();
        EXPECT_EQ(panel.window().isKeyWindow(), c.expectedKey);
        EXPECT_FALSE(panel.window().isMainWindow());
        EXPECT_FALSE(panel.canBecomeMainWindow());
    }
}

// Guards the pill's freedom to sit over the top bar or off a screen's edge: a frame must come back
// as proposed from the constraint method itself and also from the two window calls that move the
// panel.
TEST(SharedRecordingOverlayPanelTest, ReturnsEveryProposedFrameUnchanged) {
    const norvalis::app::ports::ScreenRect screen{0, 0, 1512, 982};
    struct Case {
        const char* name;
        norvalis::app::ports::ScreenRect proposed;
    };
    // The screen is 1512 by 982 with y growing upwards. The first frame reaches 970 + 36 = 1006,
    // above the top; the second shows 329 - 120 = 209 points of its width; the third ends at -464;
    // the fourth starts beyond x = 1512.
    const Case cases[] = {
        {"over the top bar, above the screen's top", {591, 970, 329, 36}},
        {"partly off the left edge", {-120, 400, 329, 36}},
        {"entirely below the screen", {300, -500, 329, 36}},
        {"on a second screen to the right", {1700, 300, 414, 36}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        norvalis::app::fakes::FakeOverlayWindowServer server;
        overlay::SharedRecordingOverlayPanel panel(server, pillOptions());
        norvalis::app::ports::ScreenDescription description;
        description.frame = screen;
        // The visible frame stops 32 points short of the screen's top, so a clamp to either
        // rectangle would move the first case and fail the test.
        description.visibleFrame = {0, 0, 1512, 950};
        EXPECT_EQ(panel.constrainFrame(c.proposed, description), c.proposed);
        // Goes through the window, so a constraint applied on that route would show here even when
        // the direct call above returns its input.
        panel.window().setFrame(c.proposed);
        EXPECT_EQ(panel.window().frame(), c.proposed);
        // Shifts the origin by one point each way, for example from (591, 970) to (592, 969), so a
        // call that did nothing cannot pass. Width and height must survive the move.
        panel.window().setFrameOrigin(c.proposed.x + 1, c.proposed.y - 1);
        EXPECT_EQ(panel.window().frame(), (norvalis::app::ports::ScreenRect{c.proposed.x + 1, c.proposed.y - 1,
                                                                            c.proposed.width, c.proposed.height}));
    }
}

// Turning acceptance off has to take effect at once on a panel that already holds key status, not
// just at its next request. The call log tells a real resignation from a panel that was not key in
// the first place.
TEST(SharedRecordingOverlayPanelTest, LosingFocusAcceptanceWhileKeyResignsKey) {
    struct Case {
        const char* name;
        bool keyBefore;
        bool newValue;
        bool expectedKey;
        bool expectResign;
    };
    const Case cases[] = {
        {"key panel losing acceptance resigns", true, false, false, true},
        {"key panel keeping acceptance stays key", true, true, true, false},
        {"panel that is not key resigns nothing", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        norvalis::app::fakes::FakeOverlayWindowServer server;
        overlay::SharedRecordingOverlayPanel panel(server, pillOptions());
        // Acceptance has to be on before the key request, or the request is refused and the "key
        // before" cases would start from the wrong state.
        panel.setAcceptsKeyboardFocus(true);
        panel.window().orderFrontRegardless();
        if (c.keyBefore) panel.window().makeKeyWindow();
        // Drops the setup calls from the log, so what remains was caused by the change of
        // acceptance below.
        server.clearCalls();
        panel.setAcceptsKeyboardFocus(c.newValue);
        EXPECT_EQ(panel.window().isKeyWindow(), c.expectedKey);
        auto calls = server.calls();
        // The server is new for each case and holds one window, so the entry is looked for under
        // #1. Sharing a server between cases would break this match.
        bool resigned = std::find(calls.begin(), calls.end(), "#1 resignKeyWindow") != calls.end();
        EXPECT_EQ(resigned, c.expectResign);
        // Refused from now on unless accepted again.
        panel.window().makeKeyWindow();
        // The new flag value doubles as the expected answer, because a key request succeeds
        // exactly when focus is accepted.
        EXPECT_EQ(panel.window().isKeyWindow(), c.newValue);
    }
}

// Builds a new state on each call. The view model test compares two separately built ones, so it
// relies on states being equal by value.
overlay::SharedRecordingOverlayState countdownState() {
    overlay::SharedRecordingOverlayState state;
    state.phase = overlay::SharedRecordingOverlayPhase::consentCountdown;
    state.title = "Weekly sync";
    return state;
}

// Pins what the views read before anything is written: the constructor's values, empty optionals,
// zero departing and docking values, and content shown at full opacity.
TEST(SharedRecordingOverlayViewModelTest, StartsWithTheGivenValuesAndEmptyDefaults) {
    overlay::SharedRecordingOverlayViewModel model(countdownState(), false, std::nullopt, {329, 36}, {360, 60}, 1);
    EXPECT_EQ(model.state.get(), countdownState());
    EXPECT_FALSE(model.isCollapsed.get());
    EXPECT_EQ(model.pillSize.get(), (view_kit::Size{329, 36}));
    EXPECT_EQ(model.canvasSize.get(), (view_kit::Size{360, 60}));
    EXPECT_EQ(model.presentationOffset.get(), (view_kit::Size{0, 0}));
    EXPECT_TRUE(model.showsPresentationContent.get());
    EXPECT_FALSE(model.departingConsent.get().has_value());
    EXPECT_FALSE(model.departingReminder.get().has_value());
    EXPECT_EQ(model.departingContentSize.get(), (view_kit::Size{0, 0}));
    EXPECT_EQ(model.departingContentOpacity.get(), 0);
    EXPECT_FALSE(model.notchDockingGeometry.get().has_value());
    EXPECT_EQ(model.notchDockingProgress.get(), 0);
    EXPECT_FALSE(model.meetingSoonContent.get().has_value());
    EXPECT_EQ(model.presentationOpacity.get(), 1);
    EXPECT_FALSE(model.iconButtonsHoveredForTesting.get());
    EXPECT_FALSE(model.notch.get().has_value());
    EXPECT_FALSE(model.notchExpanded.get());
    // Filling in the starting values does not count as a change, so later tests can count writes
    // from zero.
    EXPECT_EQ(model.changeCount(), 0u);

    // Every view model draws its own drag generation.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}", std::regex::icase);
    // Five generations are gathered, one from the model above and four from new ones built with
    // the same arguments, so a value derived from the arguments would repeat.
    std::vector<std::string> generations{model.dragGeneration.get()};
    for (int i = 0; i < 4; ++i) {
        overlay::SharedRecordingOverlayViewModel other(countdownState(), false, std::nullopt, {329, 36}, {360, 60}, 1);
        generations.push_back(other.dragGeneration.get());
    }
    for (std::size_t i = 0; i < generations.size(); ++i) {
        EXPECT_TRUE(std::regex_match(generations[i], uuid)) << generations[i];
        // Comparing with earlier entries alone covers each pair once, ten comparisons for five
        // generations.
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(generations[i], generations[j]);
    }
}

// A write raises the change count immediately, while observers wait for the main executor. Several
// writes in one turn therefore reach them as a single notification.
TEST(SharedRecordingOverlayViewModelTest, PublishesEveryWriteAndNotifiesOncePerMainExecutorTurn) {
    // Queued work runs when the test drains this executor, which lets it look at the moment
    // between a write and its notification.
    norvalis::app::testing::ManualExecutor main;
    overlay::SharedRecordingOverlayViewModel model(countdownState(), false, std::nullopt, {329, 36}, {360, 60}, 1,
                                                   main.executor());
    std::vector<double> seenOpacity;
    // The observer reads the property when it is called, so it records the value current at that
    // time and not the value of each write.
    model.observe([&] { seenOpacity.push_back(model.presentationOpacity.get()); });

    model.presentationOpacity = 0.5;
    model.notchExpanded = true;
    model.presentationOpacity = 0.25;
    EXPECT_EQ(model.changeCount(), 3u);
    EXPECT_TRUE(seenOpacity.empty()) << "observers are not called inside a write";
    main.runUntilIdle();
    // Three writes to two properties give one entry. The 0.5 was replaced by 0.25 before the
    // observer ran and is never seen.
    EXPECT_EQ(seenOpacity, (std::vector<double>{0.25}));

    // An equal value is still a write the views hear of.
    model.notchExpanded = true;
    main.runUntilIdle();
    EXPECT_EQ(model.changeCount(), 4u);
    // Two drained turns give two notifications for four writes, three in the first turn and one in
    // the second.
    EXPECT_EQ(model.notificationCount(), 2u);
}

TEST(SharedRecordingOverlayViewModelTest, AttentionTintIsTheOverlaysBurntOrange) {
    const auto& tint = sharedRecordingOverlayAttentionTint();
    // The channels are 178, 79 and 32 divided by 255.
    EXPECT_DOUBLE_EQ(tint.red, 0.6980392156862745);
    EXPECT_DOUBLE_EQ(tint.green, 0.30980392156862746);
    EXPECT_DOUBLE_EQ(tint.blue, 0.12549019607843137);
    EXPECT_EQ(tint.opacity, 1);
    // Comparing addresses shows that the calls return one shared object, so a caller may keep the
    // reference.
    EXPECT_EQ(&tint, &sharedRecordingOverlayAttentionTint());
}

// Keeps the main and pool executors apart, so a test can drain one and see what still waits on the
// other. The hooks come last because members are initialised in declaration order and their
// initialiser uses the server, pointer, announcer and pool above.
struct HookRig {
    norvalis::app::testing::ManualExecutor main;
    norvalis::app::testing::ManualExecutor pool;
    norvalis::app::fakes::FakeOverlayWindowServer server;
    norvalis::app::fakes::FakePointerAndEventMonitors pointer;
    norvalis::app::fakes::FakeAccessibilityAnnouncer announcer;
    overlay::SharedRecordingOverlayPlatformHooks hooks =
        overlay::SharedRecordingOverlayPlatformHooks::defaults(server, pointer, announcer, pool.executor());
};

// The coroutine frame copies the pointers but not what they point to, so the hooks and the answer
// must outlive the executor turns that finish it.
norvalis::app::runtime::Async<void> askOnScreen(overlay::SharedRecordingOverlayPlatformHooks* hooks,
                                                norvalis::app::ports::WindowNumber number,
                                                std::optional<norvalis::app::ports::WindowOnScreen>* answer) {
    *answer = co_await hooks->windowIsOnScreen(number);
}

// Follows one question through three drains: main runs up to the await, the pool does the check,
// and main resumes with the answer.
TEST(SharedRecordingOverlayHooksTest, OnScreenCheckRunsOffTheMainExecutorAndAnswersOnIt) {
    struct Case {
        const char* name;
        bool shown;
        bool closed;
        norvalis::app::ports::WindowOnScreen expected;
    };
    const Case cases[] = {
        {"shown panel", true, false, norvalis::app::ports::WindowOnScreen::onScreen},
        {"ordered-out panel", false, false, norvalis::app::ports::WindowOnScreen::offScreen},
        {"closed panel", true, true, norvalis::app::ports::WindowOnScreen::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HookRig rig;
        overlay::SharedRecordingOverlayPanel panel(rig.server, pillOptions());
        if (c.shown) panel.window().orderFrontRegardless();
        // A closed panel is shown first, so the case proves that closing gives "unknown" and not
        // the "off screen" of a panel that was merely never ordered front.
        if (c.closed) panel.window().close();
        // Stays empty until the coroutine finishes, which keeps "no answer yet" distinct from the
        // answer "unknown".
        std::optional<norvalis::app::ports::WindowOnScreen> answer;
        norvalis::app::runtime::spawn(rig.main.executor(),
                                      askOnScreen(&rig.hooks, panel.window().windowNumber(), &answer));
        rig.main.runUntilIdle();
        EXPECT_FALSE(answer.has_value()) << "the check waits for the blocking pool";
        // Requires at least one task to have run, proving that the check was really queued on the
        // pool.
        ASSERT_GT(rig.pool.runUntilIdle(), 0u);
        EXPECT_FALSE(answer.has_value()) << "the answer is delivered on the main executor";
        rig.main.runUntilIdle();
        EXPECT_EQ(answer, c.expected);
    }
}

TEST(SharedRecordingOverlayHooksTest, DefaultHooksReachThePorts) {
    HookRig rig;
    overlay::SharedRecordingOverlayPanel panel(rig.server, pillOptions());
    // Shown first, so the panel ends up invisible because of the hook and not because it was never
    // on screen.
    panel.window().orderFrontRegardless();
    rig.hooks.orderPanelOut(panel.window());
    EXPECT_FALSE(panel.window().isVisible());

    rig.pointer.setMouseLocation({812.5, 944});
    EXPECT_EQ(rig.hooks.mouseLocation(), (norvalis::app::ports::ScreenPoint{812.5, 944}));

    norvalis::app::ports::AccessibilityElementReference element{panel.window().windowNumber(), "consent-countdown"};
    rig.hooks.consentAnnouncementHandler("Recording starts in 3 seconds", element);
    // The caller passes the text and the element; the 90 in the recorded announcement is added by
    // the default hook.
    EXPECT_EQ(rig.announcer.announcements(),
              (std::vector<norvalis::app::fakes::FakeAccessibilityAnnouncer::Announcement>{
                  {"Recording starts in 3 seconds", element, 90}}));

    norvalis::app::fakes::FakeApplicationVisibility visibility;
    auto application = overlay::SharedRecordingOverlayApplicationVisibility::defaults(visibility);
    // Hidden after the hooks were built, so the answer below must be read from the port at call
    // time and not remembered from construction.
    visibility.setHidden(true);
    EXPECT_TRUE(application.applicationIsHidden());
    application.unhideWithoutActivation();
    EXPECT_FALSE(application.applicationIsHidden());
    EXPECT_EQ(visibility.unhides(), 1);
}

}  // namespace
