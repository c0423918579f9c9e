/*
 * Converts the JSON replies of an audio stream's start, head and end steps, and the session
 * association of an upload, to structs and back. Decoders feed each member through a RecordReader
 * and take the outcome from finish; a nested record such as the cursors goes to its own decodeJSON
 * overload, picked by the type_identity tag. Encoders of records that hold cursors or bounded
 * integers use CheckedObjectEncoder and return Encoded, since such an integer can be refused. The
 * upload association holds neither, so its encoder returns plain JSON; its isValid is a separate
 * check that no coder here calls.
 */
#include "norvalis/app/record_stream/audio_stream_responses.hpp"

#include "streaming_coding.hpp"

namespace norvalis::app::record_stream {

using support::decodeJSON;
using support::encodeJSON;

// No call on the reader is tested on the way, so a bad member shows up only in the Decoded that
// finish returns.
support::Decoded<VelmoraNorvalisAudioStreamStartResponse> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamStartResponse>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamStartResponse out;
    support::RecordReader in(value, path);
    in.required("schema_version", out.schemaVersion);
    in.required("session_id", out.sessionID);
    in.required("meeting_id", out.meetingID);
    in.required("recording_epoch", out.recordingEpoch);
    in.required("ingress_status", out.ingressStatus);
    in.required("websocket_path", out.websocketPath);
    in.required("http_audio_path", out.httpAudioPath);
    in.required("resume_path", out.resumePath);
    in.required("results_path", out.resultsPath);
    in.required("end_path", out.endPath);
    // The integer list gets its reader named explicitly: decodeInt64List reads the elements as
    // signed 64-bit numbers.
    in.required("supported_frame_versions", out.supportedFrameVersions, &decodeInt64List);
    in.required("supported_encodings", out.supportedEncodings);
    in.required("cursors", out.cursors);
    // From here on an absent key or an explicit null leaves the optional empty. The encoder omits
    // empty optionals, so a null http_replay is gone after a round trip.
    in.lenientOptional("http_replay", out.httpReplay);
    in.lenientOptional("preferred_batch_bytes", out.preferredBatchBytes);
    in.lenientOptional("preferred_batch_frames", out.preferredBatchFrames);
    in.lenientOptional("max_batch_bytes", out.maxBatchBytes);
    in.lenientOptional("max_batch_frames", out.maxBatchFrames);
    in.lenientOptional("max_decoded_batch_bytes", out.maxDecodedBatchBytes);
    return in.finish(std::move(out));
}

// The path serves only to place errors; it never ends up in the JSON.
support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamStartResponse& value,
                                                  const support::CodingPath& path) {
    CheckedObjectEncoder out(path);
    out.encode("schema_version", value.schemaVersion);
    out.encode("session_id", value.sessionID);
    out.encode("meeting_id", value.meetingID);
    out.encode("recording_epoch", value.recordingEpoch);
    out.encode("ingress_status", value.ingressStatus);
    out.encode("websocket_path", value.websocketPath);
    out.encode("http_audio_path", value.httpAudioPath);
    out.encode("resume_path", value.resumePath);
    out.encode("results_path", value.resultsPath);
    out.encode("end_path", value.endPath);
    out.encode("supported_frame_versions", value.supportedFrameVersions);
    out.encode("supported_encodings", value.supportedEncodings);
    // Refusals come from the lane integers two levels down. If the microphone's nextSequence
    // exceeds the safe maximum, the error path is the given path followed by cursors, microphone
    // and that integer's key, and the whole response is refused.
    out.encode("cursors", value.cursors);
    out.encodeIfPresent("http_replay", value.httpReplay);
    out.encodeIfPresent("preferred_batch_bytes", value.preferredBatchBytes);
    out.encodeIfPresent("preferred_batch_frames", value.preferredBatchFrames);
    out.encodeIfPresent("max_batch_bytes", value.maxBatchBytes);
    out.encodeIfPresent("max_batch_frames", value.maxBatchFrames);
    out.encodeIfPresent("max_decoded_batch_bytes", value.maxDecodedBatchBytes);
    // finish can be called on an rvalue only, hence the move: it gives away the object or the
    // error, and out must not be used afterwards.
    return std::move(out).finish();
}

support::Decoded<VelmoraNorvalisAudioStreamEndTarget> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamEndTarget>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamEndTarget out;
    support::RecordReader in(value, path);
    in.required("recording_epoch", out.recordingEpoch);
    in.required("cursors", out.cursors);
    // The reader passed here adds an upper bound that an ordinary 64-bit read lacks:
    // maximumSafeInteger itself is accepted, one more is a dataCorrupted error.
    in.lenientOptional("target_next_segment_index", out.targetNextSegmentIndex, safeUInt64Reader());
    return in.finish(std::move(out));
}

support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamEndTarget& value,
                                                  const support::CodingPath& path) {
    CheckedObjectEncoder out(path);
    out.encode("recording_epoch", value.recordingEpoch);
    out.encode("cursors", value.cursors);
    // The test is on the optional, not on the number, so a target of 0 is written as 0. A value
    // above the safe maximum refuses this record and with it the head response that contains it.
    out.encodeSafeIfPresent("target_next_segment_index", value.targetNextSegmentIndex);
    return std::move(out).finish();
}

