/*
 * Converts a rollout observation to JSON and back. It only carries the three members and takes no
 * routing decision from them.
 */
#include "norvalis/app/record_stream/audio_streaming_route_policy.hpp"

namespace norvalis::app::record_stream {

using support::decodeJSON;
using support::encodeJSON;

// All three keys are required, so an observation that lacks one fails to decode instead of falling
// back to a default.
support::Decoded<VelmoraNorvalisAudioStreamingRolloutObservation> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamingRolloutObservation>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamingRolloutObservation out;
    support::RecordReader in(value, path);
    in.required("value_kind", out.valueKind);
    in.required("statsig_authority_current", out.statsigAuthorityCurrent);
    in.required("account_scope_matches", out.accountScopeMatches);
    return in.finish(out);
}

// Has no path and no error result, as no member needs a bound.
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamingRolloutObservation& value) {
    support::ObjectEncoder out;
    out.encode("value_kind", value.valueKind);
    out.encode("statsig_authority_current", value.statsigAuthorityCurrent);
    out.encode("account_scope_matches", value.accountScopeMatches);
    return std::move(out).finish();
}

}  // namespace norvalis::app::record_stream
