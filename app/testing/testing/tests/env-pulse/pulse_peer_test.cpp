/*
 * Checks the test sound server with the PulseAudio command line tools. One test reads the names
 * and formats that pactl lists; the other records from the microphone source with parec and
 * measures the samples, so a silent or wrongly pitched source fails. Both need the server to be
 * running with its devices loaded.
 */
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "norvalis/support/testing/eventually.hpp"
#include "peer_test_support.hpp"

namespace {

using peer_test::PeerTest;
using namespace std::chrono_literals;

using PulsePeer = PeerTest;

TEST_F(PulsePeer, NamesTheNullSinkAndTheSineSourceAsTheDefaults) {
    const auto info = run("/usr/bin/pactl", {"info"});
    ASSERT_TRUE(info.succeeded()) << info.err;
    EXPECT_NE(info.out.find("Default Sink: nv_speakers\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Default Source: nv_mic\n"), std::string::npos) << info.out;

    const auto sinks = run("/usr/bin/pactl", {"list", "short", "sinks"});
    ASSERT_TRUE(sinks.succeeded()) << sinks.err;
    EXPECT_NE(sinks.out.find("nv_speakers"), std::string::npos) << sinks.out;
    EXPECT_NE(sinks.out.find("2ch 48000Hz"), std::string::npos) << sinks.out;

    const auto sources = run("/usr/bin/pactl", {"list", "short", "sources"});
    ASSERT_TRUE(sources.succeeded()) << sources.err;
    EXPECT_NE(sources.out.find("nv_mic"), std::string::npos) << sources.out;
    EXPECT_NE(sources.out.find("48000Hz"), std::string::npos) << sources.out;
}

TEST_F(PulsePeer, HalfASecondFromTheMicrophoneIsA440HzTone) {
    constexpr std::size_t kRate = 48000;
    // Half a second is 24000 mono samples of 2 bytes, so 48000 bytes.
    constexpr std::size_t kBytes = kRate / 2 * sizeof(std::int16_t);
    auto recorder = start("/usr/bin/parec", {"--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                             "--device=nv_mic", "--latency-msec=20"});
    ASSERT_TRUE(recorder.process);
    // Wait until half a second has arrived, then stop the recorder.
    norvalis::support::testing::eventually([&] { return recorder.out->text().size() >= kBytes; }, 10s, 50ms);
    // parec records until it is stopped. The result of the wait above is not looked at, because
    // the size assertion below catches a recording that came up short.
    recorder.process->signal(SIGTERM);
    const auto recorded = finish(recorder);
    ASSERT_GE(recorded.out.size(), kBytes) << recorded.err;

    // Exactly half a second is measured, since the recorder may deliver more and the crossing
    // count depends on the length.
    std::vector<std::int16_t> samples(kBytes / sizeof(std::int16_t));
    std::memcpy(samples.data(), recorded.out.data(), kBytes);
    int peak = 0;
    int crossings = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
        // Zero counts as positive, so -5, 0, 5 gives one crossing and not two.
        if (i > 0 && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    EXPECT_GT(peak, 1000) << "the source is silent";
    // 440 Hz crosses zero 880 times a second.
    EXPECT_NEAR(crossings, 440, 20);
}

}  // namespace
