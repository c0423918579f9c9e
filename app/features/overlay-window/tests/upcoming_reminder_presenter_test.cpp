// The upcoming reminder presenter on a real reminder host (the recording
// overlay presenter over the window server and screen fakes), the real
// dismissal store over the user-defaults fake, the real notification
// coordinator over the real core where a test says so, the URL opener fake
// and a scripted control bridge; main executor and clock driven by hand.

#include "norvalis/app/overlay_window/upcoming_reminder_presenter.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_bridge_fixture.hpp"
#include "fake_desktop_panel.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/fakes/fake_overlay_desktop.hpp"
#include "norvalis/app/fakes/fake_overlay_window_server.hpp"
#include "norvalis/app/fakes/fake_screen_environment.hpp"
#include "norvalis/app/fakes/fake_text_measurer.hpp"
#include "norvalis/app/fakes/fake_url_opener.hpp"
#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/settings/shared_calendar_handle.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/app/view_kit/animation_port.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "notification_core_peer.hpp"
#include "upcoming_reminder_presenter_test_access.hpp"

namespace norvalis::app::overlay_window {

using support::rawValue;

// Named: the module's tests build as one unit.
namespace reminder_presenter_test {

using namespace std::chrono_literals;
using Presenter = MacUpcomingAutoRecordNotificationPresenter;
using TestAccess = UpcomingReminderPresenterTestAccess;
using Readiness = overlay_presenting::UpcomingAutoRecordNotificationReadiness;
using S = Readiness::Status;
using Result = overlay::UpcomingAutoRecordNotificationActionResult;
using D = UpcomingReminderDiagnostic;
using Event = observability::VelmoraNorvalisReminderEvent;
using Plain = observability::reminder_event::Plain;
using Store = overlay_presenting::UpcomingAutoRecordNotificationStore;
using Phase = overlay::SharedRecordingOverlayPhase;
using CoreRecording = core_bridge::velmora_norvalis_core_bridge::Recording;

// The default meeting starts at this instant, so tests state their clock as an offset from it: kT0
// - 30'000 is 09:59:30, and the meeting's end is kT0 + 1'800'000.
constexpr std::int64_t kT0 = 1'740'823'200'000;  // 2025-03-01T10:00:00Z
const std::string kLink = "https://meet.example.com/abc-defg-hij";

// Repeating one character 64 times gives each letter its own occurrence, and the same letter the
// same one in every call.
std::string occurrence(char digit) { return "occurrence-" + std::string(64, digit); }

// Separately built meetings with the same arguments compare equal, and many checks rely on it, for
// example current() against a fresh meeting(). The digit sets both identifiers; the timing JSON
// changes the reminder's window and is left out by default.
overlay_presenting::UpcomingAutoRecordNotification meeting(char digit = 'a', std::string start = "2025-03-01T10:00:00Z",
                                                           std::optional<std::string> timing = std::nullopt) {
    overlay_presenting::UpcomingAutoRecordNotification n;
    n.occurrenceID = occurrence(digit);
    n.meetingID = std::string("evt-") + digit;
    n.title = "Weekly sync";
    n.startTime = std::move(start);
    n.endTime = "2025-03-01T10:30:00Z";
    n.launchURL = kLink;
    n.automationTimingJSON = std::move(timing);
    return n;
}

// Revisions have to rise within one presenter, since a presentation that isn't newer is ignored.
// The mode is left at its default here; tests that revoke build the presentation by hand.
overlay_presenting::UpcomingAutoRecordNotificationPresentation presentation(
    std::uint64_t revision, std::vector<overlay_presenting::UpcomingAutoRecordNotification> candidates) {
    overlay_presenting::UpcomingAutoRecordNotificationPresentation p;
    p.revision = revision;
    p.candidates = std::move(candidates);
    p.reminderEnabled = true;
    return p;
}

Event plain(Plain p) { return Event{p}; }
Event clicked(observability::VelmoraNorvalisReminderAction a) {
    return Event{observability::reminder_event::Clicked{a}};
}

// Accepts each line and drops it. The co_return is what makes the body a coroutine, as the Async
// return type needs.
class QuietLog final : public observability::Logger {
public:
    runtime::Async<void> log(observability::LogLevel, std::string, std::optional<observability::LogMetadata>) override {
        co_return;
    }
};

// The control bridge's side: records every action and answers only when the
// test says so (never, unless told).
class ScriptedBridge final : public UpcomingReminderActionPerforming {
public:
    // Stores the action and a copy of the one-shot, then suspends on the original. The copies
    // share one state, so answers[i].resume() in a test ends the attempt recorded as actions[i].
    runtime::Async<Result> performReminderAction(
        overlay_presenting::UpcomingAutoRecordNotificationAction action) override {
        actions.push_back(std::move(action));
        const runtime::OneShot<Result> answer;
        answers.push_back(answer);
        co_return co_await answer.value();
    }
    std::vector<overlay_presenting::UpcomingAutoRecordNotificationAction> actions;
    std::vector<runtime::OneShot<Result>> answers;
};

// One 1440 by 900 screen. The visible frame starts at 40 and is 835 high, which leaves 40 points
// off one edge and 25 off the other (900 - 40 - 835).
ports::ScreenDescription reminderScreen() {
    ports::ScreenDescription screen;
    screen.displayNumber = 1;
    screen.objectIdentity = 0x11;
    screen.frame = {0, 0, 1440, 900};
    screen.visibleFrame = {0, 40, 1440, 835};
    screen.persistentIdentifier = "6F1C2A4E-0000-4000-8000-0000000000B2";
    return screen;
}

// One application's worth: a reminder host, a store over `defaults`, the
// presenter with its outputs recorded.
struct ReminderRig {
    // Nothing runs on its own: work for the main executor and for the store's queue waits until
    // the test drives it. Both are declared before the members that are built on them.
    testing::ManualExecutor main;
    testing::ManualExecutor queuePool;
    testing::VirtualClock clock;
    view_kit::ClockAnimationPort animations{clock, main.executor()};
    fakes::FakeOverlayWindowServer server;
    fakes::FixedAdvanceTextMeasurer measurer;
    fakes::FakeScreenEnvironment screens;
    fakes::FakeWorkspaceNotifications applicationNotifications;
    fakes::FakeWorkspaceNotifications workspaceNotifications;
    fakes::FakePointerAndEventMonitors pointer;
    fakes::FakeAccessibilityAnnouncer announcer;
    fakes::FakeURLOpener launcher;
    QuietLog logger;
    std::shared_ptr<fakes::FakeUserDefaults> defaults;
    // The store's work goes through queuePool, not main. A test can therefore run main alone and
    // look at a dismissal that is known but not yet written.
    runtime::SerialQueue queue{std::string(Store::queueLabel), runtime::SerialQueue::Kind::blocking,
                               queuePool.executor()};
    std::shared_ptr<Store> store;
    std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
    // The presenter gets a raw pointer to this host, so the host has to be created before the
    // presenter and outlive it.
    std::unique_ptr<MacRecordingOverlayPresenter> host;
    std::unique_ptr<Presenter> presenter;
    // Filled by lambdas that capture the rig itself, so a rig must stay where it was built.
    std::vector<D> diagnostics;
    std::vector<Event> usage;

