// Settings changes through the runtime: the account scope the caller names,
// the meeting-detection opt-out that holds when the write fails, the one
// replay a change owes to a running sync and how a refused replay settles,
// and the follow-ups of a written change. Real settings file, real
// account-scope cache signed in as 'a', manual executor.

#include <sys/resource.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "headless_state_rig.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::headless::headless_settings_changes_test {

using namespace headless_state_testing;
using Status = recording_contract::RecordingHeadlessSyncStatus;
using Trigger = headless::VelmoraNorvalisSyncTrigger;
using Error = headless::VelmoraNorvalisSettingsUpdateError;

// Sets one field and leaves the others unset. The tests rely on reminders starting out on, so a
// write shows as false on reading back and a refused change shows as still true.
settings::VelmoraNorvalisSettingsPatch remindersOff() {
    settings::VelmoraNorvalisSettingsPatch patch;
    patch.calendarReminderEnabled = false;
    return patch;
}

// get_if returns null when the variant holds another alternative, such as a PlatformError or a
// cancellation. Those give false here rather than throwing, so a true result means the change was
// turned down as invalid and not that a write failed.
bool isInvalidValue(const Error& error) {
    const auto* value = std::get_if<settings::VelmoraNorvalisSettingsError>(&error);
    return value && *value == settings::VelmoraNorvalisSettingsError::invalidValue;
}

