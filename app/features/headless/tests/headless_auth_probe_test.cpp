// Sign-in readiness: which probes start, what each answer commits, the
// validation against the recording auth cache, the last committed scope and
// the real account-scope cache, the authority confirmation and the deferral
// of accepted local proofs. The actor runs on a manual executor; the account
// service's typed status is scripted and answered by the test one call at a
// time; the operations of work not built yet are seen through the runtime's
// pending-work observer.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "headless_test_support.hpp"
#include "norvalis/app/headless/headless_collaborators.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::headless::headless_auth_probe_test {

using Runtime = headless::VelmoraNorvalisHeadlessRuntime;
using Readiness = settings::VelmoraNorvalisAuthReadiness;
using Trigger = headless::VelmoraNorvalisSyncTrigger;
using Outcome = accounts::AuthStatusProbeOutcome;
using Observation = headless::VelmoraNorvalisAuthScopeCacheObservation;
using Gate = core_bridge::VelmoraNorvalisPrewarmedAuthScope::ManagedGate;
using headless_testing::CacheRig;
using headless_testing::scopeOf;
using Strings = std::vector<std::string>;

// The digit picks the account: signedIn('a') given twice is the same account coming back, while
// signedIn('b') after it is a change of account, which brings the revocation of the old scope into
// play.
Outcome signedIn(char digit) {
    return Outcome{Outcome::authoritative{account_contract::AuthStatus{true, std::nullopt, scopeOf(digit)}}};
}
// Authoritative and signed in, yet with no scope to say which account it is. The answers table
// expects this to end as unavailable and not as ready, because nothing could be validated against
// the cache.
Outcome tokenWithoutScope() {
    return Outcome{Outcome::authoritative{account_contract::AuthStatus{true, std::nullopt, std::nullopt}}};
}
// An authoritative "no", which commits signed-out and runs the sign-out work. Compare
// unavailable() below, which says nothing about the account and opens an outage instead.
Outcome noToken() {
    return Outcome{Outcome::authoritative{account_contract::AuthStatus{false, std::nullopt, std::nullopt}}};
}
// The answer that carries no status at all. The destructor of Rig also uses it to finish probes
// still waiting, since it needs no account to be set up.
Outcome unavailable() { return Outcome{Outcome::unavailable{}}; }

// Keeps every transition line the runtime writes, and apart from them the
// sign-in lines a user reads.
class TranscriptLogger final : public observability::Logger {
public:
    // The metadata arrives by value, so indexing it here cannot change what the caller holds.
    // Messages other than the two matched below are dropped, which lets the tests compare the
    // lists exactly.
    runtime::Async<void> log(observability::LogLevel, std::string message,
                             std::optional<observability::LogMetadata> metadata) override {
        // Joins domain and phase into one word, so the domain "auth" with the phase "checking" is
        // kept as "auth/checking". The tables compare these strings in the order they were
        // written.
        if (message == "velmora-norvalis-headless:transition" && metadata) {
            lines.push_back((*metadata)["domain"] + "/" + (*metadata)["phase"]);
        }
        if (message == "velmora-norvalis:sign-in" && metadata) {
            told.push_back((*metadata)["readiness"] + ": " + (*metadata)["state"]);
        }
        co_return;
    }
    Strings lines;
    Strings told;
};

// The revision is a parameter and so lives in the coroutine's own frame. A hook can therefore
// return this task and go out of scope before the task is awaited.
runtime::Async<std::optional<std::uint64_t>> scriptedRevision(std::optional<std::uint64_t> revision) {
    co_return revision;
}

// Owns the executors, the scripted answers and the runtime under test. The hooks built here
// capture `this`, so a Rig must stay where it was made. The runtime is declared last and is
// therefore destroyed first, while the executors and lists its hooks refer to still exist.
struct Rig {
    testing::ManualExecutor actors;
    testing::ManualExecutor main;
    std::shared_ptr<TranscriptLogger> logger = std::make_shared<TranscriptLogger>();
    // One entry for each typed probe call not answered yet, oldest first. The hook appends and
    // answer() takes from the front, so its size also shows how many probes really asked.
    std::deque<runtime::OneShot<Outcome>> typedCalls;
    // The force flag of each typed call in call order. A refused start leaves no entry, because it
    // never gets as far as the hook.
    std::vector<bool> typedForce;
    Strings work;
    // Generations handed to the completion hook, in order of delivery. A deferred proof shows up
    // here only when the outermost deferral ends.
    std::vector<std::uint64_t> acceptedProofs;
    std::shared_ptr<Runtime> runtime;

