// Pointer and key events: what a click, a drag and Escape reach, and the
// view-local state that identity keeps or drops.

#include <memory>
#include <string>
#include <vector>

#include "viewkit_test_support.hpp"

namespace {

using namespace viewkit_test;

// A 40 × 40 button centred in the 100 × 50 window, counting its clicks.
Node countingButton(const std::shared_ptr<int>& clicks, Node label) {
    // The action holds its own reference to the counter, so the count can be read whatever happens
    // to the tree.
    return button(std::move(label), [clicks] { ++*clicks; }).accessibilityIdentifier("button");
}

// Painted, so it can be hit over its whole frame, which is 30…70 by 5…45 when centred in the
// window.
Node plainLabel() { return fill(Shape::rectangle(), Color::white()).frame(40, 40); }

// Press and release are separate points, so a row can let go somewhere other than where it
// pressed. The tree is a function of the counter because each row gets a new one.
struct ClickCase {
    const char* name;
    std::function<Node(const std::shared_ptr<int>&)> tree;
    Point press;
    Point release;
    int clicks;
};

TEST(ViewKitInteraction, ClicksReachOnlyEnabledButtonsUnderTheirHitShapes) {
    const Point centre{50, 25};
    // A click needs both press and release on the button: x = 10 is left of its edge at 30, and x
    // = 95 is right of its edge at 70. In the last row the scale of 0.5 draws the button at 40…60,
    // so x = 33 misses it although it lies within the unscaled frame.
    const ClickCase cases[] = {
        {"a click on an enabled button", [](const auto& clicks) { return countingButton(clicks, plainLabel()); },
         centre, centre, 1},
        {"a click beside the button",
         [](const auto& clicks) { return countingButton(clicks, plainLabel()); },
         {10, 25},
         {10, 25},
         0},
        {"a press released outside the button",
         [](const auto& clicks) { return countingButton(clicks, plainLabel()); },
         centre,
         {95, 25},
         0},
        {"a disabled parent makes the child's click do nothing",
         [](const auto& clicks) { return vstack({countingButton(clicks, plainLabel())}).disabled(true); }, centre,
         centre, 0},
        {"an enabled child of a disabled parent stays disabled",
         [](const auto& clicks) {
             // Being enabled needs the consent of every level: the inner disabled(false) cannot
             // undo the parent's disabled(true).
             return vstack({countingButton(clicks, plainLabel()).disabled(false)}).disabled(true);
         },
         centre, centre, 0},
        {"a drawn layer above the button takes the click",
         [](const auto& clicks) {
             // The layer has no action of its own, but as it is drawn, even faintly, it takes the
             // hit and nothing reaches the button below.
             return countingButton(clicks, plainLabel()).overlay(fill(Shape::rectangle(), Color::black(0.2)));
         },
         centre, centre, 0},
        {"a layer that does not hit lets the click through",
         [](const auto& clicks) {
             return countingButton(clicks, plainLabel())
                 .overlay(fill(Shape::rectangle(), Color::black(0.2)).allowsHitTesting(false));
         },
         centre, centre, 1},
        {"a clear label hits nowhere",
         [](const auto& clicks) {
             // A clear fill gives no area to hit, so the button cannot be clicked although its
             // frame is 40 × 40.
             return countingButton(clicks, fill(Shape::rectangle(), Color::clear()).frame(40, 40));
         },
         centre, centre, 0},
        {"a circular hit shape takes its centre",
         [](const auto& clicks) {
             // A content shape gives the same clear label an area to hit, whatever is painted.
             return countingButton(
                 clicks, fill(Shape::rectangle(), Color::clear()).frame(40, 40).contentShape(Shape::circle()));
         },
         centre, centre, 1},
        {"a circular hit shape leaves its corners",
         [](const auto& clicks) {
             // The press at 32, 7 is 18 away from the centre on both axes, about 25.5 in all,
             // beyond the radius of 20 but within the square frame.
             return countingButton(
                 clicks, fill(Shape::rectangle(), Color::clear()).frame(40, 40).contentShape(Shape::circle()));
         },
         {32, 7},
         {32, 7},
         0},
        {"a rounded hit shape leaves its corners",
         [](const auto& clicks) {
             // The corner arc is centred at 42, 17. The press at 31, 6 is 11 away on both axes,
             // about 15.6 in all, beyond the radius of 12.
             return countingButton(
                 clicks,
                 fill(Shape::rectangle(), Color::clear()).frame(40, 40).contentShape(Shape::roundedRectangle(12)));
         },
         {31, 6},
         {31, 6},
         0},
        {"a rounded hit shape takes its straight edges",
         [](const auto& clicks) {
             // At x = 50 the top edge is straight, between the arcs that end at 42 and 58, so a
             // point 1 below the edge at y = 5 counts.
             return countingButton(
                 clicks,
                 fill(Shape::rectangle(), Color::clear()).frame(40, 40).contentShape(Shape::roundedRectangle(12)));
         },
         {50, 6},
         {50, 6},
         1},
        {"a scaled-down button hits only where it is drawn",
         [](const auto& clicks) { return countingButton(clicks, plainLabel()).scaleEffect(0.5); },
         {33, 25},
         {33, 25},
         0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        auto clicks = std::make_shared<int>(0);
        auto harness = kit.show([&] { return row.tree(clicks); });
        harness->press(row.press);
        harness->release(row.release);
        EXPECT_EQ(*clicks, row.clicks);
    }
}

TEST(ViewKitInteraction, PressedFlagReachesTheButtonStyleOnlyWhileHeldOnAnEnabledButton) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        Kit kit;
        auto clicks = std::make_shared<int>(0);
        const ButtonStyle style = [](const ButtonConfiguration& configuration, Context&) {
            // The opacity is applied in both states, with 1 for not pressed, so the tree has an
            // opacity node to look up at any time.
            return configuration.label.opacity(configuration.isPressed ? 0.5 : 1);
        };
        auto harness =
            kit.show([&] { return countingButton(clicks, plainLabel()).buttonStyle(style).disabled(!enabled); });
        // Looked up anew on each call, because a press or release changes what the style returns.
        const auto opacity = [&] { return harness->tree().all<Node::Opacity>().front()->as<Node::Opacity>()->value; };
        harness->press({50, 25});
        EXPECT_EQ(opacity(), enabled ? 0.5 : 1);
        harness->release({50, 25});
        EXPECT_EQ(opacity(), 1);
    }
}