// Every file write of this process fails (EFBIG) while it lives; reads work.
class NoFileGrowth {
public:
    // The order matters: SIGXFSZ is ignored before the limit drops, because its default action
    // would end the process at the first write past the limit. With the signal ignored, the write
    // returns an error that the code under test can handle.
    NoFileGrowth() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        // Only the soft limit goes to zero. The hard limit stays as saved, because an unprivileged
        // process may raise its soft limit up to the hard one but could not raise a lowered hard
        // limit again.
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    // Undone in the reverse order: the limit comes back first, so at no moment is the file size
    // capped while SIGXFSZ has its earlier handler.
    ~NoFileGrowth() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    // The guard owns process-wide state. A copy would restore the limit and the handler a second
    // time, possibly in the middle of another guard's life.
    NoFileGrowth(const NoFileGrowth&) = delete;
    NoFileGrowth& operator=(const NoFileGrowth&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// The scope has to match exactly. A refusal must leave no trace in the file, the in-flight count
// or the mutation generation, while the accepted change at the end moves the file and the
// generation.
TEST(HeadlessSettingsChanges, OnlyTheCachesScopeMayChangeTheSettings) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
    (void)rig.publish();  // the file exists from here on
    const std::string before = rig.fileBytes();
    // Guards the comparisons below: if the file had never been written, two empty strings would
    // compare equal and the refusals would seem to hold.
    ASSERT_FALSE(before.empty());
    const std::uint64_t generation = internals(rig.runtime).settingsMutationGeneration();

    // Each entry misses digits('a') in one way: another account, upper case, one digit short, and
    // the right digits behind a prefix. A comparison that folded case, matched a part or stripped
    // the prefix would let one of them through.
    for (const std::string& scope : {digits('b'), digits('A'), digits('a', 63), std::string("v1:") + digits('a')}) {
        SCOPED_TRACE(scope);
        const auto refused = rig.update(remindersOff(), scope);
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(isInvalidValue(refused.error()));
        EXPECT_EQ(rig.fileBytes(), before);
        EXPECT_EQ(internals(rig.runtime).settingsChanges().settingsMutationsInFlight(), 0);
        EXPECT_EQ(internals(rig.runtime).settingsMutationGeneration(), generation);
    }

    const auto written = rig.update(remindersOff(), digits('a'));
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(written->settings.calendarReminderEnabled);
    EXPECT_TRUE(written->settingsAvailable);
    EXPECT_FALSE(rig.readSettings().calendarReminderEnabled);
    // Greater than, not plus one: the test asks that the generation moves, without fixing how many
    // steps one change takes.
    EXPECT_GT(internals(rig.runtime).settingsMutationGeneration(), generation);
    // The widget publication has caught up with the latest mutation. A lower number here would
    // mean the widget was last published from settings older than this write.
    EXPECT_EQ(internals(rig.runtime).widgetPublication().widgetPublicationGeneration(),
              internals(rig.runtime).settingsMutationGeneration());
    EXPECT_EQ(internals(rig.runtime).settingsChanges().settingsMutationsInFlight(), 0);
}

TEST(HeadlessSettingsChanges, WithoutAnAccountScopeCacheAScopedChangeIsRefused) {
    StateRig rig;
    auto c = rig.collaborators(false);
    // The cache has to go before build, which takes the collaborators by move. The same scope that
    // is accepted with a signed-in cache is then refused, since there is nothing to check it
    // against.
    c.auth.prewarmedAuthScope = nullptr;
    rig.build(std::move(c));
    (void)rig.publish();
    const std::string before = rig.fileBytes();
    const auto refused = rig.update(remindersOff(), digits('a'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(isInvalidValue(refused.error()));
    EXPECT_EQ(rig.fileBytes(), before);
    // A change that names no scope needs no cache.
    EXPECT_TRUE(rig.update(remindersOff(), std::nullopt).has_value());
    EXPECT_FALSE(rig.readSettings().calendarReminderEnabled);
}

TEST(HeadlessSettingsChanges, TheOptOutHoldsEvenWhenTheWriteFails) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
    (void)rig.publish();
    const std::string before = rig.fileBytes();

    std::expected<void, Error> result;
    {
        // The guard lives in its own block around this one call. The publish and the later file
        // reads run with the normal limit, so the failure is confined to the opt-out's write.
        const NoFileGrowth failingWrites;
        result = rig.run(rig.runtime->isolated(&settings_change_steps::disableMeetingDetection));
    }
    ASSERT_FALSE(result.has_value());
    // A PlatformError, not invalidValue: the opt-out was admitted and failed at the write. Callers
    // can tell this apart from a refusal.
    EXPECT_TRUE(std::holds_alternative<support::PlatformError>(result.error()));
    EXPECT_EQ(rig.fileBytes(), before);
    EXPECT_TRUE(internals(rig.runtime).settingsChanges().meetingDetectionSuppressed());
    // The fence stands at 1 after one opt-out whose write failed, so it advances without waiting
    // for the file. An enable that is already waiting can therefore notice the opt-out even if
    // nothing was stored.
    EXPECT_EQ(internals(rig.runtime).settingsChanges().meetingDetectionOptOutFence()->current(), 1u);
    EXPECT_EQ(internals(rig.runtime).settingsChanges().settingsMutationsInFlight(), 0);

    const auto snapshot = rig.publish();
    EXPECT_TRUE(snapshot.settingsAvailable);
    // The stored choice is still unset, because false never reached the file. What turns detection
    // off in this snapshot is the suppression held in memory, so a publish must not clear it on
    // the strength of the file alone.
    EXPECT_FALSE(snapshot.settings.automaticMeetingDetectionEnabled.has_value());
    EXPECT_TRUE(snapshot.meetingDetectionSuppressed);
    EXPECT_FALSE(snapshot.meetingDetectionScope.has_value());
    const auto lines = rig.logger->named("calendar:reminder:availability");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().fields.at("meetingDetectionAvailability"), "disabled");
}

TEST(HeadlessSettingsChanges, EnablingMeetingDetectionNeedsTheScopeAndThePolicy) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
    ASSERT_TRUE(rig.run(rig.runtime->isolated(&settings_change_steps::disableMeetingDetection)).has_value());
    // The setting is an optional, and an empty optional does not equal false. This checks for a
    // stored opt-out, not just for a missing choice.
    ASSERT_EQ(rig.readSettings().automaticMeetingDetectionEnabled, false);
    const std::string before = rig.fileBytes();
    settings::VelmoraNorvalisSettingsPatch enable;
    enable.meetingDetectionEnabled = true;
    // Without a scope; with the scope but no notice allowing detection.
    for (const auto& scope : {std::optional<std::string>(), std::optional<std::string>(digits('a'))}) {
        const auto refused = rig.update(enable, scope);
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(isInvalidValue(refused.error()));
        EXPECT_EQ(rig.fileBytes(), before);
        EXPECT_TRUE(internals(rig.runtime).settingsChanges().meetingDetectionSuppressed());
    }
}

