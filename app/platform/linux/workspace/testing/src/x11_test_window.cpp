#include "norvalis/platform/x11_test_window.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>

namespace norvalis::platform {

struct X11TestWindows::State {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t pid = XCB_ATOM_NONE;

    ~State() {
        if (connection) xcb_disconnect(connection);
    }

    xcb_atom_t atom(const char* name) const {
        auto cookie = xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name);
        auto* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
        if (!reply) return XCB_ATOM_NONE;
        const auto value = reply->atom;
        std::free(reply);
        return value;
    }

    void sync() const { std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }
};

std::optional<std::string> X11TestWindows::displayFromPeer() {
    const char* file = std::getenv("NORVALIS_XVFB_DISPLAY_FILE");
    if (!file) return std::nullopt;
    std::ifstream in(file);
    std::string display;
    if (!std::getline(in, display) || display.empty()) return std::nullopt;
    return display;
}

std::unique_ptr<X11TestWindows> X11TestWindows::open(const std::string& display) {
    auto state = std::make_unique<State>();
    int screenNumber = 0;
    state->connection = xcb_connect(display.c_str(), &screenNumber);
    if (!state->connection || xcb_connection_has_error(state->connection)) return nullptr;
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(state->connection));
    for (int i = 0; i < screenNumber && iterator.rem; ++i) xcb_screen_next(&iterator);
    if (!iterator.rem) return nullptr;
    state->screen = iterator.data;
    state->activeWindow = state->atom("_NET_ACTIVE_WINDOW");
    state->pid = state->atom("_NET_WM_PID");
    return std::unique_ptr<X11TestWindows>(new X11TestWindows(std::move(state)));
}

X11TestWindows::X11TestWindows(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11TestWindows::~X11TestWindows() = default;

std::uint32_t X11TestWindows::createWindow(std::int32_t pid) {
    const xcb_window_t window = xcb_generate_id(state_->connection);
    xcb_create_window(state_->connection, XCB_COPY_FROM_PARENT, window, state_->screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, state_->screen->root_visual, 0, nullptr);
    const auto value = std::uint32_t(pid);
    xcb_change_property(state_->connection, XCB_PROP_MODE_REPLACE, window, state_->pid, XCB_ATOM_CARDINAL, 32, 1,
                        &value);
    state_->sync();
    return window;
}

void X11TestWindows::activate(std::uint32_t window) {
    xcb_change_property(state_->connection, XCB_PROP_MODE_REPLACE, state_->screen->root, state_->activeWindow,
                        XCB_ATOM_WINDOW, 32, 1, &window);
    state_->sync();
}

void X11TestWindows::setClientList(const std::vector<std::uint32_t>& windows) {
    const auto list = state_->atom("_NET_CLIENT_LIST");
    xcb_change_property(state_->connection, XCB_PROP_MODE_REPLACE, state_->screen->root, list, XCB_ATOM_WINDOW, 32,
                        std::uint32_t(windows.size()), windows.data());
    state_->sync();
}

void X11TestWindows::becomeWindowManager() {
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    auto cookie = xcb_change_window_attributes_checked(state_->connection, state_->screen->root, XCB_CW_EVENT_MASK, &mask);
    if (auto* error = xcb_request_check(state_->connection, cookie)) std::free(error);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> X11TestWindows::nextActivationRequest() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(state_->connection)) {
            std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == state_->activeWindow) found = {{message->window, message->data.data32[0]}};
            }
            std::free(event);
            if (found) return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

}  // namespace norvalis::platform
