/*
 * Converts the records on the companion's lifecycle to and from JSON: whether it can be replaced,
 * how its bootstrap recovery stands, and how many recordings are in which state. The first two are
 * records of their own and also members of `CompanionLifecycleState`, so a change to their keys
 * changes its JSON as well. Decoders collect fields through a `RecordReader` and return what its
 * `finish` makes of them; encoders mirror them key for key.
 */
#include "norvalis/app/companion_contract/companion_lifecycle.hpp"

namespace norvalis::app::companion_contract {

Decoded<CompanionReplacementAvailability> decodeJSON(std::type_identity<CompanionReplacementAvailability>,
                                                     const JSON& value, const CodingPath& path) {
    CompanionReplacementAvailability out;
    RecordReader in(value, path);
    in.required("allowed", out.allowed);
    // The reason is the one key here that is not required, which matches the encoder's
    // `encodeIfPresent`: were it required, a record written without a reason could not be read
    // back.
    in.lenientOptional("blockedReason", out.blockedReason);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionReplacementAvailability& value) {
    ObjectEncoder out;
    out.encode("allowed", value.allowed);
    out.encodeIfPresent("blockedReason", value.blockedReason);
    return std::move(out).finish();
}

Decoded<CompanionBootstrapRecovery> decodeJSON(std::type_identity<CompanionBootstrapRecovery>, const JSON& value,
                                               const CodingPath& path) {
    CompanionBootstrapRecovery out;
    RecordReader in(value, path);
    in.required("status", out.status);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionBootstrapRecovery& value) {
    ObjectEncoder out;
    out.encode("status", value.status);
    return std::move(out).finish();
}

Decoded<CompanionLifecycleState> decodeJSON(std::type_identity<CompanionLifecycleState>, const JSON& value,
                                            const CodingPath& path) {
    CompanionLifecycleState out;
    RecordReader in(value, path);
    in.required("replacement", out.replacement);
    // `replacement` must be there, while the recovery is optional on both sides.
    in.lenientOptional("bootstrapRecovery", out.bootstrapRecovery);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionLifecycleState& value) {
    ObjectEncoder out;
    out.encode("replacement", value.replacement);
    out.encodeIfPresent("bootstrapRecovery", value.bootstrapRecovery);
    return std::move(out).finish();
}

// All nine counts are required, so a writer has to send the zeros too.
Decoded<CompanionRecordingSummary> decodeJSON(std::type_identity<CompanionRecordingSummary>, const JSON& value,
                                              const CodingPath& path) {
    CompanionRecordingSummary out;
    RecordReader in(value, path);
    // `total` is read as a number of its own; it is neither computed from the other counts nor
    // compared with their sum here.
    in.required("total", out.total);
    in.required("capturing", out.capturing);
    in.required("stopped", out.stopped);
    in.required("waitingForAuth", out.waitingForAuth);
    in.required("creatingStream", out.creatingStream);
    in.required("streaming", out.streaming);
    in.required("finalizing", out.finalizing);
    in.required("delivered", out.delivered);
    in.required("blocked", out.blocked);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionRecordingSummary& value) {
    ObjectEncoder out;
    out.encode("total", value.total);
    out.encode("capturing", value.capturing);
    out.encode("stopped", value.stopped);
    out.encode("waitingForAuth", value.waitingForAuth);
    out.encode("creatingStream", value.creatingStream);
    out.encode("streaming", value.streaming);
    out.encode("finalizing", value.finalizing);
    out.encode("delivered", value.delivered);
    out.encode("blocked", value.blocked);
    // `finish` is called on the encoder as an rvalue, which gives it up; nothing may be added
    // afterwards.
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
