#pragma once

// Lets the writer's idle sleep end as soon as the IO side has published a
// callback, instead of when the back-off runs out. The hand-off's realtime
// enqueue stays free of system calls: the layer that plays the IO thread
// calls `wake` after the IO procedure returns (on Linux that is the sound
// server client's own event thread, which makes system calls anyway).
//
// - `sleep(micros)` (the hand-off's poll sleeper, writer thread only) waits
//   at most `micros`, and not at all when a `wake` came since the previous
//   sleep returned: a wake is never lost between the writer's look at the
//   ring and its sleep.
// - `wake()` (any one thread) makes a futex system call only while the
//   writer sleeps, and only when its sleep would last longer than `slack`
//   from now. After a write the back-off aims the writer's sleep just past
//   the next callback, so most callbacks find it due to wake within the
//   slack: waking it earlier would cost the waking thread a system call and
//   a cross-CPU wake-up per callback to gain less than the slack.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel {

// The slack of the streaming session's writer: a callback waits at most this
// long to be written (beside the writer's own work), and most cycles cost the
// IO side no system call for the wake.
inline constexpr std::chrono::microseconds kStreamWriterWakeSlack{2000};

class WriterWake {
public:
    explicit WriterWake(std::chrono::microseconds slack = std::chrono::microseconds{0});

    void sleep(std::uint32_t micros);
    void wake();

private:
    std::uint64_t slackNanoseconds_;
    std::atomic<std::uint32_t> wakes_{0};
    // CLOCK_MONOTONIC nanoseconds at which the current sleep ends; 0 while awake.
    std::atomic<std::uint64_t> sleepsUntil_{0};
    std::uint32_t seen_ = 0;  // writer-owned: `wakes_` when the last sleep returned
};

}  // namespace ostrel
