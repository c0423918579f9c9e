// The audio device probe over the PulseAudio reader, against a real server:
// the shared test peer, and a private daemon that the test changes (its
// sinks unloaded, then stopped).

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "norvalis/app/capture_service/audio_device_probe.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/linux_pulse/pulse_server_defaults.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/pulse_clients.hpp"

namespace norvalis::app::capture_service {
namespace {

using namespace std::chrono_literals;
using Presence = CaptureAudioDevicePresence;

CaptureAudioDevices readPulseDevices() {
    const auto defaults = linux_pulse::readPulseServerDefaults(2000ms);
    if (!defaults) return captureAudioDevices(std::nullopt);
    return captureAudioDevices(CaptureDefaultDeviceNames{defaults->sourceName, defaults->sinkName});
}

struct ProbeOnPulse {
    runtime::Runtime runtime;
    std::shared_ptr<CaptureAudioDeviceProbe> probe = CaptureAudioDeviceProbe::make(
        5000, readPulseDevices, runtime.blocking(), runtime.actors(), std::make_shared<linux_clock::SystemClock>());

    CaptureAudioDevices snapshot() { return testing::blockOn(runtime.actors(), probe->snapshot()); }
};

TEST(AudioDeviceProbePulseTest, ThePeersDefaultSourceAndSinkArePresent) {
    ProbeOnPulse probing;
    EXPECT_EQ(probing.snapshot(), (CaptureAudioDevices{Presence::present, Presence::present}));
}

TEST(AudioDeviceProbePulseTest, AServerWithoutDevicesOrWithoutAnswerIsTold) {
    testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    ProbeOnPulse probing;
    EXPECT_EQ(probing.snapshot(), (CaptureAudioDevices{Presence::present, Presence::present}));

    // Every sink goes, and with them every source (monitors and the remapped
    // microphone).
    ASSERT_EQ(daemon.pactl({"unload-module", "module-null-sink"}), 0);
    EXPECT_EQ(probing.snapshot(), (CaptureAudioDevices{Presence::absent, Presence::absent}));

    ASSERT_TRUE(daemon.stop());
    EXPECT_EQ(probing.snapshot(), CaptureAudioDevices::unknown());
}

}  // namespace
}  // namespace norvalis::app::capture_service
