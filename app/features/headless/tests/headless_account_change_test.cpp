// Losing the account scope: a hosted-account sign-out or change, and a scope
// that can no longer be proven. The runtime runs on a manual executor over
// the real settings file and the real account-scope cache, signed in as the
// account of 'a'; the scope-loss revocation is the application's own hook
// over the real home cache runtime, whose requests to the core are recorded.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless_state_rig.hpp"
#include "norvalis/app/headless/headless_collaborators.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::headless::headless_account_change_test {

using namespace headless_state_testing;
using Seam = HeadlessRuntimeTestSeam;
using Transition = accounts::HostedAccountTransition;
using headless_testing::HomeCacheRequests;

// The settings store the owner with the `v1:` prefix, while the widget scope in these tests is the
// bare `digits('a')`. The two forms are not interchangeable in comparisons.
const std::string ownerA = "v1:" + digits('a');

// The first two identity texts are the same for every epoch, so epochs differ in scope and
// generation alone: `epochOf('a', 1)` against `epochOf('b', 2)` is a different account at a later
// generation.
accounts::HostedAccountEpoch epochOf(char digit, std::uint64_t generation) {
    return accounts::HostedAccountEpoch{generation,
                                        accounts::HostedAccountIdentity{"account", "subject", scopeOf(digit)}};
}

// Signed in as 'a' with device calendars owned by 'a' (sync on, "cal1",
// thread "t1"), the hosted revocation answering `hostedRevocation`.
struct ChangeRig : StateRig {
    // Shared with the function given to the home cache below, so it has to be declared first:
    // members are initialised in declaration order.
    std::shared_ptr<HomeCacheRequests> homeCacheRequests = std::make_shared<HomeCacheRequests>();
    std::shared_ptr<home_cache::VelmoraNorvalisHomeCacheRuntime> homeCache =
        std::make_shared<home_cache::VelmoraNorvalisHomeCacheRuntime>(
            actors.executor(), HomeCacheRequests::function(homeCacheRequests),
            home_cache::VelmoraNorvalisHomeCacheRuntime::fileURLBesideSettings(settingsPath));
    // The hook reads this when it runs, not when the collaborators are built, so a test can change
    // the answer after `setUp`.
    bool hostedRevocation = true;
    std::vector<accounts::HostedAccountEpoch> hostedRevoked;
    // Recovery pauses are recorded; none of them elapses.
    std::vector<std::uint64_t> recoverySleeps;

    // The hooks capture `this`, so the rig must stay at the same address once the runtime has been
    // built from them.
    Runtime::Collaborators changeCollaborators() {
        auto c = collaborators(false);
        c.auth.authScopeLossRevocationHook =
            headless::velmora_norvalis_headless_collaborators::authScopeLossRevocationHook(homeCache);
        c.auth.hostedAccountRevocationHook = [this](accounts::HostedAccountEpoch previous) {
            hostedRevoked.push_back(std::move(previous));
            return answerNow(hostedRevocation);
        };
        c.signinOutage.authRecoverySleep = [this](std::uint64_t nanoseconds) {
            recoverySleeps.push_back(nanoseconds);
            return sleepUntilCancelled(nanoseconds);
        };
        return c;
    }
    // Returns void because the ASSERT macros need that, and a failed one leaves just this
    // function. Callers therefore wrap it in `ASSERT_NO_FATAL_FAILURE`, or a test would run on
    // with a half-built rig.
    void setUp() {
        writeOwnedSettings(ownerA, {"cal1"});
        settings::VelmoraNorvalisSettingsPatch thread;
        thread.localCalendarThreadID = "t1";
        thread.localCalendarThreadIDWasProvided = true;
        writeSettings(thread);
        // The settings file is complete before the runtime is built on it, and the sign-in is
        // confirmed in the cache before the next step on the actor. The assertions at the end
        // establish the starting point: ready, with the scope of 'a' committed.
        build(changeCollaborators());
        ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));
        runVoid(runtime->isolated(&Runtime::resetStatsigNotice));
        ASSERT_EQ(internals(runtime).signinReadiness().authReadiness(), Readiness::ready);
        ASSERT_EQ(internals(runtime).signinReadiness().lastCommittedValidatedAuthScope(), scopeOf('a'));
        // Drops what was recorded during start-up, so later counts and the `work.empty()` check
        // cover the transition alone.
        work.clear();
    }
    // Yields the transition's own answer; tests follow it with `runUntilIdle` to let work it has
    // started settle.
    bool transition(Transition t) {
        return run(runtime->isolated(&Runtime::handleHostedAccountTransition, std::move(t)));
    }
    // Matches whole entries, so a clear with `error` and one with `needs-sign-in` are counted
    // apart.
    long count(std::string_view item) const { return std::ranges::count(work, item); }
};

