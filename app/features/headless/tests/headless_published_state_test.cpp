// The published state: the snapshot with readable and unreadable settings,
// the refresh pass and its held-back accepted proofs, the companions'
// eligibility cache and the bare account scope. Real settings file, real
// account-scope cache signed in as 'a', manual executor.

#include <string>

#include <gtest/gtest.h>

#include "headless_state_rig.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::headless::headless_published_state_test {

using namespace headless_state_testing;
using Status = recording_contract::RecordingHeadlessSyncStatus;

// What the snapshot takes from settings must drop to its failed form, while sign-in readiness, the
// sync result and the projection marker come from live components and must survive. The first half
// therefore gives both kinds real values, so that an empty field at the end can't be one that was
// never filled.
TEST(HeadlessPublishedState, UnreadableSettingsGiveTheFailedFormWithTheLiveStateKept) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(true));
    // A device-calendar request made the permission known first.
    rig.calendars = {{"cal1", "Work", true}};
    // The expected owner fingerprint is the digits('a') of the account this rig signs in, the same
    // value the bare account scope answers for it.
    settings::VelmoraNorvalisSettingsPatch on;
    on.localCalendarSyncEnabled = true;
    on.expectedLocalCalendarOwnerScopeFingerprint = digits('a');
    ASSERT_TRUE(rig.update(on, std::nullopt).has_value());
    ASSERT_EQ(internals(rig.runtime).deviceCalendars().localCalendarPermissionStatus(), "authorized");
    ASSERT_EQ(rig.publish().localCalendarEventCount, 0);
    (void)rig.run(rig.runtime->isolated([](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); },
                                        false, headless::VelmoraNorvalisSyncTrigger::explicitRefresh));
    // Enqueueing answers before the sync need be over. Draining the actors lets it finish, so that
    // a completed result is there to be kept.
    rig.actors.runUntilIdle();
    ASSERT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state, Status::completed);

    rig.breakSettingsFile();
    const auto snapshot = rig.publish();
    EXPECT_FALSE(snapshot.settingsAvailable);
    // A failed read shows a default-constructed value and not the settings last read, so the
    // calendar patch applied above is not carried over.
    EXPECT_EQ(snapshot.settings, settings::VelmoraNorvalisSettings{});
    EXPECT_EQ(snapshot.settings.syncIntervalMinutes, 30);
    EXPECT_FALSE(snapshot.settings.automaticMeetingDetectionEnabled.has_value());
    // Still live.
    EXPECT_EQ(snapshot.authReadiness, Readiness::ready);
    EXPECT_EQ(snapshot.syncResult.state, Status::completed);
    // Compared with the sync component's own ID, so the check holds whatever ID the run was given.
    EXPECT_EQ(snapshot.syncAttemptID, internals(rig.runtime).meetingNotesSync().status().syncAttemptID());
    ASSERT_TRUE(snapshot.lastSyncRequestedAt.has_value());
    EXPECT_TRUE(snapshot.projectionMarker.has_value());
    // Empty or false.
    EXPECT_FALSE(snapshot.meetingDetectionAvailable);
    EXPECT_FALSE(snapshot.meetingDetectionScope.has_value());
    EXPECT_FALSE(snapshot.notificationScope.has_value());
    EXPECT_FALSE(snapshot.localCalendarOwnerAuthorized);
    // The component knew "authorized" before the file broke, so this word comes from the failed
    // form and not from a permission nobody had asked for.
    EXPECT_EQ(snapshot.localCalendarPermissionStatus, "unavailable");
    EXPECT_TRUE(snapshot.availableLocalCalendars.empty());
    EXPECT_FALSE(snapshot.localCalendarReadAttempted);
    EXPECT_EQ(snapshot.localCalendarEventCount, 0);
    EXPECT_TRUE(snapshot.localCalendarEvents.empty());
    // Companions get the hyphenated word, while the availability line below spells the same state
    // with an underscore.
    EXPECT_EQ(snapshot.companionProjection()["headless"]["status"], "settings-unavailable");
    // Earlier publications can have logged lines of their own. The last one belongs to the broken
    // file, and the assertion keeps back() off an empty list.
    const auto lines = rig.logger->named("calendar:reminder:availability");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().fields.at("calendarAvailability"), "settings_unavailable");
}

