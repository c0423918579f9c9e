// The account-scope cache and its managed gate, with the real hosted-account
// authority (fed by the test in place of the credential service) and a real
// fence.

#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"

#include <atomic>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::core_bridge {
namespace {

using Cache = VelmoraNorvalisPrewarmedAuthScope;
using Epoch = VelmoraNorvalisCompositeAuthorityEpoch;
using Probe = accounts::HostedAccountScopeProbeResult;
using Reconciliation = VelmoraNorvalisManagedAuthorityReconciliation;

// The raw value is "v1:" and the digit 64 times, so two calls with the same digit give equal
// scopes and 'a' and 'b' give different ones. The result of fromRawValue is dereferenced
// unchecked: pass a digit it accepts.
account_contract::VelmoraAuthScopeFingerprint scopeOf(char digit) {
    return *account_contract::VelmoraAuthScopeFingerprint::fromRawValue("v1:" + std::string(64, digit));
}

Probe fingerprintProbe(char digit) { return Probe{Probe::fingerprint{scopeOf(digit)}}; }

// The real authority, signing in and out on the test's command as the
// credential service would, one generation further each time.
class TestAccountAuthority {
public:
    std::shared_ptr<accounts::HostedAccountAuthority> authority = std::make_shared<accounts::HostedAccountAuthority>();

    std::shared_ptr<accounts::HostedAccountState> signIn(char scopeDigit) {
        // Account and subject are the same for each sign-in, so two sign-ins differ by scope and
        // generation alone. The counter is raised before use, which makes the first observation
        // generation 1.
        authority->observeSignedIn(accounts::HostedAccountIdentity{"account", "subject", scopeOf(scopeDigit)},
                                   ++generation_);
        return authority->currentState();
    }
    // Takes its number from the same counter as signIn, so the authority sees rising generations
    // in whatever order a test mixes the two.
    void signOut() { authority->observeSignedOut(++generation_); }
    std::shared_ptr<accounts::HostedAccountState> currentState() { return authority->currentState(); }

private:
    std::uint64_t generation_ = 0;
};

// How far an operation moves the fence (reading it moves it by one).
template <class F>
std::uint64_t fenceRise(settings::VelmoraNorvalisSettingsGenerationFence& fence, F operation) {
    // Both readings move the fence, and the one taken off is the second reading's own step. If
    // before is 10 and the operation moves the fence twice, the second reading gives 13, and 13 -
    // 10 - 1 = 2.
    const auto before = fence.advance();
    operation();
    return fence.advance() - before - 1;
}

// Members are destroyed in reverse order, so the cache goes first, while the clock its lambda
// reads and the runtime its queue came from still exist. Keep the cache last and the runtime
// first. The fence is not bound here; a test does that itself or through openFor.
struct CacheFixture {
    runtime::Runtime runtime;
    TestAccountAuthority authority;
    std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence> fence =
        std::make_shared<settings::VelmoraNorvalisSettingsGenerationFence>();
    // The test sets this clock by hand to move lease deadlines. It is atomic so that the cache can
    // read it from another thread.
    std::atomic<std::uint64_t> uptime{1000};
    std::shared_ptr<Cache> cache = Cache::create(
        authority.authority, nullptr, [this] { return uptime.load(); },
        runtime.serialQueue("control-account-snapshot", runtime::SerialQueue::Kind::blocking));

