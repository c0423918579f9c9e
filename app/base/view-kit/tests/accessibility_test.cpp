// The accessibility tree, the display list and the declared window outline
// of tiny trees.

#include <string>
#include <vector>

#include "viewkit_test_support.hpp"

namespace {

using namespace viewkit_test;

// Shows small node trees through a Kit and reads back what the harness derives from them:
// accessibility elements looked up by identifier, the flat list of display items, and the outline
// the host was given. The table-driven tests create a fresh Kit for each row, so no row sees
// another's state. Where a mask, clip or outline is checked, the tree sits centred in a 100 × 50
// window, and the expected rectangles and points follow from that. The glyph test needs no window
// and asks glyphPath for its outlines directly.
TEST(ViewKitAccessibility, CarriesWhatWasSetAndFindsNodesByIdentifier) {
    Kit kit;
    auto harness = kit.show([] {
        return hstack({
            button(text("Stop", Font::system(12)), [] {})
                .accessibilityLabel("Stop recording")
                .accessibilityValue("Recording")
                .accessibilityHint("Ends the recording")
                .accessibilityIdentifier("stop")
                .help("Stop"),
            button(text("Resume", Font::system(12)), [] {}).accessibilityIdentifier("resume").disabled(true),
            box("meter", 10, 10).accessibilityHidden(true),
            text("Paused", Font::system(12)).accessibilityIdentifier("status"),
            hstack({text("a", Font::system(12)), text("b", Font::system(12))})
                .accessibilityElement(AccessibilityChildren::ignore)
                .accessibilityIdentifier("joined"),
            hstack({text("c", Font::system(12)), text("d", Font::system(12))})
                .accessibilityElement(AccessibilityChildren::contain)
                .accessibilityLabel("group")
                .accessibilityIdentifier("group"),
        });
    });
    const auto& root = harness->accessibility();

    const auto* stop = root.find("stop");
    // The lookup gives null for an unknown identifier, so the assertion ends the test before the
    // lines below dereference it.
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->role, AccessibilityElement::Role::button);
    // The label that was set wins over the button's own text, "Stop"; the help text is kept apart
    // from both.
    EXPECT_EQ(stop->label, "Stop recording");
    EXPECT_EQ(stop->value, "Recording");
    EXPECT_EQ(stop->hint, "Ends the recording");
    EXPECT_EQ(stop->help, "Stop");
    EXPECT_TRUE(stop->isEnabled);
    // The text inside a button is absorbed into the button's element and does not appear as a
    // child of its own.
    EXPECT_TRUE(stop->children.empty());

    const auto* resume = root.find("resume");
    ASSERT_NE(resume, nullptr);
    EXPECT_EQ(resume->label, "Resume") << "a button without a label reads its text";
    // A value that was never set stays an empty optional, not an empty string.
    EXPECT_FALSE(resume->value.has_value());
    EXPECT_FALSE(resume->isEnabled);

    EXPECT_EQ(root.find("meter"), nullptr) << "hidden";
    ASSERT_NE(harness->find("meter"), nullptr) << "hidden from accessibility, still in the tree";

    const auto* status = root.find("status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->role, AccessibilityElement::Role::text);
    EXPECT_EQ(status->label, "Paused");

    const auto* joined = root.find("joined");
    ASSERT_NE(joined, nullptr);
    // With the children ignored their labels are joined by a space in order, "a" and "b" giving "a
    // b", and the element becomes a leaf.
    EXPECT_EQ(joined->label, "a b");
    EXPECT_TRUE(joined->children.empty());

    const auto* group = root.find("group");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->label, "group");
    // A containing element keeps its children as elements beside its own label. The size is
    // asserted because the next line indexes the second child.
    ASSERT_EQ(group->children.size(), 2u);
    EXPECT_EQ(group->children[1].label, "d");

    // The elements of the window, in order, and nothing else.
    std::vector<std::string> identifiers;
    // Only the direct children of the root are listed, so "c" and "d" stay inside "group". An
    // element without an identifier falls back to its label, then to an empty string, so an
    // unexpected one still shows up as an extra entry and fails the comparison.
    for (const auto& element : root.children) {
        identifiers.push_back(element.identifier.value_or(element.label.value_or("")));
    }
    EXPECT_EQ(identifiers, (std::vector<std::string>{"stop", "resume", "status", "joined", "group"}));

