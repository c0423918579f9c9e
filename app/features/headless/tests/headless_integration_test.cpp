// The headless runtime end to end: shutdown arriving while each kind of
// background work is under way, with the work's collaborator held at its
// await and let go only after shutdown completed. Afterwards no task of the
// runtime is left and nothing is written: not the settings file, not the
// reminder presenter, not the published state. The runtime runs on a manual
// executor over the real settings file and the real account-scope cache;
// the outage's sleeps run on a virtual clock.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless_state_rig.hpp"

namespace norvalis::app::headless::headless_integration_test {

using namespace headless_state_testing;
using namespace std::chrono_literals;
using Seam = HeadlessShutdownTestSeam;
using Trigger = headless::VelmoraNorvalisSyncTrigger;
using Outcome = accounts::AuthStatusProbeOutcome;
using Mode = overlay_presenting::UpcomingAutoRecordNotificationPresentationMode;
using Candidates = std::vector<overlay_presenting::UpcomingAutoRecordNotification>;

// An authoritative signed-in answer for 'a', the account the test also confirms in the cache, so
// the late answer and the cache name the same scope.
Outcome signedInAsA() {
    return Outcome{Outcome::authoritative{account_contract::AuthStatus{true, std::nullopt, scopeOf('a')}}};
}

// Gate and outcome are taken by value so that the coroutine frame owns them: the collaborator
// lambda that calls this has returned long before the gate opens. The gate's value is dropped, so
// it makes no difference what it is opened with.
runtime::Async<Outcome> typedAfter(runtime::OneShot<bool> gate, Outcome outcome) {
    (void)co_await gate.value();
    co_return outcome;
}
// The notice is handed over only behind the gate, which keeps a refresh waiting inside its probe
// until `releaseGates`.
runtime::Async<feature_flags::VelmoraNorvalisStatsigNotice> noticeAfter(
    runtime::OneShot<bool> gate, feature_flags::VelmoraNorvalisStatsigNotice notice) {
    (void)co_await gate.value();
    co_return notice;
}
runtime::Async<Candidates> candidatesAfter(runtime::OneShot<bool> gate, Candidates candidates) {
    (void)co_await gate.value();
    co_return candidates;
}

// A meeting from 08:15 to 09:00 UTC, 45 minutes long. The held reminder pass receives it after
// shutdown; an empty list would give a late pass nothing to present, and the count of
// presentations would prove little.
overlay_presenting::UpcomingAutoRecordNotification candidate() {
    overlay_presenting::UpcomingAutoRecordNotification one;
    one.occurrenceID = "occurrence";
    one.meetingID = "meeting";
    one.title = "Planning";
    one.startTime = "2026-01-31T08:15:00.000Z";
    one.endTime = "2026-01-31T09:00:00.000Z";
    return one;
}

// Every task handle the runtime holds.
std::vector<runtime::Task<void>> heldTasks(const Runtime& runtime) {
    // The tasks are copied out, so a caller can still ask whether they finished after the runtime
    // has dropped its own handles.
    std::vector<runtime::Task<void>> tasks;
    // A handle missing from this list escapes both the finished check and the check that nothing
    // is left, so a new background task of the runtime has to be entered here.
    for (const auto* handle :
         {&internals(runtime).signinReadiness().authProbeTask(), &internals(runtime).signinOutage().authRecoveryTask(),
          &internals(runtime).signinOutage().authRecoveryDeadlineTask(),
          &internals(runtime).signinOutage().authRecoverySyncReplayTask(),
          &internals(runtime).featureFlagNotice().task(), &internals(runtime).recurringSync().recurringSyncTask(),
          &internals(runtime).meetingNotesSync().attempt().task,
          &internals(runtime).meetingNotesSync().followUps().durableReceiptCancellation,
          &internals(runtime).upcomingReminders().refresh().task,
          &internals(runtime).deviceCalendars().localCalendarPermissionTask()}) {
        // The first dereference gives the optional handle, the second the task in it; empty
        // handles are skipped.
        if (*handle) tasks.push_back(**handle);
    }
    return tasks;
}

// What a write after shutdown would change.
struct Written {
    // The whole content is kept, not a parsed value, so a change to any part of the file shows.
    std::string settingsFile;
    std::size_t presentations = 0;
    Readiness readiness = Readiness::checking;
    recording_contract::RecordingHeadlessSyncStatus syncState = recording_contract::RecordingHeadlessSyncStatus::idle;
    feature_flags::VelmoraNorvalisStatsigNoticeStatus notice = feature_flags::VelmoraNorvalisStatsigNoticeStatus::empty;
    bool widgetFile = false;
    // The defaulted comparison covers each member, so a field added here is compared without
    // further work once `written` fills it.
    friend bool operator==(const Written&, const Written&) = default;
};

// The initialisers go by position and must keep the order of the members of `Written`. The state
// is read without running the executor, so taking a snapshot moves no work forward.
Written written(ShutdownRig& rig) {
    return Written{rig.fileBytes(),
                   rig.presented.size(),
                   internals(rig.runtime).signinReadiness().authReadiness(),
                   internals(rig.runtime).meetingNotesSync().status().syncResult().state,
                   internals(rig.runtime).featureFlagNotice().effectiveNotice().status,
                   std::filesystem::exists(rig.directory / "widget.json")};
}

// A row is used in two stages: `collaborators` runs before the runtime exists and may only prepare
// the rig, while `start` runs on the built runtime with the reminder sink installed.
struct Work {
    std::string name;
    // Adjusts the collaborators; the rig is built ready over them unless
    // `ready` is false (then only built and signed in to the cache).
    std::function<void(ShutdownRig&, Runtime::Collaborators&)> collaborators;
    // False for the rows about sign-in: they need a runtime whose sign-in has not been settled
    // yet, because `start` itself sets the auth probe going.
    bool ready = true;
    // Starts the work; it waits in a held collaborator afterwards.
    std::function<void(ShutdownRig&)> start;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name
// instead of its raw bytes.
void PrintTo(const Work& work, std::ostream* out) { *out << work.name; }

class ShutdownDuringWork : public ::testing::TestWithParam<Work> {};

TEST_P(ShutdownDuringWork, LeavesNoTaskAndWritesNothingAfterIt) {
    const Work& work = GetParam();
    // The rows' collaborators capture this rig by reference, so it has to outlive the runtime's
    // use of them.
    ShutdownRig rig;
    // The settings exist on disk, so that a late write would show.
    settings::VelmoraNorvalisSettingsPatch initial;
    // Reminders are on in the file while the settings update asks for off, so that update changes
    // the bytes if it is written.
    initial.calendarReminderEnabled = true;
    rig.writeSettings(initial);
    auto c = rig.shutdownCollaborators();
    work.collaborators(rig, c);
    if (work.ready) {
        ASSERT_NO_FATAL_FAILURE(rig.buildReady(std::move(c)));
    } else {
        // The cache learns the account, but the runtime is not led to readiness; that is left to
        // the row's `start`.
        rig.build(std::move(c));
        ASSERT_NO_FATAL_FAILURE(rig.cache.confirmSignIn('a'));
    }
    // This has to come before `start`, since the reminder row relies on the sink to have started
    // its loop.
    rig.installSink();
    work.start(rig);
    rig.actors.runUntilIdle();
    // Collected once the work has come to rest at its await and before shutdown clears the
    // handles; later there would be nothing left to collect.
    const auto tasks = heldTasks(*rig.runtime);

    // The gates are still closed here, so shutdown has to complete without an answer from the held
    // collaborator.
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
    ASSERT_TRUE(internals(rig.runtime).handoffAndShutdown().shutdownCompleted());
    // Fatal, because `back()` on an empty vector is undefined.
    ASSERT_FALSE(rig.presented.empty());
    EXPECT_EQ(rig.presented.back().mode, Mode::revokeResidentSnapshot);
    // Taken after the revoking presentation, which shutdown itself makes and which therefore
    // belongs to the count; the later comparison sees just what came afterwards.
    const Written atShutdown = written(rig);

    // The held work goes on now and meets the closed lifecycle; the
    // outage's sleeps would have long elapsed.
    rig.releaseGates();
    // Gates and clock are both moved before the executor runs, so released collaborators and
    // elapsed sleeps resume in the same drain.
    rig.clock.advance(10min);
    rig.actors.runUntilIdle();

    EXPECT_EQ(written(rig), atShutdown);
    // Two separate promises: the tasks have really ended, and the runtime no longer holds a handle
    // to them. A dropped handle alone could hide a task still running.
    for (const auto& task : tasks) EXPECT_TRUE(task.isFinished());
    EXPECT_TRUE(heldTasks(*rig.runtime).empty());
    EXPECT_FALSE(Seam::widgetClearLeft(*rig.runtime));
    // The settings update stands at 1 before shutdown and must have given its count back.
    EXPECT_EQ(internals(rig.runtime).settingsChanges().settingsMutationsInFlight(), 0);
}

// The reset launches the auth probe, which then waits at the gate with the sign-in undecided. If
// the late answer counted, the readiness in `Written` could differ from the one at shutdown.
const Work probe{"probe",
                 [](ShutdownRig& rig, Runtime::Collaborators& c) {
                     c.auth.typedAuthStatusProbe = [&rig](bool) { return typedAfter(rig.gate(), signedInAsA()); };
                 },
                 false,
                 [](ShutdownRig& rig) {
                     rig.runVoid(rig.runtime->isolated(&Runtime::resetStatsigNotice));
                     ASSERT_TRUE(internals(rig.runtime).signinReadiness().authProbeTask().has_value());
                 }};

// No gate is involved: the probe answers at once that the status is unavailable, and the work
// waits in the outage's sleeps on the virtual clock. The ten minutes the test advances after
// shutdown are what would wake it.
const Work recoverySleep{"recovery sleep",
                         [](ShutdownRig&, Runtime::Collaborators& c) {
                             c.auth.typedAuthStatusProbe = [](bool) {
                                 return typedAnswer(Outcome{Outcome::unavailable{}});
                             };
                         },
                         false,
                         [](ShutdownRig& rig) {
                             rig.runVoid(rig.runtime->isolated(&Runtime::resetStatsigNotice));
                             ASSERT_TRUE(internals(rig.runtime).signinOutage().authRecoveryTask().has_value());
                             // The outage runs two tasks, the recovery and its deadline, and
                             // shutdown has to end both.
                             ASSERT_TRUE(internals(rig.runtime).signinOutage().authRecoveryDeadlineTask().has_value());
                         }};

const Work noticeRefresh{"notice refresh",
                         [](ShutdownRig& rig, Runtime::Collaborators& c) {
                             c.statsigNotice.statsigNoticeProbe = [&rig] {
                                 return noticeAfter(rig.gate(), allowingNotice());
                             };
                             // A fixed time, 1000 hours after the clock's epoch, keeps the refresh
                             // independent of the machine's clock.
                             c.statsigNotice.statsigNoticeNow = [] {
                                 return std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
                             };
                         },
                         true,
                         [](ShutdownRig& rig) {
                             rig.runVoid(HeadlessRuntimeTestSeam::refreshFeatureFlagNotice(rig.runtime, true));
                             ASSERT_TRUE(internals(rig.runtime).featureFlagNotice().task().has_value());
                         }};

// `start` launches nothing here. It only proves that the pass is already waiting: the task exists
// and a gate has been handed out.
const Work reminderPass{"reminder pass",
                        [](ShutdownRig& rig, Runtime::Collaborators& c) {
                            c.reminders.upcomingAutoRecordNotificationRefresh =
                                [&rig](overlay_presenting::CalendarReminderAutomationPolicy) {
                                    return candidatesAfter(rig.gate(), Candidates{candidate()});
                                };
                        },
                        true,
                        [](ShutdownRig& rig) {
                            // Installing the sink started the loop; its first pass plans.
                            ASSERT_TRUE(internals(rig.runtime).upcomingReminders().refresh().task.has_value());
                            ASSERT_FALSE(rig.gates.empty());
                        }};

// The rig holds the sync itself, so no collaborator is replaced. Recurring sync is enabled first
// and a sync is then requested explicitly; together they must leave exactly one sync held.
const Work syncAttempt{
    "sync attempt", [](ShutdownRig& rig, Runtime::Collaborators&) { rig.holdSync = true; }, true,
    [](ShutdownRig& rig) {
        rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.recurring().enableRecurringSync(); }));
        (void)rig.run(rig.runtime->isolated([](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); },
                                            false, Trigger::explicitRefresh));
        // The request returns before the attempt has reached the held sync, so the executor is
        // drained before the count is checked.
        rig.actors.runUntilIdle();
        ASSERT_EQ(rig.heldSyncs.size(), 1u);
    }};

