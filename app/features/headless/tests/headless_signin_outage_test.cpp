// The sign-in outage: the recovery back-off, the 85 s deadline and what it
// withdraws, the reset when readiness returns, and the owed sync. The
// runtime runs on a manual executor over the real settings file and the
// real account-scope cache; its recovery sleeps are the application's task
// sleep over a virtual clock whose uptime is also the runtime's clock, so
// the tests move time by advancing uptime (it stands still in a suspend).
// The account service's typed status is scripted.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless_state_rig.hpp"
#include "norvalis/app/headless/headless_collaborators.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::headless::headless_signin_outage_test {

using namespace headless_state_testing;
using namespace std::chrono_literals;
using Outcome = accounts::AuthStatusProbeOutcome;
using Seam = HeadlessRuntimeTestSeam;
using Failure = observability::CrashReportVelmoraNorvalisFailure;
using Nanos = std::vector<std::uint64_t>;

constexpr std::uint64_t second = 1'000'000'000;

Outcome unavailableAnswer() { return Outcome{Outcome::unavailable{}}; }
Outcome signedInAs(char digit) {
    return Outcome{Outcome::authoritative{account_contract::AuthStatus{true, std::nullopt, scopeOf(digit)}}};
}
runtime::Async<void> recordFailure(std::vector<Failure>* failures, Failure failure) {
    failures->push_back(failure);
    co_return;
}

// The state rig with the outage's clock, sleeps, settlement hook, failure
// reporter and a scripted typed status: answered at once with `typed`, or
// held until the test answers it.
struct OutageRig : StateRig {
    testing::VirtualClock clock{&actors};
    Nanos sleeps;
    Outcome typed = unavailableAnswer();
    bool holdTyped = false;
    std::deque<runtime::OneShot<Outcome>> heldTyped;
    std::optional<runtime::OneShot<bool>> settlementGate;
    int settlements = 0;
    std::vector<Failure> failures;
    std::vector<bool> replayHookCalls;
    std::optional<runtime::OneShot<bool>> replayGate;

    ~OutageRig() {
        // Shutdown awaits a running sync: a held one goes first. The
        // sleepers leave the clock before it goes.
        for (auto& held : heldSyncs) held.resume(true);
        if (runtime) runVoid(runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
        for (auto& held : heldTyped) held.resume(unavailableAnswer());
        if (settlementGate) settlementGate->resume(true);
        if (replayGate) replayGate->resume(true);
        actors.runUntilIdle();
    }

    Runtime::Collaborators outageCollaborators() {
        auto c = collaborators(false);
        c.auth.typedAuthStatusProbe = [this](bool) {
            if (!holdTyped) return heldAnswerNow(typed);
            return heldAnswer(heldTyped.emplace_back());
        };
        auto sleep = headless::velmora_norvalis_headless_collaborators::taskSleep(
            std::shared_ptr<ports::Clock>(std::shared_ptr<void>(), &clock));
        c.signinOutage.authRecoverySleep = [this, sleep](std::uint64_t nanoseconds) {
            sleeps.push_back(nanoseconds);
            return sleep(nanoseconds);
        };
        c.noteDetail.privateNoteDetailLeaseNowNanoseconds = [this] {
            return static_cast<std::uint64_t>(clock.uptime().count());
        };
        c.signinOutage.authRecoveryDeadlineSettlementHook = [this] {
            ++settlements;
            if (!settlementGate) return noHook();
            return hookHeldUntil(*settlementGate);
        };
        c.diagnostics.failureReporter = [this](Failure failure, Runtime::Diagnostic) {
            return recordFailure(&failures, failure);
        };
        c.signinOutage.authRecoverySyncReplayHook = [this](bool redeferred) {
            replayHookCalls.push_back(redeferred);
            if (!replayGate) return noHook();
            auto gate = *replayGate;
            replayGate.reset();
            return hookHeldUntil(gate);
        };
        return c;
    }
    static runtime::Async<Outcome> heldAnswerNow(Outcome outcome) { co_return outcome; }

    // Built with the account of 'a' known to the cache; the first probe
    // answers what `typed` says.
    void buildAndProbe() {
        build(outageCollaborators());
        ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));
        runVoid(runtime->isolated(&Runtime::resetStatsigNotice));
    }
    void answerHeld(Outcome outcome) {
        ASSERT_FALSE(heldTyped.empty());
        auto call = heldTyped.front();
        heldTyped.pop_front();
        call.resume(std::move(outcome));
        actors.runUntilIdle();
    }
    std::string blocker() {
        return run(runtime->isolated([](Runtime& r) { return r.handoff().updateHandoffBlocker(); })).value_or("none");
    }
    long count(const Strings& list, std::string_view item) const { return std::ranges::count(list, item); }
};