TEST(HeadlessSettingsChanges, EnablingUnderTheNoticesScopeLiftsTheSuppressionUnlessAnOptOutCameBetween) {
    StateRig rig;
    rig.notice = allowingNotice();
    int admissions = 0;
    runtime::OneShot<bool> release;
    auto c = rig.collaborators(false);
    // The first update waits at its admission until released.
    c.settingsChanges.settingsUpdateAdmissionHook = [&] {
        // Only the first call is held. The repeated enable further down passes its admission at
        // once; if it were held too, it would wait on a release that has already been used.
        if (++admissions == 1) return hookHeldUntil(release);
        return noHook();
    };
    rig.build(std::move(c));
    // Sign-in and the notice reset are done by hand because the hook had to be in the
    // collaborators before build. Without the reset the policy would have no scope to compare the
    // enable with.
    ASSERT_NO_FATAL_FAILURE(rig.cache.confirmSignIn('a'));
    rig.runVoid(rig.runtime->isolated(&Runtime::resetStatsigNotice));
    ASSERT_EQ(internals(rig.runtime).featureFlagNotice().policyMeetingDetectionScope(), scopeOf('a'));
    settings::VelmoraNorvalisSettingsPatch enable;
    enable.meetingDetectionEnabled = true;

    // An enable overtaken by an opt-out while it waits is refused.
    std::optional<std::expected<settings::VelmoraNorvalisHeadlessSnapshot, Error>> overtaken;
    // Two layers of result: the outer optional says whether the update has finished, the inner
    // expected how it ended. The captured locals must outlive the coroutine, which is why the test
    // runs the executor to idle before it ends.
    const auto enabling = [&]() -> runtime::Async<void> {
        overtaken =
            co_await rig.runtime->isolated(&Runtime::updateSettings, enable, std::optional<std::string>(digits('a')));
    };
    // Spawned, not passed to rig.run, which hands back a finished result. The update has to stay
    // parked at its admission while the opt-out goes through.
    runtime::spawn(rig.actors.executor(), enabling());
    rig.actors.runUntilIdle();
    ASSERT_EQ(admissions, 1);
    EXPECT_EQ(internals(rig.runtime).settingsChanges().settingsMutationsInFlight(), 1);
    ASSERT_TRUE(rig.run(rig.runtime->isolated(&settings_change_steps::disableMeetingDetection)).has_value());
    release.resume(true);
    rig.actors.runUntilIdle();
    ASSERT_TRUE(overtaken.has_value());
    ASSERT_FALSE(overtaken->has_value());
    // The same patch and scope are accepted a few lines below, so neither the scope nor the policy
    // explains this refusal. It comes from the opt-out that landed during the wait; otherwise an
    // older enable would undo a newer choice.
    EXPECT_TRUE(isInvalidValue(overtaken->error()));
    EXPECT_EQ(rig.readSettings().automaticMeetingDetectionEnabled, false);
    EXPECT_TRUE(internals(rig.runtime).settingsChanges().meetingDetectionSuppressed());
    EXPECT_EQ(internals(rig.runtime).settingsChanges().settingsMutationsInFlight(), 0);

    // Asked again, with nothing in between: written and no longer suppressed.
    const auto enabled = rig.update(enable, digits('a'));
    ASSERT_TRUE(enabled.has_value());
    EXPECT_EQ(rig.readSettings().automaticMeetingDetectionEnabled, true);
    EXPECT_FALSE(internals(rig.runtime).settingsChanges().meetingDetectionSuppressed());
    EXPECT_FALSE(enabled->meetingDetectionSuppressed);
    ASSERT_TRUE(enabled->meetingDetectionScope.has_value());
    EXPECT_EQ(enabled->meetingDetectionScope->accountScopeFingerprint, scopeOf('a').rawValue());
    EXPECT_TRUE(enabled->meetingDetectionAvailable);
}

