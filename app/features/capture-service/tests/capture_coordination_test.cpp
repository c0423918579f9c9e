// The capture service's coordination objects: the one-shot wait gate, the
// activity meter's coalescing drain (on a manual executor, so the test
// decides when the drain and a busy consumer get to run), the chunk level,
// the bootstrap phase and the consent clock on the real monotonic clock.

#include "norvalis/app/capture_service/capture_coordination.hpp"

#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::capture_service {
namespace {

using namespace std::chrono_literals;

// Builds raw audio the way the meter takes it: two bytes per sample, low byte first, whatever the
// byte order of the host. A chunk is thus twice as many bytes as samples, which the byte counts in
// the meter tests rely on.
std::vector<std::uint8_t> pcmChunk(std::vector<std::int16_t> samples) {
    std::vector<std::uint8_t> bytes;
    for (const std::int16_t sample : samples) {
        // The bit pattern is taken as unsigned first, so the shift below brings in zeros and no
        // copies of the sign. For -32768 raw is 0x8000 and the bytes are 00 80.
        const auto raw = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(raw & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(raw >> 8));
    }
    return bytes;
}

// 20 ms of one constant sample.
std::vector<std::uint8_t> steadyChunk(std::int16_t sample) { return pcmChunk(std::vector<std::int16_t>(480, sample)); }

// The answer goes into a shared optional, so a test can tell three states apart: still waiting
// (empty), resolved true and resolved false. The gate is a plain pointer and has to outlive the
// task.
runtime::Async<void> waitAndNote(NorvalisTransitionWaitGate* gate, std::shared_ptr<std::optional<bool>> seen) {
    const bool value = co_await gate->wait();
    *seen = value;
}

TEST(TransitionWaitGateTest, ResolvesOnceWhetherTheWaiterComesFirstOrLast) {
    testing::ManualExecutor executor;
    struct Case {
        const char* name;
        bool waitFirst;
        // Values given to resolve() in this order. The second is the opposite of the first, so a
        // gate that let a later call overwrite the answer would fail.
        std::vector<bool> resolutions;
        bool expected;
    };
    const Case cases[] = {
        {"waiter first", true, {true, false}, true},
        {"resolved first", false, {false, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NorvalisTransitionWaitGate gate;
        auto seen = std::make_shared<std::optional<bool>>();
        // The waiter has to be suspended before the first resolve, hence the idle run and the
        // check that nothing has been noted. Otherwise this case would test the same order as the
        // other one.
        if (c.waitFirst) {
            runtime::spawnDetached(executor.executor(), waitAndNote(&gate, seen));
            executor.runUntilIdle();
            EXPECT_EQ(*seen, std::nullopt);
        }
        for (const bool value : c.resolutions) gate.resolve(value);
        if (!c.waitFirst) runtime::spawnDetached(executor.executor(), waitAndNote(&gate, seen));
        executor.runUntilIdle();
        EXPECT_EQ(*seen, c.expected);
    }
}

runtime::Async<bool> waitTwice(NorvalisTransitionWaitGate* gate) {
    const bool first = co_await gate->wait();
    // The gate's lock is free by now: a second wait answers at once.
    const bool second = co_await gate->wait();
    // True needs both waits to answer true, so the second also shows that the gate keeps its
    // answer after handing it out.
    co_return first&& second;
}

TEST(TransitionWaitGateTest, AWaiterResumedFromAnotherThreadMayUseTheGateAgain) {
    runtime::Runtime runtime;
    NorvalisTransitionWaitGate gate;
    auto waiting = runtime::spawn(runtime.actors(), waitTwice(&gate));
    // Nothing orders this thread against the spawned task: the gate may be resolved before or
    // after the first wait begins, and both orders have to end in true.
    std::thread resolver([&gate] { gate.resolve(true); });
    resolver.join();
    EXPECT_TRUE(testing::blockOn(runtime.actors(), waiting.value()));
}

// One call to the consumer. An empty level means that no reading of that kind came in since the
// previous call, which differs from a level of zero.
struct MeterCall {
    std::int64_t submittedAudioBytes;
    std::optional<double> activityLevel;
    std::optional<double> systemAudioLevel;
};

// A consumer that notes every call; while `busy` holds an unresumed
// one-shot, the call in progress waits for it.
struct RecordingConsumer {
    std::vector<MeterCall> calls;
    std::optional<runtime::OneShot<bool>> busy;

    CaptureActivityMeter::Consumer consumer() {
        // The callback captures the recorder by address, so the tests declare the recorder before
        // the meter and it outlives the meter.
        return [this](std::int64_t bytes, std::optional<double> level, std::optional<double> system) {
            return consume(this, bytes, level, system);
        };
    }

    // The recorder is passed as a parameter and so lives in the coroutine's own frame. If the
    // lambda above were itself the coroutine, its captured pointer would be read through the
    // lambda object after each suspension.
    static runtime::Async<void> consume(RecordingConsumer* self, std::int64_t bytes, std::optional<double> level,
                                        std::optional<double> system) {
        // Noted before the wait, so a test can see that a call has begun while it is still held
        // up.
        self->calls.push_back({bytes, level, system});
        if (self->busy) {
            // A copy held by this frame lets the test clear `busy` while the call is suspended
            // here.
            auto gate = *self->busy;
            co_await gate.value();
        }
    }
};

TEST(CaptureActivityMeterTest, ChunksDuringABusyConsumerCoalesceIntoOneCall) {
    testing::ManualExecutor executor;
    RecordingConsumer recorder;
    recorder.busy.emplace();
    auto meter = CaptureActivityMeter::make(executor.executor(), recorder.consumer());

    // 480 samples of two bytes make 960 bytes, and the root mean square of a constant signal is
    // its own size, so the level is 100 / 32767.
    meter->submitChunk(steadyChunk(100));
    executor.runUntilIdle();
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].submittedAudioBytes, 960);
    EXPECT_NEAR(*recorder.calls[0].activityLevel, 100.0 / 32767, 1e-9);
    EXPECT_EQ(recorder.calls[0].systemAudioLevel, std::nullopt);

    // Ten chunks arrive while the first call is still held. They have to be merged, neither queued
    // as ten calls nor handed to a second drain.
    for (int i = 1; i <= 10; ++i) meter->submitChunk(steadyChunk(static_cast<std::int16_t>(1000 * i)));
    executor.runUntilIdle();
    EXPECT_EQ(recorder.calls.size(), 1u) << "a second drain ran beside the busy one";

    // The handle is copied out before `busy` is cleared, since it is needed to resume the held
    // call. Clearing it keeps the following calls from waiting.
    auto release = *recorder.busy;
    recorder.busy.reset();
    release.resume(true);
    executor.runUntilIdle();
    ASSERT_EQ(recorder.calls.size(), 2u);
    // The byte count is a running total: 960 from the first chunk and 9600 from the ten make
    // 10560. Neither the first call nor merging resets it.
    EXPECT_EQ(recorder.calls[1].submittedAudioBytes, 11 * 960);
    // 10000 is both the last and the loudest of the ten levels, so this check holds for either way
    // of merging.
    EXPECT_NEAR(*recorder.calls[1].activityLevel, 10000.0 / 32767, 1e-9);
    EXPECT_EQ(meter->submittedAudioBytes(), 11 * 960);

    // Nothing is pending; the next reading is drained all the same.
    meter->submitSystemAudioLevel(0.25);
    executor.runUntilIdle();
    ASSERT_EQ(recorder.calls.size(), 3u);
    // The chunk level was used up by the previous call and is not repeated, while the byte total
    // is sent again unchanged.
    EXPECT_EQ(recorder.calls[2].activityLevel, std::nullopt);
    EXPECT_EQ(recorder.calls[2].systemAudioLevel, 0.25);
    EXPECT_EQ(recorder.calls[2].submittedAudioBytes, 11 * 960);
}

TEST(CaptureActivityMeterTest, SystemAudioLevelsAreClampedAndNonFiniteOnesDropped) {
    struct Case {
        double level;
        std::optional<double> delivered;
    };
    // Finite readings are pulled into 0 to 1, so 1.7 arrives as 1.0. Infinity is dropped and not
    // treated as a very loud 1.0.
    const Case cases[] = {
        {1.7, 1.0},
        {-0.2, 0.0},
        {0.5, 0.5},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        testing::ManualExecutor executor;
        RecordingConsumer recorder;
        auto meter = CaptureActivityMeter::make(executor.executor(), recorder.consumer());
        meter->submitSystemAudioLevel(c.level);
        executor.runUntilIdle();
        // A dropped reading causes no call at all, not a call with an empty level.
        if (!c.delivered) {
            EXPECT_TRUE(recorder.calls.empty());
            continue;
        }
        ASSERT_EQ(recorder.calls.size(), 1u);
        EXPECT_EQ(recorder.calls[0].systemAudioLevel, c.delivered);
        EXPECT_EQ(recorder.calls[0].activityLevel, std::nullopt);
        EXPECT_EQ(recorder.calls[0].submittedAudioBytes, 0);
    }
}

TEST(CaptureActivityMeterTest, AReleasedMeterStopsCallingItsConsumer) {
    testing::ManualExecutor executor;
    RecordingConsumer recorder;
    auto meter = CaptureActivityMeter::make(executor.executor(), recorder.consumer());
    meter->submitChunk(steadyChunk(5));
    // The last reference goes before the executor has run anything, so the submitted chunk is
    // still undelivered and has to stay so.
    meter.reset();
    executor.runUntilIdle();
    EXPECT_TRUE(recorder.calls.empty());
}

// Between readings the drain waits for the next; it ends with its meter.
TEST(CaptureActivityMeterTest, AMeterReleasedWhileItsDrainWaitsEndsTheDrain) {
    testing::ManualExecutor executor;
    RecordingConsumer recorder;
    auto meter = CaptureActivityMeter::make(executor.executor(), recorder.consumer());
    meter->submitChunk(steadyChunk(5));
    executor.runUntilIdle();
    ASSERT_EQ(recorder.calls.size(), 1u);
    // Being expired right after the reset proves that no other strong reference exists, the
    // suspended drain included. A strong one there would keep the meter alive for as long as the
    // drain waits.
    const std::weak_ptr<CaptureActivityMeter> weak = meter;
    meter.reset();
    EXPECT_TRUE(weak.expired()) << "the waiting drain holds the meter weakly";
    executor.runUntilIdle();
    EXPECT_FALSE(executor.runOne()) << "the drain ended with the meter";
}

TEST(CaptureActivityMeterTest, FirstCapturedAudioIsRecordedOnce) {
    testing::ManualExecutor executor;
    RecordingConsumer recorder;
    auto instant = std::chrono::system_clock::time_point(100s);
    // The clock reads `instant` by reference at each call. A second mark that overwrote the first
    // would therefore yield 105 s.
    auto meter = CaptureActivityMeter::make(executor.executor(), recorder.consumer(), [&instant] { return instant; });
    EXPECT_EQ(meter->firstCapturedAudioAt(), std::nullopt);
    meter->markFirstCapturedAudio();
    instant += 5s;
    meter->markFirstCapturedAudio();
    EXPECT_EQ(meter->firstCapturedAudioAt(), std::chrono::system_clock::time_point(100s));
}

TEST(CaptureChunkLevelTest, RootMeanSquareOfSixteenBitSamples) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> chunk;
        double level;
    };
    auto withOddByte = pcmChunk({16384, 16384});
    withOddByte.push_back(0x7f);
    // The level is the root mean square divided by 32767. For {16384, 0} the mean square is half
    // of 16384 squared, which gives about 0.3536. -32768 would come out just above 1, hence the
    // clamp. With no whole sample the level is 0, not a division by zero.
    const Case cases[] = {
        {"empty", {}, 0.0},
        {"one byte", {0x7f}, 0.0},
        {"full scale positive", pcmChunk({32767, 32767, 32767}), 1.0},
        {"full scale negative, clamped", pcmChunk({-32768, -32768}), 1.0},
        {"silence", pcmChunk({0, 0, 0, 0}), 0.0},
        {"half of the samples at half scale", pcmChunk({16384, 0}), std::sqrt(0.5) * 16384.0 / 32767},
        {"trailing odd byte ignored", withOddByte, 16384.0 / 32767},
    };
    for (const auto& c : cases) EXPECT_NEAR(captureChunkLevel(c.chunk), c.level, 1e-12) << c.name;
}