TEST(HeadlessSignInOutage, RecoveryBacksOffAndTheDeadlineWithdrawsTheScopeOnce) {
    OutageRig rig;
    rig.settlementGate.emplace();
    ASSERT_NO_FATAL_FAILURE(rig.buildAndProbe());

    // The probe's answer and its unavailability step each log the loss.
    EXPECT_EQ(rig.logger->transitions("auth"), (Strings{"auth/checking", "auth/unavailable", "auth/unavailable"}));
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::unavailable);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state,
              recording_contract::RecordingHeadlessSyncStatus::needsAttention);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().message,
              support::norvalis_l10n::string("sync.status.needs_attention"));
    // The deadline first, then the first attempt.
    EXPECT_EQ(rig.sleeps, (Nanos{85 * second, 2 * second}));
    const auto opened = static_cast<std::uint64_t>(rig.clock.uptime().count());
    EXPECT_EQ(internals(rig.runtime).signinOutage().authRecoveryDeadlineNanoseconds(), opened + 85 * second);

    // Each failed attempt waits longer, up to five minutes.
    rig.clock.advance(40s);
    EXPECT_EQ(rig.sleeps, (Nanos{85 * second, 2 * second, 8 * second, 30 * second, 300 * second}));
    EXPECT_EQ(internals(rig.runtime).signinOutage().authRecoveryAttempt(), 3);
    EXPECT_TRUE(rig.failures.empty());
    EXPECT_EQ(rig.blocker(), "none");
    const auto linesBefore = rig.logger->transitions("auth").size();

    // At 85 s the deadline settles; its hook holds it midway.
    rig.clock.advance(45s);
    ASSERT_EQ(rig.settlements, 1);
    EXPECT_EQ(rig.blocker(), "auth-deadline-settlement");
    EXPECT_EQ(internals(rig.runtime).signinOutage().authRecoveryDeadlineSettlementInFlight(), 1);
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoveryDeadlineNanoseconds().has_value());
    EXPECT_EQ(internals(rig.runtime).signinOutage().deadlineClearEpisode(),
              internals(rig.runtime).signinOutage().authRecoveryEpisode());
    // The pending attempt was dropped.
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoveryTask().has_value());

    rig.settlementGate->resume(true);
    rig.actors.runUntilIdle();
    EXPECT_EQ(rig.failures, std::vector<Failure>{Failure::authUnavailableTerminal});
    EXPECT_EQ(rig.blocker(), "none");
    EXPECT_EQ(internals(rig.runtime).signinOutage().authRecoveryDeadlineSettlementInFlight(), 0);
    EXPECT_EQ(rig.count(rig.work, "requestMandatoryWidgetClear(error)"), 1);
    // The settlement logs the loss once more.
    EXPECT_EQ(rig.logger->transitions("auth").size(), linesBefore + 1);
    EXPECT_EQ(rig.logger->transitions("auth").back(), "auth/unavailable");
    EXPECT_TRUE(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen());
    // Recovery goes on at the longest pause; the deadline never fires again.
    ASSERT_EQ(rig.sleeps.size(), 6u);
    EXPECT_EQ(rig.sleeps.back(), 300 * second);
    rig.clock.advance(300s);
    EXPECT_EQ(rig.sleeps,
              (Nanos{85 * second, 2 * second, 8 * second, 30 * second, 300 * second, 300 * second, 300 * second}));
    EXPECT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.settlements, 1);
}

