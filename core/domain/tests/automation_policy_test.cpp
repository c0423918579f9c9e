/*
 * Pins how a JSON settings document becomes an AutomationPolicy and how reminder windows are
 * computed. The policy tests parse small documents and show the order of the rules: a value is
 * first judged on its own, falling back to its default when it has the wrong type or range, and
 * only then are the two ordered pairs compared. Many of them also check the timing values that
 * automation_timing() copies out of the policy. The window tests use plain integers and
 * concentrate on edges: equal instants, negative inputs and sums beyond the 64-bit range.
 */
#include "norvalis/domain/automation_policy.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/support/json.hpp"

namespace notifications = norvalis::domain::notifications;
using notifications::AutomationPolicy;

namespace {

// The window tests place start times next to these limits, so that adding or subtracting a normal
// lead or late value would overflow.
constexpr std::int64_t kPolicyI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The text must be valid JSON, because the result is dereferenced whether or not the expectation
// held. A fatal ASSERT cannot be used here, since it returns without a value and this function has
// to return a policy.
AutomationPolicy parse_policy(const std::string& text) {
    auto document = norvalis::support::parse_json(text);
    EXPECT_TRUE(document) << text;
    return notifications::parse_automation_policy(*document);
}

}  // namespace

// Input without usable settings is not an error: it yields the complete set of defaults, the same
// as a default-constructed policy.
TEST(AutomationPolicy, NoDocumentOrANonObjectGivesTheDefaults) {
    // Filled by position, in the order consent, calendar, detection, silence, calendar end,
    // recording limit. Several neighbours are 300 here, so a swap among them would only show in
    // the test that reads every key, where neighbouring values differ.
    const notifications::AutomationTimingV1 expected_timing{5,   3600, 60,  600, 1800, 5,   30,  300,
                                                            600, 300,  300, 300, 300,  120, 600, 43200};
    EXPECT_EQ(notifications::parse_automation_policy(nullptr), AutomationPolicy{});
    // An object inside an array is not searched for settings, unknown keys are ignored, and
    // "consent" does not match as a prefix of a longer key.
    for (const char* text : {"{}", "[]", "5", "null", "\"text\"", "true", "[{\"consent_countdown_seconds\": 9}]",
                             "{\"unknown_key\": 1, \"consent\": 9}"}) {
        const AutomationPolicy policy = parse_policy(text);
        EXPECT_EQ(policy, notifications::default_automation_policy()) << text;
        EXPECT_EQ(notifications::automation_timing(policy), expected_timing) << text;
        // The meeting-end values are not part of the timing struct, so they are compared one by
        // one. The literals also catch a changed default, which the comparison with
        // default_automation_policy() would miss.
        EXPECT_EQ(policy.meeting_end_lead, 300u);
        EXPECT_EQ(policy.meeting_end_uncertain_grace, 300u);
        EXPECT_EQ(policy.meeting_end_poll, 30u);
        EXPECT_EQ(policy.meeting_end_ongoing_grace, 90u);
        EXPECT_EQ(policy.meeting_end_stop_countdown, 60u);
        EXPECT_EQ(policy.meeting_end_evidence_ttl, 45u);
        EXPECT_EQ(policy.meeting_end_error_backoff, 60u);
        EXPECT_FALSE(policy.audio_encryption_enabled);
        EXPECT_FALSE(policy.sqlcipher_enabled);
        EXPECT_FALSE(policy.encryption_fail_closed);
        EXPECT_FALSE(policy.meeting_end_detection_enabled);
        // These two switches are on by default, unlike the five above, so a missing key leaves
        // both automatic stops active.
        EXPECT_TRUE(policy.silence_auto_stop_enabled);
        EXPECT_TRUE(policy.lid_close_auto_stop_enabled);
    }
}

// The constructor argument sets the audio encryption flag and nothing else; passing false equals
// the plain default.
TEST(AutomationPolicy, EngineDefaultsCarryTheEngineEncryptionFlag) {
    AutomationPolicy expected;
    expected.audio_encryption_enabled = true;
    EXPECT_EQ(AutomationPolicy(true), expected);
    EXPECT_EQ(AutomationPolicy(false), AutomationPolicy{});
}

