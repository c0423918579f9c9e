/*
 * Checks the contract a recording engine inherits from its base class, using a minimal engine that
 * overrides two start overloads and stop. Starts go through a base reference, so the base's hook
 * handling and handler wrapping run before control reaches the overrides, which record what
 * arrived. Coroutine results are awaited by blocking on the fixture's runtime. Separate cases
 * cover the values of stop artifacts and the conversion of runtime statuses to and from text.
 */
#include <gtest/gtest.h>

#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/block_on.hpp"

namespace {

namespace app = norvalis::app;
namespace rt = norvalis::app::runtime;

// The least an engine must supply: the mixed-only start and stop, plus the
// short-form start so that the wrapping of the full form shows.
class MinimalRecordingEngine final : public app::recording_engine::RecordingEngine {
public:
    using app::recording_engine::RecordingEngine::start;

    // The innermost start: the hook form ends up here once its hook has passed, so an entry in
    // `startedWith` proves that a start got through.
    rt::Async<Result> start(app::recording_engine::RecordingStartContext context,
                            app::recording_engine::MixedAudioChunkHandler) override {
        startedWith.push_back(context);
        co_return Result{};
    }
    // Takes the source handler without the fallback flag. A caller with the three-argument handler
    // reaches this overload through the base, which wraps the handler first.
    rt::Async<Result> start(app::recording_engine::RecordingStartContext context,
                            std::optional<app::recording_engine::BeforeSourcesStartHook> hook,
                            app::recording_engine::MixedAudioChunkHandler mixed,
                            app::recording_engine::ShortSourceAudioChunkHandler source) override {
        // Kept so that a test can play the audio source and call the wrapped handler itself after
        // the start.
        sourceHandler = std::move(source);
        // The qualified call runs the base's hook form, which leads back to the two-argument
        // override above.
        auto started =
            app::recording_engine::RecordingEngine::start(std::move(context), std::move(hook), std::move(mixed));
        co_return co_await std::move(started);
    }
    rt::Async<std::expected<app::recording_engine::RecordingStopArtifacts, app::support::NorvalisError>> stop()
        override {
        co_return app::recording_engine::RecordingStopArtifacts::empty();
    }

    std::vector<app::recording_engine::RecordingStartContext> startedWith;
    app::recording_engine::ShortSourceAudioChunkHandler sourceHandler;
};

class RecordingEngineContractTest : public ::testing::Test {
protected:
    // Runs a coroutine to its end on the runtime's actors and returns its result, so test bodies
    // stay synchronous.
    template <class T>
    T await(rt::Async<T> body) {
        return norvalis::app::testing::blockOn(runtime.actors(), std::move(body));
    }

