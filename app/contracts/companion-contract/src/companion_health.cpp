/*
 * Converts the companion health records to and from JSON: a support record, a request and its
 * response. Each decoder collects required fields through a RecordReader and lets finish decide
 * the result, and each encoder writes the same keys back. version and ownerEpoch occur in the
 * three records, so a change to how either is represented has to be made in each of them.
 */
#include "norvalis/app/companion_contract/companion_health.hpp"

namespace norvalis::app::companion_contract {

using support::decodeJSON;
using support::encodeJSON;

support::Decoded<CompanionHealthSupport> decodeJSON(std::type_identity<CompanionHealthSupport>,
                                                    const support::JSON& value, const support::CodingPath& path) {
    CompanionHealthSupport out;
    support::RecordReader in(value, path);
    in.required("version", out.version);
    in.required("ownerEpoch", out.ownerEpoch);
    in.required("pid", out.pid);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionHealthSupport& value) {
    support::ObjectEncoder out;
    out.encode("version", value.version);
    out.encode("ownerEpoch", value.ownerEpoch);
    out.encode("pid", value.pid);
    return std::move(out).finish();
}

support::Decoded<CompanionHealthRequest> decodeJSON(std::type_identity<CompanionHealthRequest>,
                                                    const support::JSON& value, const support::CodingPath& path) {
    CompanionHealthRequest out;
    support::RecordReader in(value, path);
    in.required("version", out.version);
    in.required("ownerEpoch", out.ownerEpoch);
    // The response carries a requestId as well, which gives the caller a value to match an answer
    // to its request. That comparison is not made here; the decoder just reads the field.
    in.required("requestId", out.requestId);
    // The deadline is taken as it comes and is not compared with a clock, so a request that has
    // already expired still decodes.
    in.required("deadlineUnixMillis", out.deadlineUnixMillis);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionHealthRequest& value) {
    support::ObjectEncoder out;
    out.encode("version", value.version);
    out.encode("ownerEpoch", value.ownerEpoch);
    out.encode("requestId", value.requestId);
    out.encode("deadlineUnixMillis", value.deadlineUnixMillis);
    return std::move(out).finish();
}

support::Decoded<CompanionHealthResponse> decodeJSON(std::type_identity<CompanionHealthResponse>,
                                                     const support::JSON& value, const support::CodingPath& path) {
    CompanionHealthResponse out;
    support::RecordReader in(value, path);
    in.required("version", out.version);
    in.required("ownerEpoch", out.ownerEpoch);
    in.required("requestId", out.requestId);
    // endpoint takes the place of the request's deadline; the other three keys are shared by both
    // records and should stay spelled alike.
    in.required("endpoint", out.endpoint);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionHealthResponse& value) {
    support::ObjectEncoder out;
    out.encode("version", value.version);
    out.encode("ownerEpoch", value.ownerEpoch);
    out.encode("requestId", value.requestId);
    out.encode("endpoint", value.endpoint);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
