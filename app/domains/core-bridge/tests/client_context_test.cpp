// The client-context observation, the eligibility cache's object and the
// live-control failure stages.

#include "norvalis/app/core_bridge/client_context.hpp"

#include <gtest/gtest.h>

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

using support::encodeJSON;
using support::rawValue;

namespace client_context_test {

// The owner's answer shape, with one member replaced or removed.
std::string observationText(const std::string& replace, const std::string& by) {
    std::string text =
        R"({"contextCapacityExceeded":false,"observedPeers":[{"observationRevision":1,"peerProcessId":4242}],)"
        R"("observedPluginVersions":["1.0.0"],"observedVexilAppVersions":["27.1.0","27.0.0"],)"
        R"("retainedClientCount":1,"vexilAppVersion":"27.1.0"})";
    // Only the first match is replaced, and the text to replace must occur, because a failed
    // search would make the replacement throw. An empty first argument leaves the answer whole.
    if (!replace.empty()) text.replace(text.find(replace), replace.size(), by);
    return text;
}

TEST(ClientContextObservation, ReadsTheOwnersAnswer) {
    struct Row {
        const char* name;
        std::string text;
        bool decodes;
        std::optional<std::string> vexilAppVersion;
    };
    // Rows that drop a member also drop the comma next to it, so the text remains valid JSON and a
    // refusal is due to the missing member. Only vexilAppVersion may be missing, and null means
    // the same as leaving it out. 4294967296 is 2^32, the first value that no longer fits in 32
    // bits.
    const std::vector<Row> rows = {
        {"as the owner writes it", observationText("", ""), true, "27.1.0"},
        {"without vexilAppVersion", observationText(R"(,"vexilAppVersion":"27.1.0")", ""), true, std::nullopt},
        {"vexilAppVersion null", observationText(R"("vexilAppVersion":"27.1.0")", R"("vexilAppVersion":null)"), true,
         std::nullopt},
        {"without observedPeers",
         observationText(R"("observedPeers":[{"observationRevision":1,"peerProcessId":4242}],)", ""),
         false,
         {}},
        {"a peer process id past 32 bits", observationText("4242", "4294967296"), false, {}},
        {"a peer without its revision", observationText(R"("observationRevision":1,)", ""), false, {}},
        {"a count with a fraction",
         observationText(R"("retainedClientCount":1)", R"("retainedClientCount":1.5)"),
         false,
         {}},
    };
    for (const auto& row : rows) {
        const auto decoded = support::decodeFromText<ClientContextObservation>(row.text);
        ASSERT_EQ(decoded.has_value(), row.decodes) << row.name;
        // A refused row has no value to look at, so the checks below run only for those that
        // decode.
        if (!decoded) continue;
        EXPECT_EQ(decoded->vexilAppVersion, row.vexilAppVersion) << row.name;
        // The pair is process id, then revision, although the text has them the other way round:
        // members are found by key and not by position.
        EXPECT_EQ(decoded->observedPeers, (std::vector<ClientContextPeer>{{4242, 1}})) << row.name;
    }
}

TEST(ClientContextObservation, EqualityKeepsTheOrderOfVersions) {
    const auto first = support::decodeFromText<ClientContextObservation>(observationText("", "")).value();
    auto reordered = first;
    // The same two versions in another order make a different observation, so the list must not be
    // sorted or compared as a set.
    std::swap(reordered.observedVexilAppVersions[0], reordered.observedVexilAppVersions[1]);
    EXPECT_NE(first, reordered);
    auto withoutVersion = first;
    withoutVersion.vexilAppVersion.reset();
    auto alsoWithout = withoutVersion;
    EXPECT_EQ(withoutVersion, alsoWithout);
    EXPECT_NE(first, withoutVersion);
}

// The exact text fixes the key order, process id first, and shows that a revision of 0 is written
// and not dropped as a default.
TEST(ClientContextPeer, WritesBothKeys) {
    EXPECT_EQ(support::encodeToText(encodeJSON(ClientContextPeer{7, 0})),
              R"({"peerProcessId":7,"observationRevision":0})");
}

// A value that is absent is written as null, so a reader finds the same keys when signed out as
// when signed in.
TEST(CompanionEligibilityCache, AlwaysWritesItsFiveKeys) {
    const std::string scope = "v1:" + std::string(64, 'a');
    struct Row {
        const char* name;
        CompanionEligibilityCache cache;
        std::optional<std::string> object;  // compact, keys sorted; none when it fails
    };
    // The configs arrive as JSON text and are embedded as parsed JSON, not as a quoted string, so
    // {"b":[1],"a":{}} comes out with a before b. An object or an array is accepted. A bare string
    // is refused although it is a JSON value, and a refusal means no object at all, not one with
    // null configs.
    const std::vector<Row> rows = {
        {"everything",
         {companion_contract::CompanionPlatform::macos, "1.4.0", scope, R"({"b":[1],"a":{}})", true},
         R"({"accountScopeFingerprint":")" + scope +
             R"(","appVersion":"1.4.0","dynamicConfigs":{"a":{},"b":[1]},"platform":"macos","refreshFailed":true})"},
        {"signed out and no configs",
         {companion_contract::CompanionPlatform::macos, "1.4.0", std::nullopt, std::nullopt, false},
         R"({"accountScopeFingerprint":null,"appVersion":"1.4.0","dynamicConfigs":null,"platform":"macos","refreshFailed":false})"},
        {"configs as an array",
         {companion_contract::CompanionPlatform::windows, "2", std::nullopt, "[]", false},
         R"({"accountScopeFingerprint":null,"appVersion":"2","dynamicConfigs":[],"platform":"windows","refreshFailed":false})"},
        {"configs not JSON", {companion_contract::CompanionPlatform::macos, "1.4.0", scope, "{", false}, std::nullopt},
        {"configs a bare string",
         {companion_contract::CompanionPlatform::macos, "1.4.0", scope, R"("x")", false},
         std::nullopt},
        {"configs empty", {companion_contract::CompanionPlatform::macos, "1.4.0", scope, "", false}, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto object = row.cache.jsonObject();
        // Checked first, and fatal, so that the expected text is dereferenced only for rows that
        // have one.
        ASSERT_EQ(object.has_value(), row.object.has_value()) << row.name;
        if (object) {
            EXPECT_EQ(object->dump(), *row.object) << row.name;
        }
    }
    EXPECT_EQ(CompanionEligibilityCache{}.platform, companion_contract::CompanionPlatform::macos)
        << "this build speaks the macos dialect";
}

