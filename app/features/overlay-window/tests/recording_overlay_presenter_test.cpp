// The recording overlay presenter over the real panel owner on the window
// server and screen fakes, the real sound player on the sound-playback fake,
// and the real notification coordinator over the real core's notification
// rules (the bridge's recording handle); main executor and clock driven by
// hand.

#include "norvalis/app/overlay_window/recording_overlay_presenter.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_bridge_fixture.hpp"
#include "fake_desktop_panel.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/fakes/fake_overlay_desktop.hpp"
#include "norvalis/app/fakes/fake_overlay_window_server.hpp"
#include "norvalis/app/fakes/fake_screen_environment.hpp"
#include "norvalis/app/fakes/fake_sound_playback.hpp"
#include "norvalis/app/fakes/fake_text_measurer.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/settings/shared_calendar_handle.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/app/view_kit/animation_port.hpp"
#include "notification_core_peer.hpp"

namespace {

using namespace norvalis;
using namespace norvalis::app;
using namespace std::chrono_literals;
using Phase = overlay::SharedRecordingOverlayPhase;
using Countdown = core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot;
using Attention = overlay_window::RecordingOverlayAttentionPresentation;
using Owner = meeting_detection::MeetingReminderPresentationOwner;
using Recording = core_bridge::velmora_norvalis_core_bridge::Recording;

// Wall time in milliseconds that each rig's clock starts from, the same instant as the startedAt
// text in PromptRig. No test here advances the clock, so expected deadlines and expiries can be
// written as kT0 plus an offset.
constexpr std::int64_t kT0 = 1'740'823'200'000;
// Written in lower case on purpose: exit reminders are expected to return it unchanged, while the
// activity prompt key carries the same identifier in upper case.
const std::string kEpisode = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

class SilentLog final : public observability::Logger {
public:
    norvalis::app::runtime::Async<void> log(observability::LogLevel, std::string,
                                            std::optional<observability::LogMetadata>) override {
        // This statement is what makes the body a coroutine, so the caller gets a finished
        // Async<void> without the function building one by hand.
        co_return;
    }
};

// The y axis grows upwards here. The visible frame runs from y = 40 to y = 875 inside a 900 high
// screen, and its lower edge at 40 is the floor that the reminder placement test expects.
norvalis::app::ports::ScreenDescription overlayScreen() {
    norvalis::app::ports::ScreenDescription screen;
    screen.displayNumber = 3;
    screen.objectIdentity = 0x33;
    screen.frame = {0, 0, 1440, 900};
    screen.visibleFrame = {0, 40, 1440, 835};
    screen.persistentIdentifier = "6F1C2A4E-0000-4000-8000-0000000000A1";
    return screen;
}

// Only the wall reading is set; the other readings keep their defaults.
norvalis::app::testing::VirtualClock::Readings startReadings() {
    norvalis::app::testing::VirtualClock::Readings readings;
    readings.wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(kT0));
    return readings;
}

// Builds a state whose stop and pause permissions agree with its status: "recording" allows both,
// "paused" allows only stopping, and other words such as "stopping" allow neither. The flags are
// read from state.status because the status argument has already been moved from by then.
overlay_presenting::RecordingOverlayState overlayState(std::string status,
                                                       std::optional<std::string> warning = std::nullopt) {
    overlay_presenting::RecordingOverlayState state;
    state.status = std::move(status);
    state.title = "Weekly sync";
    state.canStop = state.status == "recording" || state.status == "paused";
    state.canPause = state.status == "recording";
    state.activityWarning = std::move(warning);
    return state;
}

// A failed save comes in two forms that share one status word. With visible true it needs stop
// recovery and shows the attention panel; with false it stays hidden, as PhaseOfEachState checks.
overlay_presenting::RecordingOverlayState failedSave(bool visible = true) {
    auto state = overlayState("finalization-failed");
    state.requiresStopRecovery = visible;
    return state;
}

