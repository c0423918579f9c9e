/*
 * Asks the PulseAudio server for its default source and sink, with a time limit that holds even
 * while libpulse blocks. `readPulseServerDefaults` starts a detached thread, which runs `readOnce`
 * on a main loop of its own and hands the result back through a shared slot under a mutex. Inside
 * the read, the context callback sends the query once the connection is ready, and the callbacks
 * mark the read finished to end the polling.
 */
#include "norvalis/app/linux_pulse/pulse_server_defaults.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <pulse/pulseaudio.h>

namespace norvalis::app::linux_pulse {

namespace {

using Read = std::expected<PulseServerDefaults, std::string>;

// `finished` without `defaults` is a refusal or a lost connection; neither set means the polling
// stopped first.
struct ServerDefaultsRead {
    std::optional<PulseServerDefaults> defaults;
    bool finished = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* user) {
    auto* read = static_cast<ServerDefaultsRead*>(user);
    // Null info reports a failed query: `defaults` stays empty, yet the read is finished and need
    // not wait for the deadline.
    if (info != nullptr) {
        read->defaults = PulseServerDefaults{info->default_source_name ? info->default_source_name : "",
                                             info->default_sink_name ? info->default_sink_name : ""};
    }
    read->finished = true;
}

void onContextState(pa_context* context, void* user) {
    auto* read = static_cast<ServerDefaultsRead*>(user);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            if (pa_operation* op = pa_context_get_server_info(context, onServerInfo, read)) {
                // This gives up our reference only; the query goes on and `onServerInfo` still
                // runs.
                pa_operation_unref(op);
            } else {
                read->finished = true;
            }
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: read->finished = true; break;
        default: break;
    }
}

std::string noAnswerWithin(std::chrono::milliseconds limit) {
    return "no answer within " + std::to_string(limit.count()) + " ms";
}

// The read itself, on the calling thread. libpulse may block in it for good
// (it reads the cookie file inside a callback): the caller runs it on a
// thread of its own.
Read readOnce(std::chrono::milliseconds limit) {
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) return std::unexpected(std::string(pa_strerror(PA_ERR_INTERNAL)));
    ServerDefaultsRead read;
    int error = PA_ERR_INTERNAL;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Velmora Norvalis Device Probe");
    if (context != nullptr) {
        pa_context_set_state_callback(context, onContextState, &read);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!read.finished) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                // Polls at most one second at a time, which also keeps the count within an int:
                // with 2.5 s left it waits up to 1 s and looks again, with 300 ms left up to
                // 300,000 µs.
                if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(left.count(), 1'000'000))) < 0 ||
                    pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
                    break;
                }
            }
            // The disconnect below would report terminated, set `finished` and make a timeout look
            // like an error of the server.
            pa_context_set_state_callback(context, nullptr, nullptr);
        }
        error = pa_context_errno(context);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    if (read.defaults) return *read.defaults;
    if (!read.finished) return std::unexpected(noAnswerWithin(limit));
    return std::unexpected(std::string(pa_strerror(error != 0 ? error : PA_ERR_UNKNOWN)));
}

// A read still blocked after its deadline: later reads answer at once until
// it ends, rather than leaving one more thread behind each.
std::atomic<bool> readBlocked{false};

}  // namespace

std::expected<PulseServerDefaults, std::string> readPulseServerDefaults(std::chrono::milliseconds limit) {
    if (readBlocked.load()) return std::unexpected(std::string("an earlier read is still waiting for the server"));
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Read> result;
    };
    // Shared with the thread, because the caller may give up and return while the thread has yet
    // to store its result here.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, limit] {
        Read result = readOnce(limit);
        {
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(result);
        }
        shared->done.notify_all();
        readBlocked.store(false);
    }).detach();
    // The read keeps its own deadline; this one holds when libpulse does not
    // return to it.
    std::unique_lock lock(shared->mutex);
    // With a limit of 2000 ms this waits up to 2500 ms, so the read can normally report its own
    // timeout first.
    if (!shared->done.wait_for(lock, limit + std::chrono::milliseconds(500),
                               [&] { return shared->result.has_value(); })) {
        // Set with the mutex still held: the thread needs that mutex to store its result before it
        // clears the flag, so its clearing comes after this.
        readBlocked.store(true);
        return std::unexpected(noAnswerWithin(limit));
    }
    return std::move(*shared->result);
}

}  // namespace norvalis::app::linux_pulse
