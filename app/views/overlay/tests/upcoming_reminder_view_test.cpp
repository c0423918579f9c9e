// The reminder pill: its sizes from measured text (the fixed-advance
// measurer: 7 points a character at 14 pt), and its node tree, accessibility
// and chevron through the view kit's harness.

#include "norvalis/app/overlay/upcoming_reminder_view.hpp"

#include <memory>
#include <string>
#include <vector>

#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/overlay/reminder_action_menu.hpp"
#include "overlay_test_support.hpp"

namespace {

using namespace overlay_test;
using Content = overlay::SharedUpcomingRecordingReminderContent;
using Policy = Content::WidthPolicy;

// Checks the reminder pill in two layers: first the widths Content computes from text measured
// with fixed advances, then the node tree, clicks and accessibility of the view built from it.
// joinable() and unavailable() are the base contents, which tests copy and vary by a field or two.
// viewOf() wires the view's callbacks to a shared Actions list, and OverlayKit shows its body at a
// given size. Expected numbers hang on the length of the strings, so editing a text shifts widths.
Content joinable() {
    Content content;
    content.title = "Weekly sync";                     // 77
    content.secondaryCopy = "in 5 min.";               // 63
    content.primaryButtonTitle = "Join & take notes";  // 119
    content.primaryButtonWidth = 131;
    content.canPerformPrimaryAction = true;
    content.recordButtonAccessibilityLabel = "Join this meeting and take notes";
    content.widthPolicy = Policy::meetingTitle;
    content.showsMeetingActions = true;
    return content;
}

// Leaves secondaryCopy and canPerformPrimaryAction at their defaults; the tests rely on that
// giving no copy term and no record group. The button title is set but adds no width: the expected
// button width is 0.
Content unavailable() {
    Content content;
    content.title = "Recording is unavailable.";  // 175
    content.primaryButtonTitle = "Unavailable";
    content.recordButtonAccessibilityLabel = content.title;
    content.widthPolicy = Policy::localizedStatus;
    content.showsMeetingActions = true;  // ignored without a primary action
    return content;
}

// One row of expected widths. Except in the capped row, docked is 20 less than floating: the last
// term is 6 instead of 26, or 56 instead of 76 without a record group.
struct SizeCase {
    const char* name;
    Content content;
    double button;
    double floating;
    double docked;
};

TEST(UpcomingReminderContent, SizesFromMeasuredText) {
    Content alone = joinable();
    // Takes the chevron's 26 out of the group, leaving the button and 54: 114 + 54 = 168.
    alone.showsMeetingActions = false;
    alone.primaryButtonTitle = "Start new note";  // 98 + 16 beats 86
    alone.primaryButtonWidth = 86;
    Content shortTitle = alone;
    shortTitle.primaryButtonTitle = "Go";  // 14 + 16 loses to 86
    Content noCopy = joinable();
    noCopy.secondaryCopy.reset();
    Content longMeeting = joinable();
    longMeeting.title = std::string(60, 'x');  // 420
    // The same 60 characters under localizedStatus, where the 414 cap does not apply: 420 + 76 =
    // 496.
    Content longStatus = unavailable();
    longStatus.title = std::string(60, 'x');

    const std::vector<SizeCase> cases = {
        // 77 + (131 + 26 + 54) + (63 + 4) + 26
        {"joined group with copy", joinable(), 131, 381, 361},
        {"no copy term without copy", noCopy, 131, 314, 294},
        {"alone: the measured title wins", alone, 114, 77 + 168 + 67 + 26, 77 + 168 + 67 + 6},
        {"alone: the smallest width wins", shortTitle, 86, 77 + 140 + 67 + 26, 77 + 140 + 67 + 6},
        {"no primary action: title + 76", unavailable(), 0, 175 + 76, 175 + 56},
        {"a long meeting title stops at 414", longMeeting, 131, 414, 420 + 211 + 67 + 6},
        {"a long status is shown whole", longStatus, 0, 496, 476},
    };
    OverlayKit kit;
    for (const auto& c : cases) {
        EXPECT_EQ(c.content.primaryButtonLayoutWidth(kit.measurer), c.button) << c.name;
        EXPECT_EQ(c.content.floatingSize(kit.measurer).width, c.floating) << c.name;
        EXPECT_EQ(c.content.floatingSize(kit.measurer).height, 36) << c.name;
        // The cap holds for the floating pill only: the long meeting title would float at 724 and
        // is held to 414, while docked it keeps its full 704.
        EXPECT_EQ(c.content.notchContentWidth(kit.measurer), c.docked) << c.name;
    }
}

TEST(UpcomingReminderContent, TextIsMeasuredUpToTheNextWholePoint) {
    OverlayKit kit;
    // At 7 points a character the widths are already whole, so only a fractional advance shows the
    // rounding. The rounded 121 plus 12 gives 133, where unrounded text would give 132.7.
    kit.measurer.setAdvance(textStyle(overlay::SharedRecordingOverlayFont::button), 7.1);
    Content content = joinable();
    // 17 × 7.1 = 120.7, taken as 121.
    EXPECT_EQ(content.primaryButtonLayoutWidth(kit.measurer), 133);
}

// Each callback holds this through a shared_ptr, so copies of the view all write to one list, in
// click order.
struct Actions {
    std::vector<std::string> calls;
};

overlay::SharedUpcomingRecordingReminderView viewOf(const Content& content, const std::shared_ptr<Actions>& actions) {
    overlay::SharedUpcomingRecordingReminderView view;
    view.content = content;
    view.onRecordNow = [actions] { actions->calls.push_back("record"); };
    view.onDismiss = [actions] { actions->calls.push_back("dismiss"); };
    view.onJoinOnly = [actions] { actions->calls.push_back("join"); };
    view.onTakeNotesOnly = [actions] { actions->calls.push_back("takeNotes"); };
    return view;
}

const ViewNode* glyphNamed(const ViewNode& tree, const std::string& name) {
    return tree.find([&](const ViewNode& node) {
        const auto* glyph = node.as<Node::Glyph>();
        return glyph != nullptr && glyph->name == name;
    });
}

TEST(UpcomingReminderView, JoinableReminderTree) {
    OverlayKit kit;
    auto actions = std::make_shared<Actions>();
    const auto view = viewOf(joinable(), actions);
    // The view is captured by value, so its body can be built again after a click. 381 by 36 is
    // this content's floating size in the table above.
    auto harness = kit.show([view] { return view.body(); }, {381, 36});

    const auto& root = harness->accessibility();
    // The labelled container may be the root itself or a direct child of it; anything deeper fails
    // the test.
    const auto* container = root.label == "Upcoming recording notification" ? &root : nullptr;
    if (container == nullptr) {
        for (const auto& child : root.children) {
            if (child.label == "Upcoming recording notification") container = &child;
        }
    }
    ASSERT_NE(container, nullptr);

    const auto* record = root.find("reminder-record-button");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->label, "Join this meeting and take notes");
    EXPECT_EQ(record->help, "Join this meeting and take notes");
    const auto* chevron = root.find("reminder-actions-menu");
    ASSERT_NE(chevron, nullptr);
    EXPECT_EQ(chevron->label, "More meeting actions");
    EXPECT_FALSE(chevron->help.has_value());
    const auto* dismiss = root.find("reminder-dismiss-button");
    ASSERT_NE(dismiss, nullptr);
    EXPECT_EQ(dismiss->label, "Dismiss upcoming recording");
    EXPECT_EQ(dismiss->help, "Dismiss upcoming recording");