// Moving the cache's epoch does not rewrite the sign-in component, which still says ready
// afterwards. It is the publication that compares the two and shows unavailable, so code that
// needs the effective readiness can't read the component alone.
TEST(HeadlessPublishedState, AStaleAuthorityShowsReadyAsUnavailableAndHidesTheMarker) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
    const auto current = rig.publish();
    EXPECT_TRUE(current.settingsAvailable);
    EXPECT_EQ(current.authReadiness, Readiness::ready);
    ASSERT_TRUE(current.projectionMarker.has_value());
    // The marker is the cache's projection namespace, a dot and a further part that this test
    // leaves open.
    EXPECT_TRUE(current.projectionMarker->starts_with(rig.cache.cache->projectionNamespace() + "."));

    (void)rig.cache.cache->advanceManagedEpoch();
    const auto stale = rig.publish();
    EXPECT_EQ(stale.authReadiness, Readiness::unavailable);
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    EXPECT_FALSE(stale.projectionMarker.has_value());
}

// Three set-ups for one question: an account in the cache, no cache at all, and a cache nobody has
// signed in to. The last two give no value and must not fail or answer an empty string.
TEST(HeadlessPublishedState, TheBareAccountScopeIsTheCachesScopeWithoutItsPrefix) {
    {
        StateRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
        EXPECT_EQ(rig.runAcrossThreads(rig.runtime->isolated(
                      [](Runtime& r) { return r.published().normalizedAccountScopeFingerprint(); })),
                  digits('a'));
    }
    {
        StateRig rig;
        auto c = rig.collaborators(false);
        // Must be cleared before the build, which takes the collaborators over.
        c.auth.prewarmedAuthScope = nullptr;
        rig.build(std::move(c));
        EXPECT_EQ(rig.runAcrossThreads(rig.runtime->isolated(
                      [](Runtime& r) { return r.published().normalizedAccountScopeFingerprint(); })),
                  std::nullopt);
    }
    {
        // A cache that holds no account scope yet.
        StateRig rig;
        rig.build(rig.collaborators(false));
        EXPECT_EQ(rig.runAcrossThreads(rig.runtime->isolated(
                      [](Runtime& r) { return r.published().normalizedAccountScopeFingerprint(); })),
                  std::nullopt);
    }
}

TEST(HeadlessPublishedState, TheEligibilityCacheNamesThePlatformVersionAndNoConfigsWithoutANotice) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
    // Synchronous on the actor; nothing else runs on the manual executor now.
    const auto projection = rig.runtime->published().statsigProjection();
    EXPECT_EQ(projection.platform, companion_contract::CompanionPlatform::macos);
    EXPECT_EQ(projection.appVersion, "3.4.5");
    // The scope is taken from the notice state as it stands, so the expected value is read there
    // instead of being spelled out.
    EXPECT_EQ(projection.accountScopeFingerprint, internals(rig.runtime).featureFlagNotice().state().scopeFingerprint);
    // Absent configs are not a failure by themselves: the companions tell the two apart by
    // refreshFailed, which stays false here.
    EXPECT_FALSE(projection.dynamicConfigs.has_value());
    EXPECT_FALSE(projection.refreshFailed);
}

// Both outcomes of a notice fetch for a signed-in account. The account scope is named in either
// case, so a companion can still tell whose eligibility failed to refresh.
TEST(HeadlessPublishedState, TheEligibilityCacheCarriesTheScopedConfigsOrTheFailure) {
    struct Row {
        std::string name;
        feature_flags::VelmoraNorvalisStatsigNotice notice;
        std::optional<std::string> configs;
        bool failed;
    };
    auto withConfigs = allowingNotice();
    // An empty JSON object counts as configs that are present. It has to arrive as the text "{}"
    // and must not be turned into an absent value.
    withConfigs.clientPolicyConfigs = "{}";
    for (const Row& row : {Row{"accepted with configs", withConfigs, "{}", false},
                           Row{"failed fetch",
                               feature_flags::VelmoraNorvalisStatsigNotice::unavailable(
                                   feature_flags::VelmoraNorvalisStatsigFailure::fetch),
                               std::nullopt, true}}) {
        SCOPED_TRACE(row.name);
        StateRig rig;
        // Set before the rig signs in, because the projection is read straight afterwards with no
        // further fetch in between.
        rig.notice = row.notice;
        ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
        const auto projection = rig.runtime->published().statsigProjection();
        EXPECT_EQ(projection.platform, companion_contract::CompanionPlatform::macos);
        EXPECT_EQ(projection.accountScopeFingerprint, scopeOf('a').rawValue());
        EXPECT_EQ(projection.dynamicConfigs, row.configs);
        EXPECT_EQ(projection.refreshFailed, row.failed);
    }
}

