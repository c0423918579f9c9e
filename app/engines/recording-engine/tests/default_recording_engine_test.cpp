/*
 * Exercises the recording engine against fake audio, process and environment services, so that
 * construction, refusals, startup generations, drain waits and activity observations can be
 * checked step by step. A test builds an engine through the fixture, then enters its actor with
 * `isolated` and a `TestAccess` function to read or set internal state. Queued work runs only
 * while the manual executor is drained, and time moves only when a test moves the virtual clock. A
 * call that waits for time must therefore be launched, the executor drained, the clock advanced
 * and the executor drained again.
 */
#include "norvalis/app/recording_engine/default_recording_engine.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "default_recording_engine_test_access.hpp"
#include "engine_test_support.hpp"
#include "engine_values.hpp"
#include "norvalis/app/fakes/fake_audio_input.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/fakes/fake_process_launcher.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace {

namespace app = norvalis::app;
namespace rt = norvalis::app::runtime;
namespace nt = norvalis::app::testing;
namespace fakes = norvalis::app::fakes;
using app::recording_engine::DefaultRecordingEngine;
using app::recording_engine::capture::Generations;
using app::recording_engine::capture::TestAccess;
using norvalis::app::observability::CollectingLogger;
using norvalis::app::recording_engine::engine_test::launch;

using namespace std::chrono_literals;

// A source that only counts how often it was made; the engine's own
// construction must not start it.
class IdleMicrophoneSource final : public app::recording_engine::DefaultRecordingEngineMicrophoneCapture {
public:
    // Drops the chunk handler, so this source can never deliver audio, even if it is started.
    rt::Async<app::recording_engine::CaptureSourceStartResult> start(
        app::recording_engine::CaptureSourceChunkHandler) override {
        co_return app::recording_engine::CaptureSourceStartResult{};
    }
    rt::Async<void> stop() override { co_return; }
    rt::Async<void> setMicrophoneAuthorizationLatched(bool latched) override {
        latchedValues.push_back(latched);
        co_return;
    }
    std::vector<bool> latchedValues;
};

// Answers a fresh copy with both sources enabled, 24000 Hz mono and a stall threshold of 1500 ms,
// so a test can change fields without affecting another one.
DefaultRecordingEngine::Config engineConfig() {
    return norvalis::app::recording_engine::engine_test::testEngineConfig();
}

class DefaultRecordingEngineTest : public ::testing::Test {
protected:
    // Without a microphone factory the engine builds its own source; the system audio factory is
    // always left out.
    std::shared_ptr<DefaultRecordingEngine> makeEngine(
        DefaultRecordingEngine::Config config,
        std::optional<app::recording_engine::MicrophoneCaptureFactory> microphoneFactory = std::nullopt) {
        // The same manual executor fills every executor slot, so a single drain moves the engine
        // and its system audio capture forward together.
        DefaultRecordingEngine::Services services{executor.executor(),
                                                  clock,
                                                  layer,
                                                  app::audio::SystemAudioCaptureEngine::Services{
                                                      executor.executor(), executor.executor(), executor.executor(),
                                                      launcher, clock, environment, std::string("/nonexistent/ostrel")},
                                                  nullptr,
                                                  {}};
        // Succeeds at once without touching the clock, so a pause between startup attempts takes
        // no virtual time.
        app::recording_engine::StartupRetrySleep sleep =
            [](std::uint64_t) -> rt::Async<std::expected<void, app::support::NorvalisError>> {
            co_return std::expected<void, app::support::NorvalisError>{};
        };
        return std::make_shared<DefaultRecordingEngine>(services, "/tmp/norvalis-engine-test", logger, nullptr, config,
                                                        std::move(microphoneFactory), std::nullopt, sleep);
    }

