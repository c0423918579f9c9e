// Update hand-off claims and shutdown: the blocker's words in their order,
// the claim's token through provisional, committed and released, what a
// release restarts, the ordered shutdown with its waiters and the owner that
// lets the quiesce's own work call shutdown, and the two application entries
// that refuse work meanwhile. The runtime runs on a manual executor over the
// real settings file and the real account-scope cache signed in as 'a'.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "headless_state_rig.hpp"

namespace norvalis::app::headless::headless_shutdown_test {

using namespace headless_state_testing;
using namespace std::chrono_literals;
using Seam = HeadlessShutdownTestSeam;
using Trigger = headless::VelmoraNorvalisSyncTrigger;
using Disposition = settings::VelmoraNorvalisSyncEnqueueDisposition;
using Mode = overlay_presenting::UpcomingAutoRecordNotificationPresentationMode;

// Times in this test are counted in nanoseconds, so a recorded sleep of 2 seconds compares equal
// to 2'000'000'000.
constexpr std::uint64_t second = 1'000'000'000;
// 1'800'000'000'000, which does not fit in 32 bits; the unsigned 64-bit factor widens the product.
// The value both picks out the recurring loop's sleep to release and identifies the sleep of a
// loop armed again.
constexpr std::uint64_t thirtyMinutes = 30 * 60 * second;

// Reads the completion flag after the awaited shutdown has returned, so the suffix tells whether
// that call waited for the quiesce or was let through early. The shared pointer lives in the
// coroutine's frame, but `returned` is a plain pointer: the list must outlive the coroutine.
runtime::Async<void> shutDownInto(std::shared_ptr<Runtime> runtime, std::string name, Strings* returned) {
    co_await runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); });
    returned->push_back(std::move(name) + (internals(runtime).handoffAndShutdown().shutdownCompleted()
                                               ? " after completion"
                                               : " before completion"));
}

// Finishes without suspending. Used as a cancellation hook it adds a marker to the work list and
// holds nothing up, so the marker's place in the list shows when the hook ran.
runtime::Async<void> noteWork(Strings* work, std::string call) {
    work->push_back(std::move(call));
    co_return;
}

// A filled-in reminder of 45 minutes, 08:15 to 09:00. It gives the reminder action something to
// begin with; no assertion looks at its fields.
overlay_presenting::UpcomingAutoRecordNotification someCandidate() {
    overlay_presenting::UpcomingAutoRecordNotification candidate;
    candidate.occurrenceID = "occurrence";
    candidate.meetingID = "meeting";
    candidate.title = "Weekly";
    candidate.startTime = "2026-01-31T08:15:00.000Z";
    candidate.endTime = "2026-01-31T09:00:00.000Z";
    return candidate;
}

// ---- claims ---------------------------------------------------------------------------

