// The reminder's drop-down of meeting actions in real windows on the Xvfb
// peer's X server, driven by real keyboard and pointer input (the server's
// XTEST extension, over a connection of the test's own): its place below
// the reminder, its keys, and the click elsewhere on the screen that
// closes it.

#include <sys/uio.h>

#include <QKeyEvent>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "norvalis/app/overlay/reminder_action_menu.hpp"
#include "norvalis/app/overlay/upcoming_reminder_view.hpp"
#include "norvalis/app/qt/overlay_desktop.hpp"
#include "qt_test_support.hpp"

namespace {

using namespace norvalis;
namespace vk = norvalis::app::view_kit;

// Input as if from the devices: the XTEST extension's fake input request,
// written out (the extension's own client headers are not installed).
struct FakeDevices {
    // The members are initialised in this order, and the root is read from the connection's setup
    // data, so the connection has to come first.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // xcb stores its own id for the extension in this record on first use, so it must be writable
    // and live as long as the connection uses it.
    xcb_extension_t extension{"XTEST", 0};

    ~FakeDevices() { xcb_disconnect(connection); }

    bool available() {
        // The record returned belongs to xcb's cache and must not be freed, unlike the replies
        // elsewhere in this struct.
        const auto* data = xcb_get_extension_data(connection, &extension);
        return data != nullptr && data->present != 0;
    }

    // The meaning of detail depends on the type: a keycode for keys, a button number for buttons.
    // The coordinates count for motion only, so the other callers leave them at zero.
    void fakeInput(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        struct Request {
            std::uint8_t majorOpcode;
            std::uint8_t minorOpcode;
            std::uint16_t length;
            std::uint8_t type;
            std::uint8_t detail;
            std::uint8_t pad0[2];
            std::uint32_t time;
            xcb_window_t root;
            std::uint8_t pad1[8];
            std::int16_t rootX;
            std::int16_t rootY;
            std::uint8_t pad2[7];
            std::uint8_t deviceId;
        } request{};
        // The struct is sent byte for byte, so its layout has to match the wire format: the type
        // is at offset 4, the root at 12, rootX at 24 and the device id at 35, 36 bytes in all.
        // Padding slipped in by the compiler would shift the fields.
        static_assert(sizeof(Request) == 36);
        // The opcodes and the length are left at zero because xcb_send_request writes them. A time
        // of zero asks for the event without delay.
        request.type = type;
        request.detail = detail;
        request.root = root;
        request.rootX = x;
        request.rootY = y;
        const xcb_protocol_request_t protocol{1, &extension, 2 /* FakeInput */, 1};
        // xcb_send_request uses the two entries before the one it is given for itself. The request
        // therefore goes in the third slot and the call gets parts + 2.
        iovec parts[3];
        parts[2].iov_base = &request;
        parts[2].iov_len = sizeof request;
        xcb_send_request(connection, 0, parts + 2, &protocol);
        // Without the flush the request could stay in this connection's buffer while the test
        // polls Qt for its effect.
        xcb_flush(connection);
    }

    // A left click at a place of the screen (X11 pixels, y down).
    void click(int x, int y) {
        // A button event has no position of its own and happens where the pointer is, so the
        // motion comes first. Detail 0 makes the motion absolute.
        fakeInput(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
        fakeInput(XCB_BUTTON_PRESS, 1);
        fakeInput(XCB_BUTTON_RELEASE, 1);
    }

    // The key the keyboard map gives the keysym.
    std::optional<xcb_keycode_t> keycode(xcb_keysym_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(connection);
        // Keycodes run from 8 to 255 at most, so the count is at most 248 and fits the request's
        // single byte.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, static_cast<std::uint8_t>(count)),
            nullptr);
        if (reply == nullptr) return std::nullopt;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
        std::optional<xcb_keycode_t> found;
        for (int key = 0; key < count && !found; ++key) {
            for (int column = 0; column < reply->keysyms_per_keycode; ++column) {
                // The reply is a flat table with one row of keysyms_per_keycode entries for each
                // keycode. With 7 columns and a lowest keycode of 8, row 28 starts at index 196
                // and belongs to keycode 36.
                if (keysyms[key * reply->keysyms_per_keycode + column] == keysym) {
                    found = static_cast<xcb_keycode_t>(setup->min_keycode + key);
                    break;
                }
            }
        }
        std::free(reply);
        return found;
    }

    void type(xcb_keysym_t keysym) {
        const auto key = keycode(keysym);
        // ASSERT returns from this method, so the empty optional is not dereferenced below. The
        // failure does not stop the calling test by itself.
        ASSERT_TRUE(key.has_value()) << "no key for keysym " << keysym;
        fakeInput(XCB_KEY_PRESS, *key);
        fakeInput(XCB_KEY_RELEASE, *key);
    }