TEST(HeadlessSettingsChanges, AChangeDuringAnAutomaticAdmissionOwesAReplayThatNeedsTheAdmissionToo) {
    StateRig rig;
    int reads = 0;
    runtime::OneShot<bool> release;
    auto c = rig.collaborators(false);
    c.sync.automaticSyncSettingsReadHook = [&] {
        // The first read parks the wakeRecovery request inside its admission. The second read,
        // made for the replay, passes freely, so the replay can overtake the request that was
        // there first.
        if (++reads == 1) return hookHeldUntil(release);
        return noHook();
    };
    rig.build(std::move(c));
    ASSERT_NO_FATAL_FAILURE(rig.cache.confirmSignIn('a'));
    rig.runVoid(rig.runtime->isolated(&Runtime::resetStatsigNotice));

    std::optional<headless::VelmoraNorvalisSyncEnqueueResult> first;
    const auto requesting = [&]() -> runtime::Async<void> {
        first = co_await rig.runtime->isolated(
            [](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); }, true, Trigger::wakeRecovery);
    };
    runtime::spawn(rig.actors.executor(), requesting());
    rig.actors.runUntilIdle();
    ASSERT_EQ(internals(rig.runtime).meetingNotesSync().automaticSyncAdmissionsInFlight(), 1);

    rig.work.clear();
    ASSERT_TRUE(rig.update(remindersOff(), std::nullopt).has_value());
    // The replay went through the automatic admission (a second read).
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(std::ranges::count(rig.work, "enqueueSync(settingsReplay)"), 1);
    // Counted before the release: this one sync is the replay's, as the first request is still
    // waiting and has started nothing.
    EXPECT_EQ(rig.syncs, 1);
    release.resume(true);
    rig.actors.runUntilIdle();
    ASSERT_TRUE(first.has_value());
    // The replay has already done the work with the new settings, so the older request ends as
    // suppressed and the count stays at 1. A second sync here would mean that one change caused
    // two runs.
    EXPECT_EQ(first->disposition, settings::VelmoraNorvalisSyncEnqueueDisposition::suppressed);
    EXPECT_EQ(rig.syncs, 1);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().automaticSyncAdmissionsInFlight(), 0);
}

