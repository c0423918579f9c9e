// The writer's idle sleep against the wakes of the IO side, on real threads.

#include "writer_wake.hpp"

#include <chrono>
#include <cstdint>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/support/testing/eventually.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLongestSleep = UINT32_MAX;  // over an hour

// However the slack is set, a wake ends a sleep that would last longer than
// it, whether the wake comes while the writer sleeps or between its look at
// the ring and its sleep.
TEST(WriterWake, AWakeEndsALongSleepWhetherItComesBeforeOrDuringIt) {
    for (const auto slack : {0us, std::chrono::microseconds{kStreamWriterWakeSlack}}) {
        WriterWake wake(slack);

        wake.wake();
        wake.sleep(kLongestSleep);  // returns at once: the wake came first

        std::binary_semaphore woken{0};
        std::thread writer([&] {
            wake.sleep(kLongestSleep);
            woken.release();
        });
        wake.wake();
        const bool ended = woken.try_acquire_for(norvalis::support::testing::hangCeiling(5s));
        EXPECT_TRUE(ended) << "slack " << slack.count();
        if (!ended) wake.wake();  // one more try, so that a failure ends
        writer.join();
    }
}

}  // namespace
}  // namespace ostrel
