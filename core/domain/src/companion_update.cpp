#include "norvalis/domain/companion_update.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/support/hex.hpp"
#include "norvalis/support/json.hpp"

#ifndef NORVALIS_UPDATE_TEAM_IDENTIFIER
#error "NORVALIS_UPDATE_TEAM_IDENTIFIER is set by the build"
#endif
#ifndef NORVALIS_UPDATE_SIGNING_AUTHORITY
#error "NORVALIS_UPDATE_SIGNING_AUTHORITY is set by the build"
#endif

namespace norvalis::domain::companion_update {

namespace {

using nlohmann::json;

constexpr std::string_view kReleaseChannel = "velmora-norvalis";
constexpr std::string_view kDevelopmentChannel = "velmora-norvalis-dev";

static_assert(std::string_view(NORVALIS_UPDATE_TEAM_IDENTIFIER).size() == 10,
              "the release channel's team identifier has 10 characters");

// The open containers of the strict check. Arrays cost one bit a level; an
// object keeps its keys in one shared pool, searched directly while it has
// few of them and through an index once it has many, so neither a deep nor
// a wide document makes the check slow or large.
class StrictStack {
public:
    bool empty() const noexcept { return is_object_.empty(); }
    bool top_is_object() const noexcept { return is_object_.back(); }

    void open(bool object) {
        is_object_.push_back(object);
        if (object) objects_.push_back(Object{keys_.size(), nullptr});
    }

    void close() {
        if (is_object_.back()) {
            keys_.resize(objects_.back().first_key);
            objects_.pop_back();
        }
        is_object_.pop_back();
    }

