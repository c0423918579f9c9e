#pragma once

// The canonical capture requests that the atomic capture ledgers keep: the
// Start, the Stop and the audio binding request. A stored request is accepted
// only when its text equals the canonical writing of the request it decodes
// to: compact JSON with the keys sorted at every level.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_contract.hpp"
#include "norvalis/store/error.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::store {

// The live auth observation as stored: the two counters as 20-digit key texts.
struct LiveAuthObservationWire {
    std::string scope_fingerprint;
    std::string auth_probe_generation;
    std::string expected_cache_revision;
    friend bool operator==(const LiveAuthObservationWire&, const LiveAuthObservationWire&) = default;
};

// The checked observation (the caller parses the two key texts).
struct LiveAuthObservation {
    std::string scope_fingerprint;
    std::uint64_t auth_probe_generation = 0;
    std::uint64_t expected_cache_revision = 0;
    friend bool operator==(const LiveAuthObservation&, const LiveAuthObservation&) = default;
};

// The "plan" object as stored: the planned engine effects, each read and checked.
struct CanonicalCapturePlanWire {
    std::vector<host_contract::EngineEffect> effects;
    friend bool operator==(const CanonicalCapturePlanWire&, const CanonicalCapturePlanWire&) = default;
};

// A Start request as stored. Version 1 lacks scope_authority_version and
// live_auth_observation; which key sets are exact is the ledger's check.
struct CanonicalStartRequestWire {
    std::uint16_t version = 0;
    std::string request_id;
    host_contract::LifecycleCommand command;
    std::optional<std::string> title;
    std::string expected_audio_file_name;
    std::string created_at;
    std::optional<std::string> originating_scope;
    std::optional<std::uint16_t> scope_authority_version;
    std::optional<LiveAuthObservationWire> live_auth_observation;
    host_contract::HostCapabilitySnapshot capabilities;
    CanonicalCapturePlanWire plan;
    friend bool operator==(const CanonicalStartRequestWire&, const CanonicalStartRequestWire&) = default;
};

// The system-audio half of a capture plan.
struct SystemAudioPlan {
    std::string effect_id;
    host_contract::AudioFormat format;
    friend bool operator==(const SystemAudioPlan&, const SystemAudioPlan&) = default;
};

// A capture plan as check_capture_plan accepts it: a microphone start,
// optionally a system-audio start with another effect id.
struct CanonicalCapturePlan {
    std::string microphone_effect_id;
    host_contract::AudioFormat microphone_format;
    std::optional<SystemAudioPlan> system_audio;
    friend bool operator==(const CanonicalCapturePlan&, const CanonicalCapturePlan&) = default;
};

struct CanonicalStartRequest {
    std::uint16_t version = 1;
    std::string request_id;
    host_contract::LifecycleCommand command;
    std::optional<std::string> title;
    std::string expected_audio_file_name;
    std::string created_at;
    std::optional<std::string> originating_scope;
    std::optional<std::uint16_t> scope_authority_version;      // version 2 only
    std::optional<LiveAuthObservation> live_auth_observation;  // version 2 only
    host_contract::HostCapabilitySnapshot capabilities;
    CanonicalCapturePlan plan;
    friend bool operator==(const CanonicalStartRequest&, const CanonicalStartRequest&) = default;
};

struct CanonicalStopRequest {
    std::uint16_t version = 1;
    std::string request_id;
    host_contract::LifecycleCommand command;
    std::string stop_effect_id;
    std::optional<std::uint16_t> scope_authority_version;      // version 2 only
    std::optional<LiveAuthObservation> live_auth_observation;  // version 2 only
    friend bool operator==(const CanonicalStopRequest&, const CanonicalStopRequest&) = default;
};

struct CanonicalBindingRequest {
    std::uint16_t version = 1;
    std::string request_id;
    std::string start_request_id;
    friend bool operator==(const CanonicalBindingRequest&, const CanonicalBindingRequest&) = default;
};

// ---------------------------------------------------------------------------
// Reading stored requests (generic value first: a repeated key keeps its last value)

support::DecodeResult<CanonicalStartRequestWire> read_start_request_wire(const nlohmann::json& value);
support::DecodeResult<CanonicalStartRequestWire> read_start_request_wire_text(std::string_view text);
support::DecodeResult<LiveAuthObservationWire> read_live_auth_observation_wire(const nlohmann::json& value);

