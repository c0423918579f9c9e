// Uploads wake when the network returns: the real rtnetlink path source in
// the network-namespace peer, whose veth link the test takes down and up.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvalis/app/lifecycle/wake_recovery.hpp"
#include "norvalis/platform/rtnetlink_path_source.hpp"
#include "norvalis/testing/manual_executor.hpp"
#include "norvalis/testing/netns_peer.hpp"

namespace norvalis::app {
namespace {

using namespace std::chrono_literals;

TEST(UploadWakeRecoveryReconnect, TheLinkDownAndUpWakesTheUploadsOnce) {
    ASSERT_EQ(testing::enterNetnsPeer(), "");
    ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv0", "up"}), 0);
    ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv1", "up"}), 0);

    testing::ManualExecutor main;
    int wakes = 0;
    const auto pump = [&main](std::chrono::milliseconds period) {
        const auto until = std::chrono::steady_clock::now() + period;
        while (std::chrono::steady_clock::now() < until) {
            main.runUntilIdle();
            std::this_thread::sleep_for(10ms);
        }
        main.runUntilIdle();
    };
    {
        UploadWakeRecovery recovery(main.executor(), nullptr, std::make_shared<platform::RtnetlinkPathSource>(),
                                    [&wakes] { ++wakes; });
        recovery.start();
        ASSERT_TRUE(recovery.watchesNetworkPath());
        pump(200ms);
        EXPECT_EQ(wakes, 0) << "a path there at the start is no return";

        ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv0", "down"}), 0);
        pump(300ms);
        EXPECT_EQ(wakes, 0);
        ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv0", "up"}), 0);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (wakes == 0 && std::chrono::steady_clock::now() < deadline) pump(20ms);
        // Both ends of the pair coming back notify several times: still one wake.
        pump(500ms);
        EXPECT_EQ(wakes, 1);
    }
    main.runUntilIdle();
}

}  // namespace
}  // namespace norvalis::app
