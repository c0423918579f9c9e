// The engine factory: the configuration of each run mode, and engines built
// by it, started and stopped on the manual executor and the virtual clock,
// with their per-source chunks recorded as the capture service would receive
// them. The synthetic sources are also driven directly, as the engine would
// at its starts, resumes and stops.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "deterministic_capture.hpp"
#include "isolation_root_fixture.hpp"
#include "norvalis/app/capture_service/capture_recording_engine_factory.hpp"
#include "norvalis/app/fakes/fake_audio_input.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/fakes/fake_idle_sleep_inhibitor.hpp"
#include "norvalis/app/fakes/fake_process_launcher.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace {

namespace app = norvalis::app;
namespace rt = norvalis::app::runtime;
namespace nt = norvalis::app::testing;
namespace fakes = norvalis::app::fakes;
using app::capture_state::CaptureDeterministicAudioScenario;
using app::capture_state::CaptureRuntimeMode;
using app::recording_engine::DefaultRecordingEngine;
using app::recording_engine::RecordingAudioSource;
using namespace std::chrono_literals;

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

std::string sha256Hex(const app::recording_engine::RecordingPCM& bytes) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    return hex(digest, sizeof digest);
}

struct LaneCall {
    RecordingAudioSource source;
    app::recording_engine::RecordingPCM pcm;
    bool fallback;
};

class NullLogger final : public app::observability::Logger {
public:
    rt::Async<void> log(app::observability::LogLevel, std::string,
                        std::optional<app::observability::LogMetadata>) override {
        co_return;
    }
};

template <class T>
rt::Async<void> storeInto(rt::Async<T> body, std::shared_ptr<std::optional<T>> slot) {
    *slot = co_await std::move(body);
}

rt::Async<void> markDone(rt::Async<void> body, std::shared_ptr<bool> done) {
    co_await std::move(body);
    *done = true;
}

class RecordingEngineFactoryTest : public ::testing::Test {
protected:
    DefaultRecordingEngine::Services services() {
        return DefaultRecordingEngine::Services{executor.executor(),
                                                clock,
                                                layer,
                                                app::audio::SystemAudioCaptureEngine::Services{
                                                    executor.executor(), executor.executor(), executor.executor(),
                                                    launcher, clock, environment, std::string("/nonexistent/ostrel")},
                                                inhibitor,
                                                {}};
    }

    static app::capture_state::CapturePaths pathsFor(
        CaptureRuntimeMode mode,
        CaptureDeterministicAudioScenario scenario = CaptureDeterministicAudioScenario::frozenTone) {
        app::capture_state::CapturePaths paths;
        paths.appSupportRoot = "/nonexistent/support";
        paths.nativeCaptureScratchRoot = "/nonexistent/support/NativeCaptureScratch";
        paths.runtimeMode = mode;
        paths.isE2EIsolated = mode == CaptureRuntimeMode::isolatedDeterministicCore;
        paths.deterministicAudioScenario = scenario;
        return paths;
    }

    std::shared_ptr<DefaultRecordingEngine> build(const app::capture_state::CapturePaths& paths,
                                                  app::capture_service::CaptureSourceSelection sources,
                                                  std::optional<std::string> helper = std::nullopt) {
        auto factory = app::capture_service::defaultCaptureRecordingEngineFactory(services());
        auto engine = std::dynamic_pointer_cast<DefaultRecordingEngine>(factory(paths, logger, helper, sources));
        EXPECT_NE(engine, nullptr);
        return engine;
    }

    template <class T>
    T run(rt::Async<T> body) {
        auto slot = std::make_shared<std::optional<T>>();
        rt::spawnDetached(executor.executor(), storeInto<T>(std::move(body), slot));
        executor.runUntilIdle();
        EXPECT_TRUE(slot->has_value()) << "the call did not end";
        return std::move(slot->value());
    }

    void run(rt::Async<void> body) {
        auto done = std::make_shared<bool>(false);
        rt::spawnDetached(executor.executor(), markDone(std::move(body), done));
        executor.runUntilIdle();
        EXPECT_TRUE(*done) << "the call did not end";
    }

    void start(const std::shared_ptr<DefaultRecordingEngine>& engine) {
        app::recording_engine::SourceAudioChunkHandler handler =
            [this](RecordingAudioSource source, app::recording_engine::RecordingPCM pcm, bool fallback) {
                calls.push_back({source, std::move(pcm), fallback});
            };
        auto result = run(engine->start(
            context, std::nullopt, [](app::recording_engine::RecordingPCM) {}, handler));
        ASSERT_TRUE(result.has_value()) << app::recording_engine::describeRecordingEngineFailure(result.error());
    }

