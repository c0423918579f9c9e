/*
 * Checks what the recording engine base class supplies to an engine that overrides very little,
 * and the value types around it. Most tests call through a base reference, so a call passes
 * through the base's own forms of start before it lands in the minimal engine, which records what
 * reached it. Coroutines are run to completion by a blocking helper on the fixture's runtime. The
 * later tests need no engine: they check the stop artifacts and the status names as plain values.
 */
#include <gtest/gtest.h>

#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/rt/runtime.hpp"
#include "norvalis/testing/block_on.hpp"

namespace {

namespace app = norvalis::app;
namespace rt = norvalis::rt;

// The least an engine must supply: the mixed-only start and stop, plus the
// short-form start so that the wrapping of the full form shows.
class MinimalRecordingEngine final : public app::RecordingEngine {
public:
    using RecordingEngine::start;

    // Records the context as proof that a start got this far; a start ended by its hook leaves the
    // list untouched.
    rt::Async<Result> start(app::RecordingStartContext context, app::MixedAudioChunkHandler) override {
        startedWith.push_back(context);
        co_return Result{};
    }
    rt::Async<Result> start(app::RecordingStartContext context, std::optional<app::BeforeSourcesStartHook> hook,
                            app::MixedAudioChunkHandler mixed, app::ShortSourceAudioChunkHandler source) override {
        // Keeps the handler as the base passed it on, so a test can play the audio source and see
        // what the wrapping adds.
        sourceHandler = std::move(source);
        // The qualified name skips virtual dispatch and runs the base's hook handling, which in
        // turn reaches the short start above.
        auto started = RecordingEngine::start(std::move(context), std::move(hook), std::move(mixed));
        co_return co_await std::move(started);
    }
    rt::Async<std::expected<app::RecordingStopArtifacts, app::NorvalisError>> stop() override {
        co_return app::RecordingStopArtifacts::empty();
    }

    std::vector<app::RecordingStartContext> startedWith;
    app::ShortSourceAudioChunkHandler sourceHandler;
};

class RecordingEngineContractTest : public ::testing::Test {
protected:
    template <class T>
    T await(rt::Async<T> body) {
        return norvalis::testing::blockOn(runtime.actors(), std::move(body));
    }

