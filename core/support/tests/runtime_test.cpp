/*
 * Exercises the runtime helpers that threads rely on: wiped secret buffers, a mutex that remembers
 * an exception thrown under its lock, thread names with alternate signal stacks, and replaceable
 * clocks. Each test builds its own objects. Where a second thread is involved, results travel back
 * through captured variables that are read only after a join, or through a future. The lock tests
 * also read a per-thread count of held guards, and the clock tests drive a waiter by moving manual
 * time and watching how often it wakes.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/support/clock.hpp"
#include "norvalis/support/poison_mutex.hpp"
#include "norvalis/support/secret.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "norvalis/support/thread_name.hpp"

namespace ns = norvalis::support;
using namespace std::chrono_literals;

TEST(SecretBytes, MoveAndResetLeaveNothingBehind) {
    auto secret = ns::SecretBytes::copy_of(std::string_view("key material"));
    EXPECT_EQ(secret.view(), "key material");
    // The copy is made by an explicit clone, and equality compares the contents, not the buffer
    // addresses.
    const auto copy = secret.clone();
    EXPECT_EQ(copy, secret);

    ns::SecretBytes moved(std::move(secret));
    // C++ alone doesn't promise that a moved-from object is empty; here it is part of the
    // contract, so the key bytes have one owner after a move.
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_EQ(moved.view(), "key material");

    moved.reset();
    EXPECT_TRUE(moved.empty());
    // A reset gives up the buffer itself and doesn't just set the length to zero.
    EXPECT_EQ(moved.data(), nullptr);
}

TEST(SecretBytes, WipeZeroesTheBytes) {
    unsigned char buffer[16];
    // A non-zero pattern comes first, so that zeros found afterwards can only come from the wipe.
    for (auto& b : buffer) b = 0xa5;
    ns::wipe(buffer, sizeof buffer);
    for (auto b : buffer) EXPECT_EQ(b, 0);
}

TEST(SecretBytes, RandomBytesAreFilled) {
    ns::SecretBytes a(32), b(32);
    ASSERT_TRUE(ns::random_bytes(a.span()));
    ASSERT_TRUE(ns::random_bytes(b.span()));
    // Two buffers left unfilled would hold the same zeros and compare equal. Two truly random
    // 32-byte values collide with a chance of 1 in 2^256.
    EXPECT_NE(a, b);
}

TEST(PoisonMutex, AnExceptionWhileHeldPoisonsTheState) {
    ns::PoisonMutex<int> guarded(1);
    {
        // The inner scope releases this guard normally, and a normal release must not poison.
        auto guard = guarded.lock();
        EXPECT_FALSE(guard.poisoned());
        *guard = 2;
    }
    EXPECT_FALSE(guarded.is_poisoned());

    try {
        auto guard = guarded.lock();
        *guard = 3;
        // Unwinding destroys the guard while the exception is in flight, and that is what marks
        // the mutex as poisoned.
        throw std::runtime_error("midway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(guarded.is_poisoned());
    {
        // A poisoned mutex can still be locked. The guard reports the state, and the half-finished
        // write of 3 is kept, not rolled back.
        auto guard = guarded.lock();
        EXPECT_TRUE(guard.poisoned());
        EXPECT_EQ(*guard, 3);
    }
    guarded.clear_poison();
    // The guard is a temporary, so the lock is given back at the end of this statement.
    EXPECT_FALSE(guarded.lock().poisoned());
}

TEST(PoisonMutex, TryLockFailsWhileHeldElsewhere) {
    ns::PoisonMutex<int> guarded;
    auto guard = guarded.lock();
    // Starts as true, so the expected false must have been written by the other thread.
    bool acquired = true;
    std::thread([&] { acquired = guarded.try_lock().has_value(); }).join();
    EXPECT_FALSE(acquired);
}

// Many threads queueing on one lock (some polling for it, some asleep):
// each read-modify-write happens alone, and every guard is given back.
TEST(PoisonMutex, ContendedLockersTakeTurns) {
    // Plain fields, not atomics: the lock under test is all that protects them, so a failure of
    // exclusion can show up as a lost count or an overlap.
    struct Tally {
        long count = 0;
        int inside = 0;
        bool overlapped = false;
    };
    ns::PoisonMutex<Tally> guarded;
    constexpr int kThreads = 12;
    constexpr int kRounds = 4000;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed; -1 would show a thread that
    // never reached its last line.
    std::vector<int> left_held(kThreads, -1);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto guard = guarded.lock();
                // With exclusive access the counter goes from 0 to 1 here and back to 0 before
                // release. Any other value means a second holder is inside.
                if (++guard->inside != 1) guard->overlapped = true;
                // The increment is split into a read and a later write, with a yield between them
                // in some rounds, to widen the window in which a broken lock would lose an update.
                const long seen = guard->count;
                if (i % 64 == 0) std::this_thread::yield();  // holders that keep the lock a while
                guard->count = seen + 1;
                --guard->inside;
            }
            // The guard of the last round is gone by now, so the thread's count must be back at 0.
            left_held[t] = ns::held_locks_on_this_thread();
        });
    }
    for (auto& thread : threads) thread.join();
    const auto guard = guarded.lock();
    // 12 threads of 4000 rounds must give exactly 48000.
    EXPECT_EQ(guard->count, long{kThreads} * kRounds);
    EXPECT_FALSE(guard->overlapped);
    EXPECT_FALSE(guard.poisoned());
    EXPECT_EQ(left_held, std::vector<int>(kThreads, 0));
}

TEST(PoisonMutex, CountsTheGuardsHeldByEachThread) {
    ns::PoisonMutex<int> first;
    ns::PoisonMutex<int> second;
    // Later counts are compared with this baseline, so the test doesn't depend on what the thread
    // held earlier.
    const int before = ns::held_locks_on_this_thread();
    {
        auto a = first.lock();
        auto b = second.try_lock();
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(ns::held_locks_on_this_thread(), before + 2);
        // Another thread holds none of them.
        int elsewhere = -1;
        std::thread([&] { elsewhere = ns::held_locks_on_this_thread(); }).join();
        EXPECT_EQ(elsewhere, 0);
        // A moved guard is still one lock.
        auto moved = std::move(a);
        // The moved-from guard still exists but must not be counted, nor lower the count a second
        // time when it is destroyed.
        EXPECT_EQ(ns::held_locks_on_this_thread(), before + 2);
    }
    EXPECT_EQ(ns::held_locks_on_this_thread(), before);
    try {
        auto guard = first.lock();
        throw std::runtime_error("midway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ns::held_locks_on_this_thread(), before);
}

// The prefix goes first, then the rest is cut: "record-journal-writer" keeps its first 15 bytes,
// "record-journal-". Linux allows 16 bytes for a thread name, including the closing zero.
TEST(ThreadName, OsNameDropsThePrefixAndFitsFifteenBytes) {
    struct Case {
        const char* full;
        const char* os;
    };
    const Case cases[] = {
        {"norvalis-encryption-log", "encryption-log"},          {"velmora-norvalis-upload", "upload"},
        {"norvalis-record-journal-writer", "record-journal-"},  {"engine", "engine"},
        {"a-much-longer-name-than-allowed", "a-much-longer-n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ns::os_thread_name(c.full), c.os) << c.full;
}

TEST(ThreadName, SpawnedThreadCarriesBothNames) {
    std::string full, os;
    ns::spawn_named_thread("norvalis-encryption-log", [&] {
        full = ns::current_thread_name();
        char buffer[32] = {};
        // Asks the system for the name it really holds, which may be shorter than the full name
        // kept by the library.
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        os = buffer;
    }).join();
    EXPECT_EQ(full, "norvalis-encryption-log");
    EXPECT_EQ(os, "encryption-log");
}

TEST(ThreadName, SpawnedThreadRunsOnAnAlternateSignalStackAndGivesBackTheOneBefore) {
    stack_t during{};
    ns::spawn_named_thread("norvalis-stack-test", [&] { ::sigaltstack(nullptr, &during); }).join();
    // A null first argument to sigaltstack only queries the current state; a clear SS_DISABLE flag
    // means a stack is installed.
    EXPECT_EQ(during.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(during.ss_size, 64u * 1024);

    // Whatever stack the thread had (a sanitizer's, or none) is in place again
    // once the object is gone, so that its owner never unmaps ours.
    stack_t before{};
    stack_t inside{};
    stack_t after{};
    std::thread([&] {
        ::sigaltstack(nullptr, &before);
        {
            // Lives only for the inner scope, so the query after it sees what the destructor put
            // back.
            const ns::AlternateSignalStack stack;
            ::sigaltstack(nullptr, &inside);
        }
        ::sigaltstack(nullptr, &after);
    }).join();
    EXPECT_NE(inside.ss_sp, before.ss_sp);
    EXPECT_EQ(after.ss_sp, before.ss_sp);
    EXPECT_EQ(after.ss_size, before.ss_size);
    EXPECT_EQ(after.ss_flags, before.ss_flags);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    ns::ManualClock clock(1'700'000'000'000);
    const auto start = clock.monotonic();
    EXPECT_EQ(clock.wall_ms(), 1'700'000'000'000);
    // Sleeping on the manual clock moves wall and monotonic time together, by exactly the amount
    // asked for.
    clock.sleep_for(2ms);
    EXPECT_EQ(clock.wall_ms(), 1'700'000'000'002);
    EXPECT_EQ(clock.monotonic() - start, 2ms);

    const auto& system = ns::system_clock();
    const auto before = system.monotonic();
    system.sleep_for(1ms);
    // Only a lower bound is checked, since a real sleep may overrun.
    EXPECT_GE(system.monotonic() - before, 1ms);
    EXPECT_GT(system.wall_ms(), 1'600'000'000'000);
}

TEST(Clock, AdvancingAManualClockEndsTimedWaitsAtTheirDeadline) {
    ns::ManualClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    const auto deadline = clock.monotonic() + std::chrono::hours(1);
    // How often the waiter found the deadline ahead and waited again.
    std::atomic<int> rounds{0};
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        // The deadline is checked again after each wake, as a condition variable may wake early.
        // Each pass asks only for the time still left.
        while (clock.monotonic() < deadline) {
            ++rounds;
            clock.wait_for(cv, lock, deadline - clock.monotonic());
        }
        return clock.monotonic();
    });
    // Two rounds begun after a reading of `rounds`: the second one read the
    // clock after it.
    const auto waited_again = [&] {
        const int seen = rounds.load();
        return norvalis::support::testing::eventually([&] { return rounds.load() >= seen + 2; }, 60s, 1ms);
    };
    ASSERT_TRUE(waited_again());
    // A zero wait just polls the future: the waiter must still be looping, since manual time
    // hasn't moved.
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
    // Stops one minute short, to show that an advance alone doesn't end the wait before its
    // deadline.
    clock.advance(std::chrono::minutes(59));
    ASSERT_TRUE(waited_again());
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
    clock.advance(std::chrono::minutes(1));
    ASSERT_EQ(waiter.wait_for(norvalis::support::testing::hangCeiling(5s)), std::future_status::ready);
    // 59 + 1 minutes land exactly on the deadline, and nothing else moves this clock, so equality
    // holds.
    EXPECT_EQ(waiter.get(), deadline);

    // A wait with nothing left returns at once, on either clock.
    std::unique_lock lock(mutex);
    clock.wait_for(cv, lock, 0ns);
    ns::system_clock().wait_for(cv, lock, -1ns);
    const auto before = ns::system_clock().monotonic();
    ns::system_clock().wait_for(cv, lock, 1ms);
    // Nobody notifies the condition variable, so the real wait must end by its own timeout; 5 s
    // leaves room for a slow machine.
    EXPECT_LT(ns::system_clock().monotonic() - before, 5s);
}