    // A probe left waiting is answered, so that no suspended task outlives
    // the test.
    ~Rig() {
        // Shutdown ends the outage's sleeps.
        if (runtime) runVoid(runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
        // The queue is looked at again after each answer, because running the actors may let the
        // runtime go on and ask once more. The entry is copied and removed before it is resumed;
        // the copy still reaches the waiting task, since a OneShot shares its state with the one
        // given to heldAnswer.
        while (!typedCalls.empty()) {
            auto call = typedCalls.front();
            typedCalls.pop_front();
            call.resume(unavailable());
            actors.runUntilIdle();
        }
    }

    // What the application always passes, with the scripted typed probe.
    Runtime::Collaborators collaborators() {
        // Tests take this set, change the hooks they care about and pass it to build(). There is
        // no prewarmed scope cache, no cache update hook, no revocation hook and no local refresh
        // here, so a test that needs one of them must set it.
        Runtime::Collaborators c;
        // A path that is not meant to exist, so that no settings file of the machine running the
        // tests can influence a result.
        c.settingsStore = std::make_shared<settings::VelmoraNorvalisSettingsStore>("/nonexistent/settings.json");
        // With the typed probe present this one stays unused. The answers table clears the typed
        // hook to make the runtime fall back to it.
        c.auth.authStatusProbe = [] { return answerNow(Readiness::unavailable); };
        // Records the call and returns a task that stays suspended until answer() resumes it. This
        // is what lets a test claim a hand-off or inspect the checking state between the question
        // and its answer.
        c.auth.typedAuthStatusProbe = [this](bool force) {
            typedForce.push_back(force);
            typedCalls.emplace_back();
            return heldAnswer(typedCalls.back());
        };
        c.auth.acceptedLocalAuthProofCompletion = [this](std::uint64_t g) { acceptedProofs.push_back(g); };
        c.reminders.reminderUsage = [](observability::VelmoraNorvalisReminderSource,
                                       observability::VelmoraNorvalisReminderEvent) {};
        c.statsigNotice.requiredUpdatePolicy = std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("1.2.3");
        // A clock that stands still at the epoch, shared with the note detail validation below, so
        // that nothing in these tests depends on the time of day.
        c.statsigNotice.statsigNoticeNow = [] { return std::chrono::system_clock::time_point{}; };
        c.diagnostics.logger = logger;
        c.sync.sleepHook = noSleep;
        c.noteDetail.privateNoteDetailValidationNow = c.statsigNotice.statsigNoticeNow;
        c.noteDetail.privateNoteDetailLeaseSleepHook = noSleep;
        c.noteDetail.privateNoteDetailLeaseNowNanoseconds = [] { return std::uint64_t{1}; };
        // The recovery sleep lasts until it is cancelled, so an outage schedules its recovery but
        // never starts a probe by itself in the middle of a test. The price is a task that has to
        // be ended, which is why the destructor shuts the runtime down.
        c.signinOutage.authRecoverySleep = sleepUntilCancelled;
        return c;
    }

    // Call it once, before start() or answer(). The actors executor fills two places of the
    // placement, so its work advances only when a test runs it. The main executor is never run by
    // the rig, so a test must not wait for work posted there.
    void build(Runtime::Collaborators c) {
        Runtime::Placement placement{actors.executor(), main.executor(), [](auto, const auto&) {}, actors.executor()};
        runtime = std::make_shared<Runtime>(std::move(placement), std::move(c));
        // Set after construction, so `work` holds only what is reported from here on. Tests that
        // check a single step clear the list or take a copy of it first.
        runtime->setPendingWorkObserver([this](std::string call) { work.push_back(std::move(call)); });
    }

    // Runs `body` on the actor pool to its end.
    template <class T>
    T run(runtime::Async<T> body) {
        // Suits bodies that can finish on the actor executor alone. For work that passes through
        // the cache's own thread, spawn the task and wait with runUntil().
        return headless_testing::runToEnd(actors, std::move(body));
    }
    void runVoid(runtime::Async<void> body) { headless_testing::runToEnd(actors, std::move(body)); }
    // Runs the actors until `done` holds; the cache's own queue works on
    // another thread.
    template <class F>
    bool runUntil(F done) {
        // The inner loop stops as soon as `done` holds or the executor is empty. An empty executor
        // does not mean failure: the cache's thread may still post its result, so the check is
        // repeated every millisecond for up to twenty seconds.
        const bool reached = norvalis::support::testing::eventually(
            [&] {
                while (!done() && actors.runOne()) {
                }
                return done();
            },
            std::chrono::seconds(20), std::chrono::milliseconds(1));
        // On a timeout the queue is left as it is. On success the remaining work is run as well,
        // so that the assertions after the wait see a settled state and not one halfway through a
        // follow-up.
        if (!reached) return false;
        actors.runUntilIdle();
        return true;
    }

    // True means the probe was admitted, not that it has an answer. By the time this returns the
    // typed hook has been called, so answer() can follow at once. The typed call stays open until
    // then.
    bool start(Trigger trigger, bool force = false) {
        return run(runtime->isolated(&signin_readiness_steps::startAuthProbe, trigger, force));
    }
    // The second way to get a probe going: the answers table calls this in place of start(). On
    // this path the logger also sees an "auth/checking" transition, which a start by wake does not
    // write.
    void resetNotice() { runVoid(runtime->isolated(&Runtime::resetStatsigNotice)); }
    // Answers the oldest waiting typed call.
    void answer(Outcome outcome) {
        // A fatal assertion leaves only this helper, not the test that called it. A test that
        // forgets to start a probe therefore reports a failure here and then runs on into its own
        // checks.
        ASSERT_FALSE(typedCalls.empty());
        auto call = typedCalls.front();
        typedCalls.pop_front();
        call.resume(std::move(outcome));
        actors.runUntilIdle();
    }
    // Looks at whether the runtime still holds the probe's handle. A handle kept after the probe
    // ended would refuse later starts, so the staleness tests check this along with the state.
    bool probeRunning() const { return internals(runtime).signinReadiness().authProbeTask().has_value(); }
};

// The gate is a local copy, so the ready alternative is returned by value; a pointer into it would
// dangle. A gate in any other state gives nullopt, which the tests read as closed.
std::optional<Gate::ready> readyGate(CacheRig& cache) {
    const auto gate = cache.cache->managedGate();
    if (const auto* ready = std::get_if<Gate::ready>(&gate.value)) return *ready;
    return std::nullopt;
}

// ---- admission ---------------------------------------------------------------

TEST(HeadlessAuthProbeAdmission, StartUpOnceOneProbeAtATimeAndNothingUnderShutdownOrAClaim) {
    Rig rig;
    rig.build(rig.collaborators());

    // The first admitted start takes generation 1. The checks below use that number to tell an
    // admitted start from a refused one.
    EXPECT_TRUE(rig.start(Trigger::startup));
    EXPECT_TRUE(internals(rig.runtime).signinReadiness().startupAuthProbeConsumed());
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authProbeGeneration(), 1u);
    // While it runs nothing else starts, whatever the trigger.
    for (Trigger t : {Trigger::startup, Trigger::wakeRecovery, Trigger::explicitRefresh}) {
        EXPECT_FALSE(rig.start(t)) << syncTriggerWord(t);
    }
    // The three refused starts took no generation and made no typed call. If a refusal moved the
    // generation, the running probe would find itself stale and drop its answer.
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authProbeGeneration(), 1u);
    EXPECT_EQ(rig.typedCalls.size(), 1u);

    rig.answer(noToken());
    EXPECT_FALSE(rig.probeRunning());
    // Start-up is spent for the runtime's life, even after its probe ended.
    EXPECT_FALSE(rig.start(Trigger::startup));
    // Only the three probe triggers are admitted.
    for (Trigger t : {Trigger::recurring, Trigger::durableReceipt, Trigger::settingsReplay, Trigger::authRecovery}) {
        EXPECT_FALSE(rig.start(t)) << syncTriggerWord(t);
    }
    // Five more refusals, one for start-up and four for the other triggers, and the generation is
    // still 1. With no probe running, the trigger alone is the reason for refusing them.
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authProbeGeneration(), 1u);
    EXPECT_TRUE(rig.start(Trigger::wakeRecovery));
    // Checking is set as part of the start, before the answer is given, so a reader never sees the
    // old settled readiness while a new probe is out.
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::checking);
    rig.answer(noToken());
    EXPECT_TRUE(rig.start(Trigger::explicitRefresh, true));
    rig.answer(noToken());
    // Eleven starts were tried up to here and three were admitted: start-up, wake and the explicit
    // refresh. Only the last asked for force, and the flag reaches the hook unchanged.
    EXPECT_EQ(rig.typedForce, (std::vector<bool>{false, false, true}));

    // Under a provisional claim nothing starts; released, a probe starts.
    const auto token =
        rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimProvisionalUpdateHandoff(); }));
    // Must be fatal, because the token is dereferenced to release the claim.
    ASSERT_TRUE(token.has_value());
    EXPECT_FALSE(rig.start(Trigger::wakeRecovery));
    EXPECT_TRUE(rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.handoff().releaseUpdateHandoffClaim(std::move(a)...); }, *token)));
    EXPECT_TRUE(rig.start(Trigger::wakeRecovery));
    rig.answer(noToken());

    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
    // Read after the shutdown and not before it, so that a change made by the shutdown itself does
    // not count. What is compared is only the effect of the two refused starts.
    const auto generation = internals(rig.runtime).signinReadiness().authProbeGeneration();
    EXPECT_FALSE(rig.start(Trigger::wakeRecovery));
    EXPECT_FALSE(rig.start(Trigger::explicitRefresh));
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authProbeGeneration(), generation);
}