    // Runs `f` over the engine's generations on its actor.
    template <class F>
    auto onGenerations(const std::shared_ptr<DefaultRecordingEngine>& engine, F f) {
        using R = std::invoke_result_t<F, Generations&>;
        // `f` is copied into the actor call, so the call does not depend on this frame. The
        // explicit return type `R` lets one helper serve predicates, `std::expected` results and
        // void steps alike.
        return run(engine->isolated([f](DefaultRecordingEngine& e) -> R { return f(TestAccess::generations(e)); }));
    }

    // Drains the executor once and takes the value. The clock stands still meanwhile, so a call
    // that has to wait for a timeout does not end here and fails the test; use `launch` for those.
    template <class T>
    T run(rt::Async<T> body) {
        return norvalis::app::recording_engine::engine_test::runToEnd(executor, std::move(body));
    }
    // For `Async<void>` both overloads match, and the compiler prefers this one because it is not
    // a template. It is needed because there is no value to return.
    void run(rt::Async<void> body) {
        norvalis::app::recording_engine::engine_test::runToEnd(executor, std::move(body));
    }

    // Stays the first member: the launcher's initializer below calls it, and members are built in
    // declaration order. Destruction runs in reverse, so it also outlives the fakes.
    nt::ManualExecutor executor;
    std::shared_ptr<nt::VirtualClock> clock = std::make_shared<nt::VirtualClock>();
    std::shared_ptr<fakes::FakeAudioInputLayer> layer = std::make_shared<fakes::FakeAudioInputLayer>();
    std::shared_ptr<fakes::FakeProcessLauncher> launcher =
        std::make_shared<fakes::FakeProcessLauncher>(executor.executor());
    std::shared_ptr<fakes::FakeProcessEnvironment> environment = std::make_shared<fakes::FakeProcessEnvironment>();
    std::shared_ptr<CollectingLogger> logger = std::make_shared<CollectingLogger>();
};

TEST_F(DefaultRecordingEngineTest, ConstructionDerivesItsWorkingValues) {
    struct Case {
        const char* name;
        std::uint64_t stallMs, watchdogMs, cancellationMs, shutdownMs;
        std::int64_t sampleRate, channels;
        std::int64_t stall;
        std::uint64_t watchdogNs, cancellationNs, shutdownNs;
    };
    // Inputs are milliseconds; the stall threshold is answered in milliseconds and the other three
    // in nanoseconds. In the first row a watchdog of 50 ms is raised to 100 ms, which is
    // 100'000'000 ns, and a drain timeout of 0 becomes 1 ms, or 1'000'000 ns. In the second row
    // nothing is raised: 2000 ms is simply 2'000'000'000 ns.
    const std::vector<Case> cases{
        {"raised to the floors", 0, 50, 0, 0, 24000, 1, 250, 100'000'000, 1'000'000, 1'000'000},
        {"kept above them", 1500, 500, 2000, 5000, 48000, 2, 1500, 500'000'000, 2'000'000'000, 5'000'000'000},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message; without it a failed expectation would not tell
        // which configuration was in use.
        SCOPED_TRACE(c.name);
        auto config = engineConfig();
        config.sourceStallThresholdMs = c.stallMs;
        config.sourceWatchdogIntervalMs = c.watchdogMs;
        config.cancellationDrainTimeoutMs = c.cancellationMs;
        config.shutdownDrainTimeoutMs = c.shutdownMs;
        config.sampleRate = c.sampleRate;
        config.channels = c.channels;
        auto engine = makeEngine(config);
        EXPECT_EQ(engine->sourceStallThresholdMs(), c.stall);
        EXPECT_EQ(engine->sourceWatchdogIntervalNs(), c.watchdogNs);
        EXPECT_EQ(TestAccess::cancellationDrainTimeoutNs(*engine), c.cancellationNs);
        EXPECT_EQ(TestAccess::shutdownDrainTimeoutNs(*engine), c.shutdownNs);
    }
}