TEST(LiveControlDiagnosticFailureStage, EveryStageReadsBackFromItsWord) {
    using Stage = LiveControlDiagnosticFailureStage;
    // The words are spelled out and not derived from the enum, so renaming a stage in code cannot
    // silently change its word. A new stage is tested only once it is added to this list.
    const std::vector<std::pair<Stage, std::string_view>> stages = {
        {Stage::ownerRecovery, "ownerRecovery"},
        {Stage::runtimeInitialization, "runtimeInitialization"},
        {Stage::bind, "bind"},
        {Stage::descriptorInvariant, "descriptorInvariant"},
        {Stage::descriptorPublication, "descriptorPublication"},
        {Stage::uploadOwnerBootstrap, "uploadOwnerBootstrap"},
        {Stage::listener, "listener"},
        {Stage::statePublication, "statePublication"},
        {Stage::stateTransportUnavailable, "stateTransportUnavailable"},
        {Stage::replayInvariant, "replayInvariant"},
        {Stage::descriptorCleanup, "descriptorCleanup"},
        {Stage::captureShutdown, "captureShutdown"},
    };
    // Both directions are checked: the stage gives its word, and the word gives back the same
    // stage, so no two of the listed stages can share a word.
    for (const auto& [stage, word] : stages) {
        EXPECT_EQ(rawValue(stage), word);
        EXPECT_EQ(support::enumFromRawValue<Stage>(word), stage) << word;
    }
    // Matching is exact. Another letter case, an underscore form or a trailing blank gives no
    // stage, with no trimming and no fallback value.
    for (const auto word : {"Bind", "BIND", "owner_recovery", "", "bind "}) {
        EXPECT_EQ(support::enumFromRawValue<Stage>(word), std::nullopt) << word;
    }
}

}  // namespace client_context_test
}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