TEST(HeadlessAuthProbeAdmission, ACancelledCallerStartsNothing) {
    Rig rig;
    rig.build(rig.collaborators());
    // Three states matter: empty means the body never finished, false means it ran and was
    // refused, true means a probe started. A plain bool could not tell the first two apart.
    std::optional<bool> started;
    // The lambda captures nothing and gets the runtime and the result pointer as parameters, which
    // are kept in the coroutine frame. Captures would be gone once this statement ends, before the
    // executor first runs the body.
    auto task = runtime::spawn(
        rig.actors.executor(), [](std::shared_ptr<Runtime> r, std::optional<bool>* out) -> runtime::Async<void> {
            *out = co_await r->isolated(&signin_readiness_steps::startAuthProbe, Trigger::wakeRecovery, false);
        }(rig.runtime, &started));
    // Cancelled before the executor has run anything, so the task is already cancelled when it
    // reaches the start. The body still runs to its end and writes false.
    task.cancel();
    rig.actors.runUntilIdle();
    EXPECT_EQ(started, std::optional<bool>(false));
    EXPECT_FALSE(rig.probeRunning());
    EXPECT_TRUE(rig.typedCalls.empty());
}

TEST(HeadlessAuthProbeAdmission, AnExplicitRefreshMovesTheManagedEpochAndAWakeDoesNot) {
    Rig rig;
    CacheRig cache;
    auto c = rig.collaborators();
    c.auth.prewarmedAuthScope = cache.cache;
    rig.build(std::move(c));
    // Taken before any probe, as the mark against which both triggers are measured.
    const auto first = cache.cache->currentEpoch();

    ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
    EXPECT_EQ(cache.cache->currentEpoch(), first);
    // Even when the epoch stands still the probe records which one it observed. The commit and the
    // later authority checks compare against this record.
    EXPECT_EQ(internals(rig.runtime).signinReadiness().compositeAuthorityEpoch(), first);
    // This count reads 1 during the wake and 2 during the refresh, so it grows although the wake
    // left the epoch alone.
    EXPECT_EQ(internals(rig.runtime).widgetGeneration(), 1u);
    rig.answer(unavailable());

    ASSERT_TRUE(rig.start(Trigger::explicitRefresh, true));
    const auto moved = cache.cache->currentEpoch();
    // One step exactly: from raw value n the refresh goes to n + 1. The runtime must then observe
    // the moved epoch, or its own refresh would make the answer look stale.
    EXPECT_EQ(moved.rawValue, first.rawValue + 1);
    EXPECT_EQ(internals(rig.runtime).signinReadiness().compositeAuthorityEpoch(), moved);
    EXPECT_EQ(internals(rig.runtime).widgetGeneration(), 2u);
    // The widget publication generation follows the fence the cache advanced.
    EXPECT_EQ(internals(rig.runtime).widgetPublication().widgetPublicationGeneration(),
              internals(rig.runtime).settingsGenerationFence()->current());
    rig.answer(unavailable());
}

// ---- answers -----------------------------------------------------------------

TEST(HeadlessAuthProbeAnswers, EachAnswerCommitsItsReadinessAndTransitions) {
    // `transitions` is compared as a whole and in order. `workIncludes` only names calls that must
    // be present, in any order and among others.
    struct Case {
        const char* name;
        std::optional<Outcome> typed;  // none: the untyped probe answers
        Readiness untyped;
        Readiness committed;
        Strings transitions;
        Strings workIncludes;
    };
    // Checking is not a state a probe may end in, so an untyped answer of checking is committed as
    // unavailable, after a second "auth/checking" line for the answer itself. A token without a
    // scope takes the same path as no answer. Signing out is the one case here that also withdraws
    // the widget.
    const Case cases[] = {
        {"signed in",
         signedIn('a'),
         Readiness::checking,
         Readiness::ready,
         {"auth/checking", "auth/ready"},
         {"resetAuthRecovery", "refreshStatsigNotice(true)", "refreshReminderState"}},
        {"untyped checking",
         std::nullopt,
         Readiness::checking,
         Readiness::unavailable,
         {"auth/checking", "auth/checking", "auth/unavailable"},
         {"resetInFlightSync(needs-attention,true)", "openAuthUnavailableEpisode", "scheduleAuthRecovery"}},
        {"unavailable",
         unavailable(),
         Readiness::checking,
         Readiness::unavailable,
         {"auth/checking", "auth/unavailable", "auth/unavailable"},
         {"resetInFlightSync(needs-attention,true)", "openAuthUnavailableEpisode", "scheduleAuthRecovery"}},
        {"token without scope",
         tokenWithoutScope(),
         Readiness::checking,
         Readiness::unavailable,
         {"auth/checking", "auth/unavailable", "auth/unavailable"},
         {"openAuthUnavailableEpisode", "scheduleAuthRecovery"}},
        {"signed out",
         noToken(),
         Readiness::checking,
         Readiness::signedOut,
         {"auth/checking", "auth/signed-out", "widget/needs-sign-in"},
         {"resetInFlightSync(needs-sign-in,true)", "cancelAuthRecoverySyncReplay", "resetAuthRecovery",
          "clearWidgetForScopeWithdrawal(needs-sign-in)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        CacheRig cache;
        auto collaborators = rig.collaborators();
        collaborators.auth.prewarmedAuthScope = cache.cache;
        // With no typed hook the runtime uses the untyped one. The readiness is captured by value
        // so that the hook does not lean on the loop's case.
        if (!c.typed) {
            collaborators.auth.typedAuthStatusProbe = nullptr;
            collaborators.auth.authStatusProbe = [r = c.untyped] { return answerNow(r); };
        }
        rig.build(std::move(collaborators));
        // Done in every case, so the outcome depends on the answer alone. For the signed-in case
        // it is required: a cache that knows no account cannot confirm the scope, and the answer
        // would end as unavailable.
        cache.confirmSignIn('a');

        rig.resetNotice();
        if (c.typed) {
            // Only the typed probe can be stopped halfway. The untyped one answers by itself, so
            // there is no waiting state to look at.
            ASSERT_TRUE(rig.probeRunning());
            EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::checking);
            rig.answer(*c.typed);
        }
        // Runs the untyped case to its end. After answer() the queue is already empty and this
        // does nothing.
        rig.actors.runUntilIdle();

        EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), c.committed);
        EXPECT_EQ(rig.logger->lines, c.transitions);
        EXPECT_FALSE(rig.probeRunning());
        for (const auto& call : c.workIncludes) {
            EXPECT_NE(std::find(rig.work.begin(), rig.work.end(), call), rig.work.end()) << call;
        }
        // Only a validated ready answer leaves a committed scope and ticket.
        if (c.committed == Readiness::ready) {
            EXPECT_EQ(internals(rig.runtime).signinReadiness().lastCommittedValidatedAuthScope(), scopeOf('a'));
            // No cache update hook is set in this test, and the committed revision is then 0 and
            // not empty. An empty value would mean that no validated commit took place.
            EXPECT_EQ(internals(rig.runtime).signinReadiness().lastCommittedRecordingAuthCacheRevision(),
                      std::optional<std::uint64_t>(0));
            // The required-update policy now holds the configuration of this account.
            EXPECT_EQ(internals(rig.runtime).featureFlagNotice().requiredUpdate().scopeFingerprint(),
                      scopeOf('a').rawValue());
            EXPECT_EQ(internals(rig.runtime).signinReadiness().compositeAuthorityEpoch(), cache.cache->currentEpoch());
            EXPECT_EQ(internals(rig.runtime).signinReadiness().effectiveAuthReadiness(), Readiness::ready);
            const auto ticket = rig.run(rig.runtime->isolated(&signin_readiness_steps::committedRecordingAuthTicket));
            // The last number agrees with the revision 0 checked above. The else branch shows the
            // other half of the rule: without a validated scope no ticket is given out.
            EXPECT_EQ(ticket, (headless::VelmoraNorvalisCommittedRecordingAuthTicket{scopeOf('a'), 1, 0}));
            ASSERT_TRUE(readyGate(cache).has_value());
            EXPECT_EQ(readyGate(cache)->scope, scopeOf('a'));
            // The cache's accepted local proof is completed once, last.
            EXPECT_EQ(rig.acceptedProofs, std::vector<std::uint64_t>{cache.cache->currentEpoch().localGeneration});
        } else {
            if (c.committed == Readiness::signedOut) {
                // A sign-out closes the managed gate under the next epoch.
                EXPECT_FALSE(readyGate(cache).has_value());
                EXPECT_EQ(internals(rig.runtime).signinReadiness().compositeAuthorityEpoch(),
                          cache.cache->currentEpoch());
            }
            // The cache knows account 'a' in these cases too, yet nothing is committed from it.
            // What the cache holds is not enough without a ready answer from the probe.
            EXPECT_FALSE(internals(rig.runtime).signinReadiness().lastCommittedValidatedAuthScope().has_value());
            EXPECT_FALSE(
                rig.run(rig.runtime->isolated(&signin_readiness_steps::committedRecordingAuthTicket)).has_value());
            EXPECT_TRUE(rig.acceptedProofs.empty());
        }
        // Being signed out is a definite state and opens no outage; only unavailable does. So the
        // episode must be closed in both the ready and the signed-out case.
        EXPECT_EQ(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen(),
                  c.committed == Readiness::unavailable);
    }
}

