#include "norvalis/app/linux_pulse_testing/corkable_recorder.hpp"

#include <string>

#include <pulse/pulseaudio.h>

namespace norvalis::app::linux_pulse_testing {

struct CorkableRecorder::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool ready = false;

    static void signal(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    template <class Done>
    void waitFor(Done done) {
        const pa_usec_t end = pa_rtclock_now() + 5 * PA_USEC_PER_SEC;
        while (!done() && pa_rtclock_now() < end) {
            // Wake up now and then in case a signal was missed.
            pa_threaded_mainloop_unlock(loop);
            pa_msleep(5);
            pa_threaded_mainloop_lock(loop);
        }
    }
};

CorkableRecorder::CorkableRecorder(pid_t pid, const std::string& source) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.loop = pa_threaded_mainloop_new();
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_ID, std::to_string(pid).c_str());
    pa_threaded_mainloop_lock(d.loop);
    d.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(d.loop), "recorder", properties);
    pa_proplist_free(properties);
    pa_context_set_state_callback(
        d.context, [](pa_context*, void* loop) { Impl::signal(loop); }, d.loop);
    pa_context_connect(d.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(d.loop);
    d.waitFor([&] {
        const auto state = pa_context_get_state(d.context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(d.context) == PA_CONTEXT_READY) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
        d.stream = pa_stream_new(d.context, "record", &spec, nullptr);
        pa_stream_set_read_callback(
            d.stream,
            [](pa_stream* s, std::size_t, void*) {
                const void* data = nullptr;
                std::size_t bytes = 0;
                while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
                    pa_stream_drop(s);
                }
            },
            nullptr);
        pa_stream_connect_record(d.stream, source.c_str(), nullptr, PA_STREAM_NOFLAGS);
        d.waitFor([&] {
            const auto state = pa_stream_get_state(d.stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        d.ready = pa_stream_get_state(d.stream) == PA_STREAM_READY;
    }
    pa_threaded_mainloop_unlock(d.loop);
}

CorkableRecorder::~CorkableRecorder() {
    Impl& d = *impl_;
    pa_threaded_mainloop_stop(d.loop);
    if (d.stream != nullptr) {
        pa_stream_set_read_callback(d.stream, nullptr, nullptr);
        pa_stream_disconnect(d.stream);
        pa_stream_unref(d.stream);
    }
    pa_context_set_state_callback(d.context, nullptr, nullptr);
    pa_context_disconnect(d.context);
    pa_context_unref(d.context);
    pa_threaded_mainloop_free(d.loop);
}

bool CorkableRecorder::recording() const { return impl_->ready; }

void CorkableRecorder::cork(bool corked) {
    Impl& d = *impl_;
    pa_threaded_mainloop_lock(d.loop);
    if (d.stream != nullptr) {
        if (auto* op = pa_stream_cork(d.stream, corked ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(d.loop);
}

bool CorkableRecorder::presentAs(std::optional<pid_t> pid) {
    Impl& d = *impl_;
    struct Done {
        bool finished = false;
        bool succeeded = false;
    } done;
    const auto finished = [](pa_context*, int success, void* user) {
        auto* state = static_cast<Done*>(user);
        state->succeeded = success != 0;
        state->finished = true;
    };
    pa_threaded_mainloop_lock(d.loop);
    pa_operation* op = nullptr;
    if (pid) {
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_ID, std::to_string(*pid).c_str());
        op = pa_context_proplist_update(d.context, PA_UPDATE_REPLACE, properties, finished, &done);
        pa_proplist_free(properties);
    } else {
        const char* const keys[] = {PA_PROP_APPLICATION_PROCESS_ID, nullptr};
        op = pa_context_proplist_remove(d.context, keys, finished, &done);
    }
    if (op != nullptr) {
        d.waitFor([&] { return done.finished; });
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(d.loop);
    return done.succeeded;
}

}  // namespace norvalis::app::linux_pulse_testing
