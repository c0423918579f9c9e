// Many tasks on the real pools moving units between three actors while
// another thread cancels tasks at random. Run under the tsan preset too:
// actor state is plain data, so a step that ran outside its actor's strand,
// or two steps of one actor at once, is a data race ThreadSanitizer reports.

#include <array>
#include <atomic>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "norvalis/app/runtime/async_stream.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "runtime_test_support.hpp"

namespace {

class Account : public norvalis::app::runtime::Actor<Account> {
public:
    Account(norvalis::app::runtime::asio::any_io_executor pool, int balance)
        : Actor(std::move(pool)), balance_(balance) {}

    norvalis::app::runtime::Async<bool> withdraw(int amount, int pauseMicros) {
        enter();
        const bool covered = balance_ >= amount;
        if (covered) balance_ -= amount;
        leave();
        co_await pause(pauseMicros);
        co_return covered;
    }

    norvalis::app::runtime::Async<void> deposit(int amount, int pauseMicros) {
        co_await pause(pauseMicros);
        enter();
        balance_ += amount;
        leave();
    }

    struct Totals {
        int balance;
        int overlaps;
        int abortedPauses;
    };
    Totals totals() const { return {balance_, overlaps_, abortedPauses_}; }

private:
    void enter() {
        if (!isCurrent() || inside_) ++overlaps_;
        inside_ = true;
    }
    void leave() { inside_ = false; }

    norvalis::app::runtime::Async<void> pause(int micros) {
        norvalis::app::runtime::asio::steady_timer timer(co_await norvalis::app::runtime::asio::this_coro::executor,
                                                         std::chrono::microseconds(micros));
        auto [error] = co_await timer.async_wait(norvalis::app::runtime::useAsyncTuple);
        enter();
        if (error == norvalis::app::runtime::asio::error::operation_aborted) ++abortedPauses_;
        leave();
    }

    int balance_;
    bool inside_ = false;
    int overlaps_ = 0;
    int abortedPauses_ = 0;
};

using Accounts = std::array<std::shared_ptr<Account>, 3>;

struct Moves {
    int completed = 0;
    int awayFromMain = 0;
};

norvalis::app::runtime::Async<Moves> transfer(Accounts accounts, unsigned seed, int rounds,
                                              std::atomic<int>* progress) {
    std::minstd_rand random(seed);
    Moves moves;
    for (int i = 0; i < rounds && !norvalis::app::runtime::isCancelled(); ++i) {
        auto& from = accounts[random() % 3];
        auto& to = accounts[random() % 3];
        // Pauses long enough that a task spends most of its life in them, not
        // queued for an actor: a random cancel must land inside some pause for
        // the run to show that cancels reach the awaits in flight, and with
        // short pauses under ThreadSanitizer on a loaded machine now and then
        // none did.
        const int pause = 200 + static_cast<int>(random() % 800);
        const bool withdrawn = co_await from->isolated(&Account::withdraw, 1, pause);
        if (norvalis::app::runtime::currentThreadRole() != norvalis::app::runtime::ThreadRole::main)
            ++moves.awayFromMain;
        // Once withdrawn, the deposit must happen even if the task has been
        // cancelled meanwhile: awaits after a cancel complete.
        if (withdrawn) {
            co_await to->isolated(&Account::deposit, 1, pause);
            if (norvalis::app::runtime::currentThreadRole() != norvalis::app::runtime::ThreadRole::main)
                ++moves.awayFromMain;
            ++moves.completed;
            progress->fetch_add(1, std::memory_order_relaxed);
            progress->notify_one();
        }
    }
    co_return moves;
}

struct Outcome {
    int completed = 0;
    int awayFromMain = 0;
    int finished = 0;
    int balance = 0;
    int overlaps = 0;
    int abortedPauses = 0;
};

norvalis::app::runtime::Async<void> collect(std::vector<norvalis::app::runtime::Task<Moves>> tasks, Accounts accounts,
                                            std::shared_ptr<Outcome> outcome,
                                            norvalis::app::runtime::Runtime* runtime) {
    for (const auto& task : tasks) {
        const Moves moves = co_await task.value();
        outcome->completed += moves.completed;
        outcome->awayFromMain += moves.awayFromMain;
        outcome->finished += task.isFinished() ? 1 : 0;
    }
    for (const auto& account : accounts) {
        const Account::Totals totals = co_await account->isolated(&Account::totals);
        outcome->balance += totals.balance;
        outcome->overlaps += totals.overlaps;
        outcome->abortedPauses += totals.abortedPauses;
    }
    runtime->stop();
}

TEST(RuntimeStress, ThreeActorsAndMainKeepTheirInvariantsUnderRandomCancels) {
    constexpr int kTasks = 400;
    constexpr int kRounds = 30;
    constexpr int kStartBalance = 50;
    constexpr int kMovesPerCancel = 8;

    norvalis::app::runtime::Runtime runtime;
    Accounts accounts{std::make_shared<Account>(runtime.actors(), kStartBalance),
                      std::make_shared<Account>(runtime.actors(), kStartBalance),
                      std::make_shared<Account>(runtime.actors(), kStartBalance)};
    std::vector<norvalis::app::runtime::Task<Moves>> tasks;
    std::atomic<int> progress{0};
    for (int i = 0; i < kTasks; ++i) {
        tasks.push_back(
            norvalis::app::runtime::spawn(runtime.main(), transfer(accounts, 1000u + i, kRounds, &progress)));
    }
    auto outcome = std::make_shared<Outcome>();
    norvalis::app::runtime::spawn(runtime.main(), collect(tasks, accounts, outcome, &runtime));

    // One cancel per few completed moves rather than per unit of time: on a
    // slow machine (ThreadSanitizer on two cores) a timed canceller ends most
    // tasks before they move at all, and the run proves nothing.
    // The canceller sleeps until the next move; the end of the run wakes it
    // with one more count, after `stop`: a count read after that one finds
    // `stop` set.
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        std::minstd_rand random(7);
        int cancelledAt = 0;
        for (;;) {
            const int moved = progress.load();
            if (stop) break;
            if (moved >= cancelledAt + kMovesPerCancel) {
                tasks[random() % kTasks].cancel();
                cancelledAt = moved;
            }
            progress.wait(moved);
        }
    });
    runtime.runMain();
    stop = true;
    ++progress;
    progress.notify_one();
    canceller.join();

    EXPECT_EQ(outcome->finished, kTasks);
    EXPECT_EQ(outcome->balance, 3 * kStartBalance);
    EXPECT_EQ(outcome->overlaps, 0);
    EXPECT_EQ(outcome->awayFromMain, 0);
    EXPECT_GT(outcome->completed, kTasks);
    // Cancels reached the awaits in flight inside the actors.
    EXPECT_GT(outcome->abortedPauses, 0);
}