TEST(AutomationPolicy, EveryKeyIsReadIntoItsOwnField) {
    // In-range values that all differ from the defaults (and keep both pairs ordered).
    const AutomationPolicy policy = parse_policy(R"({
        "meeting_end_lead_seconds": 0, "meeting_end_uncertain_grace_seconds": 1800,
        "meeting_end_poll_seconds": 15, "meeting_end_ongoing_grace_seconds": 600,
        "meeting_end_stop_countdown_seconds": 300, "meeting_end_evidence_ttl_seconds": 44,
        "meeting_end_error_backoff_seconds": 3600, "consent_countdown_seconds": 30,
        "calendar_refresh_interval_seconds": 61, "calendar_reminder_lead_seconds": 1,
        "calendar_reminder_late_seconds": 0, "calendar_missing_end_seconds": 43200,
        "detection_native_active_seconds": 300, "detection_browser_active_seconds": 1,
        "detection_quiet_seconds": 600, "detection_cooldown_seconds": 0,
        "detection_presentation_seconds": 1800, "silence_initial_seconds": 60,
        "silence_reminder_hold_seconds": 3600, "silence_stop_countdown_seconds": 30,
        "calendar_end_quiet_seconds": 3600, "recording_limit_warning_seconds": 3599,
        "recording_limit_seconds": 3600,
        "audio_encryption_enabled": true, "sqlcipher_enabled": true, "encryption_fail_closed": true,
        "meeting_end_detection_enabled": true, "lid_close_auto_stop_enabled": false})");
    // Starts from the defaults and overwrites what the document sets. Whole policies are compared,
    // so a key that landed in another field would show up twice, as one wrong value and one left
    // at its default.
    AutomationPolicy expected;
    expected.meeting_end_lead = 0;
    expected.meeting_end_uncertain_grace = 1800;
    expected.meeting_end_poll = 15;
    expected.meeting_end_ongoing_grace = 600;
    expected.meeting_end_stop_countdown = 300;
    expected.meeting_end_evidence_ttl = 44;
    expected.meeting_end_error_backoff = 3600;
    expected.consent_countdown = 30;
    // One above the lower limit of 60, so this shows the value being read as given and not lifted
    // to the limit.
    expected.calendar_refresh_interval = 61;
    expected.calendar_reminder_lead = 1;
    expected.calendar_reminder_late = 0;
    expected.calendar_missing_end = 43200;
    expected.detection_native_active = 300;
    expected.detection_browser_active = 1;
    expected.detection_quiet = 600;
    expected.detection_cooldown = 0;
    expected.detection_presentation = 1800;
    expected.silence_initial = 60;
    expected.silence_reminder_hold = 3600;
    expected.silence_stop_countdown = 30;
    expected.calendar_end_quiet = 3600;
    // The closest a warning may come to the limit: one more second and the pair would count as
    // unordered.
    expected.recording_limit_warning = 3599;
    expected.recording_limit = 3600;
    expected.audio_encryption_enabled = true;
    expected.sqlcipher_enabled = true;
    expected.encryption_fail_closed = true;
    expected.meeting_end_detection_enabled = true;
    // Has no key of its own in the document. It stays on because the silence countdown is 30 and
    // not -1.
    expected.silence_auto_stop_enabled = true;
    expected.lid_close_auto_stop_enabled = false;
    EXPECT_EQ(policy, expected);
    // The second argument is in parentheses because the preprocessor would otherwise split the
    // braced list at its commas into further macro arguments.
    EXPECT_EQ(
        notifications::automation_timing(policy),
        (notifications::AutomationTimingV1{30, 61, 1, 0, 43200, 300, 1, 600, 0, 1800, 60, 3600, 30, 3600, 3599, 3600}));
}

