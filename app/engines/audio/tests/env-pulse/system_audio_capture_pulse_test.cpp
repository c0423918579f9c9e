/*
 * Runs the system audio capture engine with its helper process against a live PulseAudio server.
 * One test writes a tone to a WAV file, starts the engine, plays the file into the default sink
 * and checks the level, length and frequency of what comes back. The other asks the engine's
 * permission probe about the monitor. Chunks and exits arrive through callbacks that share a mutex
 * with the test body, which reads the results after stop has completed.
 */
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/app/audio/pcm.hpp"
#include "norvalis/app/audio/system_audio_capture_engine.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/linux_xdg/xdg.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/support/testing/tree_path.hpp"

namespace {

namespace app = norvalis::app;
namespace rt = norvalis::app::runtime;
using namespace std::chrono_literals;
using Engine = app::audio::SystemAudioCaptureEngine;

// A 48000 Hz stereo 16-bit tone.
void writeSystemAudioTone(const std::string& path, double frequency, double amplitude, double seconds) {
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::string data;
    for (std::uint32_t i = 0; i < frames; ++i) {
        // amplitude is a fraction of full scale and must not exceed 1, or the value leaves the
        // 16-bit range; 0.25 peaks at 8192.
        const auto sample = static_cast<std::int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * frequency * i / rate)));
        for (int c = 0; c < 2; ++c) data.append(reinterpret_cast<const char*>(&sample), 2);
    }
    // Both helpers copy the bytes in host order, which matches the little-endian WAV format on a
    // little-endian machine.
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream out(path, std::ios::binary);
    // The RIFF size leaves out its own first 8 bytes, hence 36 bytes of header plus the data. Four
    // seconds make 192000 frames of 4 bytes, so 768000 bytes of data and a RIFF size of 768036.
    out << "RIFF" << u32(36 + static_cast<std::uint32_t>(data.size())) << "WAVE"
        << "fmt " << u32(16) << u16(1) << u16(2) << u32(rate) << u32(rate * 4) << u16(4) << u16(16) << "data"
        << u32(static_cast<std::uint32_t>(data.size())) << data;
}

// A Goertzel filter: the loop keeps the last two states, and the closing expression turns them
// into the squared magnitude at the frequency. The result grows with the number of samples, so
// compare only values taken over the same vector.
double systemAudioTonePower(const std::vector<float>& samples, double frequency, double rate) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double previous = 0, beforePrevious = 0;
    for (const float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

class SystemAudioOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/norvalis-system-audio-pulse-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::shared_ptr<Engine> makeEngine() {
        Engine::Services services;
        services.actors = runtime.actors();
        services.io = runtime.io();
        services.blocking = runtime.blocking();
        services.processLauncher = std::make_shared<norvalis::app::linux_proc::PosixProcessLauncher>(runtime.io());
        // The helper reaches the sound server through the variables it is given.
        services.environment = std::make_shared<norvalis::app::linux_xdg::PosixProcessEnvironment>();
        services.clock = std::make_shared<norvalis::app::linux_clock::SystemClock>();
        // With no installed helper, the engine uses the path in Config, which the probe test
        // confirms through helperPath.
        services.installedHelperPath = std::nullopt;
        return std::make_shared<Engine>(services,
                                        Engine::Config{norvalis::support::testing::tree_path(OSTREL_PATH), 24000}, log);
    }

    // Declared first and so destroyed last among the members. The engines work on its actors, io
    // and blocking parts, so it has to outlive them.
    rt::Runtime runtime;
    std::shared_ptr<app::observability::CollectingLogger> log =
        std::make_shared<app::observability::CollectingLogger>();
    std::string dir;
};

TEST_F(SystemAudioOnPulse, ATonePlayedIntoTheDefaultSinkArrivesAt24000HzAndStopReapsTheHelper) {
    const std::string tone = dir + "/tone.wav";
    writeSystemAudioTone(tone, 1000, 0.25, 4.0);
    auto engine = makeEngine();

    std::mutex mutex;
    std::vector<float> samples;
    std::size_t exits = 0;
    // The chunk is decoded before the lock is taken, so the lock covers just the append.
    Engine::TimedChunkHandler collect = [&](Engine::Bytes pcm, std::optional<std::uint64_t>) {
        const auto decoded = app::audio::pcm::decodeFloats(pcm);
        std::lock_guard lock(mutex);
        samples.insert(samples.end(), decoded.begin(), decoded.end());
    };
    Engine::ExitHandler onExit = [&](app::audio::SystemAudioStreamExit) {
        std::lock_guard lock(mutex);
        ++exits;
    };
    const auto started = norvalis::app::testing::blockOn(runtime.actors(), engine->startTimed(collect, {}, onExit));
    ASSERT_TRUE(started);
    // The tone outlasts the helper's connection to the server, however slow.
    ASSERT_EQ(std::system(("/usr/bin/paplay " + tone).c_str()), 0);
    std::this_thread::sleep_for(300ms);  // the tail of the sound passes the monitor
    // Waiting for the stop to finish puts its log entry in place before the checks below read the
    // log.
    norvalis::app::testing::blockOn(runtime.actors(), engine->stop());

    const auto rates = log->named("system-audio:sample-rate");
    ASSERT_FALSE(rates.empty());
    for (const auto& rate : rates) {
        EXPECT_EQ(rate.metadata.at("inputRate"), "48000.0");
        EXPECT_EQ(rate.metadata.at("targetRate"), "24000.0");
    }
    const auto stops = log->named("system-audio:stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].metadata.at("reaped"), "true");

    std::lock_guard lock(mutex);
    // A stop that the caller asked for is not reported to the exit handler.
    EXPECT_EQ(exits, 0u);
    // These starting values mean that nothing was found: if no sample exceeds 0.1, first stays at
    // the size and the length check below fails.
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > 0.1f) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first + 24000, last) << "less than a second of tone was captured";
    // Cuts 2400 samples, a tenth of a second, off each end to drop the onset and the decay. The
    // check above guarantees that more than 19200 samples remain and that last - 2400 cannot wrap
    // below zero.
    const std::vector<float> steady(samples.begin() + static_cast<std::ptrdiff_t>(first + 2400),
                                    samples.begin() + static_cast<std::ptrdiff_t>(last - 2400));
    const double power = systemAudioTonePower(steady, 1000, 24000);
    for (const double other : {250.0, 500.0, 750.0, 1500.0, 2000.0, 3000.0, 5000.0}) {
        // A factor of 100 in power is 20 dB, or ten times the amplitude.
        EXPECT_GT(power, 100 * systemAudioTonePower(steady, other, 24000)) << other;
    }
}

// granted and requested are separate answers: the monitor is usable although the probe made no
// request.
TEST_F(SystemAudioOnPulse, TheProbeFindsTheMonitorTappable) {
    auto engine = makeEngine();
    const auto answer = norvalis::app::testing::blockOn(runtime.actors(), engine->probePermission(false));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->granted);
    EXPECT_FALSE(answer->requested);
    EXPECT_EQ(answer->exitCode, 0);
    EXPECT_EQ(answer->failureKind, std::nullopt);
    EXPECT_EQ(answer->helperPath, norvalis::support::testing::tree_path(OSTREL_PATH));
}

}  // namespace