TEST_F(DefaultRecordingEngineTest, TheSourcesAreCaptureEnginesOrTheOverridesAndStartNothing) {
    auto plain = makeEngine(engineConfig());
    // `dynamic_cast` gives null for another concrete type, so this checks which class the engine
    // chose and not merely that a source exists.
    EXPECT_NE(dynamic_cast<app::recording_engine::MicrophoneCaptureEngineSource*>(plain->microphoneCapture().get()),
              nullptr);
    EXPECT_NE(dynamic_cast<app::recording_engine::SystemAudioCaptureEngineSource*>(plain->systemAudioCapture().get()),
              nullptr);
    // Only the sample rate is passed in; the remaining values are the function's own and are
    // pinned here, so retuning one means changing this line too. The extra parentheses are
    // required, since the macro would otherwise split its arguments at the commas inside the
    // braces.
    EXPECT_EQ(app::recording_engine::capture::microphoneConfig(24000),
              (app::audio::MicrophoneCaptureEngine::Config{24000, 1024, true, 85, 0.011f, 0.007f, 0.22f, 12, 190}));

    int made = 0;
    auto override = std::make_shared<IdleMicrophoneSource>();
    // Holds `made` by reference, so the counter is declared before the engine that receives the
    // factory and outlives it.
    app::recording_engine::MicrophoneCaptureFactory factory =
        [&made, override]() -> std::shared_ptr<app::recording_engine::DefaultRecordingEngineMicrophoneCapture> {
        ++made;
        return override;
    };
    auto overridden = makeEngine(engineConfig(), factory);
    EXPECT_EQ(overridden->microphoneCapture().get(), override.get());
    // Read after `microphoneCapture()` has been called, so construction and that access together
    // used the factory once.
    EXPECT_EQ(made, 1);

    // The capture engines built along the way launched no helper and asked
    // the audio server for nothing.
    executor.runUntilIdle();
    // The drain just before matters: work that construction had merely queued would not have
    // reached the fakes yet, and these checks would pass without proving anything.
    EXPECT_TRUE(launcher->requests().empty());
    EXPECT_TRUE(layer->calls().empty());
    EXPECT_EQ(layer->authorizationReads(), 0);
}

TEST_F(DefaultRecordingEngineTest, ANeverStartedEngineStopsEmptyAndRefusesAStartWithoutASourceAudioHandler) {
    auto engine = makeEngine(engineConfig());
    auto stopped = run(engine->stop());
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, app::recording_engine::RecordingStopArtifacts::empty());

    app::recording_engine::MixedAudioChunkHandler mixed = [](app::recording_engine::RecordingPCM) {};
    app::recording_engine::RecordingStartContext context{"meeting-1", "session-1", "trace-1",
                                                         "2024-01-02T03:04:05.678Z"};
    auto started = run(engine->start(context, mixed));
    EXPECT_EQ(started, std::unexpected(app::recording_engine::RecordingEngineFailure{
                           app::support::NorvalisError{app::support::NorvalisError::preconditionFailed{
                               "Source-only recording requires an external Core source-audio consumer"}}}));
    // The generation is still 0, so the refused start ended before it claimed one; the first
    // claimed generation is 1.
    EXPECT_EQ(run(engine->isolated(TestAccess::lifecycleGeneration)), 0u);

    auto observation = run(engine->activityObservation());
    // `current` and `validate` answer different questions: an engine that never started has
    // nothing current, yet the observation still validates because nothing has happened since it
    // was taken.
    EXPECT_FALSE(observation.current);
    EXPECT_TRUE(observation.validate());
    EXPECT_FALSE(run(engine->isActivityCurrent()));
    EXPECT_EQ(run(engine->pendingFinalizationContext()), std::nullopt);
    EXPECT_TRUE(logger->entries().empty());
}