    // A window of this connection: another application's, to the one under test.
    xcb_window_t makeWindow(int x, int y, int width, int height) {
        const xcb_window_t window = xcb_generate_id(connection);
        // The values must follow the order of the mask bits, override-redirect before the event
        // mask. The first keeps a window manager from moving or framing the window; the second
        // makes presses on it arrive at this connection.
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection, window);
        xcb_flush(connection);
        // The map request has been sent but perhaps not yet carried out, so callers poll
        // viewable() before they rely on the window.
        return window;
    }
    bool viewable(xcb_window_t window) {
        auto* reply =
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
        const bool result = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        // Freeing a null pointer does nothing, so the case without a reply needs no branch.
        std::free(reply);
        return result;
    }
    // The button presses this connection's windows received so far.
    int presses = 0;
    int receivedPresses() {
        // Polling does not block and yields null once the queue is empty. Events are consumed
        // here, so the count is kept in a member and grows over repeated calls.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            // The top bit marks events sent by another client; masking it off compares the bare
            // event type, so 0x84 counts as 4, a button press.
            if ((event->response_type & 0x7f) == XCB_BUTTON_PRESS) ++presses;
            std::free(event);
        }
        return presses;
    }

    xcb_window_t focus() {
        auto* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        if (reply == nullptr) return XCB_NONE;
        const xcb_window_t window = reply->focus;
        std::free(reply);
        return window;
    }

    // Whether another client holds the pointer: our own grab is refused then.
    bool pointerHeldByAnother() {
        // The X server offers no query for who holds the pointer, so this tries to grab it and
        // reads the refusal.
        auto* reply = xcb_grab_pointer_reply(
            connection,
            xcb_grab_pointer(connection, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                             XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        const bool held = reply == nullptr || reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        // A grab that succeeded has to be released at once, or the probe would itself hold the
        // pointer and swallow the clicks that follow.
        if (reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS) {
            xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
            xcb_flush(connection);
        }
        std::free(reply);
        return held;
    }
};

constexpr xcb_keysym_t returnKey = 0xff0d;
constexpr xcb_keysym_t escapeKey = 0xff1b;
constexpr xcb_keysym_t downKey = 0xff54;

// Key presses that went past the application's event filters: installed
// before the monitors, it runs after them.
struct KeysPassedOn final : QObject {
    std::vector<int> keys;
    KeysPassedOn() { qt_test::application().installEventFilter(this); }
    ~KeysPassedOn() override { qt_test::application().removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt can offer one key press to several objects in turn; counting only those addressed to
        // a window records it once.
        if (event->type() == QEvent::KeyPress && qobject_cast<QWindow*>(watched) != nullptr) {
            keys.push_back(static_cast<QKeyEvent*>(event)->key());
        }
        // Returning false lets the event go on, so watching the keys does not change where they
        // end up.
        return false;
    }
};

struct OwnerPolicy final : norvalis::app::ports::OverlayPanelPolicy {
    bool canBecomeKeyWindow() const override { return true; }
    bool canBecomeMainWindow() const override { return false; }
    norvalis::app::ports::ScreenRect constrainFrame(
        norvalis::app::ports::ScreenRect proposed,
        const std::optional<norvalis::app::ports::ScreenDescription>&) const override {
        return proposed;
    }
};

// A reminder pill drawn in a real panel 150 pixels below the top of the
// screen, and the menu's desktop of Qt adapters.
struct MenuRig {
    // This stays the first member: Qt runs the filter installed last first, so filters installed
    // by anything built later see a key before this one does.
    KeysPassedOn passedOn;
    qt_test::OverlayAdapters adapters;
    FakeDevices devices;
    OwnerPolicy policy;
    std::unique_ptr<norvalis::app::ports::OverlayPanel> parent;
    std::shared_ptr<app::overlay::SharedReminderPanelAnchor> anchor;
    std::shared_ptr<app::overlay::SharedReminderActionMenuController> controller;
    std::vector<std::string> calls;
    double screenHeight = 0;

    // ASSERT returns only from this method, so each test checks HasFatalFailure() after calling it
    // and before using the menu.
    void open() {
        screenHeight = qt_test::application().primaryScreen()->geometry().height();
        norvalis::app::ports::OverlayPanelOptions options;
        // In X11 pixels the panel covers x 300 to 680 and y 150 to 185; the click positions in the
        // tests are chosen against this rectangle.
        options.contentRect = {300, screenHeight - 150 - 36, 381, 36};
        parent = adapters.server.makePanel(options, policy);
        app::overlay::SharedUpcomingRecordingReminderContent content;
        content.title = "Weekly sync";
        content.secondaryCopy = "in 5 min.";
        content.primaryButtonTitle = "Join & take notes";
        content.primaryButtonWidth = 131;
        content.canPerformPrimaryAction = true;
        content.recordButtonAccessibilityLabel = "Join this meeting and take notes";
        content.showsMeetingActions = true;
        app::overlay::SharedUpcomingRecordingReminderView view;
        view.content = content;
        // The view is captured by value because the closure is used for drawing after this method
        // has returned.
        adapters.server.setContent(parent->windowNumber(), [view] { return view.body(); });
        parent->orderFrontRegardless();
        ASSERT_TRUE(qt_test::pumpUntil([&] {
            return adapters.server.windowIsOnScreen(parent->windowNumber()) ==
                   norvalis::app::ports::WindowOnScreen::onScreen;
        }));

        const auto number = parent->windowNumber();
        anchor =
            std::make_shared<app::overlay::SharedReminderPanelAnchor>(*parent, [this, number]() -> const vk::ViewNode* {
                // The window is looked up at each call, so the anchor gets null, not a stale tree,
                // when the server has no window of that number.
                auto* window = adapters.server.window(number);
                return window == nullptr ? nullptr : &window->host().tree();
            });
        auto desktop = std::make_shared<app::overlay::SharedReminderActionMenuDesktop>(
            app::overlay::SharedReminderActionMenuDesktop{
                adapters.server,
                adapters.pointer,
                adapters.notifications,
                adapters.screens,
                adapters.measurer,
                [this](norvalis::app::ports::OverlayPanel& panel, std::function<vk::Node()> root) {
                    adapters.server.setContent(panel.windowNumber(), std::move(root));
                },
                {}});
        controller = std::make_shared<app::overlay::SharedReminderActionMenuController>(desktop);
        // The callbacks write into one list, which shows both which of them ran and in what order.
        controller->present(
            anchor, [this] { calls.push_back("closed"); }, [this] { calls.push_back("join"); },
            [this] { calls.push_back("takeNotes"); });
        ASSERT_TRUE(controller->isOpen());
        const auto menu = static_cast<xcb_window_t>(controller->panel()->windowNumber());
        // Both sides must agree: the X server has to send keys to the menu, and Qt has to have
        // processed the focus event. A key typed in between could miss the menu.
        ASSERT_TRUE(qt_test::pumpUntil([&] {
            return devices.focus() == menu && QGuiApplication::focusWindow() != nullptr &&
                   QGuiApplication::focusWindow()->winId() == menu;
        })) << "the menu has the keyboard";
    }

    ~MenuRig() {
        // The anchor was made from the parent panel and the controller was given the anchor, so
        // they are released in the reverse order. The final pump runs while the adapters and the
        // list of calls still exist.
        controller.reset();
        anchor.reset();
        parent.reset();
        qt_test::pump();
    }

    bool waitClosed() {
        return qt_test::pumpUntil([&] { return !controller->isOpen(); });
    }
};

TEST(QtReminderActionMenuX11, OpensAsAChildWindowBelowTheRecordGroupsRightEdge) {
    ASSERT_TRUE(qt_test::onX11());
    MenuRig rig;
    rig.open();
    ASSERT_FALSE(HasFatalFailure());
    auto* menu = rig.adapters.server.window(rig.controller->panel()->windowNumber());
    auto* parent = rig.adapters.server.window(rig.parent->windowNumber());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->transientParent(), parent);
    ASSERT_TRUE(qt_test::pumpUntil([&] { return menu->isExposed(); }));
    // The group's frame is in the reminder's own coordinates, so the window's position is added to
    // it in the comparisons below.
    const auto group = app::overlay::reminderActionMenuAnchorFrame(parent->host().tree());
    ASSERT_TRUE(group.has_value());
    // X11 pixels, y down: the record group's right edge, 4 below its bottom.
    EXPECT_EQ(menu->geometry().right() + 1, parent->geometry().x() + static_cast<int>(group->maxX()));
    // For example, with the reminder at y 150 and a group that ended 30 below its top, the menu
    // would start at 150 + 30 + 4 = 184.
    EXPECT_EQ(menu->geometry().y(), parent->geometry().y() + static_cast<int>(group->maxY()) + 4);
}

