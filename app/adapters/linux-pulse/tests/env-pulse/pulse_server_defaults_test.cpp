/*
 * Checks that a time-limited read of the server's defaults gives the source and sink names, first
 * on the running peer, then on a private daemon whose defaults are changed, and that a read
 * without an answer comes back as an error.
 */
#include "norvalis/app/linux_pulse/pulse_server_defaults.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "norvalis/app/testing/pulse_clients.hpp"

namespace norvalis::app::linux_pulse::pulse_defaults_test {

using namespace std::chrono_literals;

TEST(PulseServerDefaultsTest, ReadsThePeersDefaultSourceAndSink) {
    EXPECT_EQ(readPulseServerDefaults(2s), (PulseServerDefaults{"nv_mic", "nv_speakers"}));
}

TEST(PulseServerDefaultsTest, FollowsTheServersDefaultsAndTellsAnUnansweredRead) {
    testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    // Neither name is the one the first test expects, so an answer made of constants, or with
    // source and sink swapped, fails here.
    ASSERT_EQ(daemon.pactl({"set-default-sink", "nv_mic_drain"}), 0);
    ASSERT_EQ(daemon.pactl({"set-default-source", "nv_mic_tone.monitor"}), 0);
    EXPECT_EQ(readPulseServerDefaults(2s), (PulseServerDefaults{"nv_mic_tone.monitor", "nv_mic_drain"}));

    // No time to answer in.
    const auto unanswered = readPulseServerDefaults(0ms);
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), "no answer within 0 ms");

    ASSERT_TRUE(daemon.stop());
    const auto gone = readPulseServerDefaults(2s);
    ASSERT_FALSE(gone);
    EXPECT_FALSE(gone.error().empty());
}

}  // namespace norvalis::app::linux_pulse::pulse_defaults_test