TEST(HeadlessSignInOutage, ReadinessComingBackClosesTheEpisodeAndReplaysTheOwedSync) {
    OutageRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildAndProbe());
    rig.clock.advance(10s);
    ASSERT_EQ(rig.sleeps, (Nanos{85 * second, 2 * second, 8 * second, 30 * second}));

    rig.typed = signedInAs('a');
    rig.clock.advance(30s);
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen());
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoveryDeadlineNanoseconds().has_value());
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoveryDeadlineTask().has_value());
    EXPECT_EQ(internals(rig.runtime).signinOutage().authRecoveryAttempt(), 0);
    EXPECT_EQ(rig.count(rig.work, "enqueueSync(authRecovery)"), 1);
    // The deadline that would have come at 85 s is gone.
    rig.clock.advance(60s);
    EXPECT_EQ(rig.settlements, 0);
    EXPECT_TRUE(rig.failures.empty());

    // The next outage starts again at 2 s, with a deadline of its own.
    rig.typed = unavailableAnswer();
    ASSERT_TRUE(rig.run(rig.runtime->isolated(&signin_readiness_steps::startAuthProbe,
                                              headless::VelmoraNorvalisSyncTrigger::wakeRecovery, false)));
    rig.actors.runUntilIdle();
    ASSERT_EQ(rig.sleeps.size(), 6u);
    EXPECT_EQ(rig.sleeps[4], 85 * second);
    EXPECT_EQ(rig.sleeps[5], 2 * second);
}

TEST(HeadlessSignInOutage, AnEpisodeClosedDuringTheSettlementStillLosesItsScopeButIsNotReported) {
    OutageRig rig;
    rig.settlementGate.emplace();
    ASSERT_NO_FATAL_FAILURE(rig.buildAndProbe());
    Seam::setWidgetScopeFingerprint(*rig.runtime, digits('a'));
    const auto detailMarker = rig.cache.cache->detailAccessState().detailMarker;
    const auto widgetGeneration = internals(rig.runtime).widgetGeneration();

    rig.clock.advance(85s);
    ASSERT_EQ(rig.settlements, 1);
    const auto sleepsBefore = rig.sleeps.size();
    rig.runVoid(Seam::resetAuthRecovery(rig.runtime));
    rig.settlementGate->resume(true);
    rig.actors.runUntilIdle();

    EXPECT_FALSE(internals(rig.runtime).widgetScopeFingerprint().has_value());
    // Note-detail access was withdrawn: every marker handed out is stale.
    EXPECT_NE(rig.cache.cache->detailAccessState().detailMarker, detailMarker);
    EXPECT_FALSE(rig.cache.cache->detailAccessState().available);
    EXPECT_GT(internals(rig.runtime).widgetGeneration(), widgetGeneration);
    // The clear is still asked for; its episode is gone, so it writes nothing.
    EXPECT_EQ(rig.count(rig.work, "requestMandatoryWidgetClear(error)"), 1);
    EXPECT_EQ(rig.sleeps.size(), sleepsBefore);
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoveryTask().has_value());
    EXPECT_TRUE(rig.failures.empty());
    EXPECT_EQ(internals(rig.runtime).signinOutage().authRecoveryDeadlineSettlementInFlight(), 0);
    EXPECT_EQ(rig.blocker(), "none");
}

TEST(HeadlessSignInOutage, AnAttemptMadeVoidByANewerProbeLeavesRoomForTheNext) {
    OutageRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildAndProbe());
    ASSERT_TRUE(internals(rig.runtime).signinOutage().authRecoveryTask().has_value());

    // A wake's sync starts a probe of its own while the attempt waits.
    rig.holdTyped = true;
    (void)rig.run(rig.runtime->isolated([](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); },
                                        false, headless::VelmoraNorvalisSyncTrigger::wakeRecovery));
    rig.actors.runUntilIdle();
    ASSERT_EQ(rig.heldTyped.size(), 1u);
    const auto sleepsBefore = rig.sleeps.size();

    // The attempt wakes under the newer probe generation: void.
    rig.clock.advance(2s);
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoveryTask().has_value());
    EXPECT_EQ(rig.sleeps.size(), sleepsBefore);

    // That probe fails: the next attempt is armed.
    rig.answerHeld(unavailableAnswer());
    EXPECT_TRUE(internals(rig.runtime).signinOutage().authRecoveryTask().has_value());
    ASSERT_EQ(rig.sleeps.size(), sleepsBefore + 1);
    EXPECT_EQ(rig.sleeps.back(), 8 * second);
}