TEST(HeadlessHandoffClaim, AProvisionalClaimIsConfirmedOnlyWithItsTokenAndACommittedOneIsFinal) {
    // Walks one token through the whole life of a claim: granted, guarded against others,
    // confirmed, then dead. The steps share one runtime, so each assertion depends on the state
    // the one before left.
    ShutdownRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildReady(rig.shutdownCollaborators()));
    // The recurring loop has to exist before the commit, otherwise there would be no task whose
    // cancellation could be observed further down.
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.recurring().enableRecurringSync(); }));
    ASSERT_TRUE(internals(rig.runtime).recurringSync().recurringSyncTask().has_value());
    EXPECT_EQ(rig.blocker(), "none");

    const auto token =
        rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimProvisionalUpdateHandoff(); }));
    ASSERT_TRUE(token.has_value());
    // While the first token is outstanding a second provisional claim gets no token, and the
    // one-step claim below gets false. Neither attempt may disturb the first claim, which the
    // token comparison after the foreign confirm also shows.
    EXPECT_EQ(rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimProvisionalUpdateHandoff(); })),
              std::nullopt);
    EXPECT_EQ(rig.blocker(), "handoff-already-claimed");
    EXPECT_FALSE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimUpdateHandoff(); })));

    // A foreign token changes nothing; the claim can still be confirmed.
    const auto lifecycle = internals(rig.runtime).syncLifecycleGeneration();
    // The argument is handed to isolated() beside the lambda and arrives as the pack `a`, so the
    // string travels with the call and is moved into the method. The same form is used wherever a
    // call takes arguments.
    EXPECT_FALSE(rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.handoff().confirmUpdateHandoffClaim(std::move(a)...); },
        std::string("other"))));
    EXPECT_EQ(rig.runtime->handoff().provisionalUpdateHandoffClaimToken(), token);
    EXPECT_EQ(internals(rig.runtime).syncLifecycleGeneration(), lifecycle);

    // A copy of the handle taken before the commit. It allows two separate checks afterwards: that
    // the runtime still stores the same task, and that this task has been cancelled.
    const auto loop = *internals(rig.runtime).recurringSync().recurringSyncTask();
    // Read before the commit and compared below with the widget publication's generation. The two
    // must be one counter for that to hold: if the settings side reads 5 here, the widget side has
    // to read 6 after the commit.
    const auto fence = internals(rig.runtime).settingsGenerationFence()->current();
    EXPECT_TRUE(rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.handoff().confirmUpdateHandoffClaim(std::move(a)...); }, *token)));
    // The commit moves the lifecycle and the shared fence and cancels the
    // loop, keeping its handle for a later shutdown.
    EXPECT_EQ(internals(rig.runtime).syncLifecycleGeneration(), lifecycle + 1);
    EXPECT_EQ(internals(rig.runtime).widgetPublication().widgetPublicationGeneration(), fence + 1);
    ASSERT_TRUE(internals(rig.runtime).recurringSync().recurringSyncTask().has_value());
    EXPECT_EQ(*internals(rig.runtime).recurringSync().recurringSyncTask(), loop);
    EXPECT_TRUE(loop.isCancelled());

    // Committed: no token matches it, and it stays claimed.
    EXPECT_FALSE(rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.handoff().releaseUpdateHandoffClaim(std::move(a)...); }, *token)));
    // Confirming is not repeatable. A caller that sends the same token twice gets true and then
    // false, although the claim is held in both cases, so false does not mean that the runtime is
    // free.
    EXPECT_FALSE(rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.handoff().confirmUpdateHandoffClaim(std::move(a)...); }, *token)));
    // Claimed without a provisional token is how a committed claim looks from outside. A
    // provisional one is claimed with a token, and a free runtime has neither.
    EXPECT_TRUE(rig.runtime->handoff().updateHandoffClaimed());
    EXPECT_EQ(rig.runtime->handoff().provisionalUpdateHandoffClaimToken(), std::nullopt);
    EXPECT_EQ(rig.blocker(), "handoff-already-claimed");

    // A sync asked for under the committed claim is answered, not queued: the caller gets a
    // disposition but no attempt to follow.
    const auto receipt = rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); }, false, Trigger::durableReceipt));
    EXPECT_EQ(receipt.disposition, Disposition::suppressed);
    EXPECT_EQ(receipt.attemptID, std::nullopt);
}

TEST(HeadlessHandoffClaim, AReleasedClaimFreesTheRuntimeAndItsTokenIsSpent) {
    // Covers the other way out of a provisional claim. After the release the runtime must be open
    // to a new claim, while the old token must not be able to release or confirm anything again.
    ShutdownRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.buildReady(rig.shutdownCollaborators()));
    const auto token =
        rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimProvisionalUpdateHandoff(); }));
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.handoff().releaseUpdateHandoffClaim(std::move(a)...); }, *token)));
    EXPECT_FALSE(rig.runtime->handoff().updateHandoffClaimed());
    EXPECT_EQ(rig.blocker(), "none");
    // The runtime is unclaimed at this point, so the refusal comes from the spent token. A late
    // confirm that succeeded here would take a runtime its owner had already given back.
    EXPECT_FALSE(rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.handoff().releaseUpdateHandoffClaim(std::move(a)...); }, *token)));
    EXPECT_FALSE(rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.handoff().confirmUpdateHandoffClaim(std::move(a)...); }, *token)));

    // The one-step claim commits at once.
    EXPECT_TRUE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimUpdateHandoff(); })));
    // The same picture as after a confirmed token: claimed, with no token left that could undo it.
    EXPECT_TRUE(rig.runtime->handoff().updateHandoffClaimed());
    EXPECT_EQ(rig.runtime->handoff().provisionalUpdateHandoffClaimToken(), std::nullopt);
}

// ---- the blocker ----------------------------------------------------------------------

// Starts an update that waits inside its admission hook.
void pauseSettingsUpdate(ShutdownRig& rig) {
    // Set before the update is spawned, so that the admission hook finds the hold in place when
    // the executor reaches it.
    rig.holdAdmission = true;
    // The runtime is passed as a parameter and not captured. The closure is a temporary that is
    // gone after this statement, while a parameter is kept in the coroutine's frame for as long as
    // the update stays suspended.
    runtime::spawn(rig.actors.executor(), [](std::shared_ptr<Runtime> runtime) -> runtime::Async<void> {
        settings::VelmoraNorvalisSettingsPatch patch;
        patch.calendarReminderEnabled = false;
        (void)co_await runtime->isolated(&Runtime::updateSettings, patch, std::optional<std::string>(digits('a')));
    }(rig.runtime));
    // On return the update is parked, not finished. Callers may rely on one settings mutation
    // being in flight from here on.
    rig.actors.runUntilIdle();
}

