#pragma once

// The results of "recording.stop" and "lifecycle.quitForUpdate", and the
// completion of a stopped recording (also the parameters of the notification
// "recording.completed"). The control bridge adds the completion, outcome
// "saved", when the stop saved the recording of the session it was asked to
// stop; the control transport decodes the core's stop answer and acts on a
// "saved" completion. The quit-for-update result is the core's.
//
// Reading: an object; unknown keys ignored; a required key missing, null or
// of another JSON type fails the whole result ("state" reads by the state's
// rules, so a bad state fails the stop result); an optional key missing or
// null is absent, a present one must read (a text "captureAdmissionFenced" or
// a reason outside the replacement reasons fails); "disposition" is exactly
// "accepted" or "blocked"; any "outcome" text reads. The members a producer
// writes per disposition are not enforced here: any combination reads.
//
// Writing: every required key, an optional one only with a value, never null
// (a present false "captureAdmissionFenced" is written).

#include <optional>
#include <string>

#include "norvalis/app/companion_contract/companion_lifecycle.hpp"
#include "norvalis/app/companion_contract/companion_state.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

// The one outcome the system produces.
inline constexpr std::string_view companionSavedOutcome = "saved";

struct CompanionRecordingCompletion {
    std::string sessionId;
    std::string outcome;
    friend bool operator==(const CompanionRecordingCompletion&, const CompanionRecordingCompletion&) = default;
};

struct CompanionStopRecordingResult {
    CompanionState state;
    std::optional<CompanionRecordingCompletion> completion;  // present when the stop saved a recording
    friend bool operator==(const CompanionStopRecordingResult&, const CompanionStopRecordingResult&) = default;
};

enum class CompanionUpdateDisposition { accepted, blocked };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionUpdateDisposition> {
    using E = companion_contract::CompanionUpdateDisposition;
    static constexpr std::string_view typeName = "CompanionUpdateDisposition";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::accepted, "accepted"},
        {E::blocked, "blocked"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

// An accepted result carries the hand-off id, owner epoch and fence flag; a
// blocked one the reason.
struct CompanionQuitForUpdateResult {
    CompanionUpdateDisposition disposition = CompanionUpdateDisposition::blocked;
    std::optional<std::string> handoffId;
    std::optional<std::string> ownerEpoch;
    std::optional<bool> captureAdmissionFenced;
    std::optional<CompanionReplacementBlockedReason> reason;
    friend bool operator==(const CompanionQuitForUpdateResult&, const CompanionQuitForUpdateResult&) = default;
};

support::Decoded<CompanionRecordingCompletion> decodeJSON(std::type_identity<CompanionRecordingCompletion>,
                                                          const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionRecordingCompletion& value);
support::Decoded<CompanionStopRecordingResult> decodeJSON(std::type_identity<CompanionStopRecordingResult>,
                                                          const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionStopRecordingResult& value);
support::Decoded<CompanionQuitForUpdateResult> decodeJSON(std::type_identity<CompanionQuitForUpdateResult>,
                                                          const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionQuitForUpdateResult& value);

}  // namespace norvalis::app::companion_contract
