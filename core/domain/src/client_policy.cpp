/*
 * Reads remotely supplied configs into a client policy and decides from it whether a start is
 * blocked. A payload is first checked as strict JSON and then scanned, so that only the configs
 * the policy needs are built; parsing those gives version floors, service capacity and plugin
 * availability. A structural error anywhere in the consulted configs rejects the whole set. The
 * start gate compares installed versions with the floors and picks a single block reason by fixed
 * precedence. Payload checking and policy parsing share the same config names, so the two must
 * change together.
 */
#include "norvalis/domain/client_policy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <compare>
#include <cstdint>
#include <utility>

#include "companion_json.hpp"
#include "norvalis/domain/companion_update.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::domain::client_policy {

namespace {

using nlohmann::json;
using support::RecordDecoder;

// When this config is present, the four per-topic configs below it are not read at all. The
// minimum versions config is applied on top in either case. A name added here must also go into
// consulted_config_key.
constexpr std::string_view kUnifiedConfig = "velmora_norvalis_client_policy";
constexpr std::string_view kAppUpdateConfig = "velmora_norvalis_app_required_update";
constexpr std::string_view kPluginUpdateConfig = "velmora_norvalis_plugin_required_update";
constexpr std::string_view kCapacityConfig = "velmora_norvalis_capacity";
constexpr std::string_view kAvailabilityConfig = "velmora_norvalis_plugin_availability";
constexpr std::string_view kMinimumVersionsConfig = "velmora_norvalis_minimum_versions";

constexpr auto kCapacityWords = companion_json::words<ServiceCapacity>("ServiceCapacity", "off", "warning", "blocked");
constexpr auto kAvailabilityWords =
    companion_json::words<PluginAvailability>("PluginAvailability", "available", "coming_soon");

// Returns a pointer into the object, valid only while that object lives and is not changed. A
// non-object gives null just like an absent key, so callers need no type check first.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool schema_version_one(const json& document) {
    const json* version = member(document, "schema_version");
    // The integer test matters because the library compares numbers by value: 1.0 would equal 1
    // without it.
    return version != nullptr && version->is_number_integer() && *version == 1;
}

// Floors of the unified config: both members required texts.
std::optional<VersionFloors> required_floors(const json& document) {
    // An empty text passes here and means no floor; whether a non-empty one is a readable version
    // is checked later in parse_dynamic_configs.
    auto minimum = text_member(document, "minimum_version");
    auto warning = text_member(document, "warning_version");
    if (!minimum || !warning) return std::nullopt;
    return VersionFloors{std::move(*minimum), std::move(*warning)};
}

// Floors of a per-topic config: an absent member is no floor, any other
// value than a text is refused.
std::optional<VersionFloors> optional_floors(const json& document) {
    VersionFloors floors;
    for (auto [key, target] : {std::pair{"minimum_version", &floors.minimum_version},
                               std::pair{"warning_version", &floors.warning_version}}) {
        // Absence and JSON null differ: a missing member keeps the empty default, while null is
        // not a string and fails the whole config.
        const json* value = member(document, key);
        if (value == nullptr) continue;
        if (!value->is_string()) return std::nullopt;
        *target = value->get<std::string>();
    }
    return floors;
}

// The return type is whatever the table's find gives, so one template serves both enums. A wrong
// schema version, a missing mode and an unknown word all come back as no value, which
// parse_dynamic_configs treats as invalid.
template <class Table>
auto mode_word(const json& document, const Table& table) -> decltype(table.find("")) {
    if (!schema_version_one(document)) return std::nullopt;
    auto mode = text_member(document, "mode");
    if (!mode) return std::nullopt;
    return table.find(*mode);
}

// Semantic-version precedence puts a prerelease under its release, so 2.0.0-beta is below a floor
// of 2.0.0. Equal versions are not below.
bool below(const support::SemanticVersion& version, const support::SemanticVersion& floor) {
    return support::compare_precedence(version, floor) == std::strong_ordering::less;
}