TEST(HeadlessSignInOutage, AHandOffClaimSuspendsRecoveryAndTheDeadline) {
    OutageRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildAndProbe());
    const auto token =
        rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimProvisionalUpdateHandoff(); }));
    ASSERT_TRUE(token.has_value());

    // The 2 s attempt fires under the claim and gives its step back.
    rig.clock.advance(2s);
    EXPECT_EQ(internals(rig.runtime).signinOutage().authRecoveryAttempt(), 0);
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoveryTask().has_value());
    // The deadline fires under the claim: only its task goes.
    rig.clock.advance(83s);
    EXPECT_EQ(rig.settlements, 0);
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoveryDeadlineTask().has_value());
    EXPECT_TRUE(internals(rig.runtime).signinOutage().authRecoveryDeadlineNanoseconds().has_value());

    // Released: the same pause again, and the passed deadline at once; its
    // settlement drops that attempt and arms the next step.
    const auto sleepsBefore = rig.sleeps.size();
    ASSERT_TRUE(rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.handoff().releaseUpdateHandoffClaim(std::move(a)...); }, *token)));
    rig.actors.runUntilIdle();
    EXPECT_EQ(Nanos(rig.sleeps.begin() + static_cast<std::ptrdiff_t>(sleepsBefore), rig.sleeps.end()),
              (Nanos{2 * second, 0, 8 * second}));
    EXPECT_EQ(rig.settlements, 1);
    EXPECT_EQ(rig.failures, std::vector<Failure>{Failure::authUnavailableTerminal});
}

TEST(HeadlessSignInOutage, AnOwedSyncThatFindsASyncRunningIsReplayedWhenItEnds) {
    OutageRig rig;
    rig.typed = signedInAs('a');
    ASSERT_NO_FATAL_FAILURE(rig.buildAndProbe());
    ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    Seam::setAuthRecoverySyncPending(*rig.runtime, true);

    // The replay starts and waits in its hook; meanwhile a sync starts.
    rig.replayGate.emplace();
    rig.runVoid(Seam::startAuthRecoverySyncReplayIfNeeded(rig.runtime));
    ASSERT_TRUE(internals(rig.runtime).signinOutage().authRecoverySyncReplayTask().has_value());
    rig.holdSync = true;
    (void)rig.run(rig.runtime->isolated([](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); },
                                        false, headless::VelmoraNorvalisSyncTrigger::explicitRefresh));
    rig.actors.runUntilIdle();
    ASSERT_EQ(rig.heldSyncs.size(), 1u);

    // It joins the running sync: the debt stays, and no second replay runs
    // beside that sync.
    rig.replayGate->resume(true);
    rig.actors.runUntilIdle();
    EXPECT_TRUE(internals(rig.runtime).signinOutage().authRecoverySyncPending());
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoverySyncReplayTask().has_value());
    EXPECT_EQ(rig.replayHookCalls, (std::vector<bool>{false, true}));

    // The sync ends: the debt is paid by a sync of its own.
    rig.heldSyncs.front().resume(true);
    rig.heldSyncs.erase(rig.heldSyncs.begin());
    rig.actors.runUntilIdle();
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoverySyncPending());
    EXPECT_EQ(rig.replayHookCalls, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(rig.count(rig.work, "enqueueSync(authRecovery)"), 2);
    EXPECT_EQ(rig.syncs, 2);
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoverySyncReplayTaskID().has_value());
}

TEST(HeadlessSignInOutage, AnEpisodeKeepsItsDeadlineWhichStopsAtTheClocksEnd) {
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        std::string name;
        std::uint64_t uptime;
        std::uint64_t deadline;
    };
    for (const Row& row :
         {Row{"an hour of uptime", 3600 * second, 3685 * second}, Row{"85 s before the end", top - 85 * second, top},
          Row{"just before the end", top - 10, top}, Row{"at the end", top, top}}) {
        SCOPED_TRACE(row.name);
        OutageRig rig;
        auto c = rig.outageCollaborators();
        auto uptime = std::make_shared<std::uint64_t>(row.uptime);
        c.noteDetail.privateNoteDetailLeaseNowNanoseconds = [uptime] { return *uptime; };
        rig.build(std::move(c));
        rig.runVoid(Seam::openAuthUnavailableEpisode(rig.runtime));
        EXPECT_EQ(internals(rig.runtime).signinOutage().authRecoveryDeadlineNanoseconds(), row.deadline);
        // Opening again while it is open changes neither episode nor deadline.
        const auto episode = internals(rig.runtime).signinOutage().authRecoveryEpisode();
        *uptime = row.uptime / 2;
        rig.runVoid(Seam::openAuthUnavailableEpisode(rig.runtime));
        EXPECT_EQ(internals(rig.runtime).signinOutage().authRecoveryEpisode(), episode);
        EXPECT_EQ(internals(rig.runtime).signinOutage().authRecoveryDeadlineNanoseconds(), row.deadline);
    }
}

}  // namespace norvalis::app::headless::headless_signin_outage_test
