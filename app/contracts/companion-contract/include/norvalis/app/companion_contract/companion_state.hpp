#pragma once

// The companion state (everything a companion client shows at one moment:
// eligibility, revision, account scope, recording, summary, lifecycle), the
// result of "companion.initialize", and the settings state that answers
// "settings.get" and "settings.update". The core's companion control owner
// projects the state; the control bridge assembles the settings state.
//
// Reading: an object; unknown keys ignored; a required key missing, null or
// of another JSON type fails the whole document, nested ones included (a bad
// "recording" fails the state and the initialize result carrying it); an
// optional key missing or null is absent, a present one must read; "revision"
// is an integer token from 0 to 2^64 - 1 and "protocolVersion" a signed 64-bit
// one; the capabilities are texts kept in order, not checked against the
// capability table; a settings status must be exactly "ready", "saving" or
// "unavailable". The state's "revision" (a number) and the upload queue's
// (a text) are unrelated.
//
// Writing: every required key, an optional one only with a value, never null;
// each availability member keeps its three states (true, false, absent).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/companion_contract/companion_eligibility.hpp"
#include "norvalis/app/companion_contract/companion_lifecycle.hpp"
#include "norvalis/app/companion_contract/companion_recording.hpp"
#include "norvalis/app/companion_contract/companion_requests.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

struct CompanionState {
    std::optional<CompanionNorvalisEligibility> norvalisEligibility;
    std::uint64_t revision = 0;
    std::optional<std::string> accountScopeFingerprint;
    CompanionRecordingPresentation recording;
    std::optional<CompanionRecordingSummary> recordingSummary;
    CompanionLifecycleState lifecycle;
    // Compares in member order and stops at the first difference.
    friend bool operator==(const CompanionState&, const CompanionState&) = default;
};

struct CompanionInitializeResult {
    std::int64_t protocolVersion = 0;
    std::string ownerEpoch;
    std::string companionVersion;
    std::vector<std::string> capabilities;  // may be empty; order kept
    CompanionState state;
    friend bool operator==(const CompanionInitializeResult&, const CompanionInitializeResult&) = default;
};

enum class CompanionSettingsStatus { ready, saving, unavailable };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionSettingsStatus> {
    using E = companion_contract::CompanionSettingsStatus;
    static constexpr std::string_view typeName = "CompanionSettingsStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::ready, "ready"},
        {E::saving, "saving"},
        {E::unavailable, "unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

// Which settings are available.
struct CompanionSettingsAvailability {
    std::optional<bool> reminders;
    std::optional<bool> meetingDetection;
    std::optional<bool> soundEffects;
    friend bool operator==(const CompanionSettingsAvailability&, const CompanionSettingsAvailability&) = default;
};

struct CompanionSettingsState {
    std::string accountScopeFingerprint;
    std::uint64_t revision = 0;
    CompanionSettingsStatus status = CompanionSettingsStatus::ready;
    bool canUpdate = false;
    CompanionSettingsValues values;
    CompanionSettingsAvailability availability;
    friend bool operator==(const CompanionSettingsState&, const CompanionSettingsState&) = default;
};

support::Decoded<CompanionState> decodeJSON(std::type_identity<CompanionState>, const support::JSON& value,
                                            const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionState& value);
support::Decoded<CompanionInitializeResult> decodeJSON(std::type_identity<CompanionInitializeResult>,
                                                       const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionInitializeResult& value);
support::Decoded<CompanionSettingsAvailability> decodeJSON(std::type_identity<CompanionSettingsAvailability>,
                                                           const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionSettingsAvailability& value);
support::Decoded<CompanionSettingsState> decodeJSON(std::type_identity<CompanionSettingsState>,
                                                    const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionSettingsState& value);

}  // namespace norvalis::app::companion_contract
