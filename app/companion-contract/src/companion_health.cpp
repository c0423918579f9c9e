/*
 * Converts the companion health records to and from JSON, with one decoder and one encoder for
 * each. A decoder fills a local record key by key through a `RecordReader`, and only `finish`
 * turns it into a result; an encoder adds the same keys to an `ObjectEncoder` and finishes that.
 * The key strings appear in both directions, so a change to one needs the same change in its
 * partner.
 */
#include "norvalis/app/companion_contract/companion_health.hpp"

namespace norvalis::app::companion_contract {

// The unnamed first argument only selects the overload: functions cannot be overloaded on their
// return type, so the wanted record is passed as an empty tag.
Decoded<CompanionHealthSupport> decodeJSON(std::type_identity<CompanionHealthSupport>, const JSON& value,
                                           const CodingPath& path) {
    CompanionHealthSupport out;
    RecordReader in(value, path);
    in.required("version", out.version);
    in.required("ownerEpoch", out.ownerEpoch);
    in.required("pid", out.pid);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionHealthSupport& value) {
    ObjectEncoder out;
    out.encode("version", value.version);
    out.encode("ownerEpoch", value.ownerEpoch);
    out.encode("pid", value.pid);
    return std::move(out).finish();
}

Decoded<CompanionHealthRequest> decodeJSON(std::type_identity<CompanionHealthRequest>, const JSON& value,
                                           const CodingPath& path) {
    CompanionHealthRequest out;
    RecordReader in(value, path);
    in.required("version", out.version);
    in.required("ownerEpoch", out.ownerEpoch);
    in.required("requestId", out.requestId);
    in.required("deadlineUnixMillis", out.deadlineUnixMillis);
    // The single `required` calls are not checked one by one, so the record must leave through
    // `finish`.
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionHealthRequest& value) {
    ObjectEncoder out;
    out.encode("version", value.version);
    out.encode("ownerEpoch", value.ownerEpoch);
    out.encode("requestId", value.requestId);
    out.encode("deadlineUnixMillis", value.deadlineUnixMillis);
    return std::move(out).finish();
}

Decoded<CompanionHealthResponse> decodeJSON(std::type_identity<CompanionHealthResponse>, const JSON& value,
                                            const CodingPath& path) {
    CompanionHealthResponse out;
    RecordReader in(value, path);
    in.required("version", out.version);
    in.required("ownerEpoch", out.ownerEpoch);
    in.required("requestId", out.requestId);
    in.required("endpoint", out.endpoint);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionHealthResponse& value) {
    ObjectEncoder out;
    out.encode("version", value.version);
    out.encode("ownerEpoch", value.ownerEpoch);
    out.encode("requestId", value.requestId);
    out.encode("endpoint", value.endpoint);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
