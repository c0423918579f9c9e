/*
 * Checks how the serialized native audio pump passes frames from two lanes to its sink over a
 * recording's life. Begin claims the pump for a generation, frames wait in a queue until activate
 * has started the sink, finish ends the recording, and release or abandonUnstarted frees the pump.
 * A scripted sink writes down the calls it receives, and most tests compare that list in full,
 * which proves the order as well as what was not called. A manual executor and a virtual clock
 * drive the work, so time-outs happen when a test moves the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_test_support.hpp"
#include "norvalis/app/recording_engine/default_recording_engine_native_audio_pump.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/rt/one_shot.hpp"
#include "norvalis/testing/manual_executor.hpp"
#include "norvalis/testing/virtual_clock.hpp"

namespace {

namespace app = norvalis::app;
namespace rt = norvalis::rt;
namespace nt = norvalis::testing;
using norvalis::enginetest::launch;
using Lane = app::recording_engine::DefaultRecordingEngineNativeAudioLane;
using Pump = app::recording_engine::DefaultRecordingEngineSerializedNativeAudioPump;
using Finalization = app::recording_engine::DefaultRecordingEngineNativeAudioFinalization;
using Outcome = app::recording_engine::DefaultRecordingEngineNativeAudioFinishOutcome;
using StartFailure = app::recording_engine::DefaultRecordingEngineNativeAudioStartFailure;

// The external consumer as a script: it writes down every call and answers
// as told; its start can be held until the test lets it end.
class ScriptedNativeAudioSink final : public app::recording_engine::DefaultRecordingEngineNativeAudioSink {
public:
    // The call is noted before the wait, so a held start already shows in the list. The local copy
    // shares its completion with the test's own OneShot and stays alive in the coroutine until the
    // test resumes it.
    rt::Async<std::expected<void, StartFailure>> start(app::recording_engine::DefaultRecordingEngineNativeAudioStart) override {
        note("start");
        if (heldStart) {
            auto held = *heldStart;
            co_return co_await held.value();
        }
        co_return startResult;
    }
    // Notes whether a handler was given, since the tests look for the call that takes it away.
    rt::Async<void> setMixedAudioHandler(std::optional<app::recording_engine::MixedAudioChunkHandler> handler) override {
        note(handler ? "setMixedAudioHandler(some)" : "setMixedAudioHandler(none)");
        co_return;
    }
    rt::Async<std::expected<void, app::support::NorvalisError>> recoverStart() override {
        note("recoverStart");
        co_return std::expected<void, app::support::NorvalisError>{};
    }
    // Writes lane and sequence number, as in "append microphone 1", so one string comparison
    // checks both numbering and order.
    rt::Async<std::expected<void, app::support::NorvalisError>> append(app::recording_engine::DefaultRecordingEngineNativeAudioFrame frame) override {
        note("append " + std::string(app::rawValue(frame.lane)) + " " + std::to_string(frame.sequence));
        co_return std::expected<void, app::support::NorvalisError>{};
    }
    rt::Async<std::expected<app::recording_engine::DefaultRecordingEngineNativeAudioReceipt, app::support::NorvalisError>> terminalize(
        Finalization finalization) override {
        // The text tells whether the pump vouches for the sink's file: "attest" after a clean run,
        // "without" after a refused frame or a failed start.
        note(finalization == Finalization::attestFinalizedSink ? "terminalize attest" : "terminalize without");
        co_return receipt;
    }

    // Returns a copy made under the lock, so a test can hold the list while the sink goes on
    // noting.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex);
        return recorded;
    }
    void note(std::string call) {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(call));
    }

    std::expected<void, StartFailure> startResult;
    // When set, this decides the start's result and startResult is not looked at.
    std::optional<rt::OneShot<std::expected<void, StartFailure>>> heldStart;
    // Fixed contents that the tests compare as a whole: finish has to hand this receipt on
    // unchanged.
    app::recording_engine::DefaultRecordingEngineNativeAudioReceipt receipt{"/tmp/a.wav", "/tmp/a.core-receipt.json", 480, 524, 10,
                                                          std::nullopt, 1, 0, true,
                                                          app::recording_engine::DefaultRecordingEngineNativeAudioCompleteness::complete,
                                                          app::recording_engine::DefaultRecordingEngineNativeAudioTerminal::hostAttestedFinalized};

private:
    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

class NativeAudioPumpTest : public ::testing::Test {
protected:
    // Runs one pump operation to its end, which lets a test read like plain calls. An operation
    // that has to stay open, such as a held start, goes through launch instead.
    template <class T>
    T run(rt::Async<T> body) {
        return norvalis::enginetest::runToEnd(executor, std::move(body));
    }
    void runVoid(rt::Async<void> body) { norvalis::enginetest::runToEnd(executor, std::move(body)); }

    // Answers nullopt when the pump raises no error, which covers a frame dropped for its
    // generation too; the sink's list tells the two apart.
    std::optional<app::support::NorvalisError> append(Lane lane, std::uint64_t generation, std::size_t bytes = 4) {
        return run(pump->isolated(&Pump::append, lane, app::recording_engine::RecordingPCM(bytes, 1), generation));
    }

    app::recording_engine::DefaultRecordingEngineNativeAudioStart startRequest() const {
        return {{"meeting-1", "session-1", "trace-1", "2026-01-02T03:04:05Z"}, "/tmp/a.wav", 24000, 1, true};
    }

    // Declared first because the clock and the pump are built from it; members are made in this
    // order and destroyed in reverse.
    nt::ManualExecutor executor;
    std::shared_ptr<nt::VirtualClock> clock = std::make_shared<nt::VirtualClock>(&executor);
    std::shared_ptr<ScriptedNativeAudioSink> sink = std::make_shared<ScriptedNativeAudioSink>();
    // The 256 is how many frames may wait, which the backpressure test fills exactly.
    std::shared_ptr<Pump> pump = std::make_shared<Pump>(executor.executor(), clock, sink, 256);
};

// Three frames queued before the start and one sent after it show that numbering runs per lane and
// carries on across activation.
TEST_F(NativeAudioPumpTest, LanesNumberTheirFramesFromOneAndReachTheSinkInOrder) {
    ASSERT_TRUE(run(pump->isolated(&Pump::begin, std::uint64_t{7})));
    EXPECT_EQ(append(Lane::microphone, 7), std::nullopt);
    EXPECT_EQ(append(Lane::systemAudio, 7), std::nullopt);
    EXPECT_EQ(append(Lane::microphone, 7), std::nullopt);
    // A frame of another recording is dropped without a word.
    EXPECT_EQ(append(Lane::microphone, 6), std::nullopt);
    EXPECT_EQ(sink->calls(), std::vector<std::string>{}) << "frames wait until the sink has started";

    ASSERT_TRUE(run(pump->isolated(&Pump::activate, startRequest(), std::uint64_t{7})));
    EXPECT_EQ(append(Lane::systemAudio, 7), std::nullopt);
    // The last argument is the longest wait in nanoseconds. The clock stands still in this test,
    // so the bound cannot run out.
    auto finished = run(pump->isolated(&Pump::finish, std::uint64_t{7}, std::uint64_t{1'000'000}));
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, Outcome{Outcome::terminal{sink->receipt}});
    // Between lanes the order of arrival holds: the second microphone frame comes before the
    // second system frame. The frame sent for generation 6 does not appear.
    EXPECT_EQ(sink->calls(), (std::vector<std::string>{"start", "append microphone 1", "append systemAudio 1",
                                                       "append microphone 2", "append systemAudio 2",
                                                       "terminalize attest"}));

    // A second finish answers the stored receipt without asking the sink.
    auto again = run(pump->isolated(&Pump::finish, std::uint64_t{7}, std::uint64_t{1'000'000}));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *finished);
    // One start, four frames and one terminalize; a second terminalize would make it seven.
    EXPECT_EQ(sink->calls().size(), 6u);

    // Release returns the pump to its initial state and takes the mixed audio handler off the
    // sink, the one call added to the list.
    runVoid(pump->isolated(&Pump::release, std::uint64_t{7}));
    EXPECT_EQ(run(pump->isolated(&Pump::state)), Pump::State{});
    EXPECT_EQ(sink->calls().back(), "setMixedAudioHandler(none)");
}

// The sink is not started yet, so nothing drains and the frames pile up to the limit.
TEST_F(NativeAudioPumpTest, BackpressureFailsTheRecordingsFramePathForGood) {
    ASSERT_TRUE(run(pump->isolated(&Pump::begin, std::uint64_t{1})));
    for (int frame = 0; frame < 256; ++frame) ASSERT_EQ(append(Lane::microphone, 1), std::nullopt) << frame;
    const app::support::NorvalisError limit{
        app::support::NorvalisError::persistenceFailed{"Native audio pump backpressure reached its safe limit"}};
    // The 257th frame comes from the other lane and is refused as well: both lanes share one
    // limit.
    EXPECT_EQ(append(Lane::systemAudio, 1), limit);

    ASSERT_TRUE(run(pump->isolated(&Pump::activate, startRequest(), std::uint64_t{1})));
    EXPECT_EQ(run(pump->isolated(&Pump::pendingFrameCount)), 0u) << "the queue drained";
    // The queue is empty again, yet the same error comes back. A refused frame leaves a gap in the
    // recording, and later room does not mend it.
    EXPECT_EQ(append(Lane::microphone, 1), limit);

    auto finished = run(pump->isolated(&Pump::finish, std::uint64_t{1}, std::uint64_t{1'000'000}));
    ASSERT_TRUE(finished);
    // With a frame lost, the recording is ended without attesting the file.
    EXPECT_EQ(sink->calls().back(), "terminalize without");
    // The start, the 256 accepted frames and the terminalize; the two refused frames did not get
    // through.
    EXPECT_EQ(sink->calls().size(), 1u + 256u + 1u);
}

// The waiting frame is given up together with the recording: without a start there is no sink to
// send it to. The state keeps generation 3 and a kind of its own instead of going back to idle.
TEST_F(NativeAudioPumpTest, FinishBeforeActivationEndsWithoutTheSink) {
    ASSERT_TRUE(run(pump->isolated(&Pump::begin, std::uint64_t{3})));
    EXPECT_EQ(append(Lane::microphone, 3), std::nullopt);
    auto finished = run(pump->isolated(&Pump::finish, std::uint64_t{3}, std::uint64_t{1'000'000}));
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, Outcome{Outcome::notStarted{}});
    EXPECT_TRUE(sink->calls().empty());
    EXPECT_EQ(run(pump->isolated(&Pump::state)), (Pump::State{Pump::State::Kind::finishedWithoutCoreStart, 3}));
}

TEST_F(NativeAudioPumpTest, FinishWaitsBoundedlyForAStartStillResolving) {
    rt::OneShot<std::expected<void, StartFailure>> startEnds;
    sink->heldStart = startEnds;
    ASSERT_TRUE(run(pump->isolated(&Pump::begin, std::uint64_t{2})));
    EXPECT_EQ(append(Lane::microphone, 2), std::nullopt);
    // Launched and not run to its end, because the sink's start stays open until startEnds is
    // resumed below.
    auto activation = launch(executor, pump->isolated(&Pump::activate, startRequest(), std::uint64_t{2}));
    executor.runUntilIdle();
    ASSERT_FALSE(activation->has_value());

    auto finishing = launch(executor, pump->isolated(&Pump::finish, std::uint64_t{2}, std::uint64_t{5'000'000}));
    executor.runUntilIdle();
    ASSERT_FALSE(finishing->has_value()) << "finish waits for the activation";
    // Five milliseconds are the 5'000'000 ns given to finish, so this step uses up the whole wait.
    clock->advance(std::chrono::milliseconds(5));
    executor.runUntilIdle();
    ASSERT_TRUE(finishing->has_value());
    EXPECT_EQ(**finishing, std::unexpected(app::support::NorvalisError{app::support::NorvalisError::persistenceFailed{
                               "Native audio Start is still resolving; retry Stop before admitting another meeting"}}));
    // The time-out changes nothing: the activation is still under way and the recording still
    // belongs to generation 2, so finish can be asked again.
    EXPECT_EQ(run(pump->isolated(&Pump::state)), (Pump::State{Pump::State::Kind::activating, 2}));

    startEnds.resume(std::expected<void, StartFailure>{});
    executor.runUntilIdle();
    ASSERT_TRUE(activation->has_value());
    EXPECT_TRUE(**activation);
    auto finished = run(pump->isolated(&Pump::finish, std::uint64_t{2}, std::uint64_t{5'000'000}));
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, Outcome{Outcome::terminal{sink->receipt}});
    // The frame queued before the start arrives once the start has resolved. One terminalize shows
    // that the finish that timed out had not reached the sink.
    EXPECT_EQ(sink->calls(), (std::vector<std::string>{"start", "append microphone 1", "terminalize attest"}));
}

// This failure says the sink holds something that still has to be finalized. Activate hands it
// back as it is, the pump goes on accepting frames, and finish does the recovery.
TEST_F(NativeAudioPumpTest, AStartThatLeftStateBehindKeepsQueuedFramesUntilRecovered) {
    sink->startResult =
        std::unexpected(StartFailure{app::recording_engine::DefaultRecordingEngineNativeAudioStartRequiresFinalization{"half", false}});
    ASSERT_TRUE(run(pump->isolated(&Pump::begin, std::uint64_t{4})));
    EXPECT_EQ(append(Lane::microphone, 4), std::nullopt);
    auto activated = run(pump->isolated(&Pump::activate, startRequest(), std::uint64_t{4}));
    EXPECT_EQ(activated, sink->startResult);
    EXPECT_EQ(append(Lane::systemAudio, 4), std::nullopt);
    EXPECT_EQ(sink->calls(), std::vector<std::string>{"start"}) << "queued frames stay queued";

    auto finished = run(pump->isolated(&Pump::finish, std::uint64_t{4}, std::uint64_t{1'000'000}));
    ASSERT_TRUE(finished);
    // Recovery has to come before the queued frames, which then go out in order of arrival, the
    // one sent after the failure included. The end is not attested, since the start had failed.
    EXPECT_EQ(sink->calls(), (std::vector<std::string>{"start", "recoverStart", "append microphone 1",
                                                       "append systemAudio 1", "terminalize without"}));
}

// Walks one pump through calls that do not fit its state, from idle through a claimed recording to
// an abandoned one, and checks the exact error texts.
TEST_F(NativeAudioPumpTest, OperationsOutOfTurnAreRefused) {
    const auto invalid = [](const char* text) { return app::support::NorvalisError{app::support::NorvalisError::invalidState{text}}; };
    EXPECT_EQ(run(pump->isolated(&Pump::finish, std::uint64_t{1}, std::uint64_t{1})),
              std::unexpected(invalid("Native audio pump is not active")));
    EXPECT_EQ(run(pump->isolated(&Pump::activate, startRequest(), std::uint64_t{1})),
              std::unexpected(StartFailure{invalid("Native audio pump is not ready to activate")}));
    ASSERT_TRUE(run(pump->isolated(&Pump::begin, std::uint64_t{1})));
    EXPECT_EQ(run(pump->isolated(&Pump::begin, std::uint64_t{2})),
              std::unexpected(invalid("Native audio pump already owns a recording")));
    // A generation other than the owner's is answered with false and leaves the claim in place,
    // which the successful call after it confirms.
    EXPECT_FALSE(run(pump->isolated(&Pump::abandonUnstarted, std::uint64_t{2})));
    EXPECT_TRUE(run(pump->isolated(&Pump::abandonUnstarted, std::uint64_t{1})));
    // The single entry comes from the successful abandon; the refused calls before it did not
    // touch the sink.
    EXPECT_EQ(sink->calls(), std::vector<std::string>{"setMixedAudioHandler(none)"});
    EXPECT_TRUE(run(pump->isolated(&Pump::begin, std::uint64_t{2}))) << "abandoned, the pump takes a new recording";
}

}  // namespace
