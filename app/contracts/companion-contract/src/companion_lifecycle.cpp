/*
 * Converts the companion's lifecycle records to and from JSON: whether a replacement is allowed,
 * the bootstrap recovery status, the state that combines them, and a summary of recording counts.
 * The decoders read through a RecordReader and the encoders write the matching keys through an
 * ObjectEncoder. Nothing is cross-checked between fields, so a decoded record has the right shape
 * but may hold values that contradict each other.
 */
#include "norvalis/app/companion_contract/companion_lifecycle.hpp"

namespace norvalis::app::companion_contract {

using support::decodeJSON;
using support::encodeJSON;

support::Decoded<CompanionReplacementAvailability> decodeJSON(std::type_identity<CompanionReplacementAvailability>,
                                                              const support::JSON& value,
                                                              const support::CodingPath& path) {
    CompanionReplacementAvailability out;
    support::RecordReader in(value, path);
    in.required("allowed", out.allowed);
    // blockedReason is read whatever allowed says. A record with allowed false and no reason, or
    // with allowed true and a reason, is not turned down by this function, so use allowed for the
    // decision and treat the reason as extra detail.
    in.lenientOptional("blockedReason", out.blockedReason);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionReplacementAvailability& value) {
    support::ObjectEncoder out;
    out.encode("allowed", value.allowed);
    out.encodeIfPresent("blockedReason", value.blockedReason);
    return std::move(out).finish();
}

support::Decoded<CompanionBootstrapRecovery> decodeJSON(std::type_identity<CompanionBootstrapRecovery>,
                                                        const support::JSON& value, const support::CodingPath& path) {
    CompanionBootstrapRecovery out;
    support::RecordReader in(value, path);
    in.required("status", out.status);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionBootstrapRecovery& value) {
    support::ObjectEncoder out;
    out.encode("status", value.status);
    return std::move(out).finish();
}

support::Decoded<CompanionLifecycleState> decodeJSON(std::type_identity<CompanionLifecycleState>,
                                                     const support::JSON& value, const support::CodingPath& path) {
    CompanionLifecycleState out;
    support::RecordReader in(value, path);
    in.required("replacement", out.replacement);
    // A missing bootstrapRecovery is a normal state, distinct from one that is present with some
    // status. Keep the two apart when reading the result.
    in.lenientOptional("bootstrapRecovery", out.bootstrapRecovery);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionLifecycleState& value) {
    support::ObjectEncoder out;
    out.encode("replacement", value.replacement);
    out.encodeIfPresent("bootstrapRecovery", value.bootstrapRecovery);
    return std::move(out).finish();
}

support::Decoded<CompanionRecordingSummary> decodeJSON(std::type_identity<CompanionRecordingSummary>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    CompanionRecordingSummary out;
    support::RecordReader in(value, path);
    // total is a field of its own and is not computed from the others. With total 3, capturing 1
    // and the remaining counts 0, the values are stored as sent, so do not rely on the parts
    // adding up to the total.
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

support::OrderedJSON encodeJSON(const CompanionRecordingSummary& value) {
    support::ObjectEncoder out;
    // The count is copied from the struct, so whoever fills the summary must keep total in line
    // with the other counts before encoding it.
    out.encode("total", value.total);
    out.encode("capturing", value.capturing);
    out.encode("stopped", value.stopped);
    out.encode("waitingForAuth", value.waitingForAuth);
    out.encode("creatingStream", value.creatingStream);
    out.encode("streaming", value.streaming);
    out.encode("finalizing", value.finalizing);
    out.encode("delivered", value.delivered);
    out.encode("blocked", value.blocked);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