const support::RecordDecoder<LiveAuthObservationWire>& json_decoder(std::type_identity<LiveAuthObservationWire>);
const support::RecordDecoder<CanonicalCapturePlanWire>& json_decoder(std::type_identity<CanonicalCapturePlanWire>);
const support::RecordDecoder<CanonicalStartRequestWire>& json_decoder(std::type_identity<CanonicalStartRequestWire>);

// ---------------------------------------------------------------------------
// Start

// "session-" + one or more of A-Z a-z 0-9 "+" "-" "_" + ".wav".
bool is_portable_audio_file_name(std::string_view name) noexcept;

// In order, the first failure ending it (InvalidAtomicStart unless said):
// version ("unsupported request version"), command kind ("atomic request must
// contain Start"), the safe ids of meeting, session, command and request, the
// audio file name, created_at, title, then the normalized capture plan
// (its HostContract error).
std::expected<void, StoreError> validate_start_request(const CanonicalStartRequest& request);

// Version 1 and version 2 requests from their decoded parts, validated.
std::expected<CanonicalStartRequest, StoreError> build_start_request_v1(
    std::string request_id, host_contract::LifecycleCommand command, std::optional<std::string> title,
    std::string expected_audio_file_name, std::string created_at, std::optional<std::string> originating_scope,
    host_contract::HostCapabilitySnapshot capabilities, CanonicalCapturePlan plan);
std::expected<CanonicalStartRequest, StoreError> build_start_request_v2(
    std::string request_id, host_contract::LifecycleCommand command, std::optional<std::string> title,
    std::string expected_audio_file_name, std::string created_at, std::optional<std::string> originating_scope,
    std::uint16_t scope_authority_version, std::optional<LiveAuthObservation> live_auth_observation,
    host_contract::HostCapabilitySnapshot capabilities, CanonicalCapturePlan plan);

// The microphone effect id, then the system-audio one, must be safe opaque
// ids, and the two must differ ("capture effect ids must be distinct").
std::expected<CanonicalCapturePlan, StoreError> check_capture_plan(std::string microphone_effect_id,
                                                                   host_contract::AudioFormat microphone_format,
                                                                   std::optional<SystemAudioPlan> system_audio);

// The effects a plan stands for, targeting the command's session: a
// microphone start, then a system-audio start when planned (HostContract on failure).
std::expected<std::vector<host_contract::EngineEffect>, StoreError> normalized_capture_plan(
    const CanonicalCapturePlan& plan, const host_contract::LifecycleCommand& command);

// Validates, then requires the microphone capability (and the system-audio
// one when planned; HostContract MissingCapability), then builds the plan.
std::expected<std::vector<host_contract::EngineEffect>, StoreError> check_start_capabilities(
    const CanonicalStartRequest& request);

// The canonical text: validated, sorted keys, compact, portable.
std::expected<std::string, StoreError> canonical_start_json(const CanonicalStartRequest& request);

// ---------------------------------------------------------------------------
// Stop

// Version, command kind ("atomic request must contain Stop"), then the safe
// ids of meeting, session, command, request and stop effect (InvalidAtomicStop).
std::expected<void, StoreError> validate_stop_request(const CanonicalStopRequest& request);
std::expected<CanonicalStopRequest, StoreError> build_stop_request(std::string request_id,
                                                                   host_contract::LifecycleCommand command,
                                                                   std::string stop_effect_id);
std::expected<CanonicalStopRequest, StoreError> build_stop_request_v2(
    std::string request_id, host_contract::LifecycleCommand command, std::string stop_effect_id,
    std::uint16_t scope_authority_version, std::optional<LiveAuthObservation> live_auth_observation);
std::expected<std::string, StoreError> canonical_stop_json(const CanonicalStopRequest& request);

// The stop-capture effect of a Stop for a target, fenced by the Start effects
// admitted before it (1 or 2 distinct ids). HostContract on failure.
std::expected<host_contract::EngineEffect, StoreError> stop_capture_effect(
    const CanonicalStopRequest& request, const host_contract::SafeSessionTarget& target,
    std::vector<std::string> admitted_start_effect_ids);

// ---------------------------------------------------------------------------
// Audio binding

std::expected<CanonicalBindingRequest, StoreError> build_binding_request(std::string request_id,
                                                                         std::string start_request_id);
std::expected<void, StoreError> validate_binding_request(const CanonicalBindingRequest& request);
// {"request_id":…,"start_request_id":…,"version":1}
std::expected<std::string, StoreError> canonical_binding_json(const CanonicalBindingRequest& request);

}  // namespace norvalis::store