// Loses the scope in three ways, each on a fresh rig, and checks one shared list of effects. The
// row holds the points where the ways differ: readiness, shown status, kind of clear, calendars
// and outage.
TEST(HeadlessAccountChange, EachLossClearsWhatBelongedToTheOldScope) {
    struct Row {
        std::string name;
        std::function<bool(ChangeRig&)> lose;
        Readiness readiness;
        recording_contract::RecordingHeadlessSyncStatus syncState;
        std::string message;
        std::string clear;
        bool calendarsDisconnected;
        bool outageOpen;
    };
    // Only the sign-out ends as signed out; the other two end as unavailable with an outage open.
    // The last row calls the loss step directly, with no account transition, and is the one that
    // leaves the device calendars connected.
    const std::vector<Row> rows{
        {"signed out",
         [](ChangeRig& rig) {
             return rig.transition(Transition{Transition::signedOut{epochOf('a', 1), 2}});
         },
         Readiness::signedOut, recording_contract::RecordingHeadlessSyncStatus::needsSignIn,
         "sync.action.sign_in_to_sync_meetings", "requestMandatoryWidgetClear(needs-sign-in)", true, false},
        {"another account",
         [](ChangeRig& rig) {
             return rig.transition(Transition{Transition::changed{epochOf('a', 1), epochOf('b', 2)}});
         },
         Readiness::unavailable, recording_contract::RecordingHeadlessSyncStatus::needsAttention,
         "sync.status.needs_attention", "requestMandatoryWidgetClear(error)", true, true},
        {"scope no longer provable",
         [](ChangeRig& rig) { return rig.run(Seam::applyAuthScopeLoss(rig.runtime, false, false, std::nullopt)); },
         Readiness::unavailable, recording_contract::RecordingHeadlessSyncStatus::needsAttention,
         "sync.status.needs_attention", "requestMandatoryWidgetClear(error)", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChangeRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp());
        // The widget scope and the note-detail access are put in place first, so that finding them
        // gone later proves a withdrawal and not a state that was never set.
        Seam::setWidgetScopeFingerprint(*rig.runtime, digits('a'));
        ASSERT_TRUE(rig.cache.cache->grantDetailAccess(scopeOf('a')));
        const std::string settingsBefore = rig.fileBytes();
        const auto probeGeneration = internals(rig.runtime).signinReadiness().authProbeGeneration();

        EXPECT_TRUE(row.lose(rig));
        rig.actors.runUntilIdle();

        EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), row.readiness);
        EXPECT_EQ(internals(rig.runtime).signinReadiness().effectiveAuthReadiness(), row.readiness);
        EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state, row.syncState);
        EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().message,
                  support::norvalis_l10n::string(row.message));
        // Asks for growth and not for an exact step, so the test does not depend on how many times
        // a loss moves the generation.
        EXPECT_GT(internals(rig.runtime).signinReadiness().authProbeGeneration(), probeGeneration);
        EXPECT_FALSE(internals(rig.runtime).signinReadiness().isCompositeAuthorityCurrent());
        EXPECT_FALSE(internals(rig.runtime).signinReadiness().lastCommittedValidatedAuthScope().has_value());
        EXPECT_FALSE(internals(rig.runtime).signinReadiness().lastCommittedRecordingAuthCacheRevision().has_value());
        // Compares the whole list, so a second revocation would fail as surely as a missing one.
        EXPECT_EQ(rig.homeCacheRequests->operations, (Strings{"home_cache_revoke"}));
        EXPECT_FALSE(internals(rig.runtime).widgetScopeFingerprint().has_value());
        EXPECT_FALSE(rig.cache.cache->detailAccessState().available);
        EXPECT_EQ(rig.count(row.clear), 1);

        const auto stored = rig.readSettings();
        if (row.calendarsDisconnected) {
            // The three values written by `setUp` have to go together: the sync switch, "cal1" and
            // the thread "t1".
            EXPECT_FALSE(stored.localCalendarSyncEnabled);
            EXPECT_TRUE(stored.selectedLocalCalendarIDs.empty());
            EXPECT_FALSE(stored.localCalendarThreadID.has_value());
            // The identity change reached the recording auth cache.
            EXPECT_FALSE(
                internals(rig.runtime).signinReadiness().recordingAuthIdentityTransitionProbeGeneration().has_value());
        } else {
            // Comparing bytes is stricter than comparing the parsed settings, since a rewrite that
            // changed just the layout would fail too.
            EXPECT_EQ(rig.fileBytes(), settingsBefore);
        }

        // A sign-out owes nothing and waits for no recovery; a lost scope
        // owes its sync and recovers from 2 s on.
        EXPECT_EQ(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen(), row.outageOpen);
        EXPECT_EQ(internals(rig.runtime).signinOutage().authRecoverySyncPending(), row.outageOpen);
        if (row.outageOpen) {
            // In nanoseconds these are pauses of 85 s and then 2 s, in the order they were
            // requested. Since neither elapses, the list stays at two entries and no later pause
            // can appear.
            EXPECT_EQ(rig.recoverySleeps, (std::vector<std::uint64_t>{85'000'000'000, 2'000'000'000}));
        } else {
            EXPECT_TRUE(rig.recoverySleeps.empty());
        }
    }
}

