// The permissions window's controller over the fake window view, on the
// manual executor and the virtual clock: presentation identifiers, the idle
// close, the user's cancel, settings launches and the rows it shows.

#include "norvalis/app/lifecycle/permissions_window_controller.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_alerts.hpp"
#include "norvalis/app/fakes/fake_lifecycle_windows.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::lifecycle {
namespace {

using namespace std::chrono_literals;
using Kind = control_bridge::NorvalisPermissionKind;
using Phase = control_bridge::NorvalisPermissionPhase;
using State = capture_state::CapturePermissionState;
using Content = control_bridge::NorvalisPermissionsWindowContent;

// Both permission states start as notDetermined, so a test that alters one field knows what it
// altered. The default phase is requesting, in which the idle check leaves the window open; tests
// about the idle close pass another phase.
Content waiting(Kind kind = Kind::microphone, Phase phase = Phase::requesting) {
    return Content{kind, phase, State::notDetermined, State::notDetermined, "waiting"};
}

// Member order matters. The controller is built from the executor, clock, windows and shell
// declared above it, and members are destroyed in reverse, so it goes first and the things it uses
// are still there.
class PermissionsWindowControllerTest : public ::testing::Test {
protected:
    testing::ManualExecutor executor;
    // The clock gets the executor because the tests check the window straight after an advance,
    // without running the woken work themselves.
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>(&executor);
    fakes::FakePermissionsWindows windows;
    std::shared_ptr<fakes::FakeAppShell> shell = std::make_shared<fakes::FakeAppShell>();
    std::shared_ptr<NorvalisPermissionsWindowController> controller = NorvalisPermissionsWindowController::make(
        {executor.executor(), clock, windows.factory(), shell, "Velmora Norvalis"});

    // This body runs before any member is destroyed. Closing the window and then draining the
    // executor lets pending work end while the clock and the fake windows still exist.
    ~PermissionsWindowControllerTest() override {
        controller->closeShared();
        executor.runUntilIdle();
    }