    rt::Runtime runtime;
    MinimalRecordingEngine minimal;
    // Calls through the base type see its whole overload set and still dispatch to the overrides
    // in `minimal`.
    app::recording_engine::RecordingEngine& engine = minimal;
    const app::recording_engine::RecordingStartContext context{"meeting-1", "session-1", "trace-1",
                                                               "2026-12-14T12:00:00Z"};
};

TEST_F(RecordingEngineContractTest, TheHookRunsBeforeTheStartAndItsErrorEndsIt) {
    const app::support::NorvalisError refused{app::support::NorvalisError::invalidState{"hook refused"}};
    using HookResult = std::expected<void, app::support::NorvalisError>;
    app::recording_engine::BeforeSourcesStartHook failing = [refused]() -> rt::Async<HookResult> {
        // The error is passed as a parameter because a coroutine keeps its parameters in its own
        // frame, whereas captures live in the lambda object, which may be gone before the body
        // runs.
        return [](app::support::NorvalisError e) -> rt::Async<HookResult> { co_return std::unexpected(e); }(refused);
    };
    const auto failed = await(engine.start(context, failing, [](app::recording_engine::RecordingPCM) {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), app::recording_engine::RecordingEngineFailure{refused});
    // The failed hook must stop the start before the engine's own override is entered, not merely
    // change the result.
    EXPECT_TRUE(minimal.startedWith.empty());

    // With no hook the same engine starts normally and the context arrives unchanged; the count of
    // 1 also shows the refused attempt left nothing behind.
    EXPECT_TRUE(await(engine.start(context, std::nullopt, [](app::recording_engine::RecordingPCM) {})));
    ASSERT_EQ(minimal.startedWith.size(), 1u);
    EXPECT_EQ(minimal.startedWith[0], context);
}

TEST_F(RecordingEngineContractTest, AFullFormSourceHandlerIsToldNoChunkIsFallbackSilence) {
    std::vector<std::pair<app::recording_engine::RecordingAudioSource, bool>> received;
    // Takes the fallback flag that the engine's stored handler lacks, so the wrapper has to supply
    // it.
    app::recording_engine::SourceAudioChunkHandler full = [&](app::recording_engine::RecordingAudioSource source,
                                                              app::recording_engine::RecordingPCM, bool fallback) {
        received.emplace_back(source, fallback);
    };
    ASSERT_TRUE(await(engine.start(
        context, std::nullopt, [](app::recording_engine::RecordingPCM) {}, full)));
    ASSERT_TRUE(minimal.sourceHandler);
    // Two arguments go in and three come out: the microphone chunk {1, 2} is received as
    // (microphone, false). The samples themselves are not compared.
    minimal.sourceHandler(app::recording_engine::RecordingAudioSource::microphone, {1, 2});
    minimal.sourceHandler(app::recording_engine::RecordingAudioSource::systemAudio, {3, 4});
    EXPECT_EQ(received, (std::vector<std::pair<app::recording_engine::RecordingAudioSource, bool>>{
                            {app::recording_engine::RecordingAudioSource::microphone, false},
                            {app::recording_engine::RecordingAudioSource::systemAudio, false}}));
    EXPECT_EQ(app::support::rawValue(app::recording_engine::RecordingAudioSource::systemAudio), "system-audio");
}

TEST_F(RecordingEngineContractTest, OperationsLeftOutRefuseOrAnswerQuietly) {
    // Reading `error()` directly requires the call to have failed; the message names the refused
    // operation.
    EXPECT_EQ(app::recording_engine::describeRecordingEngineFailure(await(engine.pause()).error()),
              "Recording engine does not support pause");
    EXPECT_EQ(app::recording_engine::describeRecordingEngineFailure(await(engine.resume()).error()),
              "Recording engine does not support resume");
    EXPECT_EQ(await(engine.pendingFinalizationContext()), std::nullopt);
    const auto observation = await(engine.activityObservation());
    // An engine that tracks no activity still answers with a current, valid observation.
    EXPECT_TRUE(observation.current);
    EXPECT_TRUE(observation.validate());
    EXPECT_TRUE(await(engine.isActivityCurrent()));
    const auto stopped = await(engine.stop());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, app::recording_engine::RecordingStopArtifacts::empty());
}

TEST(RecordingStopArtifactsTest, CountsAreNeverNegativeAndEmptyIsANeutralStop) {
    // Negative counts are raised to zero on construction: -1 bytes and -20 ms both read back as 0,
    // while the path is kept as given.
    const app::recording_engine::RecordingStopArtifacts built("/tmp/a.opus", -1, -20, "e", "/tmp/q.json", false, "s");
    EXPECT_EQ(built.audioBytes, 0);
    EXPECT_EQ(built.audioDurationMs, 0);
    EXPECT_EQ(built.audioPath, "/tmp/a.opus");
    const auto& empty = app::recording_engine::RecordingStopArtifacts::empty();
    EXPECT_EQ(empty.audioPath, std::nullopt);
    EXPECT_EQ(empty.audioBytes, 0);
    EXPECT_EQ(empty.audioDurationMs, 0);
    EXPECT_EQ(empty.errorText, "");
    EXPECT_EQ(empty.qualityReportPath, std::nullopt);
    // True although no quality report exists, so an empty stop does not count as a failed quality
    // check.
    EXPECT_TRUE(empty.qualityPassed);
    EXPECT_EQ(empty.qualitySummary, "");
}

}  // namespace

#include "norvalis/app/recording_engine/recording_runtime_state.hpp"

namespace {

TEST(RecordingRuntimeStatusTest, RawValuesAreTheCaseNamesAndNothingElseReads) {
    using Status = norvalis::app::recording_engine::RecordingRuntimeStatus;
    // Each listed status must survive the trip to its text and back; the list is written by hand,
    // so a new status is covered only once it is added here.
    for (const Status s : {Status::idle, Status::starting, Status::recording, Status::paused, Status::degraded,
                           Status::stopping, Status::finalizationFailed, Status::error}) {
        EXPECT_EQ(norvalis::app::support::enumFromRawValue<Status>(norvalis::app::support::rawValue(s)), s);
    }
    EXPECT_EQ(norvalis::app::support::rawValue(Status::finalizationFailed), "finalizationFailed");
    // Matching is case-sensitive: "Degraded" differs from the case name only in its capital, and
    // yields no value.
    EXPECT_EQ(norvalis::app::support::enumFromRawValue<Status>("Degraded"), std::nullopt);
}

}  // namespace
