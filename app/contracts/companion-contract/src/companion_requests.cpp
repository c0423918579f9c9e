/*
 * Converts the parameters of companion requests, and the replay metadata and client identity that
 * go with them, to and from JSON. A request's parameters are decoded into a plain struct through a
 * RecordReader, and the encoder writes the same keys for the sending side. Several records carry
 * accountScopeFingerprint, expectedSessionId or expectedOwnerEpoch, values that let a handler
 * compare what the client believed with the current state. Those comparisons, like range and order
 * checks, are not made by these functions, so a handler has to do them after decoding.
 */
#include "norvalis/app/companion_contract/companion_requests.hpp"

namespace norvalis::app::companion_contract {

using support::decodeJSON;
using support::encodeJSON;

support::Decoded<CompanionReplayMetadata> decodeJSON(std::type_identity<CompanionReplayMetadata>,
                                                     const support::JSON& value, const support::CodingPath& path) {
    CompanionReplayMetadata out;
    support::RecordReader in(value, path);
    in.required("clientId", out.clientId);
    in.required("ownerEpoch", out.ownerEpoch);
    // sequence and issuedAtMillis are just stored. Detecting a repeated or outdated request needs
    // state from earlier requests, and these functions keep none, so that work belongs to the
    // caller.
    in.required("sequence", out.sequence);
    in.required("issuedAtMillis", out.issuedAtMillis);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionReplayMetadata& value) {
    support::ObjectEncoder out;
    out.encode("clientId", value.clientId);
    out.encode("ownerEpoch", value.ownerEpoch);
    out.encode("sequence", value.sequence);
    out.encode("issuedAtMillis", value.issuedAtMillis);
    return std::move(out).finish();
}

support::Decoded<CompanionClientIdentity> decodeJSON(std::type_identity<CompanionClientIdentity>,
                                                     const support::JSON& value, const support::CodingPath& path) {
    CompanionClientIdentity out;
    support::RecordReader in(value, path);
    in.required("id", out.id);
    in.required("kind", out.kind);
    in.required("version", out.version);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionClientIdentity& value) {
    support::ObjectEncoder out;
    out.encode("id", value.id);
    out.encode("kind", value.kind);
    out.encode("version", value.version);
    return std::move(out).finish();
}

support::Decoded<CompanionInitializeParameters> decodeJSON(std::type_identity<CompanionInitializeParameters>,
                                                           const support::JSON& value,
                                                           const support::CodingPath& path) {
    CompanionInitializeParameters out;
    support::RecordReader in(value, path);
    // The version is read but not compared with a supported one. An unknown version can thus
    // decode, and the caller has to answer it, for which the unsupportedProtocol error kind
    // exists.
    in.required("protocolVersion", out.protocolVersion);
    in.required("client", out.client);
    // The key is required, so a client that wants nothing special still has to send it. What was
    // requested is not yet what is granted; the decoder does not filter the value.
    in.required("requestedCapabilities", out.requestedCapabilities);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionInitializeParameters& value) {
    support::ObjectEncoder out;
    out.encode("protocolVersion", value.protocolVersion);
    out.encode("client", value.client);
    out.encode("requestedCapabilities", value.requestedCapabilities);
    return std::move(out).finish();
}

support::Decoded<CompanionClientContextParameters> decodeJSON(std::type_identity<CompanionClientContextParameters>,
                                                              const support::JSON& value,
                                                              const support::CodingPath& path) {
    CompanionClientContextParameters out;
    support::RecordReader in(value, path);
    // The one field is required, so a client that does not know its vexil version cannot express
    // that by leaving the key out.
    in.required("vexilAppVersion", out.vexilAppVersion);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionClientContextParameters& value) {
    support::ObjectEncoder out;
    out.encode("vexilAppVersion", value.vexilAppVersion);
    return std::move(out).finish();
}

// Both arguments are unnamed because the input is not looked at: an object with extra keys, an
// array or null gives the same empty value, and this function reports no decode error. Put no
// check here that a caller should depend on without also changing that behaviour.
support::Decoded<CompanionEmptyParameters> decodeJSON(std::type_identity<CompanionEmptyParameters>,
                                                      const support::JSON&, const support::CodingPath&) {
    return CompanionEmptyParameters{};
}

// Returns an empty object, {}, and not null, so the parameters remain an object on the wire
// although there is nothing to say.
support::OrderedJSON encodeJSON(const CompanionEmptyParameters&) { return support::OrderedJSON::object(); }

support::Decoded<CompanionStopParameters> decodeJSON(std::type_identity<CompanionStopParameters>,
                                                     const support::JSON& value, const support::CodingPath& path) {
    CompanionStopParameters out;
    support::RecordReader in(value, path);
    // The client names the session it means to stop. A handler can compare this with the running
    // session, so that a late request does not stop a newer recording.
    in.required("expectedSessionId", out.expectedSessionId);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionStopParameters& value) {
    support::ObjectEncoder out;
    out.encode("expectedSessionId", value.expectedSessionId);
    return std::move(out).finish();
}

support::Decoded<CompanionPermissionParameters> decodeJSON(std::type_identity<CompanionPermissionParameters>,
                                                           const support::JSON& value,
                                                           const support::CodingPath& path) {
    CompanionPermissionParameters out;
    support::RecordReader in(value, path);
    // A request names one kind, so asking for several permissions takes several requests.
    in.required("kind", out.kind);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionPermissionParameters& value) {
    support::ObjectEncoder out;
    out.encode("kind", value.kind);
    return std::move(out).finish();
}

support::Decoded<CompanionAccountScopeParameters> decodeJSON(std::type_identity<CompanionAccountScopeParameters>,
                                                             const support::JSON& value,
                                                             const support::CodingPath& path) {
    CompanionAccountScopeParameters out;
    support::RecordReader in(value, path);
    // Shared by requests that need no more than the account scope. Requests with further fields
    // repeat the key in their own records, so renaming it means editing each of those pairs too.
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionAccountScopeParameters& value) {
    support::ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    return std::move(out).finish();
}

support::Decoded<CompanionGetUploadsParameters> decodeJSON(std::type_identity<CompanionGetUploadsParameters>,
                                                           const support::JSON& value,
                                                           const support::CodingPath& path) {
    CompanionGetUploadsParameters out;
    support::RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    // offset may be unset, which is not the same as 0 in the struct; the caller decides where to
    // begin in that case. A given value is not checked against the number of uploads.
    in.lenientOptional("offset", out.offset);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionGetUploadsParameters& value) {
    support::ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encodeIfPresent("offset", value.offset);
    return std::move(out).finish();
}

support::Decoded<CompanionRetryUploadParameters> decodeJSON(std::type_identity<CompanionRetryUploadParameters>,
                                                            const support::JSON& value,
                                                            const support::CodingPath& path) {
    CompanionRetryUploadParameters out;
    support::RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    // The recording is identified within the account scope sent beside it, so a handler should
    // check the scope before it looks up the id.
    in.required("recordingId", out.recordingId);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionRetryUploadParameters& value) {
    support::ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encode("recordingId", value.recordingId);
    return std::move(out).finish();
}

// All three settings are optional, which lets one record describe a partial set. For example,
// {"soundEffectsEnabled": false} sets one field to false and leaves the other two unset, and unset
// must not be read as false.
support::Decoded<CompanionSettingsValues> decodeJSON(std::type_identity<CompanionSettingsValues>,
                                                     const support::JSON& value, const support::CodingPath& path) {
    CompanionSettingsValues out;
    support::RecordReader in(value, path);
    in.lenientOptional("calendarRemindersEnabled", out.calendarRemindersEnabled);
    in.lenientOptional("meetingDetectionEnabled", out.meetingDetectionEnabled);
    in.lenientOptional("soundEffectsEnabled", out.soundEffectsEnabled);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionSettingsValues& value) {
    support::ObjectEncoder out;
    // encodeIfPresent keeps the difference between false and not mentioned. Writing unset settings
    // with a default would make a partial set look like a full one.
    out.encodeIfPresent("calendarRemindersEnabled", value.calendarRemindersEnabled);
    out.encodeIfPresent("meetingDetectionEnabled", value.meetingDetectionEnabled);
    out.encodeIfPresent("soundEffectsEnabled", value.soundEffectsEnabled);
    return std::move(out).finish();
}

support::Decoded<CompanionUpdateSettingsParameters> decodeJSON(std::type_identity<CompanionUpdateSettingsParameters>,
                                                               const support::JSON& value,
                                                               const support::CodingPath& path) {
    CompanionUpdateSettingsParameters out;
    support::RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    // changes is required, though the settings inside a CompanionSettingsValues are optional, so a
    // handler should expect a request that changes nothing.
    in.required("changes", out.changes);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionUpdateSettingsParameters& value) {
    support::ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encode("changes", value.changes);
    return std::move(out).finish();
}

support::Decoded<CompanionQuitForUpdateParameters> decodeJSON(std::type_identity<CompanionQuitForUpdateParameters>,
                                                              const support::JSON& value,
                                                              const support::CodingPath& path) {
    CompanionQuitForUpdateParameters out;
    support::RecordReader in(value, path);
    // The client states which owner it expects to quit. If ownership has moved on since, a handler
    // can notice the mismatch and refuse, and ownerChanged is the error kind that describes it.
    in.required("expectedOwnerEpoch", out.expectedOwnerEpoch);
    // The reason adds detail and may be missing, so the decision to quit must not depend on it.
    in.lenientOptional("reason", out.reason);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionQuitForUpdateParameters& value) {
    support::ObjectEncoder out;
    out.encode("expectedOwnerEpoch", value.expectedOwnerEpoch);
    out.encodeIfPresent("reason", value.reason);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