// Each settled readiness is told in words once, and again only after it
// changed; the probe's passage through checking is not.
TEST(HeadlessAuthProbeAnswers, TheLogTellsEachChangeOfReadinessInWords) {
    Rig rig;
    CacheRig cache;
    auto collaborators = rig.collaborators();
    collaborators.auth.prewarmedAuthScope = cache.cache;
    rig.build(std::move(collaborators));
    cache.confirmSignIn('a');

    ASSERT_TRUE(rig.start(Trigger::startup));
    rig.answer(signedIn('a'));
    // With the answer above there are five: ready, ready, signed out, signed out, unavailable. The
    // two repeats are silent although the readiness went through checking in between, so the
    // comparison is with the last settled state and three lines remain.
    for (const auto& outcome : {signedIn('a'), noToken(), noToken(), unavailable()}) {
        ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
        rig.answer(outcome);
    }
    EXPECT_EQ(rig.logger->told,
              (Strings{"ready: signed in", "signed-out: not signed in: run `vexil login`",
                       "unavailable: sign-in unavailable: the Vexil tool's account cannot be determined or used at "
                       "present"}));
}

TEST(HeadlessAuthProbeAnswers, WithoutACacheAReadyAnswerCommitsNoScope) {
    Rig rig;
    rig.build(rig.collaborators());
    ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
    rig.answer(signedIn('a'));
    // Readiness and authority are separate here: the answer alone makes the runtime ready, while
    // the scope and epoch stay empty because there is no cache to validate against.
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    EXPECT_FALSE(internals(rig.runtime).signinReadiness().compositeAuthorityEpoch().has_value());
    EXPECT_FALSE(internals(rig.runtime).signinReadiness().lastCommittedValidatedAuthScope().has_value());
    EXPECT_TRUE(rig.run(rig.runtime->isolated(&signin_readiness_steps::isCompositeAuthorityCurrent)));
    // No observed epoch: no local proof to complete.
    EXPECT_TRUE(rig.acceptedProofs.empty());
}

TEST(HeadlessAuthProbeAnswers, AReadyAnswerTheCacheCannotConfirmFails) {
    // The cache knows no account: the gate cannot open for the scope.
    Rig rig;
    // Left without confirmSignIn on purpose. It is the only difference from a sign-in that
    // succeeds.
    CacheRig cache;
    auto c = rig.collaborators();
    c.auth.prewarmedAuthScope = cache.cache;
    rig.build(std::move(c));
    ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
    rig.answer(signedIn('a'));
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::unavailable);
    // One line only: a start by wake writes no checking transition, unlike the path through
    // resetNotice(), and the failed validation writes a single unavailable.
    EXPECT_EQ(rig.logger->lines, (Strings{"auth/unavailable"}));
    EXPECT_FALSE(readyGate(cache).has_value());
    EXPECT_FALSE(rig.probeRunning());
}

// ---- the recording auth cache update -----------------------------------------

TEST(HeadlessAuthProbeCacheUpdate, UpToFourTriesBackToBack) {
    struct Case {
        // What the hook returns on each try. An empty entry is a failed update and leads to
        // another try; a number is the new revision and ends the tries.
        std::vector<std::optional<std::uint64_t>> answers;
        Readiness committed;
        std::optional<std::uint64_t> revision;
    };
    // The first row succeeds on the last try allowed: three empty answers, then 7. The second
    // fails four times and the sign-in becomes unavailable, although the probe itself said ready.
    // The third shows that a success at once is not repeated.
    const Case cases[] = {
        {{std::nullopt, std::nullopt, std::nullopt, 7}, Readiness::ready, 7},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, Readiness::unavailable, std::nullopt},
        {{9}, Readiness::ready, 9},
    };
    for (const auto& c : cases) {
        Rig rig;
        CacheRig cache;
        struct Call {
            Observation observation;
            std::uint64_t generation;
            std::int64_t millis;
        };
        // Shared with the hook, which the runtime holds, so the record can be read after the probe
        // has ended.
        auto calls = std::make_shared<std::vector<Call>>();
        auto collaborators = rig.collaborators();
        collaborators.auth.prewarmedAuthScope = cache.cache;
        collaborators.auth.authScopeCacheUpdateHook = [calls, answers = c.answers](Observation o, std::uint64_t g,
                                                                                   std::int64_t ms) {
            calls->push_back({o, g, ms});
            const std::size_t i = calls->size() - 1;
            // The call is recorded first, so the index is size - 1. A try beyond the script would
            // get 99 and succeed: in the second row a fifth call would then commit ready and show
            // up both in the readiness and in the count.
            return scriptedRevision(i < answers.size() ? answers[i] : std::optional<std::uint64_t>(99));
        };
        rig.build(std::move(collaborators));
        cache.confirmSignIn('a');
        const auto before = settings::currentUnixMillis();
        ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
        rig.answer(signedIn('a'));

        EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), c.committed);
        // Checks the limit from both sides: 4, 4 and 1 calls. A success on the first try must not
        // be followed by another call, and four failures must not lead to a fifth.
        ASSERT_EQ(calls->size(), c.answers.size());
        for (const auto& call : *calls) {
            // Every try carries the same values.
            EXPECT_EQ(call.observation, Observation{Observation::verified{scopeOf('a')}});
            EXPECT_EQ(call.generation, 1u);
            // The time is taken once for the probe and reused, so a retry sends the same
            // observation again and does not pass as a newer one.
            EXPECT_EQ(call.millis, calls->front().millis);
            EXPECT_GE(call.millis, before);
        }
        EXPECT_EQ(internals(rig.runtime).signinReadiness().lastCommittedRecordingAuthCacheRevision(), c.revision);
        // The slot is given back either way.
        EXPECT_EQ(internals(rig.runtime).signinReadiness().recordingAuthIdentityTransitionProbeGeneration(),
                  c.committed == Readiness::ready ? std::nullopt : std::optional<std::uint64_t>(1));
    }
}