TEST(HeadlessSettingsChanges, AnAccountChangeAfterTheWriteKeepsTheWriteAndStopsTheFollowUps) {
    struct Row {
        std::string name;
        bool scoped;  // names the account scope, else only the device-calendar owner
    };
    for (const Row& row : {Row{"account scope", true}, Row{"device-calendar owner", false}}) {
        SCOPED_TRACE(row.name);
        StateRig rig;
        // The hook goes in before build and fires after the write. It therefore separates two
        // checks of the account: the one that admits the change and the one that guards the
        // follow-ups.
        auto c = rig.collaborators(true);
        // The account moves on between the write and its follow-ups.
        c.settingsChanges.settingsUpdateContinuationHook = [&rig] {
            (void)rig.cache.cache->advanceManagedEpoch();
            return noHook();
        };
        rig.build(std::move(c));
        ASSERT_NO_FATAL_FAILURE(rig.cache.confirmSignIn('a'));
        rig.runVoid(rig.runtime->isolated(&Runtime::resetStatsigNotice));
        rig.calendars = {{"cal1", "Work", true}};

        settings::VelmoraNorvalisSettingsPatch patch;
        std::optional<std::string> scope;
        if (row.scoped) {
            patch.calendarReminderEnabled = false;
            scope = digits('a');
        } else {
            // In this row the scope argument stays empty and the owner's fingerprint travels
            // inside the patch. The change is bound to the account by that field alone.
            patch.localCalendarSyncEnabled = true;
            patch.expectedLocalCalendarOwnerScopeFingerprint = digits('a');
        }
        rig.work.clear();
        const auto result = rig.update(patch, scope);
        const auto stored = rig.readSettings();
        // The reminders were not touched.
        EXPECT_EQ(std::ranges::count(rig.work, "stopUpcomingAutoRecordNotificationRefresh"), 0);
        if (row.scoped) {
            // Refused, though written: asking again is harmless.
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(isInvalidValue(result.error()));
            EXPECT_FALSE(stored.calendarReminderEnabled);
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_TRUE(stored.localCalendarSyncEnabled);
            // The update still counts as a success because the write stands, but the owner is
            // judged against the account as it is now. Authorization must not carry over from
            // before the move.
            EXPECT_FALSE(result->localCalendarOwnerAuthorized);
        }
        // No device-calendar request, no replay, nothing left counted.
        rig.actors.runUntilIdle();
        // These negative checks come after the executor has run dry. Checked earlier, a follow-up
        // that was queued but not yet run would go unnoticed.
        EXPECT_TRUE(rig.reads.empty());
        EXPECT_FALSE(internals(rig.runtime).deviceCalendars().localCalendarPermissionTask().has_value());
        EXPECT_EQ(internals(rig.runtime).deviceCalendars().localCalendarPermissionStatus(), "notDetermined");
        EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().settingsReplay().deferredSettingsSyncReplayScheduled());
        EXPECT_EQ(internals(rig.runtime).settingsChanges().settingsMutationsInFlight(), 0);
    }
}

// After shutdown the outcome depends on what the change names. Reminders off without a scope gets
// a snapshot with nothing applied, while the same patch with a scope, or an opt-out without one,
// is cancelled. The file stays the same in all three cases.
TEST(HeadlessSettingsChanges, AfterShutdownAReadIsAnsweredAndAChangeIsCancelled) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
    (void)rig.publish();
    const std::string before = rig.fileBytes();
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));

    const auto answered = rig.update(remindersOff(), std::nullopt);
    ASSERT_TRUE(answered.has_value());
    // Success here does not mean the patch was applied: the snapshot still shows reminders on,
    // although the patch asked for off.
    EXPECT_TRUE(answered->settings.calendarReminderEnabled);
    EXPECT_EQ(rig.fileBytes(), before);

    settings::VelmoraNorvalisSettingsPatch optOut;
    optOut.meetingDetectionEnabled = false;
    for (const auto& [patch, scope] : {std::pair{remindersOff(), std::optional<std::string>(digits('a'))},
                                       std::pair{optOut, std::optional<std::string>()}}) {
        const auto cancelled = rig.update(patch, scope);
        ASSERT_FALSE(cancelled.has_value());
        // Cancellation is an alternative of its own, so a caller can tell a runtime that has
        // stopped from a change that was invalid.
        EXPECT_TRUE(std::holds_alternative<headless::VelmoraNorvalisSettingsUpdateCancelled>(cancelled.error()));
        EXPECT_EQ(rig.fileBytes(), before);
    }
}