// The rows fix the ranking by piling up reasons and expecting the strongest: shutdown before a
// settings mutation, then the widget clear's intent, its task and its attempt. The reminder action
// stands alone in its row, so its rank against the others is not settled here.
TEST(HeadlessHandoffBlocker, TheFirstReasonInTheFixedOrderIsAnswered) {
    struct Row {
        std::string name;
        std::function<void(ShutdownRig&)> arrange;
        std::string blocker;
    };
    // Checks the counter on both sides of the pause. Without the step from 0 to 1 a row could pass
    // or fail for a reason that has nothing to do with the update.
    const auto pauseUpdate = [](ShutdownRig& rig) {
        EXPECT_EQ(internals(rig.runtime).settingsChanges().settingsMutationsInFlight(), 0);
        pauseSettingsUpdate(rig);
        EXPECT_EQ(internals(rig.runtime).settingsChanges().settingsMutationsInFlight(), 1);
    };
    const std::vector<Row> rows{
        {"a settings update paused in its admission", pauseUpdate, "settings-mutation"},
        {"a settings update beside a pending widget clear",
         [&](ShutdownRig& rig) {
             // Four reasons hold at once here. The next three rows remove the strongest each time,
             // so each expected word is the first one still standing.
             pauseUpdate(rig);
             Seam::markWidgetClearIntent(*rig.runtime);
             Seam::markWidgetClearTask(*rig.runtime);
             Seam::markWidgetClearInFlight(*rig.runtime);
         },
         "settings-mutation"},
        {"a widget clear's intent, task and attempt",
         [](ShutdownRig& rig) {
             Seam::markWidgetClearIntent(*rig.runtime);
             Seam::markWidgetClearTask(*rig.runtime);
             Seam::markWidgetClearInFlight(*rig.runtime);
         },
         "widget-clear-intent"},
        {"a widget clear's task and attempt",
         [](ShutdownRig& rig) {
             Seam::markWidgetClearTask(*rig.runtime);
             Seam::markWidgetClearInFlight(*rig.runtime);
         },
         "widget-clear-task"},
        {"a widget clear's attempt", [](ShutdownRig& rig) { Seam::markWidgetClearInFlight(*rig.runtime); },
         "widget-clear-in-flight"},
        {"a reminder action reading the settings",
         [](ShutdownRig& rig) {
             // Spawned but not drained here. The action and the question that follows run in the
             // same drain in the loop below; draining at this point could let the action end
             // before the blocker is asked.
             runtime::spawn(rig.actors.executor(), [](std::shared_ptr<Runtime> runtime) -> runtime::Async<void> {
                 (void)co_await runtime->isolated(
                     [](Runtime& r, auto... a) {
                         return r.reminders().beginUpcomingNotificationAction(std::move(a)...);
                     },
                     someCandidate());
             }(rig.runtime));
         },
         "notification-action"},
        {"shut down beside a paused settings update",
         [&](ShutdownRig& rig) {
             // The paused update is still in flight when the shutdown is requested, so both words
             // would be true and the shutdown's has to win.
             pauseUpdate(rig);
             rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
         },
         "shutdown-requested"},
    };
    // Each row gets its own rig, since a paused update or a shutdown would otherwise leak into the
    // next row's answer.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ShutdownRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.buildReady(rig.shutdownCollaborators()));
        row.arrange(rig);
        // Asked while the arranged work is still under way: the word, and
        // a claim refused for it.
        std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> asked;
        // Spawned instead of run to a result, because the arranged work may be suspended beside
        // it. The outer optional tells an answer of "no blocker" apart from a question that was
        // never answered.
        runtime::spawn(rig.actors.executor(),
                       [](std::shared_ptr<Runtime> runtime,
                          std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>* out)
                           -> runtime::Async<void> {
                           // Blocker and claim are asked in one isolated call, so both speak of
                           // the same state. The word is read in its own statement first: were a
                           // claim granted before it, the word would be about that claim and not
                           // about the arranged work.
                           auto ask = [](Runtime& r) {
                               auto word = r.handoff().updateHandoffBlocker();
                               return std::pair(word, r.handoff().claimProvisionalUpdateHandoff());
                           };
                           *out = co_await runtime->isolated(std::move(ask));
                       }(rig.runtime, &asked));
        rig.actors.runUntilIdle();
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->first.value_or("none"), row.blocker);
        // The word and the refusal have to agree. A blocker that is merely reported, while the
        // claim still succeeds, would let a hand-off begin in the middle of the work.
        EXPECT_EQ(asked->second, std::nullopt);
        EXPECT_FALSE(rig.runtime->handoff().updateHandoffClaimed());
    }
}

