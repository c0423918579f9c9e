#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvalis/support/unicode_text.hpp"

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
        {"a\u0085b", true, true},     // C1
        {"a\u200bb", false, true},    // zero width space
        {"a\u2066b\u2069", false, true},  // isolates
        {"\ufeffa", false, true},     // byte order mark
        {"a\xff", true, true},        // not UTF-8
        {"\xe2\x80", true, true},     // cut short
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ns::contains_control_character(c.text), c.control) << c.text;
        EXPECT_EQ(ns::contains_control_or_format_character(c.text), c.controlOrFormat) << c.text;
    }
}
