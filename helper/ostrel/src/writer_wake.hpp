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
//   writer sleeps.

#include <atomic>
#include <cstdint>

namespace ostrel {

class WriterWake {
public:
    void sleep(std::uint32_t micros);
    void wake();

private:
    std::atomic<std::uint32_t> wakes_{0};
    std::atomic<bool> sleeping_{false};
    std::uint32_t seen_ = 0;  // writer-owned: `wakes_` when the last sleep returned
};

}  // namespace ostrel