// A rejected value gives the default, not the nearest limit: a consent countdown of 31 becomes 5,
// not 30. The type matters as much as the range, so 7.0 and 7e0 are refused although they equal a
// whole number.
TEST(AutomationPolicy, OnlyInRangeSignedIntegersCountAndNothingIsClamped) {
    struct Case {
        const char* key;
        // Raw JSON pasted into the document, so a string value brings its own escaped quotes.
        const char* value;
        // A pointer to member lets each row name the field its key should reach, so one loop
        // serves every setting.
        std::uint64_t AutomationPolicy::*field;
        std::uint64_t expected;
    };
    // The row with 5.0 expects 5 either way, so the 7.0 row is the one that shows floats being
    // ignored. 18446744073709551623 is 2^64 + 7: cut to 64 bits it would be a valid 7, but it must
    // give the default 5. 9223372036854775808 is one above the signed maximum. For the refresh
    // interval, low integers such as 10 and -5 are lifted to 60, while 3600 is both the top value
    // and the default, so too large a number and a wrong type end the same.
    const Case cases[] = {
        {"consent_countdown_seconds", "30", &AutomationPolicy::consent_countdown, 30},
        {"consent_countdown_seconds", "1", &AutomationPolicy::consent_countdown, 1},
        {"consent_countdown_seconds", "31", &AutomationPolicy::consent_countdown, 5},
        {"consent_countdown_seconds", "0", &AutomationPolicy::consent_countdown, 5},
        {"consent_countdown_seconds", "-4", &AutomationPolicy::consent_countdown, 5},
        {"consent_countdown_seconds", "5.0", &AutomationPolicy::consent_countdown, 5},
        {"consent_countdown_seconds", "7.0", &AutomationPolicy::consent_countdown, 5},
        {"consent_countdown_seconds", "7e0", &AutomationPolicy::consent_countdown, 5},
        {"consent_countdown_seconds", "\"7\"", &AutomationPolicy::consent_countdown, 5},
        {"consent_countdown_seconds", "true", &AutomationPolicy::consent_countdown, 5},
        {"consent_countdown_seconds", "null", &AutomationPolicy::consent_countdown, 5},
        {"consent_countdown_seconds", "[7]", &AutomationPolicy::consent_countdown, 5},
        {"consent_countdown_seconds", "9223372036854775808", &AutomationPolicy::consent_countdown, 5},
        {"consent_countdown_seconds", "18446744073709551623", &AutomationPolicy::consent_countdown, 5},
        {"detection_quiet_seconds", "299", &AutomationPolicy::detection_quiet, 300},
        {"detection_quiet_seconds", "600", &AutomationPolicy::detection_quiet, 600},
        {"detection_quiet_seconds", "601", &AutomationPolicy::detection_quiet, 300},
        {"meeting_end_lead_seconds", "0", &AutomationPolicy::meeting_end_lead, 0},
        {"meeting_end_lead_seconds", "-0", &AutomationPolicy::meeting_end_lead, 0},
        {"meeting_end_lead_seconds", "1801", &AutomationPolicy::meeting_end_lead, 300},
        {"meeting_end_error_backoff_seconds", "29", &AutomationPolicy::meeting_end_error_backoff, 60},
        {"calendar_missing_end_seconds", "43201", &AutomationPolicy::calendar_missing_end, 1800},
        {"recording_limit_seconds", "3599", &AutomationPolicy::recording_limit, 43200},
        // The one clamped value.
        {"calendar_refresh_interval_seconds", "10", &AutomationPolicy::calendar_refresh_interval, 60},
        {"calendar_refresh_interval_seconds", "-5", &AutomationPolicy::calendar_refresh_interval, 60},
        {"calendar_refresh_interval_seconds", "-9223372036854775808", &AutomationPolicy::calendar_refresh_interval, 60},
        {"calendar_refresh_interval_seconds", "100000", &AutomationPolicy::calendar_refresh_interval, 3600},
        {"calendar_refresh_interval_seconds", "9223372036854775807", &AutomationPolicy::calendar_refresh_interval,
         3600},
        {"calendar_refresh_interval_seconds", "900", &AutomationPolicy::calendar_refresh_interval, 900},
        {"calendar_refresh_interval_seconds", "60", &AutomationPolicy::calendar_refresh_interval, 60},
        {"calendar_refresh_interval_seconds", "900.5", &AutomationPolicy::calendar_refresh_interval, 3600},
        {"calendar_refresh_interval_seconds", "\"900\"", &AutomationPolicy::calendar_refresh_interval, 3600},
        {"calendar_refresh_interval_seconds", "9223372036854775808", &AutomationPolicy::calendar_refresh_interval,
         3600},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("{\"") + c.key + "\": " + c.value + "}";
        // Each document holds a single key, so everything else is at its default when the pairs
        // are compared.
        EXPECT_EQ(parse_policy(text).*c.field, c.expected) << text;
    }
}

