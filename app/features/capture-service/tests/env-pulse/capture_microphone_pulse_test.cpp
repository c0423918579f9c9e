// The microphone state of the capture service's snapshot, the one the
// control bridge publishes, over the libpulse audio layer on a private
// daemon that the test stops and starts again.

#include <memory>

#include <gtest/gtest.h>

#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/linux_pulse/pulse_audio_input.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/pulse_clients.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::capture_service {
namespace {

TEST(CaptureMicrophonePulseTest, TheSnapshotsMicrophoneFollowsTheServerGoingAndComingBack) {
    testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    runtime::Runtime runtime;
    CaptureServicePlatform host;
    host.actors = runtime.actors();
    host.blocking = runtime.blocking();
    host.io = runtime.io();
    host.main = runtime.main();
    host.clock = std::make_shared<testing::VirtualClock>();
    host.logger = std::make_shared<observability::CollectingLogger>();
    host.audioInputLayer = std::make_shared<linux_pulse::PulseAudioInputLayer>();
    host.audioDeviceReader = [] { return CaptureAudioDevices::unknown(); };
    CaptureService::Collaborators collaborators;
    capture_state::CapturePaths paths;
    paths.runtimeMode = capture_state::CaptureRuntimeMode::live;
    collaborators.paths = paths;
    auto service = makeCaptureService(host, std::move(collaborators));
    const auto microphone = [&] {
        return testing::blockOn(runtime.actors(), service->isolated(&CaptureService::snapshot)).microphone;
    };

    EXPECT_EQ(microphone(), capture_state::CapturePermissionState::granted);
    ASSERT_TRUE(daemon.stop());
    EXPECT_TRUE(norvalis::support::testing::eventually(
        [&] { return microphone() == capture_state::CapturePermissionState::notDetermined; }));
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(norvalis::support::testing::eventually(
        [&] { return microphone() == capture_state::CapturePermissionState::granted; }));
}

}  // namespace
}  // namespace norvalis::app::capture_service