TEST_F(DefaultRecordingEngineTest, AnObservationTakenWhileQuietFailsOnceACallbackIsAdmitted) {
    auto engine = makeEngine(engineConfig());
    auto tracker = std::make_shared<app::recording_engine::DefaultRecordingEngineCallbackTracker>(executor.executor());
    // Puts a tracker in place without a start. This alone turns `current` true, where the never
    // started engine answers false.
    run(engine->isolated(TestAccess::installCallbackTracker, tracker));

    auto observation = run(engine->activityObservation());
    EXPECT_TRUE(observation.current);
    EXPECT_TRUE(observation.validate());

    int ran = 0;
    tracker->admit([&ran]() -> rt::Async<void> {
        ++ran;
        co_return;
    });
    executor.runUntilIdle();
    EXPECT_EQ(ran, 1);
    // The callback has already ended, so looking for work in flight would find none. The old
    // observation fails nevertheless, while a new one taken now is current again.
    EXPECT_FALSE(observation.validate()) << "a callback came and went since the observation";
    EXPECT_TRUE(run(engine->activityObservation()).current);

    // Sets only the byte counter; no audio is queued. A count above zero is enough to make the
    // next observation not current.
    run(engine->isolated(TestAccess::setPendingSourceTimelineBytes, std::size_t{4800}));
    EXPECT_FALSE(run(engine->activityObservation()).current) << "held system audio is activity in flight";
}

TEST_F(DefaultRecordingEngineTest, ASupersededStartIsCancelledAndTheCurrentOneSeesItsOwnFailure) {
    auto engine = makeEngine(engineConfig());
    // Each call claims the next generation, from 0 to 1 and then 2, and so supersedes the one
    // before it without any explicit cancel.
    const auto first = run(engine->isolated(TestAccess::beginStartupGeneration));
    const auto second = run(engine->isolated(TestAccess::beginStartupGeneration));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(onGenerations(engine, [=](Generations& gs) { return gs.checkStartupNotCancelled(first); }),
              std::unexpected(app::support::NorvalisError{
                  app::support::NorvalisError::invalidState{"Recording engine start cancelled"}}));
    EXPECT_TRUE(onGenerations(engine, [=](Generations& gs) { return gs.checkStartupNotCancelled(second); }));

    const app::support::NorvalisError busy{app::support::NorvalisError::preconditionFailed{"busy"}};
    onGenerations(engine, [=](Generations& gs) { return gs.recordStartupFailure(second, busy); });
    // The generation is still the current one, so the check answers the recorded failure itself
    // and not the cancellation error that the superseded start received.
    EXPECT_EQ(onGenerations(engine, [=](Generations& gs) { return gs.checkStartupNotCancelled(second); }),
              std::unexpected(busy));

    // While a start owns the engine, another start is refused and a stop
    // has something to stop.
    app::recording_engine::SourceAudioChunkHandler sourceHandler = [](app::recording_engine::RecordingAudioSource,
                                                                      app::recording_engine::RecordingPCM, bool) {};
    app::recording_engine::RecordingStartContext context{"m", "s", "t", "2024-01-02T03:04:05.678Z"};
    // A source handler is passed this time, so the refusal can only come from the startup in
    // progress and not from a missing audio consumer.
    EXPECT_EQ(run(engine->start(
                  context, std::nullopt, [](app::recording_engine::RecordingPCM) {}, sourceHandler)),
              std::unexpected(app::recording_engine::RecordingEngineFailure{app::support::NorvalisError{
                  app::support::NorvalisError::invalidState{"Recording engine already running"}}}));

    onGenerations(engine, [=](Generations& gs) { return gs.finishStartup(second); });
    EXPECT_EQ(run(engine->isolated(TestAccess::startupGeneration)), std::nullopt);
}