// The update is held at admission, before it can write, and is already counted as a mutation in
// flight.
const Work settingsUpdate{
    "settings update", [](ShutdownRig& rig, Runtime::Collaborators&) { rig.holdAdmission = true; }, true,
    [](ShutdownRig& rig) {
        // Spawned instead of run to its end, because the update cannot finish until admission is
        // released. The runtime is passed as a parameter: a capture would live in the temporary
        // lambda, which is gone when the coroutine resumes.
        runtime::spawn(rig.actors.executor(), [](std::shared_ptr<Runtime> runtime) -> runtime::Async<void> {
            settings::VelmoraNorvalisSettingsPatch patch;
            patch.calendarReminderEnabled = false;
            const auto result =
                co_await runtime->isolated(&Runtime::updateSettings, patch, std::optional<std::string>(digits('a')));
            // Refused as cancelled, never written.
            EXPECT_FALSE(result.has_value());
        }(rig.runtime));
        rig.actors.runUntilIdle();
        ASSERT_EQ(internals(rig.runtime).settingsChanges().settingsMutationsInFlight(), 1);
    }};

// The rows are constants of this file, initialised in the order they are written, so they have to
// stand above the place that copies them.
INSTANTIATE_TEST_SUITE_P(Work, ShutdownDuringWork,
                         ::testing::Values(probe, recoverySleep, noticeRefresh, reminderPass, syncAttempt,
                                           settingsUpdate),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names: "recovery sleep" becomes "recovery_sleep".
                             std::ranges::replace(name, ' ', '_');
                             return name;
                         });