    rt::Runtime runtime;
    MinimalRecordingEngine minimal;
    // Calls made through the base type see all its overloads. The reference binds to the member
    // above, so that one must be declared first.
    app::RecordingEngine& engine = minimal;
    const app::RecordingStartContext context{"meeting-1", "session-1", "trace-1", "2026-12-14T12:00:00Z"};
};

TEST_F(RecordingEngineContractTest, TheHookRunsBeforeTheStartAndItsErrorEndsIt) {
    const app::NorvalisError refused{app::NorvalisError::invalidState{"hook refused"}};
    using HookResult = std::expected<void, app::NorvalisError>;
    app::BeforeSourcesStartHook failing = [refused]() -> rt::Async<HookResult> {
        // The error is passed as a parameter because a coroutine's frame copies its parameters,
        // whereas captures stay in the lambda object, which may be gone when the body runs.
        return [](app::NorvalisError e) -> rt::Async<HookResult> {
            co_return std::unexpected(e);
        }(refused);
    };
    const auto failed = await(engine.start(context, failing, [](app::RecordingPCM) {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), app::RecordingEngineFailure{refused});
    // The hook's error came back before the short start ran, so nothing was recorded. That also
    // makes the count of 1 below belong to the second start alone.
    EXPECT_TRUE(minimal.startedWith.empty());

    EXPECT_TRUE(await(engine.start(context, std::nullopt, [](app::RecordingPCM) {})));
    ASSERT_EQ(minimal.startedWith.size(), 1u);
    EXPECT_EQ(minimal.startedWith[0], context);
}

TEST_F(RecordingEngineContractTest, AFullFormSourceHandlerIsToldNoChunkIsFallbackSilence) {
    std::vector<std::pair<app::RecordingAudioSource, bool>> received;
    app::SourceAudioChunkHandler full = [&](app::RecordingAudioSource source, app::RecordingPCM, bool fallback) {
        received.emplace_back(source, fallback);
    };
    // The three-argument handler picks the full form, whose base version wraps it into the
    // two-argument handler that the minimal engine stores.
    ASSERT_TRUE(await(engine.start(context, std::nullopt, [](app::RecordingPCM) {}, full)));
    ASSERT_TRUE(minimal.sourceHandler);
    // No flag is passed here; the wrapper supplies it, so this call arrives in the list as
    // microphone with false.
    minimal.sourceHandler(app::RecordingAudioSource::microphone, {1, 2});
    minimal.sourceHandler(app::RecordingAudioSource::systemAudio, {3, 4});
    EXPECT_EQ(received, (std::vector<std::pair<app::RecordingAudioSource, bool>>{
                            {app::RecordingAudioSource::microphone, false},
                            {app::RecordingAudioSource::systemAudio, false}}));
    EXPECT_EQ(app::rawValue(app::RecordingAudioSource::systemAudio), "system-audio");
}

TEST_F(RecordingEngineContractTest, OperationsLeftOutRefuseOrAnswerQuietly) {
    // The minimal engine overrides neither pause nor resume, so these errors are the base's
    // defaults.
    EXPECT_EQ(app::describeRecordingEngineFailure(await(engine.pause()).error()),
              "Recording engine does not support pause");
    EXPECT_EQ(app::describeRecordingEngineFailure(await(engine.resume()).error()),
              "Recording engine does not support resume");
    EXPECT_EQ(await(engine.pendingFinalizationContext()), std::nullopt);
    const auto observation = await(engine.activityObservation());
    EXPECT_TRUE(observation.current);
    EXPECT_TRUE(observation.validate());
    EXPECT_TRUE(await(engine.isActivityCurrent()));
    const auto stopped = await(engine.stop());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, app::RecordingStopArtifacts::empty());
}

TEST(RecordingStopArtifactsTest, CountsAreNeverNegativeAndEmptyIsANeutralStop) {
    // Negative counts are raised to zero: -1 bytes and -20 ms both read back as 0, while the path
    // is kept as given.
    const app::RecordingStopArtifacts built("/tmp/a.opus", -1, -20, "e", "/tmp/q.json", false, "s");
    EXPECT_EQ(built.audioBytes, 0);
    EXPECT_EQ(built.audioDurationMs, 0);
    EXPECT_EQ(built.audioPath, "/tmp/a.opus");
    const auto& empty = app::RecordingStopArtifacts::empty();
    EXPECT_EQ(empty.audioPath, std::nullopt);
    EXPECT_EQ(empty.audioBytes, 0);
    EXPECT_EQ(empty.audioDurationMs, 0);
    EXPECT_EQ(empty.errorText, "");
    EXPECT_EQ(empty.qualityReportPath, std::nullopt);
    // With no quality report at all, an empty stop still counts as passed.
    EXPECT_TRUE(empty.qualityPassed);
    EXPECT_EQ(empty.qualitySummary, "");
}

}  // namespace

#include "norvalis/app/recording_engine/recording_runtime_state.hpp"

namespace {

TEST(RecordingRuntimeStatusTest, RawValuesAreTheCaseNamesAndNothingElseReads) {
    using Status = norvalis::app::RecordingRuntimeStatus;
    // The list is written by hand, so a status added to the enum is covered only once it is added
    // here too.
    for (const Status s : {Status::idle, Status::starting, Status::recording, Status::paused, Status::degraded,
                           Status::stopping, Status::finalizationFailed, Status::error}) {
        EXPECT_EQ(norvalis::app::enumFromRawValue<Status>(norvalis::app::rawValue(s)), s);
    }
    EXPECT_EQ(norvalis::app::rawValue(Status::finalizationFailed), "finalizationFailed");
    // Reading is case-sensitive: the capital D alone makes the answer nullopt.
    EXPECT_EQ(norvalis::app::enumFromRawValue<Status>("Degraded"), std::nullopt);
}

}  // namespace
