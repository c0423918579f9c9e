// The reminder's action menu opened from the reminder pill in a panel of
// the fake window server, with the fake pointer, monitors and workspace:
// placement, the ways it closes, and its keys.

#include "norvalis/app/overlay/reminder_action_menu.hpp"

#include <memory>
#include <string>
#include <vector>

#include "norvalis/app/fakes/fake_overlay_desktop.hpp"
#include "norvalis/app/fakes/fake_overlay_window_server.hpp"
#include "norvalis/app/fakes/fake_screen_environment.hpp"
#include "norvalis/app/overlay/overlay_panel.hpp"
#include "norvalis/app/overlay/upcoming_reminder_view.hpp"
#include "overlay_test_support.hpp"

namespace {

using namespace overlay_test;
using norvalis::app::fakes::FakeOverlayWindowServer;
using norvalis::app::fakes::FakePointerAndEventMonitors;
using norvalis::app::fakes::FakeScreenEnvironment;
using norvalis::app::fakes::FakeWorkspaceNotifications;
using norvalis::app::ports::MonitoredEvent;
using norvalis::app::ports::MonitoredEventKind;
using norvalis::app::ports::ScreenRect;
namespace keys = reminder_menu_keys;

constexpr ScreenRect visibleFrame{0, 0, 1280, 770};

// A reminder pill in a key overlay panel, with the menu's desktop.
struct MenuFixture {
    OverlayKit kit;
    FakeOverlayWindowServer server;
    FakePointerAndEventMonitors monitors;
    FakeWorkspaceNotifications workspace;
    FakeScreenEnvironment screens;
    std::unique_ptr<overlay::SharedRecordingOverlayPanel> parent;
    std::shared_ptr<overlay::SharedReminderPanelAnchor> anchor;
    std::unique_ptr<OverlayHarness> harness;
    std::vector<std::string> calls;
    // What the action saw when it ran: whether the menu was still open.
    std::vector<bool> openWhenActing;
    // Whether the pill is drawn at all.
    std::shared_ptr<bool> showsReminder = std::make_shared<bool>(true);

    explicit MenuFixture(ScreenRect parentFrame = {400, 700, 381, 36}) {
        norvalis::app::ports::ScreenDescription screen;
        screen.frame = {0, 0, 1280, 800};
        screen.visibleFrame = visibleFrame;
        screens.setScreens({screen});

        norvalis::app::ports::OverlayPanelOptions options;
        options.contentRect = parentFrame;
        parent = std::make_unique<overlay::SharedRecordingOverlayPanel>(server, options);
        parent->setAcceptsKeyboardFocus(true);
        parent->window().setFrame(parentFrame);
        parent->window().orderFrontRegardless();
        parent->window().makeKeyWindow();

        auto desktop = std::make_shared<overlay::SharedReminderActionMenuDesktop>(
            overlay::SharedReminderActionMenuDesktop{server, monitors, workspace, screens, kit.measurer, {}, {}});
        anchor = std::make_shared<overlay::SharedReminderPanelAnchor>(
            parent->window(), [this] { return harness ? &harness->tree() : nullptr; });
        auto hosting = std::make_shared<overlay::SharedReminderActionMenuHosting>(
            overlay::SharedReminderActionMenuHosting{desktop, anchor});

        overlay::SharedUpcomingRecordingReminderContent content;
        content.title = "Weekly sync";
        content.secondaryCopy = "in 5 min.";
        content.primaryButtonTitle = "Join & take notes";
        content.primaryButtonWidth = 131;
        content.canPerformPrimaryAction = true;
        content.recordButtonAccessibilityLabel = "Join this meeting and take notes";
        content.showsMeetingActions = true;
        overlay::SharedUpcomingRecordingReminderView view;
        view.content = content;
        view.onRecordNow = [this] { calls.push_back("record"); };
        view.onDismiss = [this] { calls.push_back("dismiss"); };
        view.onJoinOnly = [this] { act("join"); };
        view.onTakeNotesOnly = [this] { act("takeNotes"); };
        Environment environment;
        environment.set<overlay::SharedReminderActionMenuHostingKey>(hosting);
        harness = kit.show([view, shows = showsReminder] { return *shows ? view.body() : view_kit::empty(); },
                           {parentFrame.width, parentFrame.height}, environment);
    }