    void advance(std::chrono::milliseconds by) {
        clock->advance(by);
        executor.runUntilIdle();
    }

    nt::ManualExecutor executor;
    std::shared_ptr<nt::VirtualClock> clock = std::make_shared<nt::VirtualClock>(&executor);
    std::shared_ptr<fakes::FakeAudioInputLayer> layer = std::make_shared<fakes::FakeAudioInputLayer>();
    std::shared_ptr<fakes::FakeProcessLauncher> launcher =
        std::make_shared<fakes::FakeProcessLauncher>(executor.executor());
    std::shared_ptr<fakes::FakeProcessEnvironment> environment = std::make_shared<fakes::FakeProcessEnvironment>();
    std::shared_ptr<fakes::FakeIdleSleepInhibitor> inhibitor = std::make_shared<fakes::FakeIdleSleepInhibitor>();
    std::shared_ptr<app::observability::Logger> logger = std::make_shared<NullLogger>();
    const app::recording_engine::RecordingStartContext context{"meeting-1", "session-1", "trace-1",
                                                               "2025-03-14T00:00:00.000Z"};
    std::vector<LaneCall> calls;
};

TEST_F(RecordingEngineFactoryTest, EachRunModeHasItsEngineConfiguration) {
    DefaultRecordingEngine::Config live;
    live.sampleRate = 24000;
    live.channels = 1;
    live.enableMicrophone = true;
    live.enableSystemAudio = true;
    live.systemAudioHelperPath = "/opt/t/ostrel";
    live.microphoneAuthorizationLatched = true;
    live.sourceStallThresholdMs = 5000;
    live.sourceWatchdogIntervalMs = 220;
    live.cancellationDrainTimeoutMs = 1000;
    live.shutdownDrainTimeoutMs = 2000;
    live.qualityThresholds =
        app::recording_engine::RecordingQualityThresholds(1500, 1500, 8.0, 4.0, 1, 1, 4, 0.0001F, 8000, 30000);
    auto isolated = live;
    isolated.systemAudioHelperPath = std::nullopt;
    isolated.sourceWatchdogIntervalMs = 60000;
    auto microphoneOnly = live;
    microphoneOnly.enableSystemAudio = false;
    auto systemOnlyIsolated = isolated;
    systemOnlyIsolated.enableMicrophone = false;

    struct Case {
        const char* name;
        CaptureRuntimeMode mode;
        app::capture_service::CaptureSourceSelection sources;
        DefaultRecordingEngine::Config expected;
    };
    const std::vector<Case> cases{
        {"live, both sources", CaptureRuntimeMode::live, {true, true}, live},
        {"live, microphone only", CaptureRuntimeMode::live, {true, false}, microphoneOnly},
        {"isolated, both sources", CaptureRuntimeMode::isolatedDeterministicCore, {true, true}, isolated},
        {"isolated, system audio only",
         CaptureRuntimeMode::isolatedDeterministicCore,
         {false, true},
         systemOnlyIsolated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config =
            app::capture_service::captureRecordingEngineConfig(c.mode, std::string("/opt/t/ostrel"), c.sources);
        EXPECT_EQ(config, c.expected);
        EXPECT_EQ(config.qualityThresholds.systemSilenceWarningRMS, 0.0001F);
        EXPECT_EQ(config.qualityThresholds.maxFallbackEventsPerMinute, 8.0);
    }
}

TEST_F(RecordingEngineFactoryTest, BuiltEnginesWatchAndDriveTheSourcesOfTheirMode) {
    struct Case {
        const char* name;
        CaptureRuntimeMode mode;
        std::uint64_t watchdogNs;
        bool deterministicSources;
    };
    const std::vector<Case> cases{
        {"live", CaptureRuntimeMode::live, 220'000'000, false},
        {"isolated", CaptureRuntimeMode::isolatedDeterministicCore, 60'000'000'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = build(pathsFor(c.mode), {true, true}, std::string("/opt/t/ostrel"));
        ASSERT_NE(engine, nullptr);
        auto values = run(engine->isolated([](DefaultRecordingEngine& e) {
            return std::tuple{
                e.sourceWatchdogIntervalNs(), e.sourceStallThresholdMs(),
                std::dynamic_pointer_cast<app::capture_service::CaptureServiceDeterministicMicrophoneCapture>(
                    e.microphoneCapture()) != nullptr,
                std::dynamic_pointer_cast<app::capture_service::CaptureServiceDeterministicSystemAudioCapture>(
                    e.systemAudioCapture()) != nullptr,
                std::dynamic_pointer_cast<app::recording_engine::MicrophoneCaptureEngineSource>(
                    e.microphoneCapture()) != nullptr};
        }));
        const auto [watchdog, stall, deterministicMic, deterministicSystem, realMic] = values;
        EXPECT_EQ(watchdog, c.watchdogNs);
        EXPECT_EQ(stall, 5000);
        EXPECT_EQ(deterministicMic, c.deterministicSources);
        EXPECT_EQ(deterministicSystem, c.deterministicSources);
        EXPECT_EQ(realMic, !c.deterministicSources);
    }
}

TEST_F(RecordingEngineFactoryTest, TheFrozenToneIsOneFourSecondBurstPerLaneThenNothing) {
    auto engine = build(pathsFor(CaptureRuntimeMode::isolatedDeterministicCore), {true, true});
    start(engine);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].source, RecordingAudioSource::systemAudio);
    EXPECT_EQ(calls[1].source, RecordingAudioSource::microphone);
    ASSERT_EQ(calls[0].pcm.size(), 192000u);
    EXPECT_EQ(calls[1].pcm, calls[0].pcm);
    EXPECT_FALSE(calls[0].fallback);
    EXPECT_FALSE(calls[1].fallback);
    EXPECT_EQ(hex(calls[0].pcm.data(), 8), "00008a0012019601");
    EXPECT_EQ(sha256Hex(calls[0].pcm), "ba6880f37b5a19a0f131b45b5fe7f62dad64713002569087b06bd90d69aa820e");

    // The recording goes on; the sources stay silent.
    for (int i = 0; i < 10; ++i) advance(1000ms);
    EXPECT_EQ(calls.size(), 2u);
    run(engine->stop());
}

