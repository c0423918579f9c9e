#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <norvalis/ffi/norvalis_core.h>

namespace {

const std::string kDigest(64, 'e');

nlohmann::json windows_generation_manifest() {
    return {{"schemaVersion", 1},
            {"platform", "windows-x64"},
            {"artifactName", "Velmora Norvalis.exe"},
            {"generation", "windows-x64-" + kDigest},
            {"version", "2.0.0"},
            {"buildTimestamp", nullptr},
            {"executableSha256", kDigest},
            {"verification", {{"signing", nlohmann::json::object()}}}};
}

struct GenerationCallCase {
    const char* name;
    std::string manifest;
    uint32_t status;
};

// The outcomes of the generation check reach the caller as 0, 5 and 4.
TEST(UpdateGenerationCall, MapsTheCheckOutcomes) {
    const std::string active = nlohmann::json{{"schemaVersion", 1}, {"generation", "windows-x64-" + kDigest}}.dump();
    auto with = [](const char* key, nlohmann::json value) {
        auto manifest = windows_generation_manifest();
        manifest[key] = std::move(value);
        return manifest.dump();
    };
    const std::vector<GenerationCallCase> cases = {
        {"as given", windows_generation_manifest().dump(), 0},
        {"schema 2", with("schemaVersion", 2), 5},
        {"build timestamp a number", with("buildTimestamp", 5), 5},
        {"version a number", with("version", 2), 4},
        {"extra key", with("notes", "new"), 4},
    };
    const std::string_view channel = "velmora-norvalis";
    const std::string_view platform = "windows-x64";
    for (const auto& c : cases) {
        EXPECT_EQ(update_generation_validate_v1(reinterpret_cast<const uint8_t*>(channel.data()), channel.size(),
                                                reinterpret_cast<const uint8_t*>(platform.data()), platform.size(),
                                                reinterpret_cast<const uint8_t*>(active.data()), active.size(),
                                                reinterpret_cast<const uint8_t*>(c.manifest.data()), c.manifest.size()),
                  c.status)
            << c.name;
    }
}

}  // namespace
