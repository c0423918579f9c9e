// The overlay sounds played on a PulseAudio daemon of the test's own (the
// peer's configuration): heard on the monitor of "nv_speakers", one stream at
// a time.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "norvalis/platform/pulse_sound_playback.hpp"
#include "norvalis/testing/pulse_clients.hpp"

namespace norvalis::platform::pulse_sound_playback_test {

using namespace std::chrono_literals;

std::filesystem::path soundsFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "NorvalisPackage_NorvalisSupport.bundle";
}

std::string runOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
        ::pclose(pipe);
    }
    return output;
}

// The loudest sample on the monitor of "nv_speakers" while `during` runs.
int monitorPeak(const std::function<void()>& during) {
    std::string recorded;
    std::thread recorder([&recorded] {
        recorded = runOutput(
            "timeout 2 parec -d nv_speakers.monitor --raw --format=s16le --rate=48000 --channels=1 "
            "--latency-msec=20 2>/dev/null");
    });
    std::this_thread::sleep_for(400ms);
    during();
    recorder.join();
    int peak = 0;
    for (std::size_t i = 0; i + 1 < recorded.size(); i += 2) {
        auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(recorded[i]) |
                                                (static_cast<std::uint8_t>(recorded[i + 1]) << 8));
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

int playbackStreams() {
    auto listing = runOutput("pactl list short sink-inputs 2>/dev/null");
    int lines = 0;
    for (char c : listing) lines += c == '\n';
    return lines;
}

const auto always = [] { return true; };

TEST(PulseSoundPlaybackTest, PlaysTheSoundToTheDefaultSinkAndAnswersFalseForAMissingOne) {
    norvalis::testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    PulseSoundPlayback playback(soundsFolder());

    EXPECT_LT(monitorPeak([] {}), 200) << "the sink is silent before";
    bool played = false;
    int peak = monitorPeak([&] { played = playback.play("TolvaneStart", always); });
    EXPECT_TRUE(played);
    EXPECT_GT(peak, 1000) << "the monitor of nv_speakers hears the sound";

    EXPECT_FALSE(playback.play("TolvaneMissing", always));
}

TEST(PulseSoundPlaybackTest, ASecondSoundStopsTheFirstStream) {
    norvalis::testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    PulseSoundPlayback playback(soundsFolder());
    // The peer's own loopbacks play into its sinks too.
    const int others = playbackStreams();
    ASSERT_TRUE(playback.play("TolvaneStart", always));
    EXPECT_EQ(playbackStreams(), others + 1);
    ASSERT_TRUE(playback.play("TolvaneError", always));
    EXPECT_EQ(playbackStreams(), others + 1) << "the first stream was disconnected";

    // A request that lapses after the previous sound was stopped starts none.
    int asked = 0;
    auto lapsesAtTheLastStep = [&asked] { return ++asked < 4; };
    EXPECT_FALSE(playback.play("TolvaneStop", lapsesAtTheLastStep));
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(playbackStreams(), others);
}

TEST(PulseSoundPlaybackTest, PlaysAgainAfterTheServerRestarted) {
    norvalis::testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    PulseSoundPlayback playback(soundsFolder());
    ASSERT_TRUE(playback.play("TolvaneStart", always));
    ASSERT_TRUE(daemon.stop());
    EXPECT_FALSE(playback.play("TolvaneStop", always)) << "no server: refused";
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(playback.play("TolvaneStop", always));
}

}  // namespace norvalis::platform::pulse_sound_playback_test