TEST_F(RecordingEngineFactoryTest, AResolvedDeterministicRootChoosesTheScenarioOfTheEngine) {
    struct Case {
        const char* name;
        std::optional<std::string> profile;
        std::vector<std::size_t> firstCallBytes;
    };
    const std::vector<Case> cases{
        {"no profile: the frozen tone", std::nullopt, {192000, 192000}},
        {"fast profile: the silence stream", "fast-v1", {960, 960}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        norvalis::app::capture_state::capture_test::TemporaryDirectory base;
        const std::string root = base.path() + "/r";
        norvalis::app::capture_state::capture_test::makeIsolationRoot(root);
        auto variables = norvalis::app::capture_state::capture_test::isolatedEnvironment(root);
        variables["VELMORA_NORVALIS_E2E_CAPTURE_MODE"] = "deterministic-core-v1";
        if (c.profile) variables["VELMORA_NORVALIS_TEST_ACTIVITY_PROFILE"] = *c.profile;
        fakes::FakeUserFolders folders;
        auto paths = app::capture_state::CapturePaths::resolve(
            app::support::norvalis_private_filesystem::defaultFileManager(), folders, variables,
            std::string("com.tavlin.velmora-norvalis.dev"), app::support::InformationDictionary::object());
        ASSERT_TRUE(paths.has_value());
        auto engine = build(*paths, {true, true}, std::string("/opt/t/ostrel"));
        start(engine);
        std::vector<std::size_t> bytes;
        for (const auto& call : calls) bytes.push_back(call.pcm.size());
        EXPECT_EQ(bytes, c.firstCallBytes);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].source, RecordingAudioSource::systemAudio);
        EXPECT_EQ(calls[1].source, RecordingAudioSource::microphone);
        run(engine->stop());
    }
}

