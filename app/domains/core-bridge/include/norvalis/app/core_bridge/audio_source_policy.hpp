#pragma once

// Which audio sources a recording may use, as the core's audio-source policy
// decides from what the application observed about each source.
//
// `audioSourcePolicy` writes the request {"observations": {...},
// "activeCapturePlan": {...}} (the plan left out, not null, when no recording
// is in progress) and evaluates it; `evaluateAudioSourcePolicy` takes request
// bytes as they are. Both are pure calls: no lock, no handle, any thread.
//
// The core's answer is accepted only as 1 to 4,095 bytes and is released
// exactly once on every path after a zero status, after decoding. Errors:
//   BridgeError::liveControlStatus  the core's nonzero status
//   BridgeError::invalidResponse    no answer, an empty one or one of 4,096
//                                   bytes or more
//   DecodingError                   an answer that is not a policy document
//
// Reading the answer: an object; unknown keys ignored; "sources" required;
// "capturePlan", "warningKind" and "startErrorKind" absent or null give none,
// and a word outside their lists fails the document. A plan needs both
// "microphone" and "systemAudio".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/app/companion_contract/companion_envelopes.hpp"
#include "norvalis/app/companion_contract/companion_recording.hpp"
#include "norvalis/app/core_bridge/bridge_error.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

using support::decodeJSON;
using support::encodeJSON;

struct AudioCapturePlan {
    bool microphone = false;
    bool systemAudio = false;
    friend bool operator==(const AudioCapturePlan&, const AudioCapturePlan&) = default;
};

struct AudioSourceObservation {
    enum class Availability { devicePresent, deviceAbsent, metadataUnknown, acquisitionFailed };

    recording_contract::RecordingPermissionPresentation permission =
        recording_contract::RecordingPermissionPresentation::unknown;
    Availability availability = Availability::metadataUnknown;
    friend bool operator==(const AudioSourceObservation&, const AudioSourceObservation&) = default;
};

struct AudioSourceObservations {
    AudioSourceObservation microphone;
    AudioSourceObservation systemAudio;
    friend bool operator==(const AudioSourceObservations&, const AudioSourceObservations&) = default;
};

enum class AudioSourceWarningKind { missingMicrophone, missingOutput };

struct AudioSourcePolicy {
    std::optional<AudioCapturePlan> capturePlan;
    companion_contract::CompanionAudioSources sources;
    std::optional<AudioSourceWarningKind> warningKind;
    std::optional<companion_contract::CompanionErrorKind> startErrorKind;
    friend bool operator==(const AudioSourcePolicy&, const AudioSourcePolicy&) = default;
};

using AudioSourcePolicyError = std::variant<BridgeError, support::DecodingError>;

// The largest answer accepted.
inline constexpr std::uint64_t audioSourcePolicyMaximumAnswerBytes = 4095;

support::Decoded<AudioCapturePlan> decodeJSON(std::type_identity<AudioCapturePlan>, const support::JSON& value,
                                              const support::CodingPath& path);
support::OrderedJSON encodeJSON(const AudioCapturePlan& value);
support::OrderedJSON encodeJSON(const AudioSourceObservation& value);
support::OrderedJSON encodeJSON(const AudioSourceObservations& value);
support::Decoded<AudioSourcePolicy> decodeJSON(std::type_identity<AudioSourcePolicy>, const support::JSON& value,
                                               const support::CodingPath& path);

std::expected<AudioSourcePolicy, AudioSourcePolicyError> audioSourcePolicy(
    const AudioSourceObservations& observations, const std::optional<AudioCapturePlan>& activeCapturePlan,
    const CoreFunctions& functions = {});

std::expected<AudioSourcePolicy, AudioSourcePolicyError> evaluateAudioSourcePolicy(std::string_view request,
                                                                                   const CoreFunctions& functions = {});

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge

namespace norvalis::app::support {

template <>
struct EnumWords<core_bridge::velmora_norvalis_core_bridge::AudioSourceObservation::Availability> {
    using E = core_bridge::velmora_norvalis_core_bridge::AudioSourceObservation::Availability;
    static constexpr std::string_view typeName = "Availability";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::devicePresent, "device-present"},
        {E::deviceAbsent, "device-absent"},
        {E::metadataUnknown, "metadata-unknown"},
        {E::acquisitionFailed, "acquisition-failed"},
    }};
};

template <>
struct EnumWords<core_bridge::velmora_norvalis_core_bridge::AudioSourceWarningKind> {
    using E = core_bridge::velmora_norvalis_core_bridge::AudioSourceWarningKind;
    static constexpr std::string_view typeName = "AudioSourceWarningKind";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::missingMicrophone, "missing-microphone"},
        {E::missingOutput, "missing-output"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

using support::decodeJSON;
using support::encodeJSON;

// The word codings of the two enumerations, found by argument-dependent
// lookup from the coding layer.
inline support::OrderedJSON encodeJSON(AudioSourceObservation::Availability value) {
    return support::encodeJSON(value);
}
inline support::Decoded<AudioSourceWarningKind> decodeJSON(std::type_identity<AudioSourceWarningKind> type,
                                                           const support::JSON& value,
                                                           const support::CodingPath& path) {
    return support::decodeJSON(type, value, path);
}

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
