/*
 * Exercises the engine's coordination pieces in isolation: completion signals and the bounded wait
 * over them, the callback tracker, the chunk handoff and the one-way tokens. The fixture tests run
 * on one thread: a coroutine is launched on the manual executor, runUntilIdle takes it to its next
 * suspension, and advancing the virtual clock releases sleepers that need another run to continue.
 * Results arrive through a shared optional slot that stays empty until the coroutine has ended.
 * Two tests use real threads instead and check totals or order after joining them.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/recording_capture_sources.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace {

namespace app = norvalis::app;
namespace rt = norvalis::app::runtime;
namespace nt = norvalis::app::testing;
using norvalis::app::recording_engine::engine_test::launch;
using norvalis::app::recording_engine::engine_test::launchTask;
using Signal = app::recording_engine::DefaultRecordingEngineCompletionSignal;
using Tracker = app::recording_engine::DefaultRecordingEngineCallbackTracker;
using GenerationToken = app::recording_engine::DefaultRecordingEngineGenerationToken;
using Handoff = app::recording_engine::CaptureChunkHandoff;

using namespace std::chrono_literals;

class CoordinationTest : public ::testing::Test {
protected:
    // Returns the slot without driving the executor, so a caller must run the executor before it
    // reads an answer. The time-out is in nanoseconds: 1'000'000 is 1 ms on the virtual clock.
    std::shared_ptr<std::optional<bool>> waitFor(std::vector<std::shared_ptr<Signal>> signals,
                                                 std::uint64_t timeoutNs) {
        return launch(executor, app::recording_engine::waitForCompletionSignals(std::move(signals), timeoutNs,
                                                                                executor.executor(), clock));
    }

    nt::ManualExecutor executor;
    std::shared_ptr<nt::VirtualClock> clock = std::make_shared<nt::VirtualClock>();
};

// Finishes `signal` after sleeping `delay` on `clock`.
rt::Async<void> finishSignalLater(std::shared_ptr<nt::VirtualClock> clock, std::shared_ptr<Signal> signal,
                                  std::chrono::nanoseconds delay) {
    co_await clock->sleepFor(delay);
    signal->finish();
}

TEST_F(CoordinationTest, ACompletionSignalWakesItsWaitersOnceAndLetsCancelledOnesGo) {
    auto signal = std::make_shared<Signal>();
    auto first = launch(executor, signal->wait());
    // launchTask also hands back the task, so this waiter can be cancelled alone while the first
    // one stays registered.
    auto [cancelled, second] = launchTask(executor, signal->wait());
    executor.runUntilIdle();
    EXPECT_EQ(signal->waiterCount(), 2u);

    cancelled.cancel();
    executor.runUntilIdle();
    // A cancelled wait still ends with a value, false, which tells it apart from a wait that is
    // merely unfinished and has an empty slot.
    EXPECT_EQ(*second, std::optional<bool>(false));
    EXPECT_EQ(signal->waiterCount(), 1u) << "the cancelled waiter left the signal";
    EXPECT_FALSE(first->has_value());

    signal->finish();
    // Finishing twice must be harmless, since several paths may report the same completion; the
    // waiter still gets one answer.
    signal->finish();
    executor.runUntilIdle();
    EXPECT_EQ(*first, std::optional<bool>(true));
    EXPECT_TRUE(signal->isFinished());

    // A wait begun after the finish needs no further finish call: the signal stays finished and
    // answers at once.
    auto late = launch(executor, signal->wait());
    executor.runUntilIdle();
    EXPECT_EQ(*late, std::optional<bool>(true));
}

TEST_F(CoordinationTest, OnlyFinishedSignalsAnswerAtOnceWithoutATask) {
    auto done = std::make_shared<Signal>();
    done->finish();
    auto answer = waitFor({done, done}, 1'000'000);
    // Step by step: no sleeping task is ever registered on the clock.
    while (executor.runOne()) EXPECT_EQ(clock->sleeperCount(), 0u);
    EXPECT_EQ(*answer, std::optional<bool>(true));
}

TEST_F(CoordinationTest, TheBoundedWaitAnswersWhatHoldsWhenItResumes) {
    struct Case {
        const char* name;
        std::optional<std::chrono::nanoseconds> finishAfter;  // none: never
        bool expected;
    };
    const std::vector<Case> cases{
        {"finished before the time-out", 400us, true},
        {"still unfinished at the re-check", std::nullopt, false},
        // The finishing sleeper is released right after the time-out's own,
        // so the race is decided as timed out but the re-check sees it done.
        {"finished between the time-out and the re-check", 1ms, true},
    };
    // The 1 ms time-out is crossed in two advances of 500 us. A finish at 400 us falls in the
    // first, so the answer is there before the time-out. A finish at 1 ms falls due in the second,
    // at the same instant as the time-out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pending = std::make_shared<Signal>();
        auto done = std::make_shared<Signal>();
        done->finish();
        auto answer = waitFor({done, pending}, 1'000'000);
        // Runs the wait up to its sleep first, so that its time-out sleeper is registered before
        // the finishing one. The case with equal deadlines depends on this order.
        executor.runUntilIdle();
        if (c.finishAfter) rt::spawnDetached(executor.executor(), finishSignalLater(clock, pending, *c.finishAfter));
        executor.runUntilIdle();
        clock->advance(500us);
        executor.runUntilIdle();
        if (c.finishAfter && *c.finishAfter < 500us) {
            EXPECT_EQ(*answer, std::optional<bool>(true)) << "answered before the time-out";
        }
        clock->advance(500us);
        executor.runUntilIdle();
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ(**answer, c.expected);
        EXPECT_EQ(pending->waiterCount(), 0u) << "the losing side was cancelled";
        EXPECT_EQ(clock->sleeperCount(), 0u);
    }
}

// Appends `label` when it starts and again when it ends, sleeping between.
rt::Async<void> trackedOperation(std::shared_ptr<nt::VirtualClock> clock, std::shared_ptr<std::vector<std::string>> log,
                                 std::string label) {
    log->push_back(label + " begins");
    co_await clock->sleepFor(1ms);
    log->push_back(label + " ends");
}

TEST_F(CoordinationTest, TheTrackerRunsAdmittedCallbacksOneAtATimeInOrder) {
    auto tracker = std::make_shared<Tracker>(executor.executor());
    auto log = std::make_shared<std::vector<std::string>>();
    auto vclock = clock;
    for (const char* label : {"a", "b", "c"}) {
        // The lambda is not a coroutine itself: it calls one that takes its arguments by value, so
        // the clock, log and label live in the coroutine's frame and do not depend on the lambda
        // staying alive across the sleep.
        tracker->admit([vclock, log, name = std::string(label)] { return trackedOperation(vclock, log, name); });
    }
    // Nothing has run yet, so these counts show that admission is counted in the admit call itself
    // and not when an operation begins.
    EXPECT_EQ(tracker->snapshot().pendingOperations, 3);
    EXPECT_EQ(tracker->snapshot().admissionRevision, 3u);
    auto drained = launch(executor, tracker->waitForCurrentOperations());
    // Each round starts one operation, which sleeps 1 ms, and then wakes it. If operations
    // overlapped, the log would open with "a begins", "b begins". The run after the loop lets "c"
    // write its end.
    for (int step = 0; step < 3; ++step) {
        executor.runUntilIdle();
        clock->advance(1ms);
    }
    executor.runUntilIdle();
    EXPECT_EQ(*log, (std::vector<std::string>{"a begins", "a ends", "b begins", "b ends", "c begins", "c ends"}));
    EXPECT_TRUE(drained->has_value());
    EXPECT_TRUE(tracker->isQuiescent(3));

    tracker->stopAccepting();
    tracker->admit([vclock, log] { return trackedOperation(vclock, log, "late"); });
    executor.runUntilIdle();
    EXPECT_EQ(log->size(), 6u) << "nothing is admitted after stopAccepting";
    EXPECT_EQ(tracker->snapshot().admissionRevision, 3u);
    EXPECT_EQ(tracker->snapshot().pendingOperations, 0);
    EXPECT_FALSE(tracker->isQuiescent(3)) << "a tracker that stopped accepting is never quiet";
}

// Between callbacks the tracker's one task waits for the next: it runs what
// comes later, never keeps a tracker alive that everyone else let go of, and
// ends with it; a failing operation is its own.
rt::Async<void> failingOperation() {
    // The co_return after the throw makes this a coroutine, so the exception arises when the body
    // runs and not in the call that creates the operation.
    throw std::runtime_error("an operation failed");
    co_return;
}

TEST_F(CoordinationTest, TheTrackersTaskWaitsBetweenCallbacksAndEndsWithTheTracker) {
    auto tracker = std::make_shared<Tracker>(executor.executor());
    auto log = std::make_shared<std::vector<std::string>>();
    auto vclock = clock;
    // The failing operation goes first, so the second one shows that the queue moves on. Both
    // count as completed, hence the quiescence check with 2.
    tracker->admit([] { return failingOperation(); });
    tracker->admit([vclock, log] { return trackedOperation(vclock, log, "a"); });
    executor.runUntilIdle();
    clock->advance(1ms);
    executor.runUntilIdle();
    EXPECT_EQ(*log, (std::vector<std::string>{"a begins", "a ends"})) << "the failure ended only its operation";
    EXPECT_TRUE(tracker->isQuiescent(2));

    tracker->admit([vclock, log] { return trackedOperation(vclock, log, "later"); });
    executor.runUntilIdle();
    clock->advance(1ms);
    executor.runUntilIdle();
    EXPECT_EQ(log->back(), "later ends");

    // The test holds the last strong reference, so expiry right after the reset shows that the
    // suspended task owns none.
    const std::weak_ptr<Tracker> weak = tracker;
    tracker.reset();
    EXPECT_TRUE(weak.expired()) << "the waiting task holds the tracker weakly";
    executor.runUntilIdle();
    EXPECT_FALSE(executor.runOne()) << "the task ended with the tracker";
}

// Counts without a lock: the tracker's serial order is what keeps it safe.
rt::Async<void> countAdmitted(std::shared_ptr<int> count) {
    *count += 1;
    co_return;
}

TEST(CoordinationThreadsTest, CallbacksAdmittedFromManyThreadsRunOneAtATime) {
    rt::Runtime runtime;
    auto tracker = std::make_shared<Tracker>(runtime.actors());
    auto count = std::make_shared<int>(0);
    auto signal = std::make_shared<Signal>();
    std::vector<std::thread> sources;
    sources.reserve(4);
    for (int thread = 0; thread < 4; ++thread) {
        sources.emplace_back([tracker, count] {
            // Four threads admit 100 callbacks each, 400 in all. The counter is a plain int, so
            // overlapping callbacks could lose increments and leave the total short.
            for (int chunk = 0; chunk < 100; ++chunk) tracker->admit([count] { return countAdmitted(count); });
        });
    }
    std::thread finisher([signal] { signal->finish(); });
    for (auto& source : sources) source.join();
    // The sources are joined first, so all 400 admissions have been made before the drain wait
    // begins.
    norvalis::app::testing::blockOn(runtime.actors(), tracker->waitForCurrentOperations());
    EXPECT_EQ(*count, 400);
    EXPECT_TRUE(tracker->isQuiescent(400));
    // The finisher thread may finish the signal before or during this wait; both must give true.
    // The virtual clock is never advanced, so the 5 s time-out cannot be what ends the wait.
    EXPECT_TRUE(norvalis::app::testing::blockOn(
        runtime.actors(), app::recording_engine::waitForCompletionSignals({signal}, 5'000'000'000, runtime.actors(),
                                                                          std::make_shared<nt::VirtualClock>())));
    finisher.join();
}

// A microphone chunk waits in the handoff for the next chunk of either
// source, and at most one waits.
TEST(CaptureChunkHandoffTest, AMicrophoneChunkWaitsForTheNextChunkOfEitherSource) {
    struct Case {
        const char* name;
        // "m<n>": microphone chunk n handed; "s": a system-audio chunk comes;
        // "f": the microphone stopped.
        std::vector<std::string> steps;
        // What was delivered after each step.
        std::vector<std::string> delivered;
    };
    const std::vector<Case> cases{
        {"a system-audio chunk carries the waiting one", {"m1", "s", "s"}, {"", "1", "1"}},
        {"alone, the microphone delivers two at a time", {"m1", "m2", "m3", "m4"}, {"", "12", "12", "1234"}},
        {"a stop hands over the waiting one", {"m1", "f", "f"}, {"", "1", "1"}},
        {"nothing waits: a system-audio chunk delivers nothing",
         {"s", "m1", "s", "m2", "m3"},
         {"", "", "1", "1", "123"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handoff handoff;
        std::string delivered;
        // The expected text is cumulative. With m1, m2, m3, m4 the first chunk waits, the second
        // releases it and follows it ("12"), the third waits again and the fourth gives "1234".
        for (std::size_t step = 0; step < c.steps.size(); ++step) {
            const std::string& s = c.steps[step];
            if (s == "s") {
                handoff.carry();
            } else if (s == "f") {
                handoff.flush();
            } else {
                // The chunk number without its "m" is captured by value, because the closure may
                // run in a later step than the one that handed it over.
                handoff.hand([&delivered, chunk = s.substr(1)] { delivered += chunk; });
            }
            EXPECT_EQ(delivered, c.delivered[step]) << "after step " << step << " (" << s << ")";
        }
    }
}

TEST(CaptureChunkHandoffTest, ChunksHandedOnOneThreadAndCarriedOnAnotherKeepTheirOrder) {
    Handoff handoff;
    std::vector<int> delivered;  // Written under the handoff's lock only.
    std::thread carrier([&] {
        // Carries and hands interleave freely, and a carry that finds nothing waiting does
        // nothing, so the split between the two threads varies while the order must not.
        for (int chunk = 0; chunk < 2000; ++chunk) handoff.carry();
    });
    for (int chunk = 0; chunk < 2000; ++chunk) handoff.hand([&delivered, chunk] { delivered.push_back(chunk); });
    carrier.join();
    // The last chunk may still be waiting with no later hand or carry to release it; without the
    // flush the count could be 1999.
    handoff.flush();
    ASSERT_EQ(delivered.size(), 2000u);
    for (int chunk = 0; chunk < 2000; ++chunk) ASSERT_EQ(delivered[chunk], chunk);
}

TEST_F(CoordinationTest, TokensMoveOneWay) {
    GenerationToken exited;
    const app::audio::SystemAudioStreamExit exit{1, app::audio::SystemAudioFailureKind::authorizationOrDeviceAccess};
    EXPECT_EQ(exited.recordStartupSystemAudioExit(exit), GenerationToken::State::startup);
    EXPECT_EQ(exited.recordStartupSystemAudioExit({2, std::nullopt}), GenerationToken::State::startup);
    // Two exits were recorded during start-up, with codes 1 and 2. Activation returns the one with
    // code 1, so the caller learns why the start failed.
    EXPECT_EQ(exited.activate(), exit) << "the first exit is kept and the start never becomes active";
    EXPECT_FALSE(exited.isActive());

    GenerationToken clean;
    EXPECT_EQ(clean.activate(), std::nullopt);
    EXPECT_TRUE(clean.isActive());
    EXPECT_EQ(clean.recordStartupSystemAudioExit(exit), GenerationToken::State::active);
    EXPECT_EQ(clean.activate(), std::nullopt) << "an exit after start-up is not recorded";
    clean.setState(GenerationToken::State::invalid);
    // Invalid is final: the attempt to go back to startup is ignored, so work holding an old token
    // cannot revive it.
    clean.setState(GenerationToken::State::startup);
    EXPECT_EQ(clean.state(), GenerationToken::State::invalid);

    app::recording_engine::DefaultRecordingEngineSystemAudioInstanceToken instance;
    EXPECT_TRUE(instance.isValid());
    EXPECT_TRUE(instance.invalidate());
    EXPECT_FALSE(instance.invalidate()) << "only one caller sees it valid";
    EXPECT_FALSE(instance.isValid());
}

}  // namespace