// ---- what a release restarts ----------------------------------------------------------

TEST(HeadlessHandoffRelease, AnOutageDeadlineThatPassedUnderTheClaimIsArmedAgainAtOnce) {
    // Opens a sign-in outage, lets its deadline run out while a claim is held, then watches which
    // sleeps the release asks for. The recorded sleeps are the evidence for both timers.
    ShutdownRig rig;
    auto c = rig.shutdownCollaborators();
    // Each typed probe answers unavailable, so the outage cannot end by itself during the test.
    // The probe is replaced before the collaborators are handed to the rig.
    c.auth.typedAuthStatusProbe = [](bool) {
        return typedAnswer(accounts::AuthStatusProbeOutcome{accounts::AuthStatusProbeOutcome::unavailable{}});
    };
    rig.build(std::move(c));
    ASSERT_NO_FATAL_FAILURE(rig.cache.confirmSignIn('a'));
    // The notice reset is what sets off the sign-in probe here; its unavailable answer opens the
    // episode asserted next.
    rig.runVoid(rig.runtime->isolated(&Runtime::resetStatsigNotice));
    ASSERT_TRUE(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen());
    // The deadline of 85 seconds is armed first, then the first recovery step of 2 seconds. After
    // the release the same two come back in the opposite order.
    ASSERT_EQ(rig.recoverySleeps, (std::vector<std::uint64_t>{85 * second, 2 * second}));

    const auto token =
        rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimProvisionalUpdateHandoff(); }));
    ASSERT_TRUE(token.has_value());
    // The deadline passes under the claim: its task goes, the deadline stays.
    rig.clock.advance(100s);
    // The task and the deadline value are separate state. The value has to survive its task,
    // because the release computes the remaining time from it.
    ASSERT_FALSE(internals(rig.runtime).signinOutage().authRecoveryDeadlineTask().has_value());
    ASSERT_TRUE(internals(rig.runtime).signinOutage().authRecoveryDeadlineNanoseconds().has_value());

    // Cleared so that index 0 and 1 below belong to the release and not to the start of the
    // outage.
    rig.recoverySleeps.clear();
    ASSERT_TRUE(rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.handoff().releaseUpdateHandoffClaim(std::move(a)...); }, *token)));
    // Recovery again at the step it gave back, and the deadline with no time left.
    ASSERT_GE(rig.recoverySleeps.size(), 2u);
    EXPECT_EQ(rig.recoverySleeps[0], 2 * second);
    // The clock moved 100 seconds against a deadline of 85, so it is 15 seconds overdue. The
    // remaining time must stop at 0: an unsigned subtraction carried below zero would turn into an
    // enormous sleep.
    EXPECT_EQ(rig.recoverySleeps[1], 0u);
}

TEST(HeadlessHandoffRelease, TheRecurringLoopThatEndedUnderTheClaimIsArmedAgain) {
    // The second pass is the control. It brings a sync to the same held state without a recurring
    // loop, to show that a release restores a loop that existed and does not create one.
    for (const bool recurring : {true, false}) {
        SCOPED_TRACE(recurring ? "recurring sync on" : "recurring sync never enabled");
        ShutdownRig rig;
        rig.holdSync = true;
        ASSERT_NO_FATAL_FAILURE(rig.buildReady(rig.shutdownCollaborators()));
        if (recurring) {
            rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.recurring().enableRecurringSync(); }));
            // The loop fires and its sync waits in the hook.
            rig.releaseSleepOf(thirtyMinutes);
        } else {
            (void)rig.run(
                rig.runtime->isolated([](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); },
                                      false, Trigger::explicitRefresh));
            // An explicit refresh has no sleep to release, so the executor is drained by hand to
            // bring the sync to its hook.
            rig.actors.runUntilIdle();
        }
        // Both passes meet here with one sync waiting; from now on they differ in the recurring
        // loop alone.
        ASSERT_EQ(rig.heldSyncs.size(), 1u);

        const auto token =
            rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimProvisionalUpdateHandoff(); }));
        ASSERT_TRUE(token.has_value());
        // The sync ends under the claim, and with it the loop.
        rig.heldSyncs.front().resume(true);
        rig.actors.runUntilIdle();
        // The handle is still stored although its task has finished. A release that checked merely
        // for a stored handle would take this loop for a running one and leave recurring sync
        // dead.
        if (recurring) {
            ASSERT_TRUE(internals(rig.runtime).recurringSync().recurringSyncTask().has_value());
            ASSERT_TRUE(internals(rig.runtime).recurringSync().recurringSyncTask()->isFinished());
        }
        // Enabling has already logged one arming in the recurring pass, so the release is judged
        // by the increase. From 1 the count has to reach 2, and a value of 3 would mean two loops.
        const auto armedBefore = std::ranges::count(rig.logger->transitions("recurring"), "recurring/armed");

        ASSERT_TRUE(rig.run(rig.runtime->isolated(
            [](Runtime& r, auto... a) { return r.handoff().releaseUpdateHandoffClaim(std::move(a)...); }, *token)));
        rig.actors.runUntilIdle();
        const auto armed = std::ranges::count(rig.logger->transitions("recurring"), "recurring/armed");
        if (recurring) {
            EXPECT_EQ(armed, armedBefore + 1);
            ASSERT_TRUE(internals(rig.runtime).recurringSync().recurringSyncTask().has_value());
            EXPECT_FALSE(internals(rig.runtime).recurringSync().recurringSyncTask()->isFinished());
            // The new loop waits a full interval from the release, not the rest of the old one.
            EXPECT_EQ(rig.sleeps.back(), thirtyMinutes);
        } else {
            // An absolute zero, not a difference: without recurring sync no arming may be logged
            // at any point of this pass.
            EXPECT_EQ(armed, 0);
            EXPECT_FALSE(internals(rig.runtime).recurringSync().recurringSyncTask().has_value());
        }
    }
}