// Covers two reasons for leaving everything alone. Transitions that keep the account do not
// consult the hosted revocation at all, so zero epochs are recorded; a change or a sign-out
// consults it once, and its refusal stops the rest.
TEST(HeadlessAccountChange, TransitionsThatKeepTheAccountOrAreRefusedTouchNothing) {
    struct Row {
        std::string name;
        Transition transition;
        bool hostedRevocation;
        std::size_t hostedRevoked;
    };
    for (const Row& row :
         {Row{"established", Transition{Transition::established{epochOf('a', 1)}}, true, 0},
          Row{"unchanged", Transition{Transition::unchanged{epochOf('a', 1)}}, true, 0},
          Row{"changed, revocation refused", Transition{Transition::changed{epochOf('a', 1), epochOf('b', 2)}}, false,
              1},
          Row{"signed out, revocation refused", Transition{Transition::signedOut{epochOf('a', 1), 2}}, false, 1}}) {
        SCOPED_TRACE(row.name);
        ChangeRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp());
        // Set after `setUp`, so the refusal applies to the transition under test and not to the
        // start-up.
        rig.hostedRevocation = row.hostedRevocation;
        const std::string settingsBefore = rig.fileBytes();
        const auto probeGeneration = internals(rig.runtime).signinReadiness().authProbeGeneration();
        const auto epoch = internals(rig.runtime).signinReadiness().compositeAuthorityEpoch();

        // False here means that no loss was applied. It is also the answer for `established` and
        // `unchanged`, where nothing was refused.
        EXPECT_FALSE(rig.transition(row.transition));
        rig.actors.runUntilIdle();

        EXPECT_EQ(rig.hostedRevoked.size(), row.hostedRevoked);
        if (row.hostedRevoked == 1) {
            // The hook receives the account being left, 'a' at generation 1, and not the one that
            // replaces it.
            EXPECT_EQ(rig.hostedRevoked.front(), epochOf('a', 1));
        }
        EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
        // Exact equality, where the loss test expects growth: even a harmless-looking bump would
        // overtake work prepared under the old number.
        EXPECT_EQ(internals(rig.runtime).signinReadiness().authProbeGeneration(), probeGeneration);
        EXPECT_EQ(internals(rig.runtime).signinReadiness().compositeAuthorityEpoch(), epoch);
        EXPECT_TRUE(internals(rig.runtime).signinReadiness().isCompositeAuthorityCurrent());
        EXPECT_EQ(internals(rig.runtime).signinReadiness().lastCommittedValidatedAuthScope(), scopeOf('a'));
        EXPECT_EQ(rig.fileBytes(), settingsBefore);
        EXPECT_TRUE(rig.homeCacheRequests->operations.empty());
        // No recorded work at all, which also rules out a widget clear of either kind.
        EXPECT_TRUE(rig.work.empty());
    }
}