    const auto* found = harness->find("status");
    ASSERT_NE(found, nullptr);
    // The search runs over the subtree of the node that carries the identifier, so the text may
    // sit below a wrapper.
    EXPECT_NE(found->find([](const ViewNode& node) { return node.as<Node::Text>() != nullptr; }), nullptr);
    EXPECT_EQ(harness->find("absent"), nullptr);
}

// One row: the tree to show, the item kinds expected in order, the path the push item must carry,
// whether its paint is the edge gradient, and the layout direction to show it in.
struct MaskCase {
    const char* name;
    Node (*tree)();
    std::vector<DisplayItem::Kind> kinds;
    Path expectedPath;
    bool gradient;
    LayoutDirection direction;
};

Node capsuleMasked() { return fill(Shape::rectangle(), Color::white()).frame(40, 10).mask(Shape::capsule()); }

LinearGradient edgeFade() {
    // Clear at both ends and opaque from 15% to 85%. Across the 40 wide rectangle at 30…70 this
    // fades over 6 on each side and is opaque from 36 to 64.
    return {{{Color::clear(), 0}, {Color::black(), 0.15}, {Color::black(), 0.85}, {Color::clear(), 1}}};
}

Node gradientMasked() { return fill(Shape::rectangle(), Color::white()).frame(40, 10).mask(edgeFade()); }
Node clipped() { return fill(Shape::rectangle(), Color::white()).frame(40, 10).clipShape(Shape::roundedRectangle(3)); }

TEST(ViewKitDisplayList, MasksAndClipsWrapWhatTheyCover) {
    using Kind = DisplayItem::Kind;
    // The 40 × 10 rectangle centred in 100 × 50: (100 − 40) / 2 = 30 and (50 − 10) / 2 = 20.
    const Rect covered{30, 20, 40, 10};
    const MaskCase cases[] = {
        {"a shape mask",
         capsuleMasked,
         {Kind::pushMask, Kind::fillPath, Kind::popMask},
         Shape::capsule().path(covered),
         false,
         LayoutDirection::leftToRight},
        {"a gradient mask, leading to trailing",
         gradientMasked,
         {Kind::pushMask, Kind::fillPath, Kind::popMask},
         Shape::rectangle().path(covered),
         true,
         LayoutDirection::leftToRight},
        {"a gradient mask in a right-to-left layout",
         gradientMasked,
         {Kind::pushMask, Kind::fillPath, Kind::popMask},
         Shape::rectangle().path(covered),
         true,
         LayoutDirection::rightToLeft},
        {"a clip",
         clipped,
         {Kind::pushClip, Kind::fillPath, Kind::popClip},
         Shape::roundedRectangle(3).path(covered),
         false,
         LayoutDirection::leftToRight},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        Environment environment;
        environment.layoutDirection = row.direction;
        auto harness = kit.show(row.tree, {100, 50}, environment);
        const auto& list = harness->displayList();
        std::vector<Kind> kinds;
        for (const auto& item : list) {
            kinds.push_back(item.kind);
        }
        // Asserted, since the lines below index the first two items: the push, then the fill that
        // it covers.
        ASSERT_EQ(kinds, row.kinds);
        EXPECT_EQ(list[0].path, row.expectedPath);
        EXPECT_EQ(list[1].rect, covered);
        if (row.gradient) {
            // The stops are expected exactly as declared in both layout directions; the direction
            // travels beside them in the item. std::get throws when the paint holds another type,
            // so only gradient rows may come here.
            EXPECT_EQ(std::get<LinearGradient>(list[0].paint), edgeFade());
            EXPECT_EQ(list[0].rect, covered);
            EXPECT_EQ(list[0].direction, row.direction);
        }
    }
}

