// A stand-in meeting application for the end-to-end tests, as a user's
// machine runs one: an X11 client that maps a window of its own (its
// `_NET_WM_PID` is this process), asks the window manager to make it the
// active window (a `_NET_ACTIVE_WINDOW` message to the root window, source
// indication 1, as an application does), and records from the sound
// server's default source with libpulse, one uncorked stream whose samples
// it drops. Tests copy the executable under the name of the application it
// stands in for ("zoom"), since the identity is read from "/proc/<pid>/exe".
//
// `--join-audio-after <milliseconds>` opens the window that long before the
// sound server is reached, as a user joins a call's audio some seconds
// after its window came up; without it the recording starts at once.
//
// It prints "window <id>" once the window is mapped and "recording" once the
// stream records, each on its own line, and runs until it is signalled
// (SIGTERM, SIGINT, SIGHUP) or its display ends. It exits with status 2 when
// the display or the sound server cannot be reached, 3 when the stream
// fails, 4 for arguments it does not know.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pulse/pulseaudio.h>
#include <xcb/xcb.h>

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
}

// The window, mapped and asked for as the active one; 0 when there is no
// display.
xcb_window_t showWindow(xcb_connection_t* connection) {
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    if (roots.rem == 0) return 0;
    xcb_screen_t* screen = roots.data;
    const xcb_window_t window = xcb_generate_id(connection);
    // Dark, so that it is never taken for the white of a prompt's button.
    const std::uint32_t values[] = {screen->black_pixel};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100, 480, 320, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    const auto pid = std::uint32_t(::getpid());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                        32, 1, &pid);
    const char title[] = "Zoom Meeting";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof title - 1, title);
    const char windowClass[] = "zoom\0zoom";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof windowClass, windowClass);
    xcb_map_window(connection, window);

    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = window;
    request.type = atom(connection, "_NET_ACTIVE_WINDOW");
    request.data.data32[0] = 1;  // an application asks
    request.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&request));
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return window;
}

struct Recorder {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
};

void wake(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// Connects and records from the default source; false when it cannot.
bool record(Recorder& r, bool& serverReached) {
    r.loop = pa_threaded_mainloop_new();
    if (r.loop == nullptr) return false;
    pa_threaded_mainloop_lock(r.loop);
    r.context = pa_context_new(pa_threaded_mainloop_get_api(r.loop), "Zoom");
    pa_context_set_state_callback(
        r.context, [](pa_context*, void* loop) { wake(loop); }, r.loop);
    pa_context_connect(r.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(r.loop);
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(r.context)) && pa_context_get_state(r.context) != PA_CONTEXT_READY) {
        pa_threaded_mainloop_wait(r.loop);
    }
    serverReached = pa_context_get_state(r.context) == PA_CONTEXT_READY;
    bool recording = false;
    if (serverReached) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
        r.stream = pa_stream_new(r.context, "Zoom microphone", &spec, nullptr);
        pa_stream_set_state_callback(
            r.stream, [](pa_stream*, void* loop) { wake(loop); }, r.loop);
        pa_stream_set_read_callback(
            r.stream,
            [](pa_stream* s, std::size_t, void*) {
                const void* data = nullptr;
                std::size_t bytes = 0;
                while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0) {
                    if (data == nullptr && bytes == 0) break;
                    pa_stream_drop(s);
                }
            },
            nullptr);
        pa_buffer_attr buffer{};
        buffer.maxlength = std::uint32_t(-1);
        buffer.fragsize = 960 * 2;  // 20 ms
        pa_stream_connect_record(r.stream, nullptr, &buffer, PA_STREAM_ADJUST_LATENCY);
        while (PA_STREAM_IS_GOOD(pa_stream_get_state(r.stream)) && pa_stream_get_state(r.stream) != PA_STREAM_READY) {
            pa_threaded_mainloop_wait(r.loop);
        }
        recording = pa_stream_get_state(r.stream) == PA_STREAM_READY;
    }
    pa_threaded_mainloop_unlock(r.loop);
    return recording;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    long joinAfter = 0;
    if (argc == 3 && std::string(argv[1]) == "--join-audio-after") {
        char* end = nullptr;
        joinAfter = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || joinAfter < 0) return 4;
    } else if (argc != 1) {
        return 4;
    }
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    // Blocked before libpulse starts its thread, so that the signals wait
    // for the loop below.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (connection == nullptr || xcb_connection_has_error(connection)) return 2;
    const xcb_window_t window = showWindow(connection);
    if (window == 0) return 2;
    std::printf("window %u\n", window);

    if (joinAfter > 0) {
        const timespec pause{joinAfter / 1000, (joinAfter % 1000) * 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    Recorder recorder;
    bool reached = false;
    if (!record(recorder, reached)) return reached ? 3 : 2;
    std::printf("recording\n");

    // Until a signal or the display's end.
    const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
    for (;;) {
        pollfd watched[2] = {{signals, POLLIN, 0}, {xcb_get_file_descriptor(connection), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) continue;
        if (watched[0].revents & POLLIN) break;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
        if (xcb_connection_has_error(connection)) break;
    }
    pa_threaded_mainloop_stop(recorder.loop);
    pa_stream_disconnect(recorder.stream);
    pa_stream_unref(recorder.stream);
    pa_context_disconnect(recorder.context);
    pa_context_unref(recorder.context);
    pa_threaded_mainloop_free(recorder.loop);
    ::close(signals);
    xcb_disconnect(connection);
    return 0;
}
