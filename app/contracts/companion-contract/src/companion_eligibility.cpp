/*
 * Converts the companion eligibility records to and from JSON, with one decodeJSON and one
 * encodeJSON per record. A decoder declares an empty value, fills it field by field through a
 * RecordReader and returns whatever finish makes of it; an encoder hands the same keys, in the
 * same order, to an ObjectEncoder and returns the finished object. The functions share no state,
 * so they need no order among themselves. The key strings are spelled out in both halves of a
 * pair, so a field that is added, renamed or dropped must change in both or a round trip breaks.
 */
#include "norvalis/app/companion_contract/companion_eligibility.hpp"

namespace norvalis::app::companion_contract {

using support::decodeJSON;
using support::encodeJSON;

// The unnamed type_identity argument carries no data. It picks the overload for the wanted record,
// because C++ cannot overload on the return type alone.
support::Decoded<CompanionEligibilityUpdate> decodeJSON(std::type_identity<CompanionEligibilityUpdate>,
                                                        const support::JSON& value, const support::CodingPath& path) {
    CompanionEligibilityUpdate out;
    support::RecordReader in(value, path);
    in.required("status", out.status);
    in.required("currentVersion", out.currentVersion);
    in.required("minimumVersion", out.minimumVersion);
    in.required("warningVersion", out.warningVersion);
    // None of the field calls above is tested, so the outcome is settled here. out has been handed
    // over by the move and must not be read afterwards.
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionEligibilityUpdate& value) {
    support::ObjectEncoder out;
    out.encode("status", value.status);
    out.encode("currentVersion", value.currentVersion);
    out.encode("minimumVersion", value.minimumVersion);
    out.encode("warningVersion", value.warningVersion);
    return std::move(out).finish();
}

support::Decoded<CompanionEligibilityUpdates> decodeJSON(std::type_identity<CompanionEligibilityUpdates>,
                                                         const support::JSON& value, const support::CodingPath& path) {
    CompanionEligibilityUpdates out;
    support::RecordReader in(value, path);
    in.required("app", out.app);
    in.required("plugin", out.plugin);
    in.required("vexil", out.vexil);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionEligibilityUpdates& value) {
    support::ObjectEncoder out;
    out.encode("app", value.app);
    out.encode("plugin", value.plugin);
    out.encode("vexil", value.vexil);
    return std::move(out).finish();
}

support::Decoded<CompanionEligibilityClient> decodeJSON(std::type_identity<CompanionEligibilityClient>,
                                                        const support::JSON& value, const support::CodingPath& path) {
    CompanionEligibilityClient out;
    support::RecordReader in(value, path);
    in.required("pluginVersion", out.pluginVersion);
    // vexilVersion takes the optional route while pluginVersion is required, and the encoder
    // mirrors this with encodeIfPresent. Change both sides together, or they will disagree on
    // whether the key may be missing.
    in.lenientOptional("vexilVersion", out.vexilVersion);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionEligibilityClient& value) {
    support::ObjectEncoder out;
    out.encode("pluginVersion", value.pluginVersion);
    out.encodeIfPresent("vexilVersion", value.vexilVersion);
    return std::move(out).finish();
}

support::Decoded<CompanionNorvalisEligibilityDecision> decodeJSON(
    std::type_identity<CompanionNorvalisEligibilityDecision>, const support::JSON& value,
    const support::CodingPath& path) {
    CompanionNorvalisEligibilityDecision out;
    support::RecordReader in(value, path);
    in.required("canUseNorvalis", out.canUseNorvalis);
    // The reason is not tied to canUseNorvalis here, so code using a decision must cope with a
    // false value that has no reason.
    in.lenientOptional("reason", out.reason);
    in.required("serviceCapacity", out.serviceCapacity);
    in.required("pluginAvailability", out.pluginAvailability);
    in.required("requiredUpdates", out.requiredUpdates);
    in.required("platform", out.platform);
    in.required("client", out.client);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionNorvalisEligibilityDecision& value) {
    support::ObjectEncoder out;
    out.encode("canUseNorvalis", value.canUseNorvalis);
    out.encodeIfPresent("reason", value.reason);
    out.encode("serviceCapacity", value.serviceCapacity);
    out.encode("pluginAvailability", value.pluginAvailability);
    out.encode("requiredUpdates", value.requiredUpdates);
    out.encode("platform", value.platform);
    out.encode("client", value.client);
    return std::move(out).finish();
}

support::Decoded<CompanionNorvalisEligibility> decodeJSON(std::type_identity<CompanionNorvalisEligibility>,
                                                          const support::JSON& value, const support::CodingPath& path) {
    CompanionNorvalisEligibility out;
    support::RecordReader in(value, path);
    in.required("status", out.status);
    // A status can arrive without a decision, so check that decision is set before using it.
    in.lenientOptional("decision", out.decision);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionNorvalisEligibility& value) {
    support::ObjectEncoder out;
    out.encode("status", value.status);
    out.encodeIfPresent("decision", value.decision);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