// The poll must be below the evidence TTL and the warning below the limit, strictly: equal values
// count as unordered. A broken pair loses both values, even if only one of them was given.
TEST(AutomationPolicy, UnorderedPairsRevertBothValues) {
    struct Case {
        const char* document;
        // Every row states all four results, which also shows that a broken pair leaves the other
        // pair alone.
        std::uint64_t poll, ttl, warning, limit;
    };
    // Poll 60 with TTL 40 is valid value by value but unordered, so both revert to 30 and 45. In
    // the last row the limit of 600 is itself out of range and becomes 43200 first; the warning of
    // 700 is then below it and is kept, although the two numbers as written were in the wrong
    // order.
    const Case cases[] = {
        {R"({"meeting_end_poll_seconds": 60, "meeting_end_evidence_ttl_seconds": 40})", 30, 45, 600, 43200},
        {R"({"meeting_end_poll_seconds": 20, "meeting_end_evidence_ttl_seconds": 30})", 20, 30, 600, 43200},
        {R"({"meeting_end_poll_seconds": 45, "meeting_end_evidence_ttl_seconds": 45})", 30, 45, 600, 43200},
        // Each value is read on its own first: a TTL of 10 meets the default poll of 30.
        {R"({"meeting_end_evidence_ttl_seconds": 10})", 30, 45, 600, 43200},
        // An out-of-range poll is its default before the pair is compared.
        {R"({"meeting_end_poll_seconds": 5, "meeting_end_evidence_ttl_seconds": 31})", 30, 31, 600, 43200},
        {R"({"recording_limit_warning_seconds": 3600, "recording_limit_seconds": 3600})", 30, 45, 600, 43200},
        {R"({"recording_limit_warning_seconds": 3599, "recording_limit_seconds": 3600})", 30, 45, 3599, 3600},
        {R"({"recording_limit_seconds": 3600})", 30, 45, 600, 3600},
        {R"({"recording_limit_warning_seconds": 700, "recording_limit_seconds": 600})", 30, 45, 700, 43200},
    };
    for (const auto& c : cases) {
        const AutomationPolicy policy = parse_policy(c.document);
        EXPECT_EQ(policy.meeting_end_poll, c.poll) << c.document;
        EXPECT_EQ(policy.meeting_end_evidence_ttl, c.ttl) << c.document;
        EXPECT_EQ(policy.recording_limit_warning, c.warning) << c.document;
        EXPECT_EQ(policy.recording_limit, c.limit) << c.document;
    }
}

