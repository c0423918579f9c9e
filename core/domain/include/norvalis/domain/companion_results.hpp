#pragma once

// The result documents of the companion methods not covered by the state,
// uploads and home documents, and the check every answer passes before it
// is sent or stored.
//
// Reading (every document here): a JSON object (an array is refused) with
// only its listed keys and every required key; an optional key may be absent
// or null, both meaning no value; integers are JSON integers without fraction
// or exponent, not negative, within their width; enumeration words are
// exact. `CompanionQuitForUpdateResult` alone ignores keys it does not know.
//
// Writing (initialize, stop and settings results): an optional member without
// a value is left out; keys come out in ascending byte order.
//
// result document by method:
//   companion.initialize                      CompanionInitializeResult
//   client.setContext, recording.retry        CompanionRetryUploadResult
//   companion.getState, recording.start,
//   permissions.*                             CompanionState
//   recording.stop                            CompanionStopRecordingResult
//   recording.getUploads                      CompanionUploadsResult
//   settings.get, settings.update             CompanionSettingsState
//   home.getSnapshot                          CompanionHomeSnapshot
//   lifecycle.quitForUpdate                   CompanionQuitForUpdateResult (read only)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/domain/companion_document.hpp"
#include "norvalis/domain/companion_params.hpp"
#include "norvalis/domain/companion_protocol.hpp"
#include "norvalis/domain/companion_state.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_control_v2_session {

// "protocolVersion", "ownerEpoch", "companionVersion", "capabilities", "state".
struct CompanionInitializeResult {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string owner_epoch;
    std::string companion_version;
    std::vector<std::string> capabilities;
    CompanionState state;
    friend bool operator==(const CompanionInitializeResult&, const CompanionInitializeResult&) = default;
};

// "accepted": true is the only acceptable answer.
struct CompanionRetryUploadResult {
    bool accepted = false;
    friend bool operator==(const CompanionRetryUploadResult&, const CompanionRetryUploadResult&) = default;
};

// "sessionId", "outcome" ("saved" is the only outcome accepted).
struct CompanionRecordingCompletion {
    std::string session_id;
    std::string outcome;
    friend bool operator==(const CompanionRecordingCompletion&, const CompanionRecordingCompletion&) = default;
};

// "state", "completion" (left out when absent).
struct CompanionStopRecordingResult {
    CompanionState state;
    std::optional<CompanionRecordingCompletion> completion;
    friend bool operator==(const CompanionStopRecordingResult&, const CompanionStopRecordingResult&) = default;
};

enum class CompanionSettingsStatus : std::uint8_t { Ready, Saving, Unavailable };
std::string_view word(CompanionSettingsStatus value) noexcept;

// Which settings exist for this user; each written only when present.
struct CompanionSettingsAvailability {
    std::optional<bool> reminders;
    std::optional<bool> meeting_detection;
    std::optional<bool> sound_effects;
    friend bool operator==(const CompanionSettingsAvailability&, const CompanionSettingsAvailability&) = default;
};

// "accountScopeFingerprint", "revision", "status", "canUpdate", "values", "availability".
struct CompanionSettingsState {
    std::string account_scope_fingerprint;
    std::uint64_t revision = 0;
    CompanionSettingsStatus status = CompanionSettingsStatus::Ready;
    bool can_update = false;
    CompanionSettingsValues values;
    CompanionSettingsAvailability availability;
    friend bool operator==(const CompanionSettingsState&, const CompanionSettingsState&) = default;
};

// "disposition" "accepted": "handoffId", "ownerEpoch", "captureAdmissionFenced".
struct CompanionQuitForUpdateAccepted {
    std::string handoff_id;
    std::string owner_epoch;
    bool capture_admission_fenced = false;
    friend bool operator==(const CompanionQuitForUpdateAccepted&, const CompanionQuitForUpdateAccepted&) = default;
};
// "disposition" "blocked": "reason".
struct CompanionQuitForUpdateBlocked {
    CompanionReplacementBlockedReason reason = CompanionReplacementBlockedReason::OwnerUnavailable;
    friend bool operator==(const CompanionQuitForUpdateBlocked&, const CompanionQuitForUpdateBlocked&) = default;
};
using CompanionQuitForUpdateResult = std::variant<CompanionQuitForUpdateAccepted, CompanionQuitForUpdateBlocked>;

const support::Decoder<CompanionInitializeResult>& json_decoder(std::type_identity<CompanionInitializeResult>);
const support::Decoder<CompanionRetryUploadResult>& json_decoder(std::type_identity<CompanionRetryUploadResult>);
const support::Decoder<CompanionRecordingCompletion>& json_decoder(std::type_identity<CompanionRecordingCompletion>);
const support::Decoder<CompanionStopRecordingResult>& json_decoder(std::type_identity<CompanionStopRecordingResult>);
const support::Decoder<CompanionSettingsStatus>& json_decoder(std::type_identity<CompanionSettingsStatus>);
const support::Decoder<CompanionSettingsAvailability>& json_decoder(std::type_identity<CompanionSettingsAvailability>);
const support::Decoder<CompanionSettingsState>& json_decoder(std::type_identity<CompanionSettingsState>);
const support::Decoder<CompanionQuitForUpdateResult>& json_decoder(std::type_identity<CompanionQuitForUpdateResult>);

nlohmann::json write_json(const CompanionInitializeResult& value);
nlohmann::json write_json(const CompanionRecordingCompletion& value);
nlohmann::json write_json(const CompanionStopRecordingResult& value);
nlohmann::json write_json(const CompanionSettingsAvailability& value);
nlohmann::json write_json(const CompanionSettingsState& value);

}  // namespace norvalis::domain::companion_control_v2_session
