#pragma once

// The client policy: update floors for this application, the companion
// plug-in and the Vexil desktop application that hosts it, the hosted
// service's capacity and the plug-in's availability, read from the
// feature-flag service's dynamic configs and reduced, for one set of client
// versions, to update statuses and the one reason (if any) that blocks a
// recording start.
//
// Configs. The dynamic-configs object holds each config under its name or
// under the decimal text of its 31-multiplier hash (never both); a present
// config is an object whose "value" object is its document:
//   "velmora_norvalis_client_policy"          {"schema_version": 1, "updates":
//        {"app"|"plugin"|"vexil": floors}, "service_capacity", "plugin_availability"}
//   "velmora_norvalis_app_required_update"    floors, each member optional
//   "velmora_norvalis_plugin_required_update" floors, each member optional
//   "velmora_norvalis_capacity"               {"schema_version": 1, "mode"}
//   "velmora_norvalis_plugin_availability"    {"schema_version": 1, "mode"}
//   "velmora_norvalis_minimum_versions"       {"minimum_app_version", "minimum_plugin_version"}
// floors = {"minimum_version": text, "warning_version": text}, "" = no floor.
// The unified config wins over the older per-topic ones; the minimum-versions
// config only raises floors, and its "minimum_app_version" raises the Vexil
// floor (it names the host application's version). Every version text of
// the configs must be empty or a semantic version of at most 128 bytes, or
// the whole policy is invalid; a client's own unreadable version simply
// counts as below any minimum (the app) or is skipped (list entries).
//
// Platforms are "macos" and "windows" only: the Linux application speaks the
// "macos" dialect. Nothing here keeps state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "norvalis/domain/companion_state.hpp"
#include "norvalis/support/json_decode.hpp"
#include "norvalis/support/semver.hpp"

namespace norvalis::domain::client_policy {

using Platform = companion_control_v2_session::CompanionEligibilityPlatform;
using UpdateStatus = companion_control_v2_session::CompanionEligibilityUpdateStatus;
using ServiceCapacity = companion_control_v2_session::CompanionEligibilityCapacity;
using PluginAvailability = companion_control_v2_session::CompanionEligibilityAvailability;
using BlockReason = companion_control_v2_session::CompanionEligibilityReason;

// The minimum every Vexil host must reach, whatever the configs say.
inline constexpr std::string_view kBuiltInVexilMinimum = "26.915.31945";
inline constexpr std::size_t kMaxVersionBytes = 128;
inline constexpr std::size_t kMaxPayloadBytes = 16777216;
inline constexpr std::size_t kMaxInnerPayloadBytes = 12582912;

struct VersionFloors {
    std::string minimum_version;  // "" = no floor
    std::string warning_version;  // "" = no floor
    friend bool operator==(const VersionFloors&, const VersionFloors&) = default;
};

struct ClientPolicy {
    VersionFloors app;
    VersionFloors plugin;
    VersionFloors vexil;
    ServiceCapacity service_capacity = ServiceCapacity::Off;
    // Always known when read from configs; a policy document may leave it
    // out, and then whoever evaluates decides what unknown means.
    std::optional<PluginAvailability> plugin_availability = PluginAvailability::Available;
    friend bool operator==(const ClientPolicy&, const ClientPolicy&) = default;
};

struct ClientPolicyReduction {
    UpdateStatus app = UpdateStatus::None;
    UpdateStatus vexil = UpdateStatus::None;
    UpdateStatus plugin = UpdateStatus::None;
    ServiceCapacity service_capacity = ServiceCapacity::Off;
    PluginAvailability plugin_availability = PluginAvailability::Available;  // as reported
    std::optional<BlockReason> reason;
    bool blocks_start() const noexcept { return reason.has_value(); }
    friend bool operator==(const ClientPolicyReduction&, const ClientPolicyReduction&) = default;
};

// The configs cannot be read (a name stored twice, a malformed config).
struct InvalidConfigs {
    friend bool operator==(const InvalidConfigs&, const InvalidConfigs&) = default;
};

// h = h × 31 + byte over the name, wrapping at 2^32, as decimal text.
std::string config_hash_key(std::string_view name);

// The config's "value" object, none when the config is absent.
std::expected<std::optional<nlohmann::json>, InvalidConfigs> find_config(const nlohmann::json& configs,
                                                                         std::string_view name);

std::expected<ClientPolicy, InvalidConfigs> parse_dynamic_configs(const nlohmann::json& configs);

// Whether the bytes are an acceptable feature-flag payload (directly or
// wrapped as the text of a lone "statsigPayload") whose "dynamic_configs"
// yield a policy.
bool validate_payload(std::string_view bytes);

// The same check, telling a text that is not strict JSON (Unreadable) from a
// document that is not an acceptable payload (Refused). The strict check
// comes first, whatever the size.
enum class PayloadCheck { Accepted, Unreadable, Refused };
PayloadCheck check_payload(std::string_view bytes);

// A version of at most 128 bytes that reads as a semantic version.
std::optional<support::SemanticVersion> read_version(std::string_view text);
// Empty, or a readable version.
bool usable_version_text(std::string_view text);

UpdateStatus floor_status(std::string_view version, const VersionFloors& floors);
// The worst status over the readable versions of the list (none when there is none).
UpdateStatus worst_status(std::span<const std::string> versions, const VersionFloors& floors);
// The Vexil floors with the built-in minimum applied.
VersionFloors effective_vexil_floors(const VersionFloors& configured);

ClientPolicyReduction evaluate_start_gate(const ClientPolicy& policy, Platform platform, std::string_view app_version,
                                          std::span<const std::string> vexil_versions,
                                          std::span<const std::string> plugin_versions, bool context_capacity_exceeded);

// {"appUpdate", "blocksStart", "pluginAvailability", "pluginUpdate", "reason", "serviceCapacity", "vexilUpdate"}.
nlohmann::json write_json(const ClientPolicyReduction& value);

// The policy as a document: {"app", "plugin", "vexil": floors,
// "service_capacity", "plugin_availability" (may be left out or null:
// unknown)}; unknown keys refused; the object or the positional array form,
// words also by position.
const support::Decoder<ClientPolicy>& json_decoder(std::type_identity<ClientPolicy>);
const support::Decoder<VersionFloors>& json_decoder(std::type_identity<VersionFloors>);

}  // namespace norvalis::domain::client_policy
