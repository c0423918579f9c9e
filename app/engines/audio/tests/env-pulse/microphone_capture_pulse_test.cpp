#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/audio/microphone_capture_engine.hpp"
#include "norvalis/app/audio/pcm.hpp"
#include "norvalis/app/linux_pulse/pulse_audio_input.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/support/testing/scoped_environment.hpp"

namespace {

namespace app = norvalis::app;
namespace rt = norvalis::app::runtime;
using app::audio::MicrophoneCaptureEngine;
using namespace std::chrono_literals;

std::uint64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// Power of one frequency in the samples (Goertzel).
double tonePower(const std::vector<float>& samples, double frequency, double rate) {
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double previous = 0;
    double beforePrevious = 0;
    for (const float s : samples) {
        const double current = s + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

class MicrophoneCaptureOnPulse : public ::testing::Test {
protected:
    rt::Runtime runtime;
    std::shared_ptr<app::observability::CollectingLogger> log =
        std::make_shared<app::observability::CollectingLogger>();

    std::shared_ptr<MicrophoneCaptureEngine> makeEngine() {
        return std::make_shared<MicrophoneCaptureEngine>(
            runtime.actors(), MicrophoneCaptureEngine::Config{}, log, false,
            std::make_shared<norvalis::app::linux_pulse::PulseAudioInputLayer>());
    }
};

TEST_F(MicrophoneCaptureOnPulse, TwoSecondsOfTheToneArriveAt24000HzWithRisingHostTimes) {
    std::mutex mutex;
    std::vector<std::uint8_t> pcm;
    std::vector<std::uint64_t> hostTimes;
    std::size_t chunksWithoutTime = 0;
    MicrophoneCaptureEngine::ChunkHandler collect = [&](std::vector<std::uint8_t> chunk,
                                                        std::optional<std::uint64_t> hostTime) {
        std::lock_guard lock(mutex);
        pcm.insert(pcm.end(), chunk.begin(), chunk.end());
        if (hostTime) {
            hostTimes.push_back(*hostTime);
        } else {
            ++chunksWithoutTime;
        }
    };

    // Samples flow from the server's first capture after the start call to
    // some moment inside the stop call. The server begins to capture for a
    // new stream at its next tick, tens of milliseconds after the start
    // returned (more on a loaded machine), so the count is held against the
    // time from the first chunk's capture to the stop call (inner), and
    // against the time from calling start to the return of stop (outer).
    using Clock = std::chrono::steady_clock;
    auto engine = makeEngine();
    const auto callingStart = Clock::now();
    const auto started = norvalis::app::testing::blockOn(runtime.io(), engine->start(collect));
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(2s);
    const std::uint64_t callingStop = monotonicNow();
    norvalis::app::testing::blockOn(runtime.io(), engine->stop());
    const auto stopReturned = Clock::now();
    const double outer = std::chrono::duration<double>(stopReturned - callingStart).count();

    std::lock_guard lock(mutex);
    ASSERT_FALSE(hostTimes.empty());
    ASSERT_LT(hostTimes.front(), callingStop);
    const double inner = static_cast<double>(callingStop - hostTimes.front()) / 1e9;
    const auto samples = app::audio::pcm::decodeFloats(pcm);
    EXPECT_GE(static_cast<double>(samples.size()), 24000 * inner - 2048);
    EXPECT_LE(static_cast<double>(samples.size()), 24000 * outer + 2048);

    const auto entries = log->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "microphone-capture:start");
    EXPECT_EQ(entries[0].metadata.at("inputSampleRate"), "48000.0");
    EXPECT_EQ(entries[0].metadata.at("targetSampleRate"), "24000.0");
    EXPECT_EQ(entries[1].message, "microphone-capture:stop");

    // 440 Hz stands far above its neighbours (after the filter's first chunks).
    ASSERT_GT(samples.size(), 24000u);
    const std::vector<float> steady(samples.begin() + 4800, samples.end());
    const double tone = tonePower(steady, 440, 24000);
    for (const double other : {220.0, 330.0, 550.0, 880.0, 1000.0}) {
        EXPECT_GT(tone, 100 * tonePower(steady, other, 24000)) << other;
    }
    EXPECT_GT(app::audio::pcm::rms(steady), 0.01f) << "the tone passes the gate";

    EXPECT_EQ(chunksWithoutTime, 0u);
    for (std::size_t i = 1; i < hostTimes.size(); ++i) EXPECT_GT(hostTimes[i], hostTimes[i - 1]) << i;
    EXPECT_LT(hostTimes.back(), monotonicNow());
    EXPECT_GT(hostTimes.front() + 3'000'000'000ULL, monotonicNow());
}

// A server that is not there decides nothing about the microphone: once this
// process has been seen granted, the start is tried and fails as retryable
// (the server may come back); before that, nothing is tried.
TEST_F(MicrophoneCaptureOnPulse, AServerThatIsNotThereIsARetryableStartFailure) {
    const norvalis::support::testing::ScopedEnvironment server("PULSE_SERVER",
                                                               "unix:/nonexistent/norvalis-microphone-socket");
    auto engine = makeEngine();
    MicrophoneCaptureEngine::ChunkHandler none = [](std::vector<std::uint8_t>, std::optional<std::uint64_t>) {};
    const auto unlatched = norvalis::app::testing::blockOn(runtime.io(), engine->start(none));
    ASSERT_FALSE(unlatched);
    EXPECT_FALSE(std::holds_alternative<app::audio::RetryableAudioStartupError>(unlatched.error()));
    EXPECT_TRUE(log->entries().empty());

    norvalis::app::testing::blockOn(runtime.io(), engine->setLatchedAuthorizationGrant(true));
    MicrophoneCaptureEngine::ChunkHandler ignore = [](std::vector<std::uint8_t>, std::optional<std::uint64_t>) {};
    const auto started = norvalis::app::testing::blockOn(runtime.io(), engine->start(ignore));
    ASSERT_FALSE(started);
    ASSERT_TRUE(std::holds_alternative<app::audio::RetryableAudioStartupError>(started.error()));
    const auto entries = log->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "microphone-capture:start-failed");
    EXPECT_EQ(entries[0].metadata.at("statusBefore"), "notDetermined");
    EXPECT_EQ(entries[0].metadata.at("statusAfter"), "notDetermined");
    EXPECT_EQ(std::get<app::audio::RetryableAudioStartupError>(started.error()).errorDescription,
              entries[0].metadata.at("error"));
}

}  // namespace
