#include "norvalis/domain/companion_update.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/support/json.hpp"

namespace update = norvalis::domain::companion_update;
using nlohmann::json;
using Check = update::GenerationCheck;

namespace {

std::string dumped(const json& value) { return *norvalis::support::dump_compact(value); }

TEST(CompanionUpdateStrictJson, RepeatedKeysAnywhereAreRefused) {
    struct Case {
        const char* text;
        bool strict;
    };
    const Case cases[] = {
        {R"({})", true},
        {R"( [1, "a", null, true, {"a": {"a": 1}}] )", true},
        {R"({"a":1,"a":2})", false},
        {R"({"a":{"b":1,"c":{"d":[{"e":1},{"e":2,"e":3}]}}})", false},
        {R"({"a":1,"\u0061":2})", false},  // the same key once its escape is decoded
        {R"([{"a":1},{"a":2}])", true},    // siblings do not share keys
        {R"({"a":1} {"b":2})", false},
        {"", false},
        {R"({"a":1,})", false},
        {"\"\xff\"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::validate_strict_json(c.text), c.strict) << c.text;
    }
    EXPECT_EQ(update::strict_json_failure(R"({"x":[{"k":1,"k":1}]})"), std::string(update::kDuplicateKeyMessage));

    // A wide object: the repeat comes long after its first occurrence.
    std::string wide = "{";
    for (int i = 0; i < 100; ++i) wide += "\"k" + std::to_string(i) + "\":{\"k\":1},";
    EXPECT_TRUE(update::validate_strict_json(wide + "\"last\":0}"));
    EXPECT_FALSE(update::validate_strict_json(wide + "\"k3\":0}"));
}

TEST(CompanionUpdateStrictJson, DeepNestingOfTheLargestInputIsCheckedWithoutRecursion) {
    // A million levels: far beyond what a recursive reader survives on a thread's stack.
    constexpr std::size_t depth = 1024 * 1024;
    std::string deep(depth, '[');
    deep.append(depth, ']');
    EXPECT_TRUE(update::validate_strict_json(deep));

    std::string objects;
    for (int i = 0; i < 200000; ++i) objects += R"({"k":)";
    objects += R"({"k":1,"k":2})";
    objects.append(200000, '}');
    EXPECT_EQ(update::strict_json_failure(objects), std::string(update::kDuplicateKeyMessage));
}

const std::string E(64, 'e');

json windows_active() { return {{"schemaVersion", 1}, {"generation", "windows-x64-" + E}}; }

json windows_manifest() {
    return {{"schemaVersion", 1},
            {"platform", "windows-x64"},
            {"artifactName", "Velmora Norvalis.exe"},
            {"generation", "windows-x64-" + E},
            {"version", "2.0.0"},
            {"buildTimestamp", nullptr},
            {"executableSha256", E},
            {"verification", {{"signing", json::object()}}}};
}

const std::string A(64, 'a');
const std::string R(64, 'b');

json darwin_active() { return {{"schemaVersion", 1}, {"generation", "darwin-arm64-" + A}}; }

json darwin_manifest(const char* signing_key = "teamIdentifier",
                     std::string signing_value = std::string(update::expected_team_identifier())) {
    return {{"schemaVersion", 1},
            {"platform", "darwin-arm64"},
            {"artifactName", "Velmora Norvalis.app"},
            {"generation", "darwin-arm64-" + A},
            {"version", "2.0.0"},
            {"buildTimestamp", "2026-01-01T00:00:00Z"},
            {"executableSha256", E},
            {"verification", {{signing_key, signing_value}, {"artifactSha256", A}, {"embeddedReceiptSha256", R}}}};
}

TEST(CompanionUpdateManifest, WindowsManifestsAgainstTheActiveGeneration) {
    struct Case {
        const char* name;
        std::string active;
        std::string manifest;
        Check expected;
    };
    auto manifest_with = [](const char* key, json value) {
        json m = windows_manifest();
        m[key] = std::move(value);
        return dumped(m);
    };
    auto manifest_text = dumped(windows_manifest());
    auto repeated_version = manifest_text;
    repeated_version.insert(1, R"("version":"2.0.0",)");
    auto repeated_in_verification = manifest_text;
    repeated_in_verification.replace(repeated_in_verification.find(R"("signing":{})"), 12,
                                     R"("signing":{"a":1,"a":1})");
    json extra_active = windows_active();
    extra_active["notes"] = "x";

    const Case cases[] = {
        {"as given", dumped(windows_active()), manifest_text, Check::Accepted},
        {"build timestamp text", dumped(windows_active()), manifest_with("buildTimestamp", "2026"), Check::Accepted},
        {"build timestamp number", dumped(windows_active()), manifest_with("buildTimestamp", 5), Check::Refused},
        {"build timestamp empty", dumped(windows_active()), manifest_with("buildTimestamp", ""), Check::Refused},
        {"only windowsDistribution", dumped(windows_active()),
         manifest_with("verification", {{"windowsDistribution", "store"}}), Check::Refused},
        {"signing and distribution", dumped(windows_active()),
         manifest_with("verification", {{"signing", 1}, {"windowsDistribution", 2}}), Check::Accepted},
        {"a third verification key", dumped(windows_active()),
         manifest_with("verification", {{"signing", 1}, {"other", 2}}), Check::Refused},
        {"verification not an object", dumped(windows_active()), manifest_with("verification", "signed"),
         Check::Refused},
        {"repeated version", dumped(windows_active()), repeated_version, Check::Unreadable},
        {"repeated key in verification", dumped(windows_active()), repeated_in_verification, Check::Unreadable},
        {"extra notes", dumped(windows_active()), manifest_with("notes", "new"), Check::Unreadable},
        {"extra key in the active record", dumped(extra_active), manifest_text, Check::Unreadable},
        {"version a number", dumped(windows_active()), manifest_with("version", 2), Check::Unreadable},
        {"negative schema", dumped(windows_active()), manifest_with("schemaVersion", -1), Check::Unreadable},
        {"schema 2", dumped(windows_active()), manifest_with("schemaVersion", 2), Check::Refused},
        {"empty version", dumped(windows_active()), manifest_with("version", ""), Check::Refused},
        {"darwin artifact name", dumped(windows_active()), manifest_with("artifactName", "Velmora Norvalis.app"),
         Check::Refused},
        {"uppercase digest generation",
         dumped(json{{"schemaVersion", 1}, {"generation", "windows-x64-" + std::string(64, 'E')}}),
         manifest_with("generation", "windows-x64-" + std::string(64, 'E')), Check::Refused},
        {"another platform's prefix", dumped(json{{"schemaVersion", 1}, {"generation", "windows-arm64-" + E}}),
         manifest_with("generation", "windows-arm64-" + E), Check::Refused},
        {"active generation not of this build", dumped(json{{"schemaVersion", 1}, {"generation", "windows-x64-" + A}}),
         manifest_text, Check::Refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::validate_generation_manifest("velmora-norvalis", "windows-x64", c.active, c.manifest),
                  c.expected)
            << c.name;
    }
    // The channel must be known even on windows, and the platform one of the family's two.
    EXPECT_EQ(update::validate_generation_manifest("other", "windows-x64", dumped(windows_active()), manifest_text),
              Check::Refused);
    EXPECT_EQ(
        update::validate_generation_manifest("velmora-norvalis", "linux-x64", dumped(windows_active()), manifest_text),
        Check::Refused);
    // Unreadable wins over every refusal.
    EXPECT_EQ(update::validate_generation_manifest("other", "linux-x64", dumped(windows_active()), repeated_version),
              Check::Unreadable);
}

TEST(CompanionUpdateManifest, DarwinManifestsCarryTheChannelsSigningIdentity) {
    struct Case {
        const char* name;
        const char* channel;
        json manifest;
        Check expected;
    };
    json four_keys = darwin_manifest();
    four_keys["verification"]["extra"] = "x";
    json uppercase_receipt = darwin_manifest();
    uppercase_receipt["verification"]["embeddedReceiptSha256"] = std::string(64, 'B');
    json numeric_signing = darwin_manifest();
    numeric_signing["verification"]["teamIdentifier"] = 10;

    const Case cases[] = {
        {"release", "velmora-norvalis", darwin_manifest(), Check::Accepted},
        {"development", "velmora-norvalis-dev",
         darwin_manifest("signingAuthority", std::string(update::expected_signing_authority())), Check::Accepted},
        {"release with the development key", "velmora-norvalis",
         darwin_manifest("signingAuthority", std::string(update::expected_signing_authority())), Check::Refused},
        {"another team", "velmora-norvalis", darwin_manifest("teamIdentifier", "ABCDEFGHIJ"), Check::Refused},
        {"four verification keys", "velmora-norvalis", four_keys, Check::Refused},
        {"uppercase receipt digest", "velmora-norvalis", uppercase_receipt, Check::Refused},
        {"signing value not a text", "velmora-norvalis", numeric_signing, Check::Refused},
        {"unknown channel", "velmora-norvalis-beta", darwin_manifest(), Check::Refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::validate_generation_manifest(c.channel, "darwin-arm64", dumped(darwin_active()),
                                                       dumped(c.manifest)),
                  c.expected)
            << c.name;
    }
    EXPECT_EQ(update::expected_team_identifier().size(), 10u);
}

}  // namespace
