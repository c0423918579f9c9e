/*
 * Drives the scope probe flight step by step: a manual executor runs work when told to, and a
 * scripted probe parks until the test answers it, so a test fixes the order in which callers
 * arrive, probes answer and cancels land. The flight gives a caller an optional result, and the
 * rig wraps that in a second optional: an empty outer value means still waiting, an empty inner
 * one means let go without a result. Later tests check the waiters alone, then time conversion,
 * phase words and how far a bound shutdown id reaches.
 */
#include "norvalis/app/settings/note_detail_scope_probe.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::settings {

using support::rawValue;

namespace {

using Flight = VelmoraNorvalisNoteDetailScopeProbeFlight;
using Result = VelmoraNorvalisNoteDetailScopeProbeResult;
using Key = VelmoraNorvalisNoteDetailScopeProbeKey;
using Answer = std::optional<Result>;

Result scopeResult(std::string fingerprint) { return Result{Result::scope{std::move(fingerprint)}}; }

// The probes the flight has started, each waiting until the test answers it.
struct ProbeScript {
    // Kept in start order, so index 0 is the first probe started; the size tells the tests how
    // many probes were launched.
    std::vector<runtime::OneShot<Result>> started;
};

// The copy pushed into the script and the local one share their state, so resuming the script's
// copy wakes this coroutine. It is pushed before the wait, otherwise the test would have nothing
// to resume.
runtime::Async<Result> scriptedProbe(std::shared_ptr<ProbeScript> script) {
    runtime::OneShot<Result> answer;
    script->started.push_back(answer);
    co_return co_await answer.value();
}

runtime::Async<Answer> askFlight(std::shared_ptr<Flight> flight, Key key) {
    co_return co_await flight->probe(std::move(key));
}

runtime::Async<void> cancelFlight(std::shared_ptr<Flight> flight) { co_await flight->cancelAll(); }

// Members are destroyed in reverse order, so the flight goes before the executor it was built on.
// The script must be set before the flight, whose probe factory captures it.
struct FlightRig {
    testing::ManualExecutor executor;
    std::shared_ptr<ProbeScript> script = std::make_shared<ProbeScript>();
    std::shared_ptr<Flight> flight =
        std::make_shared<Flight>(executor.executor(), [script = script] { return scriptedProbe(script); });

    // Every probe still waiting ends, so that no suspended probe keeps its
    // script alive past the test.
    ~FlightRig() {
        // Probes that a test has already answered are resumed here once more, so this loop relies
        // on a OneShot tolerating a second resume. The run after it lets the woken coroutines
        // finish while the executor still exists.
        for (auto& probe : script->started) probe.resume(Result{Result::indeterminate{}});
        executor.runUntilIdle();
    }