// Raises a floor's minimum to `candidate` when the minimum is empty, unreadable or lower.
void raise_minimum(VersionFloors& floors, const json& document, std::string_view key) {
    // A missing, non-text or unreadable candidate leaves the floor as it was instead of failing
    // the parse.
    auto candidate_text = text_member(document, key);
    if (!candidate_text) return;
    auto candidate = read_version(*candidate_text);
    if (!candidate) return;
    auto current = read_version(floors.minimum_version);
    // The floor never goes down: with a minimum of 1.4.0, a candidate of 1.3.0 changes nothing and
    // 1.5.0 replaces it. The text can be moved because the comparison uses the parsed copy.
    if (floors.minimum_version.empty() || !current || below(*current, *candidate)) {
        floors.minimum_version = std::move(*candidate_text);
    }
}

// Compares enumerator values, so UpdateStatus must be declared in rising severity: None, Warning,
// Required.
UpdateStatus worse(UpdateStatus a, UpdateStatus b) { return std::max(a, b); }

// The configs parse_dynamic_configs looks up, each by its name and by its hash key.
bool consulted_config_key(std::string_view key) {
    // Built once on first use, as each hash key needs a computed string. A config missing from
    // this list would be left out of the scanned payload, and parse_dynamic_configs would then
    // take it as absent during the check.
    static const auto keys = [] {
        constexpr std::array<std::string_view, 6> kNames = {kUnifiedConfig,      kAppUpdateConfig,
                                                            kPluginUpdateConfig, kCapacityConfig,
                                                            kAvailabilityConfig, kMinimumVersionsConfig};
        std::array<std::string, 2 * kNames.size()> all;
        // Each name takes two neighbouring slots, so index 2 fills slot 4 with the name and slot 5
        // with its hash key.
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            all[2 * i] = std::string(kNames[i]);
            all[2 * i + 1] = config_hash_key(kNames[i]);
        }
        return all;
    }();
    return std::ranges::find(keys, key) != keys.end();
}

