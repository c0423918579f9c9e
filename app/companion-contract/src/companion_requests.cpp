/*
 * Converts the parameters of companion requests, and the replay and client records, to and from
 * JSON. Apart from CompanionEmptyParameters, which accepts any value, each decoder fills a local
 * record through a RecordReader and lets finish decide between the record and an error. The
 * encoders write the same keys through an ObjectEncoder and leave out optionals that hold no
 * value. Requests bound to an account carry accountScopeFingerprint as a required key beside their
 * own fields. Decoding settles only the shape of a request: values such as an expected session or
 * epoch are carried along and not compared with any current state here.
 */
#include "norvalis/app/companion_contract/companion_requests.hpp"

namespace norvalis::app::companion_contract {

Decoded<CompanionReplayMetadata> decodeJSON(std::type_identity<CompanionReplayMetadata>, const JSON& value,
                                            const CodingPath& path) {
    CompanionReplayMetadata out;
    RecordReader in(value, path);
    // All four fields are required, so a request cannot carry part of its replay data. Decoding
    // compares neither the sequence nor the time with earlier requests; a decoded record says only
    // that the fields could be read.
    in.required("clientId", out.clientId);
    in.required("ownerEpoch", out.ownerEpoch);
    in.required("sequence", out.sequence);
    in.required("issuedAtMillis", out.issuedAtMillis);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionReplayMetadata& value) {
    ObjectEncoder out;
    out.encode("clientId", value.clientId);
    out.encode("ownerEpoch", value.ownerEpoch);
    out.encode("sequence", value.sequence);
    out.encode("issuedAtMillis", value.issuedAtMillis);
    return std::move(out).finish();
}

Decoded<CompanionClientIdentity> decodeJSON(std::type_identity<CompanionClientIdentity>, const JSON& value,
                                            const CodingPath& path) {
    CompanionClientIdentity out;
    RecordReader in(value, path);
    in.required("id", out.id);
    in.required("kind", out.kind);
    in.required("version", out.version);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionClientIdentity& value) {
    ObjectEncoder out;
    out.encode("id", value.id);
    out.encode("kind", value.kind);
    out.encode("version", value.version);
    return std::move(out).finish();
}

Decoded<CompanionInitializeParameters> decodeJSON(std::type_identity<CompanionInitializeParameters>,
                                                  const JSON& value, const CodingPath& path) {
    CompanionInitializeParameters out;
    RecordReader in(value, path);
    // The version is read as an ordinary field and not tested against a supported one. A version
    // that is not supported therefore still decodes, and can be answered as such instead of as
    // malformed JSON.
    in.required("protocolVersion", out.protocolVersion);
    in.required("client", out.client);
    // Required, so a client that wants no capabilities still has to send the key. Leaving it out
    // is not a way of asking for none.
    in.required("requestedCapabilities", out.requestedCapabilities);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionInitializeParameters& value) {
    ObjectEncoder out;
    out.encode("protocolVersion", value.protocolVersion);
    out.encode("client", value.client);
    out.encode("requestedCapabilities", value.requestedCapabilities);
    return std::move(out).finish();
}

Decoded<CompanionClientContextParameters> decodeJSON(std::type_identity<CompanionClientContextParameters>,
                                                     const JSON& value, const CodingPath& path) {
    CompanionClientContextParameters out;
    RecordReader in(value, path);
    in.required("vexilAppVersion", out.vexilAppVersion);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionClientContextParameters& value) {
    ObjectEncoder out;
    out.encode("vexilAppVersion", value.vexilAppVersion);
    return std::move(out).finish();
}

// Neither the value nor the path is named, because neither is used. Null, a number and {"x":1} all
// give the same empty record, so this decoder cannot fail and unknown keys do no harm.
Decoded<CompanionEmptyParameters> decodeJSON(std::type_identity<CompanionEmptyParameters>, const JSON&,
                                             const CodingPath&) {
    return CompanionEmptyParameters{};
}

// Writes an empty object and not null, so the parameters keep the object form that the other
// requests have. A request decoded from null is therefore encoded as {}.
OrderedJSON encodeJSON(const CompanionEmptyParameters&) { return OrderedJSON::object(); }

Decoded<CompanionStopParameters> decodeJSON(std::type_identity<CompanionStopParameters>, const JSON& value,
                                            const CodingPath& path) {
    CompanionStopParameters out;
    RecordReader in(value, path);
    // The session to stop has to be named. There is no short form that means whichever session is
    // running, so a late stop request can be told from one meant for the current session.
    in.required("expectedSessionId", out.expectedSessionId);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionStopParameters& value) {
    ObjectEncoder out;
    out.encode("expectedSessionId", value.expectedSessionId);
    return std::move(out).finish();
}

Decoded<CompanionPermissionParameters> decodeJSON(std::type_identity<CompanionPermissionParameters>,
                                                  const JSON& value, const CodingPath& path) {
    CompanionPermissionParameters out;
    RecordReader in(value, path);
    in.required("kind", out.kind);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionPermissionParameters& value) {
    ObjectEncoder out;
    out.encode("kind", value.kind);
    return std::move(out).finish();
}

Decoded<CompanionAccountScopeParameters> decodeJSON(std::type_identity<CompanionAccountScopeParameters>,
                                                    const JSON& value, const CodingPath& path) {
    CompanionAccountScopeParameters out;
    RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionAccountScopeParameters& value) {
    ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    return std::move(out).finish();
}

Decoded<CompanionGetUploadsParameters> decodeJSON(std::type_identity<CompanionGetUploadsParameters>,
                                                  const JSON& value, const CodingPath& path) {
    CompanionGetUploadsParameters out;
    RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    // No offset and an offset of 0 stay distinct: {"accountScopeFingerprint":...} leaves the
    // member empty, while adding "offset":0 gives it the value 0. The starting point for an empty
    // offset is not filled in here.
    in.lenientOptional("offset", out.offset);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionGetUploadsParameters& value) {
    ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    // Written only when it was given, so an explicit 0 goes out as 0 and a missing offset stays
    // missing.
    out.encodeIfPresent("offset", value.offset);
    return std::move(out).finish();
}

Decoded<CompanionRetryUploadParameters> decodeJSON(std::type_identity<CompanionRetryUploadParameters>,
                                                   const JSON& value, const CodingPath& path) {
    CompanionRetryUploadParameters out;
    RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    // The recording is named together with the account scope, and both are required. An identifier
    // alone does not make a valid retry request.
    in.required("recordingId", out.recordingId);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionRetryUploadParameters& value) {
    ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encode("recordingId", value.recordingId);
    return std::move(out).finish();
}

Decoded<CompanionSettingsValues> decodeJSON(std::type_identity<CompanionSettingsValues>, const JSON& value,
                                            const CodingPath& path) {
    CompanionSettingsValues out;
    RecordReader in(value, path);
    // Each setting is an optional so that "not mentioned" differs from false. For example,
    // {"soundEffectsEnabled":false} gives one member the value false and leaves the other two
    // empty. With plain bools an absent key would read as a setting switched off.
    in.lenientOptional("calendarRemindersEnabled", out.calendarRemindersEnabled);
    in.lenientOptional("meetingDetectionEnabled", out.meetingDetectionEnabled);
    in.lenientOptional("soundEffectsEnabled", out.soundEffectsEnabled);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionSettingsValues& value) {
    ObjectEncoder out;
    // Only the settings that hold a value are written, so the example
    // {"soundEffectsEnabled":false} comes out as that one key again. Writing defaults for the
    // others would turn a partial set into a full one.
    out.encodeIfPresent("calendarRemindersEnabled", value.calendarRemindersEnabled);
    out.encodeIfPresent("meetingDetectionEnabled", value.meetingDetectionEnabled);
    out.encodeIfPresent("soundEffectsEnabled", value.soundEffectsEnabled);
    return std::move(out).finish();
}

Decoded<CompanionUpdateSettingsParameters> decodeJSON(std::type_identity<CompanionUpdateSettingsParameters>,
                                                      const JSON& value, const CodingPath& path) {
    CompanionUpdateSettingsParameters out;
    RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    // The changes sit in a member of their own, beside the fingerprint, so the account scope never
    // mixes with the setting keys. The member itself must be present.
    in.required("changes", out.changes);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionUpdateSettingsParameters& value) {
    ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encode("changes", value.changes);
    return std::move(out).finish();
}

Decoded<CompanionQuitForUpdateParameters> decodeJSON(std::type_identity<CompanionQuitForUpdateParameters>,
                                                     const JSON& value, const CodingPath& path) {
    CompanionQuitForUpdateParameters out;
    RecordReader in(value, path);
    // The epoch is required while the reason is optional: the request has to say which owner it is
    // meant for, but need not say why. The comparison with the actual epoch is not made during
    // decoding.
    in.required("expectedOwnerEpoch", out.expectedOwnerEpoch);
    in.lenientOptional("reason", out.reason);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionQuitForUpdateParameters& value) {
    ObjectEncoder out;
    out.encode("expectedOwnerEpoch", value.expectedOwnerEpoch);
    // An empty optional leaves the key out, which the decoder reads the same way as a null reason.
    out.encodeIfPresent("reason", value.reason);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
