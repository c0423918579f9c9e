// Layout of tiny trees: stacks, frames, padding, offsets, readers and text,
// checked as the frames the host gives the named nodes.

#include <map>
#include <string>
#include <vector>

#include "viewkit_test_support.hpp"

namespace {

using namespace viewkit_test;

// Shows each tree in a window and compares the frames the host gives its named nodes, in window
// coordinates, with rectangles worked out by hand. Content smaller than the window is centred in
// it, so most expected origins start from half the space left over. Text sizes come from a
// measurer with fixed advances, which makes them exact. The digit test builds its harness
// directly, to put in a measurer of its own.
struct LayoutCase {
    const char* name;
    std::function<Node()> tree;
    // Only the nodes named here are checked; others in the tree may lie anywhere.
    std::map<std::string, Rect> frames;
    LayoutDirection direction = LayoutDirection::leftToRight;
};

// A text measurer whose "1" is narrower than the other digits, as in a
// proportional system font.
class ProportionalDigits final : public norvalis::app::ports::TextMeasurer {
public:
    // Counts bytes and ignores the style, so it suits ASCII texts only and gives the same width
    // for both fonts.
    double width(std::string_view text, const norvalis::app::ports::TextStyle&) const override {
        double total = 0;
        for (const char c : text) {
            total += c == '1' ? 3 : 7;
        }
        return total;
    }
    double height(std::string_view, const norvalis::app::ports::TextStyle& style, double) const override {
        return style.pointSize;
    }
};

TEST(ViewKitLayout, PlacesChildrenByStackSpacingAlignmentFramesAndPadding) {
    const LayoutCase cases[] = {
        {"a row is centred, its children spaced",
         [] {
             // 10 + 4 + 10 = 24 wide, so the row starts at (100 − 24) / 2 = 38 and the second box
             // at 38 + 10 + 4 = 52.
             return hstack({box("a", 10, 10), box("b", 10, 10)}, 4);
         },
         {{"a", {38, 20, 10, 10}}, {"b", {52, 20, 10, 10}}}},
        {"a row aligns its children to the top",
         [] {
             // The row is as tall as its tallest child, 20, and starts at y = 15; centred, the
             // shorter box would be at 20.
             return hstack({box("a", 10, 10), box("b", 10, 20)}, 0, VerticalAlignment::top);
         },
         {{"a", {40, 15, 10, 10}}, {"b", {50, 15, 10, 20}}}},
        {"a row runs from the right in a right-to-left layout",
         [] {
             return hstack({box("a", 10, 10), box("b", 10, 10)}, 4);
         },
         {{"a", {52, 20, 10, 10}}, {"b", {38, 20, 10, 10}}},
         LayoutDirection::rightToLeft},
        {"a column aligns its children to the leading edge",
         [] {
             // 10 + 2 + 10 = 22 tall, so the column starts at y = 14, and its width is that of the
             // wider box, 20.
             return vstack({box("a", 10, 10), box("b", 20, 10)}, 2, HorizontalAlignment::leading);
         },
         {{"a", {40, 14, 10, 10}}, {"b", {40, 26, 20, 10}}}},
        {"the leading edge is the right one in a right-to-left layout",
         [] {
             // Now the right edges meet at 60, which puts the narrower box at 50.
             return vstack({box("a", 10, 10), box("b", 20, 10)}, 2, HorizontalAlignment::leading);
         },
         {{"a", {50, 14, 10, 10}}, {"b", {40, 26, 20, 10}}},
         LayoutDirection::rightToLeft},
        {"a depth stack aligns its layers",
         [] {
             return zstack({box("a", 30, 20), box("b", 10, 10)}, Alignment::topLeading());
         },
         {{"a", {35, 15, 30, 20}}, {"b", {35, 15, 10, 10}}}},
        {"a flexible child takes what its fixed siblings leave",
         [] {
             // The missing width leaves the fill flexible: it gets 100 − 10 − 5 = 85, and the row
             // then spans the window from 0.
             return hstack(
                 {box("a", 10, 10),
                  fill(Shape::rectangle(), Color::white()).frame(std::nullopt, 10).accessibilityIdentifier("b")},
                 5);
         },
         {{"a", {0, 20, 10, 10}}, {"b", {15, 20, 85, 10}}}},
        {"a frame places its content by its alignment",
         [] {
             // The frame is at 30, 10 and ends at 70, 40; the box fits into its lower right corner
             // at 60, 30.
             return box("a", 10, 10).frame(40, 30, {HorizontalAlignment::trailing, VerticalAlignment::bottom});
         },
         {{"a", {60, 30, 10, 10}}}},
        {"a frame without a maximum width keeps its content's width; an unbounded one fills",
         [] {
             // The outer identifiers name the frames, the inner ones the boxes. "wide" spans all
             // 100 while "least" grows only to its minimum of 30, and both boxes stay centred at x
             // = 45.
             return vstack(
                 {box("a", 10, 10).frame(Node::FlexibleFrame{.maxWidth = infinity}).accessibilityIdentifier("wide"),
                  box("b", 10, 10).frame(Node::FlexibleFrame{.minWidth = 30}).accessibilityIdentifier("least")},
                 0);
         },
         {{"wide", {0, 15, 100, 10}}, {"a", {45, 15, 10, 10}}, {"least", {35, 25, 30, 10}}, {"b", {45, 25, 10, 10}}}},
        {"padding insets each edge, leading and trailing by direction",
         [] {
             // The insets are top, leading, bottom, trailing. The frame starts at 25, 5, so the
             // fill starts at 27, 6 and keeps 50 − 2 − 4 = 44 by 40 − 1 − 3 = 36.
             return fill(Shape::rectangle(), Color::white())
                 .accessibilityIdentifier("a")
                 .padding(EdgeInsets{1, 2, 3, 4})
                 .frame(50, 40);
         },
         {{"a", {27, 6, 44, 36}}}},
        {"padding of a right-to-left layout puts the leading inset on the right",
         [] {
             // The leading 2 is now on the right, so the fill starts at 25 + 4 = 29.
             return fill(Shape::rectangle(), Color::white())
                 .accessibilityIdentifier("a")
                 .padding(EdgeInsets{1, 2, 3, 4})
                 .frame(50, 40);
         },
         {{"a", {29, 6, 44, 36}}},
         LayoutDirection::rightToLeft},
        {"an offset moves the node but not its siblings",
         [] {
             return hstack({box("a", 10, 10).offset(3, -4), box("b", 10, 10)}, 0);
         },
         {{"a", {43, 16, 10, 10}}, {"b", {50, 20, 10, 10}}}},
        {"a reader's content is built for the size it was given",
         [] {
             // The reader fills the 60 × 40 frame at 20, 5 and puts its content at the top left
             // corner, not in the centre.
             return geometryReader([](Size size) { return box("a", size.width / 2, size.height / 4); }).frame(60, 40);
         },
         {{"a", {20, 5, 30, 10}}}},
        {"a background takes the size of what it is behind",
         [] {
             // The fill would take any size offered; as a background it gets the box's 20 × 10 and
             // does not enlarge it.
             return box("a", 20, 10).background(fill(Shape::rectangle(), Color::black()).accessibilityIdentifier("b"));
         },
         {{"a", {40, 20, 20, 10}}, {"b", {40, 20, 20, 10}}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        Environment environment;
        environment.layoutDirection = row.direction;
        auto harness = kit.show(row.tree, {100, 50}, environment);
        for (const auto& [name, expected] : row.frames) {
            EXPECT_EQ(frameOf(*harness, name), expected) << name;
        }
    }
}

TEST(ViewKitLayout, SizesTextFromTheMeasurerRoundedUp) {
    struct TextCase {
        const char* name;
        Node::Text text;
        double proposedWidth;
        // "abc" at 13 is 3 × 6.5 = 19.5 by 16.25, rounded up to 20 by 17. "ab cd" needs 25 of the
        // 12 offered, so it takes two lines of 12.5 and reports the offered 12 as its width, not
        // the 10 of its longest line.
        Size expected;
    };
    // The fake advances 0.5 × the point size per code point and a line is
    // 1.25 × the point size tall.
    const TextCase cases[] = {
        {"one line, width and height rounded up", {"abc", Font::system(13)}, 100, {20, 17}},
        {"a code point is one advance, not one byte", {"\xc3\xa9t\xc3\xa9", Font::system(10)}, 100, {15, 13}},
        {"narrower than the text: wrapped to the offered width", {"ab cd", Font::system(10)}, 12, {12, 25}},
        {"an empty text is one line tall", {"", Font::system(12)}, 100, {0, 15}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        const Node::Text text = row.text;
        auto harness = kit.show(
            [text] {
                // The filling frame offers the text the whole window width, while the identifier
                // inside it measures the text alone.
                return Node(text).accessibilityIdentifier("t").frame(
                    Node::FlexibleFrame{.maxWidth = infinity, .alignment = Alignment::topLeading()});
            },
            {row.proposedWidth, 50});
        EXPECT_EQ(frameOf(*harness, "t").size(), row.expected);
    }
}

TEST(ViewKitLayout, MonospacedDigitsTakeTheWidestDigitsAdvance) {
    Kit kit;
    ProportionalDigits measurer;
    const auto show = [&](Font font) {
        // The kit lends only its clock here; the harness takes the proportional measurer in place
        // of the usual fake.
        Harness harness(kit.clock, measurer, [font] { return text("x1 11", font).accessibilityIdentifier("t"); },
                        {200, 50});
        return frameOf(harness, "t").width;
    };
    // Proportional: x, space, three ones: 7 + 7 + 3 × 3.
    EXPECT_EQ(show(Font::system(12)), 23);
    // Monospaced: the three ones take the widest digit's 7 each.
    EXPECT_EQ(show(Font::system(12).withMonospacedDigits()), 35);
}

}  // namespace