template <class Int>
bool reads_exactly(std::string_view text, Int& value) {
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer must be compared too; otherwise "12.5" would read as the integer 12.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

// Whether the value at the reader would build as support::parse_json builds
// it (the reader bounds the nesting the same way; a number must fit its
// integer or be a finite double), without building it. The text has passed
// the strict check, so nothing else can fail.
bool value_builds(support::JsonReader& reader) {
    // On success the reader stands just after the value. Objects and arrays recurse through this
    // function, and next_key and next_element report two things: an outer failure, and an inner
    // empty or false result at the end of the container.
    const auto type = reader.peek();
    if (!type) return false;
    switch (*type) {
        case support::JsonType::Object: {
            if (!reader.begin_object()) return false;
            while (true) {
                const auto key = reader.next_key();
                if (!key) return false;
                if (!*key) return true;
                if (!value_builds(reader)) return false;
            }
        }
        case support::JsonType::Array: {
            if (!reader.begin_array()) return false;
            while (true) {
                const auto more = reader.next_element();
                if (!more) return false;
                if (!*more) return true;
                if (!value_builds(reader)) return false;
            }
        }
        case support::JsonType::Number: {
            const auto number = reader.read_number();
            if (!number) return false;
            // Integers outside 64 bits fall through to the double test: 18446744073709551616 is
            // one more than the unsigned maximum but still builds as a double. A number such as
            // 1e400 fits neither and fails.
            if (number->integral) {
                std::int64_t signed_value = 0;
                std::uint64_t unsigned_value = 0;
                if (number->negative ? reads_exactly(number->text, signed_value)
                                     : reads_exactly(number->text, unsigned_value)) {
                    return true;
                }
            }
            double value = 0;
            return reads_exactly(number->text, value) && std::isfinite(value);
        }
        default: return reader.skip_value().has_value();
    }
}

// The value at the reader, built as support::parse_json would build it in its place.
std::optional<json> built_value(support::JsonReader& reader) {
    // The start must be noted before skip_value moves the reader, since the two positions mark out
    // the slice to parse.
    const std::size_t start = reader.position();
    const std::size_t depth = reader.depth();
    if (!reader.skip_value()) return std::nullopt;
    // The slice is parsed as a document of its own, which would restart the depth count at zero.
    // Subtracting the levels already open keeps the total nesting limit the same as for the whole
    // text.
    auto value = support::parse_json(reader.text().substr(start, reader.position() - start),
                                     {.max_depth = support::kJsonMaxDepth - depth});
    if (!value) return std::nullopt;
    return std::move(*value);
}

// What the payload check reads of a strict document: its members
// "statsigPayload" and "dynamic_configs", the configs cut down to those the
// policy looks up. The rest is only checked to build, so the check answers
// as it would over the whole document built into a value, without building
// the many configs it never reads.
struct PayloadDocument {
    // Counts all top-level members, including ignored ones, so that check_payload can insist on a
    // wrapper with nothing beside "statsigPayload".
    std::size_t members = 0;
    std::optional<json> statsig_payload;
    std::optional<json> dynamic_configs;
};

std::optional<json> consulted_configs(support::JsonReader& reader) {
    if (!reader.begin_object()) return std::nullopt;
    json configs = json::object();
    while (true) {
        auto key = reader.next_key();
        if (!key) return std::nullopt;
        if (!*key) return configs;
        // Other configs still go through value_builds, which also moves the reader past them; a
        // bad number in an unused config therefore makes the payload fail.
        if (consulted_config_key(**key)) {
            auto value = built_value(reader);
            if (!value) return std::nullopt;
            configs[std::move(**key)] = std::move(*value);
        } else if (!value_builds(reader)) {
            return std::nullopt;
        }
    }
}

// None when the text is not an object (no payload then) or a value would not build.
std::optional<PayloadDocument> read_payload_document(std::string_view text) {
    support::JsonReader reader(text);
    const auto type = reader.peek();
    if (!type || *type != support::JsonType::Object || !reader.begin_object()) return std::nullopt;
    PayloadDocument document;
    while (true) {
        auto key = reader.next_key();
        if (!key) return std::nullopt;
        if (!*key) break;
        ++document.members;
        if (**key == "statsigPayload") {
            document.statsig_payload = built_value(reader);
            if (!document.statsig_payload) return std::nullopt;
        } else if (**key == "dynamic_configs") {
            // Only an object can be filtered by key. Any other type is built as it is, and
            // check_payload then refuses it with its own is_object test.
            const auto value_type = reader.peek();
            if (!value_type) return std::nullopt;
            document.dynamic_configs =
                *value_type == support::JsonType::Object ? consulted_configs(reader) : built_value(reader);
            if (!document.dynamic_configs) return std::nullopt;
        } else if (!value_builds(reader)) {
            return std::nullopt;
        }
    }
    if (!reader.finish()) return std::nullopt;
    return document;
}

}  // namespace

// A rolling hash with factor 31 that wraps at 32 bits, written in decimal. "ab" gives 97 * 31 + 98
// = 3105. Bytes are taken as unsigned so that non-ASCII names give the same result whether or not
// plain char is signed.
std::string config_hash_key(std::string_view name) {
    std::uint32_t hash = 0;
    for (unsigned char byte : name) hash = hash * 31u + byte;
    return std::to_string(hash);
}

// Has three outcomes: an error, success holding nothing when the config is absent, and success
// holding a copy of its "value" object. Callers must test both layers.
std::expected<std::optional<json>, InvalidConfigs> find_config(const json& configs, std::string_view name) {
    const json* by_name = member(configs, name);
    const json* by_hash = member(configs, config_hash_key(name));
    // A config present under both its name and its hash is ambiguous and refused, even if the two
    // entries are equal.
    if (by_name != nullptr && by_hash != nullptr) return std::unexpected(InvalidConfigs{});
    const json* config = by_name != nullptr ? by_name : by_hash;
    if (config == nullptr) return std::optional<json>();
    const json* value = member(*config, "value");
    if (value == nullptr || !value->is_object()) return std::unexpected(InvalidConfigs{});
    return std::optional<json>(*value);
}

