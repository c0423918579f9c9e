#include "norvalis/app/linux_netlink/rtnetlink_path_source.hpp"

#include <net/if.h>

#include <gtest/gtest.h>
// After <net/if.h>, which it then completes (IFF_LOWER_UP) rather than repeats.
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/netns_peer.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::linux_netlink {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Whether the kernel has caught up with the pair's carriers. `ip` returns
// once a link is set up or down and its carrier (and its peer's) changed, but
// the operational state that makes a link "running" follows a moment later,
// from the kernel's link-watch work; a watch started in between reads a state
// that is about to change. Settled: each of "nv0" and "nv1" is running exactly
// when it is up with a carrier. Read from inside the namespace.
bool peerLinksSettled() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    int settled = 0;
    bool done = ::send(fd, &request, request.header.nlmsg_len, 0) < 0;
    while (!done) {
        alignas(nlmsghdr) char buffer[32 * 1024];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        auto length = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            done = message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR;
            if (done) break;
            if (message->nlmsg_type != RTM_NEWLINK) continue;
            const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
            auto attributes = static_cast<unsigned>(IFLA_PAYLOAD(message));
            for (auto* attribute = IFLA_RTA(link); RTA_OK(attribute, attributes);
                 attribute = RTA_NEXT(attribute, attributes)) {
                if (attribute->rta_type != IFLA_IFNAME) continue;
                const std::string name(static_cast<const char*>(RTA_DATA(attribute)));
                const unsigned flags = link->ifi_flags;
                const bool carrying = (flags & IFF_UP) != 0 && (flags & IFF_LOWER_UP) != 0;
                if ((name == "nv0" || name == "nv1") && ((flags & IFF_RUNNING) != 0) == carrying) ++settled;
            }
        }
    }
    ::close(fd);
    return settled == 2;
}

void awaitSettledLinks() { ASSERT_TRUE(norvalis::support::testing::eventually(peerLinksSettled)); }

// Every test starts and ends with the peer's pair up, addressed and settled.
void restorePeerLinks() {
    for (const Args& args :
         {Args{"link", "set", "nv0", "up"}, Args{"link", "set", "nv1", "up"},
          Args{"address", "replace", "10.231.0.1/30", "dev", "nv0"},
          Args{"address", "replace", "10.231.0.2/30", "dev", "nv1"}, Args{"link", "set", "nv0", "mtu", "1500"}}) {
        ASSERT_EQ(testing::runInNetnsPeer(args), 0);
    }
    awaitSettledLinks();
}

class RtnetlinkPathSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto entered = testing::enterNetnsPeer();
        ASSERT_EQ(entered, "");
        restorePeerLinks();
    }
    void TearDown() override {
        watch_.reset();
        restorePeerLinks();
    }

    void start() {
        watch_ = source_.start(main_.executor(), [this](bool usable) { reports_.push_back(usable); });
        ASSERT_NE(watch_, nullptr);
    }

    // Runs the queue until `count` reports have come, for at most 5 s.
    bool awaitReports(std::size_t count) {
        return norvalis::support::testing::eventually(
            [&] {
                main_.runUntilIdle();
                return reports_.size() >= count;
            },
            5s);
    }

    // Lets the kernel's notifications of a step arrive and be handled: the
    // reports stay as they are for 300 ms, and a further one ends the wait.
    void settle() {
        const std::size_t held = reports_.size();
        (void)norvalis::support::testing::holds_for(
            [&] {
                main_.runUntilIdle();
                return reports_.size() == held;
            },
            300ms, 10ms);
    }

    testing::ManualExecutor main_;
    RtnetlinkPathSource source_;
    std::unique_ptr<ports::NetworkPathWatch> watch_;
    std::vector<bool> reports_;
};

TEST_F(RtnetlinkPathSourceTest, FollowsTheLinksAndAddressesOfThePair) {
    struct Step {
        const char* name;
        std::vector<Args> commands;
        bool usable;
    };
    const Step steps[] = {
        {"one end down", {{"link", "set", "nv0", "down"}}, false},
        {"back up", {{"link", "set", "nv0", "up"}}, true},
        {"the other end down takes both carriers", {{"link", "set", "nv1", "down"}}, false},
        {"the other end back", {{"link", "set", "nv1", "up"}}, true},
        // What is left is IPv6 link-local, which reaches no network.
        {"addresses removed",
         {{"address", "del", "10.231.0.1/30", "dev", "nv0"}, {"address", "del", "10.231.0.2/30", "dev", "nv1"}},
         false},
        {"an address back", {{"address", "add", "10.231.0.2/30", "dev", "nv1"}}, true},
    };
    start();
    ASSERT_TRUE(awaitReports(1));
    EXPECT_EQ(reports_, std::vector<bool>{true});
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto before = reports_.size();
        for (const auto& command : step.commands) ASSERT_EQ(testing::runInNetnsPeer(command), 0);
        ASSERT_TRUE(awaitReports(before + 1));
        settle();
        // One report per change of the reading, however many notifications.
        ASSERT_EQ(reports_.size(), before + 1);
        EXPECT_EQ(reports_.back(), step.usable);
    }
}

TEST_F(RtnetlinkPathSourceTest, StartsWithoutAPathAndIgnoresChangesThatKeepTheReading) {
    ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv0", "down"}), 0);
    // Until then "nv1" may still read as running: the watch would start with
    // a path and report its loss a moment later.
    awaitSettledLinks();
    start();
    ASSERT_TRUE(awaitReports(1));
    EXPECT_EQ(reports_, std::vector<bool>{false});

    ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv0", "up"}), 0);
    ASSERT_TRUE(awaitReports(2));
    ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv0", "mtu", "1400"}), 0);
    ASSERT_EQ(testing::runInNetnsPeer({"address", "add", "10.231.0.5/30", "dev", "nv0"}), 0);
    ASSERT_EQ(testing::runInNetnsPeer({"address", "del", "10.231.0.5/30", "dev", "nv0"}), 0);
    settle();
    EXPECT_EQ(reports_, (std::vector<bool>{false, true}));
}

TEST_F(RtnetlinkPathSourceTest, NothingArrivesOnceTheWatchIsGone) {
    start();
    ASSERT_TRUE(awaitReports(1));
    ASSERT_EQ(testing::runInNetnsPeer({"link", "set", "nv0", "down"}), 0);
    // The report may already be posted; destroying the watch drops it.
    std::this_thread::sleep_for(300ms);
    watch_.reset();
    settle();
    EXPECT_EQ(reports_, std::vector<bool>{true});
}

}  // namespace
}  // namespace norvalis::app::linux_netlink