TEST(HeadlessAuthProbeCacheUpdate, ASignOutTellsTheCacheAndKeepsNoRevision) {
    Rig rig;
    auto observations = std::make_shared<std::vector<Observation>>();
    auto c = rig.collaborators();
    c.auth.authScopeCacheUpdateHook = [observations](Observation o, std::uint64_t, std::int64_t) {
        observations->push_back(o);
        // The hook succeeds and offers 5, so the empty revision checked at the end comes from the
        // sign-out and not from a failed update.
        return scriptedRevision(5);
    };
    rig.build(std::move(c));
    ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
    rig.answer(noToken());
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::signedOut);
    // One call and no retry, since the first one returned a revision. The update is sent although
    // this rig has no prewarmed scope cache: the hook does not depend on it.
    EXPECT_EQ(*observations, std::vector<Observation>{Observation{Observation::signedOut{}}});
    EXPECT_FALSE(internals(rig.runtime).signinReadiness().lastCommittedRecordingAuthCacheRevision().has_value());
}

TEST(HeadlessAuthProbeCacheUpdate, TheIdentityTransitionSlotBelongsToTheLatestBegin) {
    Rig rig;
    rig.build(rig.collaborators());
    // Two begins without an end between them, as when a newer probe overtakes an older one. The
    // later one replaces 4 with 5.
    rig.runVoid(rig.runtime->isolated(&signin_readiness_steps::beginRecordingAuthIdentityTransition, std::uint64_t{4}));
    rig.runVoid(rig.runtime->isolated(&signin_readiness_steps::beginRecordingAuthIdentityTransition, std::uint64_t{5}));
    EXPECT_FALSE(
        rig.run(rig.runtime->isolated(&signin_readiness_steps::endRecordingAuthIdentityTransition, std::uint64_t{4})));
    EXPECT_EQ(internals(rig.runtime).signinReadiness().recordingAuthIdentityTransitionProbeGeneration(),
              std::optional<std::uint64_t>(5));
    // Ending with 4 returned false and left 5 in place, so a late finish of the older probe cannot
    // clear the slot of the newer one. Only the matching generation empties it.
    EXPECT_TRUE(
        rig.run(rig.runtime->isolated(&signin_readiness_steps::endRecordingAuthIdentityTransition, std::uint64_t{5})));
    EXPECT_FALSE(internals(rig.runtime).signinReadiness().recordingAuthIdentityTransitionProbeGeneration().has_value());
}

// ---- account change ----------------------------------------------------------

TEST(HeadlessAuthProbeAccountChange, AnotherAccountIsCommittedOnlyAfterTheOldOneWasRevoked) {
    struct Case {
        const char* name;
        std::optional<bool> revocation;  // none: no hook
        Readiness committed;
        char committedScope;
    };
    // A missing hook counts like a refusal: without a confirmed revocation the new account is not
    // taken over. In both cases 'a' remains the last committed scope although the readiness is
    // unavailable, so that field alone does not say that 'a' may be used.
    for (const Case& c :
         {Case{"no hook", std::nullopt, Readiness::unavailable, 'a'},
          Case{"refused", false, Readiness::unavailable, 'a'}, Case{"revoked", true, Readiness::ready, 'b'}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        CacheRig cache;
        auto revocations = std::make_shared<int>(0);
        auto collaborators = rig.collaborators();
        collaborators.auth.prewarmedAuthScope = cache.cache;
        if (c.revocation) {
            collaborators.auth.authScopeLossRevocationHook = [revocations, answer = *c.revocation] {
                ++*revocations;
                // Resumed before anyone waits on it, so the answer is there as soon as the probe
                // awaits it and the test needs no extra step.
                runtime::OneShot<bool> shot;
                shot.resume(answer);
                return heldAnswer(shot);
            };
        }
        rig.build(std::move(collaborators));
        cache.confirmSignIn('a');
        ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
        rig.answer(signedIn('a'));
        ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
        // Kept for its epoch, which the gate of the second account has to exceed.
        const auto gateA = readyGate(cache);
        ASSERT_TRUE(gateA.has_value());
        // The first account replaces nothing, so there is nothing to revoke. The single call
        // expected later therefore belongs to the change from 'a' to 'b'.
        EXPECT_EQ(*revocations, 0);

        // The cache already agrees on 'b' before the probe asks, so in the two failing cases it is
        // the revocation alone that stops the commit.
        cache.confirmSignIn('b');
        ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
        rig.answer(signedIn('b'));

        EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), c.committed);
        EXPECT_EQ(internals(rig.runtime).signinReadiness().lastCommittedValidatedAuthScope(),
                  scopeOf(c.committedScope));
        EXPECT_EQ(*revocations, c.revocation ? 1 : 0);
        if (c.committed == Readiness::ready) {
            const auto gateB = readyGate(cache);
            ASSERT_TRUE(gateB.has_value());
            EXPECT_EQ(gateB->scope, scopeOf('b'));
            // A strictly higher epoch makes work begun under the first account's gate recognisable
            // as old. Reusing the epoch would let it pass as work of account 'b'.
            EXPECT_GT(gateB->epoch, gateA->epoch);
            EXPECT_EQ(internals(rig.runtime).signinReadiness().compositeAuthorityEpoch(), cache.cache->currentEpoch());
        } else {
            // Closed for both accounts: 'a' is no longer the account signed in, and 'b' has not
            // been admitted.
            EXPECT_FALSE(readyGate(cache).has_value());
        }
    }
}

// ---- stale results -----------------------------------------------------------

