/*
 * Turns three result records of the companion protocol into JSON and back, with a decodeJSON and
 * encodeJSON pair for each. A decoder fills a default-constructed record key by key through a
 * RecordReader, and finish then gives the record or the decoding error. The encoder names the same
 * keys in the same order, so a key renamed on one side must be renamed on the other.
 */
#include "norvalis/app/companion_contract/companion_results.hpp"

namespace norvalis::app::companion_contract {

using support::decodeJSON;
using support::encodeJSON;

// The type_identity argument carries no data. It selects the overload, because C++ cannot overload
// on the return type alone.
support::Decoded<CompanionRecordingCompletion> decodeJSON(std::type_identity<CompanionRecordingCompletion>,
                                                          const support::JSON& value, const support::CodingPath& path) {
    CompanionRecordingCompletion out;
    support::RecordReader in(value, path);
    in.required("sessionId", out.sessionId);
    in.required("outcome", out.outcome);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionRecordingCompletion& value) {
    support::ObjectEncoder out;
    out.encode("sessionId", value.sessionId);
    out.encode("outcome", value.outcome);
    return std::move(out).finish();
}

support::Decoded<CompanionStopRecordingResult> decodeJSON(std::type_identity<CompanionStopRecordingResult>,
                                                          const support::JSON& value, const support::CodingPath& path) {
    CompanionStopRecordingResult out;
    support::RecordReader in(value, path);
    in.required("state", out.state);
    // Must stay optional here as long as the encoder uses encodeIfPresent: a result without a
    // completion is written without this key.
    in.lenientOptional("completion", out.completion);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionStopRecordingResult& value) {
    support::ObjectEncoder out;
    out.encode("state", value.state);
    out.encodeIfPresent("completion", value.completion);
    return std::move(out).finish();
}

support::Decoded<CompanionQuitForUpdateResult> decodeJSON(std::type_identity<CompanionQuitForUpdateResult>,
                                                          const support::JSON& value, const support::CodingPath& path) {
    CompanionQuitForUpdateResult out;
    support::RecordReader in(value, path);
    // The one key a reply must carry; the four after it may each be missing independently of the
    // others, and no combination of them is checked here.
    in.required("disposition", out.disposition);
    in.lenientOptional("handoffId", out.handoffId);
    in.lenientOptional("ownerEpoch", out.ownerEpoch);
    in.lenientOptional("captureAdmissionFenced", out.captureAdmissionFenced);
    in.lenientOptional("reason", out.reason);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionQuitForUpdateResult& value) {
    support::ObjectEncoder out;
    out.encode("disposition", value.disposition);
    out.encodeIfPresent("handoffId", value.handoffId);
    out.encodeIfPresent("ownerEpoch", value.ownerEpoch);
    out.encodeIfPresent("captureAdmissionFenced", value.captureAdmissionFenced);
    out.encodeIfPresent("reason", value.reason);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
