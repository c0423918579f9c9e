/*
 * Tests the audio input layer against PulseAudio servers: the input format, the tap's buffers and
 * their times, and how the authorization follows a server that is absent, stopped or started
 * again. The first two tests need a server in the environment that offers a 48 kHz sine source,
 * while the last two start and stop a daemon of their own. `TapLog` collects what the tap
 * delivers, and the test judges it once the tap is removed.
 */
#include "norvalis/app/linux_pulse/pulse_audio_input.hpp"

#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/testing/pulse_clients.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "norvalis/support/testing/scoped_environment.hpp"

namespace {

using namespace std::chrono_literals;
namespace ports = norvalis::app::ports;
using norvalis::app::linux_pulse::PulseAudioInputLayer;

// Nanoseconds on the monotonic clock, to be compared with the tap's host times: 12 s and 345 ns
// give 12,000,000,345.
std::uint64_t nowMonotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// What one tap call delivered, reduced to plain values so that no buffer is kept. `samples` counts
// over all channels, `calledAt` is when the call was recorded, and `peak` is the largest magnitude
// in the buffer.
struct TapRecord {
    std::uint32_t frames;
    std::size_t samples;
    ports::AudioInputFormat format;
    std::uint64_t hostTime;
    bool valid;
    std::uint64_t calledAt;
    float peak;
};

class TapLog {
public:
    // The block points back to this log, so the log has to outlive the last tap call. The peak is
    // worked out before the lock is taken, which keeps the lock short.
    ports::AudioTapBlock block() {
        return [this](const ports::AudioTapBuffer& buffer, const ports::AudioTimeStamp& when) {
            float peak = 0;
            for (const float s : buffer.samples) peak = std::max(peak, std::abs(s));
            std::lock_guard lock(mutex_);
            records_.push_back({buffer.frameLength, buffer.samples.size(), buffer.format, when.hostTime,
                                when.hostTimeValid, nowMonotonic(), peak});
        };
    }
    // Returns a copy, so a test can go through it without holding up a tap call.
    std::vector<TapRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TapRecord> records_;
};

TEST(PulseAudioInput, TheSineSourceIsAuthorizedAndReadsItsFormat) {
    PulseAudioInputLayer layer;
    EXPECT_EQ(layer.authorizationStatus(), ports::AudioCaptureAuthorization::authorized);
    auto engine = layer.makeEngine();
    const auto format = engine->inputFormat();
    ASSERT_TRUE(format) << format.error().description;
    EXPECT_EQ(format->sampleRate, 48000);
    EXPECT_GE(format->channelCount, 1u);
}

TEST(PulseAudioInput, TheTapGetsBuffersOfExactlyItsFrameCountWithRisingHostTimes) {
    PulseAudioInputLayer layer;
    auto engine = layer.makeEngine();
    const auto format = engine->inputFormat();
    ASSERT_TRUE(format) << format.error().description;
    TapLog log;
    engine->installTap(1024, *format, log.block());
    const auto started = engine->start();
    ASSERT_TRUE(started) << started.error().description;
    std::this_thread::sleep_for(600ms);
    engine->removeTap();
    const auto records = log.records();
    // The count is taken after the tap's removal and has to stay the same for 100 ms; a late call
    // would raise it.
    const std::size_t count = records.size();
    EXPECT_TRUE(norvalis::support::testing::holds_for([&] { return log.records().size() == count; }, 100ms))
        << "no tap call after removeTap";

    // About 28 buffers of 21.3 ms in 600 ms.
    ASSERT_GE(records.size(), 15u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        EXPECT_EQ(r.frames, 1024u);
        // Two channels would make 1024 × 2 = 2048 samples.
        EXPECT_EQ(r.samples, 1024u * format->channelCount);
        EXPECT_EQ(r.format, *format);
        EXPECT_TRUE(r.valid);
        // The first frame was captured before the buffer was handed over.
        EXPECT_LT(r.hostTime, r.calledAt) << i;
        // Together with the check above, the host time must lie within the two seconds before the
        // call, which a different clock or unit would most likely miss. Adding the margin avoids
        // an unsigned subtraction that could wrap.
        EXPECT_GT(r.hostTime + 2'000'000'000ULL, r.calledAt) << i;
        if (i > 0) {
            EXPECT_GT(r.hostTime, records[i - 1].hostTime) << i;
        }
    }
    // Buffers follow each other by about 1024 frames at 48 kHz.
    const double span = static_cast<double>(records.back().hostTime - records.front().hostTime);
    // N records have N - 1 gaps, so 28 records are divided by 27. 1024 frames at 48 kHz last about
    // 21.3 ms, and the mean gap may differ from that by 4 ms, which leaves room for jitter.
    EXPECT_NEAR(span / static_cast<double>(records.size() - 1), 1024 / 48000.0 * 1e9, 4e6);
    EXPECT_GT(records.back().peak, 0.05f) << "the sine source is silent";
}

TEST(PulseAudioInput, AServerThatIsNotThereIsRetryableNotDenied) {
    // Declared before the layer, so the variable is set before any connection is tried and
    // restored only after the layer is gone.
    const norvalis::support::testing::ScopedEnvironment server("PULSE_SERVER",
                                                               "unix:/nonexistent/norvalis-pulse-socket");
    PulseAudioInputLayer layer;
    EXPECT_EQ(layer.authorizationStatus(), ports::AudioCaptureAuthorization::notDetermined);
    auto engine = layer.makeEngine();
    const auto format = engine->inputFormat();
    ASSERT_FALSE(format);
    EXPECT_EQ(format.error().domain, ports::AudioErrorDomain::posix);
    // The code, not just the failure, is checked: EAGAIN marks the error as one to try again.
    // `start` has to give the same one.
    EXPECT_EQ(format.error().code, EAGAIN);
    const auto started = engine->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, EAGAIN);
}

// The layer keeps one client connected for the authorization: a server
// that goes away reads notDetermined, and one that comes back on the same
// socket reads authorized again, without a new layer.
TEST(PulseAudioInput, TheAuthorizationFollowsTheServerGoingAndComingBack) {
    norvalis::app::testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    PulseAudioInputLayer layer;
    EXPECT_EQ(layer.authorizationStatus(), ports::AudioCaptureAuthorization::authorized);

    ASSERT_TRUE(daemon.stop());
    // The layer learns of the loss in its own time, so the status is polled until it changes.
    EXPECT_TRUE(norvalis::support::testing::eventually(
        [&] { return layer.authorizationStatus() == ports::AudioCaptureAuthorization::notDetermined; }));

    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(norvalis::support::testing::eventually(
        [&] { return layer.authorizationStatus() == ports::AudioCaptureAuthorization::authorized; }));
    // And again, once it has been back for a while.
    ASSERT_TRUE(daemon.stop());
    EXPECT_TRUE(norvalis::support::testing::eventually(
        [&] { return layer.authorizationStatus() == ports::AudioCaptureAuthorization::notDetermined; }));
    // The second round shows that the layer still reconnects after an earlier recovery, not just
    // once.
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(norvalis::support::testing::eventually(
        [&] { return layer.authorizationStatus() == ports::AudioCaptureAuthorization::authorized; }));
}

// A layer first asked while no server answers sees one that starts later.
TEST(PulseAudioInput, AServerThatStartsAfterTheFirstAskIsSeen) {
    norvalis::app::testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.stop());
    PulseAudioInputLayer layer;
    // The daemon has been stopped by now, so this first ask finds no server. The same layer has to
    // notice the later start, with the test doing no more than asking for the status.
    EXPECT_EQ(layer.authorizationStatus(), ports::AudioCaptureAuthorization::notDetermined);
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(norvalis::support::testing::eventually(
        [&] { return layer.authorizationStatus() == ports::AudioCaptureAuthorization::authorized; }));
}

}  // namespace
