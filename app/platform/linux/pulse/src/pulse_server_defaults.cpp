#include "norvalis/platform/pulse_server_defaults.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace norvalis::platform {

namespace {

struct ServerDefaultsRead {
    std::optional<PulseServerDefaults> defaults;
    bool finished = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* user) {
    auto* read = static_cast<ServerDefaultsRead*>(user);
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
                pa_operation_unref(op);
            } else {
                read->finished = true;
            }
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            read->finished = true;
            break;
        default:
            break;
    }
}

}  // namespace

std::optional<PulseServerDefaults> readPulseServerDefaults(std::chrono::milliseconds limit) {
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) return std::nullopt;
    ServerDefaultsRead read;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Velmora Norvalis Device Probe");
    if (context != nullptr) {
        pa_context_set_state_callback(context, onContextState, &read);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!read.finished) {
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(left.count(), 1'000'000))) < 0 ||
                    pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
                    break;
                }
            }
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
        }
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    if (!read.finished) return std::nullopt;
    return read.defaults;
}

}  // namespace norvalis::platform
