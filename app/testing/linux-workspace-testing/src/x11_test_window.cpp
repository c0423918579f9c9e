/*
 * Talks to an X server over one xcb connection, held with its screen and two interned atoms in a
 * `State` that the other methods work through. Changes such as a new window, a property or faked
 * input are sent as requests without a reply and followed by a round trip, so other clients can
 * see them once the method returns. Queries read a reply, free it and turn a missing one into an
 * empty, zero or false answer. Activation requests arrive as events on the same connection, after
 * one of the two root-window selections has been made.
 */
#include "norvalis/app/linux_workspace_testing/x11_test_window.hpp"

#include <poll.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace norvalis::app::linux_workspace_testing {

struct X11TestWindows::State {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t pid = XCB_ATOM_NONE;

    // Also runs when `open` gives up halfway: xcb hands back a connection object even for a failed
    // connect, and that must be disconnected too.
    ~State() {
        if (connection) xcb_disconnect(connection);
    }

    // The 0 lets the server create a name that no client has used yet, so NONE here means that the
    // request failed. Costs a round trip on each call.
    xcb_atom_t atom(const char* name) const {
        auto cookie = xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name);
        auto* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
        if (!reply) return XCB_ATOM_NONE;
        const auto value = reply->atom;
        std::free(reply);
        return value;
    }

    // The server handles one connection's requests in order, so an answer to this harmless query
    // shows that everything sent before it has been processed. The answer itself is dropped.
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
    // Moves to the screen the display name asks for: ":5.1" gives `screenNumber` 1 and one step,
    // ":5" gives 0 and none. Running out of screens ends the loop with `rem` 0, which the next
    // line turns into a failure.
    for (int i = 0; i < screenNumber && iterator.rem; ++i) xcb_screen_next(&iterator);
    if (!iterator.rem) return nullptr;
    state->screen = iterator.data;
    state->activeWindow = state->atom("_NET_ACTIVE_WINDOW");
    state->pid = state->atom("_NET_WM_PID");
    return std::unique_ptr<X11TestWindows>(new X11TestWindows(std::move(state)));
}

X11TestWindows::X11TestWindows(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where `State` is complete, because the header only declares it and `unique_ptr`
// needs the full type to delete it.
X11TestWindows::~X11TestWindows() = default;

std::uint32_t X11TestWindows::createWindow(std::int32_t pid) {
    const xcb_window_t window = xcb_generate_id(state_->connection);
    xcb_create_window(state_->connection, XCB_COPY_FROM_PARENT, window, state_->screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, state_->screen->root_visual, 0, nullptr);
    // Format 32 property data is read as 32-bit items, so the pid is stored as one;
    // `mappedWindowsOf` converts its argument the same way before comparing.
    const auto value = std::uint32_t(pid);
    xcb_change_property(state_->connection, XCB_PROP_MODE_REPLACE, window, state_->pid, XCB_ATOM_CARDINAL, 32, 1,
                        &value);
    state_->sync();
    return window;
}

// With 0 the property stays and holds one item of value 0; `activeWindow` answers 0 for that as
// well as for an absent property.
void X11TestWindows::activate(std::uint32_t window) {
    xcb_change_property(state_->connection, XCB_PROP_MODE_REPLACE, state_->screen->root, state_->activeWindow,
                        XCB_ATOM_WINDOW, 32, 1, &window);
    state_->sync();
}

namespace {

// The first 32-bit value of a window property of type WINDOW, 0 when absent.
std::uint32_t windowProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_WINDOW, 0, 1), nullptr);
    std::uint32_t value = 0;
    // A property that is absent or of another type comes back with no value bytes, so the length
    // check must precede the read.
    if (reply && xcb_get_property_value_length(reply) == 4) {
        value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return value;
}

}  // namespace

std::uint32_t X11TestWindows::activeWindow() {
    return windowProperty(state_->connection, state_->screen->root, state_->activeWindow);
}