TEST(HeadlessSettingsChanges, AChangeDuringASyncQueuesItAndOneReplayFollows) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
    // Set before the request, so the sync parks once started and is still running when the two
    // changes arrive.
    rig.holdSync = true;
    const auto started = rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); }, true, Trigger::wakeRecovery));
    ASSERT_EQ(started.disposition, settings::VelmoraNorvalisSyncEnqueueDisposition::queued);
    rig.actors.runUntilIdle();
    ASSERT_EQ(rig.syncs, 1);

    settings::VelmoraNorvalisSettingsPatch quiet;
    quiet.soundEffectsEnabled = false;
    const auto first = rig.update(quiet, std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->syncResult.state, Status::queued);
    EXPECT_EQ(first->syncResult.message, support::norvalis_l10n::string("sync.status.waiting_for_meeting_notes"));
    // A second change folds into the same replay.
    const auto second = rig.update(remindersOff(), std::nullopt);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(internals(rig.runtime).meetingNotesSync().settingsReplay().settingsSyncReplayPending());
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().settingsReplay().settingsSyncReplayRequired());
    EXPECT_EQ(internals(rig.runtime).settingsChanges().settingsMutationsInFlight(), 0);

    rig.work.clear();
    // Holding is switched off before the parked sync resumes. Otherwise the replay's own sync
    // would be parked as well and the state would never reach completed.
    rig.holdSync = false;
    for (auto& held : rig.heldSyncs) held.resume(true);
    rig.heldSyncs.clear();
    rig.actors.runUntilIdle();
    // One held sync plus one replay makes 2. A replay for each of the two changes would make 3.
    EXPECT_EQ(rig.syncs, 2);
    EXPECT_EQ(std::ranges::count(rig.work, "enqueueSync(settingsReplay)"), 1);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state, Status::completed);
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().settingsReplay().settingsSyncReplayPending());
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().settingsReplay().deferredSettingsSyncReplayScheduled());
    const auto sync = rig.logger->transitions("sync");
    EXPECT_EQ(std::ranges::count(sync, "sync/queued"), 2);
    EXPECT_EQ(sync.back(), "sync/completed");
}

TEST(HeadlessSettingsChanges, ARefusedReplaySettlesIdleOrDisabledByTheSettingsRead) {
    struct Row {
        std::string name;
        bool readableAtSettlement;
        Status state;
        std::string key;
        std::string transition;
    };
    for (const Row& row : {Row{"readable", true, Status::idle, "sync.status.no_sync_requested", "sync/unavailable"},
                           Row{"unreadable", false, Status::disabled, "sync.status.disabled", "sync/disabled"}}) {
        SCOPED_TRACE(row.name);
        StateRig rig;
        bool refuseAdmission = false;
        std::string saved;
        auto c = rig.collaborators(false);
        // The replay's automatic admission finds the settings unreadable.
        c.sync.automaticSyncSettingsReadHook = [&] {
            // The flag is still off during the first request, so that one is admitted normally.
            // The file breaks only when the replay reads it, after the change has been written and
            // its replay is owed.
            if (refuseAdmission) rig.breakSettingsFile();
            return noHook();
        };
        c.sync.deferredSettingsSyncReplaySettlementHook = [&] {
            // The temporary stream closes at the end of the statement, so the restored text is in
            // the file before the settlement goes on to read it. In the unreadable row the file
            // stays broken.
            if (row.readableAtSettlement) std::ofstream(rig.settingsPath, std::ios::trunc) << saved;
            return noHook();
        };
        rig.build(std::move(c));
        ASSERT_NO_FATAL_FAILURE(rig.cache.confirmSignIn('a'));
        rig.runVoid(rig.runtime->isolated(&Runtime::resetStatsigNotice));
        rig.holdSync = true;
        (void)rig.run(rig.runtime->isolated([](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); },
                                            true, Trigger::wakeRecovery));
        rig.actors.runUntilIdle();
        ASSERT_TRUE(rig.update(remindersOff(), std::nullopt).has_value());
        // Saved after the change, so the restored file already holds it and differs from the
        // broken one only in being readable.
        saved = rig.fileBytes();

        refuseAdmission = true;
        for (auto& held : rig.heldSyncs) held.resume(true);
        rig.heldSyncs.clear();
        rig.actors.runUntilIdle();
        // Still the first sync alone: the replay was refused before it could start one. The state
        // must nevertheless leave queued, or the app would go on waiting for a run that never
        // comes.
        EXPECT_EQ(rig.syncs, 1);
        EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state, row.state);
        EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().message,
                  support::norvalis_l10n::string(row.key));
        EXPECT_EQ(rig.logger->transitions("sync").back(), row.transition);
        EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().inFlight);
    }
}

