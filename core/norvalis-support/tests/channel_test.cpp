/*
 * Pins down the contract of the channel and the one-shot, above all the difference between
 * Timeout, where a sender still lives and a value may yet come, and Disconnected, where the queue
 * is empty and no sender is left. Some tests run on one thread with values queued beforehand;
 * others use producer threads to check waking, ordering and loss.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvalis/support/channel.hpp"

namespace ns = norvalis::support;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenTimesOutWhileASenderLives) {
    auto [sender, receiver] = ns::make_channel<int>();
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(sender.send(2));
    EXPECT_EQ(receiver.receive_for(1ms), 1);
    EXPECT_EQ(receiver.try_receive(), 2);
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ns::ReceiveError::Timeout));
    EXPECT_EQ(receiver.receive_for(5ms), std::unexpected(ns::ReceiveError::Timeout));
    EXPECT_TRUE(sender.send(3));
    // The longest wait expressible in hours does not fit in nanoseconds, so this also checks that
    // a huge timeout does not overflow into an early one.
    EXPECT_EQ(receiver.receive_for(std::chrono::hours::max()), 3);
}

TEST(Channel, DisconnectsOnlyAfterTheLastSenderAndTheQueueAreGone) {
    auto [sender, receiver] = ns::make_channel<std::string>();
    // Copied before the move below, so this second sender keeps the channel connected once the
    // moved one is destroyed at the end of the block.
    auto copy = std::make_optional(sender);
    {
        auto moved = std::move(sender);
        EXPECT_TRUE(moved.send("from a moved sender"));
        EXPECT_FALSE(sender.send("moved from"));  // NOLINT(bugprone-use-after-move): checked on purpose
    }
    EXPECT_EQ(receiver.try_receive(), "from a moved sender");
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ns::ReceiveError::Timeout));  // the copy still lives

    EXPECT_TRUE(copy->send("last words"));
    // The last sender goes while a value is still queued; that value must arrive before
    // Disconnected is reported.
    copy.reset();
    EXPECT_EQ(receiver.receive_for(1s), "last words");
    EXPECT_EQ(receiver.receive_for(1s), std::unexpected(ns::ReceiveError::Disconnected));
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ns::ReceiveError::Disconnected));
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreReleased) {
    auto [sender, receiver] = ns::make_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(7);
    EXPECT_TRUE(sender.send(value));
    // One reference is held here and one by the queue. Destroying the receiver must release the
    // queued one, and a refused send must not keep another.
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_TRUE(sender.receiver_alive());
    { auto gone = std::move(receiver); }
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_FALSE(sender.receiver_alive());
    EXPECT_FALSE(sender.send(value));
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, WaitingReceiverWakesForAValueAndForTheLastSenderLeaving) {
    auto [sender, receiver] = ns::make_channel<int>();
    std::atomic<bool> waiting{false};
    // The thread owns the only usable sender, so its end is what disconnects the channel.
    std::thread producer([&, s = std::move(sender)]() mutable {
        while (!waiting) std::this_thread::yield();
        // The flag is set just before the receiver starts to wait; the pause makes it likely that
        // it is already blocked when the value arrives.
        std::this_thread::sleep_for(10ms);
        s.send(42);
        std::this_thread::sleep_for(10ms);
        // `s` is released when the thread ends.
    });
    waiting = true;
    EXPECT_EQ(receiver.receive_for(std::chrono::hours::max()), 42);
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
            // Each producer sends its own range, so a value names its origin: 1003 is number 3
            // from producer 2, and 1003 / 500 gives 2 back below.
            for (int i = 0; i < kEach; ++i) s.send(t * kEach + i);
        });
    }
    { auto drop = std::move(sender); }
    std::vector<int> seen(kThreads * kEach, 0);
    // Starts below zero so that producer 0's first value, 0, passes the strict comparison.
    std::vector<int> last(kThreads, -1);
    while (true) {
        auto value = receiver.receive_for(30s);
        if (!value) {
            EXPECT_EQ(value.error(), ns::ReceiveError::Disconnected);
            break;
        }
        ++seen[static_cast<std::size_t>(*value)];
        const int producer = *value / kEach;
        EXPECT_GT(*value, last[static_cast<std::size_t>(producer)]);  // each producer's order is kept
        last[static_cast<std::size_t>(producer)] = *value;
    }
    for (auto& p : producers) p.join();
    // A count of 0 would mean a lost value, 2 a duplicate.
    for (int count : seen) EXPECT_EQ(count, 1);
}

TEST(OneShot, DeliversOneValueThenReportsDisconnected) {
    auto [sender, receiver] = ns::make_oneshot<std::string>();
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ns::ReceiveError::Timeout));
    EXPECT_TRUE(std::move(sender).send("result"));
    EXPECT_EQ(receiver.receive_for(1s), "result");
    // Sending used up the sender, so once the value is taken the answer is Disconnected, not
    // Timeout.
    EXPECT_EQ(receiver.receive_for(1s), std::unexpected(ns::ReceiveError::Disconnected));
}

TEST(OneShot, ASenderDroppedWithoutSendingDisconnectsAWaitingReceiver) {
    auto [sender, receiver] = ns::make_oneshot<int>();
    std::thread task([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(10ms);
        // Ends without an answer, as a cancelled task does.
    });
    // The bound only limits a failing run; the sender's destruction should end the wait after
    // about 10 ms.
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
