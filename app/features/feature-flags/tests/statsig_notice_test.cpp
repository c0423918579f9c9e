// The bootstrap parse: payload fixtures against the whole notice they give,
// the vendor's config key, and the core's own payload check deciding what the
// parse accepts.

#include "norvalis/app/feature_flags/statsig_notice.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/core_bridge/client_policy.hpp"

namespace norvalis::app::feature_flags {

using support::rawValue;

namespace statsig_notice_tests {

using Notice = VelmoraNorvalisStatsigNotice;
using Failure = VelmoraNorvalisStatsigFailure;

// Lets any payload through, so a refusal in a test that uses it comes from parseBootstrap itself
// and not from the validator.
bool acceptAll(std::string_view) { return true; }

// Hands the same bytes to the core's own validator. TheCoresPayloadCheckDecides is the one test
// that uses it; the others pass a validator with a fixed answer, so the core's rules don't affect
// them.
bool coreAccepts(std::string_view bytes) {
    return core_bridge::velmora_norvalis_core_bridge::validateClientPolicyJSON(bytes);
}

// Splices configs in as raw text without escaping, so the caller must pass finished JSON.
// payload("{}") gives {"dynamic_configs":{}}, which is 22 bytes long and is the base for the
// size-limit cases below.
std::string payload(const std::string& configs) { return R"({"dynamic_configs":)" + configs + "}"; }

// Builds a configs object with a single entry; cases that need two configs write their JSON out by
// hand. The value is raw JSON too, so a text has to bring its own quotes, as the "1.0.0" case
// does.
std::string noticeConfig(const std::string& key, const std::string& value) {
    return R"({")" + key + R"(":{"value":)" + value + "}}";
}

// These are the plain config names. The parse also finds a config under statsigConfigKey of its
// name, which for this one is 2472873297.
const std::string kNoticeKey = "velmora_norvalis_mcp_notice";
const std::string kAutomationKey = "velmora_norvalis_automation";
const std::string kUpdateKey = "velmora_norvalis_app_required_update";
// The three switches the parsed timing document carries as false even when the payload doesn't
// mention them. Documents are compared as text, so the alphabetical key order and the lack of
// spaces matter here.
const std::string kSwitchesOnly =
    R"({"audio_encryption_enabled":false,"encryption_fail_closed":false,"sqlcipher_enabled":false})";

// What a payload whose configs say nothing gives.
Notice plainNotice() {
    Notice notice;
    notice.status = VelmoraNorvalisStatsigNoticeStatus::empty;
    notice.calendarRefreshEnabled = true;
    notice.automationTimingJSON = kSwitchesOnly;
    // A present but blank config means no version is demanded. It differs from nullopt, which the
    // cases below expect when a required-update value is there but can't be used.
    notice.requiredUpdate = VelmoraNorvalisRequiredUpdateConfig{};
    // This field is JSON text, so having no entries is an empty object and not an empty string.
    notice.clientPolicyConfigs = "{}";
    return notice;
}

// Touches the status and the two texts only. A case that expects a severity or a call to action
// has to set it as well.
void shown(Notice& notice, std::string title, std::string message) {
    notice.status = VelmoraNorvalisStatsigNoticeStatus::ready;
    notice.title = std::move(title);
    notice.message = std::move(message);
}

// The key is the decimal text of a hash that multiplies by 31 and adds the next code unit. It is
// unsigned: 2472873297 lies above 2147483647, the largest signed 32-bit value.
TEST(StatsigNotice, ConfigKeyHashesUTF16CodeUnits) {
    // For "abc", 97 * 31 + 98 = 3105, then 3105 * 31 + 99 = 96354. Hashing the UTF-8 bytes of
    // U+00E9 instead of its code unit would give 195 * 31 + 169 = 6214, so the last row tells the
    // two readings apart.
    const std::pair<std::string, std::string> cases[] = {
        {"", "0"},
        {"abc", "96354"},
        {"velmora_norvalis_mcp_notice", "2472873297"},
        // U+1F600 is the surrogates D83D DE00: 0xD83D * 31 + 0xDE00.
        {"\xF0\x9F\x98\x80", "1772899"},
        // U+00E9 is one code unit, where its UTF-8 bytes would be two.
        {"\xC3\xA9", "233"},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(statsigConfigKey(name), key) << name;
}

// Each case states only how its notice differs from plainNotice, yet the whole notice is compared,
// so a config that changes a field it shouldn't makes its case fail.
TEST(StatsigNotice, PayloadFixturesGiveTheirNotices) {
    const std::string notice = kNoticeKey;
    const std::string good = R"({"schema_version":1,"enabled":true,"title":"Heads up","message":"Hello there"})";
    // schema_version 1.0 counts as 1, although a timing field given as 5.0 is dropped further
    // down. There is no title, so the parse is expected to fill in "Velmora Norvalis".
    const std::string withSeverity = R"({"schema_version":1.0,"enabled":true,"message":"m","severity":"warning"})";
    // A call to action that breaks the rules costs the notice its link and nothing else: with an
    // http address, user information or a 65-byte label the message is still shown.
    const std::string cta =
        R"({"schema_version":1,"enabled":true,"message":"m","cta_label":"Open","cta_url":"https://example.com/a?b=1"})";
    struct Case {
        std::string name;
        std::string configs;
        // Edits a fresh plainNotice into the expected result; an empty body means the payload must
        // change nothing.
        std::function<void(Notice&)> expect;
    };
    // Title and message fail differently. A title of 121 bytes gives way to the default and the
    // notice still shows, while a message that is blank, has 1025 bytes or holds a zero-width
    // space leaves the status empty. A refused notice doesn't stop the other configs: with
    // schema_version 2 the automation flag beside it is still read.
    const std::vector<Case> cases = {
        {"no configs at all", "{}", [](Notice&) {}},
        {"an enabled notice", noticeConfig(notice, good), [](Notice& n) { shown(n, "Heads up", "Hello there"); }},
        {"the notice only under its hashed key", noticeConfig("2472873297", good),
         [](Notice& n) { shown(n, "Heads up", "Hello there"); }},
        {"the plain name wins over the hashed key",
         R"({"2472873297":{"value":{"schema_version":1,"enabled":true,"message":"hashed"}},)"
         R"("velmora_norvalis_mcp_notice":{"value":{"schema_version":1,"enabled":true,"message":"plain"}}})",
         [](Notice& n) { shown(n, "Velmora Norvalis", "plain"); }},
        {"schema_version 2 with flags still read",
         R"({"velmora_norvalis_mcp_notice":{"value":{"schema_version":2,"enabled":true,"message":"m"}},)"
         R"("velmora_norvalis_automation":{"value":{"audio_streaming_enabled":true}}})",
         [](Notice& n) { n.audioStreamingEnabled = true; }},
        {"enabled given as 1", noticeConfig(notice, R"({"schema_version":1,"enabled":1,"message":"m"})"),
         [](Notice&) {}},
        {"a message of white space only",
         R"({"velmora_norvalis_mcp_notice":{"value":{"schema_version":1,"enabled":true,"message":" \n\t "}},)"
         R"("velmora_norvalis_capacity":{"value":{"mode":"warning"}}})",
         [](Notice& n) { n.clientPolicyConfigs = R"({"velmora_norvalis_capacity":{"value":{"mode":"warning"}}})"; }},
        {"schema_version 1.0 and severity warning", noticeConfig(notice, withSeverity),
         [](Notice& n) {
             shown(n, "Velmora Norvalis", "m");
             // The word is matched with its case: "WARNING" in the next fixture leaves the default
             // severity, and the notice is shown all the same.
             n.severity = VelmoraNorvalisStatsigNoticeSeverity::warning;
         }},
        {"severity in upper case",
         noticeConfig(notice, R"({"schema_version":1,"enabled":true,"message":"m","severity":"WARNING"})"),
         [](Notice& n) { shown(n, "Velmora Norvalis", "m"); }},
        {"a title of 121 bytes",
         noticeConfig(
             notice, R"({"schema_version":1,"enabled":true,"message":"m","title":")" + std::string(121, 't') + R"("})"),
         [](Notice& n) { shown(n, "Velmora Norvalis", "m"); }},
        {"a title of 120 bytes",
         noticeConfig(
             notice, R"({"schema_version":1,"enabled":true,"message":"m","title":")" + std::string(120, 't') + R"("})"),
         [](Notice& n) { shown(n, std::string(120, 't'), "m"); }},
        {"texts with inner breaks and runs of spaces",
         noticeConfig(
             notice,
             R"({"schema_version":1,"enabled":true,"title":" A \n\n B ","message":"one\u2003\u2003two\r\nthree"})"),
         [](Notice& n) { shown(n, "A B", "one two three"); }},
        {"a zero-width space in the message",
         noticeConfig(notice, R"({"schema_version":1,"enabled":true,"message":"a\u200Bb"})"), [](Notice&) {}},
        {"a message of 1025 bytes",
         noticeConfig(notice, R"({"schema_version":1,"enabled":true,"message":")" + std::string(1025, 'm') + R"("})"),
         [](Notice&) {}},
        {"a call to action", noticeConfig(notice, cta),
         [](Notice& n) {
             shown(n, "Velmora Norvalis", "m");
             n.cta = VelmoraNorvalisStatsigNoticeCTA{"Open", "https://example.com/a?b=1"};
         }},
        {"a call to action over http",
         noticeConfig(
             notice,
             R"({"schema_version":1,"enabled":true,"message":"m","cta_label":"Open","cta_url":"http://example.com"})"),
         [](Notice& n) { shown(n, "Velmora Norvalis", "m"); }},
        {"a call to action with user information",
         noticeConfig(
             notice,
             R"({"schema_version":1,"enabled":true,"message":"m","cta_label":"Open","cta_url":"https://u:p@example.com"})"),
         [](Notice& n) { shown(n, "Velmora Norvalis", "m"); }},
        {"a call-to-action label of 65 bytes",
         noticeConfig(notice, R"({"schema_version":1,"enabled":true,"message":"m","cta_label":")" +
                                  std::string(65, 'l') + R"(","cta_url":"https://example.com"})"),
         [](Notice& n) { shown(n, "Velmora Norvalis", "m"); }},
        {"automation flags and timing",
         noticeConfig(
             kAutomationKey,
             R"({"auto_record_popups_allowed":true,"calendar_refresh_enabled":false,"record_api_recovery_enabled":false,)"
             R"("meeting_detection_enabled":true,"macos_notch_overlay_enabled":true,"meeting_end_detection_enabled":true,)"
             R"("lid_close_auto_stop_enabled":false,"sqlcipher_enabled":true,"consent_countdown_seconds":5,)"
             R"("detection_quiet_seconds":-3,"calendar_reminder_lead_seconds":5.0,"meeting_end_poll_seconds":"30",)"
             R"("silence_initial_seconds":true,"unknown_seconds":9})"),
         [](Notice& n) {
             // Field names don't always follow the payload keys: meeting_detection_enabled sets
             // meetingDetectionAllowed, and macos_notch_overlay_enabled sets notchOverlayEnabled.
             // Flags count only as JSON booleans; the next fixture gives 1, "false" and "true" and
             // expects no change.
             n.autoRecordPopupsAllowed = true;
             n.calendarRefreshEnabled = false;
             n.recordAPIRecoveryEnabled = false;
             n.meetingDetectionAllowed = true;
             n.notchOverlayEnabled = true;
             // Of the timing numbers, only known keys with integer values survive: 5 and -3 stay,
             // while 5.0, "30", true and unknown_seconds are dropped one by one without spoiling
             // the rest. The lid-close and meeting-end switches appear because the payload gives
             // them; audio_encryption_enabled and encryption_fail_closed appear as false without
             // being given.
             n.automationTimingJSON =
                 R"({"audio_encryption_enabled":false,"consent_countdown_seconds":5,"detection_quiet_seconds":-3,)"
                 R"("encryption_fail_closed":false,"lid_close_auto_stop_enabled":false,"meeting_end_detection_enabled":true,)"
                 R"("sqlcipher_enabled":true})";
         }},
        {"flags given as numbers and texts",
         noticeConfig(
             kAutomationKey,
             R"({"auto_record_popups_allowed":1,"calendar_refresh_enabled":"false","audio_streaming_enabled":"true",)"
             R"("encryption_fail_closed":1})"),
         [](Notice&) {}},
        {"an automation value that is not an object", noticeConfig(kAutomationKey, "[]"), [](Notice&) {}},
        {"required-update versions",
         noticeConfig(kUpdateKey, R"({"minimum_version":"1.2.3","warning_version":"1.3.0"})"),
         [](Notice& n) {
             n.requiredUpdate = VelmoraNorvalisRequiredUpdateConfig{"1.2.3", "1.3.0"};
             // The required-update config is used twice: parsed into requiredUpdate and passed on
             // as an entry here. The notice and automation configs are not passed on, which is why
             // their cases keep "{}".
             n.clientPolicyConfigs =
                 R"({"velmora_norvalis_app_required_update":{"value":{"minimum_version":"1.2.3","warning_version":"1.3.0"}}})";
         }},
        {"a required-update value without versions", noticeConfig(kUpdateKey, "{}"),
         [](Notice& n) { n.clientPolicyConfigs = R"({"velmora_norvalis_app_required_update":{"value":{}}})"; }},
        {"a minimum version of 129 bytes",
         noticeConfig(kUpdateKey, R"({"minimum_version":")" + std::string(129, '1') + R"("})"),
         [](Notice& n) {
             // An unusable value clears requiredUpdate instead of leaving the blank config, so it
             // can't be mistaken for "no version demanded". The entry below still carries the
             // value as it came, all 129 bytes of it.
             n.requiredUpdate.reset();
             n.clientPolicyConfigs = R"({"velmora_norvalis_app_required_update":{"value":{"minimum_version":")" +
                                     std::string(129, '1') + R"("}}})";
         }},
        {"a numeric warning version", noticeConfig(kUpdateKey, R"({"warning_version":2})"),
         [](Notice& n) {
             // A version has to be a text. The number 2 is not converted, and it makes the whole
             // config unusable.
             n.requiredUpdate.reset();
             n.clientPolicyConfigs = R"({"velmora_norvalis_app_required_update":{"value":{"warning_version":2}}})";
         }},
        {"a required-update value that is a text", noticeConfig(kUpdateKey, R"("1.0.0")"),
         [](Notice& n) {
             n.requiredUpdate.reset();
             n.clientPolicyConfigs = R"({"velmora_norvalis_app_required_update":{"value":"1.0.0"}})";
         }},
        {"client-policy entries: a bare number, a hashed key, another config",
         R"({"velmora_norvalis_capacity":7,"1891455470":{"value":{"x":1},"rule_id":"r"},"other":{"value":{}}})",
         [](Notice& n) {
             // Entries are reduced to their value, so rule_id disappears, and a config that is a
             // bare 7 becomes null but keeps its key. A hashed key is passed on unchanged, "other"
             // is left out, and the keys come out sorted with digits before letters.
             n.clientPolicyConfigs = R"({"1891455470":{"value":{"x":1}},"velmora_norvalis_capacity":null})";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Notice expected = plainNotice();
        c.expect(expected);
        const auto parsed = parseBootstrap(payload(c.configs), acceptAll);
        // ASSERT and not EXPECT, because the lines below dereference parsed, which holds no notice
        // after a failure.
        ASSERT_TRUE(parsed.has_value());
        // The separate checks name the field that differs; the comparison of whole notices at the
        // end also covers severity, failure and the flags.
        EXPECT_EQ(parsed->status, expected.status);
        EXPECT_EQ(parsed->title, expected.title);
        EXPECT_EQ(parsed->message, expected.message);
        EXPECT_EQ(parsed->cta, expected.cta);
        EXPECT_EQ(parsed->automationTimingJSON, expected.automationTimingJSON);
        EXPECT_EQ(parsed->requiredUpdate, expected.requiredUpdate);
        EXPECT_EQ(parsed->clientPolicyConfigs, expected.clientPolicyConfigs);
        EXPECT_EQ(*parsed, expected) << "every other field";
    }
}

