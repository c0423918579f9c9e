// The automation vocabulary against the core's own automation policy: the
// application hands the timing document to the core unchecked, so each key
// it hands on must be one the core reads.

#include "norvalis/app/feature_flag_contract/statsig_vocabulary.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>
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

TEST(StatsigVocabulary, EveryTimingKeyIsOneTheCoreReads) {
    const core::AutomationPolicy baseline = core::parse_automation_policy(nlohmann::json::object());
    // Values spread over the core's ranges: a key it reads takes at least one
    // of them, a misspelt key leaves the policy at its defaults for all.
    constexpr std::int64_t candidates[] = {0, 1, 15, 29, 31, 59, 61, 119, 299, 301, 599, 1799, 3599, 43199};
    for (const auto key : automation::timingKeys) {
        SCOPED_TRACE(std::string(key));
        bool read = false;
        for (const std::int64_t value : candidates) read = read || coreReads(key, value) != baseline;
        EXPECT_TRUE(read) << "the core reads the key";
    }
    std::set<std::string_view> keys(automation::timingKeys.begin(), automation::timingKeys.end());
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
