/*
 * Converts the recording records of the companion contract to and from JSON, with one decodeJSON
 * and encodeJSON pair for each type. A decoder binds a RecordReader to the value and its coding
 * path, lets it fill a local record key by key, and returns what finish makes of that record. An
 * encoder puts the same keys into an ObjectEncoder and takes the object out with finish. A key
 * added to one half of a pair has to be added to the other, with the same spelling and the same
 * choice between required and optional, or a record no longer survives a round trip. No state
 * outlives a call.
 */
#include "norvalis/app/companion_contract/companion_recording.hpp"

namespace norvalis::app::companion_contract {

Decoded<CompanionPermission> decodeJSON(std::type_identity<CompanionPermission>, const JSON& value,
                                        const CodingPath& path) {
    // The record is default-constructed first and then filled in place, so the type must stay
    // default-constructible. Until finish is called the record may be only partly filled.
    CompanionPermission out;
    RecordReader in(value, path);
    in.required("status", out.status);
    in.required("canRequest", out.canRequest);
    // The results of the reads above are not looked at, so finish is where a failed read reaches
    // the caller. Returning out directly would pass off a half-filled record as a success.
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionPermission& value) {
    ObjectEncoder out;
    out.encode("status", value.status);
    out.encode("canRequest", value.canRequest);
    // finish is called on an rvalue, which gives the encoder up. Any further key has to be encoded
    // before this line.
    return std::move(out).finish();
}

Decoded<CompanionRecordingPermissions> decodeJSON(std::type_identity<CompanionRecordingPermissions>,
                                                  const JSON& value, const CodingPath& path) {
    CompanionRecordingPermissions out;
    RecordReader in(value, path);
    in.required("microphone", out.microphone);
    in.required("systemAudio", out.systemAudio);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionRecordingPermissions& value) {
    ObjectEncoder out;
    out.encode("microphone", value.microphone);
    out.encode("systemAudio", value.systemAudio);
    return std::move(out).finish();
}

Decoded<CompanionStartControl> decodeJSON(std::type_identity<CompanionStartControl>, const JSON& value,
                                          const CodingPath& path) {
    CompanionStartControl out;
    RecordReader in(value, path);
    in.required("enabled", out.enabled);
    // An absent or null key leaves the member without a value. The two keys are read
    // independently, so a disabled control may come without a reason: {"enabled":false} decodes,
    // and disabledReason stays empty.
    in.lenientOptional("disabledReason", out.disabledReason);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionStartControl& value) {
    ObjectEncoder out;
    out.encode("enabled", value.enabled);
    // Without a value the key is left out instead of being written as null. The decoder reads both
    // forms alike, so the record comes back the same.
    out.encodeIfPresent("disabledReason", value.disabledReason);
    return std::move(out).finish();
}

Decoded<CompanionStopControl> decodeJSON(std::type_identity<CompanionStopControl>, const JSON& value,
                                         const CodingPath& path) {
    CompanionStopControl out;
    RecordReader in(value, path);
    in.required("enabled", out.enabled);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionStopControl& value) {
    ObjectEncoder out;
    out.encode("enabled", value.enabled);
    return std::move(out).finish();
}

Decoded<CompanionRecordingControls> decodeJSON(std::type_identity<CompanionRecordingControls>, const JSON& value,
                                               const CodingPath& path) {
    CompanionRecordingControls out;
    RecordReader in(value, path);
    in.required("start", out.start);
    in.required("stop", out.stop);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionRecordingControls& value) {
    ObjectEncoder out;
    out.encode("start", value.start);
    out.encode("stop", value.stop);
    return std::move(out).finish();
}

Decoded<CompanionRecordingSession> decodeJSON(std::type_identity<CompanionRecordingSession>, const JSON& value,
                                              const CodingPath& path) {
    CompanionRecordingSession out;
    RecordReader in(value, path);
    in.required("id", out.id);
    in.required("startedAt", out.startedAt);
    // A session may lack a meeting, so code that uses meetingId has to test for a value first. The
    // id and the start time have no such gap, being required.
    in.lenientOptional("meetingId", out.meetingId);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionRecordingSession& value) {
    ObjectEncoder out;
    out.encode("id", value.id);
    out.encode("startedAt", value.startedAt);
    out.encodeIfPresent("meetingId", value.meetingId);
    return std::move(out).finish();
}

Decoded<CompanionRecordingNoticeAction> decodeJSON(std::type_identity<CompanionRecordingNoticeAction>,
                                                   const JSON& value, const CodingPath& path) {
    CompanionRecordingNoticeAction out;
    RecordReader in(value, path);
    in.required("kind", out.kind);
    // The permission is not tied to the kind when decoding. A kind that needs one can still arrive
    // without it, so test the optional and do not infer its presence from the kind.
    in.lenientOptional("permission", out.permission);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionRecordingNoticeAction& value) {
    ObjectEncoder out;
    out.encode("kind", value.kind);
    out.encodeIfPresent("permission", value.permission);
    return std::move(out).finish();
}

Decoded<CompanionRecordingNotice> decodeJSON(std::type_identity<CompanionRecordingNotice>, const JSON& value,
                                             const CodingPath& path) {
    CompanionRecordingNotice out;
    RecordReader in(value, path);
    in.required("kind", out.kind);
    in.required("message", out.message);
    // A notice can be plain text with nothing to do about it: {"kind":...,"message":...} decodes
    // with an empty action.
    in.lenientOptional("action", out.action);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionRecordingNotice& value) {
    ObjectEncoder out;
    out.encode("kind", value.kind);
    out.encode("message", value.message);
    out.encodeIfPresent("action", value.action);
    return std::move(out).finish();
}

Decoded<CompanionAudioSources> decodeJSON(std::type_identity<CompanionAudioSources>, const JSON& value,
                                          const CodingPath& path) {
    CompanionAudioSources out;
    RecordReader in(value, path);
    in.required("microphone", out.microphone);
    in.required("systemAudio", out.systemAudio);
    // The warning adds to the two source entries and does not replace them. Both sources must be
    // there whether or not a warning is.
    in.lenientOptional("warning", out.warning);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionAudioSources& value) {
    ObjectEncoder out;
    out.encode("microphone", value.microphone);
    out.encode("systemAudio", value.systemAudio);
    out.encodeIfPresent("warning", value.warning);
    return std::move(out).finish();
}

Decoded<CompanionRecordingPresentation> decodeJSON(std::type_identity<CompanionRecordingPresentation>,
                                                   const JSON& value, const CodingPath& path) {
    CompanionRecordingPresentation out;
    RecordReader in(value, path);
    // The phase is read on its own and not compared with the optional members. Whether there is a
    // session, a notice or audio sources is told by each optional, not by the phase.
    in.required("phase", out.phase);
    in.lenientOptional("session", out.session);
    // Controls and permissions are required in every phase, so a reader of the record can use them
    // without a presence test. A sender with nothing to offer still has to write both.
    in.required("controls", out.controls);
    in.required("permissions", out.permissions);
    in.lenientOptional("notice", out.notice);
    in.lenientOptional("audioSources", out.audioSources);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionRecordingPresentation& value) {
    ObjectEncoder out;
    out.encode("phase", value.phase);
    out.encodeIfPresent("session", value.session);
    out.encode("controls", value.controls);
    out.encode("permissions", value.permissions);
    out.encodeIfPresent("notice", value.notice);
    out.encodeIfPresent("audioSources", value.audioSources);
    return std::move(out).finish();
}

Decoded<CompanionCalendarRecordingContext> decodeJSON(std::type_identity<CompanionCalendarRecordingContext>,
                                                      const JSON& value, const CodingPath& path) {
    CompanionCalendarRecordingContext out;
    RecordReader in(value, path);
    // All five keys are required, so there is no partial calendar context: a recording either
    // names its event in full or has no context at all.
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    in.required("source", out.source);
    in.required("eventId", out.eventId);
    in.required("occurrenceStart", out.occurrenceStart);
    in.required("title", out.title);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionCalendarRecordingContext& value) {
    ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encode("source", value.source);
    out.encode("eventId", value.eventId);
    out.encode("occurrenceStart", value.occurrenceStart);
    out.encode("title", value.title);
    return std::move(out).finish();
}

Decoded<CompanionStartParams> decodeJSON(std::type_identity<CompanionStartParams>, const JSON& value,
                                         const CodingPath& path) {
    CompanionStartParams out;
    RecordReader in(value, path);
    // The only key is optional, so {} and {"calendarContext":null} both decode to parameters
    // without a context. Such a record is encoded without the key, whichever form it came from.
    in.lenientOptional("calendarContext", out.calendarContext);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionStartParams& value) {
    ObjectEncoder out;
    out.encodeIfPresent("calendarContext", value.calendarContext);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
