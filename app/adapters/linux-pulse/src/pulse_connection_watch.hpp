#pragma once

// A context's connection, awaited with a deadline that does not depend on
// the main loop.
//
// libpulse reads its cookie file on the main loop's thread, inside a
// callback that holds the loop's lock, with a blocking read: a cookie that
// never answers (a FIFO in its place) keeps that thread, and the lock,
// forever. A thread waiting with pa_threaded_mainloop_wait, or with a timer
// of that loop as its deadline, would wait forever too. So the context's
// state callback reports each state here, and the waiting thread waits on
// this watch's own condition with its own deadline, holding no lock of the
// loop. An attempt that has not settled within its limit may have stuck the
// loop: its owner takes the loop's lock again only once the connection
// reports ready, and never stops or frees such a loop.
//
// `begin` (any thread, with or without the loop's lock) starts an attempt;
// `observe` is called from the state callback on the loop's thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <pulse/pulseaudio.h>

namespace norvalis::app::linux_pulse {

class PulseConnectionWatch {
public:
    using Clock = std::chrono::steady_clock;

    void begin() {
        std::lock_guard lock(mutex_);
        attempting_ = true;
        ready_ = false;
        settled_.reset();
        began_ = Clock::now();
    }

    void observe(pa_context_state_t state) {
        {
            std::lock_guard lock(mutex_);
            ready_ = state == PA_CONTEXT_READY;
            if (state == PA_CONTEXT_READY) {
                settled_ = true;
                attempting_ = false;
            } else if (!PA_CONTEXT_IS_GOOD(state)) {
                settled_ = false;
                attempting_ = false;
            }
        }
        changed_.notify_all();
    }

    // True once ready, false once failed; none when the attempt has not
    // settled within the limit.
    std::optional<bool> await(std::chrono::microseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return settled_.has_value(); });
        return settled_;
    }

    bool ready() const {
        std::lock_guard lock(mutex_);
        return ready_;
    }

    // An attempt has gone on for the limit or longer without settling.
    bool stalled(std::chrono::microseconds limit) const {
        std::lock_guard lock(mutex_);
        return attempting_ && Clock::now() - began_ >= limit;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> settled_;
    bool ready_ = false;
    bool attempting_ = false;
    Clock::time_point began_{};
};

// Keeps what a stuck loop's thread may still reach for the rest of the
// process: never destroyed, not even when the process exits.
inline void keepForStuckLoop(std::shared_ptr<void> object) {
    static std::mutex mutex;
    static auto* const kept = new std::vector<std::shared_ptr<void>>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(object));
}

}  // namespace norvalis::app::linux_pulse