// ---- shutdown -------------------------------------------------------------------------

TEST(HeadlessShutdown, TwoCallsWaitForOneQuiesceThatEndsWithAnEmptyRevocation) {
    // The long run through shutdown: a sync in flight, a sink installed and the loop armed, then
    // two callers at once. It is checked in three stages: while the quiesce waits, right after it
    // ends, and when calls arrive later.
    ShutdownRig rig;
    // Both holds are in place before any work starts. The first keeps a sync in flight for the
    // shutdown to cancel; the second freezes the quiesce halfway, where its state can be looked
    // at.
    rig.holdSync = true;
    rig.holdCancellation = true;
    ASSERT_NO_FATAL_FAILURE(rig.buildReady(rig.shutdownCollaborators()));
    rig.installSink();
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.recurring().enableRecurringSync(); }));
    // The attempt is kept because its ID is needed at the very end, when a receipt after shutdown
    // has to name this same attempt.
    const auto started = rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); }, false, Trigger::explicitRefresh));
    ASSERT_EQ(started.disposition, Disposition::queued);
    rig.actors.runUntilIdle();
    ASSERT_EQ(rig.heldSyncs.size(), 1u);
    const auto epochBefore = rig.cache.cache->currentEpoch();

    // Drops the calls made during setup, so the order checked below starts with the shutdown.
    rig.work.clear();
    rig.duringCancellation = [&rig] { return noteWork(&rig.work, "cancellation hook"); };
    Strings returned;
    // Both calls are spawned before the executor is drained, so the second arrives while the first
    // one's quiesce is unfinished. It must join that quiesce, which is why one cancellation is
    // counted and not two.
    runtime::spawn(rig.actors.executor(), shutDownInto(rig.runtime, "first", &returned));
    runtime::spawn(rig.actors.executor(), shutDownInto(rig.runtime, "second", &returned));
    rig.actors.runUntilIdle();
    // The quiesce waits in the cancellation hook; so does everyone else.
    EXPECT_EQ(rig.cancellations, 1);
    EXPECT_TRUE(returned.empty());
    // Requested but not completed is the stage in between. New work is refused from the request
    // on, while waiters are let go at the completion.
    EXPECT_TRUE(internals(rig.runtime).shutdownRequested());
    EXPECT_FALSE(internals(rig.runtime).handoffAndShutdown().shutdownCompleted());
    EXPECT_EQ(rig.blocker(), "shutdown-requested");

    // The steps so far, in their order: the outage's owed sync dropped, the
    // reminders withdrawn, then the sync's cancellation awaited.
    Strings steps;
    // The work list also receives other calls, so the four of interest are filtered out. This
    // checks their relative order and their number and leaves unrelated calls free to appear
    // between them.
    for (const auto& call : rig.work) {
        if (call == "quiesceForShutdown" || call == "cancelAuthRecoverySyncReplay" ||
            call == "withdrawUpcomingAutoRecordNotifications" || call == "cancellation hook") {
            steps.push_back(call);
        }
    }
    EXPECT_EQ(steps, (Strings{"quiesceForShutdown", "cancelAuthRecoverySyncReplay",
                              "withdrawUpcomingAutoRecordNotifications", "cancellation hook"}));

    ASSERT_EQ(rig.heldCancellations.size(), 1u);
    rig.heldCancellations.front().resume(true);
    rig.actors.runUntilIdle();
    // The suffix matters as much as the order: neither caller may get back before the completion
    // flag is set.
    EXPECT_EQ(returned, (Strings{"first after completion", "second after completion"}));
    EXPECT_EQ(rig.cancellations, 1);

    // The last presentation revokes everything, and is the newest.
    ASSERT_FALSE(rig.presented.empty());
    const auto& last = rig.presented.back();
    EXPECT_TRUE(last.candidates.empty());
    EXPECT_EQ(last.mode, Mode::revokeResidentSnapshot);
    EXPECT_FALSE(last.reminderEnabled);
    // The last entry is compared with itself too, hence less-or-equal. A revocation with an older
    // revision could be ignored by a receiver that keeps the newest one.
    for (const auto& presentation : rig.presented) EXPECT_LE(presentation.revision, last.revision);
    const auto recurring = rig.logger->transitions("recurring");
    ASSERT_FALSE(recurring.empty());
    // Checked as the last transition, so an arming logged after the stop would fail here.
    EXPECT_EQ(recurring.back(), "recurring/stopped");

    // What the quiesce left behind.
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().task.has_value());
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().inFlight);
    EXPECT_FALSE(internals(rig.runtime).recurringSync().recurringSyncEnabled());
    EXPECT_FALSE(internals(rig.runtime).recurringSync().recurringSyncTask().has_value());
    EXPECT_FALSE(Seam::sinkInstalled(*rig.runtime));
    // The cache's epoch has moved and the readiness side has followed to the same value. With no
    // publishable scope left either, results tied to the earlier epoch have nothing current to
    // match.
    EXPECT_NE(rig.cache.cache->currentEpoch(), epochBefore);
    EXPECT_EQ(internals(rig.runtime).signinReadiness().compositeAuthorityEpoch(), rig.cache.cache->currentEpoch());
    EXPECT_EQ(rig.cache.cache->publishableScope(), std::nullopt);

    // Afterwards: a third call returns at once, the sink is refused, a
    // receipt answers the last attempt, and the snapshot's availability
    // line says the runtime is inactive.
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
    // Collects whatever the refused sink might still be given. It is checked after the snapshot
    // has been published and the executor drained, so a delayed delivery would be seen as well.
    std::vector<overlay_presenting::UpcomingAutoRecordNotificationPresentation> late;
    rig.runVoid(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.reminders().setUpcomingAutoRecordNotificationSink(std::move(a)...); },
        Runtime::UpcomingNotificationSink(
            [&late](auto presentation) { return recordPresentation(&late, std::move(presentation)); })));
    EXPECT_FALSE(Seam::sinkInstalled(*rig.runtime));
    const auto receipt = rig.run(rig.runtime->isolated([](Runtime& r) { return r.sync().syncAfterDurableReceipt(); }));
    // No new attempt starts although none is running any more. The answer points back to the
    // attempt from before the shutdown.
    EXPECT_EQ(receipt.disposition, Disposition::alreadyRunning);
    EXPECT_EQ(receipt.attemptID, started.attemptID);
    (void)rig.publish();
    rig.actors.runUntilIdle();
    const auto availability = rig.logger->named("calendar:reminder:availability");
    ASSERT_FALSE(availability.empty());
    EXPECT_EQ(availability.back().fields.at("calendarAvailability"), "lifecycle_inactive");
    EXPECT_EQ(availability.back().fields.at("runtimeActive"), "false");
    EXPECT_TRUE(late.empty());
}