// The settings read runs on a second manual executor that moves only when stepped. A snapshot that
// needs the file therefore stays pending while the actors alone are drained, and that makes the
// read visible to the test.
TEST(HeadlessPublishedState, TheSettingsFileIsReadOnTheBlockingPoolOnlyAfterItChanged) {
    norvalis::app::testing::ManualExecutor blocking;  // outlives the rig's shutdown
    StateRig rig;
    rig.blocking = blocking.executor();
    rig.build(rig.collaborators(false));
    // Publishes a snapshot with the actors alone first; answers whether it
    // needed the blocking pool and the settings it showed.
    const auto publish = [&rig, &blocking] {
        std::optional<settings::VelmoraNorvalisHeadlessSnapshot> out;
        // The runtime and the result pointer are parameters and not captures: a coroutine keeps
        // copies of its parameters, whereas the captures of this temporary lambda would be gone
        // once the full expression ends.
        runtime::spawn(rig.actors.executor(),
                       [](std::shared_ptr<Runtime> runtime,
                          std::optional<settings::VelmoraNorvalisHeadlessSnapshot>* o) -> runtime::Async<void> {
                           *o = co_await runtime->isolated([](Runtime& r) { return r.published().publishSnapshot(); });
                       }(rig.runtime, &out));
        rig.actors.runUntilIdle();
        // No answer although the actors have run dry: the snapshot is waiting for the blocking
        // pool.
        const bool blocked = !out.has_value();
        // Each round drains both executors, since a finished read queues more work for the actor.
        // A round in which neither did anything ends the loop, so a lost wake-up fails the test
        // instead of hanging it.
        while (!out.has_value() && (blocking.runUntilIdle() + rig.actors.runUntilIdle()) > 0) {
        }
        EXPECT_TRUE(out.has_value());
        // EXPECT does not stop the lambda, so this line and the next check the optional before
        // using it.
        EXPECT_TRUE(out && out->settingsAvailable);
        return std::pair{blocked, out ? out->settings : settings::VelmoraNorvalisSettings{}};
    };
    // Another process's store writes the file: the next snapshot reads it,
    // and the ones after answer what was read until the file changes again.
    const auto writtenElsewhere = [&rig](bool sound) {
        settings::VelmoraNorvalisSettingsPatch patch;
        patch.soundEffectsEnabled = sound;
        // A store object of its own on the same path: the runtime's store hears nothing of the
        // write and can notice it only from the file.
        ASSERT_TRUE(settings::VelmoraNorvalisSettingsStore(rig.settingsPath)
                        .apply(patch, std::nullopt, std::nullopt, std::nullopt, {})
                        .has_value());
    };
    auto soundOff = settings::VelmoraNorvalisSettings::defaults();
    soundOff.soundEffectsEnabled = false;
    const auto soundOn = settings::VelmoraNorvalisSettings::defaults();
    // Writing true leaves the settings equal to the defaults, so here the pair's first member
    // alone tells a read (true) from a kept answer (false).
    writtenElsewhere(true);
    EXPECT_EQ(publish(), std::pair(true, soundOn));
    EXPECT_EQ(publish(), std::pair(false, soundOn));
    EXPECT_EQ(publish(), std::pair(false, soundOn));
    // Now the value changes too. The first snapshot must read and show sound off, the second must
    // show it without reading, so the new content has replaced what was kept.
    writtenElsewhere(false);
    EXPECT_EQ(publish(), std::pair(true, soundOff));
    EXPECT_EQ(publish(), std::pair(false, soundOff));
}

TEST(HeadlessPublishedState, AfterShutdownTheRefreshIsOnlyTheSnapshotAndTouchesNoDeferral) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
    // Shutdown comes first, and the list of steps is cleared after it, so whatever the list holds
    // later was done by the refresh itself.
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
    rig.work.clear();
    const auto snapshot =
        rig.run(rig.runtime->isolated([](Runtime& r) { return r.published().refreshPublishedState(); }));
    EXPECT_TRUE(snapshot.settingsAvailable);
    // A deferral begun here and not ended would leave the depth above zero, and accepted proofs
    // would stay held back.
    EXPECT_EQ(internals(rig.runtime).signinReadiness().acceptedLocalAuthProofCompletionDeferralDepth(), 0);
    // No step of the pass ran.
    EXPECT_TRUE(rig.work.empty()) << rig.work.front();
}

TEST(HeadlessPublishedState, ARefreshRunsItsStepsInOrderAndEndsItsDeferral) {
    StateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildSignedIn(false));
    // Signing in ran steps of its own. They are dropped so that the comparison below covers one
    // pass exactly.
    rig.work.clear();
    (void)rig.run(rig.runtime->isolated([](Runtime& r) { return r.published().refreshPublishedState(); }));
    // The scope validations between them have nothing to prove here.
    EXPECT_EQ(rig.work,
              (Strings{"startAuthRecoverySyncReplayIfNeeded", "refreshStatsigNotice(false)", "refreshReminderState"}));
    EXPECT_EQ(internals(rig.runtime).signinReadiness().acceptedLocalAuthProofCompletionDeferralDepth(), 0);
}