    // Sets the wall clock only; the other readings keep their defaults.
    static testing::VirtualClock::Readings readingsAt(std::int64_t wallMs) {
        testing::VirtualClock::Readings readings;
        readings.wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(wallMs));
        return readings;
    }

    // Passing the defaults of an earlier rig imitates a restart of the application over the same
    // storage. Passing a coordinator replaces the rig's own store.
    explicit ReminderRig(std::int64_t wallMs, std::shared_ptr<fakes::FakeUserDefaults> sharedDefaults = nullptr,
                         meeting_detection::NorvalisNotificationCoordinator* coordinator = nullptr)
        : clock(&main, readingsAt(wallMs)),
          defaults(sharedDefaults ? std::move(sharedDefaults) : std::make_shared<fakes::FakeUserDefaults>()) {
        screens.setScreens({reminderScreen()});
        MacRecordingOverlayPresenter::Dependencies hostDeps;
        hostDeps.panel = overlay_window::recording_window_test::fakeDesktopPanel(*this);
        // An empty root view stands in for the recording overlay's own content. The tests read the
        // presenter's state instead of what this view would draw.
        hostDeps.panel.rootView = [](const std::shared_ptr<overlay::SharedRecordingOverlayViewModel>&,
                                     const overlay::SharedRecordingOverlayViewCallbacks&,
                                     std::optional<bool>) { return view_kit::empty(); };
        hostDeps.soundEffectsEnabled = [] { return false; };
        host = std::make_unique<MacRecordingOverlayPresenter>(std::move(hostDeps));

        Presenter::Dependencies deps;
        deps.mainExecutor = main.executor();
        deps.clock = &clock;
        deps.measurer = &measurer;
        deps.animations = &animations;
        deps.notifications = coordinator;
        // Either the coordinator or the store holds the dismissals. With a coordinator no store is
        // made, so `store` stays null and stored() has nothing to return.
        if (!coordinator) {
            auto persistence = std::make_shared<Store::Persistence>(defaults, queue);
            // The store reads the same virtual clock as the presenter, which makes the written
            // timestamps exact and lets dismissals lapse when a test advances the time.
            store = Store::create(main.executor(), persistence, [this] {
                return std::chrono::time_point_cast<std::chrono::duration<double>>(clock.wall());
            });
            deps.store = store;
        }
        deps.compactOverlayHost = host.get();
        deps.meetingURLLauncher = &launcher;
        deps.diagnostic = [this](D d) { diagnostics.push_back(d); };
        deps.usage = [this](const Event& e) { usage.push_back(e); };
        // The shared pointer stays with the rig, so the tests can read the bridge's recorded
        // actions and answer them later.
        deps.actionHandler = weakUpcomingReminderActionHandler(bridge);
        presenter = std::make_unique<Presenter>(std::move(deps));
    }
    ~ReminderRig() {
        // Has to be explicit. Members are destroyed in reverse order of declaration, so
        // diagnostics and usage would be gone before the presenter whose callbacks write into
        // them.
        presenter.reset();
        // Attempts the bridge never answered end now, with nobody to hear them.
        for (const auto& answer : bridge->answers) answer.resume(Result::cancelled);
        // The attempts resumed above still need the executors to reach their end, so they run here
        // while everything is alive.
        settle();
    }

    // Alternates between both executors until a full pass finds no work, because a task on one may
    // post to the other, such as a store write that reports back. The sum is deliberate: unlike a
    // logical or, it runs both sides in every pass.
    void settle() {
        while (main.runUntilIdle() + queuePool.runUntilIdle() > 0) {
        }
    }
    // Moves the clock first and then runs what became due. Tests step to one millisecond before a
    // deadline and then over it to pin the exact moment.
    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        settle();
    }
    void apply(const overlay_presenting::UpcomingAutoRecordNotificationPresentation& p) {
        presenter->applyPresentation(p);
        settle();
    }
    // Builds a readiness from the status alone, without a reason or an update policy. Tests that
    // need those details go through a capture snapshot instead.
    void ready(S status = S::ready) {
        presenter->updateReadiness(Readiness(status));
        settle();
    }
    // Returns nothing if the store never wrote, which is how tests tell that no dismissal was
    // persisted. std::get throws if the value under the key is of another kind than raw data.
    std::optional<std::string> stored() const {
        const auto value = defaults->value(Store::defaultsKey);
        if (!value) return std::nullopt;
        const auto& bytes = std::get<ports::UserDefaultsData>(*value);
        return std::string(bytes.begin(), bytes.end());
    }
    bool showsReminder() const { return host->isShowingCalendarReminder(); }
    // Counts equal entries anywhere in the list, whatever their order. Tests that care about order
    // compare the whole vector or its last entry.
    std::size_t count(const Event& e) const { return static_cast<std::size_t>(std::ranges::count(usage, e)); }
    std::size_t count(D d) const { return static_cast<std::size_t>(std::ranges::count(diagnostics, d)); }
};

// Keeps level, message and metadata of each line, so that a test can compare the complete log in
// one step through the defaulted equality.
class TransitionLog final : public observability::Logger {
public:
    runtime::Async<void> log(observability::LogLevel level, std::string message,
                             std::optional<observability::LogMetadata> metadata) override {
        lines.push_back({level, std::move(message), std::move(metadata)});
        co_return;
    }
    struct Line {
        observability::LogLevel level;
        std::string message;
        std::optional<observability::LogMetadata> metadata;
        friend bool operator==(const Line&, const Line&) = default;
    };
    std::vector<Line> lines;
};

