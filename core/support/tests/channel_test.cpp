/*
 * Checks the contract of the channel and its one-shot form: the order of delivery, Timeout while a
 * sender lives against Disconnected once the senders and the queued values are gone, and sends
 * that fail after the receiver has gone. Where a blocked receiver must be woken, a second thread
 * watches the receiver's state in /proc and acts once it sleeps, so the test does not rest on a
 * guessed delay. That ties these tests to Linux.
 */
#include "norvalis/support/channel.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/support/testing/eventually.hpp"

namespace ns = norvalis::support;
using namespace std::chrono_literals;

namespace {

// Whether the thread `tid` of this process sleeps in the kernel (state S of
// its stat): for a receiver, that it has gone into its wait.
bool asleep(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The thread's name stands in parentheses and may itself contain ") ", so the last match is
    // the one that ends it, with the state letter right behind: in "12 (a) b) S 1" that is the S.
    // A file that cannot be read gives an empty string, hence false.
    const auto name_end = stat.rfind(") ");
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// Until the thread `tid` sleeps, so that what comes next wakes it.
void await_asleep(pid_t tid) {
    EXPECT_TRUE(norvalis::support::testing::eventually([tid] { return asleep(tid); }, 60s, 1ms))
        << "the receiver never waited";
}

}  // namespace

TEST(Channel, DeliversInOrderThenTimesOutWhileASenderLives) {
    auto [sender, receiver] = ns::make_channel<int>();
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(sender.send(2));
    EXPECT_EQ(receiver.receive_for(1ms), 1);
    EXPECT_EQ(receiver.try_receive(), 2);
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ns::ReceiveError::Timeout));
    EXPECT_EQ(receiver.receive_for(5ms), std::unexpected(ns::ReceiveError::Timeout));
    EXPECT_TRUE(sender.send(3));
    // The value is already queued, so nothing waits here; the call shows that a timeout too large
    // to count in nanoseconds is still accepted.
    EXPECT_EQ(receiver.receive_for(std::chrono::hours::max()), 3);
}

TEST(Channel, DisconnectsOnlyAfterTheLastSenderAndTheQueueAreGone) {
    auto [sender, receiver] = ns::make_channel<std::string>();
    // Held in an optional so that the test can end this sender's life at a chosen moment.
    auto copy = std::make_optional(sender);
    {
        auto moved = std::move(sender);
        EXPECT_TRUE(moved.send("from a moved sender"));
        EXPECT_FALSE(sender.send("moved from"));  // NOLINT(bugprone-use-after-move): checked on purpose
    }
    EXPECT_EQ(receiver.try_receive(), "from a moved sender");
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ns::ReceiveError::Timeout));  // the copy still lives

    EXPECT_TRUE(copy->send("last words"));
    copy.reset();
    EXPECT_EQ(receiver.receive_for(1s), "last words");
    EXPECT_EQ(receiver.receive_for(1s), std::unexpected(ns::ReceiveError::Disconnected));
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ns::ReceiveError::Disconnected));
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreReleased) {
    auto [sender, receiver] = ns::make_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(7);
    EXPECT_TRUE(sender.send(value));
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_TRUE(sender.receiver_alive());
    { auto gone = std::move(receiver); }
    // The queue's copy went with the receiver, so only the local pointer is left.
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_FALSE(sender.receiver_alive());
    EXPECT_FALSE(sender.send(value));
    // A refused send must not hold on to a copy either.
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, WaitingReceiverWakesForAValueAndForTheLastSenderLeaving) {
    auto [sender, receiver] = ns::make_channel<int>();
    // Taken here because this is the thread that will receive; inside the lambda it would be the
    // producer's id.
    const pid_t receiving = ::gettid();
    std::atomic<bool> received{false};
    std::thread producer([&, s = std::move(sender)]() mutable {
        await_asleep(receiving);
        s.send(42);
        while (!received) std::this_thread::yield();
        // The flag shows that the first receive has returned. Without it, this could see the first
        // wait a second time and let `s` go before the second wait began.
        await_asleep(receiving);
        // `s` is released when the thread ends.
    });
    const auto first = receiver.receive_for(std::chrono::hours::max());
    received = true;
    EXPECT_EQ(first, 42);
    EXPECT_EQ(receiver.receive_for(30s), std::unexpected(ns::ReceiveError::Disconnected));
    producer.join();
}

TEST(Channel, ManyProducersLoseNothing) {
    auto [sender, receiver] = ns::make_channel<int>();
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t, s = sender]() mutable {
            // Each number occurs once and tells its producer: 1007 is number 7 of producer 2,
            // since 1007 / 500 is 2.
            for (int i = 0; i < kEach; ++i) s.send(t * kEach + i);
        });
    }
    { auto drop = std::move(sender); }
    std::vector<int> seen(kThreads * kEach, 0);
    std::vector<int> last(kThreads, -1);
    while (true) {
        auto value = receiver.receive_for(30s);
        if (!value) {
            // Timeout here would mean that a sender still lives, which is why the original was
            // dropped before the loop: the copies in the threads are then the last ones.
            EXPECT_EQ(value.error(), ns::ReceiveError::Disconnected);
            break;
        }
        ++seen[static_cast<std::size_t>(*value)];
        const int producer = *value / kEach;
        EXPECT_GT(*value, last[static_cast<std::size_t>(producer)]);  // each producer's order is kept
        last[static_cast<std::size_t>(producer)] = *value;
    }
    for (auto& p : producers) p.join();
    for (int count : seen) EXPECT_EQ(count, 1);
}

TEST(OneShot, DeliversOneValueThenReportsDisconnected) {
    auto [sender, receiver] = ns::make_oneshot<std::string>();
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ns::ReceiveError::Timeout));
    EXPECT_TRUE(std::move(sender).send("result"));
    EXPECT_EQ(receiver.receive_for(1s), "result");
    // Sending used the sender up, so with the value taken the answer is Disconnected, where it was
    // Timeout before the send.
    EXPECT_EQ(receiver.receive_for(1s), std::unexpected(ns::ReceiveError::Disconnected));
}

TEST(OneShot, ASenderDroppedWithoutSendingDisconnectsAWaitingReceiver) {
    auto [sender, receiver] = ns::make_oneshot<int>();
    // The init capture is evaluated on the creating thread, so `receiving` is the id of the thread
    // that waits below, not of the task.
    std::thread task([receiving = ::gettid(), s = std::move(sender)]() mutable {
        await_asleep(receiving);
        // Ends without an answer, as a cancelled task does.
    });
    // The 30 seconds are only a ceiling: Timeout would show that the sender's end did not wake the
    // receiver.
    EXPECT_EQ(receiver.receive_for(30s), std::unexpected(ns::ReceiveError::Disconnected));
    task.join();
}

TEST(OneShot, SendingToAGoneReceiverFails) {
    auto [sender, receiver] = ns::make_oneshot<int>();
    EXPECT_TRUE(sender.receiver_alive());
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.receiver_alive());
    EXPECT_FALSE(std::move(sender).send(1));
}
