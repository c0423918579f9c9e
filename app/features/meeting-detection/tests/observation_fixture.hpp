#pragma once

// The shared scene of the observation tests: application "us.zoom.xos" with
// pid 4242; object 10 is its own process, object 11 its helper (pid 4300)
// playing output. Everything runs on one manual executor with a virtual
// clock.

#include <chrono>
#include <memory>

#include "norvalis/app/fakes/fake_audio_hardware.hpp"
#include "norvalis/app/meeting_detection/meeting_microphone_observation_worker.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::meeting_detection::observation_fixture {

namespace sel = ports::selectors;

inline const MeetingDetectionApplication zoomApplication{4242, "us.zoom.xos", std::nullopt, std::nullopt};

inline void addZoomFamily(fakes::FakeAudioHardware& hardware) {
    hardware.setObject(10, {4242, "us.zoom.xos", {}, {}, 0, 0});
    hardware.setObject(11, {4300, "us.zoom.xos.helper", {}, {}, 0, 1});
}

struct Scene {
    testing::ManualExecutor executor;
    testing::VirtualClock clock{&executor};
    runtime::SerialQueue queue{"com.tavlin.norvalis.microphone-observation", runtime::SerialQueue::Kind::actor,
                               executor.executor()};
    std::shared_ptr<fakes::FakeAudioHardware> hardware = std::make_shared<fakes::FakeAudioHardware>();

    // The application's continuous-clock sleep on the virtual clock.
    MeetingMicrophoneObservationWorker::Sleep sleep() {
        return MeetingMicrophoneObservationWorker::continuousSleep(
            std::shared_ptr<ports::Clock>(std::shared_ptr<void>(), &clock));
    }
};

}  // namespace norvalis::app::meeting_detection::observation_fixture
