// The window-server fake keeps what a real display server would: order,
// key status, children, frames through the owner's policy, and events.

#include "norvalis/app/fakes/fake_overlay_window_server.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace norvalis;

struct AllowingPolicy final : norvalis::app::ports::OverlayPanelPolicy {
    bool key = true;
    double minimumY = -1e9;  // a policy that pushes frames up to this y
    bool canBecomeKeyWindow() const override { return key; }
    bool canBecomeMainWindow() const override { return false; }
    norvalis::app::ports::ScreenRect constrainFrame(
        norvalis::app::ports::ScreenRect proposed,
        const std::optional<norvalis::app::ports::ScreenDescription>&) const override {
        if (proposed.y < minimumY) proposed.y = minimumY;
        return proposed;
    }
};

norvalis::app::ports::OverlayPanelOptions at(double x, double y) {
    norvalis::app::ports::OverlayPanelOptions options;
    options.contentRect = {x, y, 100, 30};
    return options;
}

TEST(FakeOverlayWindowServerTest, KeepsOrderKeyStatusAndChildren) {
    norvalis::app::fakes::FakeOverlayWindowServer server;
    AllowingPolicy policy;
    auto first = server.makePanel(at(0, 0), policy);
    auto second = server.makePanel(at(10, 10), policy);
    EXPECT_EQ(first->windowNumber(), 1);
    EXPECT_EQ(second->windowNumber(), 2);

    first->orderFrontRegardless();
    second->orderFrontRegardless();
    first->orderFrontRegardless();
    EXPECT_EQ(server.orderedWindows(), (std::vector<norvalis::app::ports::WindowNumber>{1, 2}));

    first->makeKeyWindow();
    second->makeKeyWindow();
    EXPECT_EQ(server.keyWindow(), 2) << "one key window at a time";
    EXPECT_FALSE(first->isKeyWindow());

    first->addChildWindow(*second, norvalis::app::ports::ChildWindowOrder::above);
    EXPECT_EQ(first->childWindows(), (std::vector<norvalis::app::ports::WindowNumber>{2}));
    EXPECT_EQ(server.panel(2)->parent, 1);
    second->close();
    EXPECT_TRUE(first->childWindows().empty()) << "a closed child leaves its parent";
    EXPECT_EQ(server.keyWindow(), std::nullopt);
    EXPECT_EQ(server.orderedWindows(), (std::vector<norvalis::app::ports::WindowNumber>{1}));
    second->orderFrontRegardless();
    EXPECT_FALSE(second->isVisible()) << "a closed panel cannot be shown again";
}

TEST(FakeOverlayWindowServerTest, FramesPassThePolicyAndEventsFollowChanges) {
    struct Case {
        const char* name;
        void (*change)(norvalis::app::ports::OverlayPanel&);
        norvalis::app::ports::ScreenRect expected;
        std::vector<norvalis::app::ports::OverlayWindowEvent> events;
    };
    using E = norvalis::app::ports::OverlayWindowEvent;
    const Case cases[] = {
        {"a move",
         [](norvalis::app::ports::OverlayPanel& p) { p.setFrameOrigin(50, 60); },
         {50, 60, 100, 30},
         {E::moved}},
        {"a move pushed up by the policy",
         [](norvalis::app::ports::OverlayPanel& p) { p.setFrameOrigin(50, -80); },
         {50, -20, 100, 30},
         {E::moved}},
        {"a taller content keeps the top edge",
         [](norvalis::app::ports::OverlayPanel& p) { p.setContentSize(100, 50); },
         {0, -20, 100, 50},
         {E::moved, E::resized}},
        {"the same frame again",
         [](norvalis::app::ports::OverlayPanel& p) {
             p.setFrame({0, 0, 100, 30});
         },
         {0, 0, 100, 30},
         {}},
        {"shown, then closed",
         [](norvalis::app::ports::OverlayPanel& p) {
             p.orderFrontRegardless();
             p.close();
         },
         {0, 0, 100, 30},
         {E::occlusionChanged, E::willClose}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        norvalis::app::fakes::FakeOverlayWindowServer server;
        AllowingPolicy policy;
        policy.minimumY = -20;
        auto panel = server.makePanel(at(0, 0), policy);
        std::vector<E> events;
        panel->setEventHandler([&events](E event) { events.push_back(event); });
        c.change(*panel);
        EXPECT_EQ(panel->frame(), c.expected);
        EXPECT_EQ(events, c.events);
    }
}

TEST(FakeOverlayWindowServerTest, OnScreenFollowsVisibilityUnlessScripted) {
    norvalis::app::fakes::FakeOverlayWindowServer server;
    AllowingPolicy policy;
    auto panel = server.makePanel(at(0, 0), policy);
    EXPECT_EQ(server.windowIsOnScreen(1), norvalis::app::ports::WindowOnScreen::offScreen);
    panel->orderFrontRegardless();
    EXPECT_EQ(server.windowIsOnScreen(1), norvalis::app::ports::WindowOnScreen::onScreen);
    server.scriptOnScreen(1, norvalis::app::ports::WindowOnScreen::unknown);
    EXPECT_EQ(server.windowIsOnScreen(1), norvalis::app::ports::WindowOnScreen::unknown);
    EXPECT_EQ(server.windowIsOnScreen(9), norvalis::app::ports::WindowOnScreen::unknown);
    EXPECT_EQ(server.calls(), (std::vector<std::string>{"#1 makePanel 0,0 100x30", "#1 orderFrontRegardless"}));
}

}  // namespace