// Here the parse gives no notice at all, in contrast to a bad single config, which loses only its
// own part.
TEST(StatsigNotice, WholePayloadFailures) {
    struct Case {
        std::string name;
        std::string payload;
        // True in all rows but one, so those failures must be found by the parse itself even when
        // the validator has no objection.
        bool validatorAccepts;
        Failure failure;
    };
    // 65,536 bytes are exactly 64 KiB, so the key, quotes and braces around the text push the
    // client-policy document over the limit. The payload stays far below 12 MiB, yet the failure
    // word is the same.
    const std::string bigValue(65'536, 'x');
    // The 12 MiB row has 22 bytes of JSON and 12,582,912 spaces, so it is 22 bytes too long. A
    // repeated key is malformed even though both of its values are equal.
    const std::vector<Case> cases = {
        {"empty", "", true, Failure::malformed},
        {"refused by the validator", payload("{}"), false, Failure::malformed},
        {"not JSON", "{", true, Failure::malformed},
        {"an array", "[]", true, Failure::malformed},
        {"no dynamic_configs", R"({"feature_gates":{}})", true, Failure::malformed},
        {"dynamic_configs a list", R"({"dynamic_configs":[]})", true, Failure::malformed},
        {"a repeated key", R"({"dynamic_configs":{},"dynamic_configs":{}})", true, Failure::malformed},
        {"over 12 MiB", payload("{}") + std::string(12'582'912, ' '), true, Failure::payloadTooLarge},
        {"a client-policy document over 64 KiB",
         payload(R"({"velmora_norvalis_client_policy":{"value":")" + bigValue + R"("}})"), true,
         Failure::payloadTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto validator = [&c](std::string_view) { return c.validatorAccepts; };
        const auto parsed = parseBootstrap(c.payload, validator);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.failure);
    }
    // Exactly at the limit the payload is parsed.
    const std::string exact = payload("{}") + std::string(12'582'912 - payload("{}").size(), ' ');
    // 22 bytes of JSON and 12,582,890 spaces make 12 * 1024 * 1024 = 12,582,912 bytes. JSON allows
    // white space after the value, so size alone is on trial.
    EXPECT_TRUE(parseBootstrap(exact, acceptAll).has_value());
}

// Runs the real validator through parseBootstrap, so a payload the core refuses must give no
// notice, however readable its configs are.
TEST(StatsigNotice, TheCoresPayloadCheckDecides) {
    const std::string update = R"({"value":{"minimum_version":"1.0.0","warning_version":""}})";
    struct Case {
        std::string name;
        std::string configs;
        bool accepted;
    };
    // The hashed key is computed with statsigConfigKey, so these rows follow the hash. The same
    // config under both of its keys is refused here, whereas the notice fixture with both keys,
    // parsed with acceptAll, lets the plain name win.
    const std::vector<Case> cases = {
        {"no client-policy config", "{}", true},
        {"the update floor under its name", R"({"velmora_norvalis_app_required_update":)" + update + "}", true},
        {"the update floor under its hashed key", R"({")" + statsigConfigKey(kUpdateKey) + R"(":)" + update + "}",
         true},
        {"the update floor under both",
         R"({"velmora_norvalis_app_required_update":)" + update + R"(,")" + statsigConfigKey(kUpdateKey) + R"(":)" +
             update + "}",
         false},
        {"a floor that is no version", R"({"velmora_norvalis_app_required_update":{"value":{"minimum_version":"v1"}}})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseBootstrap(payload(c.configs), coreAccepts);
        EXPECT_EQ(parsed.has_value(), c.accepted);
        // An error exists only when the parse failed. If a payload is accepted against
        // expectation, the check above has already reported it and error() must not be read.
        if (!c.accepted && !parsed) {
            EXPECT_EQ(parsed.error(), Failure::malformed);
        }
    }
}

TEST(StatsigNotice, BuiltInNoticesAndTheirDictionaryForm) {
    const Notice& loading = Notice::loading();
    // Compares addresses, not contents: loading() has to return a reference to one lasting object.
    EXPECT_EQ(&loading, &Notice::loading()) << "built once and shared";
    EXPECT_EQ(loading.status, VelmoraNorvalisStatsigNoticeStatus::loading);
    EXPECT_EQ(loading.title, "Checking for a Norvalis message");
    EXPECT_TRUE(loading.calendarRefreshEnabled);
    // While loading, nothing is known about required versions, hence nullopt; the empty notice
    // below has a present, blank config instead.
    EXPECT_FALSE(loading.requiredUpdate.has_value());

    const Notice& empty = Notice::empty();
    EXPECT_EQ(empty.status, VelmoraNorvalisStatsigNoticeStatus::empty);
    EXPECT_EQ(empty.requiredUpdate, VelmoraNorvalisRequiredUpdateConfig{});
    EXPECT_TRUE(empty.title.empty());

    const Notice unavailable = Notice::unavailable(Failure::responseRejected);
    EXPECT_EQ(unavailable.status, VelmoraNorvalisStatsigNoticeStatus::error);
    EXPECT_EQ(unavailable.severity, VelmoraNorvalisStatsigNoticeSeverity::warning);
    EXPECT_EQ(unavailable.failure, Failure::responseRejected);
    // A failed fetch must not read as "no version demanded", so the error notice has no config
    // either.
    EXPECT_FALSE(unavailable.requiredUpdate.has_value());
    EXPECT_EQ(rawValue(Failure::responseRejected), "responseRejected");

    // The dictionary form is narrower than the notice: it leaves out the failure word and the
    // required update, gives autoRecordPopupsAllowed as the one automation flag, and writes a
    // missing call to action as null.
    EXPECT_EQ(
        unavailable.jsonObject(),
        support::JSON::parse(R"({"status":"error","title":"Message unavailable",)"
                             R"("message":"The message could not be loaded. Try again later.","severity":"warning",)"
                             R"("cta":null,"automation":{"autoRecordPopupsAllowed":false}})"));
    // A copy, so the edits below don't reach the built-in notice.
    Notice withCTA = Notice::empty();
    withCTA.cta = VelmoraNorvalisStatsigNoticeCTA{"Open", "https://example.com/x"};
    withCTA.autoRecordPopupsAllowed = true;
    EXPECT_EQ(
        withCTA.jsonObject(),
        support::JSON::parse(
            R"({"status":"empty","title":"","message":"","severity":"info",)"
            R"("cta":{"label":"Open","url":"https://example.com/x"},"automation":{"autoRecordPopupsAllowed":true}})"));

    // The countdown is the first argument and the refresh interval the second. A missing value
    // leaves its key out, and this document doesn't carry the three switches that a parsed one
    // does.
    EXPECT_EQ(automationTimingDocument(std::optional<std::int64_t>(7), std::nullopt),
              R"({"consent_countdown_seconds":7})");
    // With neither value there is no document at all, not an empty object.
    EXPECT_EQ(automationTimingDocument(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(automationTimingDocument(std::optional<std::int64_t>(7), std::optional<std::int64_t>(60)),
              R"({"calendar_refresh_interval_seconds":60,"consent_countdown_seconds":7})");
}

}  // namespace statsig_notice_tests
}  // namespace norvalis::app::feature_flags