TEST(QtReminderActionMenuX11, KeysTypedOnTheKeyboard) {
    ASSERT_TRUE(qt_test::onX11());
    struct Case {
        const char* name;
        std::vector<xcb_keysym_t> keys;
        std::vector<std::string> calls;
    };
    // The first Down lands on join, which Return also runs with no Down before it; the second Down
    // moves on to take notes. "closed" comes before the action in each list, so the menu is gone
    // by the time the action runs.
    const std::vector<Case> cases = {
        {"Return right after opening runs join", {returnKey}, {"closed", "join"}},
        {"Down then Return runs join", {downKey, returnKey}, {"closed", "join"}},
        {"a second Down then Return runs take notes", {downKey, downKey, returnKey}, {"closed", "takeNotes"}},
        {"Escape closes without an action", {escapeKey}, {"closed"}},
    };
    FakeDevices probe;
    // This is checked before any input is sent, because xcb shuts down a connection that sends a
    // request of an extension the server lacks.
    ASSERT_TRUE(probe.available());
    for (const auto& c : cases) {
        // Each case gets a new rig, so calls and passed-on keys do not carry over from the one
        // before.
        MenuRig rig;
        rig.open();
        ASSERT_FALSE(HasFatalFailure()) << c.name;
        for (const auto key : c.keys) {
            rig.devices.type(key);
            // The result is ignored on purpose: Down produces no call, so its wait simply runs
            // out. The pause lets the menu handle one key before the next arrives.
            qt_test::pumpUntil([&] { return !rig.calls.empty(); }, 300);
        }
        EXPECT_TRUE(rig.waitClosed()) << c.name;
        EXPECT_EQ(rig.calls, c.calls) << c.name;
        // The menu's keys end with it: none reaches a window.
        EXPECT_EQ(rig.passedOn.keys, std::vector<int>{}) << c.name;
        EXPECT_FALSE(rig.devices.pointerHeldByAnother()) << c.name << ": the pointer is free again";
    }
}