bool X11TestWindows::windowManagerRuns() {
    const xcb_window_t child =
        windowProperty(state_->connection, state_->screen->root, state_->atom("_NET_SUPPORTING_WM_CHECK"));
    if (child == XCB_NONE) return false;
    // A window manager that ended leaves the property naming a window that
    // is gone.
    auto* attributes = xcb_get_window_attributes_reply(state_->connection,
                                                       xcb_get_window_attributes(state_->connection, child), nullptr);
    std::free(attributes);
    return attributes != nullptr;
}

void X11TestWindows::setClientList(const std::vector<std::uint32_t>& windows) {
    const auto list = state_->atom("_NET_CLIENT_LIST");
    // The count is in 32-bit items, not bytes. An empty list leaves the property present with no
    // items.
    xcb_change_property(state_->connection, XCB_PROP_MODE_REPLACE, state_->screen->root, list, XCB_ATOM_WINDOW, 32,
                        std::uint32_t(windows.size()), windows.data());
    state_->sync();
}

// Looks at the root's direct children only, in the server's stacking order, bottom first. A window
// can vanish between the requests; its missing reply then just skips it.
std::vector<X11TestWindows::Frame> X11TestWindows::mappedWindowsOf(std::int32_t pid) {
    std::vector<Frame> out;
    auto* tree =
        xcb_query_tree_reply(state_->connection, xcb_query_tree(state_->connection, state_->screen->root), nullptr);
    if (!tree) return out;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    for (int i = 0; i < count; ++i) {
        const xcb_window_t window = children[i];
        auto* attributes = xcb_get_window_attributes_reply(
            state_->connection, xcb_get_window_attributes(state_->connection, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable) continue;
        auto* property = xcb_get_property_reply(
            state_->connection, xcb_get_property(state_->connection, 0, window, state_->pid, XCB_ATOM_CARDINAL, 0, 1),
            nullptr);
        const bool owned = property && xcb_get_property_value_length(property) == 4 &&
                           *static_cast<const std::uint32_t*>(xcb_get_property_value(property)) == std::uint32_t(pid);
        std::free(property);
        if (!owned) continue;
        auto* geometry =
            xcb_get_geometry_reply(state_->connection, xcb_get_geometry(state_->connection, window), nullptr);
        if (!geometry) continue;
        // Geometry is relative to the parent, which is the root here, so x and y are already
        // screen positions.
        out.push_back({window, geometry->x, geometry->y, geometry->width, geometry->height});
        std::free(geometry);
    }
    std::free(tree);
    return out;
}

// Reads from the root, not from the window, so whatever covers the frame is in the result. Empty
// when the server refuses, as it does for a frame reaching beyond the screen.
std::vector<std::uint32_t> X11TestWindows::pixels(const Frame& frame) {
    std::vector<std::uint32_t> out;
    auto* image = xcb_get_image_reply(
        state_->connection,
        xcb_get_image(state_->connection, XCB_IMAGE_FORMAT_Z_PIXMAP, state_->screen->root, std::int16_t(frame.x),
                      std::int16_t(frame.y), std::uint16_t(frame.width), std::uint16_t(frame.height), ~0u),
        nullptr);
    if (!image) return out;
    // The peer's screen is 24 bits deep, 32 bits per pixel, little endian.
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
    // The length is in bytes: a 100 by 50 frame gives 20000 bytes and 5000 pixels.
    const auto length = std::size_t(xcb_get_image_data_length(image)) / 4;
    out.reserve(length);
    // The top byte is padding and may hold anything: 0xff336699 becomes 0x336699.
    for (std::size_t i = 0; i < length; ++i) out.push_back(data[i] & 0xffffffu);
    std::free(image);
    return out;
}

// XTEST's FakeInput, sent as the extension's generated binding would: the
// test links no XTEST library. False when the server has no XTEST.
bool X11TestWindows::fakeInput(std::uint8_t type, std::uint8_t detail, std::int16_t rootX, std::int16_t rootY) {
    // Static and not const because xcb numbers the extension on first use and keeps finding its
    // data through this object.
    static xcb_extension_t xtest = {"XTEST", 0};
    const auto* extension = xcb_get_extension_data(state_->connection, &xtest);
    if (!extension || !extension->present) return false;
    // The request after its 4-byte header (filled in by xcb).
    std::uint8_t request[36] = {};
    request[4] = type;
    request[5] = detail;
    // Bytes left zero matter too: the time field at offset 8 then means no delay.
    const std::uint32_t root = state_->screen->root;
    std::memcpy(request + 12, &root, 4);
    std::memcpy(request + 24, &rootX, 2);
    std::memcpy(request + 26, &rootY, 2);
    // `xcb_send_request` uses the two entries before the pointer it is given for its own data, so
    // the request goes in the third and `parts + 2` is passed.
    struct iovec parts[3];
    parts[2].iov_base = request;
    parts[2].iov_len = sizeof(request);
    const xcb_protocol_request_t protocol{1, &xtest, 2 /* FakeInput */, 1};
    (void)xcb_send_request(state_->connection, 0, parts + 2, &protocol);
    state_->sync();
    return true;
}

bool X11TestWindows::click(std::int32_t x, std::int32_t y) {
    return fakeInput(6, 0, std::int16_t(x), std::int16_t(y))  // MotionNotify, absolute
           && fakeInput(4, 1, 0, 0)                           // ButtonPress, button 1
           && fakeInput(5, 1, 0, 0);                          // ButtonRelease
}

bool X11TestWindows::typeKey(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(state_->connection);
    // Both ends count: keycodes 8 to 255 make 248.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        state_->connection,
        xcb_get_keyboard_mapping(state_->connection, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    if (!reply) return false;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    std::optional<std::uint8_t> keycode;
    for (int key = 0; key < count && !keycode; ++key) {
        for (int column = 0; column < reply->keysyms_per_keycode; ++column) {
            // The map is one flat array with a row per keycode. With 7 columns, index 7 is key 1,
            // column 0, and a minimum keycode of 8 makes that keycode 9. Any column matches, but
            // no modifier is pressed with the key.
            if (keysyms[key * reply->keysyms_per_keycode + column] == keysym) {
                keycode = static_cast<std::uint8_t>(setup->min_keycode + key);
                break;
            }
        }
    }
    std::free(reply);
    return keycode && fakeInput(2, *keycode, 0, 0)  // KeyPress
           && fakeInput(3, *keycode, 0, 0);         // KeyRelease
}

namespace {

void selectOnRoot(xcb_connection_t* connection, xcb_window_t root, std::uint32_t mask) {
    // The mask replaces the one this connection had on the root, so the later of
    // `becomeWindowManager` and `watchActivationRequests` wins. The checked form takes an error
    // here, such as a refusal because another client already holds the redirect, and keeps it out
    // of the event queue.
    auto cookie = xcb_change_window_attributes_checked(connection, root, XCB_CW_EVENT_MASK, &mask);
    if (auto* error = xcb_request_check(connection, cookie)) std::free(error);
}

}  // namespace

void X11TestWindows::becomeWindowManager() {
    selectOnRoot(state_->connection, state_->screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
}

void X11TestWindows::watchActivationRequests() {
    selectOnRoot(state_->connection, state_->screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> X11TestWindows::nextActivationRequest() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Drain before waiting: events that xcb read from the socket along with an earlier reply
        // are already in its queue, and `poll` on the descriptor would not wake for them. Events
        // of other kinds are discarded.
        while (xcb_generic_event_t* event = xcb_poll_for_event(state_->connection)) {
            std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
            // The high bit marks an event sent by a client: 161 & 0x7f is 33, a client message.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                // Copies the two values out, since the event is freed before they are returned.
                if (message->type == state_->activeWindow) found = {{message->window, message->data.data32[0]}};
            }
            std::free(event);
            if (found) return found;
        }
        // The queue is empty: wait for the server to send more, or the end.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || xcb_connection_has_error(state_->connection)) return std::nullopt;
        pollfd readable{xcb_get_file_descriptor(state_->connection), POLLIN, 0};
        (void)::poll(&readable, 1, static_cast<int>(left));
    }
}

}  // namespace norvalis::app::linux_workspace_testing
