/*
 * Pins the answers of stateless C policy functions, mostly with tables of inputs and expected
 * results. Each table is walked by one loop, and the failing input is printed with a mismatch.
 * Texts cross the C boundary as a pointer and a length, so `text` only changes the pointer type
 * and the string must outlive the call. The automation timing defaults serve twice: as the
 * expected fallback of the parser and as the base that the calendar window cases adjust.
 */
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <norvalis/ffi/norvalis_core.h>

namespace {

const uint8_t* text(std::string_view value) { return reinterpret_cast<const uint8_t*>(value.data()); }

struct TimingCase {
    std::string_view json;
    uint32_t status;
    uint64_t consent_countdown;
};

TEST(AutomationTimingParse, KeepsUsableValuesWhateverTheStatus) {
    const AutomationTimingV1 defaults = automation_timing_default_v1();
    EXPECT_EQ(defaults.consent_countdown, 5u);
    EXPECT_EQ(defaults.calendar_refresh_interval, 3600u);
    EXPECT_EQ(defaults.recording_limit, 43200u);

    // A countdown of 30 is kept, while 31 falls back to the default 5 without an error. A repeated
    // key takes its last value, 9. Malformed JSON answers 4 and keeps nothing, even when a usable
    // 7 came first.
    const std::vector<TimingCase> cases = {
        {R"({"consent_countdown_seconds": 31})", 0, 5},
        {R"({"consent_countdown_seconds": 30})", 0, 30},
        {R"({"consent_countdown_seconds": 7, "consent_countdown_seconds": 9})", 0, 9},
        {"[1,2]", 0, 5},
        {R"({"a":)", 4, 5},
        {R"({"consent_countdown_seconds": 7} x)", 4, 5},
    };
    for (const auto& c : cases) {
        AutomationTimingV1 out{};
        EXPECT_EQ(automation_timing_parse_v1(text(c.json), c.json.size(), &out), c.status) << c.json;
        EXPECT_EQ(out.consent_countdown, c.consent_countdown) << c.json;
        EXPECT_EQ(out.detection_quiet, 300u) << c.json;
    }

    AutomationTimingV1 out{};
    EXPECT_EQ(automation_timing_parse_v1(nullptr, 0, &out), 1u);
    EXPECT_EQ(out.silence_initial, defaults.silence_initial);
    // The view holds two bytes, so the length 65537 has to be refused before the text is read.
    EXPECT_EQ(automation_timing_parse_v1(text("{}"), 65537, &out), 2u);
    EXPECT_EQ(out.calendar_end_quiet, defaults.calendar_end_quiet);
}

struct WindowCase {
    int64_t start_ms, end_ms;
    uint8_t end_present;
    int64_t now_ms;
    uint64_t lead_s, late_s;
    CalendarReminderWindow expected;
};

TEST(CalendarWindow, OpensBeforeTheStartAndClosesAfterIt) {
    // With the start at 1000000 ms, a lead of 60 s opens the window at 940000 and 600 s late
    // closes it at 1600000. The opening moment is inside and the closing one outside. While the
    // window is open before the start, the next change is the start itself.
    const std::vector<WindowCase> cases = {
        {1000000, 0, 0, 940000, 60, 600, {1600000, 1000000, 1, 1}},
        {1000000, 0, 0, 1600000, 60, 600, {1600000, 0, 0, 0}},
        {1000000, 0, 0, 900000, 60, 600, {1600000, 940000, 1, 0}},
        // An end inside the late part closes the window early.
        {1000000, 1300000, 1, 1200000, 60, 600, {1300000, 1300000, 1, 1}},
        // An end before the start is ignored.
        {1000000, 500000, 1, 1000000, 60, 600, {1600000, 1600000, 1, 1}},
        // Values the policy reader would refuse take their defaults.
        {1000000, 0, 0, 940000, 0, 3601, {1600000, 1000000, 1, 1}},
        // Saturates instead of overflowing.
        {INT64_MAX - 10, 0, 0, 0, 60, 600, {INT64_MAX, INT64_MAX - 60010, 1, 0}},
    };
    for (const auto& c : cases) {
        AutomationTimingV1 timing = automation_timing_default_v1();
        timing.calendar_reminder_lead = c.lead_s;
        timing.calendar_reminder_late = c.late_s;
        const auto got = notification_calendar_window_v2(c.start_ms, c.end_ms, c.end_present, c.now_ms, timing);
        EXPECT_EQ(got.end_ms, c.expected.end_ms) << c.start_ms << " now " << c.now_ms;
        EXPECT_EQ(got.next_change_ms, c.expected.next_change_ms) << c.start_ms << " now " << c.now_ms;
        EXPECT_EQ(got.has_next_change, c.expected.has_next_change) << c.start_ms << " now " << c.now_ms;
        EXPECT_EQ(got.in_window, c.expected.in_window) << c.start_ms << " now " << c.now_ms;
    }
}

TEST(PolicyValues, FixedAnswers) {
    const NotificationTimingV1 timing = notification_timing_v1();
    EXPECT_EQ(timing.activity_prompt_lifetime_ms, 5000u);
    EXPECT_EQ(timing.reminder_record_now_timeout_ms, 180000u);
    EXPECT_EQ(companion_audio_source_probe_timeout_millis_v1(), 2000u);

    struct ActionCase {
        uint32_t flag, action, answer;
    };
    // With flag 1 the actions 0 and 7 come back as they went in; with flag 0, action 1 becomes 2.
    for (const auto& c : std::vector<ActionCase>{{0, 1, 2}, {1, 0, 0}, {1, 7, 7}}) {
        EXPECT_EQ(statsig_cache_action_v1(c.flag, c.action), c.answer) << c.flag << "," << c.action;
    }
}

TEST(UpdateDocuments, StrictJsonOnly) {
    struct Case {
        std::string_view json;
        uint32_t status;
    };
    for (const auto& c :
         std::vector<Case>{{R"({"a":1})", 0}, {R"({"a":1,"a":2})", 4}, {R"({"a":1} {})", 4}, {" [1] ", 0}}) {
        EXPECT_EQ(update_json_validate_v1(text(c.json), c.json.size()), c.status) << c.json;
    }
    const std::string_view channel = "release";
    // The byte 0xff occurs in no UTF-8 text, so this platform answers 3, not the 4 given for bad
    // JSON.
    const std::string_view not_utf8 = "\xff";
    EXPECT_EQ(
        update_generation_validate_v1(text(channel), channel.size(), text(not_utf8), 1, text("{}"), 2, text("{}"), 2),
        3u);
    EXPECT_EQ(
        update_generation_validate_v1(text(channel), channel.size(), text("darwin"), 6, text("{"), 1, text("{}"), 2),
        4u);
}

}  // namespace