norvalis::app::runtime::Async<std::vector<int>> takeAll(norvalis::app::runtime::AsyncStream<int> stream) {
    std::vector<int> seen;
    while (auto value = co_await stream.next()) seen.push_back(*value);
    co_return seen;
}

norvalis::app::runtime::Async<std::vector<int>> valueOfConsumer(
    norvalis::app::runtime::Task<std::vector<int>> consumer) {
    co_return co_await consumer.value();
}

// A producer thread yields while the consumer on the pool keeps asking for
// the next value: every yield lands at some point of the consumer's
// registration. Each value must arrive once, in order, and the stream must
// end after the last.
TEST(RuntimeStress, AStreamYieldedFromAnotherThreadDeliversEveryValueInOrder) {
    constexpr int kValues = 20'000;
    norvalis::app::runtime::Runtime runtime;
    auto [stream, continuation] = norvalis::app::runtime::AsyncStream<int>::make();
    auto consumer = norvalis::app::runtime::spawn(runtime.actors(), takeAll(stream));
    std::thread producer([continuation = continuation] {
        std::minstd_rand random(11);
        for (int i = 1; i <= kValues; ++i) {
            continuation.yield(i);
            for (int spin = static_cast<int>(random() % 64); spin > 0; --spin) std::this_thread::yield();
        }
        continuation.finish();
    });
    // The producer never waits for the consumer, and on a loaded machine its
    // yields alone can take long: the bound covers only the drain after the
    // last value, where a lost wake-up would leave the consumer hanging.
    producer.join();
    std::optional<std::vector<int>> seen;
    try {
        seen = nt::blockOn(runtime.actors(), valueOfConsumer(consumer), 20s);
    } catch (const std::runtime_error&) {
        // Reported below.
    }
    ASSERT_TRUE(seen.has_value()) << "the consumer never saw the end of the stream";
    std::vector<int> expected(kValues);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(*seen, expected);
}

}  // namespace
