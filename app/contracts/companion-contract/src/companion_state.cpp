/*
 * Maps the companion's state, its initialize reply and its settings records to JSON and back. Each
 * decoder collects the keys in a local record through a RecordReader and hands that record to
 * finish, so a caller gets either a whole record or an error, not a half-filled one. The encoders
 * mirror the decoders: a key read with required is written with encode, and one read with
 * lenientOptional with encodeIfPresent. Changing only one half of such a pair breaks the round
 * trip.
 */
#include "norvalis/app/companion_contract/companion_state.hpp"

namespace norvalis::app::companion_contract {

using support::decodeJSON;
using support::encodeJSON;

support::Decoded<CompanionState> decodeJSON(std::type_identity<CompanionState>, const support::JSON& value,
                                            const support::CodingPath& path) {
    CompanionState out;
    support::RecordReader in(value, path);
    // Optional, although it is read first: a state holding just revision, recording and lifecycle
    // still decodes. The fingerprint and the recording summary may be missing in the same way.
    in.lenientOptional("norvalisEligibility", out.norvalisEligibility);
    in.required("revision", out.revision);
    in.lenientOptional("accountScopeFingerprint", out.accountScopeFingerprint);
    in.required("recording", out.recording);
    in.lenientOptional("recordingSummary", out.recordingSummary);
    in.required("lifecycle", out.lifecycle);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionState& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("norvalisEligibility", value.norvalisEligibility);
    out.encode("revision", value.revision);
    // A state without a fingerprint leaves the key out. In CompanionSettingsState the key of the
    // same name is mandatory, so the two records cannot share one rule for it.
    out.encodeIfPresent("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encode("recording", value.recording);
    out.encodeIfPresent("recordingSummary", value.recordingSummary);
    out.encode("lifecycle", value.lifecycle);
    return std::move(out).finish();
}

support::Decoded<CompanionInitializeResult> decodeJSON(std::type_identity<CompanionInitializeResult>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    CompanionInitializeResult out;
    support::RecordReader in(value, path);
    // All five keys are mandatory, so a reply that lacks one of them fails as a whole. The version
    // number is only read here; whether it is acceptable is left to the caller.
    in.required("protocolVersion", out.protocolVersion);
    in.required("ownerEpoch", out.ownerEpoch);
    in.required("companionVersion", out.companionVersion);
    in.required("capabilities", out.capabilities);
    in.required("state", out.state);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionInitializeResult& value) {
    support::ObjectEncoder out;
    out.encode("protocolVersion", value.protocolVersion);
    out.encode("ownerEpoch", value.ownerEpoch);
    out.encode("companionVersion", value.companionVersion);
    out.encode("capabilities", value.capabilities);
    out.encode("state", value.state);
    return std::move(out).finish();
}

support::Decoded<CompanionSettingsAvailability> decodeJSON(std::type_identity<CompanionSettingsAvailability>,
                                                           const support::JSON& value,
                                                           const support::CodingPath& path) {
    CompanionSettingsAvailability out;
    support::RecordReader in(value, path);
    // Each key may be missing, so an empty object decodes to a record with none of the three set,
    // and such a record encodes to an empty object again.
    in.lenientOptional("reminders", out.reminders);
    in.lenientOptional("meetingDetection", out.meetingDetection);
    in.lenientOptional("soundEffects", out.soundEffects);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionSettingsAvailability& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("reminders", value.reminders);
    out.encodeIfPresent("meetingDetection", value.meetingDetection);
    out.encodeIfPresent("soundEffects", value.soundEffects);
    return std::move(out).finish();
}

support::Decoded<CompanionSettingsState> decodeJSON(std::type_identity<CompanionSettingsState>,
                                                    const support::JSON& value, const support::CodingPath& path) {
    CompanionSettingsState out;
    support::RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    in.required("revision", out.revision);
    in.required("status", out.status);
    in.required("canUpdate", out.canUpdate);
    in.required("values", out.values);
    // The availability key itself has to be present, in contrast to the keys inside
    // CompanionSettingsAvailability, which may all be left out.
    in.required("availability", out.availability);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionSettingsState& value) {
    support::ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encode("revision", value.revision);
    out.encode("status", value.status);
    out.encode("canUpdate", value.canUpdate);
    out.encode("values", value.values);
    out.encode("availability", value.availability);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
