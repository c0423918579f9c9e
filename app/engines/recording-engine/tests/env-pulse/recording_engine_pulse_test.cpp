// The recording engine over real capture: the libpulse microphone on the
// peer's sine source "nv_mic" and the real system-audio helper on the monitor
// of the default sink "nv_speakers", into which the test plays a tone. The
// chunks the engine hands over are counted per lane and ingested into the
// real core through the bridge's recording handle, on a temporary store. The
// test suspends the shared source and kills the helper, so it holds the
// peer's lock.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../engine_test_support.hpp"
#include "core_bridge_fixture.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/linux_pulse/pulse_audio_input.hpp"
#include "norvalis/app/linux_xdg/xdg.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "norvalis/support/testing/tree_path.hpp"

namespace engine_pulse_test {

namespace app = norvalis::app;
namespace rt = norvalis::app::runtime;
using namespace std::chrono_literals;
using app::recording_engine::DefaultRecordingEngine;
using app::recording_engine::RecordingAudioSource;
namespace bridge = norvalis::app::core_bridge::velmora_norvalis_core_bridge;

// A 48000 Hz stereo 16-bit tone.
void writeTone(const std::string& path, double seconds) {
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::string data;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto sample =
            static_cast<std::int16_t>(std::lround(0.25 * 32767.0 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate)));
        for (int c = 0; c < 2; ++c) data.append(reinterpret_cast<const char*>(&sample), 2);
    }
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << u32(36 + static_cast<std::uint32_t>(data.size())) << "WAVE"
        << "fmt " << u32(16) << u16(1) << u16(2) << u32(rate) << u32(rate * 4) << u16(4) << u16(16) << "data"
        << u32(static_cast<std::uint32_t>(data.size())) << data;
}

// The helper processes among this process's children.
std::set<pid_t> helperChildren() {
    std::set<pid_t> helpers;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream children(task.path() / "children");
        pid_t pid = 0;
        while (children >> pid) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "ostrel") helpers.insert(pid);
        }
    }
    return helpers;
}

struct LaneTotals {
    std::size_t captured = 0;
    std::size_t fallback = 0;
    std::size_t total() const { return captured + fallback; }
};

class RecordingEngineOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/norvalis-engine-pulse-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        // The fake tool's user is signed out, so the core keeps the recording
        // local and the test needs no hosted service.
        core = std::make_unique<norvalis::app::core_bridge::bridge_testing::CoreBridgeFixture>(
            norvalis::app::core_bridge::velmora_norvalis_core_bridge::CoreFunctions{},
            nlohmann::json::array({norvalis::ffi::testing::vexil_signed_out()}));
        auto options = core->recordingOptions();
        auto opened = bridge::Recording::open(options, *core->provider);
        ASSERT_TRUE(opened.has_value());
        recording = *opened;
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& entry : logger->entries()) {
                std::string line = entry.message;
                for (const auto& [key, value] : entry.metadata) line += " " + key + "=" + value;
                std::cerr << line << "\n";
            }
        }
        if (recording) recording->close();
        recording.reset();
        core.reset();
        std::filesystem::remove_all(dir);
    }

    // Starts the core's recording and its capture generation 1 on both lanes.
    void startCoreRecording() {
        const auto started = recording->request(
            R"({"operation":"start","recording_id":"rec-e2e","recording_epoch":"1","journal_name":"rec-e2e.mfrm",)"
            R"("recording_started_at":"2026-01-01T00:00:00Z","device_platform":"macos","now_ms":1767225600000})");
        ASSERT_TRUE(started.has_value());
        const auto reset =
            recording->request(R"({"operation":"activity_reset","recording_id":"rec-e2e","generation":1,)"
                               R"("audio_capture_plan":{"microphone":true,"systemAudio":true}})");
        ASSERT_TRUE(reset.has_value());
    }

    std::shared_ptr<DefaultRecordingEngine> makeEngine() {
        auto clock = std::make_shared<norvalis::app::linux_clock::SystemClock>();
        app::audio::SystemAudioCaptureEngine::Services systemAudio;
        systemAudio.actors = runtime.actors();
        systemAudio.io = runtime.io();
        systemAudio.blocking = runtime.blocking();
        systemAudio.processLauncher = std::make_shared<norvalis::app::linux_proc::PosixProcessLauncher>(runtime.io());
        // The helper reaches the sound server through the variables it is given.
        systemAudio.environment = std::make_shared<norvalis::app::linux_xdg::PosixProcessEnvironment>();
        systemAudio.clock = clock;
        systemAudio.installedHelperPath = std::nullopt;
        DefaultRecordingEngine::Services services{
            runtime.actors(), clock,   std::make_shared<norvalis::app::linux_pulse::PulseAudioInputLayer>(),
            systemAudio,      nullptr, {}};
        // A threshold well above the helper's start-up: below it, a helper is
        // restarted before its first chunk can arrive.
        auto config = norvalis::app::recording_engine::engine_test::testEngineConfig(true, true, stallThresholdMs);
        config.sourceWatchdogIntervalMs = 100;
        config.cancellationDrainTimeoutMs = 1000;
        config.shutdownDrainTimeoutMs = 2000;
        config.systemAudioHelperPath = norvalis::support::testing::tree_path(OSTREL_PATH);
        app::recording_engine::StartupRetrySleep sleep =
            [clock](std::uint64_t ns) -> rt::Async<std::expected<void, app::support::NorvalisError>> {
            auto sleeping = clock->sleepFor(std::chrono::nanoseconds(ns));
            co_await std::move(sleeping);
            co_return std::expected<void, app::support::NorvalisError>{};
        };
        return std::make_shared<DefaultRecordingEngine>(services, dir, logger, nullptr, config, std::nullopt,
                                                        std::nullopt, sleep);
    }

    // Counts each chunk on its lane and hands it to the core, lane 1 for the
    // microphone and 2 for system audio.
    app::recording_engine::SourceAudioChunkHandler laneCounter() {
        return [this](RecordingAudioSource source, app::recording_engine::RecordingPCM pcm, bool fallback) {
            const bool systemAudio = source != RecordingAudioSource::microphone;
            const auto ingested = recording->ingestPCM16LE("rec-e2e", systemAudio, pcm, 1, fallback);
            std::lock_guard lock(mutex);
            auto& lane = systemAudio ? system : microphone;
            (fallback ? lane.fallback : lane.captured) += pcm.size();
            if (!ingested) ++refusedChunks;
        };
    }
    std::pair<LaneTotals, LaneTotals> totals() {
        std::lock_guard lock(mutex);
        return {microphone, system};
    }
    std::size_t logged(const std::string& message) const {
        std::size_t count = 0;
        for (const auto& entry : logger->entries())
            if (entry.message == message) ++count;
        return count;
    }

    static constexpr std::uint64_t stallThresholdMs = 3000;
    rt::Runtime runtime;
    std::shared_ptr<app::observability::CollectingLogger> logger =
        std::make_shared<app::observability::CollectingLogger>();
    std::string dir;
    std::unique_ptr<norvalis::app::core_bridge::bridge_testing::CoreBridgeFixture> core;
    std::shared_ptr<bridge::Recording> recording;
    std::size_t refusedChunks = 0;
    std::mutex mutex;
    LaneTotals microphone;
    LaneTotals system;
};

