#pragma once

// The record-stream service's answers (version 2) as the application declares
// them: the start response, the session head with its end target, the end
// result, their processing-status words, and the upload association that ties
// an upload to its stream session. Same snake_case keys as the core's.
//
// Reading: keys a type does not name are ignored; required members must be
// present and of their type; optional members absent or null are empty,
// except the head's "supported_encodings", which when present must be an
// array of strings (null fails). Integers are whole numbers that fit their
// type; only the head's "next_segment_index" and the end target's
// "target_next_segment_index" (besides the cursors) obey the safe-integer
// rule of audio_streaming_contract.hpp. Status words are exact; "recording"
// is a head status and fails in an end result.
//
// Writing: members in declared order, except that the head writes
// "end_target" before "supported_encodings"; empty optionals left out. It
// fails only where the safe-integer rule refuses a value.
//
// The head is read in its own order: the five identity texts,
// "processing_status", "supported_encodings", "next_segment_index",
// "end_target", "cursors"; the first failure decides.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/record_stream/audio_streaming_contract.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::record_stream {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class VelmoraNorvalisAudioStreamHeadProcessingStatus {
    recording,
    finalizing,
    processing,
    complete,
    partial,
    failed
};
enum class VelmoraNorvalisAudioStreamProcessingStatus { finalizing, processing, complete, partial, failed };

}  // namespace norvalis::app::record_stream

namespace norvalis::app::support {

template <>
struct EnumWords<record_stream::VelmoraNorvalisAudioStreamHeadProcessingStatus> {
    using E = record_stream::VelmoraNorvalisAudioStreamHeadProcessingStatus;
    static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
        {E::recording, "recording"},
        {E::finalizing, "finalizing"},
        {E::processing, "processing"},
        {E::complete, "complete"},
        {E::partial, "partial"},
        {E::failed, "failed"},
    }};
    static constexpr std::string_view typeName = "VelmoraNorvalisAudioStreamHeadProcessingStatus";
};

template <>
struct EnumWords<record_stream::VelmoraNorvalisAudioStreamProcessingStatus> {
    using E = record_stream::VelmoraNorvalisAudioStreamProcessingStatus;
    static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
        {E::finalizing, "finalizing"},
        {E::processing, "processing"},
        {E::complete, "complete"},
        {E::partial, "partial"},
        {E::failed, "failed"},
    }};
    static constexpr std::string_view typeName = "VelmoraNorvalisAudioStreamProcessingStatus";
};

}  // namespace norvalis::app::support

namespace norvalis::app::record_stream {

struct VelmoraNorvalisAudioStreamStartResponse {
    std::int64_t schemaVersion = 0;
    std::string sessionID;
    std::string meetingID;
    std::string recordingEpoch;
    std::string ingressStatus;
    std::string websocketPath;
    std::string httpAudioPath;
    std::string resumePath;
    std::string resultsPath;
    std::string endPath;
    std::vector<std::int64_t> supportedFrameVersions;
    std::vector<std::string> supportedEncodings;
    VelmoraNorvalisAudioStreamCursors cursors;
    std::optional<bool> httpReplay{};
    std::optional<std::int64_t> preferredBatchBytes{};
    std::optional<std::int64_t> preferredBatchFrames{};
    std::optional<std::int64_t> maxBatchBytes{};
    std::optional<std::int64_t> maxBatchFrames{};
    std::optional<std::int64_t> maxDecodedBatchBytes{};
    friend bool operator==(const VelmoraNorvalisAudioStreamStartResponse&,
                           const VelmoraNorvalisAudioStreamStartResponse&) = default;
};

struct VelmoraNorvalisAudioStreamEndTarget {
    std::string recordingEpoch;
    VelmoraNorvalisAudioStreamCursors cursors;
    std::optional<std::uint64_t> targetNextSegmentIndex{};  // safe integer
    friend bool operator==(const VelmoraNorvalisAudioStreamEndTarget&,
                           const VelmoraNorvalisAudioStreamEndTarget&) = default;
};

struct VelmoraNorvalisAudioStreamHeadResponse {
    std::int64_t schemaVersion = 0;
    std::string sessionID;
    std::string meetingID;
    std::string recordingEpoch;
    std::string ingressStatus;
    std::optional<VelmoraNorvalisAudioStreamHeadProcessingStatus> processingStatus{};
    std::uint64_t nextSegmentIndex = 0;  // safe integer
    VelmoraNorvalisAudioStreamCursors cursors;
    std::optional<std::vector<std::string>> supportedEncodings{};
    std::optional<VelmoraNorvalisAudioStreamEndTarget> endTarget{};
    friend bool operator==(const VelmoraNorvalisAudioStreamHeadResponse&,
                           const VelmoraNorvalisAudioStreamHeadResponse&) = default;
};

struct VelmoraNorvalisAudioStreamEndResult {
    std::int64_t schemaVersion = 0;
    std::string sessionID;
    std::string meetingID;
    std::string recordingEpoch;
    std::string ingressStatus;
    VelmoraNorvalisAudioStreamProcessingStatus processingStatus =
        VelmoraNorvalisAudioStreamProcessingStatus::finalizing;
    VelmoraNorvalisAudioStreamCursors cursors;
    std::optional<VelmoraNorvalisAudioStreamCursors> targetCursors{};
    std::optional<VelmoraNorvalisAudioStreamCursors> durableCursors{};
    std::optional<std::string> audioDrainDeadlineAt{};
    std::optional<std::string> workflowStartConfirmedAt{};
    friend bool operator==(const VelmoraNorvalisAudioStreamEndResult&,
                           const VelmoraNorvalisAudioStreamEndResult&) = default;
};

// The stream session and recording epoch an upload belongs to. Reading takes
// any text; isValid checks the forms: "rsess:" and 32 ASCII letters, digits,
// "-" or "_"; an epoch of 1 to 160 ASCII letters, digits, ".", "-" or "_",
// neither "." nor "..".
struct VelmoraNorvalisAudioStreamUploadAssociation {
    std::string streamSessionID;
    std::string recordingEpoch;

    bool isValid() const noexcept;

    friend bool operator==(const VelmoraNorvalisAudioStreamUploadAssociation&,
                           const VelmoraNorvalisAudioStreamUploadAssociation&) = default;
};

support::Decoded<VelmoraNorvalisAudioStreamStartResponse> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamStartResponse>, const support::JSON& value,
    const support::CodingPath& path);
support::Decoded<VelmoraNorvalisAudioStreamEndTarget> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamEndTarget>, const support::JSON& value,
    const support::CodingPath& path);
support::Decoded<VelmoraNorvalisAudioStreamHeadResponse> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamHeadResponse>, const support::JSON& value,
    const support::CodingPath& path);
support::Decoded<VelmoraNorvalisAudioStreamEndResult> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamEndResult>, const support::JSON& value,
    const support::CodingPath& path);
support::Decoded<VelmoraNorvalisAudioStreamUploadAssociation> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamUploadAssociation>, const support::JSON& value,
    const support::CodingPath& path);

// `path` is where the object is written, for the path of a refusal.
support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamStartResponse& value,
                                                  const support::CodingPath& path = {});
support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamEndTarget& value,
                                                  const support::CodingPath& path = {});
support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamHeadResponse& value,
                                                  const support::CodingPath& path = {});
support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamEndResult& value,
                                                  const support::CodingPath& path = {});
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamUploadAssociation& value);

}  // namespace norvalis::app::record_stream