    void act(const std::string& name) {
        calls.push_back(name);
        openWhenActing.push_back(menuNumber().has_value() && server.panel(*menuNumber())->visible);
    }

    void render() { harness->advance(overlaySeconds(0.05)); }

    void openMenu() {
        harness->clickOn("reminder-actions-menu");
        render();
    }

    // The menu panel: the parent's child window, while it has one.
    std::optional<norvalis::app::ports::WindowNumber> menuNumber() const {
        const auto record = server.panel(parent->window().windowNumber());
        if (!record || record->children.empty()) return std::nullopt;
        return record->children.front().first;
    }
    bool menuOpen() const { return menuNumber().has_value(); }
    bool chevronUp() const {
        return harness->tree().find([](const ViewNode& node) {
            const auto* glyph = node.as<Node::Glyph>();
            return glyph != nullptr && glyph->name == "chevron.up";
        }) != nullptr;
    }

    // The record group on the screen (y up).
    ScreenRect anchorOnScreen() const {
        const auto bounds = reminderActionMenuAnchorFrame(harness->tree());
        const auto frame = parent->window().frame();
        return {frame.x + bounds->x, frame.y + frame.height - bounds->maxY(), bounds->width, bounds->height};
    }

    bool key(std::uint16_t code) {
        MonitoredEvent event;
        event.kind = MonitoredEventKind::keyDown;
        event.keyCode = code;
        event.window = menuNumber();
        const bool swallowed = monitors.sendLocalEvent(event);
        render();
        return swallowed;
    }