TEST_F(RecordingEngineOnPulse, ASuspendedMicrophoneAndAKilledHelperAreRestartedAndNoHelperOutlivesTheStop) {
    const std::string tone = dir + "/tone.wav";
    writeTone(tone, 60.0);
    startCoreRecording();
    auto engine = makeEngine();
    const app::recording_engine::RecordingStartContext context{"meeting-e2e", "session-e2e", "trace-e2e",
                                                               "2024-05-01T10:00:00.000Z"};
    const auto started = norvalis::app::testing::blockOn(
        runtime.actors(), engine->start(
                              context, std::nullopt, [](app::recording_engine::RecordingPCM) {}, laneCounter()));
    ASSERT_TRUE(started);
    // The player runs for longer than the test and is ended by it.
    const pid_t player = ::fork();
    ASSERT_GE(player, 0);
    if (player == 0) {
        ::execl("/usr/bin/paplay", "paplay", tone.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct PlayerEnd {
        pid_t pid;
        ~PlayerEnd() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } playerEnd{player};

    // The sink carries sound once the player has connected and a helper
    // has started; on a busy machine that can take tens of seconds.
    (void)norvalis::support::testing::eventually(
        [&] { return totals().first.captured > 0 && totals().second.captured > 0; }, 60s, 100ms);
    const auto [micBefore, systemBefore] = totals();
    EXPECT_GT(micBefore.captured, 0u);
    EXPECT_GT(systemBefore.captured, 0u);

    // Four seconds without microphone audio.
    ASSERT_EQ(std::system("pactl suspend-source nv_mic 1"), 0);
    std::this_thread::sleep_for(4000ms);
    ASSERT_EQ(std::system("pactl suspend-source nv_mic 0"), 0);
    const std::size_t micAtResume = totals().first.captured;
    (void)norvalis::support::testing::eventually(
        [&] { return logged("recording-engine:microphone:restart") >= 1 && totals().first.captured > micAtResume; },
        60s, 100ms);
    const auto [micAfter, systemAfter] = totals();
    EXPECT_GE(logged("recording-engine:microphone:stall-detected"), 1u);
    EXPECT_GE(logged("recording-engine:microphone:restart"), 1u);
    EXPECT_GT(micAfter.fallback, micBefore.fallback) << "the microphone lane was filled while it stalled";

    EXPECT_GT(micAfter.captured, micAtResume) << "microphone audio came back";

    // The helper killed outright is started again and delivers again.
    const auto helpers = helperChildren();
    ASSERT_EQ(helpers.size(), 1u);
    const std::size_t systemAtKill = totals().second.captured;
    ASSERT_EQ(::kill(*helpers.begin(), SIGKILL), 0);
    (void)norvalis::support::testing::eventually(
        [&] { return logged("recording-engine:system-audio:restart:ok") >= 1; }, 60s, 100ms);
    (void)norvalis::support::testing::eventually([&] { return totals().second.captured > systemAtKill; }, 60s, 100ms);
    EXPECT_EQ(logged("recording-engine:system-audio:unexpected-exit"), 1u);
    EXPECT_GE(logged("recording-engine:system-audio:restart:ok"), 1u);
    EXPECT_GT(totals().second.captured, systemAtKill) << "system audio came back";
    const auto restarted = helperChildren();
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_NE(*restarted.begin(), *helpers.begin());

    const auto stopped = norvalis::app::testing::blockOn(runtime.actors(), engine->stop());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, app::recording_engine::RecordingStopArtifacts::empty());
    EXPECT_TRUE(helperChildren().empty()) << "no helper outlives the stop";

    // Fallback silence keeps the lanes within a stall and a little of each
    // other.
    const auto [micFinal, systemFinal] = totals();
    const auto difference = micFinal.total() > systemFinal.total() ? micFinal.total() - systemFinal.total()
                                                                   : systemFinal.total() - micFinal.total();
    EXPECT_LT(difference, (stallThresholdMs + 100u) * 48u)
        << "microphone " << micFinal.total() << ", system " << systemFinal.total();

    // The core took every chunk, and its stop made the recording durable: the
    // stop answers the recording's stream state, whose durable journal bytes
    // cover what was journaled (a memory-only recording would answer 0).
    EXPECT_EQ(refusedChunks, 0u);
    const auto coreStop = recording->request(R"({"operation":"stop","recording_id":"rec-e2e",)"
                                             R"("recording_ended_at":"2026-01-01T00:00:30Z","now_ms":1767225630000})");
    ASSERT_TRUE(coreStop.has_value());
    const auto answer = nlohmann::json::parse(*coreStop);
    EXPECT_EQ(answer.value("capture_phase", ""), "stopped") << *coreStop;
    EXPECT_GT(answer.value("journal_durable_bytes", std::uint64_t{0}), 0u) << *coreStop;
}

}  // namespace engine_pulse_test