TEST_F(DefaultRecordingEngineTest, WaitingForASupersededStartIsBoundedAndReported) {
    auto engine = makeEngine(engineConfig());  // cancellation drain 2000 ms
    const auto generation = run(engine->isolated(TestAccess::beginStartupGeneration));
    // With `skip` true the wait answers true at once, although the startup is still open and the
    // clock has not moved.
    EXPECT_TRUE(run(engine->isolated(TestAccess::waitForStartupOperation, generation, true)));

    // Launched and not run, because this wait ends only after the clock has advanced. The first
    // drain lets it reach its sleep; if the clock moved earlier, the 2000 ms would be counted from
    // the later time and the wait would still be pending.
    auto waited = launch(executor, engine->isolated(TestAccess::waitForStartupOperation, generation, false));
    executor.runUntilIdle();
    clock->advance(2000ms);
    executor.runUntilIdle();
    ASSERT_TRUE(waited->has_value());
    // The first star goes through the shared pointer and the second through the optional. False
    // means that the time ran out before the startup completed.
    EXPECT_FALSE(**waited);
    // Exactly one entry also shows that the skipped wait above logged nothing.
    ASSERT_EQ(logger->entries().size(), 1u);
    EXPECT_EQ(logger->entries()[0].message, "recording-engine:shutdown-drain-timeout");
    EXPECT_EQ(logger->entries()[0].level, app::observability::LogLevel::warn);
    EXPECT_EQ(logger->entries()[0].metadata, (app::observability::LogMetadata{{"kind", "startup"}}));

    // Once its clean-up has completed, a wait answers at once.
    onGenerations(engine, [=](Generations& gs) { return gs.completeStartupOperation(generation); });
    // Can use `run` because no time has to pass: the completed operation is found without
    // sleeping.
    EXPECT_TRUE(run(engine->isolated(TestAccess::waitForStartupOperation, generation, false)));
}

TEST_F(DefaultRecordingEngineTest, GenerationPredicatesFollowTheLifecycle) {
    auto engine = makeEngine(engineConfig());
    const auto g = run(engine->isolated(TestAccess::beginStartupGeneration));
    EXPECT_TRUE(onGenerations(engine, [=](Generations& gs) { return gs.isStartupCurrent(g); }));
    onGenerations(engine, [=](Generations& gs) { return gs.setRunning(true); });
    // Running alone is not enough: until `finishStartup` clears the startup, the generation does
    // not count as a current capture.
    EXPECT_FALSE(onGenerations(engine, [=](Generations& gs) { return gs.isCaptureCurrent(g); })) << "still starting";
    onGenerations(engine, [=](Generations& gs) { return gs.finishStartup(g); });
    EXPECT_TRUE(onGenerations(engine, [=](Generations& gs) { return gs.isActiveCapture(g); }));
    EXPECT_TRUE(onGenerations(engine, [=](Generations& gs) { return gs.acceptsCallbacks(g); }));

    // A route change of the live capture is noted; of none, ignored.
    run(engine->handleAudioRouteChange(true));
    onGenerations(engine, [=](Generations& gs) { return gs.setPaused(true); });
    EXPECT_FALSE(onGenerations(engine, [=](Generations& gs) { return gs.isActiveCapture(g); }));
    EXPECT_FALSE(onGenerations(engine, [=](Generations& gs) { return gs.acceptsCallbacks(g); }));
    // The capture is paused here, so this change is dropped. Had it been noted, the list below
    // would read true, false.
    run(engine->handleAudioRouteChange(false));
    EXPECT_EQ(run(engine->isolated(TestAccess::recordedRouteChanges)), std::vector<bool>{true});

    // A generation being drained still takes its callbacks.
    onGenerations(engine, [=](Generations& gs) { return gs.setDraining(std::optional<std::uint64_t>(g)); });
    // The pause is still set, so draining takes precedence over it, but only for the named
    // generation: with `g` at 1, callbacks of 2 are refused.
    EXPECT_TRUE(onGenerations(engine, [=](Generations& gs) { return gs.acceptsCallbacks(g); }));
    EXPECT_FALSE(onGenerations(engine, [=](Generations& gs) { return gs.acceptsCallbacks(g + 1); }));
}

TEST_F(DefaultRecordingEngineTest, TheClockIsWallMillisecondsRounded) {
    auto engine = makeEngine(engineConfig());
    // 1'700'000'000'000'600 microseconds are 1'700'000'000'000.6 ms, which rounds up to a last
    // digit of 1; truncation would give 0 and fail the test.
    clock->setWall(std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'000'600)));
    EXPECT_EQ(run(engine->isolated(TestAccess::nowMs)), 1'700'000'000'001);
}

}  // namespace
