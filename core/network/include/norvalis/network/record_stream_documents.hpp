#pragma once

// The JSON documents of the record stream, version 2: the records the service
// and the client exchange, and the ones the recording side keeps as text (the
// end answer as a recording's terminal receipt, head answers in continuation
// records). There is one reader and one writer per type, and both sides use
// them, so a kept document reads back as the record it was written from.
//
// Reading (read_document<T>): one complete JSON text in, the record or a
// refusal out. A refusal fails the whole document and yields no partial
// record. The rules:
//   - a record is a JSON object (never an array of its values);
//   - a key the type does not define is skipped, whatever its value, except in
//     the strict AudioStreamClientInfo and MeetingEndDetection, which refuse it;
//   - a defined key given twice refuses the document, even with equal values;
//   - optional fields may be absent or null; "supported_encodings" of a head
//     answer, when present, must be an array;
//   - enumerations are their exact lower-case word as a JSON string, or an
//     object whose one key is the word and whose value is null;
//   - integers have no fraction and no exponent (1.0 is refused) and lie in
//     their kind's range; the counters (sequences, sample cursors, segment
//     indexes) are safe integers, at most 2^53 - 1, so that any JSON reader
//     holds them exactly. A larger counter refuses the document with
//     kUnsafeIntegerMessage, or kUnsafeOptionalIntegerMessage in an optional
//     field; a value no integer reader takes (negative, fractional, beyond
//     64 bits) fails as the JSON reader reports it;
//   - the one real number (end_offset_seconds) takes integers too;
//   - the maps of the end-detection answer hold their entries ordered by key,
//     and a key given twice keeps its last value;
//   - the text is nested at most 127 levels deep (the document's own object is
//     the first), counting values that are only skipped; nothing but white
//     space may follow the document.
//
// Writing (write_document): compact JSON appended to a buffer, fields in the
// order of the record's members, optional fields left out when not given
// (never written as null), enumerations as their word. A writer fails only on
// a safe integer above 2^53 - 1, with the same two texts; the buffer then
// holds no usable document.
//
// Readers and writers are pure functions: any thread may call them.

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "norvalis/support/json.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::network::record_audio_streaming_contract {

inline constexpr std::uint32_t kSchemaVersion = 2;
inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::string_view kUnsafeIntegerMessage =
    "Record streaming integer exceeded the cross-language-safe maximum";
inline constexpr std::string_view kUnsafeOptionalIntegerMessage = "unsafe streaming JSON integer";
// Deepest nesting a document may have; the document's own object is level 1.
inline constexpr std::size_t kMaxDocumentDepth = 127;

using WriteError = support::JsonError;

// ---------------------------------------------------------------------------
// Safe integers

// Appends the value, or fails with kUnsafeIntegerMessage above 2^53 - 1.
std::expected<void, WriteError> serialize_safe_integer(std::uint64_t value, std::string& out);
// Appends a given optional value, or fails with kUnsafeOptionalIntegerMessage above 2^53 - 1.
std::expected<void, WriteError> serialize_optional_safe_integer(std::uint64_t value, std::string& out);
// A required unsigned integer, refused with kUnsafeIntegerMessage above 2^53 - 1.
support::DecodeResult<std::uint64_t> deserialize_safe_integer(support::JsonReader& reader);
// null or an unsigned integer, refused with kUnsafeOptionalIntegerMessage above 2^53 - 1.
support::DecodeResult<std::optional<std::uint64_t>> deserialize_optional_safe_integer(support::JsonReader& reader);

// ---------------------------------------------------------------------------
// Cursors and acknowledgements

// How far one lane has got: the sequence its next frame carries and the
// sample position at which that frame starts. Both safe integers.
struct AudioStreamLaneCursor {
    std::uint64_t next_sequence = 0;
    std::uint64_t sample_cursor = 0;
    friend bool operator==(const AudioStreamLaneCursor&, const AudioStreamLaneCursor&) = default;
};

struct AudioStreamCursors {
    AudioStreamLaneCursor microphone;  // lane 1
    AudioStreamLaneCursor system;      // lane 2
    friend bool operator==(const AudioStreamCursors&, const AudioStreamCursors&) = default;
};

enum class AudioStreamAcknowledgementState : std::uint8_t { Accepted = 0, Durable = 1 };

