/*
 * Tests the plumbing around a helper process: a pump that reads a pipe into a bounded queue for a
 * slow consumer, a log pump that drops old events, and a collector that keeps the start of a
 * stream. PumpGate and GatedLog stand in for the consumer and the logger. Both can hold a delivery
 * until the test opens them, which lets the test fill the queue behind that delivery to a known
 * state. Work runs on the runtime's threads, so the tests poll for a state before they go on.
 */
#include "helper_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace {

namespace app = norvalis::app;
namespace rt = norvalis::app::runtime;
using namespace std::chrono_literals;
using app::audio::StreamPipeReadPump;

// The condition is evaluated again and again until it holds or the limit passes, so it must give a
// correct answer on each call. On a timeout the result is false.
bool pumpEventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return norvalis::support::testing::eventually(condition, limit, 1ms);
}

// A consumer that records what it receives and, while closed, holds each
// chunk until the gate opens.
class PumpGate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::vector<rt::OneShot<bool>> waiting;
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            waiting.swap(waiting_);
        }
        // Resumed outside the lock: a released consumer can lead straight to the next consume
        // call, which takes the same mutex.
        for (auto& w : waiting) w.resume(true);
    }

    // gate is taken by value, so the suspended coroutine keeps it alive. The chunk and the queue
    // state are stored together under the lock, so entry i of states_ belongs to chunk i as long
    // as a pump is watched from the start.
    static rt::Async<void> consume(std::shared_ptr<PumpGate> gate, app::audio::HelperBytes chunk) {
        std::optional<rt::OneShot<bool>> wait;
        {
            std::lock_guard lock(gate->mutex_);
            gate->chunks_.push_back(std::move(chunk));
            if (gate->pump_) gate->states_.push_back(gate->pump_->queueState());
            if (!gate->open_) {
                wait.emplace();
                gate->waiting_.push_back(*wait);
            }
        }
        // The lock is released before suspending, because open needs it to reach the waiter. open
        // may run between the two steps, so the one-shot has to keep a result that arrives before
        // it is awaited.
        if (wait) co_await wait->value();
    }

    // The gate then owns the pump while the pump's consume function owns the gate. Passing nullptr
    // breaks this cycle; otherwise neither would be freed.
    void watch(std::shared_ptr<StreamPipeReadPump> pump) {
        std::lock_guard lock(mutex_);
        pump_ = std::move(pump);
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return chunks_.size();
    }
    std::vector<app::audio::HelperBytes> chunks() const {
        std::lock_guard lock(mutex_);
        return chunks_;
    }
    std::vector<StreamPipeReadPump::QueueState> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    mutable std::mutex mutex_;
    bool open_ = true;
    std::vector<rt::OneShot<bool>> waiting_;
    std::vector<app::audio::HelperBytes> chunks_;
    std::vector<StreamPipeReadPump::QueueState> states_;
    std::shared_ptr<StreamPipeReadPump> pump_;
};

class PumpOnPipe : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    void TearDown() override {
        // Tests that close the write end themselves set it to -1, so it is not closed twice. The
        // read end was handed to the FdSource in makePump.
        if (writeEnd >= 0) ::close(writeEnd);
        if (pump) pump->close();
        gate->watch(nullptr);
    }

    void makePump(std::size_t limit) {
        auto source = rt::FdSource::make(rt::FdSource::Kind::read, readEnd, runtime.io());
        auto g = gate;
        StreamPipeReadPump::Consume consume = [g](app::audio::HelperBytes chunk) {
            return PumpGate::consume(g, std::move(chunk));
        };
        pump = StreamPipeReadPump::make(source, consume, limit, runtime.io(), runtime.actors());
        // Set before the test calls start, so the state is recorded from the first chunk on.
        gate->watch(pump);
    }

    void writeAll(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A write may take just part of the bytes, and it blocks while the pipe is full.
            const ssize_t n = ::write(writeEnd, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }

    // One chunk per write: each write waits until the pump has read the last.
    // The consumer must be held already.
    void queueChunks(std::size_t n, char first = 'a') {
        for (std::size_t i = 0; i < n; ++i) {
            // A running consumer would take chunks during the wait, and the count might never be
            // seen at before + 1. Letters repeat after 26 chunks.
            const auto before = pump->queueState().pendingCount;
            writeAll(std::string(1, static_cast<char>(first + i % 26)));
            ASSERT_TRUE(pumpEventually([&] { return pump->queueState().pendingCount == before + 1; })) << i;
        }
    }

    rt::Runtime runtime;
    int readEnd = -1;
    int writeEnd = -1;
    std::shared_ptr<PumpGate> gate = std::make_shared<PumpGate>();
    std::shared_ptr<StreamPipeReadPump> pump;
};

