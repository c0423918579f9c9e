/*
 * Reads and writes the JSON bodies that acknowledge a batch and end a session, and checks the
 * response headers from which a stream resumes. Both bodies nest the two lane cursors, so writing
 * can fail on an integer above the safe maximum and returns an error instead of a document. The
 * header path runs from validatedCursors, which first settles that the response is for the
 * expected session, to parseCursorHeader for each of four numbers. Nothing is shared between calls
 * beyond the header object being checked.
 */
#include "norvalis/app/record_stream/audio_stream_acknowledgement.hpp"

#include <string>

#include "norvalis/app/record_stream/mstr_v2.hpp"
#include "streaming_coding.hpp"

namespace norvalis::app::record_stream {

using support::decodeJSON;
using support::encodeJSON;

support::Decoded<VelmoraNorvalisAudioStreamBatchAcknowledgement> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamBatchAcknowledgement>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamBatchAcknowledgement out;
    support::RecordReader in(value, path);
    in.required("schema_version", out.schemaVersion);
    in.required("ack_state", out.ackState);
    in.required("session_id", out.sessionID);
    in.required("recording_epoch", out.recordingEpoch);
    // The explicit reader applies the 2^53 - 1 bound; the plain integer reading used for other
    // members would not.
    in.required("segment_index", out.segmentIndex, safeUInt64Reader());
    in.required("duplicate", out.duplicate);
    in.required("cursors", out.cursors);
    return in.finish(std::move(out));
}

support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamBatchAcknowledgement& value,
                                                  const support::CodingPath& path) {
    // The path is handed over so that a refusal, here or inside the nested cursors, can name its
    // full place in the document.
    CheckedObjectEncoder out(path);
    out.encode("schema_version", value.schemaVersion);
    out.encode("ack_state", value.ackState);
    out.encode("session_id", value.sessionID);
    out.encode("recording_epoch", value.recordingEpoch);
    out.encodeSafe("segment_index", value.segmentIndex);
    out.encode("duplicate", value.duplicate);
    out.encode("cursors", value.cursors);
    return std::move(out).finish();
}

support::Decoded<VelmoraNorvalisAudioStreamEndRequest> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamEndRequest>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamEndRequest out;
    support::RecordReader in(value, path);
    in.required("schema_version", out.schemaVersion);
    in.required("recording_epoch", out.recordingEpoch);
    in.lenientOptional("recording_ended_at", out.recordingEndedAt);
    in.required("cursors", out.cursors);
    in.lenientOptional("target_next_segment_index", out.targetNextSegmentIndex);
    return in.finish(std::move(out));
}

support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamEndRequest& value,
                                                  const support::CodingPath& path) {
    CheckedObjectEncoder out(path);
    out.encode("schema_version", value.schemaVersion);
    out.encode("recording_epoch", value.recordingEpoch);
    out.encodeIfPresent("recording_ended_at", value.recordingEndedAt);
    out.encode("cursors", value.cursors);
    out.encodeIfPresent("target_next_segment_index", value.targetNextSegmentIndex);
    return std::move(out).finish();
}

// Accepts only the canonical decimal form of 0 to 2^53 - 1. Signs, spaces and fractions fail on
// the digit test, and every cause gives the same invalidResponse.
std::expected<std::uint64_t, VelmoraNorvalisAudioStreamingError>
VelmoraNorvalisAudioStreamResumeHeaders::parseCursorHeader(std::string_view value) {
    using Error = VelmoraNorvalisAudioStreamingError;
    const auto refused = [] {
        return std::unexpected(Error{Error::invalidResponse{std::string(cursorHeaderMessage)}});
    };
    // Without the empty test the loop would not run and the result would be 0. "0" passes, while
    // "00" and "07" are refused.
    if (value.empty() || (value.size() > 1 && value.front() == '0')) return refused();
    constexpr auto bound = static_cast<std::uint64_t>(velmora_norvalis_audio_streaming_contract::maximumSafeInteger);
    std::uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return refused();
        // Checked before each step, so no number of digits can wrap.
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // With the bound 9007199254740991 and prefix 900719925474099, a final 1 gives the limit
        // 900719925474099 and passes; a final 2 gives 900719925474098 and is refused.
        if (number > (bound - digit) / 10) return refused();
        number = number * 10 + digit;
    }
    return number;
}

std::expected<VelmoraNorvalisAudioStreamCursors, VelmoraNorvalisAudioStreamingError>
VelmoraNorvalisAudioStreamResumeHeaders::validatedCursors(std::string_view expectedSessionID) const {
    using Error = VelmoraNorvalisAudioStreamingError;
    const std::string expectedSchema = std::to_string(velmora_norvalis_audio_streaming_contract::contractSchemaVersion);
    const std::string expectedFrame = std::to_string(velmora_norvalis_mstr_v2::mstrFrameVersion);
    // Versions are compared as text, so "2" matches but "02" does not. This runs before any cursor
    // is parsed, so a foreign response is a protocolViolation even when its cursors are malformed
    // too.
    if (schemaVersion != expectedSchema || frameVersion != expectedFrame || sessionID != expectedSessionID ||
        meetingID.empty() || ingressStatus != "ready") {
        return std::unexpected(Error{Error::protocolViolation{std::string(identityMessage)}});
    }
    std::uint64_t values[4];
    const std::string* texts[4] = {&microphoneSequence, &microphoneCursor, &systemSequence, &systemCursor};
    for (int i = 0; i < 4; ++i) {
        auto parsed = parseCursorHeader(*texts[i]);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        values[i] = *parsed;
    }
    // The order of texts must match this nesting, sequence before sample position in each lane:
    // all four are the same integer type, so a swap would still compile.
    return VelmoraNorvalisAudioStreamCursors{{values[0], values[1]}, {values[2], values[3]}};
}

}  // namespace norvalis::app::record_stream