// Returns either a complete policy or an error, never a partly filled one. An empty object is
// valid and leaves the policy at its defaults.
std::expected<ClientPolicy, InvalidConfigs> parse_dynamic_configs(const json& configs) {
    if (!configs.is_object()) return std::unexpected(InvalidConfigs{});
    ClientPolicy policy;
    auto unified = find_config(configs, kUnifiedConfig);
    if (!unified) return std::unexpected(unified.error());
    // The unified form is all or nothing: the three floor pairs, the capacity and the availability
    // are all required. Because the per-topic configs are skipped here, errors inside them cannot
    // reject the set.
    if (*unified) {
        const json& document = **unified;
        if (!schema_version_one(document)) return std::unexpected(InvalidConfigs{});
        const json* updates = member(document, "updates");
        if (updates == nullptr || !updates->is_object()) return std::unexpected(InvalidConfigs{});
        for (auto [key, target] :
             {std::pair{"app", &policy.app}, std::pair{"plugin", &policy.plugin}, std::pair{"vexil", &policy.vexil}}) {
            const json* floors_document = member(*updates, key);
            if (floors_document == nullptr) return std::unexpected(InvalidConfigs{});
            auto floors = required_floors(*floors_document);
            if (!floors) return std::unexpected(InvalidConfigs{});
            *target = std::move(*floors);
        }
        auto capacity = text_member(document, "service_capacity");
        auto availability = text_member(document, "plugin_availability");
        // A missing text and an unknown word both end as no value, so the one test below covers
        // the two cases.
        auto capacity_word = capacity ? kCapacityWords.find(*capacity) : std::nullopt;
        auto availability_word = availability ? kAvailabilityWords.find(*availability) : std::nullopt;
        if (!capacity_word || !availability_word) return std::unexpected(InvalidConfigs{});
        policy.service_capacity = *capacity_word;
        policy.plugin_availability = *availability_word;
    } else {
        // Each per-topic config is optional, and an absent one keeps the policy default. None of
        // them sets the vexil floors, which stay at their default in this branch until the minimum
        // versions are applied.
        for (auto [name, target] :
             {std::pair{kAppUpdateConfig, &policy.app}, std::pair{kPluginUpdateConfig, &policy.plugin}}) {
            auto config = find_config(configs, name);
            if (!config) return std::unexpected(config.error());
            if (!*config) continue;
            auto floors = optional_floors(**config);
            if (!floors) return std::unexpected(InvalidConfigs{});
            *target = std::move(*floors);
        }
        auto capacity = find_config(configs, kCapacityConfig);
        if (!capacity) return std::unexpected(capacity.error());
        if (*capacity) {
            auto word = mode_word(**capacity, kCapacityWords);
            if (!word) return std::unexpected(InvalidConfigs{});
            policy.service_capacity = *word;
        }
        auto availability = find_config(configs, kAvailabilityConfig);
        if (!availability) return std::unexpected(availability.error());
        if (*availability) {
            auto word = mode_word(**availability, kAvailabilityWords);
            if (!word) return std::unexpected(InvalidConfigs{});
            policy.plugin_availability = *word;
        }
    }
    // Checks the floors from both branches before raise_minimum runs, so an unreadable floor is
    // reported as invalid and not quietly replaced by a candidate.
    for (const VersionFloors* floors : {&policy.app, &policy.plugin, &policy.vexil}) {
        if (!usable_version_text(floors->minimum_version) || !usable_version_text(floors->warning_version)) {
            return std::unexpected(InvalidConfigs{});
        }
    }
    auto minimums = find_config(configs, kMinimumVersionsConfig);
    if (!minimums) return std::unexpected(minimums.error());
    if (*minimums) {
        // The member minimum_app_version feeds the vexil floors; policy.app is not changed by this
        // config.
        raise_minimum(policy.vexil, **minimums, "minimum_app_version");
        raise_minimum(policy.plugin, **minimums, "minimum_plugin_version");
    }
    return policy;
}

// The size test comes first, so an oversized text is turned down without being scanned.
bool validate_payload(std::string_view bytes) {
    return bytes.size() <= kMaxPayloadBytes && check_payload(bytes) == PayloadCheck::Accepted;
}