TEST_F(RecordingEngineFactoryTest, TheFastProfileStreamsOneChunkPerLaneEveryTwentyMilliseconds) {
    struct Case {
        const char* name;
        CaptureDeterministicAudioScenario scenario;
        app::recording_engine::RecordingPCM chunk;
    };
    const app::recording_engine::RecordingPCM& tone = app::capture_service::deterministicToneChunk();
    const std::vector<Case> cases{
        {"silence", CaptureDeterministicAudioScenario::silence, app::recording_engine::RecordingPCM(960, 0)},
        {"no speech", CaptureDeterministicAudioScenario::noSpeech,
         app::recording_engine::RecordingPCM(tone.begin(), tone.begin() + 960)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        auto engine = build(pathsFor(CaptureRuntimeMode::isolatedDeterministicCore, c.scenario), {true, true});
        start(engine);
        EXPECT_EQ(calls.size(), 2u) << "the first pair comes at once";
        advance(19ms);
        EXPECT_EQ(calls.size(), 2u);
        advance(1ms);
        EXPECT_EQ(calls.size(), 4u);
        advance(80ms);
        ASSERT_EQ(calls.size(), 12u);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(calls[i].source,
                      i % 2 == 0 ? RecordingAudioSource::systemAudio : RecordingAudioSource::microphone);
            EXPECT_EQ(calls[i].pcm, c.chunk);
            EXPECT_FALSE(calls[i].fallback);
        }
        // The engine's stop stops the microphone source, which ends the stream.
        run(engine->stop());
        const auto stopped = calls.size();
        advance(200ms);
        EXPECT_EQ(calls.size(), stopped);
    }
}

TEST_F(RecordingEngineFactoryTest, PauseEndsTheStreamAndResumeStartsItAgain) {
    auto engine =
        build(pathsFor(CaptureRuntimeMode::isolatedDeterministicCore, CaptureDeterministicAudioScenario::silence),
              {true, true});
    start(engine);
    advance(20ms);
    ASSERT_EQ(calls.size(), 4u);
    auto paused = run(engine->pause());
    ASSERT_TRUE(paused.has_value()) << app::recording_engine::describeRecordingEngineFailure(paused.error());
    const auto atPause = calls.size();
    advance(100ms);
    EXPECT_EQ(calls.size(), atPause) << "the stream ran on while paused";
    auto resumed = run(engine->resume());
    ASSERT_TRUE(resumed.has_value()) << app::recording_engine::describeRecordingEngineFailure(resumed.error());
    advance(40ms);
    // The resumed sources are new instances bound to the same coordinator:
    // one pair at once, then one every 20 ms.
    ASSERT_EQ(calls.size(), atPause + 6);
    for (std::size_t i = atPause; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].source,
                  (i - atPause) % 2 == 0 ? RecordingAudioSource::systemAudio : RecordingAudioSource::microphone);
        EXPECT_EQ(calls[i].pcm.size(), 960u);
    }
    run(engine->stop());
    const auto stopped = calls.size();
    advance(100ms);
    EXPECT_EQ(calls.size(), stopped);
}

TEST_F(RecordingEngineFactoryTest, WithoutTheMicrophoneTheSyntheticSourcesStaySilent) {
    for (auto scenario : {CaptureDeterministicAudioScenario::frozenTone, CaptureDeterministicAudioScenario::silence}) {
        SCOPED_TRACE(static_cast<int>(scenario));
        calls.clear();
        auto engine = build(pathsFor(CaptureRuntimeMode::isolatedDeterministicCore, scenario), {false, true});
        start(engine);
        advance(1000ms);
        EXPECT_TRUE(calls.empty());
        run(engine->stop());
    }
}

// The sources as the engine drives them across starts, resumes and stops.
class DeterministicSourcesTest : public RecordingEngineFactoryTest {
protected:
    std::shared_ptr<app::capture_service::CaptureServiceDeterministicCaptureCoordinator> coordinator(
        CaptureDeterministicAudioScenario scenario) {
        return std::make_shared<app::capture_service::CaptureServiceDeterministicCaptureCoordinator>(
            executor.executor(), clock, scenario);
    }
    std::shared_ptr<app::capture_service::CaptureServiceDeterministicMicrophoneCapture> microphone(
        const std::shared_ptr<app::capture_service::CaptureServiceDeterministicCaptureCoordinator>& shared) {
        return std::make_shared<app::capture_service::CaptureServiceDeterministicMicrophoneCapture>(executor.executor(),
                                                                                                    shared);
    }
    std::shared_ptr<app::capture_service::CaptureServiceDeterministicSystemAudioCapture> systemAudio(
        const std::shared_ptr<app::capture_service::CaptureServiceDeterministicCaptureCoordinator>& shared) {
        return std::make_shared<app::capture_service::CaptureServiceDeterministicSystemAudioCapture>(
            executor.executor(), shared);
    }
    app::recording_engine::CaptureSourceChunkHandler recorder(std::string name) {
        return [this, name](std::vector<std::uint8_t> pcm, std::optional<std::uint64_t> hostTime) {
            EXPECT_FALSE(hostTime.has_value());
            delivered.push_back(name + ":" + std::to_string(pcm.size()));
        };
    }
    std::uint64_t generationOf(
        const std::shared_ptr<app::capture_service::CaptureServiceDeterministicCaptureCoordinator>& shared) {
        return run(shared->isolated(&app::capture_service::CaptureServiceDeterministicCaptureCoordinator::generation));
    }
    bool streaming(const std::shared_ptr<app::capture_service::CaptureServiceDeterministicCaptureCoordinator>& shared) {
        return run(shared->isolated(&app::capture_service::CaptureServiceDeterministicCaptureCoordinator::isStreaming));
    }

