// The audio device probe with a reader the test holds: the time-out runs on
// a virtual clock, the reader on the probe's real serial queue, so a reader
// that outlives the time-out is under the test's control.

#include "norvalis/app/capture_service/audio_device_probe.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::capture_service {
namespace {

using namespace std::chrono_literals;
using Presence = CaptureAudioDevicePresence;

TEST(CaptureAudioDevicesTest, DefaultDeviceNamesGivePresences) {
    struct Case {
        const char* name;
        std::optional<CaptureDefaultDeviceNames> names;
        CaptureAudioDevices devices;
    };
    const Case cases[] = {
        {"both named", CaptureDefaultDeviceNames{"nv_mic", "nv_speakers"}, {Presence::present, Presence::present}},
        {"no default source", CaptureDefaultDeviceNames{"", "nv_speakers"}, {Presence::absent, Presence::present}},
        {"no default sink", CaptureDefaultDeviceNames{"nv_mic", ""}, {Presence::present, Presence::absent}},
        {"server unanswered", std::nullopt, {Presence::unknown, Presence::unknown}},
    };
    for (const auto& c : cases) EXPECT_EQ(captureAudioDevices(c.names), c.devices) << c.name;
}

// Waits (in real time, generously) until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
    return norvalis::support::testing::eventually(condition, 10s, 1ms);
}

// A read that answers first cancels its time-out, but a cancel that comes
// before the time-out has begun to sleep may leave it sleeping until its
// deadline (harmless: the answer is given once). Let every such sleeper end,
// so that nothing still holds the clock when the test ends.
void expireLeftoverTimeOuts(testing::VirtualClock& clock) { clock.advance(std::chrono::hours(1)); }

TEST(CaptureAudioDeviceProbeTest, ASlowReadAnswersUnknownAtTheTimeOutAndMeanwhileAtOnce) {
    runtime::Runtime runtime;
    auto clock = std::make_shared<testing::VirtualClock>();
    std::atomic<int> reads{0};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto reader = [&reads, &entered, released] {
        if (reads.fetch_add(1) == 0) {
            entered.set_value();
            released.wait();
        }
        return CaptureAudioDevices{Presence::present, Presence::absent};
    };
    auto probe = CaptureAudioDeviceProbe::make(2000, reader, runtime.blocking(), runtime.actors(), clock);
    EXPECT_EQ(probe->queue().label(), "com.tavlin.velmora-norvalis.audio-devices");

    auto first = runtime::spawn(runtime.actors(), probe->snapshot());
    entered.get_future().wait();
    ASSERT_TRUE(eventually([&] { return clock->sleeperCount() == 1; }));
    clock->advance(1999ms);
    EXPECT_FALSE(first.isFinished());
    clock->advance(1ms);
    EXPECT_EQ(testing::blockOn(runtime.actors(), first.value()), CaptureAudioDevices::unknown());

    // The read is still in flight: the next call answers without reading and
    // without waiting for a time-out of its own.
    EXPECT_EQ(testing::blockOn(runtime.actors(), probe->snapshot()), CaptureAudioDevices::unknown());
    EXPECT_EQ(reads.load(), 1);
    EXPECT_EQ(clock->sleeperCount(), 0u);

    release.set_value();
    auto settled = [] {};
    testing::blockOn(runtime.actors(), probe->queue().run(settled));

    // Once the slow read has returned, a call reads again.
    EXPECT_EQ(testing::blockOn(runtime.actors(), probe->snapshot()),
              (CaptureAudioDevices{Presence::present, Presence::absent}));
    EXPECT_EQ(reads.load(), 2);
    expireLeftoverTimeOuts(*clock);
}

TEST(CaptureAudioDeviceProbeTest, CallsMadeOneAfterAnotherEachRead) {
    runtime::Runtime runtime;
    auto clock = std::make_shared<testing::VirtualClock>();
    std::atomic<int> reads{0};
    auto reader = [&reads] {
        return reads.fetch_add(1) % 2 == 0 ? CaptureAudioDevices{Presence::absent, Presence::present}
                                           : CaptureAudioDevices{Presence::present, Presence::present};
    };
    auto probe = CaptureAudioDeviceProbe::make(2000, reader, runtime.blocking(), runtime.actors(), clock);
    const CaptureAudioDevices expected[] = {
        {Presence::absent, Presence::present},
        {Presence::present, Presence::present},
        {Presence::absent, Presence::present},
    };
    // The in-flight flag is cleared before the caller is answered, so the
    // next call reads again.
    for (const auto& devices : expected) {
        EXPECT_EQ(testing::blockOn(runtime.actors(), probe->snapshot()), devices);
    }
    EXPECT_EQ(reads.load(), 3);
    expireLeftoverTimeOuts(*clock);
}

}  // namespace
}  // namespace norvalis::app::capture_service
