/*
 * Converts the request that starts an audio stream, with its nested context, audio format and
 * client records, between JSON and structs. The request decoder relies on the decodeJSON overload
 * of each nested type, and the encoders mirror that nesting. Decoders can fail and return Decoded;
 * the encoders return bare OrderedJSON and take no path, because none of these records goes
 * through the bounded-integer check that cursors need. No coder here compares one member with
 * another.
 */
#include "norvalis/app/record_stream/audio_stream_start_request.hpp"

namespace norvalis::app::record_stream {

using support::decodeJSON;
using support::encodeJSON;

// A reference needs both members: an event_id without occurrence_start fails instead of giving a
// half-filled reference.
support::Decoded<VelmoraNorvalisAudioStreamCalendarOccurrenceReference> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamCalendarOccurrenceReference>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamCalendarOccurrenceReference out;
    support::RecordReader in(value, path);
    in.required("event_id", out.eventID);
    in.required("occurrence_start", out.occurrenceStart);
    return in.finish(std::move(out));
}

// Every member is optional, so an empty object decodes to a context with nothing set. In the start
// request that differs from a missing context key, which leaves the optional itself empty.
support::Decoded<VelmoraNorvalisAudioStreamStartContext> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamStartContext>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamStartContext out;
    support::RecordReader in(value, path);
    in.lenientOptional("title", out.title);
    in.lenientOptional("record_source", out.recordSource);
    in.lenientOptional("device_platform", out.devicePlatform);
    in.lenientOptional("calendar_occurrence", out.calendarOccurrence);
    return in.finish(std::move(out));
}

// The units are part of the keys and the numbers are taken over without scaling: a
// frame_duration_ms of 20 is stored as 20.
support::Decoded<VelmoraNorvalisAudioStreamOpusProfile> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamOpusProfile>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamOpusProfile out;
    support::RecordReader in(value, path);
    in.required("framing", out.framing);
    in.required("target_bitrate_bps", out.targetBitrateBps);
    in.required("frame_duration_ms", out.frameDurationMs);
    return in.finish(std::move(out));
}

support::Decoded<VelmoraNorvalisAudioStreamAudioFormat> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamAudioFormat>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamAudioFormat out;
    support::RecordReader in(value, path);
    in.required("encoding", out.encoding);
    in.required("sample_rate_hz", out.sampleRateHz);
    in.required("channels", out.channels);
    // Read whatever encoding says: no branch skips the profile for another encoding, so the key
    // has to be there in each audio format.
    in.required("opus", out.opus);
    return in.finish(std::move(out));
}

// app_build, os_version and architecture may be absent or null; leaving out one of the other four
// members fails the read.
support::Decoded<VelmoraNorvalisAudioStreamClientInfo> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamClientInfo>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamClientInfo out;
    support::RecordReader in(value, path);
    in.required("app_name", out.appName);
    in.required("app_version", out.appVersion);
    in.lenientOptional("app_build", out.appBuild);
    in.required("os", out.os);
    in.lenientOptional("os_version", out.osVersion);
    in.lenientOptional("architecture", out.architecture);
    in.required("supported_encodings", out.supportedEncodings);
    return in.finish(std::move(out));
}

// The smallest request holds schema_version, recording_epoch and audio_format. The epoch is only
// read here; isValidStreamingEpoch is not called on it.
support::Decoded<VelmoraNorvalisAudioStreamStartRequest> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamStartRequest>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamStartRequest out;
    support::RecordReader in(value, path);
    in.required("schema_version", out.schemaVersion);
    in.required("recording_epoch", out.recordingEpoch);
    in.lenientOptional("recording_started_at", out.recordingStartedAt);
    in.lenientOptional("context", out.context);
    in.required("audio_format", out.audioFormat);
    in.lenientOptional("client_info", out.clientInfo);
    in.lenientOptional("http_replay", out.httpReplay);
    // This id and continuation_of_session_id further down are independent optionals. No rule
    // between them is applied, so a request that carries both decodes with both set.
    in.lenientOptional("resume_session_id", out.resumeSessionID);
    in.lenientOptional("supports_inactivity_continuation", out.supportsInactivityContinuation);
    in.lenientOptional("continuation_of_session_id", out.continuationOfSessionID);
    return in.finish(std::move(out));
}

// Writes both members unconditionally, which is what lets the decoder insist on both.
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamCalendarOccurrenceReference& value) {
    support::ObjectEncoder out;
    out.encode("event_id", value.eventID);
    out.encode("occurrence_start", value.occurrenceStart);
    return std::move(out).finish();
}

// An empty optional leaves its key out instead of writing null. With just a title set, the object
// has the single key title.
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamStartContext& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("title", value.title);
    out.encodeIfPresent("record_source", value.recordSource);
    out.encodeIfPresent("device_platform", value.devicePlatform);
    out.encodeIfPresent("calendar_occurrence", value.calendarOccurrence);
    return std::move(out).finish();
}

// The three keys must stay spelled as in the decoder, which requires them all; renaming one on a
// single side would make records written here fail to decode here.
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamOpusProfile& value) {
    support::ObjectEncoder out;
    out.encode("framing", value.framing);
    out.encode("target_bitrate_bps", value.targetBitrateBps);
    out.encode("frame_duration_ms", value.frameDurationMs);
    return std::move(out).finish();
}

support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamAudioFormat& value) {
    support::ObjectEncoder out;
    out.encode("encoding", value.encoding);
    out.encode("sample_rate_hz", value.sampleRateHz);
    out.encode("channels", value.channels);
    // Written for each encoding without a condition, matching the decoder, which requires the key
    // every time.
    out.encode("opus", value.opus);
    return std::move(out).finish();
}

// The order of these calls is the order of the keys in the text, since OrderedJSON keeps insertion
// order. A present app_build thus sits between app_version and os.
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamClientInfo& value) {
    support::ObjectEncoder out;
    out.encode("app_name", value.appName);
    out.encode("app_version", value.appVersion);
    out.encodeIfPresent("app_build", value.appBuild);
    out.encode("os", value.os);
    out.encodeIfPresent("os_version", value.osVersion);
    out.encodeIfPresent("architecture", value.architecture);
    out.encode("supported_encodings", value.supportedEncodings);
    return std::move(out).finish();
}

support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamStartRequest& value) {
    support::ObjectEncoder out;
    out.encode("schema_version", value.schemaVersion);
    out.encode("recording_epoch", value.recordingEpoch);
    out.encodeIfPresent("recording_started_at", value.recordingStartedAt);
    // A context that is present but has nothing set still writes its key, so decoding and encoding
    // again keeps the difference between an empty context and none.
    out.encodeIfPresent("context", value.context);
    out.encode("audio_format", value.audioFormat);
    out.encodeIfPresent("client_info", value.clientInfo);
    out.encodeIfPresent("http_replay", value.httpReplay);
    out.encodeIfPresent("resume_session_id", value.resumeSessionID);
    // Omitted when empty, so a reader can tell a request that is silent on this point from one
    // that states a value.
    out.encodeIfPresent("supports_inactivity_continuation", value.supportsInactivityContinuation);
    out.encodeIfPresent("continuation_of_session_id", value.continuationOfSessionID);
    return std::move(out).finish();
}

}  // namespace norvalis::app::record_stream