// `heldTasks` lists no handle for the widget clear, so this row follows it through
// `widgetClearLeft`, true before shutdown and false after it.
const Work widgetClear{
    "widget clear",
    [](ShutdownRig& rig, Runtime::Collaborators& c) {
        // The store writes to the same "widget.json" whose existence `written` records.
        c.widget.widgetSnapshotStore = std::make_shared<settings::VelmoraNorvalisWidgetSnapshotStore>(
            rig.actors.executor(), rig.directory / "widget.json",
            std::make_shared<settings::VelmoraNorvalisSettingsGenerationFence>());
        // Held like a write in progress, which a cancelled clear abandons.
        c.widget.mandatoryWidgetClearAttemptHook = [&rig] { return sleepUntilReleasedOrCancelled(rig.gate()); };
    },
    true,
    [](ShutdownRig& rig) {
        // The session is set before the clear is requested, so the clear has a session to work
        // for.
        Seam::setWidgetSessionEpoch(*rig.runtime, "session");
        rig.runVoid(Seam::requestWidgetClear(rig.runtime));
        rig.actors.runUntilIdle();
        ASSERT_TRUE(Seam::widgetClearLeft(*rig.runtime));
        // A gate handed out shows that the attempt has entered its hook, so shutdown meets a clear
        // under way and not one merely queued.
        ASSERT_FALSE(rig.gates.empty());
    }};