TEST(HeadlessAuthProbeStaleness, AProbeOvertakenWhileItAwaitsItsAnswerWritesNothing) {
    Rig rig;
    CacheRig cache;
    // Counts calls of the update hook. It must stay at 0, because a stale probe may not tell the
    // recording cache anything either.
    auto updates = std::make_shared<int>(0);
    auto c = rig.collaborators();
    c.auth.prewarmedAuthScope = cache.cache;
    c.auth.authScopeCacheUpdateHook = [updates](Observation, std::uint64_t, std::int64_t) {
        ++*updates;
        return scriptedRevision(1);
    };
    rig.build(std::move(c));
    cache.confirmSignIn('a');
    ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
    // Both values are read after the start and before the claim. The epoch must be unchanged at
    // the end, while the widget generation must have moved on because of the claim.
    const auto epoch = internals(rig.runtime).signinReadiness().compositeAuthorityEpoch();
    const auto widget = internals(rig.runtime).widgetPublication().widgetPublicationGeneration();

    // The hand-off commit moves every generation while the answer is awaited.
    ASSERT_TRUE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimUpdateHandoff(); })));
    // The waiting probe started as generation 1 and the claim made it 2. That difference is how
    // its answer is known to be late.
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authProbeGeneration(), 2u);
    // Copied after the claim, which may report work of its own. Any difference later can only come
    // from the answer.
    const auto workBefore = rig.work;
    rig.answer(signedIn('a'));

    // Still checking: the overtaken probe commits neither ready nor unavailable. Writing either
    // would replace the state of whatever holds the newer generation.
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::checking);
    EXPECT_EQ(*updates, 0);
    EXPECT_TRUE(rig.logger->lines.empty());
    EXPECT_EQ(rig.work, workBefore);
    EXPECT_FALSE(internals(rig.runtime).signinReadiness().lastCommittedValidatedAuthScope().has_value());
    EXPECT_EQ(internals(rig.runtime).signinReadiness().compositeAuthorityEpoch(), epoch);
    EXPECT_FALSE(readyGate(cache).has_value());
    EXPECT_GT(internals(rig.runtime).widgetPublication().widgetPublicationGeneration(), widget);
    // The ended probe gave its handle back.
    EXPECT_FALSE(rig.probeRunning());
}

TEST(HeadlessAuthProbeStaleness, AnAnswerArrivingUnderAClaimIsDroppedAndReleasesTheProbe) {
    Rig rig;
    rig.build(rig.collaborators());
    ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
    const auto token =
        rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimProvisionalUpdateHandoff(); }));
    ASSERT_TRUE(token.has_value());
    // The claim is provisional and still held when the answer comes in. It is dropped even though
    // the cache and the account would give no reason to refuse it.
    rig.answer(signedIn('a'));
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::checking);
    EXPECT_TRUE(rig.logger->lines.empty());
    EXPECT_FALSE(rig.probeRunning());
    EXPECT_TRUE(rig.run(rig.runtime->isolated(
        [](Runtime& r, auto... a) { return r.handoff().releaseUpdateHandoffClaim(std::move(a)...); }, *token)));
    // The dropped answer left the readiness at checking, which must not count as a running probe.
    // Admission looks at the handle, and that was given back.
    EXPECT_TRUE(rig.start(Trigger::wakeRecovery));
}

// A claim taken while the probe awaits one of its hooks, then released: the
// probe ends, and its handle must not keep later probes out.
TEST(HeadlessAuthProbeStaleness, AProbeEndedUnderAReleasedClaimDoesNotBlockTheNextOne) {
    struct Case {
        const char* name;
        bool holdCacheUpdate;  // else the revocation of the previous account is held
    };
    for (const Case& c : {Case{"cache update", true}, Case{"revocation", false}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        CacheRig cache;
        // Holds the waiting hooks, whichever of the two is being tested. One queue is enough, as
        // the test expects exactly one entry in both cases.
        auto held = std::make_shared<std::deque<runtime::OneShot<bool>>>();
        auto collaborators = rig.collaborators();
        collaborators.auth.prewarmedAuthScope = cache.cache;
        // Stays false during the preparation, so that an earlier probe can pass the update hook.
        // It is set just before the probe that is to be held.
        auto holdNext = std::make_shared<bool>(false);
        collaborators.auth.authScopeCacheUpdateHook = [held, holdNext, hold = c.holdCacheUpdate](
                                                          Observation, std::uint64_t, std::int64_t) {
            // In the revocation case this is false throughout, and the update answers at once with
            // 3. The probe then stops in the other hook.
            if (hold && *holdNext) {
                held->emplace_back();
                // The shot is passed as a parameter and so kept in the coroutine frame. The bool
                // it delivers is ignored: it only marks the moment to go on, and the result is the
                // same 3 as without holding.
                return [](runtime::OneShot<bool> shot) -> runtime::Async<std::optional<std::uint64_t>> {
                    co_await shot.value();
                    co_return std::uint64_t{3};
                }(held->back());
            }
            return scriptedRevision(3);
        };
        // Always holds its answer. That does not disturb the preparation, because committing the
        // first account calls for no revocation.
        collaborators.auth.authScopeLossRevocationHook = [held] {
            held->emplace_back();
            return heldAnswer(held->back());
        };
        rig.build(std::move(collaborators));
        cache.confirmSignIn('a');
        if (!c.holdCacheUpdate) {
            // A committed first account, so that the second answer revokes it.
            ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
            rig.answer(signedIn('a'));
            ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
            cache.confirmSignIn('b');
        }
        *holdNext = true;
        ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
        rig.answer(signedIn(c.holdCacheUpdate ? 'a' : 'b'));
        // Shows that the probe is suspended inside the hook. Without this check the claim might
        // arrive before the hook, and the test would repeat the case above.
        ASSERT_EQ(held->size(), 1u);
        ASSERT_TRUE(rig.probeRunning());

        const auto token =
            rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimProvisionalUpdateHandoff(); }));
        ASSERT_TRUE(token.has_value());
        // The hook reports success while the claim is still held, so a failed hook cannot be the
        // reason for the probe to end. Releasing the claim first would let the probe carry on and
        // commit.
        held->front().resume(true);
        rig.actors.runUntilIdle();
        EXPECT_TRUE(rig.run(rig.runtime->isolated(
            [](Runtime& r, auto... a) { return r.handoff().releaseUpdateHandoffClaim(std::move(a)...); }, *token)));

        // The release comes after the probe has ended and does not clean up for it, so the probe
        // must have dropped its handle itself. The next start proves the same from the outside.
        EXPECT_FALSE(rig.probeRunning());
        EXPECT_TRUE(rig.start(Trigger::wakeRecovery));
        EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::checking);
    }
}

// ---- follow-ups --------------------------------------------------------------