    template <class T>
    T await(runtime::Async<T> body) {
        return testing::blockOn(runtime.actors(), std::move(body));
    }
    std::uint64_t revalidate(char digit) {
        // Completion is accepted for the generation handed out here, so begin and complete must be
        // paired. False means the local proof is not asked to stand in while the revalidation
        // runs.
        const auto g = cache->withLock([](Cache::Locked& locked) { return locked.beginRevalidation(false); });
        EXPECT_TRUE(cache->completeRevalidation(fingerprintProbe(digit), g));
        return g;
    }
    // Bound fence, local proof and observation of `digit`, gate ready for it.
    void openFor(char digit) {
        // The order matters. The gate opens for the current epoch and the resolved scope, so
        // sign-in, proof and observation come first, and the epoch is read last because the steps
        // before it move its generations. A failed ASSERT leaves this helper, not the test that
        // called it.
        cache->bindWidgetPublicationFence(fence);
        authority.signIn(digit);
        ASSERT_TRUE(await(cache->synchronizeHostedAccount()).has_value());
        revalidate(digit);
        ASSERT_TRUE(cache->applyManagedProjection(cache->currentEpoch(), scopeOf(digit), false));
    }
};

TEST(PrewarmedAuthScope, GateLifecycleFromBindingToAdvance) {
    CacheFixture f;
    const auto S = scopeOf('a');
    f.authority.signIn('a');
    EXPECT_EQ(f.cache->currentEpoch(), (Epoch{0, 0, 0, 0}));
    // The authority is signed in already, yet nothing is resolved: the cache needs
    // synchronizeHostedAccount to take a local proof from it first.
    EXPECT_EQ(f.await(f.cache->snapshot()), std::nullopt);
    EXPECT_FALSE(f.cache->isManagedScopeCurrent(Epoch{0, 0, 0, 0}));
    EXPECT_EQ(f.cache->currentProjectionMarker(), std::nullopt);
    // The form of a version 4 UUID in capitals: the third group starts with 4 and the fourth with
    // 8, 9, A or B. The markers checked below are built on this text.
    EXPECT_TRUE(std::regex_match(f.cache->projectionNamespace(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));

    // Binding counts as a change of its own and takes all four numbers from 0 to 1.
    EXPECT_EQ(f.cache->bindWidgetPublicationFence(f.fence), (Epoch{1, 1, 1, 1}));

    std::optional<std::uint64_t> synchronized;
    EXPECT_GE(fenceRise(*f.fence, [&] { synchronized = f.await(f.cache->synchronizeHostedAccount()); }), 2u);
    EXPECT_EQ(synchronized, 2u);
    // The same active state is already proven: no new generation.
    EXPECT_EQ(f.await(f.cache->synchronizeHostedAccount()), 2u);

    EXPECT_EQ(f.cache->withLock([](Cache::Locked& locked) { return locked.beginRevalidation(false); }), 2u);
    EXPECT_TRUE(f.cache->completeRevalidation(fingerprintProbe('a'), 2));

    bool applied = false;
    // The synchronization and the revalidation have each moved one middle number to 2, while the
    // last is still 1. Opening the gate raises that last number to 2, which is why the calls below
    // use {1, 2, 2, 2} and the marker ends in ".2".
    EXPECT_GE(fenceRise(*f.fence, [&] { applied = f.cache->applyManagedProjection(Epoch{1, 2, 2, 1}, S, false); }), 2u);
    EXPECT_TRUE(applied);
    EXPECT_EQ(f.await(f.cache->snapshot()), S);
    const auto& ns = f.cache->projectionNamespace();
    EXPECT_EQ(f.cache->currentProjectionMarker(), ns + ".2");
    EXPECT_EQ(f.await(f.cache->projectionMarker(Epoch{1, 2, 2, 2})), ns + ".2");
    // Detail access comes with the opening, without a grant. Its marker carries ".d." and so
    // cannot be mistaken for the projection marker.
    EXPECT_EQ(f.cache->detailAccessState(), (Cache::DetailAccessState{true, ns + ".d.2"}));
    EXPECT_TRUE(f.cache->isManagedScopeCurrent(Epoch{1, 2, 2, 2}));

    Epoch advanced;
    EXPECT_GE(fenceRise(*f.fence, [&] { advanced = f.cache->advanceManagedEpoch(); }), 2u);
    // An advance raises all four numbers, not just the first. An epoch kept from before it
    // therefore no longer yields a marker, as the last check shows.
    EXPECT_EQ(advanced, (Epoch{2, 3, 3, 3}));
    EXPECT_EQ(f.cache->currentProjectionMarker(), std::nullopt);
    EXPECT_EQ(f.await(f.cache->projectionMarker(Epoch{1, 2, 2, 2})), std::nullopt);
}

TEST(PrewarmedAuthScope, ApplyNeedsCurrentGenerationsAndTheResolvedScope) {
    CacheFixture f;
    f.cache->bindWidgetPublicationFence(f.fence);
    f.authority.signIn('a');
    f.await(f.cache->synchronizeHostedAccount());
    // Taken before the revalidation, which moves a generation. The first apply below fails for
    // that reason alone, since its scope is the right one; the same call with a fresh epoch
    // succeeds.
    const auto stale = f.cache->currentEpoch();
    f.revalidate('a');
    EXPECT_FALSE(f.cache->applyManagedProjection(stale, scopeOf('a'), false));
    ASSERT_TRUE(f.cache->applyManagedProjection(f.cache->currentEpoch(), scopeOf('a'), false));

    // A second account: the authority's handler closes the gate as the first
    // state ends, so no gate is left ready for the old scope; proof and
    // observation move to the new one, which opens the gate again without a
    // scope change.
    const auto ready = f.cache->currentEpoch();
    f.authority.signIn('b');
    EXPECT_EQ(f.cache->currentEpoch().rawValue, ready.rawValue + 1);
    EXPECT_EQ(f.await(f.cache->snapshot()), std::nullopt);
    f.await(f.cache->synchronizeHostedAccount());
    f.revalidate('b');
    const auto before = f.cache->currentEpoch();
    // The epoch is current but the scope is the old account's, and passing true as the last
    // argument does not get it through. The refusal leaves the epoch usable: the next call
    // succeeds with the same one.
    EXPECT_FALSE(f.cache->applyManagedProjection(before, scopeOf('a'), true));
    EXPECT_TRUE(f.cache->applyManagedProjection(before, scopeOf('b'), false));
    // Opening does not raise the raw value. The step was taken when the gate closed, and the gate
    // opens again inside that same epoch.
    EXPECT_EQ(f.cache->currentEpoch().rawValue, before.rawValue);
    EXPECT_EQ(f.await(f.cache->snapshot()), scopeOf('b'));
}

TEST(PrewarmedAuthScope, AdvancesCloseTheGateAndMoveTheFenceEachTime) {
    CacheFixture f;
    f.cache->bindWidgetPublicationFence(f.fence);
    f.cache->advanceManagedEpoch();
    f.cache->advanceManagedEpoch();
    // Binding gives 1 and the two advances give 2 and 3. The gate is already closed when the
    // second one comes, and it still counts.
    ASSERT_EQ(f.cache->managedGate(), (Cache::ManagedGate{Cache::ManagedGate::closed{3}}));
    // Two advances with at least two fence moves each make four. The bound is a minimum, so
    // further moves are allowed.
    EXPECT_GE(fenceRise(*f.fence,
                        [&] {
                            f.cache->advanceManagedEpoch();
                            f.cache->advanceManagedEpoch();
                        }),
              4u);
    EXPECT_EQ(f.cache->managedGate(), (Cache::ManagedGate{Cache::ManagedGate::closed{5}}));

    // A sign-out reaches the cache through the authority's handler.
    f.openFor('a');
    // Read after openFor, whose binding and sign-in may move the epoch themselves; from here the
    // sign-out must add exactly one.
    const auto epoch = f.cache->currentEpoch().rawValue;
    f.authority.signOut();
    EXPECT_EQ(f.cache->managedGate(), (Cache::ManagedGate{Cache::ManagedGate::closed{epoch + 1}}));
}

TEST(PrewarmedAuthScope, AuthorizationAndInvalidationJudgeTheGatesScope) {
    CacheFixture f;
    f.openFor('a');
    const auto epoch = f.cache->currentEpoch();
    using Refusal = Cache::ProjectionRefusal;
    EXPECT_EQ(f.cache->authorizeManagedProjection(scopeOf('a'), epoch.rawValue), epoch);
    // True in the refusal means the state was settled, so this is a final answer about the scope
    // or epoch given. False, further down, means it could not be judged yet.
    EXPECT_EQ(f.cache->authorizeManagedProjection(scopeOf('b'), epoch.rawValue), std::unexpected(Refusal{true}));
    EXPECT_EQ(f.cache->authorizeManagedProjection(scopeOf('a'), epoch.rawValue + 1), std::unexpected(Refusal{true}));
    // Not settled while a revalidation runs; the gate no longer matches its
    // generations either, so nothing of it is current.
    f.cache->withLock([](Cache::Locked& locked) { return locked.beginRevalidation(false); });
    EXPECT_EQ(f.cache->authorizeManagedProjection(scopeOf('a'), epoch.rawValue), std::unexpected(Refusal{false}));
    EXPECT_EQ(f.cache->currentProjectionMarker(), std::nullopt);

    // Invalidating the gate's own scope under its epoch: it was current.
    CacheFixture g;
    // A separate fixture, because the revalidation begun above is never completed and leaves the
    // first one unsettled.
    g.openFor('a');
    const auto before = g.cache->currentEpoch();
    std::uint64_t rise = 0;
    std::pair<Epoch, bool> outcome;
    // withStableEpoch returns the epoch as it stands after the action, paired with the action's
    // own result, here whether the scope was current when it was invalidated.
    rise = fenceRise(*g.fence, [&] {
        outcome = g.cache->withStableEpoch(
            [&](Cache::Locked& locked) { return locked.invalidateManagedScope(scopeOf('a'), before.rawValue); });
    });
    EXPECT_TRUE(outcome.second);
    EXPECT_EQ(outcome.first.rawValue, before.rawValue + 1);
    EXPECT_GE(rise, 2u);
    // A stale gate epoch was not current; the gate closes anyway.
    const auto closedEpoch = g.cache->currentEpoch().rawValue;
    // The epoch passed in is now one behind. Had before been 1, the first call would have made it
    // 2, and this one would answer false and still move it to 3.
    auto other = g.cache->withStableEpoch(
        [&](Cache::Locked& locked) { return locked.invalidateManagedScope(scopeOf('a'), before.rawValue); });
    EXPECT_FALSE(other.second);
    EXPECT_EQ(other.first.rawValue, closedEpoch + 1);
}

TEST(PrewarmedAuthScope, ReconciliationWaitsForTheRefreshOwner) {
    CacheFixture f;
    f.openFor('a');
    const auto epoch = f.cache->currentEpoch();
    // A reopen answer carries the scope and the two generations it was judged under.
    const auto reopen =
        Reconciliation{Reconciliation::reopen{{scopeOf('a'), epoch.authGeneration, epoch.localGeneration}}};
    EXPECT_EQ(f.cache->reconcileManagedAuthority(epoch, std::nullopt), reopen);

    // The returned token marks its holder as the owner of the refresh. Until the refresh is
    // completed, reconciliation gives a definite answer to that token and makes others wait.
    const auto owner =
        f.cache->withLock([&](Cache::Locked& locked) { return locked.beginManagedProjectionRefresh(epoch); });
    ASSERT_TRUE(owner.has_value());
    // The same epoch is used in all three rows, so the token alone decides: the owner may reopen,
    // while a wrong token and no token both get pending.
    const struct {
        std::optional<std::uint64_t> token;
        Reconciliation expected;
    } cases[] = {
        {owner, reopen},
        {*owner + 1, Reconciliation{Reconciliation::pending{}}},
        {std::nullopt, Reconciliation{Reconciliation::pending{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(f.cache->reconcileManagedAuthority(epoch, c.token), c.expected);
    f.cache->completeManagedRefresh(*owner);
    // With the refresh completed no token is needed any more, and the answer is the one given
    // before it began.
    EXPECT_EQ(f.cache->reconcileManagedAuthority(epoch, std::nullopt), reopen);
    // Without an epoch there is nothing to compare the gate with, so the answer is invalid and not
    // pending, which would suggest waiting.
    EXPECT_EQ(f.cache->reconcileManagedAuthority(std::nullopt, std::nullopt),
              Reconciliation{Reconciliation::invalid{}});
}

TEST(PrewarmedAuthScope, DetailLeasesExpireOnTheUptimeClock) {
    CacheFixture f;
    f.openFor('a');
    auto state = f.cache->detailAccessState();
    ASSERT_TRUE(state.available);
    // The clock stands at 1000, so a deadline of 999 has passed. The next call has a good deadline
    // and fails on its marker instead.
    EXPECT_FALSE(f.cache->holdDetailLease(true, state.detailMarker, 999));  // already past
    EXPECT_FALSE(f.cache->holdDetailLease(true, state.detailMarker + "x", 5000));
    ASSERT_TRUE(f.cache->holdDetailLease(true, state.detailMarker, 5000));
    // A lease is released by naming its deadline. 6000 does not match the 5000 held, so nothing is
    // released and the state stays as it was.
    EXPECT_FALSE(f.cache->releaseDetailLease(6000));
    EXPECT_EQ(f.cache->detailAccessState(), state);

    // The deadline itself is already too late: a lease until 5000 is over at 5000. Reading the
    // state is enough to end it; the test does nothing but move the clock.
    f.uptime = 5000;
    const auto expired = f.cache->detailAccessState();
    EXPECT_FALSE(expired.available);
    EXPECT_NE(expired.detailMarker, state.detailMarker);

    // Access does not come back by itself after an expiry. The grant needs the current scope, and
    // the state is read again because the old marker is no longer valid.
    ASSERT_TRUE(f.cache->grantDetailAccess(scopeOf('a')));
    state = f.cache->detailAccessState();
    ASSERT_TRUE(f.cache->holdDetailLease(true, state.detailMarker, 9000));
    // The clock is still at 5000, so it is the release, not the deadline, that ends access here.
    EXPECT_TRUE(f.cache->releaseDetailLease(9000));
    EXPECT_FALSE(f.cache->detailAccessState().available);
    EXPECT_FALSE(f.cache->grantDetailAccess(scopeOf('b')));
}

TEST(PrewarmedAuthScope, RevalidationAndLocalProofRules) {
    {
        // An old generation still marks a revalidation completed: from then
        // on the local proof alone no longer resolves the scope.
        CacheFixture f;
        f.authority.signIn('a');
        f.await(f.cache->synchronizeHostedAccount());
        EXPECT_EQ(f.await(f.cache->snapshot()), scopeOf('a'));
        const auto g = f.cache->withLock([](Cache::Locked& locked) { return locked.beginRevalidation(false); });
        EXPECT_FALSE(f.cache->completeRevalidation(fingerprintProbe('a'), g - 1));
        EXPECT_EQ(f.await(f.cache->snapshot()), std::nullopt);
        EXPECT_TRUE(f.cache->completeRevalidation(fingerprintProbe('a'), g));
        EXPECT_EQ(f.await(f.cache->snapshot()), scopeOf('a'));

        // An inactive state drops proof and observation at the next read.
        f.authority.currentState()->invalidate();
        EXPECT_EQ(f.await(f.cache->snapshot()), std::nullopt);
    }
    {
        // Without an authority: nothing to synchronize, and an observation
        // without a state counts.
        runtime::Runtime runtime;
        auto cache = Cache::create(
            nullptr, nullptr, [] { return std::uint64_t{0}; },
            runtime.serialQueue("control-account-snapshot", runtime::SerialQueue::Kind::blocking));
        EXPECT_EQ(testing::blockOn(runtime.actors(), cache->synchronizeHostedAccount()), std::nullopt);
        const auto g = cache->withLock([](Cache::Locked& locked) { return locked.beginRevalidation(false); });
        // The completion is accepted, yet the snapshot stays empty: an observation by itself does
        // not resolve a scope without a local proof beside it.
        EXPECT_TRUE(cache->completeRevalidation(fingerprintProbe('a'), g));
        EXPECT_EQ(testing::blockOn(runtime.actors(), cache->snapshot()), std::nullopt);  // no local proof
    }
    {
        // A revalidation begun before the first completes may lean on the
        // local proof when asked to; once one has completed, never again.
        CacheFixture f;
        f.authority.signIn('a');
        f.await(f.cache->synchronizeHostedAccount());
        const auto g = f.cache->withLock([](Cache::Locked& locked) { return locked.beginRevalidation(true); });
        EXPECT_EQ(f.await(f.cache->snapshot()), scopeOf('a'));
        EXPECT_TRUE(f.cache->completeRevalidation(fingerprintProbe('a'), g));
        // True is passed again, but this time a revalidation has already completed, so the
        // snapshot stays empty while this one runs.
        f.cache->withLock([](Cache::Locked& locked) { return locked.beginRevalidation(true); });
        EXPECT_EQ(f.await(f.cache->snapshot()), std::nullopt);
    }
}

TEST(PrewarmedAuthScope, TryVariantsAnswerBusyAndTheWaitFollowsTheHolder) {
    CacheFixture f;
    f.openFor('a');
    const auto marker = f.cache->currentProjectionMarker();
    ASSERT_TRUE(marker.has_value());

    std::optional<Cache::ProjectionAccessFacts> seen;
    EXPECT_EQ(f.cache->tryWithProjectionAccess(marker,
                                               [&](const Cache::ProjectionAccessFacts& facts) {
                                                   seen = facts;
                                                   return true;
                                               }),
              Cache::ProjectionAccess::accepted);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->projectionCurrent);
    EXPECT_TRUE(seen->detailAvailable);
    EXPECT_EQ(seen->publishableScope, scopeOf('a'));
    // The lock is free here, so the marker is really judged and the answer is refused; busy would
    // mean that no judgement was made.
    EXPECT_EQ(f.cache->tryWithCurrentProjection(std::string("stale"), [] {}), Cache::ProjectionAccess::refused);

    // Another thread holds the lock inside a decision.
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    std::atomic<bool> waitReturned = false;
    std::thread holder([&] {
        // The callback runs while the cache's lock is held, so blocking in it keeps the lock for
        // as long as the test wants.
        f.cache->tryWithCurrentProjection(marker, [&] {
            holding.set_value();
            released.wait();
        });
    });
    // Without this wait the calls below could come before the holder has the lock, and busy would
    // depend on timing.
    holding.get_future().wait();
    bool called = false;
    // The marker is current, so the held lock is the sole reason for busy. The callback must not
    // run in that case, because it would decide without the lock.
    EXPECT_EQ(f.cache->tryWithProjectionAccess(marker, [&](const auto&) { return called = true; }),
              Cache::ProjectionAccess::busy);
    EXPECT_FALSE(called);
    EXPECT_EQ(f.cache->tryWithCurrentProjection(marker, [&] { called = true; }), Cache::ProjectionAccess::busy);
    EXPECT_FALSE(called);

    std::thread waiter([&] {
        f.await(f.cache->waitForProjectionAccess());
        waitReturned = true;
    });
    // Checks that the waiter stays blocked for the whole 100 milliseconds, not merely at one
    // moment.
    EXPECT_TRUE(
        norvalis::support::testing::holds_for([&] { return !waitReturned.load(); }, std::chrono::milliseconds(100)));
    // Must come before the joins: the holder leaves its callback only after this, and the waiter
    // returns only after the holder.
    release.set_value();
    holder.join();
    waiter.join();
    EXPECT_TRUE(waitReturned.load());
}

TEST(PrewarmedAuthScope, EntryPointsRunOnTheQueueHandedIn) {
    // The queue's pool and the callers' executor are stepped by hand: nothing
    // of the cache runs on a thread of its own.
    testing::ManualExecutor pool;
    testing::ManualExecutor callers;
    const runtime::SerialQueue queue("control-account-snapshot", runtime::SerialQueue::Kind::blocking, pool.executor());
    std::vector<bool> waitsOnTheQueue;
    // The hook notes whether it was called on the queue, so the list shows both how often it ran
    // and where.
    auto cache = Cache::create(
        nullptr, [&] { waitsOnTheQueue.push_back(queue.isCurrent()); }, [] { return std::uint64_t{0}; }, queue);

    auto access = runtime::spawn(callers.executor(), cache->waitForProjectionAccess());
    // Started behind the projection wait, which is what makes this snapshot join the queue. By
    // itself, with the lock free, it would finish without the pool, as the next test shows; keep
    // the order.
    auto snapshot = runtime::spawn(callers.executor(), cache->snapshot());
    auto marker = runtime::spawn(callers.executor(), cache->projectionMarker(std::nullopt));
    // Stepping the callers takes the three entries as far as the queue and no further, since the
    // pool has not run.
    callers.runUntilIdle();
    EXPECT_TRUE(waitsOnTheQueue.empty());
    EXPECT_FALSE(access.isFinished() || snapshot.isFinished() || marker.isFinished());

    pool.runUntilIdle();
    EXPECT_EQ(waitsOnTheQueue, (std::vector<bool>{true, true}));
    // The pool has done the queued work, but the coroutines resume on the callers' executor, so it
    // must be stepped once more before they finish.
    callers.runUntilIdle();
    EXPECT_TRUE(access.isFinished() && snapshot.isFinished() && marker.isFinished());
}

TEST(PrewarmedAuthScope, SnapshotJoinsTheQueueOnlyBehindOtherEntriesOrAHeldLock) {
    // Both executors are stepped by hand: what a snapshot needs of the
    // queue's pool shows as work left there.
    testing::ManualExecutor pool;
    testing::ManualExecutor callers;
    const runtime::SerialQueue queue("control-account-snapshot", runtime::SerialQueue::Kind::blocking, pool.executor());
    TestAccountAuthority authority;
    auto cache = Cache::create(
        authority.authority, nullptr, [] { return std::uint64_t{0}; }, queue);
    authority.signIn('a');
    using Read = std::optional<std::optional<account_contract::VelmoraAuthScopeFingerprint>>;
    // The coroutine goes on using the lambda's capture and the target reference after it suspends,
    // so read and the variable passed in must both live until it has finished.
    auto read = [&cache](Read& into) -> runtime::Async<void> { into = co_await cache->snapshot(); };

    // Behind a synchronization still on the queue: it waits for it and
    // reads what it proved.
    auto synchronizing = runtime::spawn(callers.executor(), cache->synchronizeHostedAccount());
    Read behind;
    runtime::spawnDetached(callers.executor(), read(behind));
    callers.runUntilIdle();
    EXPECT_FALSE(behind.has_value());
    pool.runUntilIdle();
    callers.runUntilIdle();
    EXPECT_TRUE(synchronizing.isFinished());
    EXPECT_EQ(behind, Read(scopeOf('a')));

    // Nothing queued and the lock free: read at once, the pool untouched.
    Read alone;
    runtime::spawnDetached(callers.executor(), read(alone));
    callers.runUntilIdle();
    EXPECT_EQ(alone, Read(scopeOf('a')));
    // Running the pool finds no work at all, which shows that the snapshot left nothing behind on
    // the queue.
    EXPECT_EQ(pool.runUntilIdle(), 0u);

    // The lock held by another thread: the caller does not wait for it, the
    // queue does.
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        cache->withLock([&](Cache::Locked&) {
            locked.set_value();
            release.get_future().wait();
            return 0;
        });
    });
    locked.get_future().wait();
    Read held;
    runtime::spawnDetached(callers.executor(), read(held));
    // This runs on the test's own thread. If the snapshot waited for the lock here, the call would
    // never return, because the release comes after it.
    callers.runUntilIdle();
    EXPECT_FALSE(held.has_value());
    // Release and join come before the pool is stepped: the pool also runs on this thread, and its
    // queued read needs the lock the holder still has. The other order would block for good.
    release.set_value();
    holder.join();
    pool.runUntilIdle();
    callers.runUntilIdle();
    EXPECT_EQ(held, Read(scopeOf('a')));
}

}  // namespace
}  // namespace norvalis::app::core_bridge