TEST_F(PumpOnPipe, AStalledConsumerStopsTheReadingAtTheLimitAndFreeingRoomResumesIt) {
    makePump(1'048'576);
    gate->close();
    pump->start();
    const std::size_t total = 1'048'576 + 300'000;
    // Needs its own thread, because the write blocks once the pump stops reading. The extra 300000
    // bytes are more than one chunk of 65536 and a default Linux pipe of 65536 can absorb
    // together.
    std::thread writer([&] { writeAll(std::string(total, 'x')); });

    ASSERT_TRUE(pumpEventually([&] { return pump->queueState().bufferedBytes == 1'048'576; }));
    EXPECT_TRUE(
        norvalis::support::testing::holds_for([&] { return pump->queueState().bufferedBytes == 1'048'576; }, 100ms));
    auto stalled = pump->queueState();
    EXPECT_EQ(stalled.bufferedBytes, 1'048'576u);
    EXPECT_FALSE(stalled.armed);
    EXPECT_EQ(gate->count(), 1u);

    gate->open();
    writer.join();
    ::close(std::exchange(writeEnd, -1));
    // End of file ends the reading.
    ASSERT_TRUE(pumpEventually([&] { return !pump->queueState().accepting; }));
    // The pump has seen the end of file by now, so closing cannot cut off bytes that are still in
    // the pipe.
    norvalis::app::testing::blockOn(runtime.actors(), pump->closeAndWait());
    std::size_t received = 0;
    ASSERT_TRUE(pumpEventually([&] {
        // Each poll sums a full snapshot of the chunks, so the count starts again from zero.
        received = 0;
        for (const auto& c : gate->chunks()) received += c.size();
        return received == total;
    }));
    for (const auto& c : gate->chunks()) EXPECT_LE(c.size(), 65'536u);
}

TEST_F(PumpOnPipe, ChunksPendingAtEndOfFileAreDeliveredInOrder) {
    makePump(1'048'576);
    gate->close();
    pump->start();
    writeAll("a");
    ASSERT_TRUE(pumpEventually([&] { return gate->count() == 1; }));
    // "a" is already with the held consumer, so "b" to "e" are still waiting when the write end
    // closes.
    queueChunks(4, 'b');
    ::close(std::exchange(writeEnd, -1));
    ASSERT_TRUE(pumpEventually([&] { return !pump->queueState().accepting; }));
    gate->open();
    norvalis::app::testing::blockOn(runtime.actors(), pump->closeAndWait());
    std::string all;
    for (const auto& c : gate->chunks()) all.append(c.begin(), c.end());
    EXPECT_EQ(all, "abcde");
    EXPECT_EQ(pump->queueState().bufferedBytes, 0u);
}

TEST_F(PumpOnPipe, TakenChunksAreCompactedAtThe129thTakeOrAtHalfTheQueue) {
    const struct {
        std::size_t queued;
        std::size_t compactingTake;
    } cases[] = {{1000, 129}, {200, 100}};
    for (const auto& c : cases) {
        // The framework ran SetUp for the first case; later cases need a new pipe, as the previous
        // round closed its own.
        if (&c != &cases[0]) SetUp();
        gate = std::make_shared<PumpGate>();
        makePump(1'048'576);
        gate->close();
        pump->start();
        // The first chunk goes to the consumer at once and holds it.
        writeAll("0");
        ASSERT_TRUE(pumpEventually([&] { return gate->count() == 1; }));
        queueChunks(c.queued);
        gate->open();
        ASSERT_TRUE(pumpEventually([&] { return gate->count() == c.queued + 1; }));
        const auto states = gate->states();
        // states[t] is the queue seen by the t-th take after the first.
        std::size_t firstCompacted = 0;
        for (std::size_t t = 1; t < states.size(); ++t) {
            // Taking a chunk only moves pendingHead, and pendingCount still includes taken chunks
            // until they are compacted away. With 1000 queued it drops to 871 at take 129; with
            // 200 it drops to 100 at take 100, half the queue.
            if (states[t].pendingCount < c.queued) {
                firstCompacted = t;
                break;
            }
        }
        EXPECT_EQ(firstCompacted, c.compactingTake) << c.queued;
        EXPECT_EQ(states[firstCompacted].pendingCount, c.queued - c.compactingTake) << c.queued;
        EXPECT_EQ(states[firstCompacted].pendingHead, 0u);
        std::string order;
        const auto chunks = gate->chunks();
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            ASSERT_EQ(chunks[i].size(), 1u);
            EXPECT_EQ(chunks[i][0], static_cast<std::uint8_t>('a' + (i - 1) % 26)) << i;
        }
        ::close(std::exchange(writeEnd, -1));
        pump->close();
        pump.reset();
        // Breaks the ownership cycle for this round, since TearDown sees only the last gate.
        gate->watch(nullptr);
    }
}