// Each refresh pass raises the deferral depth while it runs, and a proof accepted meanwhile is
// kept as a pending generation. The test walks the depth from 0 to 2, accepts generation 7, then
// goes down to 1 and to 0. Delivery belongs to the last step alone.
TEST(HeadlessPublishedState, AnAcceptedProofDuringTwoOverlappingRefreshesIsDeliveredOnceWhenTheLastEnds) {
    // The settings reads run only when the test steps them, so that the two
    // passes overlap while each waits for its read.
    norvalis::app::testing::ManualExecutor blocking;  // outlives the rig's shutdown
    StateRig rig;
    rig.blocking = blocking.executor();
    const auto settle = [&] {
        // The sum makes both executors run in every round, and the loop ends when neither had work
        // left.
        while (blocking.runUntilIdle() + rig.actors.runUntilIdle() > 0) {
        }
    };
    std::vector<std::uint64_t> delivered;
    auto c = rig.collaborators(false);
    c.auth.acceptedLocalAuthProofCompletion = [&delivered](std::uint64_t generation) {
        delivered.push_back(generation);
    };
    rig.build(std::move(c));
    ASSERT_NO_FATAL_FAILURE(rig.cache.confirmSignIn('a'));
    bool reset = false;
    runtime::spawn(rig.actors.executor(), [](std::shared_ptr<Runtime> runtime, bool* done) -> runtime::Async<void> {
        co_await runtime->isolated(&Runtime::resetStatsigNotice);
        *done = true;
    }(rig.runtime, &reset));
    settle();
    ASSERT_TRUE(reset);
    // Start-up can deliver an accepted proof of its own, which must not be counted below.
    delivered.clear();
    // The file changed on disk: each pass reads it again.
    ASSERT_TRUE(settings::VelmoraNorvalisSettingsStore(rig.settingsPath)
                    .apply({}, std::nullopt, std::nullopt, std::nullopt, {})
                    .has_value());

    std::vector<settings::VelmoraNorvalisHeadlessSnapshot> snapshots;
    // A coroutine lambda reaches its captures through the closure object, so this closure is a
    // named local that is still there when the two passes resume.
    const auto refresh = [&rig, &snapshots]() -> runtime::Async<void> {
        snapshots.push_back(
            co_await rig.runtime->isolated([](Runtime& r) { return r.published().refreshPublishedState(); }));
    };
    runtime::spawn(rig.actors.executor(), refresh());
    runtime::spawn(rig.actors.executor(), refresh());
    // One actor task at a time and no step of the blocking pool: both passes enter and then wait
    // for their reads. The step limit turns a depth that never reaches 2 into a failure.
    for (int step = 0;
         step < 10000 && internals(rig.runtime).signinReadiness().acceptedLocalAuthProofCompletionDeferralDepth() < 2;
         ++step) {
        ASSERT_TRUE(rig.actors.runOne());
    }
    ASSERT_EQ(internals(rig.runtime).signinReadiness().acceptedLocalAuthProofCompletionDeferralDepth(), 2);
    // Accepted at depth 2, so generation 7 has to wait.
    rig.runVoid(rig.runtime->isolated(&signin_readiness_steps::completeAcceptedLocalAuthProof, std::uint64_t{7}));
    // The blocking pool is stepped only when the actors have nothing to run, and the loop stops as
    // soon as one pass has ended its deferral.
    for (int step = 0;
         step < 10000 && internals(rig.runtime).signinReadiness().acceptedLocalAuthProofCompletionDeferralDepth() > 1;
         ++step) {
        ASSERT_TRUE(rig.actors.runOne() || blocking.runOne());
    }
    EXPECT_EQ(snapshots.size(), 1u);
    // One pass is done and the other still holds the proof back.
    EXPECT_TRUE(delivered.empty());
    settle();
    EXPECT_EQ(snapshots.size(), 2u);
    // Exactly one entry: neither pass delivered the generation a second time.
    EXPECT_EQ(delivered, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(internals(rig.runtime).signinReadiness().acceptedLocalAuthProofCompletionDeferralDepth(), 0);
    // The pending generation is cleared with the delivery, so a later refresh finds nothing to
    // deliver again.
    EXPECT_FALSE(
        internals(rig.runtime).signinReadiness().acceptedLocalAuthProofCompletionPendingGeneration().has_value());
}

}  // namespace norvalis::app::headless::headless_published_state_test