    // The record button is framed to its layout width; the mark is ours.
    EXPECT_EQ(harness->find("reminder-record-button")->frame.width, 131);
    EXPECT_NE(glyphNamed(harness->tree(), "TavlinLogo"), nullptr);
    EXPECT_NE(glyphNamed(harness->tree(), "chevron.down"), nullptr);
    EXPECT_EQ(harness->tree().find([](const ViewNode& node) {
        const auto* text = node.as<Node::Text>();
        return text != nullptr && text->text == "in 5 min.";
    }) != nullptr,
              true);

    // The list is compared whole, so each click must fire its own callback once and no other.
    harness->clickOn("reminder-record-button");
    harness->clickOn("reminder-dismiss-button");
    EXPECT_EQ(actions->calls, (std::vector<std::string>{"record", "dismiss"}));

    // Without a desktop to open on, the chevron only flips its own flag.
    harness->clickOn("reminder-actions-menu");
    EXPECT_NE(glyphNamed(harness->tree(), "chevron.up"), nullptr);
    harness->clickOn("reminder-actions-menu");
    EXPECT_NE(glyphNamed(harness->tree(), "chevron.down"), nullptr);
}

// Matches the node's full text, not what was drawn, so a title that was cut off is still found by
// its whole string.
const ViewNode* textNamed(const ViewNode& tree, const std::string& text) {
    return tree.find([&](const ViewNode& node) {
        const auto* found = node.as<Node::Text>();
        return found != nullptr && found->text == text;
    });
}

