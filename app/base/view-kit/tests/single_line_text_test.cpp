// Single-line texts: where they are offered less than their width they keep
// one line and are cut off at the end with "…", between characters as
// drawn; beside a text of higher layout priority and fixed size the cut
// falls on them alone. The fake measurer advances 0.5 × the point size per
// code point: 7 points at 14 pt, "…" included; a line is 18 points tall.

#include <string>
#include <vector>

#include "viewkit_test_support.hpp"

namespace {

using namespace viewkit_test;

const Font font14 = Font::system(14);

// The drawn text of the first text item of the display list.
std::string drawnText(const Harness& harness) {
    for (const auto& item : harness.displayList()) {
        if (item.kind == DisplayItem::Kind::text) return item.text;
    }
    return "<none>";
}

TEST(ViewKitSingleLineText, IsCutOffAtItsEndBetweenCharactersAsDrawn) {
    struct Case {
        const char* name;
        std::string text;
        double width;
        std::string drawn;
    };
    const std::vector<Case> cases = {
        {"fits whole: drawn as it is", "Weekly sync", 77, "Weekly sync"},
        {"cut to what fits beside the ellipsis", "Quarterly roadmap review", 100, "Quarterly roa\u2026"},
        {"a space before the cut is dropped", "Quarterly roadmap review", 80, "Quarterly\u2026"},
        {"no character fits: the ellipsis alone", "Quarterly roadmap review", 10, "\u2026"},
        {"not even the ellipsis fits: nothing", "Quarterly roadmap review", 5, ""},
        // e + combining acute is one character: never split from its mark.
        {"a combining mark stays with its letter", "Cafe\u0301 noir", 38, "Caf\u2026"},
        {"an emoji sequence joined by a zero-width joiner stays whole", "\U0001F469\u200D\U0001F4BB review", 27,
         "\u2026"},
        {"several bytes a character: cut between characters", "\u56DB\u534A\u671F\u30ED\u30FC\u30C9\u30DE\u30C3\u30D7",
         35, "\u56DB\u534A\u671F\u30ED\u2026"},
        {"right-to-left text is cut at its logical end",
         "\u05E1\u05E7\u05D9\u05E8\u05EA \u05E8\u05D1\u05E2\u05D5\u05DF", 45, "\u05E1\u05E7\u05D9\u05E8\u05EA\u2026"},
        {"a line break is drawn as a space", "Design\nreview", 50, "Design\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Kit kit;
        const std::string text = c.text;
        auto harness =
            kit.show([text] { return singleLineText(text, font14).accessibilityIdentifier("t"); }, {c.width, 50});
        const Rect frame = frameOf(*harness, "t");
        EXPECT_LE(frame.width, c.width);
        EXPECT_EQ(frame.height, 18) << "one line";
        EXPECT_EQ(drawnText(*harness), c.drawn);
        // What is read out is the whole text.
        ASSERT_EQ(harness->accessibility().children.size(), 1u);
        EXPECT_EQ(harness->accessibility().children[0].label, c.text);
    }
}

TEST(ViewKitSingleLineText, AWrappingTextStillWrapsAndASingleLineOneIsDrawnUnwrapped) {
    Kit kit;
    auto wrapping = kit.show([] { return text("ab cd", Font::system(10)).accessibilityIdentifier("t"); }, {12, 50});
    EXPECT_EQ(frameOf(*wrapping, "t").size(), (Size{12, 25}));
    EXPECT_EQ(drawnText(*wrapping), "ab cd");

    auto single =
        kit.show([] { return singleLineText("ab cd", Font::system(10)).accessibilityIdentifier("t"); }, {12, 50});
    EXPECT_EQ(frameOf(*single, "t").size(), (Size{12, 13}));
    for (const auto& item : single->displayList()) {
        if (item.kind == DisplayItem::Kind::text) {
            EXPECT_TRUE(item.singleLine);
        }
    }
}

// A title and a copy side by side, 4 apart, in a row `width` wide.
struct RowCase {
    const char* name;
    Node copy;
    double width;
    Rect title;
    Rect copyFrame;
    std::string titleDrawn;
};

TEST(ViewKitSingleLineText, TheTitleIsCutBeforeACopyOfHigherPriorityAndFixedWidth) {
    const auto copy = [] { return singleLineText("in 1 min.", font14).accessibilityIdentifier("copy"); };  // 63
    const std::vector<RowCase> cases = {
        // Room for both: neither is cut.
        {"both fit",
         copy().fixedSize(true, false).layoutPriority(1),
         240,
         {0, 16, 168, 18},
         {172, 16, 63, 18},
         "Quarterly roadmap review"},
        // 150 - 4 - 63 leaves 83 for the title: 11 characters and "…" are 84.
        {"the copy whole, the title cut",
         copy().fixedSize(true, false).layoutPriority(1),
         150,
         {0, 16, 83, 18},
         {87, 16, 63, 18},
         "Quarterly\u2026"},
        // Without a priority the copy, less flexible, still goes first and
        // is offered half: 73 of 146, so it is whole too.
        {"a shorter copy goes first by its flexibility",
         copy(),
         150,
         {0, 16, 83, 18},
         {87, 16, 63, 18},
         "Quarterly\u2026"},
        // Offered less than half, a copy of no priority is cut as well.
        {"without priority a narrow row cuts both", copy(), 100, {0, 16, 48, 18}, {52, 16, 48, 18}, "Quart\u2026"},
        {"with priority only the title is cut",
         copy().layoutPriority(1),
         100,
         {0, 16, 33, 18},
         {37, 16, 63, 18},
         "Qua\u2026"},
        // Fixed at its width, the copy stays whole even where the row has
        // not room for it.
        {"a fixed copy keeps its width beyond the row",
         copy().fixedSize(true, false).layoutPriority(1),
         50,
         {0, 16, 0, 18},
         {4, 16, 63, 18},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Kit kit;
        const Node copyNode = c.copy;
        auto harness = kit.show(
            [copyNode] {
                return hstack({singleLineText("Quarterly roadmap review", font14).accessibilityIdentifier("title"),
                               copyNode},
                              4)
                    .frame(Node::FlexibleFrame{.maxWidth = infinity, .alignment = Alignment::leading()});
            },
            {c.width, 50});
        EXPECT_EQ(frameOf(*harness, "title"), c.title);
        EXPECT_EQ(frameOf(*harness, "copy"), c.copyFrame);
        EXPECT_EQ(drawnText(*harness), c.titleDrawn);
    }
}

}  // namespace