// Everything the application gives one presenter.
struct OverlayRig {
    // Member order matters from here down. The clock, animations and player take references to
    // members declared above them, and the presenter is declared last so that it is destroyed
    // first, while the vectors and flags its handlers reach through this still exist.
    norvalis::app::testing::ManualExecutor main;
    // Kept apart from main so that a test can leave a requested sound waiting; nothing on it runs
    // until settle() drains it.
    norvalis::app::testing::ManualExecutor soundQueue;
    norvalis::app::testing::VirtualClock clock{&main, startReadings()};
    view_kit::ClockAnimationPort animations{clock, main.executor()};
    norvalis::app::fakes::FakeOverlayWindowServer server;
    norvalis::app::fakes::FixedAdvanceTextMeasurer measurer;
    norvalis::app::fakes::FakeScreenEnvironment screens;
    norvalis::app::fakes::FakeWorkspaceNotifications applicationNotifications;
    norvalis::app::fakes::FakeWorkspaceNotifications workspaceNotifications;
    norvalis::app::fakes::FakePointerAndEventMonitors pointer;
    norvalis::app::fakes::FakeAccessibilityAnnouncer announcer;
    norvalis::app::fakes::FakeSoundPlayback sounds;
    SilentLog logger;
    overlay_window::MacRecordingOverlaySoundPlayer player{sounds, main.executor(), soundQueue.executor()};
    // Read through a lambda each time the presenter asks, so a test can switch sounds off between
    // two updates of the same presenter.
    bool soundsOn = true;
    std::vector<Attention> attentions;
    std::vector<std::string> exitReminders;
    std::vector<overlay_presenting::RecordingOverlayAction> actions;
    // Filled when the panel asks for its root view, and empty before that. Tests call these to act
    // as the user pressing the panel's buttons.
    std::optional<overlay::SharedRecordingOverlayViewCallbacks> callbacks;
    std::unique_ptr<overlay_window::MacRecordingOverlayPresenter> presenter;

    // The set names the sounds that the fake can play. Leaving a name out makes playback of that
    // sound answer false, which is how the stop recovery test gets a failed sound.
    explicit OverlayRig(std::set<std::string> playable = {"TolvaneStart", "TolvaneStop", "TolvaneError"})
        : sounds(std::move(playable)) {
        screens.setScreens({overlayScreen()});
        overlay_window::MacRecordingOverlayPresenter::Dependencies deps;
        // The helper receives the whole rig, so the screens are set first. The root view is
        // replaced only after this assignment, since assigning deps.panel later would overwrite
        // the replacement.
        deps.panel = overlay_window::recording_window_test::fakeDesktopPanel(*this);
        deps.panel.rootView = [this](const std::shared_ptr<overlay::SharedRecordingOverlayViewModel>&,
                                     const overlay::SharedRecordingOverlayViewCallbacks& given, std::optional<bool>) {
            // Keeps a copy of the callbacks and returns an empty view, so the tests need no real
            // view to press a button.
            callbacks = given;
            return view_kit::empty();
        };
        deps.actionHandler = [this](const overlay_presenting::RecordingOverlayAction& action) {
            actions.push_back(action);
        };
        deps.soundEffectsEnabled = [this] { return soundsOn; };
        deps.soundEffectHandler = [this](std::shared_ptr<overlay_window::RecordingOverlaySoundRequest> request,
                                         std::function<void(bool)> completion) {
            player.play(std::move(request), std::move(completion));
        };
        deps.attentionPresentationHandler = [this](Attention attention) { attentions.push_back(attention); };
        deps.exitReminderPresentationHandler = [this](const std::string& episode) { exitReminders.push_back(episode); };
        presenter = std::make_unique<overlay_window::MacRecordingOverlayPresenter>(std::move(deps));
    }

    // Runs both queues until a full pass finds no work in either. One pass is not enough, because
    // a sound task may post its completion to main after main has already been drained. Time does
    // not move here.
    void settle() {
        while (main.runUntilIdle() + soundQueue.runUntilIdle() > 0) {
        }
    }
    void update(const overlay_presenting::RecordingOverlayState& state) {
        presenter->update(state);
        settle();
    }
    // Returns a reference to live presenter state, so a test that wants to compare before and
    // after must take a copy first.
    const std::optional<overlay::SharedRecordingOverlayState>& shown() const {
        return presenter->panelPresenter().currentState();
    }
};

// ---------------------------------------------------------------------------
// Phases and panel states

