/*
 * Finds running applications by asking the X server which windows are open, and asks the window
 * manager to bring one of them forward. `create` opens the single connection and looks up the root
 * window and the atoms. Both public calls then go through `State::windows`, which fetches the
 * window and process pairs afresh, so no window list is kept between calls. Listing goes on to
 * match identities through /proc, whereas activation compares process ids alone. With no
 * connection the window list is empty, so neither call needs a case of its own for a missing
 * display.
 */
#include "norvalis/app/linux_workspace/linux_window_activation.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <xcb/xcb.h>

#include "norvalis/app/linux_proc/proc_application_metadata.hpp"

namespace norvalis::app::linux_workspace {

namespace {

// Copies to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0. None means the file could not be opened, for example because the process has
// ended.
std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The identities a window system may name an application by: its flatpak id,
// else its app scope id.
std::optional<std::string> literalIdentity(std::int32_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    // The `root` link shows the file system as the process itself sees it, so a sandboxed
    // application's own info file is found there. If it cannot be opened or yields no id, the
    // cgroup decides.
    if (auto info = readSmallFile(base + "/root/.flatpak-info")) {
        if (auto id = linux_proc::flatpakIdentity(*info)) return id;
    }
    if (auto cgroup = readSmallFile(base + "/cgroup")) return linux_proc::appScopeIdentity(*cgroup);
    return std::nullopt;
}

// The 0 for "only if exists" lets the server create an unknown name, so XCB_ATOM_NONE comes back
// only when the request itself fails.
xcb_atom_t activationAtom(xcb_connection_t* connection, const char* name) {
    auto cookie = xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name);
    auto* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const auto atom = reply->atom;
    std::free(reply);
    return atom;
}

}  // namespace

// Owns the connection and closes it when destroyed. A null `connection` is the valid "no display"
// state.
struct LinuxWindowActivation::State {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t pid = XCB_ATOM_NONE;

    ~State() {
        if (connection) xcb_disconnect(connection);
    }

    // (window, process) of every listed window with a process id, in order.
    std::vector<std::pair<xcb_window_t, std::int32_t>> windows() const {
        std::vector<std::pair<xcb_window_t, std::int32_t>> out;
        if (!connection || xcb_connection_has_error(connection)) return out;
        // The length counts 32-bit units, so up to 4096 window ids are fetched in one answer.
        auto listCookie = xcb_get_property(connection, 0, root, clientList, XCB_ATOM_WINDOW, 0, 4096);
        auto* list = xcb_get_property_reply(connection, listCookie, nullptr);
        if (!list) return out;
        std::vector<xcb_window_t> ids;
        if (list->type == XCB_ATOM_WINDOW && list->format == 32) {
            const auto* values = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
            // The value length is in bytes: 12 bytes make 3 window ids. They are copied because
            // the reply's memory is freed next.
            ids.assign(values, values + xcb_get_property_value_length(list) / 4);
        }
        std::free(list);
        for (auto window : ids) {
            auto cookie = xcb_get_property(connection, 0, window, pid, XCB_ATOM_CARDINAL, 0, 1);
            auto* reply = xcb_get_property_reply(connection, cookie, nullptr);
            // A window may close after the list was read. Its request then fails, and only that
            // window is left out.
            if (!reply) continue;
            if (reply->type == XCB_ATOM_CARDINAL && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
                std::uint32_t value = 0;
                std::memcpy(&value, xcb_get_property_value(reply), 4);
                // Keeps the id positive once it is a signed number; `kill` would read 0 or a
                // negative value as a process group.
                if (value > 0 && value <= 0x7fffffff) out.emplace_back(window, std::int32_t(value));
            }
            std::free(reply);
        }
        return out;
    }
};

std::shared_ptr<LinuxWindowActivation> LinuxWindowActivation::create(std::optional<std::string> display) {
    auto state = std::make_unique<State>();
    std::string name;
    if (display) {
        name = *display;
    } else if (const char* env = std::getenv("DISPLAY")) {
        name = env;
    }
    if (!name.empty()) {
        int screenNumber = 0;
        xcb_connection_t* connection = xcb_connect(name.c_str(), &screenNumber);
        if (connection && !xcb_connection_has_error(connection)) {
            auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
            // `xcb_connect` takes the screen number from the display name: ":0.1" gives 1, so the
            // iterator moves one screen on. Running out of screens leaves `rem` at 0, and the
            // connection is closed below.
            for (int i = 0; i < screenNumber && iterator.rem; ++i) xcb_screen_next(&iterator);
            if (iterator.rem) {
                state->connection = connection;
                state->root = iterator.data->root;
                state->clientList = activationAtom(connection, "_NET_CLIENT_LIST");
                state->activeWindow = activationAtom(connection, "_NET_ACTIVE_WINDOW");
                state->pid = activationAtom(connection, "_NET_WM_PID");
                // The state owns the connection from here on; clearing the local pointer keeps the
                // disconnect below from closing it.
                connection = nullptr;
            }
        }
        if (connection) xcb_disconnect(connection);
    }
    return std::shared_ptr<LinuxWindowActivation>(new LinuxWindowActivation(std::move(state)));
}

LinuxWindowActivation::LinuxWindowActivation(std::unique_ptr<State> state) : state_(std::move(state)) {}
LinuxWindowActivation::~LinuxWindowActivation() = default;

std::vector<ports::ActivatableApplication> LinuxWindowActivation::runningApplications(std::string_view identity) {
    std::vector<ports::ActivatableApplication> out;
    for (const auto& [window, pid] : state_->windows()) {
        bool seen = false;
        // An application with several windows is reported once, at the place of its first window:
        // matching processes 40, 52, 40 give 40, 52.
        for (const auto& entry : out) seen = seen || entry.processIdentifier == pid;
        if (seen) continue;
        const auto literal = literalIdentity(pid);
        if (!literal || *literal != identity) continue;
        // Signal 0 delivers nothing and only tests for the process. A refusal for lack of
        // permission still proves that it exists, so only ESRCH counts as gone.
        const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        out.push_back({pid, gone});
    }
    return out;
}

bool LinuxWindowActivation::activate(std::int32_t processIdentifier) {
    if (processIdentifier <= 0) return false;
    if (::kill(processIdentifier, 0) != 0 && errno == ESRCH) return false;
    for (const auto& [window, pid] : state_->windows()) {
        if (pid != processIdentifier) continue;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        // The event names the window to raise but is sent to the root window with the substructure
        // masks below, which is how a window manager receives such requests.
        event.window = window;
        event.type = state_->activeWindow;
        event.data.data32[0] = 2;  // a pager's request, not focus stealing
        event.data.data32[1] = XCB_CURRENT_TIME;
        event.data.data32[2] = 0;
        xcb_send_event(state_->connection, 0, state_->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
        // True means the request was written to the server, not that the window manager followed
        // it.
        return xcb_flush(state_->connection) > 0;
    }
    return false;
}

}  // namespace norvalis::app::linux_workspace