    // The permission setup's new waiting window.
    void openWaitingWindow(const Content& content,
                           control_bridge::NorvalisPermissionsWindowControlling::SettingsOpener opener = {}) {
        controller->configure(content, std::move(opener));
        // Each opening starts with no settings launch under way, so a flag left set by an earlier
        // case cannot decide the next one.
        controller->setOpeningSettings(false);
        controller->showWindow(true);
        controller->scheduleIdleClose();
        // Lets the scheduled check start before the test moves the clock, so its 180 seconds count
        // from the opening.
        executor.runUntilIdle();
    }
    // Asks both the fake and the controller. A false result needs only one of them to say closed,
    // which is why some tests also look at the fake window's own `open`.
    bool windowOpen() const { return windows.open() != nullptr && controller->hasSharedWindow(); }
};

TEST_F(PermissionsWindowControllerTest, PresentationIdentifierIsKeptOnlyWhileNothingThatMattersChanged) {
    struct Case {
        const char* name;
        void (*change)(Content&);
        bool renewed;
    };
    // Only the message may change without a new identifier. Kind, phase and either permission
    // state renew it.
    const std::vector<Case> cases = {
        {"nothing", [](Content&) {}, false},
        {"message only", [](Content& c) { c.message = "another message"; }, false},
        {"kind", [](Content& c) { c.kind = Kind::systemAudio; }, true},
        {"phase", [](Content& c) { c.phase = Phase::error; }, true},
        {"microphone state", [](Content& c) { c.microphone = State::denied; }, true},
        {"system-audio state", [](Content& c) { c.systemAudio = State::granted; }, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        openWaitingWindow(waiting());
        const auto before = controller->presentationID();
        // Built from the same starting content, so the row's change is the only difference the
        // controller can see.
        Content next = waiting();
        row.change(next);

        controller->updatePermissionStates(next);
        EXPECT_EQ(controller->presentationID() != before, row.renewed);
        // The view has to hold the controller's identifier even when it was kept, and the new
        // message has to arrive without a new identifier.
        EXPECT_EQ(windows.open()->last().presentationID, controller->presentationID());
        EXPECT_EQ(windows.open()->last().message, next.message);

        // An open window's `present` is the same in-place update.
        const auto afterUpdate = controller->presentationID();
        // Each change assigns a fixed value, so applying it twice gives the same content as once.
        // `present` therefore sees nothing new and must keep the identifier, even in the rows
        // where the first update renewed it.
        Content again = next;
        row.change(again);
        controller->present(again);
        EXPECT_EQ(controller->presentationID(), afterUpdate);
        // Without this the next row would begin on the window of this one.
        controller->closeShared();
    }

    // A new window and a new presentation of the open one always start afresh.
    openWaitingWindow(waiting());
    const auto configured = controller->presentationID();
    // The content is not touched here, so the new identifier comes from starting a presentation
    // alone.
    controller->beginPresentation({});
    EXPECT_GT(controller->presentationID(), configured);
    const auto begun = controller->presentationID();
    controller->closeShared();
    openWaitingWindow(waiting());
    // Greater, not just different: identifiers keep growing across windows, so one held from a
    // closed window never matches a later window here.
    EXPECT_GT(controller->presentationID(), begun);
}

TEST_F(PermissionsWindowControllerTest, IdleCloseFiresAfter180SecondsOnlyWhenNotRequesting) {
    openWaitingWindow(waiting(Kind::microphone, Phase::waitingForSettings));
    // 179 s and then 1 s pin the limit to exactly 180 s; a check that fired early would fail at
    // the first expectation.
    clock->advance(179s);
    EXPECT_TRUE(windowOpen());
    clock->advance(1s);
    EXPECT_FALSE(windowOpen());
    EXPECT_FALSE(windows.window(0).open);

    // Still requesting at 180 s: looked at again 180 s later, closed then
    // once the request has ended.
    openWaitingWindow(waiting(Kind::microphone, Phase::requesting));
    // The check fires at 180 s, finds the request still running and waits another 180 s. Ending
    // the request now does not close the window at once: counted from the opening, it is still
    // there at 359 s and gone at 360 s.
    clock->advance(180s);
    EXPECT_TRUE(windowOpen());
    controller->updatePermissionStates(waiting(Kind::microphone, Phase::error));
    clock->advance(179s);
    EXPECT_TRUE(windowOpen());
    clock->advance(1s);
    EXPECT_FALSE(windowOpen());
}

TEST_F(PermissionsWindowControllerTest, ScheduledIdleCloseReplacesThePendingOneAndDiesWithTheWindow) {
    openWaitingWindow(waiting(Kind::microphone, Phase::error));
    // The first check would be due at 180 s. Scheduling again at 100 s moves the close to 280 s,
    // so the window is open after 100 + 80 s and closed after 100 s more.
    clock->advance(100s);
    controller->scheduleIdleClose();
    executor.runUntilIdle();
    clock->advance(80s);
    EXPECT_TRUE(windowOpen()) << "the first check was replaced";
    clock->advance(100s);
    EXPECT_FALSE(windowOpen());

    // A check scheduled for a window that was closed does not close the next one.
    openWaitingWindow(waiting(Kind::microphone, Phase::error));
    controller->closeShared();
    // Opened by hand, because `openWaitingWindow` would schedule a check of its own. With none
    // scheduled, only the closed window's check could close this one.
    controller->configure(waiting(Kind::microphone, Phase::error), {});
    controller->showWindow(true);
    clock->advance(180s);
    EXPECT_TRUE(windowOpen());
    // No check is left asleep on the clock, so a later advance cannot close this window either.
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(PermissionsWindowControllerTest, CancelClosesTheWindowBeforeTheCancelCallbackRuns) {
    int calls = 0;
    // Starts true, so the expectation below fails if the callback never ran as well as if it ran
    // before the close.
    bool openDuringCallback = true;
    controller->setCancelCallback([&] {
        ++calls;
        openDuringCallback = controller->hasSharedWindow();
    });
    openWaitingWindow(waiting());
    windows.pressCancel();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(openDuringCallback);
    EXPECT_FALSE(windows.window(0).open);
    // The check of the closed window is gone with it.
    clock->advance(600s);
    // Letting the old check's time pass several times over makes no second window.
    EXPECT_EQ(windows.made(), 1u);

    // Closing forgets the callback: a later window's cancel does not run it.
    controller->setCancelCallback([&] { ++calls; });
    openWaitingWindow(waiting());
    // This close neither runs the callback nor keeps it. The press on the next window then has
    // nothing to call, and the count stays at the 1 of the first cancel.
    controller->closeShared();
    openWaitingWindow(waiting());
    windows.pressCancel();
    EXPECT_EQ(calls, 1);
}

TEST_F(PermissionsWindowControllerTest, PresentMakesAndActivatesOnlyANewWindow) {
    const Content guidance{Kind::microphone, Phase::waitingForSettings, State::denied, State::granted, "allow it"};
    controller->present(guidance);
    executor.runUntilIdle();
    ASSERT_TRUE(windowOpen());
    EXPECT_EQ(windows.open()->shows, 1);
    EXPECT_EQ(windows.open()->centred, std::optional<bool>(true));
    EXPECT_EQ(shell->activations(), 1);

    // Only the message differs. The window must not be shown again and the app must not be
    // activated again, or each update would pull the user back to it.
    Content update = guidance;
    update.message = "still waiting";
    controller->present(update);
    EXPECT_EQ(windows.made(), 1u);
    EXPECT_EQ(windows.open()->shows, 1);
    EXPECT_EQ(shell->activations(), 1);
    EXPECT_EQ(windows.open()->last().message, "still waiting");
    EXPECT_EQ(controller->content(), std::optional<Content>(update));

    // The window it made closes itself when left alone.
    clock->advance(180s);
    // The test never calls `scheduleIdleClose`, so `present` has to schedule the check itself when
    // it makes a window.
    EXPECT_FALSE(windowOpen());
}

TEST_F(PermissionsWindowControllerTest, SettingsLaunchStartsOnlyForTheWindowsSettledKindAndEndsWithoutAPane) {
    struct Case {
        const char* name;
        Content content;
        Kind asked;
        bool launchUnderWay;
        bool starts;
    };
    const Content denied{Kind::microphone, Phase::waitingForSettings, State::denied, State::granted, "allow it"};
    Content requesting = denied;
    requesting.phase = Phase::requesting;
    // A launch needs three things at once: the asked kind is the window's kind, the phase is no
    // longer requesting, and no launch is under way. Each false row breaks just one of them.
    const std::vector<Case> cases = {
        {"the window's kind, waiting for settings", denied, Kind::microphone, false, true},
        {"another kind", denied, Kind::systemAudio, false, false},
        {"still requesting", requesting, Kind::microphone, false, false},
        {"a launch already under way", denied, Kind::microphone, true, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<Kind> launches;
        // The opener refers to this row's list, so the window is closed before the list goes out
        // of scope.
        openWaitingWindow(row.content, [&](Kind kind) { launches.push_back(kind); });
        controller->setOpeningSettings(row.launchUnderWay);
        controller->openSystemSettings(row.asked);
        // Checked without running the executor: the opener is called inside `openSystemSettings`
        // itself.
        EXPECT_EQ(launches.size(), row.starts ? 1u : 0u);
        // The flag is checked only for a started launch, because the last row sets it by hand.
        if (row.starts) {
            EXPECT_TRUE(controller->isOpeningSettings());
            EXPECT_TRUE(windows.open()->last().busy);
        }
        controller->closeShared();
    }

    // Without a window nothing starts.
    controller->openSystemSettings(Kind::microphone);
    // The last row left the flag set, so this also shows that it does not outlive its window.
    EXPECT_FALSE(controller->isOpeningSettings());

    // A window made without an opener launches through `openSettingsURL`,
    // which has no pane to open: the launch ends, the guidance stays.
    controller->present(denied);
    controller->openSystemSettings(Kind::microphone);
    // Busy at once, before the executor has run; the launch ends only when its task does.
    EXPECT_TRUE(windows.open()->last().busy);
    executor.runUntilIdle();
    EXPECT_FALSE(controller->isOpeningSettings());
    EXPECT_FALSE(windows.open()->last().busy);
    EXPECT_EQ(windows.open()->last().message, "allow it");

    // The bridge's hook awaits the same answer.
    std::optional<bool> answered;
    // The lambda captures nothing and takes arguments instead. The coroutine keeps its parameters
    // in its own frame, while captures would be gone with the temporary lambda before it resumes.
    runtime::spawn(executor.executor(), [](auto c, std::optional<bool>* out) -> runtime::Async<void> {
        *out = co_await c->openSettingsURL(Kind::systemAudio);
    }(controller, &answered));
    executor.runUntilIdle();
    // The optional tells an answer of false from a task that never finished, which would leave it
    // empty.
    EXPECT_EQ(answered, std::optional<bool>(false));
}

TEST_F(PermissionsWindowControllerTest, RowsShowEachPermissionsStatusAndWhichIsAskedFor) {
    namespace l10n = support::norvalis_l10n;
    struct Case {
        Content content;
        std::string microphoneStatus;
        std::string systemAudioStatus;
    };
    // The asked-for row shows the requesting status while the phase is requesting, even over a
    // denied state, as in the second case. Otherwise granted shows as enabled, and denied and
    // notDetermined both show as needing access.
    const std::vector<Case> cases = {
        {{Kind::microphone, Phase::requesting, State::notDetermined, State::granted, ""},
         l10n::string("native.permissions.requesting.status"),
         l10n::string("permissions.enabled_status")},
        {{Kind::systemAudio, Phase::requesting, State::granted, State::denied, ""},
         l10n::string("permissions.enabled_status"),
         l10n::string("native.permissions.requesting.status")},
        {{Kind::microphone, Phase::waitingForSettings, State::denied, State::notDetermined, ""},
         l10n::string("permissions.needs_access_status"),
         l10n::string("permissions.needs_access_status")},
    };
    for (const auto& row : cases) {
        openWaitingWindow(row.content);
        // A reference to what the fake window was last given, so it is used only before the window
        // is closed.
        const auto& shown = windows.open()->last();
        ASSERT_EQ(shown.rows.size(), 2u);
        EXPECT_EQ(shown.rows[0].title, l10n::string("permissions.microphone.title"));
        EXPECT_EQ(shown.rows[1].title, l10n::string("permissions.system_audio.title"));
        EXPECT_EQ(shown.rows[0].status, row.microphoneStatus);
        EXPECT_EQ(shown.rows[1].status, row.systemAudioStatus);
        // Active follows the kind alone. In the third case the microphone row is active although
        // nothing is being requested.
        EXPECT_EQ(shown.rows[0].active, row.content.kind == Kind::microphone);
        EXPECT_EQ(shown.rows[1].active, row.content.kind == Kind::systemAudio);
        // No settings launch is under way here, so the phase alone decides busy; a launch sets it
        // too.
        EXPECT_EQ(shown.busy, row.content.phase == Phase::requesting);
        EXPECT_EQ(shown.title, l10n::format("native.permissions.enable_app.title", {{"appName", "Velmora Norvalis"}}));
        controller->closeShared();
    }
}

}  // namespace
}  // namespace norvalis::app::lifecycle