TEST(RecordingOverlayPresenterTest, PhaseOfEachState) {
    struct Case {
        const char* name;
        overlay_presenting::RecordingOverlayState state;
        std::optional<Countdown::Phase> countdown;
        Phase expected;
    };
    // The countdown outranks the status word: an idle state with an awaiting countdown gives
    // consentCountdown, and with a ready countdown it gives starting, where plain idle gives
    // hidden. The two failed saves differ only in requiresStopRecovery.
    const std::vector<Case> cases{
        {"countdown awaiting", overlayState("idle"), Countdown::Phase::awaitingPresentation, Phase::consentCountdown},
        {"countdown counting", overlayState("starting"), Countdown::Phase::countingDown, Phase::consentCountdown},
        {"ready countdown while idle", overlayState("idle"), Countdown::Phase::ready, Phase::starting},
        {"idle", overlayState("idle"), std::nullopt, Phase::hidden},
        {"preparing", overlayState("preparing"), std::nullopt, Phase::starting},
        {"starting", overlayState("starting"), std::nullopt, Phase::starting},
        {"recording", overlayState("recording"), std::nullopt, Phase::active},
        {"pausing", overlayState("pausing"), std::nullopt, Phase::active},
        {"paused", overlayState("paused"), std::nullopt, Phase::paused},
        {"resuming", overlayState("resuming"), std::nullopt, Phase::resuming},
        {"stopping", overlayState("stopping"), std::nullopt, Phase::processing},
        {"saved", overlayState("saved"), std::nullopt, Phase::saved},
        {"failed save asking the user", failedSave(true), std::nullopt, Phase::attention},
        {"failed save of an automatic stop", failedSave(false), std::nullopt, Phase::hidden},
    };
    // Each case is copied, not referenced, because the countdown is written into its state before
    // the check and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // The values are attempt 9, a 5 second countdown and 3000 ms remaining. They stay the same
        // in every countdown row, so only the countdown phase and the status can decide the
        // result.
        if (c.countdown) c.state.consentCountdown = Countdown{9, 5, 3000, *c.countdown};
        EXPECT_EQ(overlay_window::MacRecordingOverlayPresenter::phase(c.state), c.expected);
    }
}

TEST(RecordingOverlayPresenterTest, PanelStateCarriesDurationLevelAndCountdown) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(kT0));
    struct Case {
        std::int64_t mixedBytes;
        std::int64_t seconds;
    };
    // Whole seconds are rounded down at 48000 mixed bytes per second: 95999 bytes is one byte
    // short of two seconds and gives 1, while 96000 gives 2. A negative byte count gives 0, not a
    // negative duration.
    for (const auto& c : std::vector<Case>{{95999, 1}, {96000, 2}, {-5, 0}, {0, 0}}) {
        SCOPED_TRACE(c.mixedBytes);
        auto state = overlayState("recording");
        state.mixedBytes = c.mixedBytes;
        EXPECT_EQ(overlay_window::MacRecordingOverlayPresenter::panelState(state, now).activeDurationSeconds,
                  c.seconds);
    }

    struct CountdownCase {
        std::uint64_t remainingMs;
        std::int64_t seconds;
    };
    // Remaining time is rounded up, the opposite of the recorded duration: 1 ms still shows 1
    // second and 2001 ms shows 3, so 0 appears only when nothing is left.
    for (const auto& c : std::vector<CountdownCase>{{1, 1}, {2000, 2}, {2001, 3}, {0, 0}}) {
        SCOPED_TRACE(c.remainingMs);
        auto state = overlayState("starting");
        state.consentCountdown = Countdown{41, 5, c.remainingMs, Countdown::Phase::countingDown};
        const auto panel = overlay_window::MacRecordingOverlayPresenter::panelState(state, now);
        EXPECT_EQ(panel.consentRemainingSeconds, c.seconds);
        EXPECT_EQ(panel.consentDurationSeconds, 5);
        EXPECT_EQ(panel.consentAttemptID, 41u);
        // The deadline keeps the exact milliseconds although the displayed seconds are rounded:
        // with 2001 ms left the panel shows 3, but the deadline is now + 2001 ms.
        EXPECT_EQ(panel.consentDeadline, now + std::chrono::milliseconds(c.remainingMs));
    }

    // The level only while recording; the status word and completion key
    // carried over.
    auto paused = overlayState("paused");
    paused.activityLevel = 0.7;
    paused.completionKey = "intent-1";
    paused.pauseReason = "manual";
    const auto panel = overlay_window::MacRecordingOverlayPresenter::panelState(paused, now);
    EXPECT_EQ(panel.activityLevel, 0);
    EXPECT_EQ(panel.accessibilityStatus, "paused");
    EXPECT_EQ(panel.presentationIdentity, "intent-1");
    EXPECT_EQ(panel.pauseReason, "manual");
    // Without a countdown the field is absent, which is distinct from the 0 that a countdown with
    // no time left gives.
    EXPECT_FALSE(panel.consentRemainingSeconds.has_value());
    auto recording = overlayState("recording");
    recording.activityLevel = 0.7;
    EXPECT_EQ(overlay_window::MacRecordingOverlayPresenter::panelState(recording, now).activityLevel, 0.7);
}

// ---------------------------------------------------------------------------
// Sounds