// Strictness is tested before size, so a malformed text is Unreadable at any length and an
// oversized but well-formed one is Refused. Every later failure is also Refused.
PayloadCheck check_payload(std::string_view bytes) {
    if (!companion_update::validate_strict_json(bytes)) return PayloadCheck::Unreadable;
    if (bytes.size() > kMaxPayloadBytes) return PayloadCheck::Refused;
    auto document = read_payload_document(bytes);
    if (!document) return PayloadCheck::Refused;
    if (document->statsig_payload) {
        // The wrapper form allows exactly one member, and it must hold a string with the real
        // document as JSON text. That text passed the outer check only as a string, so it needs
        // its own size and strictness checks.
        if (document->members != 1 || !document->statsig_payload->is_string()) return PayloadCheck::Refused;
        const auto& inner = document->statsig_payload->get_ref<const std::string&>();
        if (inner.size() > kMaxInnerPayloadBytes || !companion_update::validate_strict_json(inner)) {
            return PayloadCheck::Refused;
        }
        // The inner text is a reference into the current document, so reading must finish before
        // the document is replaced below. Unwrapping happens once: a "statsigPayload" member
        // inside the inner document is not opened.
        auto inner_document = read_payload_document(inner);
        if (!inner_document) return PayloadCheck::Refused;
        document = std::move(inner_document);
    } else if (bytes.size() > kMaxInnerPayloadBytes) {
        // An unwrapped document has to meet the same size limit as an inner one, so leaving out
        // the wrapper does not gain room.
        return PayloadCheck::Refused;
    }
    const auto& configs = document->dynamic_configs;
    return configs && configs->is_object() && parse_dynamic_configs(*configs).has_value() ? PayloadCheck::Accepted
                                                                                          : PayloadCheck::Refused;
}

std::optional<support::SemanticVersion> read_version(std::string_view text) {
    // The length is limited before parsing; a longer text counts as unreadable even if its syntax
    // is right.
    if (text.size() > kMaxVersionBytes) return std::nullopt;
    return support::parse_semantic_version(text);
}

bool usable_version_text(std::string_view text) { return text.empty() || read_version(text).has_value(); }

// Unreadable input leads to Required: both a non-empty floor that cannot be read and a version
// that cannot be read, even when no floor is set. With minimum 1.2.0 and warning 1.5.0, version
// 1.1.9 is Required, 1.2.0 is Warning and 1.5.0 is None.
UpdateStatus floor_status(std::string_view version_text, const VersionFloors& floors) {
    const auto minimum = read_version(floors.minimum_version);
    const auto warning = read_version(floors.warning_version);
    if ((!floors.minimum_version.empty() && !minimum) || (!floors.warning_version.empty() && !warning)) {
        return UpdateStatus::Required;
    }
    const auto version = read_version(version_text);
    if (!version || (minimum && below(*version, *minimum))) return UpdateStatus::Required;
    if (warning && below(*version, *warning)) return UpdateStatus::Warning;
    return UpdateStatus::None;
}

UpdateStatus worst_status(std::span<const std::string> versions, const VersionFloors& floors) {
    UpdateStatus worst = UpdateStatus::None;
    for (const auto& version : versions) {
        // Skips unreadable versions, which floor_status alone would report as Required. An empty
        // list, or one with no readable entry, therefore gives None and does not block.
        if (!read_version(version)) continue;
        worst = worse(worst, floor_status(version, floors));
    }
    return worst;
}

// Takes the higher of the built-in and the configured minimum, so a config can raise the built-in
// one but not lower it. The warning floor passes through unchanged.
VersionFloors effective_vexil_floors(const VersionFloors& configured) {
    VersionFloors floors = configured;
    const auto built_in = read_version(kBuiltInVexilMinimum);
    const auto minimum = read_version(configured.minimum_version);
    // The built-in minimum is dereferenced unchecked, so the constant must stay a readable version
    // within kMaxVersionBytes.
    if (!minimum || !below(*built_in, *minimum)) floors.minimum_version = std::string(kBuiltInVexilMinimum);
    return floors;
}