TEST(CaptureSQLiteBootstrapControlPhaseTest, FinishingTheBootstrapIsFinal) {
    CaptureSQLiteBootstrapControlPhase awaiting(true);
    EXPECT_TRUE(awaiting.isAwaitingBootstrap());
    // Called twice on purpose: a repeated finish has to leave the phase finished.
    awaiting.finishBootstrap();
    awaiting.finishBootstrap();
    EXPECT_FALSE(awaiting.isAwaitingBootstrap());
    EXPECT_FALSE(CaptureSQLiteBootstrapControlPhase(false).isAwaitingBootstrap());
}

std::uint64_t monotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds are rounded down. The clock under test has to round the same way: rounded up, a
    // reading could exceed the `after` taken in the same millisecond.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

TEST(ConsentClockTest, ReadsTheMonotonicClockInWholeMilliseconds) {
    const std::uint64_t before = monotonicMilliseconds();
    const std::uint64_t reading = defaultConsentMonotonicNow();
    const std::uint64_t after = monotonicMilliseconds();
    EXPECT_GE(reading, before);
    EXPECT_LE(reading, after);
}

TEST(ConsentClockTest, SleepEndsWhenTheTimeHasPassedOrTheTaskIsCancelled) {
    runtime::Runtime runtime;
    const std::uint64_t before = defaultConsentMonotonicNow();
    // The argument is in nanoseconds, here 20 ms, and true means that the full time passed.
    // Rounding both readings down cannot make a sleep of at least 20 ms measure less than 20.
    EXPECT_TRUE(testing::blockOn(runtime.actors(), defaultConsentSleep(20'000'000)));
    EXPECT_GE(defaultConsentMonotonicNow() - before, 20u);

    // An hour's sleep, so the test finishes promptly only if the cancellation ends it. False tells
    // the caller that the time did not pass.
    auto sleeper = runtime::spawn(runtime.actors(), defaultConsentSleep(3'600'000'000'000));
    sleeper.cancel();
    EXPECT_FALSE(testing::blockOn(runtime.actors(), sleeper.value()));
}

}  // namespace
}  // namespace norvalis::app::capture_service