// The service's answer to one batch of frames.
struct AudioStreamBatchAcknowledgement {
    std::uint32_t schema_version = 0;
    AudioStreamAcknowledgementState ack_state = AudioStreamAcknowledgementState::Accepted;
    std::string session_id;
    std::string recording_epoch;
    std::uint64_t segment_index = 0;  // safe
    bool duplicate = false;
    AudioStreamCursors cursors;
    friend bool operator==(const AudioStreamBatchAcknowledgement&, const AudioStreamBatchAcknowledgement&) = default;
};

// ---------------------------------------------------------------------------
// Session start

struct AudioStreamCalendarOccurrenceReference {
    std::string event_id;
    std::string occurrence_start;
    friend bool operator==(const AudioStreamCalendarOccurrenceReference&,
                           const AudioStreamCalendarOccurrenceReference&) = default;
};

struct AudioStreamStartContext {
    std::optional<std::string> title;
    std::optional<std::string> record_source;
    std::optional<std::string> device_platform;
    std::optional<AudioStreamCalendarOccurrenceReference> calendar_occurrence;
    friend bool operator==(const AudioStreamStartContext&, const AudioStreamStartContext&) = default;
};

struct AudioStreamOpusProfile {
    std::string framing;  // "mop1": the MOP1 block
    std::uint32_t target_bitrate_bps = 0;
    std::uint32_t frame_duration_ms = 0;
    friend bool operator==(const AudioStreamOpusProfile&, const AudioStreamOpusProfile&) = default;
};

struct AudioStreamAudioFormat {
    std::string encoding;  // an encoding name; the reader takes any text
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    AudioStreamOpusProfile opus;  // an object even when the encoding is not Opus
    friend bool operator==(const AudioStreamAudioFormat&, const AudioStreamAudioFormat&) = default;
};

// Who is streaming. Strict: a document with any other key is refused.
struct AudioStreamClientInfo {
    std::string app_name;
    std::string app_version;
    std::optional<std::string> app_build;
    std::string os;
    std::optional<std::string> os_version;
    std::optional<std::string> architecture;
    std::vector<std::string> supported_encodings;
    friend bool operator==(const AudioStreamClientInfo&, const AudioStreamClientInfo&) = default;
};

struct AudioStreamStartRequest {
    std::uint32_t schema_version = kSchemaVersion;
    std::string recording_epoch;
    std::optional<std::string> recording_started_at;
    std::optional<AudioStreamStartContext> context;
    AudioStreamAudioFormat audio_format;
    std::optional<AudioStreamClientInfo> client_info;
    std::optional<bool> http_replay;
    std::optional<std::string> resume_session_id;
    std::optional<bool> supports_inactivity_continuation;
    std::optional<std::string> continuation_of_session_id;
    friend bool operator==(const AudioStreamStartRequest&, const AudioStreamStartRequest&) = default;
};

// The batch fields are plain u64 values: above 2^53 - 1 they still read.
struct AudioStreamStartResponse {
    std::uint32_t schema_version = 0;
    std::string session_id;
    std::string meeting_id;
    std::string recording_epoch;
    std::string ingress_status;
    std::string websocket_path;
    std::string http_audio_path;
    std::string resume_path;
    std::string results_path;
    std::string end_path;
    std::vector<std::uint32_t> supported_frame_versions;
    std::vector<std::string> supported_encodings;
    AudioStreamCursors cursors;
    std::optional<bool> http_replay;
    std::optional<std::uint64_t> preferred_batch_bytes;
    std::optional<std::uint64_t> preferred_batch_frames;
    std::optional<std::uint64_t> max_batch_bytes;
    std::optional<std::uint64_t> max_batch_frames;
    std::optional<std::uint64_t> max_decoded_batch_bytes;
    friend bool operator==(const AudioStreamStartResponse&, const AudioStreamStartResponse&) = default;
};

// ---------------------------------------------------------------------------
// Head, end and receipt

struct AudioStreamEndTarget {
    std::string recording_epoch;
    AudioStreamCursors cursors;
    std::optional<std::uint64_t> target_next_segment_index;  // optional safe
    friend bool operator==(const AudioStreamEndTarget&, const AudioStreamEndTarget&) = default;
};

enum class AudioStreamHeadProcessingStatus : std::uint8_t {
    Recording = 0,
    Finalizing = 1,
    Processing = 2,
    Complete = 3,
    Partial = 4,
    Failed = 5,
};