    bool click(norvalis::app::ports::ScreenPoint at, std::optional<norvalis::app::ports::WindowNumber> window) {
        monitors.setMouseLocation(at);
        MonitoredEvent event;
        event.kind = MonitoredEventKind::leftMouseDown;
        event.location = at;
        event.window = window;
        const bool swallowed = monitors.sendLocalEvent(event);
        render();
        return swallowed;
    }
};

TEST(ReminderActionMenu, OpensAsAKeyChildPanelBelowTheRecordGroupsRightEdge) {
    MenuFixture f;
    f.openMenu();
    ASSERT_TRUE(f.menuOpen());
    EXPECT_TRUE(f.chevronUp());
    const auto menu = *f.server.panel(*f.menuNumber());
    const auto anchor = f.anchorOnScreen();
    EXPECT_EQ(anchor.width, 131 + 26);
    // As wide as the group (wider than its rows), 2 rows of 30, 2 apart, 4 around.
    EXPECT_EQ(menu.frame.width, anchor.width);
    EXPECT_EQ(menu.frame.height, 70);
    EXPECT_EQ(menu.frame.x + menu.frame.width, anchor.x + anchor.width);
    EXPECT_EQ(menu.frame.y + menu.frame.height, anchor.y - 4);
    EXPECT_TRUE(menu.visible);
    EXPECT_TRUE(menu.options.nonActivating);
    EXPECT_EQ(f.server.keyWindow(), f.menuNumber());
    EXPECT_EQ(f.server.panel(f.parent->window().windowNumber())->children.front().second,
              norvalis::app::ports::ChildWindowOrder::above);
    EXPECT_EQ(f.monitors.localMasks(), std::vector<std::uint64_t>{1034});
    EXPECT_EQ(f.monitors.globalMasks(), std::vector<std::uint64_t>{10});
    EXPECT_EQ(f.workspace.observerCount(), 1u);
}

TEST(ReminderActionMenu, PlacementNearTheEdgesOfTheVisibleFrame) {
    struct Case {
        const char* name;
        ScreenRect parent;
        bool above;
    };
    const std::vector<Case> cases = {
        {"near the bottom it opens above the group", {400, 30, 381, 36}, true},
        {"at the left edge it is pushed back inside", {-300, 400, 381, 36}, false},
        {"at the right edge it is pushed back inside", {1200, 400, 381, 36}, false},
    };
    for (const auto& c : cases) {
        MenuFixture f(c.parent);
        f.openMenu();
        ASSERT_TRUE(f.menuOpen()) << c.name;
        const auto menu = f.server.panel(*f.menuNumber())->frame;
        const auto anchor = f.anchorOnScreen();
        if (c.above) {
            EXPECT_EQ(menu.y, anchor.y + anchor.height + 4) << c.name;
        } else {
            EXPECT_EQ(menu.y + menu.height, anchor.y - 4) << c.name;
        }
        EXPECT_GE(menu.x, visibleFrame.x) << c.name;
        EXPECT_LE(menu.x + menu.width, visibleFrame.x + visibleFrame.width) << c.name;
        EXPECT_GE(menu.y, visibleFrame.y) << c.name;
    }
}

TEST(ReminderActionMenu, FollowsTheParentWhenItMoves) {
    MenuFixture f;
    f.openMenu();
    const auto before = f.server.panel(*f.menuNumber())->frame;
    f.parent->window().setFrameOrigin(300, 500);
    const auto after = f.server.panel(*f.menuNumber())->frame;
    EXPECT_EQ(after.x, before.x - 100);
    EXPECT_EQ(after.y, before.y - 200);
}

struct KeyCase {
    const char* name;
    std::vector<std::uint16_t> keys;
    std::vector<std::string> calls;
};

TEST(ReminderActionMenu, KeyboardChoosesARowAndClosesBeforeItRuns) {
    const std::vector<KeyCase> cases = {
        {"Return right after opening joins", {keys::returnKey}, {"join"}},
        {"down then Return joins", {keys::downArrow, keys::returnKey}, {"join"}},
        {"a second arrow then Return takes notes", {keys::downArrow, keys::downArrow, keys::returnKey}, {"takeNotes"}},
        {"up first focuses take notes", {keys::upArrow, keys::returnKey}, {"takeNotes"}},
        {"up, down toggles back to join", {keys::upArrow, keys::downArrow, keys::returnKey}, {"join"}},
        {"Tab moves to take notes", {keys::tab, keys::returnKey}, {"takeNotes"}},
        {"left and right change nothing", {keys::leftArrow, keys::rightArrow, keys::returnKey}, {"join"}},
    };
    for (const auto& c : cases) {
        MenuFixture f;
        f.openMenu();
        for (auto code : c.keys) f.key(code);
        EXPECT_EQ(f.calls, c.calls) << c.name;
        EXPECT_EQ(f.openWhenActing, std::vector<bool>(c.calls.size(), false)) << c.name;
        EXPECT_FALSE(f.menuOpen()) << c.name;
        EXPECT_FALSE(f.chevronUp()) << c.name;
        // Closing gave the key status back to the pill.
        EXPECT_EQ(f.server.keyWindow(), f.parent->window().windowNumber()) << c.name;
    }
}

TEST(ReminderActionMenu, FocusModel) {
    overlay::SharedReminderActionMenuView view;
    view.appear();
    EXPECT_EQ(view.focus->focusedAction, 0);
    EXPECT_FALSE(view.focus->usesKeyboardNavigation);
    EXPECT_TRUE(view.handleKey(keys::downArrow));
    EXPECT_EQ(*view.focus, (overlay::SharedReminderActionMenuFocus{0, true}));
    EXPECT_FALSE(view.handleKey(keys::tab));
    EXPECT_EQ(*view.focus, (overlay::SharedReminderActionMenuFocus{1, true}));
    EXPECT_FALSE(view.handleKey(keys::leftArrow));
    EXPECT_EQ(*view.focus, (overlay::SharedReminderActionMenuFocus{1, true}));
}

TEST(ReminderActionMenu, ClosesTheWayAMenuShould) {
    struct Case {
        const char* name;
        std::function<bool(MenuFixture&)> close;  // answers whether the event was swallowed
        bool swallowed;
    };
    const std::vector<Case> cases = {
        {"Escape", [](MenuFixture& f) { return f.key(keys::escape); }, true},
        {"a click elsewhere in the pill",
         [](MenuFixture& f) {
             const auto frame = f.parent->window().frame();
             return f.click({frame.x + 5, frame.y + 5}, f.parent->window().windowNumber());
         },
         false},
        {"a click in another application",
         [](MenuFixture& f) {
             MonitoredEvent event;
             event.location = {10, 10};
             f.monitors.sendGlobalEvent(event);
             f.render();
             return false;
         },
         false},
        {"the application resigning active",
         [](MenuFixture& f) {
             f.workspace.send(norvalis::app::ports::OverlayWorkspaceNotification::applicationResignedActive);
             f.render();
             return false;
         },
         false},
        {"the pill hidden",
         [](MenuFixture& f) {
             f.parent->window().orderOut();
             f.server.sendEvent(f.parent->window().windowNumber(),
                                norvalis::app::ports::OverlayWindowEvent::occlusionChanged);
             f.render();
             return false;
         },
         false},
        {"the pill closing",
         [](MenuFixture& f) {
             f.server.sendEvent(f.parent->window().windowNumber(), norvalis::app::ports::OverlayWindowEvent::willClose);
             f.render();
             return false;
         },
         false},
    };
    for (const auto& c : cases) {
        MenuFixture f;
        f.openMenu();
        ASSERT_TRUE(f.menuOpen()) << c.name;
        const auto menu = *f.menuNumber();
        EXPECT_EQ(c.close(f), c.swallowed) << c.name;
        EXPECT_FALSE(f.menuOpen()) << c.name;
        EXPECT_FALSE(f.server.panel(menu)->visible) << c.name;
        EXPECT_FALSE(f.chevronUp()) << c.name;
        EXPECT_TRUE(f.calls.empty()) << c.name;
        // A closed menu reacts to nothing.
        EXPECT_TRUE(f.monitors.localMasks().empty()) << c.name;
        EXPECT_TRUE(f.monitors.globalMasks().empty()) << c.name;
        EXPECT_EQ(f.workspace.observerCount(), 0u) << c.name;
        EXPECT_FALSE(f.key(keys::returnKey)) << c.name;
        EXPECT_TRUE(f.calls.empty()) << c.name;
    }
}

TEST(ReminderActionMenu, ClicksOnTheRecordGroupAreNeverOutside) {
    MenuFixture f;
    f.openMenu();
    const auto anchor = f.anchorOnScreen();
    // The record button's part of the group, and the chevron's.
    EXPECT_FALSE(f.click({anchor.x + 10, anchor.y + anchor.height / 2}, f.parent->window().windowNumber()));
    EXPECT_FALSE(
        f.click({anchor.x + anchor.width - 5, anchor.y + anchor.height / 2}, f.parent->window().windowNumber()));
    EXPECT_TRUE(f.menuOpen());
    // A click inside the menu is not outside either.
    const auto menu = f.server.panel(*f.menuNumber())->frame;
    EXPECT_FALSE(f.click({menu.x + 5, menu.y + 5}, f.menuNumber()));
    EXPECT_TRUE(f.menuOpen());

    // The chevron's own toggle closes it.
    f.harness->clickOn("reminder-actions-menu");
    f.render();
    EXPECT_FALSE(f.menuOpen());
    EXPECT_FALSE(f.chevronUp());
    EXPECT_EQ(f.server.keyWindow(), f.parent->window().windowNumber());
    // And it opens again.
    f.openMenu();
    EXPECT_TRUE(f.menuOpen());
}

TEST(ReminderActionMenu, ControllerCallsTheOwnerOnceAndOnlyWhenAsked) {
    MenuFixture f;
    auto desktop = std::make_shared<overlay::SharedReminderActionMenuDesktop>(
        overlay::SharedReminderActionMenuDesktop{f.server, f.monitors, f.workspace, f.screens, f.kit.measurer, {}, {}});
    auto controller = std::make_shared<overlay::SharedReminderActionMenuController>(desktop);
    int dismissed = 0;
    controller->present(f.anchor, [&] { ++dismissed; }, {}, {});
    ASSERT_TRUE(controller->isOpen());
    controller->dismiss(false);
    EXPECT_EQ(dismissed, 0);
    controller->present(f.anchor, [&] { ++dismissed; }, {}, {});
    controller->dismiss(true);
    controller->dismiss(true);
    EXPECT_EQ(dismissed, 1);

    // Released while open: closed, and nothing is left listening.
    controller->present(f.anchor, [&] { ++dismissed; }, {}, {});
    controller.reset();
    EXPECT_TRUE(f.monitors.localMasks().empty());
    EXPECT_EQ(f.workspace.observerCount(), 0u);
    EXPECT_FALSE(f.menuOpen());
    EXPECT_EQ(dismissed, 1);
}

TEST(ReminderActionMenu, ClosesWhenThePillGoesAway) {
    MenuFixture f;
    f.openMenu();
    ASSERT_TRUE(f.menuOpen());
    const auto menu = *f.menuNumber();
    *f.showsReminder = false;
    f.harness->render();
    EXPECT_FALSE(f.menuOpen());
    EXPECT_TRUE(f.server.panel(menu)->closed);
    EXPECT_TRUE(f.monitors.localMasks().empty());
    EXPECT_EQ(f.workspace.observerCount(), 0u);
    // Drawn again, it starts closed.
    *f.showsReminder = true;
    f.harness->render();
    EXPECT_FALSE(f.chevronUp());
    EXPECT_FALSE(f.menuOpen());
}

TEST(ReminderActionMenu, AnAnchorInNoWindowOpensNothingUntilItIsInOne) {
    MenuFixture f;
    f.anchor->detach();
    f.openMenu();
    EXPECT_EQ(f.server.panelsMade(), 1u);
    EXPECT_TRUE(f.chevronUp());
    // The flag stays set; the next render with the anchor in its panel opens it.
    f.anchor->attach(f.parent->window());
    f.harness->render();
    EXPECT_TRUE(f.menuOpen());
    EXPECT_TRUE(f.chevronUp());
    EXPECT_TRUE(f.key(keys::escape));
    EXPECT_FALSE(f.menuOpen());
    EXPECT_FALSE(f.chevronUp());
}

}  // namespace