// The fold is a logical and. True with false gives false in either order, because one part that
// runs without the automatic opt-in is enough to let the whole replay run without it.
TEST(HeadlessSettingsChanges, FoldedReplaysNeedTheAutomaticAdmissionOnlyIfEveryPartDid) {
    struct Row {
        std::vector<bool> parts;
        bool needed;
    };
    for (const Row& row : {Row{{true}, true}, Row{{false}, false}, Row{{true, false}, false}, Row{{false, true}, false},
                           Row{{true, true}, true}}) {
        StateRig rig;
        rig.build(rig.collaborators(false));
        auto& replay = internals(rig.runtime).meetingNotesSync().settingsReplay();
        for (const bool part : row.parts) replay.requireSettingsSyncReplay(part);
        EXPECT_TRUE(replay.settingsSyncReplayRequired());
        EXPECT_EQ(replay.settingsSyncReplayRequiredRequiresAutomaticOptIn(), row.needed);

        // Scheduled twice before it runs: one task, the opt-ins folded.
        const std::uint64_t L = internals(rig.runtime).syncLifecycleGeneration();
        // The calls run straight through with no turn of the manual executor between them, so the
        // second one finds the first task still waiting. That is why the generation below is 1
        // even for rows with two parts.
        for (const bool part : row.parts) replay.scheduleDeferredSettingsSyncReplay(L, part);
        EXPECT_TRUE(replay.deferredSettingsSyncReplayScheduled());
        EXPECT_EQ(replay.deferredSettingsSyncReplayGeneration(), 1u);
        EXPECT_EQ(replay.deferredSettingsSyncReplayRequiresAutomaticOptIn(), row.needed);
        replay.cancelDeferredSettingsSyncReplay();
        EXPECT_FALSE(replay.deferredSettingsSyncReplayScheduled());
        // Cancelling sets the flag back to true, the neutral value of an and. A false left over
        // from a cancelled replay would otherwise weigh on the next one.
        EXPECT_TRUE(replay.deferredSettingsSyncReplayRequiresAutomaticOptIn());
        rig.work.clear();
        rig.actors.runUntilIdle();
        // The cancelled task found itself stale.
        EXPECT_EQ(std::ranges::count(rig.work, "enqueueSync(settingsReplay)"), 0);
    }
}

TEST(HeadlessSettingsChanges, AChangeRestartsTheRecurringLoopWithTheNewInterval) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.recurring().enableRecurringSync(); }));
    // Read after the loop has been enabled, so the comparison below measures the restart caused by
    // the change and not the first start.
    const std::uint64_t generation = internals(rig.runtime).recurringSync().recurringSyncGeneration();
    settings::VelmoraNorvalisSettingsPatch hourly;
    hourly.syncIntervalMinutes = 60;
    ASSERT_TRUE(rig.update(hourly, std::nullopt).has_value());
    EXPECT_GT(internals(rig.runtime).recurringSync().recurringSyncGeneration(), generation);
    Strings armed;
    for (const auto& line : rig.logger->lines) {
        // The domain test comes first because at throws on a missing key, and lines without a
        // domain may have no phase.
        if (line.fields.contains("domain") && line.fields.at("phase") == "armed") {
            // A missing bucket is kept as an empty string, so an arming without one shows up as a
            // mismatch and is not skipped.
            armed.push_back(line.fields.count("bucket") ? line.fields.at("bucket") : "");
        }
    }
    // The whole list is compared: the starting interval arms as standard, then 60 minutes as long.
    // An extra entry would mean that the old loop armed again beside the new one.
    EXPECT_EQ(armed, (Strings{"standard", "long"}));
}

}  // namespace norvalis::app::headless::headless_settings_changes_test
