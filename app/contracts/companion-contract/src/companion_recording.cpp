/*
 * Converts the recording state shown to companion clients, and the parameters for starting a
 * recording, to and from JSON. Small records for permissions, controls, session, notice and audio
 * sources have their own decoder and encoder, and CompanionRecordingPresentation gathers fields of
 * those names into one object. Phase, controls and permissions are required there, while session,
 * notice and audio sources may be left out. The functions hold no state and do not check one field
 * against another, so consistency between, say, the phase and the session is up to the code that
 * fills the record.
 */
#include "norvalis/app/companion_contract/companion_recording.hpp"

namespace norvalis::app::companion_contract {

using support::decodeJSON;
using support::encodeJSON;

support::Decoded<CompanionPermission> decodeJSON(std::type_identity<CompanionPermission>, const support::JSON& value,
                                                 const support::CodingPath& path) {
    CompanionPermission out;
    support::RecordReader in(value, path);
    in.required("status", out.status);
    // canRequest is sent as a separate fact and is not derived from status, so a client should
    // read it rather than work it out from the status value.
    in.required("canRequest", out.canRequest);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionPermission& value) {
    support::ObjectEncoder out;
    out.encode("status", value.status);
    out.encode("canRequest", value.canRequest);
    return std::move(out).finish();
}

support::Decoded<CompanionRecordingPermissions> decodeJSON(std::type_identity<CompanionRecordingPermissions>,
                                                           const support::JSON& value,
                                                           const support::CodingPath& path) {
    CompanionRecordingPermissions out;
    support::RecordReader in(value, path);
    // Both permissions must be present even if just one of them matters to the caller; there is no
    // fallback value for a missing one.
    in.required("microphone", out.microphone);
    in.required("systemAudio", out.systemAudio);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionRecordingPermissions& value) {
    support::ObjectEncoder out;
    out.encode("microphone", value.microphone);
    out.encode("systemAudio", value.systemAudio);
    return std::move(out).finish();
}

support::Decoded<CompanionStartControl> decodeJSON(std::type_identity<CompanionStartControl>,
                                                   const support::JSON& value, const support::CodingPath& path) {
    CompanionStartControl out;
    support::RecordReader in(value, path);
    in.required("enabled", out.enabled);
    // The reason is optional whatever enabled holds. {"enabled": true} is a complete control, and
    // {"enabled": false} without a reason has the required field too, so the user interface needs
    // a text for that case.
    in.lenientOptional("disabledReason", out.disabledReason);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionStartControl& value) {
    support::ObjectEncoder out;
    out.encode("enabled", value.enabled);
    out.encodeIfPresent("disabledReason", value.disabledReason);
    return std::move(out).finish();
}

support::Decoded<CompanionStopControl> decodeJSON(std::type_identity<CompanionStopControl>, const support::JSON& value,
                                                  const support::CodingPath& path) {
    CompanionStopControl out;
    support::RecordReader in(value, path);
    // Unlike the start control, this record has no reason field, so a disabled stop control cannot
    // explain itself to the client.
    in.required("enabled", out.enabled);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionStopControl& value) {
    support::ObjectEncoder out;
    out.encode("enabled", value.enabled);
    return std::move(out).finish();
}

support::Decoded<CompanionRecordingControls> decodeJSON(std::type_identity<CompanionRecordingControls>,
                                                        const support::JSON& value, const support::CodingPath& path) {
    CompanionRecordingControls out;
    support::RecordReader in(value, path);
    // Start and stop are separate objects with their own enabled flags. Nothing here makes them
    // exclusive, so both may be enabled or disabled at the same time.
    in.required("start", out.start);
    in.required("stop", out.stop);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionRecordingControls& value) {
    support::ObjectEncoder out;
    out.encode("start", value.start);
    out.encode("stop", value.stop);
    return std::move(out).finish();
}

support::Decoded<CompanionRecordingSession> decodeJSON(std::type_identity<CompanionRecordingSession>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    CompanionRecordingSession out;
    support::RecordReader in(value, path);
    in.required("id", out.id);
    in.required("startedAt", out.startedAt);
    // A session can exist before or without a meeting, so meetingId has to be tested, whereas id
    // and startedAt can be relied on after a successful decode.
    in.lenientOptional("meetingId", out.meetingId);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionRecordingSession& value) {
    support::ObjectEncoder out;
    out.encode("id", value.id);
    out.encode("startedAt", value.startedAt);
    // Matches the lenientOptional call in the decoder. Using plain encode here would turn an
    // optional key into one that is written unconditionally.
    out.encodeIfPresent("meetingId", value.meetingId);
    return std::move(out).finish();
}

support::Decoded<CompanionRecordingNoticeAction> decodeJSON(std::type_identity<CompanionRecordingNoticeAction>,
                                                            const support::JSON& value,
                                                            const support::CodingPath& path) {
    CompanionRecordingNoticeAction out;
    support::RecordReader in(value, path);
    in.required("kind", out.kind);
    // permission is read for whatever kind arrives, and a kind that needs a permission is not
    // rejected for lacking it. Check the field before acting on it.
    in.lenientOptional("permission", out.permission);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionRecordingNoticeAction& value) {
    support::ObjectEncoder out;
    out.encode("kind", value.kind);
    out.encodeIfPresent("permission", value.permission);
    return std::move(out).finish();
}

support::Decoded<CompanionRecordingNotice> decodeJSON(std::type_identity<CompanionRecordingNotice>,
                                                      const support::JSON& value, const support::CodingPath& path) {
    CompanionRecordingNotice out;
    support::RecordReader in(value, path);
    in.required("kind", out.kind);
    in.required("message", out.message);
    // A notice may be purely informative: kind and message are enough, and a missing action means
    // there is nothing for the user to trigger.
    in.lenientOptional("action", out.action);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionRecordingNotice& value) {
    support::ObjectEncoder out;
    out.encode("kind", value.kind);
    out.encode("message", value.message);
    out.encodeIfPresent("action", value.action);
    return std::move(out).finish();
}

support::Decoded<CompanionAudioSources> decodeJSON(std::type_identity<CompanionAudioSources>,
                                                   const support::JSON& value, const support::CodingPath& path) {
    CompanionAudioSources out;
    support::RecordReader in(value, path);
    // These two keys are also used by CompanionRecordingPermissions, but the records are converted
    // separately. A change to the keys or field types of one does not carry over to the other.
    in.required("microphone", out.microphone);
    in.required("systemAudio", out.systemAudio);
    // The warning stands beside the sources and does not depend on their values, so it may be set
    // or unset for any combination of them.
    in.lenientOptional("warning", out.warning);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionAudioSources& value) {
    support::ObjectEncoder out;
    out.encode("microphone", value.microphone);
    out.encode("systemAudio", value.systemAudio);
    out.encodeIfPresent("warning", value.warning);
    return std::move(out).finish();
}

support::Decoded<CompanionRecordingPresentation> decodeJSON(std::type_identity<CompanionRecordingPresentation>,
                                                            const support::JSON& value,
                                                            const support::CodingPath& path) {
    CompanionRecordingPresentation out;
    support::RecordReader in(value, path);
    in.required("phase", out.phase);
    // Code that reads a presentation must not infer a session from the phase alone, as no check
    // here links the two.
    in.lenientOptional("session", out.session);
    in.required("controls", out.controls);
    in.required("permissions", out.permissions);
    in.lenientOptional("notice", out.notice);
    // Left optional, so a presentation without source information still decodes. Making it
    // required would turn away senders that leave the key out.
    in.lenientOptional("audioSources", out.audioSources);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionRecordingPresentation& value) {
    support::ObjectEncoder out;
    out.encode("phase", value.phase);
    // The three encodeIfPresent calls in this function must stay paired with the three
    // lenientOptional reads in the decoder; the remaining keys are written unconditionally because
    // the decoder insists on them.
    out.encodeIfPresent("session", value.session);
    out.encode("controls", value.controls);
    out.encode("permissions", value.permissions);
    out.encodeIfPresent("notice", value.notice);
    out.encodeIfPresent("audioSources", value.audioSources);
    return std::move(out).finish();
}

support::Decoded<CompanionCalendarRecordingContext> decodeJSON(std::type_identity<CompanionCalendarRecordingContext>,
                                                               const support::JSON& value,
                                                               const support::CodingPath& path) {
    CompanionCalendarRecordingContext out;
    support::RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    in.required("source", out.source);
    in.required("eventId", out.eventId);
    // occurrenceStart is required next to eventId, so a context names a particular occurrence and
    // not just an event, which matters for events that repeat under one id.
    in.required("occurrenceStart", out.occurrenceStart);
    in.required("title", out.title);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionCalendarRecordingContext& value) {
    support::ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encode("source", value.source);
    out.encode("eventId", value.eventId);
    out.encode("occurrenceStart", value.occurrenceStart);
    out.encode("title", value.title);
    return std::move(out).finish();
}

// No field is required here, so an object without calendarContext is a valid request to start a
// recording that is not linked to a calendar event.
support::Decoded<CompanionStartParams> decodeJSON(std::type_identity<CompanionStartParams>, const support::JSON& value,
                                                  const support::CodingPath& path) {
    CompanionStartParams out;
    support::RecordReader in(value, path);
    // If a context is given, its own decoder requires five fields. How a faulty context is treated
    // is left to lenientOptional, so do not take an unset value as proof that the sender left the
    // key out.
    in.lenientOptional("calendarContext", out.calendarContext);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionStartParams& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("calendarContext", value.calendarContext);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
