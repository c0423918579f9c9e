#pragma once

// One context on a threaded main loop that is connected again, on a timer,
// whenever it is refused or lost: the first retry after the first delay,
// each further one after twice as long, up to the longest; a connection
// that reaches ready starts again from the first delay.
//
// A failed context cannot be released inside its own state callback, so
// it stays until the retry timer drops it and makes the next one. Once
// closed, no attempt and no retry starts any more.
//
// Threads: `start`, `release` and everything the listener hears run on the
// loop's thread or with its lock held (or before the loop runs, or after it
// stopped); `close` is called from any thread.

#include <mutex>

#include <pulse/pulseaudio.h>

namespace norvalis::app::linux_pulse {

class PulseReconnectingContext {
public:
    // What the owner hears of its connection, in this order for each
    // attempt: `attemptBegins`, then the states the context reports, each
    // with `stateChanged`, ending in `connected` or `failed`. An attempt that
    // cannot even start hears `failed` alone after `attemptBegins`.
    class Listener {
    public:
        // Runs under the shutdown guard: an owner that closes afterwards
        // sees what this recorded.
        virtual void attemptBegins() {}
        virtual void stateChanged(pa_context_state_t) {}
        // `afterLoss`: a retry ran since the last ready connection (or
        // since the start).
        virtual void connected(pa_context*, bool afterLoss) = 0;
        // The PulseAudio error of the refusal or loss; a retry follows
        // unless closed.
        virtual void failed(int error) = 0;

    protected:
        ~Listener() = default;
    };

    struct Backoff {
        pa_usec_t first;
        pa_usec_t longest;
    };

    PulseReconnectingContext(const char* clientName, Backoff backoff, Listener& listener);
    PulseReconnectingContext(const PulseReconnectingContext&) = delete;
    PulseReconnectingContext& operator=(const PulseReconnectingContext&) = delete;
    ~PulseReconnectingContext() = default;

    // The first attempt on `loop`.
    void start(pa_threaded_mainloop* loop);

    // No attempt and no retry starts from now on; one in flight goes on.
    void close();

    // Frees the retry timer and the context.
    void release();

    // The current attempt's context, none between a failure that could not
    // start and the next retry.
    pa_context* context() const noexcept { return context_; }

private:
    void connect();
    void dropContext();
    void scheduleRetry();
    bool closing() const;
    static void onState(pa_context* context, void* user);
    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user);

    const char* const clientName_;
    const Backoff backoff_;
    Listener& listener_;

    mutable std::mutex guard_;
    bool closing_ = false;  // guarded by `guard_`

    // The loop's thread, or its lock.
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* retry_ = nullptr;
    pa_usec_t delay_;
    bool retried_ = false;
};

}  // namespace norvalis::app::linux_pulse