INSTANTIATE_TEST_SUITE_P(WidgetClear, ShutdownDuringWork, ::testing::Values(widgetClear),
                         [](const auto&) { return std::string("widget_clear"); });

// A committed hand-off leaves its cancelled tasks behind; shutdown still
// awaits them and completes, and the claim stays.
TEST(HeadlessIntegration, AShutdownAfterACommittedClaimStillCompletes) {
    ShutdownRig rig;
    rig.holdSync = true;
    ASSERT_NO_FATAL_FAILURE(rig.buildReady(rig.shutdownCollaborators()));
    rig.installSink();
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.recurring().enableRecurringSync(); }));
    (void)rig.run(rig.runtime->isolated([](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); },
                                        false, Trigger::explicitRefresh));
    rig.actors.runUntilIdle();
    ASSERT_EQ(rig.heldSyncs.size(), 1u);
    ASSERT_TRUE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimUpdateHandoff(); })));
    // Collected after the claim, so these are the handles the hand-off left behind.
    const auto tasks = heldTasks(*rig.runtime);
    // With no task the loop below would pass without checking anything.
    ASSERT_FALSE(tasks.empty());

    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
    EXPECT_TRUE(internals(rig.runtime).handoffAndShutdown().shutdownCompleted());
    EXPECT_TRUE(rig.runtime->handoff().updateHandoffClaimed());
    EXPECT_EQ(rig.runtime->handoff().provisionalUpdateHandoffClaimToken(), std::nullopt);
    // Claim and shutdown together cancel once: shutdown does not repeat the cancellation made
    // before it.
    EXPECT_EQ(rig.cancellations, 1);
    for (const auto& task : tasks) EXPECT_TRUE(task.isFinished());
    EXPECT_TRUE(heldTasks(*rig.runtime).empty());
    ASSERT_FALSE(rig.presented.empty());
    EXPECT_EQ(rig.presented.back().mode, Mode::revokeResidentSnapshot);
    EXPECT_EQ(rig.logger->transitions("recurring").back(), "recurring/stopped");
}

}  // namespace norvalis::app::headless::headless_integration_test