TEST(HeadlessAuthProbeFollowUps, ReadyAfterAnOutageResetsRecoveryAndSyncsBeforeTheRefreshes) {
    Rig rig;
    CacheRig cache;
    auto c = rig.collaborators();
    c.auth.prewarmedAuthScope = cache.cache;
    rig.build(std::move(c));
    cache.confirmSignIn('a');

    ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
    // Opens the outage episode. It is what separates this sign-in from the one at the end of the
    // test.
    rig.answer(unavailable());
    ASSERT_TRUE(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen());

    rig.work.clear();
    ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
    rig.answer(signedIn('a'));
    ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    // The accepted proof is recorded by the collaborator, after the rest.
    rig.work.push_back("acceptedLocalAuthProofCompletion(" + std::to_string(rig.acceptedProofs.at(0)) + ")");
    // Keeps the calls whose order matters here and leaves out the rest. Repeats stay in, so the
    // notice refresh is seen twice, first forced by the sign-in and then unforced by the recovery
    // sync.
    const Strings followUps = [&] {
        Strings order;
        for (const auto& call : rig.work) {
            if (call == "resetAuthRecovery" || call.starts_with("enqueueSync") ||
                call.starts_with("refreshStatsigNotice") || call == "refreshReminderState" ||
                call.starts_with("acceptedLocalAuthProofCompletion")) {
                order.push_back(call);
            }
        }
        return order;
    }();
    // The recovery sync runs in its own task after the follow-ups and
    // refreshes the notice on its way, unforced.
    EXPECT_EQ(followUps,
              (Strings{"resetAuthRecovery", "enqueueSync(authRecovery)", "refreshStatsigNotice(true)",
                       "refreshReminderState", "refreshStatsigNotice(false)",
                       "acceptedLocalAuthProofCompletion(" + std::to_string(rig.acceptedProofs.at(0)) + ")"}));
    // The episode is closed by the sign-in, so the next ready answer finds no outage to recover
    // from.
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen());

    // Ready again without an outage: no recovery sync.
    rig.work.clear();
    ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
    rig.answer(signedIn('a'));
    // The same answer as before, without an outage ahead of it, must not cost a sync. Otherwise
    // every wake of a signed-in user would start one.
    EXPECT_EQ(std::count_if(rig.work.begin(), rig.work.end(),
                            [](const std::string& s) { return s.starts_with("enqueueSync"); }),
              0);
}

// ---- authority confirmation --------------------------------------------------

runtime::Async<bool> refreshThrough(std::function<runtime::Async<bool>()> refresh, std::shared_ptr<int> calls) {
    // Counted before the refresh runs, so the number is of attempts and not of successes. The
    // function object is a parameter, which keeps it alive in the frame while the refresh is
    // suspended.
    ++*calls;
    co_return co_await refresh();
}

TEST(HeadlessAuthProbeAuthority, EachVerdictOfTheCacheHasItsAnswerAndEffect) {
    using Locked = core_bridge::VelmoraNorvalisPrewarmedAuthScope::Locked;
    // `move` is applied after a completed sign-in. `answer` is what the confirmation returns, and
    // `work` is the complete list of calls it causes, in order. An empty list means that the
    // confirmation may have no side effect there.
    struct Case {
        const char* name;
        // Moves the cache away from the committed epoch.
        std::function<void(CacheRig&)> move;
        bool withRefresh;
        bool answer;
        Readiness readiness;
        Strings work;
        bool probeStarted;
        int refreshes;
        bool proofCompleted;
        // The scope is lost: its probe generation moves.
        bool scopeLost = false;
    };
    // Makes a function that puts the cache through a whole revalidation: it ends with the scope of
    // the given digit, or with unavailable when there is none. The generation from the begin has
    // to be handed to the completion, which ties the result to that revalidation.
    auto revalidateAs = [](std::optional<char> digit) {
        return [digit](CacheRig& cache) {
            const auto g = cache.cache->withLock([](Locked& l) { return l.beginRevalidation(false); });
            const accounts::HostedAccountScopeProbeResult result =
                digit ? accounts::HostedAccountScopeProbeResult{accounts::HostedAccountScopeProbeResult::fingerprint{
                            scopeOf(*digit)}}
                      : accounts::HostedAccountScopeProbeResult{accounts::HostedAccountScopeProbeResult::unavailable{}};
            (void)cache.cache->completeRevalidation(result, g);
        };
    };
    // Clears the scope state and then lets the same account be observed again. The observation is
    // back but the local proof is not, so the gate may not simply reopen.
    const auto forgetLocalProof = [revalidateAs](CacheRig& cache) {
        cache.cache->withLock([](Locked& l) { l.clearScopeStateLocked(); });
        revalidateAs('a')(cache);
    };
    // A false answer has three forms. Invalid means the scope is lost and an outage opens. Pending
    // means a revalidation is under way, so the runtime stays ready, starts nothing and leaves the
    // caller to ask again. Revalidate means the observation gave no account, so a new probe starts
    // and the readiness becomes checking. Without a refresh function the last row ends the same
    // way, as the proof cannot be made on the spot.
    const Case cases[] = {
        {"current", [](CacheRig&) {}, true, true, Readiness::ready, {}, false, 0, false},
        {"invalid",
         [](CacheRig& cache) { cache.cache->advanceManagedEpoch(); },
         true,
         false,
         Readiness::unavailable,
         {"applyAuthScopeLoss(false,true,nil)", "cancelAuthRecoverySyncReplay", "resetAuthRecovery",
          "resetInFlightSync(needs-attention,false)", "withdrawUpcomingAutoRecordNotifications",
          "stopUpcomingAutoRecordNotificationRefresh", "openAuthUnavailableEpisode",
          "resetInFlightSync(needs-attention,true)", "openAuthUnavailableEpisode", "scheduleAuthRecovery"},
         false,
         0,
         false,
         true},
        {"pending",
         [](CacheRig& cache) { cache.cache->withLock([](Locked& l) { return l.beginRevalidation(false); }); },
         true,
         false,
         Readiness::ready,
         {},
         false,
         0,
         false},
        {"revalidate", revalidateAs(std::nullopt), true, false, Readiness::checking, {}, true, 0, false},
        {"reopen", revalidateAs('a'), true, true, Readiness::ready, {}, false, 0, false},
        // The proofs were forgotten and only the observation came back: the
        // local proof must be made again before the gate reopens.
        {"refresh local proof", forgetLocalProof, true, true, Readiness::ready, {}, false, 1, true},
        {"refresh local proof without the refresh",
         forgetLocalProof,
         false,
         false,
         Readiness::checking,
         {},
         true,
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        CacheRig cache;
        auto refreshes = std::make_shared<int>(0);
        auto collaborators = rig.collaborators();
        collaborators.auth.prewarmedAuthScope = cache.cache;
        if (c.withRefresh) {
            // Uses the real refresh bound to the cache, wrapped only to count its calls. A
            // scripted answer would not renew the proof, and the epochs compared below would not
            // agree.
            collaborators.auth.refreshLocalAuthScope =
                [refresh = headless::velmora_norvalis_headless_collaborators::refreshLocalAuthScope(cache.cache),
                 refreshes] { return refreshThrough(refresh, refreshes); };
        }
        rig.build(std::move(collaborators));
        cache.confirmSignIn('a');
        ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
        rig.answer(signedIn('a'));
        ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
        // Drops the proof delivered by the sign-in, so that what is counted below comes from the
        // confirmation alone.
        rig.acceptedProofs.clear();
        const auto generation = internals(rig.runtime).signinReadiness().authProbeGeneration();

        c.move(cache);
        // Cleared after the move, so that only calls caused by the confirmation are compared.
        rig.work.clear();
        std::optional<bool> answer;
        // Spawned and then awaited with runUntil(), because the local refresh passes through the
        // cache's own thread, which the manual executor does not drive.
        runtime::spawn(rig.actors.executor(),
                       [](std::shared_ptr<Runtime> r, std::optional<bool>* out) -> runtime::Async<void> {
                           *out = co_await r->isolated(&signin_readiness_steps::ensureAuthorityCurrent);
                       }(rig.runtime, &answer));
        ASSERT_TRUE(rig.runUntil([&] { return answer.has_value(); }));

        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), c.readiness);
        EXPECT_EQ(rig.work, c.work);
        EXPECT_EQ(rig.probeRunning(), c.probeStarted);
        // The sign-in was generation 1, so this is 1 or 2. It moves for a new probe, and also for
        // a lost scope with no probe started, so that results from before the loss are recognised
        // as stale.
        EXPECT_EQ(internals(rig.runtime).signinReadiness().authProbeGeneration(),
                  generation + (c.probeStarted || c.scopeLost ? 1 : 0));
        EXPECT_EQ(*refreshes, c.refreshes);
        // A true answer has to hold afterwards too: the runtime's recorded epoch must have caught
        // up with the cache, not merely have been accepted once.
        if (c.answer) {
            EXPECT_TRUE(rig.run(rig.runtime->isolated(&signin_readiness_steps::isCompositeAuthorityCurrent)));
            EXPECT_EQ(internals(rig.runtime).signinReadiness().compositeAuthorityEpoch(), cache.cache->currentEpoch());
        }
        EXPECT_EQ(rig.acceptedProofs.size(), c.proofCompleted ? 1u : 0u);
        if (c.proofCompleted) {
            // The delivered generation is the cache's present one, which the refresh has just
            // produced, and not the one from the sign-in.
            EXPECT_EQ(rig.acceptedProofs[0], cache.cache->currentEpoch().localGeneration);
        }
        // A managed refresh owner never outlives the confirmation.
        if (c.answer) {
            // Asks for a new refresh owner at the current epoch. Getting one shows that the
            // confirmation released its own; if it had been kept, later refreshes would be shut
            // out.
            const auto epoch = cache.cache->currentEpoch();
            EXPECT_TRUE(cache.cache->withLock(
                [&epoch](Locked& l) { return l.beginManagedProjectionRefresh(epoch).has_value(); }));
        }
    }
}