struct AudioStreamHeadResponse {
    std::uint32_t schema_version = 0;
    std::string session_id;
    std::string meeting_id;
    std::string recording_epoch;
    std::string ingress_status;  // not an enumeration
    std::optional<AudioStreamHeadProcessingStatus> processing_status;
    std::optional<std::vector<std::string>> supported_encodings;  // when present, an array
    std::uint64_t next_segment_index = 0;                         // safe
    AudioStreamCursors cursors;
    std::optional<AudioStreamEndTarget> end_target;
    friend bool operator==(const AudioStreamHeadResponse&, const AudioStreamHeadResponse&) = default;
};

// The body of the end call; written, never read.
struct AudioStreamEndRequest {
    std::uint32_t schema_version = kSchemaVersion;
    std::string recording_epoch;
    std::optional<std::string> recording_ended_at;
    AudioStreamCursors cursors;
    std::optional<std::uint64_t> target_next_segment_index;  // plain u64, no 2^53 limit
    friend bool operator==(const AudioStreamEndRequest&, const AudioStreamEndRequest&) = default;
};

// The head's statuses without "recording": an end answer never reports it.
enum class AudioStreamProcessingStatus : std::uint8_t {
    Finalizing = 0,
    Processing = 1,
    Complete = 2,
    Partial = 3,
    Failed = 4,
};

struct AudioStreamEndResponse {
    std::uint32_t schema_version = 0;
    std::string session_id;
    std::string meeting_id;
    std::string recording_epoch;
    std::string ingress_status;
    AudioStreamProcessingStatus processing_status = AudioStreamProcessingStatus::Finalizing;
    AudioStreamCursors cursors;
    std::optional<AudioStreamCursors> target_cursors;
    std::optional<AudioStreamCursors> durable_cursors;
    std::optional<std::string> audio_drain_deadline_at;
    std::optional<std::string> workflow_start_confirmed_at;
    friend bool operator==(const AudioStreamEndResponse&, const AudioStreamEndResponse&) = default;
};

// The receipt of a completed delivery, the store's complete upload receipt.
// Its keys are camel case: "meetingId", "mediaId", "workflowId".
struct UploadReceiptV1 {
    std::string meeting_id;
    std::string media_id;
    std::string workflow_id;
    friend bool operator==(const UploadReceiptV1&, const UploadReceiptV1&) = default;
};

// ---------------------------------------------------------------------------
// End detection

// The body of the end-detection request; written, never read.
struct AudioStreamEndDetectionRequest {
    std::string recording_epoch;
    friend bool operator==(const AudioStreamEndDetectionRequest&, const AudioStreamEndDetectionRequest&) = default;
};

enum class EndDetectionEvidenceStatus : std::uint8_t { Available = 0, Missing = 1, Behind = 2, Changed = 3 };
enum class MeetingEndState : std::uint8_t { Ongoing = 0, Uncertain = 1, Ended = 2 };
enum class MeetingEndAfter : std::uint8_t { NewMeeting = 0, Unrelated = 1, Unknown = 2 };

// The verdict. Strict, and all three keys must be present; the last two may be null.
struct MeetingEndDetection {
    MeetingEndState state = MeetingEndState::Ongoing;
    std::optional<double> end_offset_seconds;
    std::optional<MeetingEndAfter> after;
    friend bool operator==(const MeetingEndDetection&, const MeetingEndDetection&) = default;
};

// No "schema_version": the version is part of the type.
struct UserStreamEndDetectionResponseV2 {
    std::string session_id;
    std::string recording_epoch;
    std::string evaluated_at;
    std::map<std::string, std::int64_t> source_sample_frontiers;
    std::map<std::string, std::int64_t> transcript_revisions;
    EndDetectionEvidenceStatus evidence_status = EndDetectionEvidenceStatus::Available;
    MeetingEndDetection detection;
    friend bool operator==(const UserStreamEndDetectionResponseV2&, const UserStreamEndDetectionResponseV2&) = default;
};

// ---------------------------------------------------------------------------
// Words of the enumerations

std::string_view to_word(AudioStreamAcknowledgementState value) noexcept;
std::string_view to_word(AudioStreamHeadProcessingStatus value) noexcept;
std::string_view to_word(AudioStreamProcessingStatus value) noexcept;
std::string_view to_word(EndDetectionEvidenceStatus value) noexcept;
std::string_view to_word(MeetingEndState value) noexcept;
std::string_view to_word(MeetingEndAfter value) noexcept;

