#pragma once

// The record-stream service's batch acknowledgement, the body that ends a
// session, and the nine header values of a resume answer, as the application
// declares them (version 2, the same snake_case keys as the core's).
//
// Reading: keys a type does not name are ignored; required members must be
// present and of their type; optional members absent or null are empty;
// "ack_state" is exactly "accepted" or "durable". The acknowledgement's
// "segment_index" obeys the safe-integer rule (audio_streaming_contract.hpp)
// on reading and writing; the end request's "target_next_segment_index" is a
// plain unsigned 64-bit value with no bound, on purpose.
//
// Resume headers: validatedCursors first checks the identity completely
// (schema version and frame version exactly "2", the expected session id
// exactly, a non-empty meeting id, ingress exactly "ready"; else
// protocolViolation identityMessage), then reads the four cursor values with
// parseCursorHeader (decimal digits only, no leading zero but "0" itself,
// below 2^53; else invalidResponse cursorHeaderMessage).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/record_stream/audio_streaming_contract.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::record_stream {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class VelmoraNorvalisAudioStreamAcknowledgementState { accepted, durable };

}  // namespace norvalis::app::record_stream

namespace norvalis::app::support {

template <>
struct EnumWords<record_stream::VelmoraNorvalisAudioStreamAcknowledgementState> {
    using E = record_stream::VelmoraNorvalisAudioStreamAcknowledgementState;
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::accepted, "accepted"},
        {E::durable, "durable"},
    }};
    static constexpr std::string_view typeName = "VelmoraNorvalisAudioStreamAcknowledgementState";
};

}  // namespace norvalis::app::support

namespace norvalis::app::record_stream {

struct VelmoraNorvalisAudioStreamBatchAcknowledgement {
    std::int64_t schemaVersion = 0;
    VelmoraNorvalisAudioStreamAcknowledgementState ackState = VelmoraNorvalisAudioStreamAcknowledgementState::accepted;
    std::string sessionID;
    std::string recordingEpoch;
    std::uint64_t segmentIndex = 0;  // safe integer
    bool duplicate = false;
    VelmoraNorvalisAudioStreamCursors cursors;
    friend bool operator==(const VelmoraNorvalisAudioStreamBatchAcknowledgement&,
                           const VelmoraNorvalisAudioStreamBatchAcknowledgement&) = default;
};

struct VelmoraNorvalisAudioStreamEndRequest {
    std::int64_t schemaVersion = 0;
    std::string recordingEpoch;
    std::optional<std::string> recordingEndedAt{};
    VelmoraNorvalisAudioStreamCursors cursors;
    std::optional<std::uint64_t> targetNextSegmentIndex{};  // plain: no safe-integer bound
    friend bool operator==(const VelmoraNorvalisAudioStreamEndRequest&,
                           const VelmoraNorvalisAudioStreamEndRequest&) = default;
};

support::Decoded<VelmoraNorvalisAudioStreamBatchAcknowledgement> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamBatchAcknowledgement>, const support::JSON& value,
    const support::CodingPath& path);
support::Decoded<VelmoraNorvalisAudioStreamEndRequest> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamEndRequest>, const support::JSON& value,
    const support::CodingPath& path);
// `path` is where the object is written, for the path of a refusal.
support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamBatchAcknowledgement& value,
                                                  const support::CodingPath& path = {});
support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamEndRequest& value,
                                                  const support::CodingPath& path = {});

// The nine header values of a resume answer, as received. No JSON form.
struct VelmoraNorvalisAudioStreamResumeHeaders {
    static constexpr std::string_view identityMessage = "The Resume response identity was invalid.";
    static constexpr std::string_view cursorHeaderMessage = "The Resume response contained an invalid cursor header.";

    std::string schemaVersion;
    std::string frameVersion;
    std::string sessionID;
    std::string meetingID;
    std::string ingressStatus;
    std::string microphoneSequence;
    std::string microphoneCursor;
    std::string systemSequence;
    std::string systemCursor;

    std::expected<VelmoraNorvalisAudioStreamCursors, VelmoraNorvalisAudioStreamingError> validatedCursors(
        std::string_view expectedSessionID) const;

    // One cursor value: the number, or invalidResponse cursorHeaderMessage.
    static std::expected<std::uint64_t, VelmoraNorvalisAudioStreamingError> parseCursorHeader(std::string_view value);

    friend bool operator==(const VelmoraNorvalisAudioStreamResumeHeaders&,
                           const VelmoraNorvalisAudioStreamResumeHeaders&) = default;
};

}  // namespace norvalis::app::record_stream