TEST(HeadlessAuthProbeAuthority, NotReadyIsNeverCurrent) {
    Rig rig;
    rig.build(rig.collaborators());
    // No probe has run yet, so the readiness is not ready and the answer is false even without a
    // cache. The readiness is checked ahead of the rule for a missing cache.
    EXPECT_FALSE(rig.run(rig.runtime->isolated(&signin_readiness_steps::ensureAuthorityCurrent)));
    ASSERT_TRUE(rig.start(Trigger::wakeRecovery));
    rig.answer(signedIn('a'));
    // Without a cache the authority is current by definition.
    EXPECT_TRUE(rig.run(rig.runtime->isolated(&signin_readiness_steps::ensureAuthorityCurrent)));
}

// ---- accepted local proofs ---------------------------------------------------

TEST(HeadlessAuthProbeAcceptedProof, NestedDeferralsDeliverTheHighestGenerationOnceAtTheOuterEnd) {
    Rig rig;
    rig.build(rig.collaborators());
    auto& r = rig.runtime;
    // Two deferrals are open from here on, so two resumes are needed before anything is delivered.
    rig.runVoid(r->isolated(&signin_readiness_steps::deferAcceptedLocalAuthProofCompletion));
    rig.runVoid(r->isolated(&signin_readiness_steps::deferAcceptedLocalAuthProofCompletion));
    rig.runVoid(r->isolated(&signin_readiness_steps::completeAcceptedLocalAuthProof, std::uint64_t{5}));
    // The lower generation arrives second and must not replace the 5 already parked. What is kept
    // is the highest one, not the latest.
    rig.runVoid(r->isolated(&signin_readiness_steps::completeAcceptedLocalAuthProof, std::uint64_t{3}));
    EXPECT_EQ(internals(r).signinReadiness().acceptedLocalAuthProofCompletionPendingGeneration(),
              std::optional<std::uint64_t>(5));
    // Closes the inner deferral only. The outer one is still open, so the 5 stays parked.
    rig.runVoid(r->isolated(&signin_readiness_steps::resumeAcceptedLocalAuthProofCompletion));
    EXPECT_TRUE(rig.acceptedProofs.empty());
    rig.runVoid(r->isolated(&signin_readiness_steps::resumeAcceptedLocalAuthProofCompletion));
    EXPECT_EQ(rig.acceptedProofs, std::vector<std::uint64_t>{5});
    EXPECT_FALSE(internals(r).signinReadiness().acceptedLocalAuthProofCompletionPendingGeneration().has_value());
    // Nothing parked: a later deferral delivers nothing; outside one, at once.
    rig.runVoid(r->isolated(&signin_readiness_steps::deferAcceptedLocalAuthProofCompletion));
    rig.runVoid(r->isolated(&signin_readiness_steps::resumeAcceptedLocalAuthProofCompletion));
    // Delivered at once, although 2 is lower than the 5 sent before. The highest value matters
    // only among proofs parked in the same deferral; nothing is remembered after delivery.
    rig.runVoid(r->isolated(&signin_readiness_steps::completeAcceptedLocalAuthProof, std::uint64_t{2}));
    EXPECT_EQ(rig.acceptedProofs, (std::vector<std::uint64_t>{5, 2}));
}

// ---- the collaborators that bind the cache -----------------------------------

TEST(HeadlessAuthProbeBindings, TheLocalScopeRefreshAndTheAcceptedProofGoToTheCache) {
    namespace collab = headless::velmora_norvalis_headless_collaborators;
    // Without a cache both functions come back empty and not as hooks that fail, so a caller can
    // test whether the binding exists before using it.
    EXPECT_FALSE(static_cast<bool>(collab::refreshLocalAuthScope(nullptr)));
    EXPECT_FALSE(static_cast<bool>(collab::acceptedLocalAuthProofCompletion(nullptr)));

    CacheRig cache;
    auto refresh = collab::refreshLocalAuthScope(cache.cache);
    // No account: no proof.
    EXPECT_FALSE(cache.await(refresh()));
    // Only makes the account available, without a confirmation. The refresh that follows has to
    // establish the proof itself, which is why it failed a moment ago and now succeeds.
    cache.signIn('a');
    EXPECT_TRUE(cache.await(refresh()));
    // Read after the successful refresh, since the generation of that proof is the only one the
    // cache will accept below.
    const auto proven = cache.cache->currentEpoch().localGeneration;

    auto accepted = std::make_shared<std::vector<std::uint64_t>>();
    // Listens on the cache itself, so the test sees what the cache accepted and not merely that
    // the hook was called.
    cache.cache->setAcceptedHostedAccountObservationHandler([accepted](std::uint64_t g) { accepted->push_back(g); });
    auto complete = collab::acceptedLocalAuthProofCompletion(cache.cache);
    complete(proven);
    // Another generation is not the cache's current proof.
    complete(proven + 1);
    // One entry from two completions: the one for proven + 1 was ignored without an error, so a
    // late or mistaken generation has no effect.
    EXPECT_EQ(*accepted, std::vector<std::uint64_t>{proven});
}

}  // namespace norvalis::app::headless::headless_auth_probe_test