TEST(ViewKitDisplayList, NamedGlyphsAreOurOwnOutlinesInsideTheirSquare) {
    for (const char* name : {"pause.fill", "xmark", "arrow.clockwise", "info.circle", "checkmark.circle.fill",
                             "chevron.down", "chevron.up", "TavlinLogo"}) {
        SCOPED_TRACE(name);
        // An origin away from zero also catches an outline that is sized rightly but not moved
        // into its square.
        const Rect square{10, 20, 16, 16};
        const Path outline = glyphPath(name, square);
        ASSERT_FALSE(outline.empty());
        for (const auto& polygon : outline.flattened()) {
            for (const auto& point : polygon) {
                // The square ends at 26, 36; a margin of 0.01 on each side allows for rounding in
                // the flattened curves. The extra parentheses keep the commas inside the braces
                // from splitting the macro's argument.
                EXPECT_TRUE((Rect{9.99, 19.99, 16.02, 16.02}.contains(point)));
            }
        }
    }
    // A name without an outline gives an empty path and no failure, so callers can test for it.
    EXPECT_TRUE(glyphPath("gearshape", {0, 0, 16, 16}).empty());
    // A hole stays a hole: the check mark is cut out of its disc, the ring
    // of the information sign is open in the middle.
    EXPECT_TRUE(glyphPath("checkmark.circle.fill", {0, 0, 100, 100}).contains({20, 20 + 30}));
    // This point lies about 16 from the centre, well within the disc, so only the cut-out check
    // mark can leave it uncovered.
    EXPECT_FALSE(glyphPath("checkmark.circle.fill", {0, 0, 100, 100}).contains({45, 65}));
    EXPECT_FALSE(glyphPath("info.circle", {0, 0, 100, 100}).contains({30, 50}));
    // The stem of the sign, which is filled although the ring around it is open.
    EXPECT_TRUE(glyphPath("info.circle", {0, 0, 100, 100}).contains({50, 60}));
}

// The outline a window is cut to follows its nodes as drawn: where an
// offset moves them and a scale grows them, each declared outline a figure
// of its own.
TEST(ViewKitDisplayList, TheDeclaredOutlineFollowsWhatDeclaresItAsDrawn) {
    struct Case {
        const char* name;
        std::function<Node()> tree;
        std::vector<Point> inside;
        std::vector<Point> outside;
    };
    // The outline is declared on the framed node, so it takes the 40 × 10 frame.
    const auto capsule = [] {
        return fill(Shape::capsule(), Color::black()).frame(40, 10).windowOutline(Shape::capsule());
    };
    // The offset moves the capsule to 50…90 by 30…40, so the window's centre falls outside it. The
    // scale of 2 grows it to 10…90 by 15…35, so x = 15 is inside and x = 9 is not.
    const std::vector<Case> cases = {
        // Centred in the 100 × 50 window: 30…70 by 20…30, ends rounded.
        {"a capsule in place", capsule, {{50, 25}, {31, 25}}, {{30.5, 20.5}, {69.5, 29.5}, {50, 31}}},
        {"moved by an offset", [capsule] { return capsule().offset(20, 10); }, {{70, 35}}, {{50, 25}, {89.5, 30.5}}},
        {"grown by a scale about its centre",
         [capsule] { return capsule().scaleEffect(2); },
         {{15, 25}, {50, 16}},
         {{9, 25}, {50, 14}}},
        {"two outlines, each its own figure",
         [] {
             // Two 10 wide figures 20 apart take 40, so the square is at 30…40 and the circle at
             // 60…70. The gap at 50 stays outside, and so does the corner of the circle's frame at
             // 60.5, 20.5.
             return hstack({fill(Shape::rectangle(), Color::black()).frame(10, 10).windowOutline(Shape::rectangle()),
                            fill(Shape::circle(), Color::black()).frame(10, 10).windowOutline(Shape::circle())},
                           20);
         },
         {{35, 25}, {65, 25}},
         {{50, 25}, {60.5, 20.5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Kit kit;
        auto harness = kit.show(c.tree, {100, 50});
        const auto& outline = harness->host().outline();
        ASSERT_TRUE(outline.has_value());
        for (const auto& point : c.inside) EXPECT_TRUE(outline->contains(point)) << point.x << "," << point.y;
        for (const auto& point : c.outside) EXPECT_FALSE(outline->contains(point)) << point.x << "," << point.y;
    }
    // Without a declaration the outline is absent; it falls back neither to the drawn shape nor to
    // the whole window.
    Kit kit;
    auto undeclared = kit.show([] { return fill(Shape::capsule(), Color::black()).frame(40, 10); }, {100, 50});
    EXPECT_FALSE(undeclared->host().outline().has_value());
}

}  // namespace
