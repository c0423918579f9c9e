// Child panels on the Xvfb peer's X server: stacked directly against their
// parent, moved with it, ordered out and in with it, as the X server itself
// reports (over a connection of the test's own).

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "norvalis/app/qt/overlay_desktop.hpp"
#include "norvalis/app/qt/text_measurer.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "qt_test_support.hpp"

namespace {

using namespace norvalis;
using norvalis::app::qt::QtOverlayWindowServer;

struct ChildTestPolicy final : norvalis::app::ports::OverlayPanelPolicy {
    bool canBecomeKeyWindow() const override { return false; }
    bool canBecomeMainWindow() const override { return false; }
    norvalis::app::ports::ScreenRect constrainFrame(
        norvalis::app::ports::ScreenRect proposed,
        const std::optional<norvalis::app::ports::ScreenDescription>&) const override {
        return proposed;
    }
};

struct ChildXServer {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ~ChildXServer() { xcb_disconnect(connection); }

    // The root's children, bottom to top.
    std::vector<xcb_window_t> stacking() const {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        auto* reply = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
        if (reply == nullptr) return {};
        const auto* children = xcb_query_tree_children(reply);
        std::vector<xcb_window_t> result(children, children + xcb_query_tree_children_length(reply));
        std::free(reply);
        return result;
    }
    // Where `window` stands relative to `reference`: +1 directly above, -1
    // directly below, 0 otherwise. Qt may wrap windows in no frame here
    // (override-redirect), so the ids are the panels' own.
    int placeAgainst(xcb_window_t window, xcb_window_t reference) const {
        const auto order = stacking();
        const auto a = std::find(order.begin(), order.end(), window);
        const auto b = std::find(order.begin(), order.end(), reference);
        if (a == order.end() || b == order.end()) return 0;
        if (a == b + 1) return 1;
        if (a + 1 == b) return -1;
        return 0;
    }
    std::optional<QRect> geometry(xcb_window_t window) const {
        auto* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
        if (reply == nullptr) return std::nullopt;
        QRect rect(reply->x, reply->y, reply->width, reply->height);
        std::free(reply);
        return rect;
    }
    bool viewable(xcb_window_t window) const {
        auto* reply =
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
        if (reply == nullptr) return false;
        const bool result = reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return result;
    }
};

TEST(QtOverlayChildrenX11, AChildStaysAgainstItsParentMovesWithItAndLeavesWithIt) {
    ASSERT_TRUE(qt_test::onX11());
    qt_test::application();
    norvalis::app::testing::VirtualClock clock;
    norvalis::app::qt::QtTextMeasurer measurer;
    QtOverlayWindowServer server(clock, measurer, qt_test::mainLoop().executor());
    ChildXServer x;
    ChildTestPolicy policy;
    const double height = qt_test::application().primaryScreen()->geometry().height();

    struct Case {
        const char* name;
        norvalis::app::ports::ChildWindowOrder order;
        int expectedPlace;
    };
    const Case cases[] = {{"above", norvalis::app::ports::ChildWindowOrder::above, 1},
                          {"below", norvalis::app::ports::ChildWindowOrder::below, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        norvalis::app::ports::OverlayPanelOptions options;
        options.contentRect = {200, height - 100 - 36, 329, 36};
        auto parent = server.makePanel(options, policy);
        options.contentRect = {220, height - 140 - 120, 200, 120};  // a menu under the pill
        auto child = server.makePanel(options, policy);
        // A third window between them in the stack, which the child must not stay behind.
        options.contentRect = {700, 300, 50, 50};
        auto other = server.makePanel(options, policy);
        parent->orderFrontRegardless();
        child->orderFrontRegardless();
        other->orderFrontRegardless();
        const auto parentWindow = static_cast<xcb_window_t>(parent->windowNumber());
        const auto childWindow = static_cast<xcb_window_t>(child->windowNumber());
        ASSERT_TRUE(qt_test::pumpUntil([&] { return x.viewable(parentWindow) && x.viewable(childWindow); }));

        parent->addChildWindow(*child, c.order);
        EXPECT_EQ(parent->childWindows(), (std::vector<norvalis::app::ports::WindowNumber>{child->windowNumber()}));
        EXPECT_TRUE(qt_test::pumpUntil([&] { return x.placeAgainst(childWindow, parentWindow) == c.expectedPlace; }));

        // The parent moves 50 points right and 20 down: so does the child.
        parent->setFrameOrigin(250, height - 120 - 36);
        EXPECT_EQ(child->frame(), (norvalis::app::ports::ScreenRect{270, height - 160 - 120, 200, 120}));
        EXPECT_TRUE(qt_test::pumpUntil([&] { return x.geometry(childWindow) == QRect(270, 160, 200, 120); }));

        // Out with the parent, back in with it, against it again.
        parent->orderOut();
        EXPECT_FALSE(child->isVisible());
        EXPECT_TRUE(qt_test::pumpUntil([&] { return !x.viewable(childWindow); }));
        other->orderFrontRegardless();
        parent->orderFrontRegardless();
        EXPECT_TRUE(child->isVisible());
        EXPECT_TRUE(qt_test::pumpUntil(
            [&] { return x.viewable(childWindow) && x.placeAgainst(childWindow, parentWindow) == c.expectedPlace; }));

        // Detached, it no longer follows.
        parent->removeChildWindow(*child);
        parent->setFrameOrigin(300, height - 120 - 36);
        EXPECT_EQ(child->frame().x, 270);
        parent->close();
        child->close();
        other->close();
        qt_test::pump();
    }
}

}  // namespace
