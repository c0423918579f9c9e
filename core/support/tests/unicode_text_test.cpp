#include "norvalis/support/unicode_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ns = norvalis::support;

// What the stored and shown texts are checked with: a control character
// (Cc), and with it a format character (Cf); ill-formed UTF-8 is never
// judged clean.
TEST(UnicodeText, ControlAndFormatCharactersAndIllFormedTextAreFound) {
    struct Case {
        std::string text;
        bool control;
        bool controlOrFormat;
    };
    const std::vector<Case> cases = {
        {"", false, false},
        {"Weekly sync \u00e9\u4e2d\U0001F600", false, false},
        {"a\u00a0b\u2028c", false, false},  // white space, not Cc or Cf
        {std::string("a\0b", 3), true, true},
        {"tab\there", true, true},
        {"a\x7f", true, true},
        {"a\u0085b", true, true},         // C1
        {"a\u200bb", false, true},        // zero width space
        {"a\u2066b\u2069", false, true},  // isolates
        {"\ufeffa", false, true},         // byte order mark
        {"a\xff", true, true},            // not UTF-8
        {"\xe2\x80", true, true},         // cut short
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ns::contains_control_character(c.text), c.control) << c.text;
        EXPECT_EQ(ns::contains_control_or_format_character(c.text), c.controlOrFormat) << c.text;
    }
}

// Cleaning a text for a check of the kind above: what it removes leaves a
// clean text, and what it keeps is every other code point, in order.
TEST(UnicodeText, ControlAndFormatCharactersAreRemovedAndACutEndsOnACodePoint) {
    const struct {
        std::string text;
        std::string cleaned;
    } removals[] = {
        {"Launch \U0001F469\u200D\U0001F4BB sync", "Launch \U0001F469\U0001F4BB sync"},
        {"\u202Eevil\u202C", "evil"},
        {"a\x01\x7f\u0085b", "ab"},
        {"a\xff\xe2\x80", "a"},
        {"\u200D\u200B\ufeff", ""},
        {"\u00e9\u4e2d \u00a0", "\u00e9\u4e2d \u00a0"},
    };
    for (const auto& c : removals) {
        const std::string cleaned = ns::without_control_or_format_characters(c.text);
        EXPECT_EQ(cleaned, c.cleaned) << c.text;
        EXPECT_FALSE(ns::contains_control_or_format_character(cleaned)) << c.text;
    }

    const std::string cjk = "\u4f1a\u4f1a\u4f1a";  // three bytes each
    const struct {
        std::size_t limit;
        std::string_view prefix;
    } cuts[] = {{9, cjk}, {100, cjk}, {8, std::string_view(cjk).substr(0, 6)}, {6, std::string_view(cjk).substr(0, 6)},
                {2, ""},  {0, ""}};
    for (const auto& c : cuts) EXPECT_EQ(ns::prefix_at_code_point_boundary(cjk, c.limit), c.prefix) << c.limit;
    EXPECT_EQ(ns::prefix_at_code_point_boundary("\U0001F469\U0001F4BB", 7), "\U0001F469");
}