    std::vector<std::string> delivered;
};

TEST_F(DeterministicSourcesTest, AnOlderMicrophoneStopLeavesTheNewerStreamRunning) {
    auto shared = coordinator(CaptureDeterministicAudioScenario::silence);
    auto older = microphone(shared);
    auto newer = microphone(shared);
    auto system = systemAudio(shared);
    ASSERT_TRUE(run(older->start(recorder("old-mic"))).has_value());
    EXPECT_EQ(generationOf(shared), 1u);
    ASSERT_TRUE(run(newer->start(recorder("mic"))).has_value());
    EXPECT_EQ(generationOf(shared), 2u);
    EXPECT_EQ(newer->coordinatorGeneration(), std::optional<std::uint64_t>(2));
    ASSERT_TRUE(run(system->start(recorder("sys"), {}, {})).has_value());
    EXPECT_EQ(delivered, (std::vector<std::string>{"sys:960", "mic:960"}));

    run(older->stop());
    EXPECT_FALSE(older->coordinatorGeneration().has_value());
    run(system->stop());
    EXPECT_TRUE(streaming(shared));
    advance(20ms);
    EXPECT_EQ(delivered, (std::vector<std::string>{"sys:960", "mic:960", "sys:960", "mic:960"}));

    run(newer->stop());
    EXPECT_FALSE(streaming(shared));
    run(newer->stop());  // a second stop has nothing left to detach
    advance(100ms);
    EXPECT_EQ(delivered.size(), 4u);
}

TEST_F(DeterministicSourcesTest, ANewSystemAudioStartReplacesTheStream) {
    auto shared = coordinator(CaptureDeterministicAudioScenario::noSpeech);
    auto mic = microphone(shared);
    ASSERT_TRUE(run(mic->start(recorder("mic"))).has_value());
    ASSERT_TRUE(run(systemAudio(shared)->start(recorder("sys1"), {}, {})).has_value());
    advance(10ms);
    ASSERT_TRUE(run(systemAudio(shared)->start(recorder("sys2"), {}, {})).has_value());
    advance(20ms);
    // One stream at a time: the first one's second tick (at 20 ms) never came.
    EXPECT_EQ(delivered,
              (std::vector<std::string>{"sys1:960", "mic:960", "sys2:960", "mic:960", "sys2:960", "mic:960"}));
    run(mic->stop());
}

TEST_F(DeterministicSourcesTest, TheFrozenToneIsHandedOutOnce) {
    auto shared = coordinator(CaptureDeterministicAudioScenario::frozenTone);
    auto mic = microphone(shared);
    ASSERT_TRUE(run(mic->start(recorder("mic"))).has_value());
    ASSERT_TRUE(run(systemAudio(shared)->start(recorder("sys"), {}, {})).has_value());
    ASSERT_TRUE(run(systemAudio(shared)->start(recorder("sys-again"), {}, {})).has_value());
    advance(1000ms);
    EXPECT_EQ(delivered, (std::vector<std::string>{"sys:192000", "mic:192000"}));
    EXPECT_FALSE(streaming(shared));
}

TEST(DeterministicChunksTest, ChunksAreBuiltOnceAndShared) {
    EXPECT_EQ(&app::capture_service::deterministicToneChunk(), &app::capture_service::deterministicToneChunk());
    EXPECT_EQ(app::capture_service::deterministicSilenceChunk(), app::recording_engine::RecordingPCM(960, 0));
    const auto& tone = app::capture_service::deterministicToneChunk();
    EXPECT_EQ(app::capture_service::deterministicNoSpeechChunk(),
              app::recording_engine::RecordingPCM(tone.begin(), tone.begin() + 960));
    const auto sample = [&tone](std::size_t i) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(tone[2 * i] | (tone[2 * i + 1] << 8)));
    };
    EXPECT_EQ(sample(0), 0);
    EXPECT_EQ(sample(1), 138);
    EXPECT_EQ(sample(600), 0) << "11 whole periods in 600 samples";
}

}  // namespace
