// Uploads wake when the network returns: the real rtnetlink path source in
// the network-namespace peer, whose veth link the test takes down and up.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/lifecycle/wake_recovery.hpp"
#include "norvalis/app/linux_netlink/rtnetlink_path_source.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/netns_peer.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::lifecycle {
namespace {

using namespace std::chrono_literals;

TEST(UploadWakeRecoveryReconnect, TheLinkDownAndUpWakesTheUploadsOnce) {
    ASSERT_EQ(testing::enterNetnsPeer(), "");
    ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv0", "up"}), 0);
    ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv1", "up"}), 0);

    testing::ManualExecutor main;
    int wakes = 0;
    // The main queue runs at each look at the wakes.
    const auto pumpUntil = [&main](const std::function<bool()>& condition) {
        return norvalis::support::testing::eventually(
            [&] {
                main.runUntilIdle();
                return condition();
            },
            5s);
    };
    const auto pumpWhile = [&main](const std::function<bool()>& condition, std::chrono::milliseconds period) {
        return norvalis::support::testing::holds_for(
            [&] {
                main.runUntilIdle();
                return condition();
            },
            period, 10ms);
    };
    {
        UploadWakeRecovery recovery(main.executor(), nullptr, std::make_shared<linux_netlink::RtnetlinkPathSource>(),
                                    [&wakes] { ++wakes; });
        recovery.start();
        ASSERT_TRUE(recovery.watchesNetworkPath());
        (void)pumpWhile([&] { return wakes == 0; }, 200ms);
        EXPECT_EQ(wakes, 0) << "a path there at the start is no return";

        ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv0", "down"}), 0);
        (void)pumpWhile([&] { return wakes == 0; }, 300ms);
        EXPECT_EQ(wakes, 0);
        ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv0", "up"}), 0);
        (void)pumpUntil([&] { return wakes > 0; });
        // Both ends of the pair coming back notify several times: still one wake.
        (void)pumpWhile([&] { return wakes <= 1; }, 500ms);
        EXPECT_EQ(wakes, 1);
    }
    main.runUntilIdle();
}

}  // namespace
}  // namespace norvalis::app::lifecycle