struct DragCase {
    const char* name;
    bool highPriority;
    Point to;
    std::vector<Size> changes;
    std::vector<Size> ends;
    int clicks;
};

TEST(ViewKitInteraction, DragsStartOnlyPastTheirMinimumDistance) {
    // The drag is made in 4 moves. To x = 62 they are at 3, 6, 9 and 12 from the press; 9 is the
    // first past the minimum of 8, so the reports are 9 and 12, measured from the press and not
    // from where the drag began. To x = 56 the farthest is 6. Both ends are still on the button,
    // so a missing click means that the drag took the press.
    const DragCase cases[] = {
        {"below the minimum distance nothing starts and the button clicks", true, {56, 25}, {}, {}, 1},
        {"past it the drag reports each move and the end", true, {62, 25}, {{9, 0}, {12, 0}}, {{12, 0}}, 0},
        {"a drag without priority leaves the press to the button", false, {62, 25}, {}, {}, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        auto clicks = std::make_shared<int>(0);
        std::vector<Size> changes;
        std::vector<Size> ends;
        Node::Drag drag;
        drag.minimumDistance = 8;
        drag.highPriority = row.highPriority;
        drag.onChanged = [&](Size translation) { changes.push_back(translation); };
        drag.onEnded = [&](Size translation) { ends.push_back(translation); };
        auto harness = kit.show([&] { return countingButton(clicks, plainLabel()).gesture(drag); });
        harness->drag({50, 25}, row.to, 4);
        EXPECT_EQ(changes, row.changes);
        EXPECT_EQ(ends, row.ends);
        EXPECT_EQ(*clicks, row.clicks);
    }
}

TEST(ViewKitInteraction, EscapeRunsTheEnabledCancelShortcut) {
    struct EscapeCase {
        const char* name;
        bool disabled;
        bool marked;
        int cancels;
    };
    const EscapeCase cases[] = {
        {"an enabled cancel button", false, true, 1},
        {"a disabled cancel button", true, true, 0},
        {"a button without the shortcut", false, false, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        auto cancels = std::make_shared<int>(0);
        auto harness = kit.show([&] {
            Node cancel = button(plainLabel(), [cancels] { ++*cancels; }).disabled(row.disabled);
            // The button does the same in each row; only the mark and the disabled flag decide
            // whether Escape reaches it.
            return hstack({row.marked ? cancel.cancelShortcut() : cancel, plainLabel()});
        });
        // The result tells whether a shortcut ran, so it must be false for a disabled or unmarked
        // button as well.
        EXPECT_EQ(harness->escape(), row.cancels == 1);
        EXPECT_EQ(*cancels, row.cancels);
    }
}

TEST(ViewKitInteraction, HoverReportsEnteringAndLeavingItsHitShape) {
    Kit kit;
    std::vector<bool> reports;
    auto harness = kit.show([&] { return plainLabel().onHover([&](bool inside) { reports.push_back(inside); }); });
    // Outside the label, so there is nothing to report yet. The move to 50, 25 reports entering,
    // the move to 55, 30 stays inside and reports nothing, and the pointer going away reports
    // leaving.
    harness->hover(Point{5, 5});
    harness->hover(Point{50, 25});
    harness->hover(Point{55, 30});
    harness->hover(std::nullopt);
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

// A counter kept as view-local state, shown as the button's text.
Node counter() {
    return component([](Context& context) {
        // The initial 0 applies only when this identity has no "count" yet; later renders get the
        // kept value. The action holds the handle by value, since it runs after this function has
        // returned.
        auto count = context.state<int>("count", 0);
        return button(text(std::to_string(count.get()), Font::system(12)).frame(40, 40),
                      [count] { count.set(count.get() + 1); })
            .accessibilityIdentifier("counter");
    });
}

TEST(ViewKitInteraction, LocalStateLivesAsLongAsItsIdentity) {
    Kit kit;
    std::string identity = "first";
    // The identity is captured by reference and read at each render, so assigning it has no effect
    // until the next render.
    auto harness = kit.show([&] { return counter().id(identity); });
    // A button without a label reads its text, so the count can be taken from the accessibility
    // tree.
    const auto shown = [&] { return harness->accessibility().find("counter")->label.value_or("?"); };
    harness->clickOn("counter");
    harness->clickOn("counter");
    EXPECT_EQ(shown(), "2");

    harness->render();
    EXPECT_EQ(shown(), "2") << "a render with the same identity keeps the state";

    identity = "second";
    harness->render();
    EXPECT_EQ(shown(), "0") << "a new identity starts afresh";

    identity = "first";
    // The state was dropped by the render under "second"; without that render in between, the tree
    // would never have seen the identity change.
    harness->render();
    EXPECT_EQ(shown(), "0") << "the dropped state does not come back with the old identity";
}

}  // namespace
