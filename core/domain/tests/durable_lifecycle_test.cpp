/*
 * Runs sample texts through `validate_text_field` and compares either the returned text or the
 * complete error message, then checks the error type's factories directly. Some rows break two
 * rules at once and so fix which message wins; reordering the validator's checks would change
 * those results.
 */
#include "norvalis/domain/durable_lifecycle.hpp"

#include <string>

#include <gtest/gtest.h>

namespace replay = norvalis::domain::recording_control_stream_replay;
using Kind = replay::DurableLifecycleError::Kind;

// A row with an empty `message` must be accepted. Emptiness is judged without the white space even
// when trimming is off: a space and a tab give the empty error, not the one for controls and
// edges.
TEST(ValidateTextField, AcceptsAndRefusesWithFieldMessages) {
    struct Case {
        const char* name;
        std::string field;
        std::string text;
        // The limit is in bytes and applies to the trimmed text when `trim` is set: 1 + 512 + 1
        // bytes pass a limit of 512, while 256 letters and one space fail a limit of 256 without
        // trimming.
        std::size_t max;
        bool trim;
        std::string accepted;  // when the result is a value
        std::string message;   // when the result is an error
    };
    const std::string nbsp = "\xc2\xa0";             // U+00A0, Unicode white space
    const std::string ideographic = "\xe3\x80\x80";  // U+3000
    // Trimming has to come before the control check, or this character at an edge would be refused
    // as a control.
    const std::string c1 = "\xc2\x85";               // U+0085: a C1 control that is also white space
    // Not white space, so it can stand for a control that trimming would never take away.
    const std::string c1_inner = "\xc2\x9f";         // U+009F
    const Case cases[] = {
        {"plain", "command_id", "cmd-1", 256, false, "cmd-1", ""},
        {"inner space", "meeting_id", "a b", 512, false, "a b", ""},
        {"trimmed text is returned", "meeting_id", "  m-1\n", 512, true, "m-1", ""},
        {"Unicode white space is trimmed", "session_id", nbsp + "s" + ideographic, 512, true, "s", ""},
        {"a C1 white space at the edge is trimmed away", "meeting_id", c1 + "m", 512, true, "m", ""},
        {"exactly the maximum", "command_id", std::string(256, 'c'), 256, false, std::string(256, 'c'), ""},
        {"the maximum after trimming", "meeting_id", " " + std::string(512, 'm') + " ", 512, true,
         std::string(512, 'm'), ""},
        {"empty", "command_id", "", 256, false, "", "command_id must not be empty"},
        {"only white space, no trim", "command_id", " \t", 256, false, "", "command_id must not be empty"},
        {"only Unicode white space, trim", "meeting_id", nbsp + ideographic, 512, true, "",
         "meeting_id must not be empty"},
        {"one byte over", "command_id", std::string(257, 'c'), 256, false, "", "command_id must be at most 256 bytes"},
        {"600-byte meeting id", "meeting_id", std::string(600, 'm'), 512, true, "",
         "meeting_id must be at most 512 bytes"},
        {"length counts the untrimmed text without trim", "command_id", std::string(256, 'c') + " ", 256, false, "",
         "command_id must be at most 256 bytes"},
        {"C0 control", "session_id", "s\x01s", 512, true, "",
         "session_id must not contain controls or edge whitespace"},
        {"DEL", "session_id", "s\x7f", 512, true, "", "session_id must not contain controls or edge whitespace"},
        {"C1 control inside", "session_id", "s" + c1_inner + "s", 512, true, "",
         "session_id must not contain controls or edge whitespace"},
        {"inner line feed", "meeting_id", "a\nb", 512, true, "",
         "meeting_id must not contain controls or edge whitespace"},
        {"leading space without trim", "command_id", " c", 256, false, "",
         "command_id must not contain controls or edge whitespace"},
        {"trailing Unicode space without trim", "command_id", "c" + nbsp, 256, false, "",
         "command_id must not contain controls or edge whitespace"},
        {"ill-formed UTF-8", "command_id", "c\xff", 256, false, "",
         "command_id must not contain controls or edge whitespace"},
    };
    for (const auto& c : cases) {
        const auto result = replay::validate_text_field(c.field, c.text, c.max, c.trim);
        if (c.message.empty()) {
            // The streamed operands are evaluated only on failure, so `error()` is not called on a
            // result that has a value.
            ASSERT_TRUE(result) << c.name << ": " << result.error().message();
            EXPECT_EQ(*result, c.accepted) << c.name;
        } else {
            // An assertion, because the next line reads `error()`, which needs a failed result. It
            // leaves the whole test, so the rows after a wrong one do not run.
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message(), c.message) << c.name;
        }
    }
}

TEST(DurableLifecycleError, KindsAndMessages) {
    // The limit is kept as a number beside the field name, so a caller can read both without
    // parsing the message.
    const auto too_long = replay::DurableLifecycleError::too_long("meeting_id", 512);
    EXPECT_EQ(too_long.kind(), Kind::TooLong);
    EXPECT_EQ(too_long.field(), "meeting_id");
    EXPECT_EQ(too_long.maximum_bytes(), 512u);
    EXPECT_EQ(replay::DurableLifecycleError::empty("session_id").kind(), Kind::Empty);
    EXPECT_EQ(replay::DurableLifecycleError::invalid_text("session_id").kind(), Kind::InvalidText);
    EXPECT_EQ(replay::DurableLifecycleError::non_positive_generation().message(),
              "session generation must be positive");
    EXPECT_EQ(replay::DurableLifecycleError::impossible_state("stopped lease without a stop").message(),
              "impossible durable lifecycle state: stopped lease without a stop");
}