support::Decoded<VelmoraNorvalisAudioStreamHeadResponse> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamHeadResponse>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamHeadResponse out;
    support::RecordReader in(value, path);
    in.required("schema_version", out.schemaVersion);
    in.required("session_id", out.sessionID);
    in.required("meeting_id", out.meetingID);
    in.required("recording_epoch", out.recordingEpoch);
    in.required("ingress_status", out.ingressStatus);
    in.lenientOptional("processing_status", out.processingStatus);
    // Present means an array: a null here is refused, unlike the other optionals.
    in.strictOptional("supported_encodings", out.supportedEncodings);
    // Bounded on reading as well as on writing, so an index that decodes is also one that
    // encodeSafe accepts.
    in.required("next_segment_index", out.nextSegmentIndex, safeUInt64Reader());
    in.lenientOptional("end_target", out.endTarget);
    in.required("cursors", out.cursors);
    return in.finish(std::move(out));
}

// The order differs from the decoder's: end_target and supported_encodings come last. Members keep
// the order in which they are added, so moving a line changes the serialized text, though not its
// meaning.
support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamHeadResponse& value,
                                                  const support::CodingPath& path) {
    CheckedObjectEncoder out(path);
    out.encode("schema_version", value.schemaVersion);
    out.encode("session_id", value.sessionID);
    out.encode("meeting_id", value.meetingID);
    out.encode("recording_epoch", value.recordingEpoch);
    out.encode("ingress_status", value.ingressStatus);
    out.encodeIfPresent("processing_status", value.processingStatus);
    out.encodeSafe("next_segment_index", value.nextSegmentIndex);
    out.encode("cursors", value.cursors);
    out.encodeIfPresent("end_target", value.endTarget);
    // An empty optional omits the key and never writes null, which the decoder would refuse for
    // this member.
    out.encodeIfPresent("supported_encodings", value.supportedEncodings);
    return std::move(out).finish();
}

support::Decoded<VelmoraNorvalisAudioStreamEndResult> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamEndResult>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamEndResult out;
    support::RecordReader in(value, path);
    in.required("schema_version", out.schemaVersion);
    in.required("session_id", out.sessionID);
    in.required("meeting_id", out.meetingID);
    in.required("recording_epoch", out.recordingEpoch);
    in.required("ingress_status", out.ingressStatus);
    // Required here but optional in the head response, so the two decoders can't share one member
    // list.
    in.required("processing_status", out.processingStatus);
    in.required("cursors", out.cursors);
    // An absent set leaves its optional empty, which is not the same as a set whose lane cursors
    // are all 0.
    in.lenientOptional("target_cursors", out.targetCursors);
    in.lenientOptional("durable_cursors", out.durableCursors);
    in.lenientOptional("audio_drain_deadline_at", out.audioDrainDeadlineAt);
    in.lenientOptional("workflow_start_confirmed_at", out.workflowStartConfirmedAt);
    return in.finish(std::move(out));
}

support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamEndResult& value,
                                                  const support::CodingPath& path) {
    CheckedObjectEncoder out(path);
    out.encode("schema_version", value.schemaVersion);
    out.encode("session_id", value.sessionID);
    out.encode("meeting_id", value.meetingID);
    out.encode("recording_epoch", value.recordingEpoch);
    out.encode("ingress_status", value.ingressStatus);
    out.encode("processing_status", value.processingStatus);
    out.encode("cursors", value.cursors);
    // Each set that is present meets the same bound as cursors, so one oversized number in
    // target_cursors refuses the entire result.
    out.encodeIfPresent("target_cursors", value.targetCursors);
    out.encodeIfPresent("durable_cursors", value.durableCursors);
    out.encodeIfPresent("audio_drain_deadline_at", value.audioDrainDeadlineAt);
    out.encodeIfPresent("workflow_start_confirmed_at", value.workflowStartConfirmedAt);
    return std::move(out).finish();
}

// Accepts exactly 38 bytes of session id, 6 of prefix and 32 of suffix, together with a valid
// epoch. A dot may occur in the epoch but not in the suffix.
bool VelmoraNorvalisAudioStreamUploadAssociation::isValid() const noexcept {
    constexpr std::string_view prefix = "rsess:";
    constexpr std::size_t suffixBytes = 32;
    const std::string_view session = streamSessionID;
    // Comparing the length first keeps substr below from starting past the end and throwing, which
    // would terminate the program in a noexcept function. The prefix plus 31 characters makes 37
    // bytes and stops here.
    if (session.size() != prefix.size() + suffixBytes || !session.starts_with(prefix)) return false;
    for (char c : session.substr(prefix.size())) {
        // Explicit ASCII ranges keep the answer independent of the locale. Bytes of a multi-byte
        // UTF-8 character fall outside all of them, whether char is signed or not.
        const bool allowed =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return isValidStreamingEpoch(recordingEpoch);
}

// Success says nothing about the form of the id: a stream_session_id of abc decodes, yet isValid
// returns false for it because 3 bytes are not 38.
support::Decoded<VelmoraNorvalisAudioStreamUploadAssociation> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamUploadAssociation>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamUploadAssociation out;
    support::RecordReader in(value, path);
    in.required("stream_session_id", out.streamSessionID);
    in.required("recording_epoch", out.recordingEpoch);
    return in.finish(std::move(out));
}

// Writes both members as they stand, including values that isValid rejects.
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamUploadAssociation& value) {
    support::ObjectEncoder out;
    out.encode("stream_session_id", value.streamSessionID);
    out.encode("recording_epoch", value.recordingEpoch);
    return std::move(out).finish();
}

}  // namespace norvalis::app::record_stream
