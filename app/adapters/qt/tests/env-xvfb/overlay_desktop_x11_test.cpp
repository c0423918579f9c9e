// The overlay's window server and screens on the Xvfb peer's X server: what
// the server itself says of the panels (asked over a connection of the
// test's own), and who has the input focus.

#include <QRasterWindow>
#include <cstdlib>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "norvalis/app/qt/overlay_desktop.hpp"
#include "norvalis/app/qt/text_measurer.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "qt_test_support.hpp"

namespace {

using namespace norvalis;
using norvalis::app::qt::QtOverlayWindowServer;
using norvalis::app::qt::QtScreenEnvironment;

// A panel owner that allows what the test says.
struct TestPolicy final : norvalis::app::ports::OverlayPanelPolicy {
    // Refusal is the default, and the focus test leans on it: the policy it passes along turns
    // down makeKeyWindow().
    bool acceptsKey = false;
    bool canBecomeKeyWindow() const override { return acceptsKey; }
    bool canBecomeMainWindow() const override { return false; }
    norvalis::app::ports::ScreenRect constrainFrame(
        norvalis::app::ports::ScreenRect proposed,
        const std::optional<norvalis::app::ports::ScreenDescription>&) const override {
        // The frame comes back untouched, so the geometry expected below is exactly what the test
        // asked for.
        return proposed;
    }
};

// Each query is a blocking round trip to the X server, so the answer is the server's own state and
// not what Qt believes about its windows. The null display name makes xcb read DISPLAY.
struct XServer {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ~XServer() { xcb_disconnect(connection); }

    std::optional<QRect> geometry(xcb_window_t window) const {
        auto* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
        // There is no reply when the window is gone, and the error is dropped because no error
        // pointer is passed. An empty optional equals no QRect, so a polling caller just goes on
        // waiting.
        if (reply == nullptr) return std::nullopt;
        QRect rect(reply->x, reply->y, reply->width, reply->height);
        // xcb hands over replies as malloc'd memory that the caller must free, here after the
        // fields have been copied out.
        std::free(reply);
        return rect;
    }
    xcb_window_t focus() const {
        auto* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        if (reply == nullptr) return XCB_NONE;
        xcb_window_t window = reply->focus;
        std::free(reply);
        return window;
    }
};

struct DesktopRig {
    DesktopRig() { qt_test::application(); }
    // This body runs before any member is destroyed, so events still queued by the test are
    // delivered while the server, clock and measurer exist.
    ~DesktopRig() { qt_test::pump(); }