TEST(RecordingOverlayPresenterTest, SoundsFollowTheTransitions) {
    struct Step {
        overlay_presenting::RecordingOverlayState state;
        std::vector<std::string> played;  // sounds started after this step, in all
    };
    // Makes paused states that differ only in the reason, since the reason alone decides whether a
    // pause is heard.
    auto pausedBy = [](std::string reason) {
        auto state = overlayState("paused");
        state.pauseReason = std::move(reason);
        return state;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Sounds come from the change between two updates, not from the state itself. A recording that
    // is already running at the first update is silent, while starting followed by recording plays
    // TolvaneStart. That is why the other cases open with a silent baseline step. Pauses by a
    // limit or by inactivity play TolvaneError, and a pause by hand plays nothing.
    const std::vector<Case> cases{
        {"first update is the baseline", {{overlayState("recording"), {}}}},
        {"start, stop",
         {{overlayState("starting"), {}},
          {overlayState("recording"), {"TolvaneStart"}},
          {overlayState("stopping"), {"TolvaneStart", "TolvaneStop"}}}},
        {"a warning once",
         {{overlayState("recording"), {}},
          {overlayState("recording", "no-meaningful-audio"), {"TolvaneError"}},
          {overlayState("recording", "no-meaningful-audio"), {"TolvaneError"}}}},
        {"pause by a limit", {{overlayState("recording"), {}}, {pausedBy("duration-limit"), {"TolvaneError"}}}},
        {"pause by inactivity", {{overlayState("recording"), {}}, {pausedBy("inactivity"), {"TolvaneError"}}}},
        {"pause by hand", {{overlayState("recording"), {}}, {pausedBy("manual"), {}}}},
        {"failed save",
         {{overlayState("stopping"), {}}, {failedSave(), {"TolvaneError"}}, {failedSave(), {"TolvaneError"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case gives the presenter no earlier state to compare with and empties
        // the list of started sounds, which otherwise grows across steps.
        OverlayRig rig;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            rig.update(c.steps[i].state);
            EXPECT_EQ(rig.sounds.started(), c.steps[i].played);
        }
    }
}

TEST(RecordingOverlayPresenterTest, SoundsOffPlayNothingAndCancelThePendingRequest) {
    OverlayRig rig;
    // Sets the baseline, so that the move to recording below counts as a start and requests a
    // sound.
    rig.update(overlayState("starting"));
    // The start sound is requested but its turn has not come yet.
    rig.presenter->update(overlayState("recording"));
    // Must come before anything drains the queues. The presenter was called directly above,
    // without settle(), so the request is still waiting; the next rig.update reaches the presenter
    // with sounds off before it runs the queues. Had the queues run first, TolvaneStart would be
    // in the started list.
    rig.soundsOn = false;
    rig.update(overlayState("recording"));
    rig.update(overlayState("stopping"));
    rig.update(failedSave());
    EXPECT_TRUE(rig.sounds.started().empty());
    // The attention panel still counts; no sound attention without a sound.
    EXPECT_EQ(rig.attentions, std::vector<Attention>{Attention::dialog});
}

// The failed save is reported along two paths: the dialog when the attention panel is presented,
// and the sound only once playback has answered true. Both are remembered until a state without
// stop recovery arrives.
TEST(RecordingOverlayPresenterTest, StopRecoveryAsksForAttentionOncePerEpisode) {
    struct Case {
        const char* name;
        std::set<std::string> playable;
        std::vector<Attention> expected;
    };
    // The second case leaves TolvaneError out of the playable set, so the player's completion
    // reports false and only the dialog counts. In the first case the order is also checked:
    // dialog, then sound.
    const std::vector<Case> cases{
        {"the sound played", {"TolvaneStart", "TolvaneStop", "TolvaneError"}, {Attention::dialog, Attention::sound}},
        {"playback answered false", {"TolvaneStart", "TolvaneStop"}, {Attention::dialog}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayRig rig(c.playable);
        rig.update(overlayState("stopping"));
        rig.update(failedSave());
        EXPECT_EQ(rig.shown()->phase, Phase::attention);
        EXPECT_EQ(rig.attentions, c.expected);
        // Repeating the failed save calls neither again.
        rig.update(failedSave());
        EXPECT_EQ(rig.attentions, c.expected);

        // A state without stop recovery ends the episode; the next one asks
        // again.
        rig.update(overlayState("idle"));
        rig.update(overlayState("stopping"));
        rig.update(failedSave());
        // The list is never cleared, so the second episode must append a full repeat: dialog,
        // sound becomes dialog, sound, dialog, sound.
        auto twice = c.expected;
        twice.insert(twice.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(rig.attentions, twice);
    }
}

TEST(RecordingOverlayPresenterTest, ExitReminderOncePerEpisodeOnlyWhenTheWarningIsOnScreen) {
    auto warned = [](std::string status, std::string warning, std::optional<std::string> episode) {
        auto state = overlayState(std::move(status), std::move(warning));
        state.exitReminderEpisodeID = std::move(episode);
        return state;
    };
    struct Case {
        const char* name;
        std::vector<overlay_presenting::RecordingOverlayState> steps;
        std::vector<std::string> expected;
    };
    // A reminder needs three things at once: one of the exit warnings, an episode identifier, and
    // the warning visible on the panel. "meeting-ended" fails the first even with an episode. An
    // update that fails the last does not use up the episode, so in "shown later" the paused step
    // reports nothing and the recording step still reports it.
    const std::vector<Case> cases{
        {"quiet recording", {warned("recording", "no-meaningful-audio", kEpisode)}, {kEpisode}},
        {"countdown, twice",
         {warned("recording", "inactivity-stop-soon", kEpisode), warned("recording", "inactivity-stop-soon", kEpisode)},
         {kEpisode}},
        {"not an exit warning", {warned("recording", "meeting-ended", kEpisode)}, {}},
        {"no episode", {warned("recording", "no-meaningful-audio", std::nullopt)}, {}},
        // Paused: the warning is not on screen as expanded active controls;
        // the reminder waits for a later update that shows it.
        {"not on screen yet", {warned("paused", "no-meaningful-audio", kEpisode)}, {}},
        {"shown later",
         {warned("paused", "no-meaningful-audio", kEpisode), warned("recording", "no-meaningful-audio", kEpisode)},
         {kEpisode}},
        {"a second episode",
         {warned("recording", "no-meaningful-audio", kEpisode),
          warned("recording", "no-meaningful-audio", "episode-2")},
         {kEpisode, "episode-2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayRig rig;  // no coordinator: warnings show directly
        // All steps go to one presenter, because the memory of which episode was already reported
        // lives there. The second step of "countdown, twice" would report again on a new one.
        for (const auto& step : c.steps) rig.update(step);
        EXPECT_EQ(rig.exitReminders, c.expected);
    }
}

// ---------------------------------------------------------------------------
// Upcoming presentations

TEST(RecordingOverlayPresenterTest, UpcomingPresentationIgnoresIdleAndSavedAndEndsOnRecording) {
    struct Case {
        const char* name;
        overlay_presenting::RecordingOverlayState state;
        bool keepsUpcoming;
        std::optional<Phase> shown;  // none: the starting panel stays
    };
    // While a meeting is being started, idle and saved describe no current recording and must not
    // replace the starting panel. "starting" updates the panel but leaves the upcoming
    // presentation in force; recording and a failed save take the panel over and end it.
    const std::vector<Case> cases{
        {"idle", overlayState("idle"), true, std::nullopt},
        {"saved", overlayState("saved"), true, std::nullopt},
        {"starting", overlayState("starting"), true, Phase::starting},
        {"recording", overlayState("recording"), false, Phase::active},
        {"failed save", failedSave(), false, Phase::attention},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayRig rig;
        int changes = 0;
        // Registered before presenting, so that the presentation itself is counted as the first
        // change.
        rig.presenter->setMeetingPresentationChanged([&changes] { ++changes; });
        rig.presenter->presentRecordNowStarting("Weekly sync");
        rig.settle();
        EXPECT_EQ(changes, 1);
        // The plain auto makes a copy. A reference would follow the presenter, and the comparison
        // after the update would then hold whatever happened.
        const auto before = rig.shown();
        rig.update(c.state);
        EXPECT_EQ(rig.presenter->isPresentingUpcoming(), c.keepsUpcoming);
        if (c.shown) {
            EXPECT_EQ(rig.shown()->phase, *c.shown);
        } else {
            EXPECT_EQ(rig.shown(), before);
        }
        // Still 1 even in the cases where the recording state ended the upcoming presentation:
        // that ending is not reported through this handler, unlike an ending requested by the
        // owner.
        EXPECT_EQ(changes, 1);
    }

    // Ending by owner: another owner's request changes nothing, none ends any.
    OverlayRig rig;
    // A record-now start belongs to the calendar owner, which is why the detected meeting's
    // request below is refused. The ownership answers are expected straight away, without
    // settle().
    rig.presenter->presentRecordNowStarting("Weekly sync");
    rig.presenter->endUpcomingPresentation(Owner::detectedMeeting, false);
    EXPECT_TRUE(rig.presenter->isPresentingUpcoming());
    EXPECT_EQ(rig.presenter->upcomingPresentationOwner(), Owner::calendar);
    // As an argument, Owner::none matches whatever owner is current, while as an answer it means
    // that nothing upcoming is presented.
    rig.presenter->endUpcomingPresentation(Owner::none, false);
    EXPECT_FALSE(rig.presenter->isPresentingUpcoming());
    EXPECT_EQ(rig.presenter->upcomingPresentationOwner(), Owner::none);
}

TEST(RecordingOverlayPresenterTest, DetectedMeetingPromptIsAMeetingSoonPresentationOfItsOwner) {
    OverlayRig rig;
    int changes = 0;
    rig.presenter->setMeetingPresentationChanged([&changes] { ++changes; });
    // The calls go through the interface that meeting detection uses, on the same presenter
    // object, so results read through rig.presenter and through overlay must agree.
    meeting_detection::MeetingSoonOverlayPresenting& overlay = *rig.presenter;
    meeting_detection::DetectedMeetingReminderView view({}, nullptr, nullptr);
    overlay.presentMeetingSoon("Zoom meeting", false, std::nullopt, view, 220, 36, Owner::detectedMeeting);
    rig.settle();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(overlay.upcomingPresentationOwner(), Owner::detectedMeeting);
    EXPECT_TRUE(overlay.isShowingMeetingSoon());
    // The same kind of panel serves both owners, so showing a meeting-soon prompt alone is not
    // enough to count as a calendar reminder.
    EXPECT_FALSE(rig.presenter->isShowingCalendarReminder());
    ASSERT_TRUE(rig.shown().has_value());
    EXPECT_EQ(rig.shown()->phase, Phase::meetingSoon);
    EXPECT_EQ(rig.shown()->title, "Zoom meeting");

    // The calendar cannot end it; the detected meeting can.
    overlay.endUpcomingPresentation(Owner::calendar, false);
    EXPECT_EQ(overlay.upcomingPresentationOwner(), Owner::detectedMeeting);
    overlay.endUpcomingPresentation(Owner::detectedMeeting, false);
    rig.settle();
    EXPECT_EQ(overlay.upcomingPresentationOwner(), Owner::none);
    EXPECT_FALSE(overlay.isShowingMeetingSoon());
    // One change for presenting and one for the owner's ending; the refused calendar request
    // between them adds nothing.
    EXPECT_EQ(changes, 2);

    // Dismissing without an owner does not tell the application.
    overlay.presentMeetingSoon("Zoom meeting", false, std::nullopt, view, 220, 36, Owner::detectedMeeting);
    overlay.dismissUpcomingIfPresented();
    rig.settle();
    // Only the new presentation adds to the count, from 2 to 3. The dismissal clears the owner
    // without a fourth call.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(overlay.upcomingPresentationOwner(), Owner::none);
}

TEST(RecordingOverlayPresenterTest, ReminderMovesOffTheRecordingControlsButNotBelowTheVisibleBottom) {
    struct Case {
        const char* name;
        double controlsBottom;
        double expectedBottom;
    };
    // The visible frame starts at y = 40; the pills are 36 high.
    const std::vector<Case> cases{
        {"room below", 600, 600 - 36 - 8},
        {"near the bottom", 60, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Controls and reminder are panels of two separate presenters, so each gets its own rig.
        // The controls rig is declared first and therefore destroyed last, which keeps the raw
        // pointer given to the reminder presenter valid for that presenter's whole life.
        OverlayRig controlsRig;
        OverlayRig reminderRig;
        controlsRig.update(overlayState("recording"));
        auto& controls = controlsRig.presenter->overlayPanel()->window();
        const auto controlsFrame = controls.frame();
        // Moves only the height of the controls. The horizontal position is kept so that the
        // reminder can be placed relative to it.
        controls.setFrameOrigin(controlsFrame.x, c.controlsBottom);

        reminderRig.presenter->setRecordingControlsToAvoid(controlsRig.presenter.get());
        reminderRig.presenter->presentRecordNowStarting("Weekly sync");
        reminderRig.settle();
        auto& reminder = reminderRig.presenter->overlayPanel()->window();
        // A shift of 10 across and 5 up guarantees an overlap: with the controls at 600 to 636,
        // the reminder covers 605 to 641. Without an overlap avoidRecordingControls() would leave
        // the frame alone and the test would check nothing.
        reminder.setFrameOrigin(controlsFrame.x + 10, c.controlsBottom + 5);
        const auto before = reminder.frame();
        reminderRig.presenter->avoidRecordingControls();
        // Comparing the whole rectangle shows that the move is purely vertical: x, width and
        // height must be those from before the call.
        EXPECT_EQ(reminder.frame(),
                  (norvalis::app::ports::ScreenRect{before.x, c.expectedBottom, before.width, before.height}));
    }

    // Frames that do not meet are left alone.
    OverlayRig controlsRig;
    OverlayRig reminderRig;
    controlsRig.update(overlayState("recording"));
    reminderRig.presenter->setRecordingControlsToAvoid(controlsRig.presenter.get());
    reminderRig.presenter->presentRecordNowStarting("Weekly sync");
    reminderRig.settle();
    auto& reminder = reminderRig.presenter->overlayPanel()->window();
    reminder.setFrameOrigin(10, 300);
    reminderRig.presenter->avoidRecordingControls();
    EXPECT_EQ(reminder.frame().y, 300);
}

// Follows button presses from the view callbacks, through the presenter, to the action handler.
// The consent actions must carry the attempt number they were pressed for, here 77, so that an
// answer can be matched to its countdown.
TEST(RecordingOverlayPresenterTest, PanelActionsArriveAsRecordingOverlayActions) {
    OverlayRig rig;
    auto state = overlayState("starting");
    state.consentCountdown = Countdown{77, 5, 4000, Countdown::Phase::countingDown};
    rig.update(state);
    ASSERT_EQ(rig.shown()->phase, Phase::consentCountdown);
    ASSERT_TRUE(rig.callbacks.has_value());
    rig.callbacks->onConfirmConsent(77);
    rig.callbacks->onCancelConsent(77);
    rig.settle();
    // The pause button and the resume button share one callback, so the presenter must be in the
    // recording state before the press for it to arrive as Pause.
    rig.update(overlayState("recording"));
    rig.callbacks->onPauseOrResume();
    rig.callbacks->onStop();
    rig.settle();
    const std::vector<overlay_presenting::RecordingOverlayAction> expected{
        {overlay_presenting::RecordingOverlayAction::ConfirmConsent{77}},
        {overlay_presenting::RecordingOverlayAction::CancelConsent{77}},
        {overlay_presenting::RecordingOverlayAction::Pause{}},
        {overlay_presenting::RecordingOverlayAction::Stop{}},
    };
    EXPECT_EQ(rig.actions, expected);
}

// ---------------------------------------------------------------------------
// Activity prompts through the coordinator over the real core

using CorePeer = overlay_window::recording_window_test::NotificationCorePeer;

// Adds the notification coordinator to the base rig. With it attached, an activity warning is no
// longer shown directly but has to be offered as a prompt and chosen first. The core peer is only
// referenced, so it must be declared before the rig and outlive it.
struct PromptRig : OverlayRig {
    CorePeer& core;
    meeting_detection::NorvalisNotificationCoordinator coordinator;

    explicit PromptRig(CorePeer& peer)
        : core(peer), coordinator(peer.requestFunction(), [this] { return clock.wall(); }) {
        meeting_detection::NorvalisNotificationCaptureSnapshot snapshot;
        snapshot.status = recording_contract::RecordingNativeStatus::recording;
        snapshot.sessionID = "session-1";
        snapshot.startedAt = "2025-03-01T10:00:00Z";
        // The coordinator learns of the running session before the presenter is connected to it,
        // so prompts offered later belong to a known recording.
        coordinator.setRecording(snapshot);
        presenter->setNotificationCoordinator(&coordinator);
    }
    // The coordinator belongs to this derived type and would be destroyed before the base's
    // presenter, which holds a pointer to it and withdraws its prompt when released. Releasing the
    // presenter here keeps that last call on a living coordinator.
    ~PromptRig() { presenter.reset(); }
};

TEST(RecordingOverlayPresenterTest, ActivityWarningIsOfferedAsAPromptAndShownOnlyThroughIt) {
    CorePeer core;
    PromptRig rig(core);
    // Puts plain controls on the panel first, so the checks below can tell a held-back warning
    // from a panel that was never shown.
    rig.update(overlayState("recording"));
    ASSERT_EQ(rig.shown()->phase, Phase::active);

    auto warned = overlayState("recording", "inactivity-stop-soon");
    warned.exitReminderEpisodeID = kEpisode;
    warned.inactivityRemainingSeconds = 30;
    rig.coordinator.setExternalPromptVisible(true);  // holds the prompt back
    rig.update(warned);

    const auto candidates = core.observedCandidates();
    ASSERT_FALSE(candidates.empty());
    // The key joins the fixed prefix, the episode in upper case and the warning word, so the same
    // warning in the same episode is the same candidate each time. The expiry lies 5000 ms after
    // the current wall time, which is still kT0.
    const app::support::JSON expected{{"key", "activity:3F2504E0-4F89-11D3-9A0C-0305E82C3301:inactivity-stop-soon"},
                                      {"kind", "urgent_activity"},
                                      {"expires_at_ms", kT0 + 5000},
                                      {"event_end_ms", nullptr},
                                      {"starts_at_ms", nullptr}};
    EXPECT_EQ(candidates.back(), app::support::JSON::array({expected}));
    // Before the show: the plain controls, no exit reminder yet.
    EXPECT_FALSE(rig.shown()->activityWarning.has_value());
    EXPECT_FALSE(rig.shown()->inactivityRemainingSeconds.has_value());
    EXPECT_TRUE(rig.exitReminders.empty());

    // Clearing the outside prompt lets the coordinator choose the waiting candidate without
    // another update from the recording. settle() then carries the choice to the panel, and only
    // at that point may the exit reminder be sent.
    rig.coordinator.setExternalPromptVisible(false);
    rig.settle();
    ASSERT_TRUE(rig.coordinator.current().has_value());
    EXPECT_EQ(rig.coordinator.current()->candidate.key, expected["key"]);
    EXPECT_EQ(rig.shown()->activityWarning, "inactivity-stop-soon");
    EXPECT_EQ(rig.exitReminders, std::vector<std::string>{kEpisode});

    // The same episode again reports nothing more.
    rig.update(warned);
    EXPECT_EQ(rig.exitReminders, std::vector<std::string>{kEpisode});

    // The warning goes: the prompt is withdrawn and the plain controls stay.
    rig.update(overlayState("recording"));
    EXPECT_FALSE(rig.coordinator.current().has_value());
    EXPECT_FALSE(rig.shown()->activityWarning.has_value());
}

TEST(RecordingOverlayPresenterTest, ActivityPromptKindsAndKeys) {
    struct Case {
        const char* warning;
        const char* kind;
    };
    // Only "no-meaningful-audio" is offered with the ordinary kind; the other warnings listed here
    // are urgent.
    const std::vector<Case> cases{
        {"inactivity-stop-soon", "urgent_activity"}, {"meeting-ended", "urgent_activity"},
        {"recording-limit", "urgent_activity"},      {"capture-unhealthy", "urgent_activity"},
        {"no-meaningful-audio", "activity"},
    };
    CorePeer core;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // One core serves all the cases, so its record of sent requests is emptied to keep back()
        // from finding a candidate of the previous warning. The previous rig is already gone by
        // then, and its presenter took its prompt with it.
        core.sent.clear();
        PromptRig rig(core);
        rig.update(overlayState("recording"));
        rig.update(overlayState("recording", c.warning));
        const auto first = core.observedCandidates().back();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0]["kind"], c.kind);
        // With no episode to name, the middle part of the key is not fixed, so only the prefix and
        // suffix are checked and the whole key is kept for comparison.
        const std::string key = first[0]["key"];
        EXPECT_TRUE(key.starts_with("activity:"));
        EXPECT_TRUE(key.ends_with(std::string(":") + c.warning));
        // The same warning without an episode keeps its key.
        rig.update(overlayState("recording", c.warning));
        EXPECT_EQ(core.observedCandidates().back()[0]["key"], key);
        // Gone and back: a new key.
        rig.update(overlayState("recording"));
        // The update without a warning ends the occurrence, so raising the same word again must
        // count as a new prompt and not as the one already offered.
        rig.update(overlayState("recording", c.warning));
        EXPECT_NE(core.observedCandidates().back()[0]["key"], key);
    }
}

TEST(RecordingOverlayPresenterTest, ActivityPromptIsWithdrawnWhenNotRecording) {
    CorePeer core;
    PromptRig rig(core);
    rig.update(overlayState("recording"));
    rig.update(overlayState("recording", "meeting-ended"));
    ASSERT_TRUE(rig.coordinator.current().has_value());
    // The warning is left in place on purpose, so that the pause alone must be what withdraws the
    // prompt.
    auto paused = overlayState("paused", "meeting-ended");
    rig.update(paused);
    EXPECT_FALSE(rig.coordinator.current().has_value());
    EXPECT_EQ(rig.shown()->phase, Phase::paused);
    // A released presenter takes its prompt with it.
    rig.update(overlayState("recording", "meeting-ended"));
    ASSERT_TRUE(rig.coordinator.current().has_value());
    // Released by hand while the coordinator is still alive, so its state can be examined
    // afterwards. The reset in the rig's destructor then finds an empty pointer and does nothing.
    rig.presenter.reset();
    EXPECT_FALSE(rig.coordinator.current().has_value());
}

}  // namespace