    // False when the open object already has the key.
    bool add_key(std::string key) {
        Object& object = objects_.back();
        const std::size_t count = keys_.size() - object.first_key;
        if (object.index) {
            if (object.index->contains(key)) return false;
        } else {
            for (std::size_t i = object.first_key; i < keys_.size(); ++i) {
                if (keys_[i] == key) return false;
            }
        }
        keys_.push_back(std::move(key));
        if (object.index) {
            object.index->insert(keys_.back());
        } else if (count + 1 > kDirectSearchKeys) {
            object.index = std::make_unique<std::unordered_set<std::string_view>>();
            for (std::size_t i = object.first_key; i < keys_.size(); ++i) object.index->insert(keys_[i]);
        }
        return true;
    }

private:
    static constexpr std::size_t kDirectSearchKeys = 16;
    struct Object {
        std::size_t first_key;
        std::unique_ptr<std::unordered_set<std::string_view>> index;  // views into keys_
    };
    std::vector<bool> is_object_;
    std::deque<std::string> keys_;  // never moves a key it holds
    std::vector<Object> objects_;
};

// Passes over a scalar, or opens a container. A scalar is checked where it
// lies, never copied: the check only needs to know that it reads.
std::optional<std::string> start_value(support::JsonReader& reader, StrictStack& stack) {
    auto type = reader.peek();
    if (!type) return type.error().message;
    switch (*type) {
        case support::JsonType::Object:
            if (auto ok = reader.begin_object(); !ok) return ok.error().message;
            stack.open(true);
            return std::nullopt;
        case support::JsonType::Array:
            if (auto ok = reader.begin_array(); !ok) return ok.error().message;
            stack.open(false);
            return std::nullopt;
        case support::JsonType::Null:
        case support::JsonType::Bool:
        case support::JsonType::Number:
        case support::JsonType::String:
            if (auto ok = reader.skip_value(); !ok) return ok.error().message;
            return std::nullopt;
    }
    return std::string("unexpected JSON value");
}

bool is_digest(const json& value) {
    return value.is_string() && support::is_lower_hex(value.get_ref<const std::string&>(), 64);
}

bool is_text(const json& value) { return value.is_string(); }

const std::string& text(const json& value) { return value.get_ref<const std::string&>(); }

// An object with exactly `keys`, each once (the strict check already refused repeats).
bool has_exactly(const json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (auto key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

bool is_unsigned_integer(const json& value) { return value.is_number_unsigned(); }

// The documents' shapes: what makes a text Unreadable rather than Refused.
bool active_decodes(const json& active) {
    return has_exactly(active, {"schemaVersion", "generation"}) && is_unsigned_integer(active["schemaVersion"]) &&
           is_text(active["generation"]);
}

bool manifest_decodes(const json& manifest) {
    if (!has_exactly(manifest, {"schemaVersion", "platform", "artifactName", "generation", "version", "buildTimestamp",
                                "executableSha256", "verification"})) {
        return false;
    }
    if (!is_unsigned_integer(manifest["schemaVersion"])) return false;
    for (const char* key : {"platform", "artifactName", "generation", "version", "executableSha256"}) {
        if (!is_text(manifest[key])) return false;
    }
    return true;
}

std::optional<json> read_strict(std::string_view text) {
    if (!validate_strict_json(text)) return std::nullopt;
    auto value = support::parse_json(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The platform, "-", and 64 lowercase hexadecimal characters.
bool is_generation_of(std::string_view generation, std::string_view platform) {
    return generation.size() == platform.size() + 1 + 64 && generation.starts_with(platform) &&
           generation[platform.size()] == '-' && support::is_lower_hex(generation.substr(platform.size() + 1), 64);
}

}  // namespace

std::string_view expected_team_identifier() noexcept { return NORVALIS_UPDATE_TEAM_IDENTIFIER; }
std::string_view expected_signing_authority() noexcept { return NORVALIS_UPDATE_SIGNING_AUTHORITY; }

std::optional<std::string> strict_json_failure(std::string_view text) {
    support::JsonReader reader(text, std::numeric_limits<std::size_t>::max());
    StrictStack stack;
    if (auto failure = start_value(reader, stack)) return failure;
    while (!stack.empty()) {
        if (stack.top_is_object()) {
            auto key = reader.next_key();
            if (!key) return key.error().message;
            if (!*key) {
                stack.close();
                continue;
            }
            if (!stack.add_key(std::move(**key))) return std::string(kDuplicateKeyMessage);
        } else {
            auto more = reader.next_element();
            if (!more) return more.error().message;
            if (!*more) {
                stack.close();
                continue;
            }
        }
        if (auto failure = start_value(reader, stack)) return failure;
    }
    if (auto ok = reader.finish(); !ok) return ok.error().message;
    return std::nullopt;
}

bool validate_strict_json(std::string_view text) { return !strict_json_failure(text); }

GenerationCheck validate_generation_manifest(std::string_view channel, std::string_view platform,
                                             std::string_view active_generation_json, std::string_view manifest_json) {
    // 1. Both documents read strictly and decode.
    const auto active = read_strict(active_generation_json);
    const auto manifest = read_strict(manifest_json);
    if (!active || !manifest || !active_decodes(*active) || !manifest_decodes(*manifest)) {
        return GenerationCheck::Unreadable;
    }
    const json& verification = (*manifest)["verification"];
    // 2.
    if (!verification.is_object()) return GenerationCheck::Refused;
    // 3. The platform family.
    const bool darwin = platform.starts_with("darwin-");
    const bool windows = platform.starts_with("windows-");
    if (!darwin && !windows) return GenerationCheck::Refused;

    std::string expected_generation;
    std::string_view signing_key;
    if (windows) {
        // 4.
        if (verification.empty() || verification.size() > 2 || !verification.contains("signing")) {
            return GenerationCheck::Refused;
        }
        for (const auto& [key, value] : verification.items()) {
            if (key != "signing" && key != "windowsDistribution") return GenerationCheck::Refused;
        }
        expected_generation = std::string(platform) + "-" + text((*manifest)["executableSha256"]);
    } else {
        // 5.
        if (channel == kReleaseChannel) {
            signing_key = "teamIdentifier";
        } else if (channel == kDevelopmentChannel) {
            signing_key = "signingAuthority";
        } else {
            return GenerationCheck::Refused;
        }
        if (!has_exactly(verification, {signing_key, "artifactSha256", "embeddedReceiptSha256"})) {
            return GenerationCheck::Refused;
        }
        for (const auto& [key, value] : verification.items()) {
            if (!value.is_string()) return GenerationCheck::Refused;
        }
        expected_generation = std::string(platform) + "-" + text(verification["artifactSha256"]);
    }
    // 6.
    if (channel != kReleaseChannel && channel != kDevelopmentChannel) return GenerationCheck::Refused;
    const bool known_platform = darwin ? (platform == "darwin-arm64" || platform == "darwin-x64")
                                       : (platform == "windows-x64" || platform == "windows-arm64");
    if (!known_platform) return GenerationCheck::Refused;
    // 7.
    if (darwin) {
        const std::string_view expected =
            channel == kReleaseChannel ? expected_team_identifier() : expected_signing_authority();
        if (text(verification[std::string(signing_key)]) != expected) return GenerationCheck::Refused;
        if (!is_digest(verification["artifactSha256"]) || !is_digest(verification["embeddedReceiptSha256"])) {
            return GenerationCheck::Refused;
        }
    }
    // 8.
    const std::string& active_generation = text((*active)["generation"]);
    if (active_generation != expected_generation) return GenerationCheck::Refused;
    // 9.
    if ((*active)["schemaVersion"] != 1 || (*manifest)["schemaVersion"] != 1) return GenerationCheck::Refused;
    // 10.
    if (text((*manifest)["platform"]) != platform) return GenerationCheck::Refused;
    const std::string_view artifact = windows ? "Velmora Norvalis.exe" : "Velmora Norvalis.app";
    if (text((*manifest)["artifactName"]) != artifact) return GenerationCheck::Refused;
    // 11.
    if (text((*manifest)["generation"]) != active_generation || !is_generation_of(active_generation, platform)) {
        return GenerationCheck::Refused;
    }
    // 12.
    if (text((*manifest)["version"]).empty()) return GenerationCheck::Refused;
    const json& timestamp = (*manifest)["buildTimestamp"];
    if (!timestamp.is_null() && !(timestamp.is_string() && !text(timestamp).empty())) return GenerationCheck::Refused;
    // 13.
    if (!is_digest((*manifest)["executableSha256"])) return GenerationCheck::Refused;
    return GenerationCheck::Accepted;
}

}  // namespace norvalis::domain::companion_update
