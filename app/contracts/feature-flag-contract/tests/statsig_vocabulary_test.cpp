// The automation vocabulary against the core's own automation policy: the
// application hands the timing document to the core unchecked, so the
// defaults and bounds declared here must be the ones the core applies.

#include "norvalis/app/feature_flag_contract/statsig_vocabulary.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "norvalis/domain/automation_policy.hpp"

namespace norvalis::app::feature_flag_contract {
namespace statsig_vocabulary_tests {

namespace core = norvalis::domain::notifications;
namespace automation = velmora_norvalis_statsig::automation;

core::AutomationPolicy coreReads(std::string_view key, std::int64_t value) {
    nlohmann::json document = nlohmann::json::object();
    document[std::string(key)] = value;
    return core::parse_automation_policy(document);
}

TEST(StatsigVocabulary, TimingDefaultsAndBoundsAreTheCoresOwn) {
    const core::AutomationPolicy baseline = core::parse_automation_policy(nlohmann::json::object());
    for (const auto& setting : automation::timingKeys) {
        SCOPED_TRACE(std::string(setting.key));
        EXPECT_LE(setting.minimum, setting.defaultValue);
        EXPECT_LE(setting.defaultValue, setting.maximum);
        EXPECT_EQ(coreReads(setting.key, setting.defaultValue), baseline) << "the default is the core's";
        if (setting.key == automation::calendarRefreshIntervalSecondsKey) {
            // The core clamps this one into its bounds instead of refusing.
            EXPECT_EQ(coreReads(setting.key, setting.minimum - 1), coreReads(setting.key, setting.minimum));
            EXPECT_EQ(coreReads(setting.key, setting.maximum + 1), coreReads(setting.key, setting.maximum));
            EXPECT_NE(coreReads(setting.key, setting.minimum), baseline);
            continue;
        }
        EXPECT_EQ(coreReads(setting.key, setting.minimum - 1), baseline) << "below the minimum is refused";
        EXPECT_EQ(coreReads(setting.key, setting.maximum + 1), baseline) << "above the maximum is refused";
        // A bound is accepted when it moves the policy. The evidence lifetime
        // must not fall below the poll interval, so its minimum alone is
        // reverted by the core, as the poll interval's maximum is.
        if (setting.minimum != setting.defaultValue && setting.key != "meeting_end_evidence_ttl_seconds") {
            EXPECT_NE(coreReads(setting.key, setting.minimum), baseline) << "the minimum is accepted";
        }
        if (setting.maximum != setting.defaultValue && setting.key != "meeting_end_poll_seconds") {
            EXPECT_NE(coreReads(setting.key, setting.maximum), baseline) << "the maximum is accepted";
        }
    }
    std::set<std::string_view> keys;
    for (const auto& setting : automation::timingKeys) keys.insert(setting.key);
    EXPECT_EQ(keys.size(), automation::timingKeys.size()) << "no key twice";
}

TEST(StatsigVocabulary, SwitchDefaultsAreTheCoresOwn) {
    const core::AutomationPolicy baseline = core::parse_automation_policy(nlohmann::json::object());
    // The switches the core reads; the others are the application's own.
    const std::set<std::string_view> coreSwitches = {
        automation::encryptionFailClosedKey, automation::sqlcipherEnabledKey, automation::audioEncryptionEnabledKey,
        automation::meetingEndDetectionEnabledKey, automation::lidCloseAutoStopEnabledKey};
    for (const auto& setting : automation::booleanSettings) {
        if (!coreSwitches.contains(setting.key)) continue;
        SCOPED_TRACE(std::string(setting.key));
        ASSERT_TRUE(setting.defaultValue.has_value());
        nlohmann::json same = nlohmann::json::object();
        same[std::string(setting.key)] = *setting.defaultValue;
        nlohmann::json other = nlohmann::json::object();
        other[std::string(setting.key)] = !*setting.defaultValue;
        EXPECT_EQ(core::parse_automation_policy(same), baseline);
        EXPECT_NE(core::parse_automation_policy(other), baseline);
    }
}

}  // namespace statsig_vocabulary_tests
}  // namespace norvalis::app::feature_flag_contract
