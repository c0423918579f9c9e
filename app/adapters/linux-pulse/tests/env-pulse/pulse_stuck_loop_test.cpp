// libpulse reads its cookie file on its main loop's thread with a blocking
// read, holding the loop's lock. With a FIFO nobody writes as the cookie,
// that thread stays there: every client of the server here still answers
// within its own deadline, answers at once afterwards, and is destroyed
// without waiting for the stuck thread. Writing the FIFO at the end lets the
// stuck threads go on, so later tests in this process find the server.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/linux_pulse/pulse_audio_input.hpp"
#include "norvalis/app/linux_pulse/pulse_meeting_audio_source.hpp"
#include "norvalis/app/linux_pulse/pulse_server_defaults.hpp"
#include "norvalis/app/linux_pulse/pulse_sound_playback.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"

namespace norvalis::app::linux_pulse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long `step` took.
Clock::duration timed(const std::function<void()>& step) {
    const auto began = Clock::now();
    step();
    return Clock::now() - began;
}

TEST(PulseStuckLoop, ACookieThatNeverAnswersHoldsNoCallerPastItsDeadline) {
    norvalis::app::testing::TemporaryDirectory directory{"norvalis-pulse-cookie"};
    const std::string cookie = (std::filesystem::path(directory.path()) / "cookie").string();
    ASSERT_EQ(::mkfifo(cookie.c_str(), 0600), 0);
    const char* previous = std::getenv("PULSE_COOKIE");
    const std::optional<std::string> previousCookie = previous ? std::optional<std::string>(previous) : std::nullopt;
    ASSERT_EQ(::setenv("PULSE_COOKIE", cookie.c_str(), 1), 0);

    // Meeting detection's source: construction waits at most its 5 s, then
    // every read answers at once.
    {
        std::optional<PulseMeetingAudioSource> source;
        EXPECT_LT(timed([&] { source.emplace(); }), 8s);
        EXPECT_LT(timed([&] {
                      EXPECT_FALSE(source->processObjectIDs());
                      EXPECT_FALSE(source->defaultDevice(ports::selectors::defaultInput));
                  }),
                  1s);
        EXPECT_LT(timed([&] { source.reset(); }), 1s);
    }

    // The microphone: nothing is decided, and the engine's format read
    // fails as a retryable error.
    PulseAudioInputLayer layer;
    EXPECT_LT(timed([&] { EXPECT_EQ(layer.authorizationStatus(), ports::AudioCaptureAuthorization::notDetermined); }),
              8s);
    {
        auto engine = layer.makeEngine();
        EXPECT_LT(timed([&] {
                      const auto format = engine->inputFormat();
                      ASSERT_FALSE(format);
                      EXPECT_EQ(format.error().code, EAGAIN);
                  }),
                  8s);
        EXPECT_LT(timed([&] { engine.reset(); }), 1s);
    }

    // The device probe's read, and the next one while it is still blocked.
    EXPECT_LT(timed([] {
                  const auto read = readPulseServerDefaults(1s);
                  ASSERT_FALSE(read);
                  EXPECT_EQ(read.error(), "no answer within 1000 ms");
              }),
              3s);
    EXPECT_LT(timed([] { EXPECT_FALSE(readPulseServerDefaults(1s)); }), 500ms);

    // The overlay's sounds.
    {
        const auto bundle =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "NorvalisPackage_NorvalisSupport.bundle";
        std::optional<PulseSoundPlayback> sounds;
        sounds.emplace(bundle, 1s);
        EXPECT_LT(timed([&] { EXPECT_FALSE(sounds->play("TolvaneStart", [] { return true; })); }), 3s);
        EXPECT_LT(timed([&] { EXPECT_FALSE(sounds->play("TolvaneStart", [] { return true; })); }), 500ms);
        EXPECT_LT(timed([&] { sounds.reset(); }), 1s);
    }

    // The stuck threads read a cookie now and go on.
    if (previousCookie) {
        ::setenv("PULSE_COOKIE", previousCookie->c_str(), 1);
    } else {
        ::unsetenv("PULSE_COOKIE");
    }
    const int writer = ::open(cookie.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::vector<char> bytes(256 * 16, 0);
    EXPECT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(writer);
    ::unlink(cookie.c_str());
}

}  // namespace
}  // namespace norvalis::app::linux_pulse