// Holds the first loss inside its revocation, starts a second one, then answers both in order. The
// first must give way although its own revocation succeeded, because the newer loss has taken over
// by then.
TEST(HeadlessAccountChange, ALaterLossOvertakesOneStillRevoking) {
    ChangeRig rig;
    std::vector<runtime::OneShot<bool>> revocations;
    // `setUp` builds the runtime from its own collaborators, so this test repeats the preparation
    // by hand in order to install a hook whose answers it controls.
    auto c = rig.changeCollaborators();
    c.auth.authScopeLossRevocationHook = [&revocations] { return heldAnswer(revocations.emplace_back()); };
    rig.writeOwnedSettings(ownerA, {"cal1"});
    rig.build(std::move(c));
    ASSERT_NO_FATAL_FAILURE(rig.cache.confirmSignIn('a'));
    rig.runVoid(rig.runtime->isolated(&Runtime::resetStatsigNotice));
    ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    rig.work.clear();

    std::optional<bool> first;
    std::optional<bool> second;
    // The lambda is a coroutine without captures: the task and the output pointer are parameters
    // kept in its frame. The two optionals it writes to are locals of the test and must outlive
    // it.
    auto collect = [](runtime::Async<bool> body, std::optional<bool>* out) -> runtime::Async<void> {
        *out = co_await std::move(body);
    };
    // Spawned instead of run to its answer, since the transition cannot finish until the test
    // answers the revocation.
    runtime::spawn(rig.actors.executor(),
                   collect(rig.runtime->isolated(&Runtime::handleHostedAccountTransition,
                                                 Transition{Transition::changed{epochOf('a', 1), epochOf('b', 2)}}),
                           &first));
    rig.actors.runUntilIdle();
    ASSERT_EQ(revocations.size(), 1u);

    // Starts from 'b' at generation 2, the epoch the first transition moved to, and signs it out
    // at generation 3.
    runtime::spawn(rig.actors.executor(),
                   collect(rig.runtime->isolated(&Runtime::handleHostedAccountTransition,
                                                 Transition{Transition::signedOut{epochOf('b', 2), 3}}),
                           &second));
    rig.actors.runUntilIdle();
    // Reaching two while the first is unanswered shows that the newer loss does not wait for the
    // older one.
    ASSERT_EQ(revocations.size(), 2u);

    revocations[0].resume(true);
    rig.actors.runUntilIdle();
    // Compares an optional with false, so a transition that has not answered yet fails here as
    // well.
    EXPECT_EQ(first, false);
    // The older loss left the scope binding to the newer one.
    EXPECT_EQ(rig.count("requestMandatoryWidgetClear(error)"), 0);

    // Only now may the sign-out complete. Its result stands alone: signed out, no outage episode
    // left from the first loss, and a single `needs-sign-in` clear.
    revocations[1].resume(true);
    rig.actors.runUntilIdle();
    EXPECT_EQ(second, true);
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::signedOut);
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen());
    EXPECT_EQ(rig.count("requestMandatoryWidgetClear(needs-sign-in)"), 1);
}

// Preserving the widget scope spares the fingerprint and the widget clear, but nothing more: the
// note-detail access is revoked and readiness drops as in any other loss.
TEST(HeadlessAccountChange, APreservedWidgetScopeSurvivesButNoteDetailAccessDoesNot) {
    ChangeRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.setUp());
    Seam::setWidgetScopeFingerprint(*rig.runtime, digits('a'));
    ASSERT_TRUE(rig.cache.cache->grantDetailAccess(scopeOf('a')));

    EXPECT_TRUE(rig.run(Seam::applyAuthScopeLoss(rig.runtime, false, true, std::nullopt)));
    rig.actors.runUntilIdle();
    EXPECT_EQ(internals(rig.runtime).widgetScopeFingerprint(), digits('a'));
    EXPECT_FALSE(rig.cache.cache->detailAccessState().available);
    EXPECT_EQ(rig.count("requestMandatoryWidgetClear(error)"), 0);
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::unavailable);
}

// A sign-out that arrives after the shutdown is answered with false, and readiness stays as it was
// instead of turning to signed out.
TEST(HeadlessAccountChange, NothingIsTouchedAfterShutdown) {
    ChangeRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.setUp());
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
    // Both values are taken after the shutdown, so a change made by the shutdown itself does not
    // count against the transition.
    const auto probeGeneration = internals(rig.runtime).signinReadiness().authProbeGeneration();
    const std::string settingsBefore = rig.fileBytes();

    EXPECT_FALSE(rig.transition(Transition{Transition::signedOut{epochOf('a', 1), 2}}));
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authProbeGeneration(), probeGeneration);
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    EXPECT_EQ(rig.fileBytes(), settingsBefore);
    EXPECT_TRUE(rig.homeCacheRequests->operations.empty());
}

}  // namespace norvalis::app::headless::headless_account_change_test