TEST(QtReminderActionMenuX11, AClickElsewhereOnTheScreenClosesItAndAClickOnARowDoesNot) {
    ASSERT_TRUE(qt_test::onX11());
    // A second connection is a separate client to the X server, so its window stands in for
    // another application. It outlives the cases below and counts the presses over all of them.
    FakeDevices otherApplication;
    // The window covers x 1000 to 1199 and y 500 to 649, which puts the click at 1100, 575 in its
    // middle.
    const xcb_window_t other = otherApplication.makeWindow(1000, 500, 200, 150);
    ASSERT_TRUE(qt_test::pumpUntil([&] { return otherApplication.viewable(other); }));
    struct Case {
        const char* name;
        QPoint at;
    };
    // The last point lies 10 pixels inside the reminder's left edge and halfway down its height,
    // 150 + 18 = 168. It hits the reminder itself but stays clear of the record group on which the
    // menu hangs.
    const std::vector<Case> cases = {
        {"on the bare screen", {100, 700}},
        {"on another application's window", {1100, 575}},
        {"on the reminder beside the record group", {310, 168}},
    };
    for (const auto& c : cases) {
        MenuRig rig;
        rig.open();
        ASSERT_FALSE(HasFatalFailure()) << c.name;
        // The menu learns of clicks outside its own windows by holding the pointer, so the grab
        // must be in place before the click is sent.
        EXPECT_TRUE(rig.devices.pointerHeldByAnother()) << c.name << ": clicks elsewhere come to us";
        rig.devices.click(c.at.x(), c.at.y());
        EXPECT_TRUE(rig.waitClosed()) << c.name;
        // Exactly one entry is expected: the menu reports its closing once, and the click runs
        // neither action.
        EXPECT_EQ(rig.calls, std::vector<std::string>{"closed"}) << c.name;
        EXPECT_FALSE(rig.devices.pointerHeldByAnother()) << c.name << ": the pointer is free again";
    }
    // The click that closed the menu was spent; the next one reaches the window.
    EXPECT_EQ(otherApplication.receivedPresses(), 0);
    // No rig is alive here, so nothing holds the pointer and the same spot that was clicked during
    // the second case now gets the press. The count was zero until then, so one means this click.
    FakeDevices devices;
    devices.click(1100, 575);
    EXPECT_TRUE(qt_test::pumpUntil([&] { return otherApplication.receivedPresses() == 1; }));

    // A click on the join row is the menu's own: the row runs.
    MenuRig rig;
    rig.open();
    ASSERT_FALSE(HasFatalFailure());
    auto* menu = rig.adapters.server.window(rig.controller->panel()->windowNumber());
    // The geometry is read only once the menu is exposed, because the click below is computed from
    // it.
    ASSERT_TRUE(qt_test::pumpUntil([&] { return menu->isExposed(); }));
    const QRect frame = menu->geometry();
    // The click goes to the middle of the menu's width, 4 + 15 = 19 pixels below its top. A change
    // to the menu's padding or row height must keep this point inside the join row.
    rig.devices.click(frame.x() + frame.width() / 2, frame.y() + 4 + 15);
    EXPECT_TRUE(rig.waitClosed());
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"closed", "join"}));
}

}  // namespace
