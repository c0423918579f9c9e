#pragma once

// Which route delivers a recording's audio: the record stream, or the older
// upload of the finished recording. Streaming is rolled out by the feature
// flag "audio_streaming_enabled" of the dynamic config
// "velmora_norvalis_automation"; the policy streams only when the flag's
// value is the JSON literal true, read from feature-flag values that are
// current and were fetched for the account scope signed in now. Every other
// observation keeps the older route.
//
// JSON: the observation is {"value_kind", "statsig_authority_current",
// "account_scope_matches"}, all required, read and written in that order;
// other keys are ignored. Value kinds and routes are their exact words
// (letter case included); any other word fails the reading.

#include <string_view>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::record_stream {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

// The JSON kind of the value found under the flag's key.
enum class VelmoraNorvalisAudioStreamingRolloutValueKind {
    booleanTrue,
    booleanFalse,
    missing,
    null,
    string,
    number,
    object,
    array,
};

enum class VelmoraNorvalisAudioStreamingDeliveryRoute { legacyUpload, audioStreaming };

}  // namespace norvalis::app::record_stream

namespace norvalis::app::support {

template <>
struct EnumWords<record_stream::VelmoraNorvalisAudioStreamingRolloutValueKind> {
    using E = record_stream::VelmoraNorvalisAudioStreamingRolloutValueKind;
    static constexpr std::array<std::pair<E, std::string_view>, 8> words{{
        {E::booleanTrue, "boolean_true"},
        {E::booleanFalse, "boolean_false"},
        {E::missing, "missing"},
        {E::null, "null"},
        {E::string, "string"},
        {E::number, "number"},
        {E::object, "object"},
        {E::array, "array"},
    }};
    static constexpr std::string_view typeName = "VelmoraNorvalisAudioStreamingRolloutValueKind";
};

template <>
struct EnumWords<record_stream::VelmoraNorvalisAudioStreamingDeliveryRoute> {
    using E = record_stream::VelmoraNorvalisAudioStreamingDeliveryRoute;
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::legacyUpload, "legacy_upload"},
        {E::audioStreaming, "audio_streaming"},
    }};
    static constexpr std::string_view typeName = "VelmoraNorvalisAudioStreamingDeliveryRoute";
};

}  // namespace norvalis::app::support

namespace norvalis::app::record_stream {

struct VelmoraNorvalisAudioStreamingRolloutObservation {
    VelmoraNorvalisAudioStreamingRolloutValueKind valueKind = VelmoraNorvalisAudioStreamingRolloutValueKind::missing;
    bool statsigAuthorityCurrent = false;
    bool accountScopeMatches = false;
    friend bool operator==(const VelmoraNorvalisAudioStreamingRolloutObservation&,
                           const VelmoraNorvalisAudioStreamingRolloutObservation&) = default;
};

support::Decoded<VelmoraNorvalisAudioStreamingRolloutObservation> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamingRolloutObservation>, const support::JSON& value,
    const support::CodingPath& path);
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamingRolloutObservation& value);

namespace velmora_norvalis_audio_streaming_route_policy {

inline constexpr std::string_view automationConfigStaticName = "velmora_norvalis_automation";
inline const std::string automationConfigName{automationConfigStaticName};
inline constexpr std::string_view streamingEnabledKey = "audio_streaming_enabled";

// audioStreaming exactly for (booleanTrue, true, true); legacyUpload otherwise.
constexpr VelmoraNorvalisAudioStreamingDeliveryRoute chooseRoute(
    const VelmoraNorvalisAudioStreamingRolloutObservation& observation) noexcept {
    const bool streams = observation.valueKind == VelmoraNorvalisAudioStreamingRolloutValueKind::booleanTrue &&
                         observation.statsigAuthorityCurrent && observation.accountScopeMatches;
    return streams ? VelmoraNorvalisAudioStreamingDeliveryRoute::audioStreaming
                   : VelmoraNorvalisAudioStreamingDeliveryRoute::legacyUpload;
}

}  // namespace velmora_norvalis_audio_streaming_route_policy

}  // namespace norvalis::app::record_stream