namespace {

using overlay_test::OverlayKit;

const ViewNode* rowBackground(const ViewNode& tree, const std::string& identifier) {
    const auto* row = tree.find(identifier);
    if (row == nullptr) return nullptr;
    return row->find([](const ViewNode& node) {
        const auto* paint = node.as<Node::ShapePaint>();
        return paint != nullptr && std::holds_alternative<Color>(paint->paint) &&
               std::get<Color>(paint->paint).red == 0 && std::get<Color>(paint->paint).green == 0;
    });
}

double rowOpacity(const ViewNode& tree, const std::string& identifier) {
    const auto* background = rowBackground(tree, identifier);
    return background == nullptr ? -1 : std::get<Color>(background->as<Node::ShapePaint>()->paint).opacity;
}

TEST(ReminderActionMenuView, RowsTheirTextsAndTheFocusHighlight) {
    OverlayKit kit;
    std::vector<std::string> calls;
    overlay::SharedReminderActionMenuView view;
    view.onJoin = [&] { calls.push_back("join"); };
    view.onTakeNotes = [&] { calls.push_back("takeNotes"); };
    view.appear();
    const auto size = overlay::SharedReminderActionMenuView::fittingSize(kit.measurer);
    // "Take notes" is the wider label: 70 + 2 × 8 + 2 × 4.
    EXPECT_EQ(size.width, 94);
    EXPECT_EQ(size.height, 70);
    auto harness = kit.show([view] { return view.body(); }, size);

    const auto* join = harness->accessibility().find("reminder-join-only");
    const auto* takeNotes = harness->accessibility().find("reminder-take-notes-only");
    ASSERT_NE(join, nullptr);
    ASSERT_NE(takeNotes, nullptr);
    EXPECT_EQ(harness->find("reminder-join-only")->frame.height, 30);
    EXPECT_LT(harness->find("reminder-join-only")->frame.y, harness->find("reminder-take-notes-only")->frame.y);
    EXPECT_NE(harness->tree().find([](const ViewNode& node) {
        const auto* text = node.as<Node::Text>();
        return text != nullptr && text->text == "Join";
    }),
              nullptr);

    // Focused but not highlighted until the keyboard is used.
    EXPECT_EQ(rowOpacity(harness->tree(), "reminder-join-only"), 0);
    view.handleKey(reminder_menu_keys::downArrow);
    harness->render();
    EXPECT_EQ(rowOpacity(harness->tree(), "reminder-join-only"), 0.06);
    EXPECT_EQ(rowOpacity(harness->tree(), "reminder-take-notes-only"), 0);

    // Hovering highlights a row too; pressing darkens it.
    harness->hover(harness->centre("reminder-take-notes-only"));
    EXPECT_EQ(rowOpacity(harness->tree(), "reminder-take-notes-only"), 0.06);
    harness->press(harness->centre("reminder-take-notes-only"));
    EXPECT_EQ(rowOpacity(harness->tree(), "reminder-take-notes-only"), 0.12);
    harness->release(harness->centre("reminder-take-notes-only"));
    harness->clickOn("reminder-join-only");
    EXPECT_EQ(calls, (std::vector<std::string>{"takeNotes", "join"}));
}

}  // namespace