// The pill at the size its content asks for (a long title at the capped
// 414): title and copy on one line each (18 points), the title cut off at
// its end where it does not fit, the copy whole and 4 after it, the record
// group 8 after that.
TEST(UpcomingReminderView, ATitleTooLongForThePillIsCutOffOnOneLineAndTheCopyStaysWhole) {
    // titleWidth is the frame the title gets, not the width of its drawn characters: "Quarterly
    // road…" takes 15 × 7 = 105 of its 110.
    struct Case {
        const char* name;
        std::string title;
        std::string copy;
        double pillWidth;
        double titleWidth;
        std::string drawn;
    };
    // With "in 1 min." the pill would need 168 + 211 + 67 + 26 = 472, over the cap. The title then
    // gets 177 - 4 - 63 = 110, or 177 - 4 - 21 = 152 beside "now". The Hebrew and Japanese rows
    // keep as many characters as the English ones in the same frame, so the cut goes by character,
    // not by UTF-8 byte.
    const std::string quarterly = "Quarterly roadmap review";  // 168
    // 414 - 12 - 18 - 8 - 8 - (157 + 4 + 24) - 6 = 177 for title, 4 and copy.
    const std::vector<Case> cases = {
        {"a title that fits is drawn whole", "Weekly sync", "in 1 min.", 381, 77, "Weekly sync"},
        {"the reported title a minute ahead", quarterly, "in 1 min.", 414, 110, "Quarterly road\u2026"},
        {"the reported title starting now", quarterly, "now", 414, 152, "Quarterly roadmap re\u2026"},
        {"a Hebrew title",
         "\u05E1\u05E7\u05D9\u05E8\u05EA \u05DE\u05E4\u05EA \u05D3\u05E8\u05DB\u05D9\u05DD "
         "\u05E8\u05D1\u05E2\u05D5\u05E0\u05D9\u05EA",
         "now", 414, 152,
         "\u05E1\u05E7\u05D9\u05E8\u05EA \u05DE\u05E4\u05EA \u05D3\u05E8\u05DB\u05D9\u05DD "
         "\u05E8\u05D1\u05E2\u05D5\u2026"},
        {"a Japanese title",
         "\u56DB\u534A\u671F\u30ED\u30FC\u30C9\u30DE\u30C3\u30D7\u30EC\u30D3\u30E5\u30FC"
         "\u3068\u6B21\u306E\u8A08\u753B\u3068\u4E88\u7B97",
         "in 1 min.", 414, 110,
         "\u56DB\u534A\u671F\u30ED\u30FC\u30C9\u30DE\u30C3\u30D7\u30EC\u30D3\u30E5\u30FC"
         "\u3068\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Content content = joinable();
        content.title = c.title;
        content.secondaryCopy = c.copy;
        OverlayKit kit;
        const Size size = content.floatingSize(kit.measurer);
        ASSERT_EQ(size.width, c.pillWidth);
        const auto view = viewOf(content, std::make_shared<Actions>());
        auto harness = kit.show([view] { return view.body(); }, size);

        const auto* title = textNamed(harness->tree(), c.title);
        const auto* copy = textNamed(harness->tree(), c.copy);
        ASSERT_NE(title, nullptr);
        ASSERT_NE(copy, nullptr);
        // 38 is the 12 + 18 + 8 before the title, and 9 centres an 18 point line in the 36 point
        // pill.
        EXPECT_EQ(title->frame, (Rect{38, 9, c.titleWidth, 18}));
        // A title that was not cut has no shown value, so the whole title counts as drawn.
        EXPECT_EQ(title->as<Node::Text>()->shown.value_or(c.title), c.drawn);
        // The factor is the copy's length, 3 for "now" and 9 for "in 1 min."; a row with a copy of
        // another length needs its own factor.
        EXPECT_EQ(copy->frame, (Rect{title->frame.maxX() + 4, 9, 7.0 * (c.copy == "now" ? 3 : 9), 18}));
        EXPECT_FALSE(copy->as<Node::Text>()->shown.has_value());
        EXPECT_EQ(harness->find("reminder-record-button")->frame.minX(), copy->frame.maxX() + 8);
    }
}

TEST(UpcomingReminderView, NoPrimaryActionHasNoRecordGroupAndALowerDismissGlyph) {
    struct Case {
        Content content;
        bool group;
        double glyphOffset;
    };
    Content alone = joinable();
    alone.showsMeetingActions = false;
    // Covers no group, a group with the chevron and a group without it. unavailable() asks for
    // meeting actions too, so its missing menu comes from having no primary action.
    for (const auto& c : std::vector<Case>{{unavailable(), false, 1}, {joinable(), true, 0}, {alone, true, 0}}) {
        OverlayKit kit;
        const auto view = viewOf(c.content, std::make_shared<Actions>());
        auto harness = kit.show([view] { return view.body(); }, {300, 36});
        EXPECT_EQ(harness->find("reminder-record-button") != nullptr, c.group) << c.content.title;
        EXPECT_EQ(harness->find("reminder-actions-menu") != nullptr, c.group && c.content.showsMeetingActions)
            << c.content.title;
        const auto* dismiss = harness->find("reminder-dismiss-button");
        ASSERT_NE(dismiss, nullptr);
        const auto* offset = dismiss->find([](const ViewNode& node) { return node.as<Node::Offset>() != nullptr; });
        // The offset node is expected in all three cases, even where it moves the glyph by 0.
        ASSERT_NE(offset, nullptr);
        EXPECT_EQ(offset->as<Node::Offset>()->y, c.glyphOffset) << c.content.title;
    }
}

TEST(UpcomingReminderView, LosingTheChevronClosesTheMenu) {
    OverlayKit kit;
    // Shared so the test can change the content under a live harness: each body call reads the
    // current values.
    auto content = std::make_shared<Content>(joinable());
    auto actions = std::make_shared<Actions>();
    auto harness = kit.show([content, actions] { return viewOf(*content, actions).body(); }, {381, 36});
    harness->clickOn("reminder-actions-menu");
    ASSERT_NE(glyphNamed(harness->tree(), "chevron.up"), nullptr);

    // This removes the chevron while its menu is open. Once back it must point down; an open flag
    // kept through the gap would bring back chevron.up.
    content->canPerformPrimaryAction = false;
    harness->host().render();
    harness->advance(overlaySeconds(0.1));
    content->canPerformPrimaryAction = true;
    harness->host().render();
    harness->advance(overlaySeconds(0.1));
    EXPECT_NE(glyphNamed(harness->tree(), "chevron.down"), nullptr);
    EXPECT_EQ(glyphNamed(harness->tree(), "chevron.up"), nullptr);
}

}  // namespace