// A logger that starts closed and notes each message before it waits. There is room for one
// waiter, so it relies on the pump sending one event at a time; a second concurrent call would
// overwrite the first.
class GatedLog final : public app::observability::Logger {
public:
    rt::Async<void> log(app::observability::LogLevel, std::string message,
                        std::optional<app::observability::LogMetadata>) override {
        std::optional<rt::OneShot<bool>> wait;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(message);
            if (!open_) {
                wait.emplace();
                waiting_ = *wait;
            }
        }
        if (wait) co_await wait->value();
    }
    void open() {
        std::optional<rt::OneShot<bool>> waiting;
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            waiting.swap(waiting_);
        }
        if (waiting) waiting->resume(true);
    }
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    mutable std::mutex mutex_;
    bool open_ = false;
    std::optional<rt::OneShot<bool>> waiting_;
    std::vector<std::string> received_;
};

TEST(StreamLogPumpTest, OfABurstOnlyTheNewest32WaitingEventsReachTheLoggerInOrder) {
    rt::Runtime runtime;
    auto log = std::make_shared<GatedLog>();
    app::audio::StreamLogPump pump(log, 32, runtime.actors());
    pump.emit(app::observability::LogLevel::info, "first", {});
    // "first" must have left the queue before the burst, or it would count among the waiting
    // events and could be dropped.
    ASSERT_TRUE(pumpEventually([&] { return log->received().size() == 1; }));
    for (int i = 0; i < 40; ++i) pump.emit(app::observability::LogLevel::info, "event-" + std::to_string(i), {});
    log->open();
    ASSERT_TRUE(pumpEventually([&] { return log->received().size() == 33; }));
    EXPECT_TRUE(norvalis::support::testing::holds_for([&] { return log->received().size() == 33; }, 50ms));
    const auto received = log->received();
    ASSERT_EQ(received.size(), 33u);
    // Of the 40 events the oldest 8 are dropped, so event-8 to event-39 follow "first", 33
    // messages in all.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(received[1 + i], "event-" + std::to_string(8 + i));
}

TEST(BoundedCollectorTest, KeepsTheFirst65536BytesAndLetsTheWriterFinish) {
    rt::Runtime runtime;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto source = rt::FdSource::make(rt::FdSource::Kind::read, fds[0], runtime.io());
    app::audio::BoundedPipeOutputCollector collector(source, 65'536);
    collector.start(runtime.blocking());
    std::string written;
    // A period of 251 does not divide the limit: 65536 % 251 is 25, so a later block of 65536
    // bytes would not match the first one.
    for (int i = 0; i < 1'048'576; ++i) written.push_back(static_cast<char>(i % 251));
    std::size_t done = 0;
    while (done < written.size()) {
        // Writes sixteen times the limit from this thread. If the collector stopped reading at its
        // limit, the pipe would fill up and this loop would block.
        const ssize_t n = ::write(fds[1], written.data() + done, written.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    const auto kept = norvalis::app::testing::blockOn(runtime.actors(), collector.output());
    ASSERT_EQ(kept.size(), 65'536u);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), reinterpret_cast<const std::uint8_t*>(written.data())));
}

}  // namespace