    // Running to idle before returning means the caller has already joined or started a flight, so
    // the order of ask calls is the order of arrival.
    runtime::Task<Answer> ask(const Key& key) {
        auto task = runtime::spawn(executor.executor(), askFlight(flight, key));
        executor.runUntilIdle();
        return task;
    }
    void answer(std::size_t probe, Result result) {
        script->started.at(probe).resume(std::move(result));
        executor.runUntilIdle();
    }
    void cancelAll() {
        runtime::spawn(executor.executor(), cancelFlight(flight));
        executor.runUntilIdle();
    }
    // The caller's answer once it has one.
    std::optional<Answer> answerOf(const runtime::Task<Answer>& task) {
        executor.runUntilIdle();
        // An unfinished task must not be awaited here: the storing coroutine would stay suspended
        // with a pointer to the local out, which is gone once this method returns.
        if (!task.isFinished()) return std::nullopt;
        std::optional<Answer> out;
        runtime::spawn(executor.executor(), store(task, &out));
        executor.runUntilIdle();
        return out;
    }
    static runtime::Async<void> store(runtime::Task<Answer> task, std::optional<Answer>* out) {
        *out = co_await task.value();
    }
};

// The two keys differ in the second field alone, which is enough to make keyB replace a flight for
// keyA.
const Key keyA{1, 1, "v1:a", "e.1"};
const Key keyB{1, 2, "v1:a", "e.1"};

TEST(NoteDetailScopeProbeFlight, EqualKeysShareOneProbe) {
    FlightRig rig;
    auto first = rig.ask(keyA);
    auto second = rig.ask(Key{keyA});
    ASSERT_EQ(rig.script->started.size(), 1u);
    EXPECT_EQ(rig.answerOf(first), std::nullopt);
    rig.answer(0, scopeResult("v1:a"));
    EXPECT_EQ(rig.answerOf(first), std::optional<Answer>(scopeResult("v1:a")));
    EXPECT_EQ(rig.answerOf(second), std::optional<Answer>(scopeResult("v1:a")));

    // A finished flight is gone: the same key probes again.
    auto third = rig.ask(keyA);
    EXPECT_EQ(rig.script->started.size(), 2u);
    rig.answer(1, Result{Result::signedOut{}});
    EXPECT_EQ(rig.answerOf(third), std::optional<Answer>(Result{Result::signedOut{}}));
}

runtime::Async<Result> answeringProbe() { co_return scopeResult("v1:now"); }

// A probe that answers without ever suspending completes its flight while the
// flight is being started; the caller still gets the answer.
TEST(NoteDetailScopeProbeFlight, AProbeThatAnswersAtOnceResolvesItsCaller) {
    testing::ManualExecutor executor;
    auto flight = std::make_shared<Flight>(executor.executor(), [] { return answeringProbe(); });
    auto task = runtime::spawn(executor.executor(), askFlight(flight, keyA));
    executor.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    std::optional<Answer> out;
    runtime::spawn(executor.executor(), FlightRig::store(task, &out));
    executor.runUntilIdle();
    EXPECT_EQ(out, std::optional<Answer>(scopeResult("v1:now")));
}

TEST(NoteDetailScopeProbeFlight, EveryKeyFieldTellsFlightsApart) {
    // Each entry changes one field of keyA, so an equality or hash that left out a field would
    // fail for one of the four.
    const Key others[] = {{2, 1, "v1:a", "e.1"}, {1, 2, "v1:a", "e.1"}, {1, 1, "v1:b", "e.1"}, {1, 1, "v1:a", "e.2"}};
    for (const auto& other : others) {
        FlightRig rig;
        auto first = rig.ask(keyA);
        auto second = rig.ask(other);
        EXPECT_EQ(rig.script->started.size(), 2u) << other.lifecycleGeneration << other.scopeRevision;
        // The second key has pushed out the first, whose caller ends with an empty answer though
        // its probe was never answered.
        EXPECT_EQ(rig.answerOf(first), std::optional<Answer>(Answer{}));
        // Hashes of unequal keys may collide in general; these fixed keys are expected not to,
        // which checks that each field feeds the hash.
        EXPECT_NE(VelmoraNorvalisNoteDetailScopeProbeKeyHash{}(keyA),
                  VelmoraNorvalisNoteDetailScopeProbeKeyHash{}(other));
        rig.answer(1, Result{Result::indeterminate{}});
        EXPECT_EQ(rig.answerOf(second), std::optional<Answer>(Result{Result::indeterminate{}}));
    }
}

TEST(NoteDetailScopeProbeFlight, ANewKeySupersedesAndTheLateResultChangesNothing) {
    FlightRig rig;
    auto old1 = rig.ask(keyA);
    auto old2 = rig.ask(keyA);
    auto fresh = rig.ask(keyB);
    ASSERT_EQ(rig.script->started.size(), 2u);
    EXPECT_EQ(rig.answerOf(old1), std::optional<Answer>(Answer{}));
    EXPECT_EQ(rig.answerOf(old2), std::optional<Answer>(Answer{}));

    // The superseded probe still finishes; its result reaches nobody.
    rig.answer(0, scopeResult("v1:old"));
    EXPECT_EQ(rig.answerOf(fresh), std::nullopt);
    rig.answer(1, scopeResult("v1:new"));
    EXPECT_EQ(rig.answerOf(fresh), std::optional<Answer>(scopeResult("v1:new")));
}

TEST(NoteDetailScopeProbeFlight, ACancelledCallerGetsNoneAtOnceAndOthersKeepWaiting) {
    FlightRig rig;
    auto cancelled = rig.ask(keyA);
    auto waiting = rig.ask(keyA);
    // The cancel is for one caller and not for the shared probe, which is why answering probe 0
    // still serves the other.
    cancelled.cancel();
    EXPECT_EQ(rig.answerOf(cancelled), std::optional<Answer>(Answer{}));
    EXPECT_EQ(rig.answerOf(waiting), std::nullopt);
    rig.answer(0, scopeResult("v1:a"));
    EXPECT_EQ(rig.answerOf(waiting), std::optional<Answer>(scopeResult("v1:a")));
}

TEST(NoteDetailScopeProbeFlight, ACallerCancelledBeforeArrivingStartsNoProbe) {
    FlightRig rig;
    // Spawned directly because ask would run the executor, and the caller would reach the flight
    // before the cancel. Here the first run happens inside answerOf.
    auto task = runtime::spawn(rig.executor.executor(), askFlight(rig.flight, keyA));
    task.cancel();
    EXPECT_EQ(rig.answerOf(task), std::optional<Answer>(Answer{}));
    EXPECT_TRUE(rig.script->started.empty());
}

TEST(NoteDetailScopeProbeFlight, CancelAllEndsTheRunningFlight) {
    FlightRig rig;
    rig.cancelAll();  // nothing running: nothing happens
    EXPECT_TRUE(rig.script->started.empty());

    auto first = rig.ask(keyA);
    auto second = rig.ask(keyA);
    rig.cancelAll();
    EXPECT_EQ(rig.answerOf(first), std::optional<Answer>(Answer{}));
    EXPECT_EQ(rig.answerOf(second), std::optional<Answer>(Answer{}));

    // A new caller with the same key starts over; the cancelled probe's late
    // result is ignored.
    auto later = rig.ask(keyA);
    ASSERT_EQ(rig.script->started.size(), 2u);
    rig.answer(0, scopeResult("v1:stale"));
    EXPECT_EQ(rig.answerOf(later), std::nullopt);
    rig.answer(1, scopeResult("v1:a"));
    EXPECT_EQ(rig.answerOf(later), std::optional<Answer>(scopeResult("v1:a")));
}

runtime::Async<void> awaitWaiter(std::shared_ptr<VelmoraNorvalisNoteDetailScopeProbeWaiter> waiter,
                                 std::optional<Answer>* out) {
    *out = co_await waiter->value();
}

runtime::Async<void> awaitCompletion(std::shared_ptr<VelmoraNorvalisTaskCompletionWaiter> waiter,
                                     std::optional<bool>* out) {
    *out = co_await waiter->value();
}

TEST(NoteDetailScopeProbeWaiters, FirstResolutionWins) {
    testing::ManualExecutor executor;
    // Resolved while a caller waits, then again.
    auto waiter = std::make_shared<VelmoraNorvalisNoteDetailScopeProbeWaiter>();
    std::optional<Answer> seen;
    runtime::spawn(executor.executor(), awaitWaiter(waiter, &seen));
    executor.runUntilIdle();
    EXPECT_FALSE(waiter->isResolved());
    EXPECT_EQ(seen, std::nullopt);
    // Both calls come before the executor runs again, so a second resolve that replaced the first
    // value could show up in seen.
    waiter->resolve(scopeResult("v1:a"));
    waiter->resolve(std::nullopt);
    executor.runUntilIdle();
    EXPECT_TRUE(waiter->isResolved());
    EXPECT_EQ(seen, std::optional<Answer>(scopeResult("v1:a")));

    // Resolved before anyone waits: the value is there at once.
    auto early = std::make_shared<VelmoraNorvalisNoteDetailScopeProbeWaiter>();
    // The empty answer comes first this time: it counts as a resolution, and a real result cannot
    // replace it.
    early->resolve(std::nullopt);
    early->resolve(scopeResult("v1:late"));
    std::optional<Answer> earlySeen;
    runtime::spawn(executor.executor(), awaitWaiter(early, &earlySeen));
    executor.runUntilIdle();
    EXPECT_EQ(earlySeen, std::optional<Answer>(Answer{}));

    // Both orders are tried, since a waiter that let true override false would pass with true
    // first.
    for (const bool first : {true, false}) {
        auto completion = std::make_shared<VelmoraNorvalisTaskCompletionWaiter>();
        std::optional<bool> completed;
        runtime::spawn(executor.executor(), awaitCompletion(completion, &completed));
        executor.runUntilIdle();
        EXPECT_EQ(completed, std::nullopt);
        completion->resolve(first);
        completion->resolve(!first);
        executor.runUntilIdle();
        EXPECT_EQ(completed, first);
    }
}

TEST(NoteDetailScopeProbeSupport, UnixMillisDropTheFractionAndRefuseWhatCannotBeHeld) {
    struct Case {
        double seconds;
        std::int64_t expected;
    };
    // Milliseconds are cut, not rounded: 1.0009 s is 1000.9 ms and gives 1000. Doubles above 2^53
    // are 2 apart here, so 9223372036854775.0 is stored as 9223372036854776; times 1000 that
    // rounds to 2^63, one more than an int64 can hold, and the result is 0. 9.2e15 still fits.
    // Negative, infinite and NaN inputs give 0 too.
    const Case cases[] = {
        {1.0009, 1000},
        {1777885200.1239, 1777885200123},
        {0.0, 0},
        {-0.5, 0},
        {-1e9, 0},
        {9223372036854775.0, 0},  // 2^63 ms and beyond
        {9.2e15, 9200000000000000000},
        {std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(unixMillisFromSeconds(c.seconds), c.expected) << c.seconds;
    // Today, give or take: after 2020 and before 2100.
    const auto now = currentUnixMillis();
    EXPECT_GT(now, 1577836800000);
    EXPECT_LT(now, 4102444800000);
}

TEST(NoteDetailScopeProbeSupport, PhaseWords) {
    using S = recording_contract::RecordingHeadlessSyncStatus;
    // idle, notImplemented and unknown share one word, so the phase cannot be turned back into a
    // status.
    const std::pair<S, std::string_view> sync[] = {
        {S::idle, "unavailable"},
        {S::disabled, "disabled"},
        {S::needsSignIn, "needs-sign-in"},
        {S::needsAttention, "needs-attention"},
        {S::notImplemented, "unavailable"},
        {S::syncing, "started"},
        {S::queued, "queued"},
        {S::completed, "completed"},
        {S::unknown, "unavailable"},
    };
    for (const auto& [status, word] : sync) EXPECT_EQ(headlessSyncPhase(status), word) << rawValue(status);
    using W = VelmoraNorvalisWidgetSnapshotState;
    const std::pair<W, std::string_view> widget[] = {
        {W::loading, "loading"},           {W::ready, "ready"}, {W::empty, "empty"},
        {W::needsSignIn, "needs-sign-in"}, {W::error, "error"},
    };
    for (const auto& [state, word] : widget) EXPECT_EQ(headlessWidgetPhase(state), word);
}

runtime::Async<std::optional<std::string>> readShutdownID() { co_return headlessShutdownTaskID.get(); }

// Reads the id in three places: in the bound coroutine itself, in a spawned task and in a detached
// one. The out pointers must stay valid until the executor has run it all.
runtime::Async<void> readInsideBinding(runtime::asio::any_io_executor where, std::optional<std::string>* inside,
                                       std::optional<std::string>* spawned, std::optional<std::string>* detached) {
    *inside = headlessShutdownTaskID.get();
    *spawned = co_await runtime::spawn(where, readShutdownID()).value();
    *detached = co_await runtime::spawnDetached(where, readShutdownID()).value();
}

runtime::Async<void> bindShutdownID(runtime::asio::any_io_executor where, std::optional<std::string>* inside,
                                    std::optional<std::string>* spawned, std::optional<std::string>* detached,
                                    std::optional<std::string>* after) {
    // The binding lasts for the awaited coroutine; the read after it shows that the earlier,
    // unbound value is back.
    co_await headlessShutdownTaskID.withValue(std::optional<std::string>("OWNER-1"),
                                              readInsideBinding(where, inside, spawned, detached));
    *after = headlessShutdownTaskID.get();
}

TEST(NoteDetailScopeProbeSupport, ShutdownTaskIDIsBoundOnlyInsideTheShutdownWork) {
    testing::ManualExecutor executor;
    // after starts with text so that finding it empty proves the last read took place. That read
    // follows the detached one, so the empty detached value is a real reading too.
    std::optional<std::string> inside, spawned, detached, after{"unset"};
    EXPECT_EQ(headlessShutdownTaskID.get(), std::nullopt);
    runtime::spawn(executor.executor(), bindShutdownID(executor.executor(), &inside, &spawned, &detached, &after));
    executor.runUntilIdle();
    EXPECT_EQ(inside, "OWNER-1");
    EXPECT_EQ(spawned, "OWNER-1");
    EXPECT_EQ(detached, std::nullopt);
    EXPECT_EQ(after, std::nullopt);
}

}  // namespace
}  // namespace norvalis::app::settings