    norvalis::app::testing::VirtualClock clock;
    norvalis::app::qt::QtTextMeasurer measurer;
    // The server is built from the clock, the measurer and the main loop's executor, so it is
    // declared after the first two and destroyed before them.
    QtOverlayWindowServer server{clock, measurer, qt_test::mainLoop().executor()};
    XServer x;
};

TEST(QtOverlayDesktopX11, APanelMapsAtItsFrameAndTellsWhetherItIsOnScreen) {
    ASSERT_TRUE(qt_test::onX11());
    DesktopRig rig;
    // The ports count y upward from the bottom of the screen and X11 counts it downward from the
    // top; the height converts one into the other.
    const double height = qt_test::application().primaryScreen()->geometry().height();
    TestPolicy policy;
    norvalis::app::ports::OverlayPanelOptions options;
    // 150 points below the top of the primary screen, y upward.
    options.contentRect = {200, height - 150 - 36, 329, 36};
    auto panel = rig.server.makePanel(options, policy);
    const auto number = panel->windowNumber();
    ASSERT_GT(number, 0);

    panel->orderFrontRegardless();
    // Mapping is asynchronous: the request has to reach the X server and its events have to come
    // back through Qt's loop, hence polling instead of a single check.
    ASSERT_TRUE(qt_test::pumpUntil(
        [&] { return rig.server.windowIsOnScreen(number) == norvalis::app::ports::WindowOnScreen::onScreen; }));
    // On a screen 800 high the panel's bottom is at 800 - 150 - 36 = 614 and its top at 650, which
    // is 800 - 650 = 150 in X11 terms.
    EXPECT_EQ(rig.x.geometry(static_cast<xcb_window_t>(number)), QRect(200, 150, 329, 36));
    EXPECT_TRUE(panel->isVisible());

    // A move and a resize keeping the top edge, seen by the server.
    panel->setFrameOrigin(300, height - 400 - 36);
    // The origin is the bottom-left corner, so holding the top edge means moving the origin. With
    // a height of 800 the bottom goes from 364 to 370 as the panel shrinks from 36 to 30, and the
    // top stays at 400.
    panel->setContentSize(414, 30);
    EXPECT_EQ(panel->frame(), (norvalis::app::ports::ScreenRect{300, height - 400 - 30, 414, 30}));
    ASSERT_TRUE(qt_test::pumpUntil(
        [&] { return rig.x.geometry(static_cast<xcb_window_t>(number)) == QRect(300, 400, 414, 30); }));

    panel->orderOut();
    ASSERT_TRUE(qt_test::pumpUntil(
        [&] { return rig.server.windowIsOnScreen(number) == norvalis::app::ports::WindowOnScreen::offScreen; }));
    EXPECT_FALSE(panel->isVisible());

    panel->close();
    // An ordered-out panel is still known and reads as offScreen; a closed one is forgotten and
    // reads as unknown, the same answer as for a number that belongs to no panel.
    ASSERT_TRUE(qt_test::pumpUntil(
        [&] { return rig.server.windowIsOnScreen(number) == norvalis::app::ports::WindowOnScreen::unknown; }));
    EXPECT_EQ(rig.server.windowIsOnScreen(0x7ffffff0), norvalis::app::ports::WindowOnScreen::unknown);
}

TEST(QtOverlayDesktopX11, APanelDoesNotTakeTheInputFocus) {
    ASSERT_TRUE(qt_test::onX11());
    DesktopRig rig;
    QRasterWindow other;
    other.setGeometry(600, 500, 120, 80);
    other.show();
    // X11 refuses the input focus to a window that is not viewable, so the activation has to wait
    // for the window to be shown.
    ASSERT_TRUE(qt_test::pumpUntil([&] { return other.isExposed(); }));
    other.requestActivate();
    const auto otherWindow = static_cast<xcb_window_t>(other.winId());
    // The focus must demonstrably be on the other window first, or the comparison at the end would
    // prove nothing.
    ASSERT_TRUE(qt_test::pumpUntil([&] { return rig.x.focus() == otherWindow; }));

    TestPolicy policy;
    norvalis::app::ports::OverlayPanelOptions options;
    options.contentRect = {100, 100, 329, 36};
    auto panel = rig.server.makePanel(options, policy);
    panel->orderFrontRegardless();
    // Waiting for the map matters: a focus change caused by showing the panel could not be seen
    // any earlier.
    ASSERT_TRUE(qt_test::pumpUntil([&] {
        return rig.server.windowIsOnScreen(panel->windowNumber()) == norvalis::app::ports::WindowOnScreen::onScreen;
    }));
    panel->makeKeyWindow();  // refused by the owner
    qt_test::pump();
    EXPECT_FALSE(panel->isKeyWindow());
    EXPECT_EQ(rig.x.focus(), otherWindow) << "showing the panel left the focus where it was";
    panel->close();
}

TEST(QtOverlayDesktopX11, TheScreenInYUpPointsWithoutANotch) {
    ASSERT_TRUE(qt_test::onX11());
    qt_test::application();
    const auto screens = QtScreenEnvironment().screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].frame, (norvalis::app::ports::ScreenRect{0, 0, 1280, 800}));
    // Nothing on this bare server reserves an edge, so the visible frame is the whole screen.
    EXPECT_EQ(screens[0].visibleFrame, (norvalis::app::ports::ScreenRect{0, 0, 1280, 800}));
    EXPECT_EQ(screens[0].safeAreaTopInset, 0);
    EXPECT_FALSE(screens[0].auxiliaryTopLeftArea.has_value());
    EXPECT_FALSE(screens[0].auxiliaryTopRightArea.has_value());
}

}  // namespace