// The three update statuses and the capacity are filled in whatever blocks the start, so a caller
// can show them all while reason names only the first blocker. Warning statuses set no reason.
ClientPolicyReduction evaluate_start_gate(const ClientPolicy& policy, Platform platform, std::string_view app_version,
                                          std::span<const std::string> vexil_versions,
                                          std::span<const std::string> plugin_versions,
                                          bool context_capacity_exceeded) {
    ClientPolicyReduction out;
    out.app = floor_status(app_version, policy.app);
    out.vexil = worst_status(vexil_versions, effective_vexil_floors(policy.vexil));
    out.plugin = worst_status(plugin_versions, policy.plugin);
    out.service_capacity = policy.service_capacity;
    const bool windows = platform == Platform::Windows;
    const bool coming_soon = policy.plugin_availability == PluginAvailability::ComingSoon;
    // The order of the branches is the precedence. If the app and the plugin are both Required,
    // the reason is AppUpdate, and a blocked capacity shows only when no update is required.
    if (context_capacity_exceeded) {
        out.reason = BlockReason::ContextUnavailable;
        // ComingSoon is reported only on Windows; on other platforms the output keeps its default
        // even if the policy says otherwise. Here it is still recorded although the context limit
        // supplies the reason.
        if (windows && coming_soon) out.plugin_availability = PluginAvailability::ComingSoon;
    } else if (windows && coming_soon) {
        out.reason = BlockReason::Availability;
        out.plugin_availability = PluginAvailability::ComingSoon;
    } else if (out.app == UpdateStatus::Required) {
        out.reason = BlockReason::AppUpdate;
    } else if (out.plugin == UpdateStatus::Required) {
        out.reason = BlockReason::PluginUpdate;
    } else if (out.vexil == UpdateStatus::Required) {
        out.reason = BlockReason::VexilUpdate;
    } else if (policy.service_capacity == ServiceCapacity::Blocked) {
        out.reason = BlockReason::Capacity;
    }
    return out;
}

// All seven keys are written each time. With nothing blocking, reason is an explicit null and not
// a missing key.
json write_json(const ClientPolicyReduction& value) {
    using companion_control_v2_session::word;
    return {{"appUpdate", std::string(word(value.app))},
            {"vexilUpdate", std::string(word(value.vexil))},
            {"pluginUpdate", std::string(word(value.plugin))},
            {"serviceCapacity", std::string(word(value.service_capacity))},
            {"pluginAvailability", std::string(word(value.plugin_availability))},
            {"blocksStart", value.blocks_start()},
            {"reason", value.reason ? json(std::string(word(*value.reason))) : json(nullptr)}};
}

// The type_identity argument carries no data and only selects the overload. The decoder is built
// on the first call and kept until the program ends, so the returned reference can be stored.
const support::Decoder<VersionFloors>& json_decoder(std::type_identity<VersionFloors>) {
    static const support::Decoder<VersionFloors> decoder =
        RecordDecoder<VersionFloors>("VersionFloors")
            .field("minimum_version", &VersionFloors::minimum_version)
            .field("warning_version", &VersionFloors::warning_version);
    return decoder;
}

// Only plugin_availability is registered as optional, so a record without it can still be decoded.
// Both enum fields use the same word tables as the config parser, which keeps the accepted
// spellings the same.
const support::Decoder<ClientPolicy>& json_decoder(std::type_identity<ClientPolicy>) {
    static const support::Decoder<ClientPolicy> decoder =
        RecordDecoder<ClientPolicy>("ClientPolicy")
            .field("app", &ClientPolicy::app)
            .field("plugin", &ClientPolicy::plugin)
            .field("vexil", &ClientPolicy::vexil)
            .field("service_capacity", &ClientPolicy::service_capacity,
                   kCapacityWords.word_or_position_decoder(std::nullopt))
            .optional("plugin_availability", &ClientPolicy::plugin_availability,
                      kAvailabilityWords.word_or_position_decoder(std::nullopt));
    return decoder;
}

}  // namespace norvalis::domain::client_policy