// The durable receipt's cancellation is awaited in place of the hook: the
// hook runs once either way.
TEST(HeadlessShutdown, TheQuiesceAwaitsTheReceiptsCancellationOrElseCallsTheHook) {
    // Both passes must end with a cancellation count of 1, but by different routes: with a receipt
    // the hook has already run before shutdown, without one the shutdown itself brings the count
    // from 0 to 1.
    for (const bool receipt : {true, false}) {
        SCOPED_TRACE(receipt ? "a receipt's cancellation running" : "no receipt");
        ShutdownRig rig;
        rig.holdSync = true;
        ASSERT_NO_FATAL_FAILURE(rig.buildReady(rig.shutdownCollaborators()));
        (void)rig.run(rig.runtime->isolated([](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); },
                                            false, Trigger::explicitRefresh));
        rig.actors.runUntilIdle();
        ASSERT_EQ(rig.heldSyncs.size(), 1u);
        if (receipt) {
            // Set after the sync has started and before the receipt arrives, so it is the
            // receipt's own cancellation that gets stuck and is still running when shutdown
            // begins.
            rig.holdCancellation = true;
            (void)rig.run(rig.runtime->isolated([](Runtime& r) { return r.sync().syncAfterDurableReceipt(); }));
            ASSERT_TRUE(internals(rig.runtime).meetingNotesSync().followUps().durableReceiptCancellation.has_value());
            ASSERT_EQ(rig.cancellations, 1);
        }

        Strings returned;
        runtime::spawn(rig.actors.executor(), shutDownInto(rig.runtime, "shutdown", &returned));
        // Without a receipt nothing is held, and this drain carries the shutdown to its end. With
        // one, the call is still waiting here.
        rig.actors.runUntilIdle();
        if (receipt) {
            EXPECT_TRUE(returned.empty());
            ASSERT_EQ(rig.heldCancellations.size(), 1u);
            rig.heldCancellations.front().resume(true);
            rig.actors.runUntilIdle();
        }
        EXPECT_EQ(returned, Strings{"shutdown after completion"});
        // Still 1 in the receipt's pass: a second call of the hook would mean that the shutdown
        // had not recognised the cancellation already under way.
        EXPECT_EQ(rig.cancellations, 1);
        EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().followUps().durableReceiptCancellation.has_value());
        // Tasks set aside during a cancellation are counted apart from the attempt, so an empty
        // attempt would not prove that they are gone as well.
        EXPECT_EQ(internals(rig.runtime).meetingNotesSync().abandonedTasks().orphanedSyncTaskCount(), 0u);
        EXPECT_EQ(internals(rig.runtime).meetingNotesSync().abandonedTasks().syncCancellationTaskCount(), 0u);
        EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().followUps().durableReceiptPending);
        // Nothing the receipt owed starts after it.
        EXPECT_EQ(rig.syncs, 1);
    }
}