// ---------------------------------------------------------------------------
// Decoders, found by argument-dependent lookup (support::decoder_for<T>()), for
// these records nested in other documents. Each reads the object form only.

const support::Decoder<AudioStreamLaneCursor>& json_decoder(std::type_identity<AudioStreamLaneCursor>);
const support::Decoder<AudioStreamCursors>& json_decoder(std::type_identity<AudioStreamCursors>);
const support::Decoder<AudioStreamBatchAcknowledgement>& json_decoder(
    std::type_identity<AudioStreamBatchAcknowledgement>);
const support::Decoder<AudioStreamCalendarOccurrenceReference>& json_decoder(
    std::type_identity<AudioStreamCalendarOccurrenceReference>);
const support::Decoder<AudioStreamStartContext>& json_decoder(std::type_identity<AudioStreamStartContext>);
const support::Decoder<AudioStreamOpusProfile>& json_decoder(std::type_identity<AudioStreamOpusProfile>);
const support::Decoder<AudioStreamAudioFormat>& json_decoder(std::type_identity<AudioStreamAudioFormat>);
const support::Decoder<AudioStreamClientInfo>& json_decoder(std::type_identity<AudioStreamClientInfo>);
const support::Decoder<AudioStreamStartRequest>& json_decoder(std::type_identity<AudioStreamStartRequest>);
const support::Decoder<AudioStreamStartResponse>& json_decoder(std::type_identity<AudioStreamStartResponse>);
const support::Decoder<AudioStreamEndTarget>& json_decoder(std::type_identity<AudioStreamEndTarget>);
const support::Decoder<AudioStreamHeadResponse>& json_decoder(std::type_identity<AudioStreamHeadResponse>);
const support::Decoder<AudioStreamEndResponse>& json_decoder(std::type_identity<AudioStreamEndResponse>);
const support::Decoder<UploadReceiptV1>& json_decoder(std::type_identity<UploadReceiptV1>);
const support::Decoder<MeetingEndDetection>& json_decoder(std::type_identity<MeetingEndDetection>);
const support::Decoder<UserStreamEndDetectionResponseV2>& json_decoder(
    std::type_identity<UserStreamEndDetectionResponseV2>);

const support::Decoder<AudioStreamAcknowledgementState>& json_decoder(
    std::type_identity<AudioStreamAcknowledgementState>);
const support::Decoder<AudioStreamHeadProcessingStatus>& json_decoder(
    std::type_identity<AudioStreamHeadProcessingStatus>);
const support::Decoder<AudioStreamProcessingStatus>& json_decoder(std::type_identity<AudioStreamProcessingStatus>);
const support::Decoder<EndDetectionEvidenceStatus>& json_decoder(std::type_identity<EndDetectionEvidenceStatus>);
const support::Decoder<MeetingEndState>& json_decoder(std::type_identity<MeetingEndState>);
const support::Decoder<MeetingEndAfter>& json_decoder(std::type_identity<MeetingEndAfter>);

// ---------------------------------------------------------------------------
// Readers

namespace detail {
// Refuses a text nested deeper than kMaxDocumentDepth, skipped values included.
std::expected<void, support::DecodeError> check_document_depth(std::string_view text);
}  // namespace detail

template <class T>
concept Document = requires {
    { json_decoder(std::type_identity<T>{}) } -> std::same_as<const support::Decoder<T>&>;
};

template <Document T>
support::DecodeResult<T> read_document(std::string_view text) {
    if (auto depth = detail::check_document_depth(text); !depth) return std::unexpected(std::move(depth.error()));
    return support::decode_json(text, json_decoder(std::type_identity<T>{}));
}

// ---------------------------------------------------------------------------
// Writers

std::expected<void, WriteError> write_document(const AudioStreamLaneCursor& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamCursors& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamCalendarOccurrenceReference& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamStartContext& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamOpusProfile& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamAudioFormat& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamClientInfo& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamStartRequest& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamEndTarget& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamHeadResponse& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamEndRequest& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamEndResponse& value, std::string& out);
std::expected<void, WriteError> write_document(const AudioStreamEndDetectionRequest& value, std::string& out);

// The written text on its own.
template <class T>
requires requires(const T& value, std::string& out) { write_document(value, out); }
std::expected<std::string, WriteError> document_text(const T& value) {
    std::string out;
    if (auto ok = write_document(value, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

}  // namespace norvalis::network::record_audio_streaming_contract