// Also covers the way back from a name to its case, which is sensitive to upper and lower case:
// "RecordingTimedOut" yields nothing.
TEST(UpcomingReminderPresenter, DiagnosticsAreLoggedAsTransitionsWithTheirCaseName) {
    testing::ManualExecutor main;
    auto log = std::make_shared<TransitionLog>();
    const auto diagnostic = loggedUpcomingReminderDiagnostics(log, main.executor());
    diagnostic(D::presentedWithoutJoinURL);
    diagnostic(D::recordingTimedOut);
    // The callback returns before its line is in the log; the logging coroutine runs on this
    // executor.
    main.runUntilIdle();
    using Line = TransitionLog::Line;
    EXPECT_EQ(log->lines, (std::vector<Line>{
                              {observability::LogLevel::info, "calendar:reminder:transition",
                               observability::LogMetadata{{"phase", "presentedWithoutJoinURL"}}},
                              {observability::LogLevel::info, "calendar:reminder:transition",
                               observability::LogMetadata{{"phase", "recordingTimedOut"}}},
                          }));
    EXPECT_EQ(upcomingReminderDiagnostic("recordingTimedOut"), D::recordingTimedOut);
    EXPECT_EQ(upcomingReminderDiagnostic("RecordingTimedOut"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Reminder flow without a coordinator: shown, dismissed, kept away

TEST(UpcomingReminderPresenter, DismissedReminderStaysAwayAcrossPresentersUntilItsDismissalLapses) {
    // Lives outside the inner block, so the stored dismissal survives the first rig and is read by
    // the second.
    auto defaults = std::make_shared<fakes::FakeUserDefaults>();
    {
        ReminderRig rig(kT0 - 30'000, defaults);  // 09:59:30
        rig.ready();
        rig.apply(presentation(1, {meeting()}));
        ASSERT_TRUE(rig.showsReminder());
        ASSERT_EQ(rig.presenter->current(), meeting());
        EXPECT_EQ(rig.usage, std::vector<Event>{plain(Plain::shown)});
        EXPECT_EQ(rig.diagnostics, std::vector<D>{D::presented});
        EXPECT_EQ(rig.host->panelPresenter().currentState()->title, "Weekly sync");

        rig.presenter->dismiss(meeting());
        // Runs main but not the store's queue on purpose. The dismissal is in effect, its write is
        // still waiting, and hasUnpersistedDispositions() must say so.
        rig.main.runUntilIdle();
        EXPECT_TRUE(rig.presenter->hasUnpersistedDispositions());
        // The flush can finish only after the queue has run, so it is spawned first and then
        // driven by settle(), which runs both executors.
        auto flushed = runtime::spawn(rig.main.executor(), rig.presenter->flushDispositions());
        rig.settle();
        EXPECT_TRUE(flushed.isFinished());
        EXPECT_FALSE(rig.showsReminder());
        EXPECT_EQ(rig.presenter->current(), std::nullopt);
        EXPECT_EQ(rig.count(D::dismissedByUser), 1u);
        EXPECT_EQ(rig.usage, (std::vector<Event>{plain(Plain::shown), plain(Plain::dismissed)}));
        EXPECT_EQ(rig.diagnostics.back(), D::suppressed);
        // Dismissed until the meeting's end.
        EXPECT_EQ(rig.stored(), R"([{"occurrenceID":")" + occurrence('a') +
                                    R"(","disposition":"dismissed","updatedAtMilliseconds":1740823170000,)"
                                    R"("expiresAtMilliseconds":1740825000000}])");
        EXPECT_FALSE(rig.presenter->hasUnpersistedDispositions());
    }

    // The next start of the application, over the same defaults.
    ReminderRig again(kT0 - 20'000, defaults);
    again.ready();
    again.apply(presentation(1, {meeting()}));
    EXPECT_FALSE(again.showsReminder());
    EXPECT_EQ(again.diagnostics, std::vector<D>{D::suppressed});
    // Nothing shows through the rest of the window.
    for (int minute = 0; minute < 11; ++minute) {
        again.advance(60s);
        EXPECT_FALSE(again.showsReminder()) << minute;
    }
    EXPECT_TRUE(again.usage.empty());
}

// The render count is followed through the whole life of one reminder: 1 when shown, 2 and 3 for
// the update status and the return from it, 4 when the timing text changes.
TEST(UpcomingReminderPresenter, RedrawsOnlyWhenTheRenderKeyChangesAndWakesAtEachBoundaryUntilTheWindowEnds) {
    ReminderRig rig(kT0 - 30'000);  // "in 1 min." until 10:00
    rig.ready();
    rig.apply(presentation(1, {meeting()}));
    ASSERT_TRUE(rig.showsReminder());
    EXPECT_EQ(TestAccess::reminderRenderCount(*rig.presenter), 1);

    // Recordable statuses share one key: no render at all.
    rig.ready(S::systemAudioCheckOnStart);
    rig.ready(S::microphoneSetupNeeded);
    EXPECT_EQ(TestAccess::reminderRenderCount(*rig.presenter), 1);
    // A status of its own redraws (a required update still shows the reminder).
    rig.ready(S::updateRequired);
    EXPECT_EQ(TestAccess::reminderRenderCount(*rig.presenter), 2);
    rig.ready(S::ready);
    EXPECT_EQ(TestAccess::reminderRenderCount(*rig.presenter), 3);

    // The wake timer aims at 10:00, where the timing text changes.
    rig.advance(29'999ms);
    // The clock stands at 09:59:59.999 here, one millisecond before the boundary, so a timer that
    // fires early would show as a fourth render.
    EXPECT_EQ(TestAccess::reminderRenderCount(*rig.presenter), 3);
    rig.advance(1ms);
    EXPECT_EQ(TestAccess::reminderRenderCount(*rig.presenter), 4);
    ASSERT_NE(rig.presenter->compactViewModel(), nullptr);
    // The expected text comes from the same function evaluated at exactly kT0, so the check is
    // about the time used and does not repeat the wording.
    EXPECT_EQ(rig.presenter->compactViewModel()->timingCopy.get(),
              overlay_presenting::UpcomingAutoRecordNotification::timingCopy(
                  meeting(), overlay_presenting::upcomingReminderDate(kT0)));
    // The presented diagnostic was reported once through all of it.
    EXPECT_EQ(rig.count(D::presented), 1u);

    // At the window's end (10:10) the reminder expires and goes.
    rig.advance(599'999ms);
    EXPECT_TRUE(rig.showsReminder());
    rig.advance(1ms);
    EXPECT_FALSE(rig.showsReminder());
    EXPECT_EQ(rig.usage, (std::vector<Event>{plain(Plain::shown), plain(Plain::expired)}));
    EXPECT_EQ(rig.diagnostics.back(), D::outsideWindow);
}

TEST(UpcomingReminderPresenter, ReminderSettingIsTakenOnlyWhileNothingShows) {
    ReminderRig rig(kT0 - 30'000);
    rig.ready();
    rig.apply(presentation(1, {meeting()}));
    ASSERT_TRUE(rig.showsReminder());
    // A newer revision that still lists the meeting but turns reminders off. The reminder already
    // on screen is not taken down by it.
    auto off = presentation(2, {meeting()});
    off.reminderEnabled = false;
    rig.apply(off);
    EXPECT_TRUE(rig.showsReminder());
    // A presentation whose revision is not higher changes nothing.
    rig.apply(presentation(2, {}));
    EXPECT_TRUE(rig.showsReminder());

    rig.presenter->dismiss(meeting());
    rig.settle();
    off.revision = 3;
    // Uses another occurrence on purpose. The first one has just been dismissed, so with it the
    // reminder would stay away for that reason and the setting would not be tested.
    off.candidates = {meeting('b')};
    rig.apply(off);
    EXPECT_FALSE(rig.showsReminder());
    // The last diagnostic names the cause: disabled, not suppressed.
    EXPECT_EQ(rig.diagnostics.back(), D::disabled);
}

TEST(UpcomingReminderPresenter, SavedConfirmationStaysUntilTheNextMeetingActionReplacesIt) {
    ReminderRig rig(kT0 - 30'000);
    rig.ready();
    overlay_presenting::RecordingOverlayState saved;
    saved.status = "saved";
    saved.title = "Standup";
    // The confirmation is put on the host directly, without the presenter, which has to ask the
    // host before it shows anything.
    rig.host->update(saved);
    rig.settle();
    ASSERT_TRUE(rig.host->isShowingSavedConfirmation());

    rig.apply(presentation(1, {meeting()}));
    EXPECT_FALSE(rig.showsReminder());
    EXPECT_TRUE(rig.host->isShowingSavedConfirmation());
    // The reminder is held back without being dismissed: it is not reported as shown, and the
    // candidate remains available for the action below.
    EXPECT_EQ(rig.diagnostics, std::vector<D>{D::savedConfirmation});

    // The return value says whether there was something to do. The first call replaces the
    // confirmation with the reminder; the second finds the reminder showing and returns false.
    EXPECT_TRUE(rig.presenter->performNextMeetingAction());
    rig.settle();
    EXPECT_TRUE(rig.showsReminder());
    // With a reminder on screen there is nothing to replace.
    EXPECT_FALSE(rig.presenter->performNextMeetingAction());
}

TEST(UpcomingReminderPresenter, CandidateCheckFollowsTheCachedOccurrenceAndTheRevocationCount) {
    ReminderRig rig(kT0 - 30'000);
    rig.ready();
    rig.apply(presentation(1, {meeting()}));
    // Taken before anything is revoked and passed with each check, as work that started earlier
    // would do.
    const auto revocation = rig.presenter->recordingContextRevocation();
    // Has the identifier of the cached occurrence but another start time. An identical identifier
    // is therefore not enough to count as current.
    auto moved = meeting();
    moved.startTime = "2025-03-01T10:15:00Z";
    // Ended at 09:59:00, thirty seconds before the rig's clock.
    auto ended = meeting('e');
    ended.endTime = "2025-03-01T09:59:00Z";
    auto endless = meeting('f');
    // Not a date, so no end can be read from it.
    endless.endTime = "later";
    struct Case {
        const char* name;
        overlay_presenting::UpcomingAutoRecordNotification notification;
        bool current;
    };
    const Case cases[] = {
        {"the cached occurrence", meeting(), true},
        {"the same occurrence moved", moved, false},
        {"an occurrence not cached, ending later", meeting('b'), true},
        {"an occurrence not cached, ended", ended, true},
    };
    // An occurrence that isn't cached passes even when it has ended, because there is no cached
    // entry to judge it by. The next step caches the same meeting and the answer turns to false.
    for (const auto& c : cases) {
        EXPECT_EQ(rig.presenter->isCandidateCurrent(c.notification, revocation), c.current) << c.name;
    }
    rig.apply(presentation(2, {meeting(), ended, endless}));
    EXPECT_FALSE(rig.presenter->isCandidateCurrent(ended, revocation)) << "cached and ended";
    EXPECT_FALSE(rig.presenter->isCandidateCurrent(endless, revocation)) << "cached without an end";

    overlay_presenting::UpcomingAutoRecordNotificationPresentation revoke;
    revoke.revision = 3;
    revoke.mode = overlay_presenting::UpcomingAutoRecordNotificationPresentationMode::revokeResidentSnapshot;
    rig.apply(revoke);
    EXPECT_FALSE(rig.showsReminder());
    // The same meeting gives opposite answers here and in the next check. Only the count differs,
    // so a check that began before the revocation can't pass after it.
    EXPECT_FALSE(rig.presenter->isCandidateCurrent(meeting(), revocation));
    EXPECT_TRUE(rig.presenter->isCandidateCurrent(meeting(), rig.presenter->recordingContextRevocation()));
}

// ---------------------------------------------------------------------------
// Record now: the attempt, the link and the timeout

TEST(UpcomingReminderPresenter, RecordNowTimesOutAfterThreeMinutesAndDropsTheLateResult) {
    ReminderRig rig(kT0 - 30'000);
    rig.ready();
    rig.apply(presentation(1, {meeting()}));
    ASSERT_TRUE(rig.showsReminder());

    // Neither the bridge's answer nor the timeout comes by itself: the attempt stays open until
    // the clock is advanced below.
    rig.presenter->recordNow(meeting());
    rig.settle();
    // The click is reported before the outcome of opening the link. The action is named for
    // joining and taking notes together because the meeting has a link.
    EXPECT_EQ(rig.usage, (std::vector<Event>{plain(Plain::shown),
                                             clicked(observability::VelmoraNorvalisReminderAction::joinTakeNotes),
                                             plain(Plain::joinOpened)}));
    EXPECT_EQ(rig.launcher.opened(), std::vector<std::string>{kLink});
    EXPECT_EQ(rig.count(D::meetingLaunchSucceeded), 1u);
    ASSERT_EQ(rig.bridge->actions.size(), 1u);
    EXPECT_EQ(rig.bridge->actions[0],
              overlay_presenting::UpcomingAutoRecordNotificationAction{
                  overlay_presenting::UpcomingAutoRecordNotificationAction::recordNow{meeting()}});
    ASSERT_TRUE(rig.host->panelPresenter().currentState().has_value());
    // The starting state of the recording overlay is shown under the meeting's title, before the
    // bridge has confirmed anything.
    EXPECT_EQ(rig.host->panelPresenter().currentState()->phase, Phase::starting);
    EXPECT_EQ(rig.host->panelPresenter().currentState()->title, "Weekly sync");
    EXPECT_TRUE(rig.presenter->isRecordNowInFlight());

    // The limit is 180'000 ms, so this step ends one millisecond short of it.
    rig.advance(179'999ms);
    EXPECT_EQ(rig.count(plain(Plain::recordingFailed)), 0u);
    EXPECT_EQ(rig.count(D::recordingTimedOut), 0u);
    EXPECT_TRUE(rig.presenter->isRecordNowInFlight());

    rig.advance(1ms);
    // The user-facing event is an ordinary failure; only the diagnostic tells that time ran out.
    EXPECT_EQ(rig.count(plain(Plain::recordingFailed)), 1u);
    EXPECT_EQ(rig.count(D::recordingTimedOut), 1u);
    EXPECT_FALSE(rig.presenter->isRecordNowInFlight());
    EXPECT_EQ(rig.presenter->lastActionResult(), Result::failed);
    ASSERT_TRUE(rig.showsReminder());
    const auto* model = rig.presenter->compactViewModel();
    ASSERT_NE(model, nullptr);
    // Rebuilds the display state from what the view model holds, with no start under way and a
    // link present, to check the texts the user would read after the timeout.
    const overlay_presenting::UpcomingReminderDisplayState shown{model->readiness.get(), false,
                                                                 model->actionResult.get(), true};
    EXPECT_EQ(statusLine(shown), "Couldn\u2019t start taking notes");
    EXPECT_EQ(primaryActionTitle(shown), "Try again");

    // The bridge answers at last: too late, nothing changes.
    const auto usageBefore = rig.usage;
    const auto diagnosticsBefore = rig.diagnostics;
    // resume() returns true, so the one-shot was still open: the timeout gave up waiting but did
    // not answer for the bridge. The late result then reaches an attempt that no longer counts.
    ASSERT_TRUE(rig.bridge->answers[0].resume(Result::started));
    rig.settle();
    EXPECT_EQ(rig.usage, usageBefore);
    EXPECT_EQ(rig.diagnostics, diagnosticsBefore);
    EXPECT_EQ(rig.presenter->lastActionResult(), Result::failed);
    EXPECT_TRUE(rig.showsReminder());
}

TEST(UpcomingReminderPresenter, RecordNowTimeoutIsArmedAtOnceOnlyWhenRecordingIsAllowedNow) {
    struct Case {
        const char* name;
        S readiness;
        bool waitsForBusy;
    };
    // With setup still needed the user may be sitting in front of a permission prompt, and that
    // time must not count against the start. The other two statuses can record right away, so
    // their three minutes begin with the click.
    const Case cases[] = {
        {"ready", S::ready, false},
        {"system audio checked on start", S::systemAudioCheckOnStart, false},
        {"microphone setup needed", S::microphoneSetupNeeded, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReminderRig rig(kT0 - 30'000);
        rig.ready(c.readiness);
        rig.apply(presentation(1, {meeting()}));
        ASSERT_TRUE(rig.showsReminder());
        rig.presenter->takeNotesOnly(meeting());
        rig.settle();
        EXPECT_EQ(rig.count(clicked(observability::VelmoraNorvalisReminderAction::takeNotes)), 1u);
        EXPECT_TRUE(rig.launcher.opened().empty());

        if (c.waitsForBusy) {
            // Longer than the limit of 180'000 ms, so a timer armed at the click would have fired
            // here.
            rig.advance(200'000ms);
            EXPECT_EQ(rig.count(D::recordingTimedOut), 0u);
            // The capture becomes busy (the permission prompt, then the start).
            rig.ready(S::busy);
        }
        // In the waiting case the clock goes from 10:02:50 to one millisecond before 10:05:50.
        // That is still before 10:10, so the end of the window can't take the reminder away first.
        rig.advance(179'999ms);
        EXPECT_EQ(rig.count(plain(Plain::recordingFailed)), 0u);
        rig.advance(1ms);
        EXPECT_EQ(rig.count(plain(Plain::recordingFailed)), 1u);
        EXPECT_EQ(rig.count(D::recordingTimedOut), 1u);
    }
}

TEST(UpcomingReminderPresenter, RecordNowResultsAreShownOnTheReminderOrHandOverTheScreen) {
    struct Case {
        Result result;
        std::optional<Result> shown;
        D diagnostic;
        Plain event;
        bool reminderStays;
    };
    // A cancelled attempt leaves no result behind, so the reminder looks untouched afterwards. A
    // started one is the only result that takes the reminder off the screen.
    const Case cases[] = {
        {Result::started, Result::started, D::recordingStarted, Plain::recordingStarted, false},
        {Result::notReady, Result::notReady, D::recordingNotReady, Plain::recordingNotReady, true},
        {Result::failed, Result::failed, D::recordingFailed, Plain::recordingFailed, true},
        {Result::cancelled, std::nullopt, D::recordingCancelled, Plain::recordingCancelled, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.diagnostic)));
        // A fresh rig for each result, because the usage, the diagnostics and the stored
        // dismissals would otherwise carry over.
        ReminderRig rig(kT0 - 30'000);
        rig.ready();
        rig.apply(presentation(1, {meeting()}));
        rig.presenter->takeNotesOnly(meeting());
        rig.settle();
        // at() throws if no attempt reached the bridge, where plain indexing into an empty vector
        // would be undefined.
        ASSERT_TRUE(rig.bridge->answers.at(0).resume(c.result));
        rig.settle();
        EXPECT_EQ(rig.count(c.diagnostic), 1u);
        EXPECT_EQ(rig.count(plain(c.event)), 1u);
        EXPECT_EQ(rig.presenter->lastActionResult(), c.shown);
        EXPECT_EQ(rig.presenter->current().has_value(), c.reminderStays);
        // A started recording retires the reminder in the store.
        EXPECT_EQ(rig.stored().has_value(), c.result == Result::started);
        // Nothing more when the timeout's time comes.
        rig.advance(180'000ms);
        EXPECT_EQ(rig.count(D::recordingTimedOut), 0u);
    }
}

TEST(UpcomingReminderPresenter, DismissingDuringAnAttemptCancelsItOnceThenReportsTheDismissal) {
    ReminderRig rig(kT0 - 30'000);
    rig.ready();
    rig.apply(presentation(1, {meeting()}));
    rig.presenter->takeNotesOnly(meeting());
    rig.settle();
    // A second tap while the first attempt runs only re-renders.
    rig.presenter->takeNotesOnly(meeting());
    rig.settle();
    // Just one action reached the bridge, so a double click can't start two recordings.
    EXPECT_EQ(rig.bridge->actions.size(), 1u);

    // With an attempt under way, dismissing has two effects: the attempt is reported as cancelled,
    // and then the reminder goes as it does for any dismissal.
    rig.presenter->dismiss(meeting());
    rig.settle();
    EXPECT_EQ(rig.count(plain(Plain::recordingCancelled)), 1u);
    EXPECT_EQ(rig.count(D::dismissedByUser), 1u);
    EXPECT_FALSE(rig.presenter->isRecordNowInFlight());
    EXPECT_FALSE(rig.showsReminder());
    // The bridge reports a start after the dismissal. Its answer and the passing of the timeout's
    // moment must both stay without effect.
    ASSERT_TRUE(rig.bridge->answers[0].resume(Result::started));
    rig.advance(180'000ms);
    EXPECT_EQ(rig.count(D::recordingStarted), 0u);
    EXPECT_EQ(rig.count(D::recordingTimedOut), 0u);
}

TEST(UpcomingReminderPresenter, JoinOnlyOpensTheLinkAndRetiresTheReminder) {
    ReminderRig rig(kT0 - 30'000);
    // Makes the opener report failure for each link, which is the harder case: the reminder has to
    // go even though nothing opened.
    rig.launcher.setAnswer(false);
    rig.ready();
    auto withoutLink = meeting('b');
    withoutLink.launchURL.reset();
    rig.apply(presentation(1, {withoutLink}));
    ASSERT_TRUE(rig.showsReminder());
    rig.presenter->joinOnly(withoutLink);  // nothing to open: nothing at all
    rig.settle();
    EXPECT_TRUE(rig.showsReminder());
    EXPECT_TRUE(rig.launcher.opened().empty());

    // Clears the first reminder so that the next revision can show the meeting with a link.
    rig.presenter->dismiss(withoutLink);
    rig.apply(presentation(2, {meeting()}));
    ASSERT_EQ(rig.presenter->current(), meeting());
    rig.presenter->joinOnly(meeting());
    rig.settle();
    // The opener records the attempt even though it answers with failure.
    EXPECT_EQ(rig.launcher.opened(), std::vector<std::string>{kLink});
    EXPECT_EQ(rig.count(clicked(observability::VelmoraNorvalisReminderAction::joinOnly)), 1u);
    // A link that did not open only reports it.
    EXPECT_EQ(rig.count(D::meetingLaunchFailed), 1u);
    EXPECT_EQ(rig.count(plain(Plain::joinFailed)), 1u);
    EXPECT_FALSE(rig.showsReminder());
    // Joining without notes never involves the control bridge, so no recording is requested.
    EXPECT_TRUE(rig.bridge->actions.empty());
}

// ---------------------------------------------------------------------------
// Fences

TEST(UpcomingReminderPresenter, AfterASuppressedReminderTheNextOneStartingLaterIsChosen) {
    // Late windows long enough that all three are due at 09:29:30.
    const std::string late = R"({"calendar_reminder_late_seconds":3600})";
    const auto a = meeting('a', "2025-03-01T09:00:00Z", late);
    const auto b = meeting('b', "2025-03-01T09:30:00Z");
    const auto earlier = meeting('c', "2025-03-01T08:50:00Z", late);
    ReminderRig rig(kT0 - 1'830'000);  // 09:29:30
    rig.ready();
    // Listed with the later meeting first, so the choice of the first one comes from the start
    // times and not from the order of the list.
    rig.apply(presentation(1, {b, a}));
    ASSERT_EQ(rig.presenter->current(), a);

    // Dismissed elsewhere (another window of the application, same store).
    rig.store->dismiss(a);
    rig.apply(presentation(2, {earlier, a, b}));
    // The 08:50 meeting is also due and starts earliest, yet it is passed over. After a suppressed
    // reminder the search goes forward in time, from 09:00 to 09:30, and never back.
    EXPECT_EQ(rig.presenter->current(), b);
    EXPECT_TRUE(rig.showsReminder());
}

TEST(UpcomingReminderPresenter, SuppressionTokenOfAnOlderPresentationLeavesTheNewerReminder) {
    ReminderRig rig(kT0 - 30'000);
    rig.ready();
    rig.apply(presentation(1, {meeting()}));
    // The token identifies one showing of the reminder, not the meeting. A caller can hold on to
    // it and ask later for just that showing to be suppressed.
    const auto oldToken = rig.presenter->currentSuppressionToken();
    ASSERT_TRUE(oldToken.has_value());
    // The capture is busy for a moment: the reminder goes, then comes back
    // as a new presentation of the same occurrence.
    rig.ready(S::busy);
    ASSERT_FALSE(rig.showsReminder());
    rig.ready(S::ready);
    ASSERT_TRUE(rig.showsReminder());
    const auto token = rig.presenter->currentSuppressionToken();
    ASSERT_TRUE(token.has_value());
    // The occurrence is the same both times, so this part of the token is what tells the two
    // showings apart.
    EXPECT_NE(token->presentationActionToken, oldToken->presentationActionToken);

    // Must have no effect: it belongs to the showing that ended when the capture became busy.
    rig.presenter->suppress(*oldToken);
    rig.settle();
    EXPECT_EQ(rig.presenter->current(), meeting());
    EXPECT_TRUE(rig.showsReminder());

    rig.presenter->suppress(*token);
    rig.settle();
    EXPECT_EQ(rig.presenter->current(), std::nullopt);
    EXPECT_FALSE(rig.showsReminder());
}

TEST(UpcomingReminderPresenter, BusyAuthorityRetryDoesNothingAfterANewerPresentation) {
    // This test needs real threads, because the cache works on its own queue and its lock has to
    // be held elsewhere. The presenter's side is still driven by hand.
    runtime::Runtime runtime;
    // fromRawValue() returns an optional that is dereferenced unchecked, so the text has to stay
    // in the accepted form: "v1:" and 64 characters.
    const auto scope = *account_contract::VelmoraAuthScopeFingerprint::fromRawValue("v1:" + std::string(64, 'a'));
    auto authority = std::make_shared<accounts::HostedAccountAuthority>();
    auto cache = core_bridge::VelmoraNorvalisPrewarmedAuthScope::create(
        authority, nullptr, [] { return std::uint64_t{1000}; },
        runtime.serialQueue("control-account-snapshot", runtime::SerialQueue::Kind::blocking));
    cache->bindWidgetPublicationFence(std::make_shared<settings::VelmoraNorvalisSettingsGenerationFence>());
    // From here to the marker the steps depend on each other: sign in, synchronize, revalidate
    // with the same scope, then apply the projection. Each step is asserted, because without it
    // there is no current projection and no marker.
    authority->observeSignedIn(accounts::HostedAccountIdentity{"account", "subject", scope}, 1);
    ASSERT_TRUE(testing::blockOn(runtime.actors(), cache->synchronizeHostedAccount()).has_value());
    // The generation is drawn under the cache's lock and handed back on completion, which ties the
    // result to this revalidation.
    const auto generation = cache->withLock(
        [](core_bridge::VelmoraNorvalisPrewarmedAuthScope::Locked& locked) { return locked.beginRevalidation(false); });
    ASSERT_TRUE(cache->completeRevalidation(
        accounts::HostedAccountScopeProbeResult{accounts::HostedAccountScopeProbeResult::fingerprint{scope}},
        generation));
    ASSERT_TRUE(cache->applyManagedProjection(cache->currentEpoch(), scope, false));
    const auto marker = cache->currentProjectionMarker();
    ASSERT_TRUE(marker.has_value());

    ReminderRig rig(kT0 - 30'000);
    rig.ready();
    auto fenced = presentation(1, {meeting()});
    fenced.authorityMarker = marker;
    // The fence ties the presentation to the cache and to the marker: the reminder may be shown
    // only while that projection is current.
    fenced.authorityFence =
        std::make_shared<overlay_presenting::UpcomingAutoRecordNotificationAuthorityFence>(cache, marker);

    // The cache's lock held elsewhere while the presentation arrives.
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    std::thread holder([&] {
        // The callback runs with the lock held, so blocking inside it keeps the cache busy for as
        // long as the test wants.
        cache->tryWithCurrentProjection(marker, [&] {
            holding.set_value();
            released.wait();
        });
    });
    holding.get_future().wait();
    rig.apply(fenced);
    // The presenter reports the busy lock and returns instead of waiting for it; waiting here
    // would hang the test. The checks up to the join must stay EXPECT: a failed ASSERT would leave
    // the function with the thread still joinable, which terminates the program.
    EXPECT_EQ(rig.diagnostics, std::vector<D>{D::authorityBusy});
    EXPECT_FALSE(rig.showsReminder());

    overlay_presenting::UpcomingAutoRecordNotificationPresentation revoke;
    revoke.revision = 2;
    revoke.mode = overlay_presenting::UpcomingAutoRecordNotificationPresentationMode::revokeResidentSnapshot;
    // Arrives while the lock is still held, so the retry for revision 1 is pending when revision 2
    // takes its place.
    rig.apply(revoke);
    release.set_value();
    holder.join();
    // Past the retry's wait on the cache's queue, then the main executor.
    testing::blockOn(runtime.actors(), cache->waitForProjectionAccess());
    // The retry reaches the main executor from another thread at no fixed moment. So the condition
    // is polled every 2 ms and has to hold for the full 100 ms, with settle() running whatever has
    // come in.
    EXPECT_TRUE(norvalis::support::testing::holds_for(
        [&] {
            rig.settle();
            return !rig.showsReminder();
        },
        100ms, 2ms));
    EXPECT_FALSE(rig.showsReminder());
    // Zero renders, so the outdated reminder was not drawn even for a moment between two polls.
    EXPECT_EQ(TestAccess::reminderRenderCount(*rig.presenter), 0);
    EXPECT_EQ(rig.diagnostics, (std::vector<D>{D::authorityBusy, D::revoked}));

    // Without the lock held the same fence lets a later presentation through.
    auto later = presentation(3, {meeting()});
    later.authorityMarker = marker;
    later.authorityFence =
        std::make_shared<overlay_presenting::UpcomingAutoRecordNotificationAuthorityFence>(cache, marker);
    // Shows that the reminder stayed away because of the newer revision and not because the fence
    // refuses the marker as such.
    rig.apply(later);
    EXPECT_TRUE(rig.showsReminder());
}

// ---------------------------------------------------------------------------
// With the real coordinator over the real core

using ReminderCorePeer = overlay_window::recording_window_test::NotificationCorePeer;

// Owns the coordinator and the rig that points to it. The coordinator's clock lambda captures this
// object, so it must not be moved.
struct CoordinatedRig {
    ReminderCorePeer& core;
    std::int64_t wallMs;
    std::unique_ptr<meeting_detection::NorvalisNotificationCoordinator> coordinator;
    std::unique_ptr<ReminderRig> rig;

    CoordinatedRig(ReminderCorePeer& peer, std::int64_t startMs) : core(peer), wallMs(startMs) {
        // The coordinator reads the rig's clock, made right after it.
        coordinator =
            std::make_unique<meeting_detection::NorvalisNotificationCoordinator>(peer.requestFunction(), [this] {
                // The coordinator is built before the rig that has the clock, so until then the
                // starting time is used. Afterwards both read the same virtual clock.
                return rig ? rig->clock.wall()
                           : std::chrono::system_clock::time_point(std::chrono::milliseconds(wallMs));
            });
        // Gives the coordinator a default capture snapshot before the presenter exists and
        // publishes its candidates.
        coordinator->setRecording(meeting_detection::NorvalisNotificationCaptureSnapshot{});
        rig = std::make_unique<ReminderRig>(startMs, nullptr, coordinator.get());
    }
    // The presenter holds a raw pointer to the coordinator, so the rig has to go first. reset()
    // clears the pointer before deleting, so a time read during teardown falls back to wallMs.
    ~CoordinatedRig() { rig.reset(); }
};

TEST(UpcomingReminderPresenter, PublishesToTheCoordinatorAndDoesNothingAfterShutdown) {
    ReminderCorePeer core;
    CoordinatedRig coordinated(core, kT0 - 30'000);
    auto& rig = *coordinated.rig;
    rig.ready();
    rig.apply(presentation(1, {meeting()}));
    const auto observed = core.observedCandidates();
    ASSERT_FALSE(observed.empty());
    // The latest list the core received; earlier entries may stem from the steps before the
    // presentation.
    const auto& candidates = observed.back();
    // The reminder expires ten minutes after the start, at 10:10, while the event itself ends at
    // 10:30. The core gets both, as milliseconds and not as the text of the meeting.
    const support::JSON expected{{"key", occurrence('a')},
                                 {"kind", "calendar"},
                                 {"expires_at_ms", kT0 + 600'000},
                                 {"event_end_ms", kT0 + 1'800'000},
                                 {"starts_at_ms", kT0}};
    EXPECT_EQ(candidates, support::JSON::array({expected}));
    ASSERT_TRUE(coordinated.coordinator->current().has_value());
    EXPECT_TRUE(rig.showsReminder());
    EXPECT_EQ(rig.usage, std::vector<Event>{plain(Plain::shown)});

    // Shutting down also withdraws the reminder from the coordinator, which outlives the presenter
    // and would otherwise keep it as current.
    rig.presenter->shutdown();
    rig.settle();
    EXPECT_FALSE(coordinated.coordinator->current().has_value());
    EXPECT_FALSE(rig.showsReminder());
    EXPECT_EQ(rig.diagnostics.back(), D::shutdown);

    // Copies of all outputs, compared after each entry point has been called once more. Any event,
    // diagnostic or render that slips through after the shutdown shows up as a difference.
    const auto diagnostics = rig.diagnostics;
    const auto usage = rig.usage;
    const auto renders = TestAccess::reminderRenderCount(*rig.presenter);
    rig.apply(presentation(2, {meeting('b')}));
    rig.ready(S::systemAudioCheckOnStart);
    rig.presenter->recordNow(meeting());
    rig.presenter->takeNotesOnly(meeting());
    rig.presenter->joinOnly(meeting());
    rig.presenter->dismiss(meeting());
    // Leads to 10:09:30 and so over the 10:00 boundary, where a timer left armed would redraw the
    // timing text.
    rig.advance(600'000ms);
    EXPECT_FALSE(rig.presenter->performNextMeetingAction());
    EXPECT_EQ(rig.presenter->currentSuppressionToken(), std::nullopt);
    EXPECT_FALSE(rig.showsReminder());
    EXPECT_FALSE(coordinated.coordinator->current().has_value());
    EXPECT_EQ(TestAccess::reminderRenderCount(*rig.presenter), renders);
    EXPECT_EQ(rig.diagnostics, diagnostics);
    EXPECT_EQ(rig.usage, usage);
    EXPECT_TRUE(rig.bridge->actions.empty());
    EXPECT_TRUE(rig.launcher.opened().empty());
}

TEST(UpcomingReminderPresenter, NextMeetingRecordNowOpensNoLinkAndHandsTheScreenOver) {
    ReminderCorePeer core;
    CoordinatedRig coordinated(core, kT0 - 30'000);
    auto& rig = *coordinated.rig;
    capture_state::CaptureSnapshot recordingSnapshot;
    recordingSnapshot.status = recording_contract::RecordingNativeStatus::recording;
    recordingSnapshot.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
    recordingSnapshot.microphone = capture_state::CapturePermissionState::granted;
    recordingSnapshot.systemAudio = capture_state::CapturePermissionState::granted;
    // The bridge's feed: busy while recording, shown as the next meeting.
    forwardCaptureSnapshot(*rig.presenter, recordingSnapshot);
    rig.settle();
    // A running recording turns into an offer of the next meeting, so the reminder can appear
    // although the capture is busy.
    EXPECT_EQ(rig.presenter->readiness().status, S::nextMeeting);
    rig.apply(presentation(1, {meeting()}));
    ASSERT_TRUE(rig.showsReminder());

    rig.presenter->recordNow(meeting());
    rig.settle();
    EXPECT_TRUE(rig.presenter->isSwitchingRecordingPresentation());
    // Counted as taking notes, not as joining, even though the meeting has a link: the user is
    // still in the current recording, so no link is opened.
    EXPECT_EQ(rig.count(clicked(observability::VelmoraNorvalisReminderAction::takeNotes)), 1u);
    EXPECT_TRUE(rig.launcher.opened().empty());
    // The reminder has left the screen to the recording overlay, while the request for the new
    // recording is already with the bridge and unanswered.
    EXPECT_FALSE(rig.host->isPresentingUpcoming());
    ASSERT_EQ(rig.bridge->actions.size(), 1u);
}

TEST(UpcomingReminderPresenter, DismissalWithTheCoordinatorIsTheCoresAndNeedsNoFlush) {
    ReminderCorePeer core;
    CoordinatedRig coordinated(core, kT0 - 30'000);
    auto& rig = *coordinated.rig;
    rig.ready();
    rig.apply(presentation(1, {meeting()}));
    ASSERT_TRUE(rig.showsReminder());

    rig.presenter->dismiss(meeting());
    rig.settle();
    EXPECT_FALSE(rig.showsReminder());
    // The dismissal is kept under the occurrence identifier, the same key under which the
    // candidate was published.
    EXPECT_TRUE(coordinated.coordinator->suppressedKeys().contains(occurrence('a')));
    EXPECT_EQ(rig.usage, (std::vector<Event>{plain(Plain::shown), plain(Plain::dismissed)}));
    // Nothing is waiting to be written on the presenter's side, so there is no flush to wait for
    // before quitting.
    EXPECT_FALSE(rig.presenter->hasUnpersistedDispositions());
    EXPECT_FALSE(rig.stored().has_value());

    // A newer revision offers the same meeting again. The coordinator's suppression must hold
    // across revisions, not only for the showing that was dismissed.
    rig.apply(presentation(2, {meeting()}));
    EXPECT_FALSE(rig.showsReminder());
    EXPECT_EQ(rig.diagnostics.back(), D::suppressed);
}

TEST(UpcomingReminderPresenter, BusyCaptureKeepsTheReminderOnlyAsTheNextMeetingOffer) {
    struct Case {
        const char* name;
        recording_contract::RecordingNativeStatus status;
        bool staysAsNextMeeting;
    };
    const Case cases[] = {
        {"recording: the next meeting is offered", recording_contract::RecordingNativeStatus::recording, true},
        {"stopping: nothing to offer", recording_contract::RecordingNativeStatus::stopping, false},
    };
    // The core is shared by both cases, while the coordinator and the rig are made anew for each,
    // so usage and diagnostics start empty.
    ReminderCorePeer core;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatedRig coordinated(core, kT0 - 30'000);
        auto& rig = *coordinated.rig;
        rig.ready();
        rig.apply(presentation(1, {meeting()}));
        ASSERT_TRUE(rig.showsReminder());

        capture_state::CaptureSnapshot snapshot;
        // The only field that differs between the cases. Permissions and recovery are in order
        // both times, so the outcome depends on the native status alone.
        snapshot.status = c.status;
        snapshot.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
        snapshot.microphone = capture_state::CapturePermissionState::granted;
        snapshot.systemAudio = capture_state::CapturePermissionState::granted;
        forwardCaptureSnapshot(*rig.presenter, snapshot);
        rig.settle();
        EXPECT_EQ(rig.showsReminder(), c.staysAsNextMeeting);
        EXPECT_EQ(rig.presenter->readiness().status, c.staysAsNextMeeting ? S::nextMeeting : S::busy);
        // The reminder that stays is reported as presented again, because the offer of a next
        // meeting is a different thing to show. The other case names the active recording as the
        // reason for hiding it.
        EXPECT_EQ(rig.diagnostics.back(), c.staysAsNextMeeting ? D::presented : D::recordingActive);
        // The coordinator has to agree with the screen: if it kept a reminder that is no longer
        // shown, it would hold the place for nothing.
        EXPECT_EQ(coordinated.coordinator->current().has_value(), c.staysAsNextMeeting);
    }
}

}  // namespace reminder_presenter_test
}  // namespace norvalis::app::overlay_window