// Gives the nested call the name "inner", so its line can be told from that of the outer shutdown
// which started the quiesce. The hook may await it or hand it to a spawn, and that choice is what
// the rows below vary.
runtime::Async<void> shutDownFromHook(std::shared_ptr<Runtime> runtime, Strings* returned) {
    co_await shutDownInto(runtime, "inner", returned);
}

// Work of the quiesce that calls shutdown again while the quiesce still
// waits: what the quiesce runs or awaits carries the owner and returns at
// once; a detached task waits for the completion like any caller.
TEST(HeadlessShutdown, ACallFromTheQuiescesOwnWorkReturnsAtOnce) {
    using Start =
        std::function<runtime::Async<void>(std::shared_ptr<Runtime>, Strings*, runtime::asio::any_io_executor)>;
    // Two expectations per row: the lines present while the cancellation is held, and the full
    // list at the end. The outer call is absent from the first in each row, because it has to
    // wait. The second is written in alphabetical order to match the sorted result.
    struct Row {
        std::string name;
        Start duringCancellation;
        Strings whileHeld;
        Strings atTheEnd;
    };
    const std::vector<Row> rows{
        {"awaited by the hook",
         [](std::shared_ptr<Runtime> runtime, Strings* returned, runtime::asio::any_io_executor) {
             return shutDownFromHook(std::move(runtime), returned);
         },
         {"inner before completion"},
         {"inner before completion", "outer after completion"}},
        {"a task the hook starts",
         [](std::shared_ptr<Runtime> runtime, Strings* returned, runtime::asio::any_io_executor where) {
             // The hook does not await this task, yet its call is still treated as the quiesce's
             // own. Were it made to wait for the completion, work belonging to the quiesce would
             // be waiting for the quiesce.
             runtime::spawn(where, shutDownFromHook(std::move(runtime), returned));
             return noHook();
         },
         {"inner before completion"},
         {"inner before completion", "outer after completion"}},
        {"a detached task the hook starts",
         [](std::shared_ptr<Runtime> runtime, Strings* returned, runtime::asio::any_io_executor where) {
             // A detached task does not carry the owner, so nothing is recorded while the
             // cancellation is held. Its line reads "after completion", which sets it apart from
             // the row above.
             runtime::spawnDetached(where, shutDownFromHook(std::move(runtime), returned));
             return noHook();
         },
         {},
         {"inner after completion", "outer after completion"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ShutdownRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.buildReady(rig.shutdownCollaborators()));
        Strings returned;
        rig.holdCancellation = true;
        // The captures by reference are good for this iteration: the hook runs during the drains
        // below, while the row, the rig and the list still exist.
        rig.duringCancellation = [&rig, &row, &returned] {
            return row.duringCancellation(rig.runtime, &returned, rig.actors.executor());
        };
        runtime::spawn(rig.actors.executor(), shutDownInto(rig.runtime, "outer", &returned));
        rig.actors.runUntilIdle();
        // Compared before the cancellation is resumed. Afterwards an inner call that had wrongly
        // waited could no longer be told by its presence, only by its suffix.
        EXPECT_EQ(returned, row.whileHeld);
        ASSERT_EQ(rig.heldCancellations.size(), 1u);
        rig.heldCancellations.front().resume(true);
        rig.actors.runUntilIdle();
        // Resumed together: their order back in the callers is not fixed.
        std::ranges::sort(returned);
        EXPECT_EQ(returned, row.atTheEnd);
        EXPECT_TRUE(internals(rig.runtime).handoffAndShutdown().shutdownCompleted());
    }
}

// ---- the fenced entries ---------------------------------------------------------------

TEST(HeadlessShutdownFences, TheSinkAndTheNoticeResetRefuseWorkDuringAClaimOrShutdown) {
    // Each row names the state to arrange, whether the caller is cancelled, and whether the sink
    // should end up installed. The checks on the notice, the probe and the presentations are the
    // same for all four rows.
    struct Row {
        std::string name;
        std::function<void(ShutdownRig&)> arrange;
        bool cancelled = false;
        bool sinkInstalled = false;
    };
    const auto provisional = [](ShutdownRig& rig) {
        ASSERT_TRUE(
            rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimProvisionalUpdateHandoff(); }))
                .has_value());
    };
    const std::vector<Row> rows{
        {"provisional claim", provisional, false, true},
        {"committed claim",
         [](ShutdownRig& rig) {
             ASSERT_TRUE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimUpdateHandoff(); })));
         },
         false, true},
        {"shut down",
         [](ShutdownRig& rig) {
             rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
         },
         false, false},
        {"cancelled caller", [](ShutdownRig&) {}, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ShutdownRig rig;
        // A notice that allows, set before the build. The status staying empty at the end
        // therefore shows that the reset did not take it over.
        rig.notice = allowingNotice();
        rig.build(rig.shutdownCollaborators());
        ASSERT_NO_FATAL_FAILURE(rig.cache.confirmSignIn('a'));
        row.arrange(rig);
        // Signing in and arranging may leave calls and transitions of their own. The list is
        // cleared and the transitions are copied, so the checks below concern the two entries
        // alone.
        rig.work.clear();
        const auto transitionsBefore = rig.logger->transitions("auth");

        // Both entries run one after the other in a single task, so one cancellation covers them
        // both and one finished task proves that neither of them hangs.
        const auto sinkThenReset = [](std::shared_ptr<Runtime> runtime,
                                      Runtime::UpcomingNotificationSink sink) -> runtime::Async<void> {
            co_await runtime->isolated(
                [](Runtime& r, auto... a) {
                    return r.reminders().setUpcomingAutoRecordNotificationSink(std::move(a)...);
                },
                std::move(sink));
            co_await runtime->isolated(&Runtime::resetStatsigNotice);
        };
        auto task = runtime::spawn(rig.actors.executor(), sinkThenReset(rig.runtime, rig.sink()));
        // Cancelled before the executor is drained, so the cancellation is already in place when
        // the task gets its turn there.
        if (row.cancelled) task.cancel();
        rig.actors.runUntilIdle();
        ASSERT_TRUE(task.isFinished());

        // The entries differ under a claim: the sink is stored, since a claim may be released
        // again, while the notice reset does nothing. After shutdown, or for a cancelled caller,
        // the sink is refused too.
        EXPECT_EQ(Seam::sinkInstalled(*rig.runtime), row.sinkInstalled);
        // Installed under a claim, the sink neither refreshes nor withdraws.
        EXPECT_TRUE(rig.presented.empty());
        EXPECT_EQ(std::ranges::count(rig.work, "refreshReminderState"), 0);
        EXPECT_EQ(std::ranges::count(rig.work, "withdrawUpcomingAutoRecordNotifications"), 0);
        // The notice stays as it was and no probe starts.
        EXPECT_EQ(internals(rig.runtime).featureFlagNotice().effectiveNotice().status,
                  feature_flags::VelmoraNorvalisStatsigNoticeStatus::empty);
        // No probe is running and the startup probe is not marked as consumed either, so the
        // refused reset has not used it up.
        EXPECT_FALSE(internals(rig.runtime).signinReadiness().authProbeTask().has_value());
        EXPECT_FALSE(internals(rig.runtime).signinReadiness().startupAuthProbeConsumed());
        EXPECT_EQ(rig.logger->transitions("auth"), transitionsBefore);
    }
}

}  // namespace norvalis::app::headless::headless_shutdown_test