// Numbers, strings and null are not converted to a switch; they leave the default in place.
TEST(AutomationPolicy, SwitchesCountOnlyAsBooleans) {
    struct Case {
        const char* document;
        bool AutomationPolicy::*field;
        bool expected;
    };
    // Rows with a wrong type are chosen against the default: 1 must not turn meeting-end detection
    // on, and 0 must not turn the lid-close stop off. The silence switch is derived from the
    // countdown key, where even -1.0 and -2 leave it on.
    const Case cases[] = {
        {R"({"lid_close_auto_stop_enabled": false})", &AutomationPolicy::lid_close_auto_stop_enabled, false},
        {R"({"lid_close_auto_stop_enabled": null})", &AutomationPolicy::lid_close_auto_stop_enabled, true},
        {R"({"lid_close_auto_stop_enabled": "false"})", &AutomationPolicy::lid_close_auto_stop_enabled, true},
        {R"({"lid_close_auto_stop_enabled": 0})", &AutomationPolicy::lid_close_auto_stop_enabled, true},
        {R"({"meeting_end_detection_enabled": 1})", &AutomationPolicy::meeting_end_detection_enabled, false},
        {R"({"meeting_end_detection_enabled": true})", &AutomationPolicy::meeting_end_detection_enabled, true},
        {R"({"sqlcipher_enabled": "true"})", &AutomationPolicy::sqlcipher_enabled, false},
        // The silence auto-stop is off only for the integer -1.
        {R"({"silence_stop_countdown_seconds": -1})", &AutomationPolicy::silence_auto_stop_enabled, false},
        {R"({"silence_stop_countdown_seconds": -1.0})", &AutomationPolicy::silence_auto_stop_enabled, true},
        {R"({"silence_stop_countdown_seconds": "-1"})", &AutomationPolicy::silence_auto_stop_enabled, true},
        {R"({"silence_stop_countdown_seconds": -2})", &AutomationPolicy::silence_auto_stop_enabled, true},
        {R"({"silence_stop_countdown_seconds": 60})", &AutomationPolicy::silence_auto_stop_enabled, true},
        {R"({"silence_stop_countdown_seconds": false})", &AutomationPolicy::silence_auto_stop_enabled, true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_policy(c.document).*c.field, c.expected) << c.document;

    // The same key feeds two fields. -1 switches the silence stop off but is no valid countdown,
    // so the countdown itself keeps its default of 300, also in the timing values.
    const AutomationPolicy off = parse_policy(R"({"silence_stop_countdown_seconds": -1})");
    EXPECT_EQ(off.silence_stop_countdown, 300u);
    EXPECT_EQ(notifications::automation_timing(off).silence_stop_countdown, 300u);
}

// The window runs from the start minus the lead to the start plus the late limit, and an end that
// lies after the start but before that limit closes it sooner. The lead counts as at least 1 and
// the late limit as at least 0, so the window opens before the start and never closes ahead of it.
TEST(ReminderWindow, OpensBeforeTheStartAndClosesAtTheLateLimitOrTheEnd) {
    constexpr std::int64_t S = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::int64_t start;
        // Tells whether end counts at all; without it even a plausible end such as S + 300'000 is
        // ignored.
        bool has_end;
        // Three neighbouring integers filled by position, in the same order as the arguments of
        // the call below.
        std::int64_t end, lead, late;
        notifications::ReminderWindow expected;
    };
    // An end at S or S - 1 is treated as if there were none, so the window still closes at S +
    // 600'000. Leads of 0, 1 and -60'000 all open it at S - 1, and a late limit of -5 closes it at
    // S. Starting 10 below the maximum, the closing time stops at the maximum instead of wrapping.
    // With start 0 and the largest lead the opening is -kPolicyI64Max, which still fits and needs
    // no saturation.
    const Case cases[] = {
        {"no end", S, false, 0, 60'000, 600'000, {S - 60'000, S + 600'000}},
        {"an end before the late limit", S, true, S + 300'000, 60'000, 600'000, {S - 60'000, S + 300'000}},
        {"an end after the late limit", S, true, S + 900'000, 60'000, 600'000, {S - 60'000, S + 600'000}},
        {"an end before the start", S, true, S - 1, 60'000, 600'000, {S - 60'000, S + 600'000}},
        {"an end at the start", S, true, S, 60'000, 600'000, {S - 60'000, S + 600'000}},
        {"an end ignored without has_end", S, false, S + 300'000, 60'000, 600'000, {S - 60'000, S + 600'000}},
        {"lead 0", S, false, 0, 0, 600'000, {S - 1, S + 600'000}},
        {"lead 1", S, false, 0, 1, 600'000, {S - 1, S + 600'000}},
        {"lead 2", S, false, 0, 2, 600'000, {S - 2, S + 600'000}},
        {"negative lead", S, false, 0, -60'000, 600'000, {S - 1, S + 600'000}},
        {"negative late", S, false, 0, 60'000, -5, {S - 60'000, S}},
        {"start at the top saturates the end",
         kPolicyI64Max - 10,
         false,
         0,
         60'000,
         600'000,
         {kPolicyI64Max - 10 - 60'000, kPolicyI64Max}},
        {"start at the bottom saturates the start",
         kI64Min + 10,
         false,
         0,
         60'000,
         600'000,
         {kI64Min, kI64Min + 10 + 600'000}},
        {"huge lead and late", 0, false, 0, kPolicyI64Max, kPolicyI64Max, {-kPolicyI64Max, kPolicyI64Max}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(notifications::reminder_window(c.start, c.has_end, c.end, c.lead, c.late), c.expected) << c.name;
    }
}

// A caller can wait for the returned instant and ask again; since the answer is strictly later
// than now, asking exactly on a boundary moves on to the next one.
TEST(ReminderWindow, NextBoundaryIsTheEarliestStrictlyLater) {
    constexpr std::int64_t S = 1'700'000'000'000;
    struct Case {
        std::int64_t now;
        std::optional<std::int64_t> expected;
    };
    // For a window opening at S - 60'000 and closing at S + 600'000, the start S is a boundary as
    // well. One unit before the opening gives the opening, the opening itself gives S, and S gives
    // the closing time. From the closing time on there is nothing left to wait for.
    const Case cases[] = {
        {S - 3'600'000, S - 60'000},
        {S - 60'001, S - 60'000},
        {S - 60'000, S},
        {S - 1, S},
        {S, S + 600'000},
        {S + 599'999, S + 600'000},
        {S + 600'000, std::nullopt},
        {kPolicyI64Max, std::nullopt},
    };
    for (const auto& c : cases) {
        // These rows have no name, so the value of now identifies a failing one.
        EXPECT_EQ(notifications::next_window_boundary(S - 60'000, S + 600'000, S, c.now), c.expected) << c.now;
    }
    // The three instants are considered by value, not by position.
    EXPECT_EQ(notifications::next_window_boundary(30, 10, 20, 0), 10);
}
