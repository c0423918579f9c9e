/*
 * Turns the record-stream documents into JSON text and JSON text back into documents. Writing goes
 * from a write_document overload through write_whole to write_members, which appends the members
 * in a fixed order, nested records included, to the caller's string. Reading goes through the
 * json_decoder overloads, each of which builds its decoder on first use and then hands out the
 * same one. The two directions share the word tables of the enumerations and the kMaxSafeInteger
 * limit, so a change to a member, a word or a limit usually has to be made on both sides. A
 * separate scan bounds how deeply a text may nest.
 */
#include "norvalis/network/record_stream_documents.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "json_object_writer.hpp"

namespace norvalis::network::record_audio_streaming_contract {

namespace {

using support::Decoder;
using support::DecodeResult;
using support::EnumDecoder;
using support::JsonReader;
using support::RecordDecoder;
using support::UnknownKeys;

// ---------------------------------------------------------------------------
// Reading

using support::object_form;

// The caller picks the message, so required and optional fields report the same limit in different
// words. Text that is not an unsigned integer fails as a reader failure, a number that is too
// large as a check failure. The limit is inclusive: kMaxSafeInteger itself is accepted.
DecodeResult<std::uint64_t> read_safe(JsonReader& reader, std::string_view message) {
    auto value = reader.read_u64();
    if (!value) return std::unexpected(support::reader_failure(value.error()));
    if (*value > kMaxSafeInteger) return std::unexpected(support::check_failure(std::string(message)));
    return *value;
}

// Wraps the public function, so record fields and direct callers follow one rule and give one
// message.
Decoder<std::uint64_t> safe_integer() { return Decoder<std::uint64_t>(&deserialize_safe_integer); }

// The value of an optional safe field; the record reads its null.
Decoder<std::uint64_t> present_optional_safe_integer() {
    // deserialize_optional_safe_integer would not fit here: it yields an optional and reads the
    // null itself, while this decoder has to yield the plain number.
    return Decoder<std::uint64_t>([](JsonReader& r) { return read_safe(r, kUnsafeOptionalIntegerMessage); });
}

// Any JSON number, integers included.
Decoder<double> real_number() {
    // The return type is spelled out because the two return statements have different types, from
    // which a lambda cannot deduce one.
    return Decoder<double>([](JsonReader& r) -> DecodeResult<double> {
        auto value = r.read_double();
        if (!value) return std::unexpected(support::reader_failure(value.error()));
        return *value;
    });
}

// A list that, when its key is present, must be an array: null is refused.
Decoder<std::optional<std::vector<std::string>>> present_text_list() {
    // The conversion only wraps the list in an optional and cannot fail, so a refusal comes from
    // the list decoder. An empty array becomes a present, empty list, which stays distinct from an
    // absent key.
    return support::converted(support::decoder_for<std::vector<std::string>>(), [](std::vector<std::string> list) {
        return std::expected<std::optional<std::vector<std::string>>, std::string>(std::move(list));
    });
}

// ---------------------------------------------------------------------------
// Writing

std::expected<void, WriteError> unsafe(std::string_view message) {
    return std::unexpected(WriteError{std::string(message)});
}

// Twenty characters hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run
// out of room and its error code needs no look. It writes no terminator; the length comes from the
// returned pointer.
void append_u64(std::string& out, std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// These declarations must stand before ObjectWriter. Its record templates call write_members, and
// argument-dependent lookup does not reach into an unnamed namespace, so only overloads declared
// above the class are found. A type newly used as a nested record needs its line here, while types
// written only as whole documents do not.
std::expected<void, WriteError> write_members(const AudioStreamLaneCursor& value, std::string& out);
std::expected<void, WriteError> write_members(const AudioStreamCursors& value, std::string& out);
std::expected<void, WriteError> write_members(const AudioStreamCalendarOccurrenceReference& value, std::string& out);
std::expected<void, WriteError> write_members(const AudioStreamStartContext& value, std::string& out);
std::expected<void, WriteError> write_members(const AudioStreamOpusProfile& value, std::string& out);
std::expected<void, WriteError> write_members(const AudioStreamAudioFormat& value, std::string& out);
std::expected<void, WriteError> write_members(const AudioStreamClientInfo& value, std::string& out);
std::expected<void, WriteError> write_members(const AudioStreamEndTarget& value, std::string& out);

// Members of one object, written in call order, with the contract's safe
// integers and nested records.
class ObjectWriter : public network::detail::JsonObjectWriter {
public:
    using JsonObjectWriter::JsonObjectWriter;

    void word(std::string_view name, std::string_view value) { text(name, value); }
    std::expected<void, WriteError> safe(std::string_view name, std::uint64_t value) {
        // Tested before the name is appended, so a refused member leaves no half-written pair of
        // its own. The members before it are still in the string; write_whole removes those.
        if (value > kMaxSafeInteger) return unsafe(kUnsafeIntegerMessage);
        integer(name, value);
        return {};
    }
    std::expected<void, WriteError> optional_safe(std::string_view name, const std::optional<std::uint64_t>& value) {
        // An absent value writes no member at all, rather than a null, and counts as success.
        if (!value) return {};
        if (*value > kMaxSafeInteger) return unsafe(kUnsafeOptionalIntegerMessage);
        integer(name, *value);
        return {};
    }
    template <class T>
    std::expected<void, WriteError> record(std::string_view name, const T& value) {
        // The nested object is written straight into the string that key returns, by a further
        // ObjectWriter, so no temporary text is built. A failure inside it is passed on unchanged.
        return write_members(value, key(name));
    }
    template <class T>
    std::expected<void, WriteError> record(std::string_view name, const std::optional<T>& value) {
        // This overload is the more specialised one, so it is chosen for optional members. An
        // absent record leaves out its name as well, and a present one is unwrapped and goes to
        // the overload above.
        if (!value) return {};
        return record(name, *value);
    }
};

// Returns the failure from the function it stands in, so that function must return the same
// expected type. The do/while makes it a single statement that is still closed by a semicolon. The
// early return skips the close() at the end of each writer, which leaves an unfinished object for
// write_whole to cut off.
#define NORVALIS_TRY(expr)                       \
    do {                                         \
        if (auto ok_ = (expr); !ok_) return ok_; \
    } while (0)

// The innermost place where a cursor can be refused. A next_sequence above the limit fails here,
// passes through the record call in the cursors' writer and through the document's own writer, and
// reaches write_whole, which drops the text appended so far.
std::expected<void, WriteError> write_members(const AudioStreamLaneCursor& value, std::string& out) {
    ObjectWriter w(out);
    NORVALIS_TRY(w.safe("next_sequence", value.next_sequence));
    NORVALIS_TRY(w.safe("sample_cursor", value.sample_cursor));
    w.close();
    return {};
}

// Both lanes are written unconditionally.
std::expected<void, WriteError> write_members(const AudioStreamCursors& value, std::string& out) {
    ObjectWriter w(out);
    NORVALIS_TRY(w.record("microphone", value.microphone));
    NORVALIS_TRY(w.record("system", value.system));
    w.close();
    return {};
}

std::expected<void, WriteError> write_members(const AudioStreamCalendarOccurrenceReference& value, std::string& out) {
    ObjectWriter w(out);
    w.text("event_id", value.event_id);
    w.text("occurrence_start", value.occurrence_start);
    w.close();
    return {};
}

// All four members can be absent, in which case an object without members is written; the decoder
// for this type accepts that form again.
std::expected<void, WriteError> write_members(const AudioStreamStartContext& value, std::string& out) {
    ObjectWriter w(out);
    w.optional_text("title", value.title);
    w.optional_text("record_source", value.record_source);
    w.optional_text("device_platform", value.device_platform);
    NORVALIS_TRY(w.record("calendar_occurrence", value.calendar_occurrence));
    w.close();
    return {};
}

std::expected<void, WriteError> write_members(const AudioStreamOpusProfile& value, std::string& out) {
    ObjectWriter w(out);
    w.text("framing", value.framing);
    w.integer("target_bitrate_bps", value.target_bitrate_bps);
    w.integer("frame_duration_ms", value.frame_duration_ms);
    w.close();
    return {};
}

// The Opus writer has no failing path at present. The check is kept in the chain so that a failure
// added there would not be lost.
std::expected<void, WriteError> write_members(const AudioStreamAudioFormat& value, std::string& out) {
    ObjectWriter w(out);
    w.text("encoding", value.encoding);
    w.integer("sample_rate_hz", value.sample_rate_hz);
    w.integer("channels", value.channels);
    NORVALIS_TRY(w.record("opus", value.opus));
    w.close();
    return {};
}

// The encodings are written even when the list is empty, because the decoder of this type takes
// the member as a plain field. That decoder also refuses unknown keys, so a member added here has
// to be added there too.
std::expected<void, WriteError> write_members(const AudioStreamClientInfo& value, std::string& out) {
    ObjectWriter w(out);
    w.text("app_name", value.app_name);
    w.text("app_version", value.app_version);
    w.optional_text("app_build", value.app_build);
    w.text("os", value.os);
    w.optional_text("os_version", value.os_version);
    w.optional_text("architecture", value.architecture);
    w.text_list("supported_encodings", value.supported_encodings);
    w.close();
    return {};
}

// The order of the calls is the order of the members in the text. None of the nested records here
// holds a safe integer, so none of their writers can refuse a value at present.
std::expected<void, WriteError> write_members(const AudioStreamStartRequest& value, std::string& out) {
    ObjectWriter w(out);
    w.integer("schema_version", value.schema_version);
    w.text("recording_epoch", value.recording_epoch);
    w.optional_text("recording_started_at", value.recording_started_at);
    NORVALIS_TRY(w.record("context", value.context));
    NORVALIS_TRY(w.record("audio_format", value.audio_format));
    NORVALIS_TRY(w.record("client_info", value.client_info));
    w.optional_boolean("http_replay", value.http_replay);
    w.optional_text("resume_session_id", value.resume_session_id);
    w.optional_boolean("supports_inactivity_continuation", value.supports_inactivity_continuation);
    w.optional_text("continuation_of_session_id", value.continuation_of_session_id);
    w.close();
    return {};
}

// Two limits apply with different messages: the cursors fail with the message for required
// integers, the segment index with the one for optional integers.
std::expected<void, WriteError> write_members(const AudioStreamEndTarget& value, std::string& out) {
    ObjectWriter w(out);
    w.text("recording_epoch", value.recording_epoch);
    NORVALIS_TRY(w.record("cursors", value.cursors));
    NORVALIS_TRY(w.optional_safe("target_next_segment_index", value.target_next_segment_index));
    w.close();
    return {};
}

std::expected<void, WriteError> write_members(const AudioStreamHeadResponse& value, std::string& out) {
    ObjectWriter w(out);
    w.integer("schema_version", value.schema_version);
    w.text("session_id", value.session_id);
    w.text("meeting_id", value.meeting_id);
    w.text("recording_epoch", value.recording_epoch);
    w.text("ingress_status", value.ingress_status);
    if (value.processing_status) w.word("processing_status", to_word(*value.processing_status));
    // A present but empty list is still written, so that reading the text back keeps "no
    // encodings" apart from "not told".
    if (value.supported_encodings) w.text_list("supported_encodings", *value.supported_encodings);
    NORVALIS_TRY(w.safe("next_segment_index", value.next_segment_index));
    NORVALIS_TRY(w.record("cursors", value.cursors));
    NORVALIS_TRY(w.record("end_target", value.end_target));
    w.close();
    return {};
}

// The end request and the end-detection request have writers but no json_decoder in this file, so
// a renamed member would not be noticed by reading the document back.
std::expected<void, WriteError> write_members(const AudioStreamEndRequest& value, std::string& out) {
    ObjectWriter w(out);
    w.integer("schema_version", value.schema_version);
    w.text("recording_epoch", value.recording_epoch);
    w.optional_text("recording_ended_at", value.recording_ended_at);
    NORVALIS_TRY(w.record("cursors", value.cursors));
    if (value.target_next_segment_index) w.integer("target_next_segment_index", *value.target_next_segment_index);
    w.close();
    return {};
}

std::expected<void, WriteError> write_members(const AudioStreamEndResponse& value, std::string& out) {
    ObjectWriter w(out);
    w.integer("schema_version", value.schema_version);
    w.text("session_id", value.session_id);
    w.text("meeting_id", value.meeting_id);
    w.text("recording_epoch", value.recording_epoch);
    w.text("ingress_status", value.ingress_status);
    // Unlike in the head, the status is a required member here and is written without a test. It
    // comes from the shorter table, which has no "recording".
    w.word("processing_status", to_word(value.processing_status));
    NORVALIS_TRY(w.record("cursors", value.cursors));
    NORVALIS_TRY(w.record("target_cursors", value.target_cursors));
    NORVALIS_TRY(w.record("durable_cursors", value.durable_cursors));
    w.optional_text("audio_drain_deadline_at", value.audio_drain_deadline_at);
    w.optional_text("workflow_start_confirmed_at", value.workflow_start_confirmed_at);
    w.close();
    return {};
}

// Its only member is a text, so no range check can refuse this document.
std::expected<void, WriteError> write_members(const AudioStreamEndDetectionRequest& value, std::string& out) {
    ObjectWriter w(out);
    w.text("recording_epoch", value.recording_epoch);
    w.close();
    return {};
}

#undef NORVALIS_TRY

// A failed write takes back what it appended.
template <class T>
std::expected<void, WriteError> write_whole(const T& value, std::string& out) {
    // The string may already hold text of the caller's, so the size is noted rather than the
    // string cleared. With 10 characters before and a failure after 40 more, the string is cut
    // back to the first 10. Doing this only at the outermost level is enough, since nested records
    // append to the same string.
    const std::size_t start = out.size();
    auto ok = write_members(value, out);
    if (!ok) out.resize(start);
    return ok;
}

template <class E, std::size_t N>
std::string_view word_of(const std::array<std::string_view, N>& words, E value) noexcept {
    // The enumerator's code is the index into the table. Code 2 in kEndStates gives "ended"; code
    // 3 lies outside the table and gives an empty view instead of a read past its end.
    const auto index = static_cast<std::size_t>(value);
    return index < N ? words[index] : std::string_view();
}

// In this table and those below, a word's position is its enumerator's code, for writing and for
// reading alike. Moving a word without moving its enumerator would change the meaning in both
// directions without a compile error.
constexpr std::array<std::string_view, 2> kAcknowledgementStates{"accepted", "durable"};
// This table begins with "recording", which the next one lacks, so equal words have different
// codes: "processing" is 2 here and 1 there. A status must therefore not be cast from one
// enumeration to the other.
constexpr std::array<std::string_view, 6> kHeadProcessingStatuses{"recording", "finalizing", "processing",
                                                                  "complete",  "partial",    "failed"};
constexpr std::array<std::string_view, 5> kProcessingStatuses{"finalizing", "processing", "complete", "partial",
                                                              "failed"};
constexpr std::array<std::string_view, 4> kEvidenceStatuses{"available", "missing", "behind", "changed"};
constexpr std::array<std::string_view, 3> kEndStates{"ongoing", "uncertain", "ended"};
constexpr std::array<std::string_view, 3> kEndAfters{"new_meeting", "unrelated", "unknown"};

// An enumeration read from its words, in code order.
template <class E, std::size_t N>
Decoder<E> enumeration(std::string type_name, const std::array<std::string_view, N>& words) {
    // The inverse of word_of over the same table: for kEvidenceStatuses, i = 1 pairs "missing"
    // with the enumerator whose code is 1.
    std::vector<std::pair<std::string, E>> spellings;
    for (std::size_t i = 0; i < N; ++i) spellings.emplace_back(std::string(words[i]), static_cast<E>(i));
    return EnumDecoder<E>(std::move(type_name), std::move(spellings));
}

}  // namespace

// ---------------------------------------------------------------------------
// Safe integers

std::expected<void, WriteError> serialize_safe_integer(std::uint64_t value, std::string& out) {
    // The check precedes the append, so a refused value leaves the string untouched. Only the
    // digits are written; the member name and separators are the caller's business.
    if (value > kMaxSafeInteger) return unsafe(kUnsafeIntegerMessage);
    append_u64(out, value);
    return {};
}

// Takes a plain value, so the caller decides what to write when there is none. Only the message
// differs from the function above.
std::expected<void, WriteError> serialize_optional_safe_integer(std::uint64_t value, std::string& out) {
    if (value > kMaxSafeInteger) return unsafe(kUnsafeOptionalIntegerMessage);
    append_u64(out, value);
    return {};
}

// Also serves record fields, through the safe_integer decoder.
support::DecodeResult<std::uint64_t> deserialize_safe_integer(support::JsonReader& reader) {
    return read_safe(reader, kUnsafeIntegerMessage);
}

// Null is tried first, since a number read would fail on it. The result is an empty optional for
// null, a filled one for a number within the limit, and otherwise an error.
support::DecodeResult<std::optional<std::uint64_t>> deserialize_optional_safe_integer(support::JsonReader& reader) {
    auto null = reader.read_null_if_present();
    if (!null) return std::unexpected(support::reader_failure(null.error()));
    if (*null) return std::optional<std::uint64_t>();
    auto value = read_safe(reader, kUnsafeOptionalIntegerMessage);
    // read_safe has already built a decode error, so it is passed on as it is; only raw reader
    // errors go through reader_failure.
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::uint64_t>(*value);
}

// ---------------------------------------------------------------------------
// Words

std::string_view to_word(AudioStreamAcknowledgementState value) noexcept {
    // The views returned by these functions point at string literals, so they stay valid for the
    // whole run. A value outside the enumeration gives an empty view.
    return word_of(kAcknowledgementStates, value);
}
// Code 0 is "recording" here but "finalizing" in the overload below, so the argument's type
// matters and not only its number.
std::string_view to_word(AudioStreamHeadProcessingStatus value) noexcept {
    return word_of(kHeadProcessingStatuses, value);
}
std::string_view to_word(AudioStreamProcessingStatus value) noexcept { return word_of(kProcessingStatuses, value); }
std::string_view to_word(EndDetectionEvidenceStatus value) noexcept { return word_of(kEvidenceStatuses, value); }
std::string_view to_word(MeetingEndState value) noexcept { return word_of(kEndStates, value); }
std::string_view to_word(MeetingEndAfter value) noexcept { return word_of(kEndAfters, value); }

// ---------------------------------------------------------------------------
// Decoders

namespace {

// The decoders are never destroyed: network tasks may still read a document
// on the runtime's threads while the process exits.
template <class D>
const D& kept(D decoder) {
    // Nothing keeps the pointer but the returned reference, so each call gives up one object for
    // good. It is meant for the initialisers of static references, which run once; elsewhere it
    // would leak on each call.
    return *new D(std::move(decoder));
}

}  // namespace

// The type_identity argument carries no data and only selects the overload. The function-local
// static is initialised once even when several threads arrive together, and later calls return the
// same decoder.
const Decoder<AudioStreamAcknowledgementState>& json_decoder(std::type_identity<AudioStreamAcknowledgementState>) {
    // The static is a reference and not an object, so no destructor is registered for process
    // exit.
    static const auto& decoder =
        kept(enumeration<AudioStreamAcknowledgementState>("AudioStreamAcknowledgementState", kAcknowledgementStates));
    return decoder;
}

const Decoder<AudioStreamHeadProcessingStatus>& json_decoder(std::type_identity<AudioStreamHeadProcessingStatus>) {
    static const auto& decoder =
        kept(enumeration<AudioStreamHeadProcessingStatus>("AudioStreamHeadProcessingStatus", kHeadProcessingStatuses));
    return decoder;
}

const Decoder<AudioStreamProcessingStatus>& json_decoder(std::type_identity<AudioStreamProcessingStatus>) {
    static const auto& decoder =
        kept(enumeration<AudioStreamProcessingStatus>("AudioStreamProcessingStatus", kProcessingStatuses));
    return decoder;
}

const Decoder<EndDetectionEvidenceStatus>& json_decoder(std::type_identity<EndDetectionEvidenceStatus>) {
    static const auto& decoder =
        kept(enumeration<EndDetectionEvidenceStatus>("EndDetectionEvidenceStatus", kEvidenceStatuses));
    return decoder;
}

const Decoder<MeetingEndState>& json_decoder(std::type_identity<MeetingEndState>) {
    static const auto& decoder = kept(enumeration<MeetingEndState>("MeetingEndState", kEndStates));
    return decoder;
}

// Knows only the three words. Where null is allowed, as in MeetingEndDetection, the record has to
// wrap this decoder in nullable.
const Decoder<MeetingEndAfter>& json_decoder(std::type_identity<MeetingEndAfter>) {
    static const auto& decoder = kept(enumeration<MeetingEndAfter>("MeetingEndAfter", kEndAfters));
    return decoder;
}

// The integer decoder is named explicitly for both fields, so that the limit enforced on writing
// holds on reading too.
const Decoder<AudioStreamLaneCursor>& json_decoder(std::type_identity<AudioStreamLaneCursor>) {
    using T = AudioStreamLaneCursor;
    static const auto& decoder = kept(object_form(RecordDecoder<T>("AudioStreamLaneCursor", UnknownKeys::Skip)
                                                      .field("next_sequence", &T::next_sequence, safe_integer())
                                                      .field("sample_cursor", &T::sample_cursor, safe_integer())));
    return decoder;
}

const Decoder<AudioStreamCursors>& json_decoder(std::type_identity<AudioStreamCursors>) {
    using T = AudioStreamCursors;
    static const auto& decoder = kept(object_form(RecordDecoder<T>("AudioStreamCursors", UnknownKeys::Skip)
                                                      .field("microphone", &T::microphone)
                                                      .field("system", &T::system)));
    return decoder;
}

// Acknowledgements are only read here and have no writer. The segment index and the nested cursors
// obey the safe-integer limit, so an acknowledgement beyond it fails to decode as a whole.
const Decoder<AudioStreamBatchAcknowledgement>& json_decoder(std::type_identity<AudioStreamBatchAcknowledgement>) {
    using T = AudioStreamBatchAcknowledgement;
    static const auto& decoder = kept(object_form(RecordDecoder<T>("AudioStreamBatchAcknowledgement", UnknownKeys::Skip)
                                                      .field("schema_version", &T::schema_version)
                                                      .field("ack_state", &T::ack_state)
                                                      .field("session_id", &T::session_id)
                                                      .field("recording_epoch", &T::recording_epoch)
                                                      .field("segment_index", &T::segment_index, safe_integer())
                                                      .field("duplicate", &T::duplicate)
                                                      .field("cursors", &T::cursors)));
    return decoder;
}

const Decoder<AudioStreamCalendarOccurrenceReference>& json_decoder(
    std::type_identity<AudioStreamCalendarOccurrenceReference>) {
    using T = AudioStreamCalendarOccurrenceReference;
    static const auto& decoder =
        kept(object_form(RecordDecoder<T>("AudioStreamCalendarOccurrenceReference", UnknownKeys::Skip)
                             .field("event_id", &T::event_id)
                             .field("occurrence_start", &T::occurrence_start)));
    return decoder;
}

// No member is required, so an empty object reads as a context with nothing set.
const Decoder<AudioStreamStartContext>& json_decoder(std::type_identity<AudioStreamStartContext>) {
    using T = AudioStreamStartContext;
    static const auto& decoder = kept(object_form(RecordDecoder<T>("AudioStreamStartContext", UnknownKeys::Skip)
                                                      .optional("title", &T::title)
                                                      .optional("record_source", &T::record_source)
                                                      .optional("device_platform", &T::device_platform)
                                                      .optional("calendar_occurrence", &T::calendar_occurrence)));
    return decoder;
}

const Decoder<AudioStreamOpusProfile>& json_decoder(std::type_identity<AudioStreamOpusProfile>) {
    using T = AudioStreamOpusProfile;
    static const auto& decoder = kept(object_form(RecordDecoder<T>("AudioStreamOpusProfile", UnknownKeys::Skip)
                                                      .field("framing", &T::framing)
                                                      .field("target_bitrate_bps", &T::target_bitrate_bps)
                                                      .field("frame_duration_ms", &T::frame_duration_ms)));
    return decoder;
}

const Decoder<AudioStreamAudioFormat>& json_decoder(std::type_identity<AudioStreamAudioFormat>) {
    using T = AudioStreamAudioFormat;
    static const auto& decoder = kept(object_form(RecordDecoder<T>("AudioStreamAudioFormat", UnknownKeys::Skip)
                                                      .field("encoding", &T::encoding)
                                                      .field("sample_rate_hz", &T::sample_rate_hz)
                                                      .field("channels", &T::channels)
                                                      .field("opus", &T::opus)));
    return decoder;
}

// One of the two records here that refuse unknown keys; the other is MeetingEndDetection. An extra
// member makes the whole object fail instead of being passed over.
const Decoder<AudioStreamClientInfo>& json_decoder(std::type_identity<AudioStreamClientInfo>) {
    using T = AudioStreamClientInfo;
    static const auto& decoder = kept(object_form(RecordDecoder<T>("AudioStreamClientInfo", UnknownKeys::Refuse)
                                                      .field("app_name", &T::app_name)
                                                      .field("app_version", &T::app_version)
                                                      .optional("app_build", &T::app_build)
                                                      .field("os", &T::os)
                                                      .optional("os_version", &T::os_version)
                                                      .optional("architecture", &T::architecture)
                                                      .field("supported_encodings", &T::supported_encodings)));
    return decoder;
}

// The schema version, the epoch and the audio format must be present; the other members may be
// left out, matching the members the writer omits when they are empty.
const Decoder<AudioStreamStartRequest>& json_decoder(std::type_identity<AudioStreamStartRequest>) {
    using T = AudioStreamStartRequest;
    static const auto& decoder =
        kept(object_form(RecordDecoder<T>("AudioStreamStartRequest", UnknownKeys::Skip)
                             .field("schema_version", &T::schema_version)
                             .field("recording_epoch", &T::recording_epoch)
                             .optional("recording_started_at", &T::recording_started_at)
                             .optional("context", &T::context)
                             .field("audio_format", &T::audio_format)
                             .optional("client_info", &T::client_info)
                             .optional("http_replay", &T::http_replay)
                             .optional("resume_session_id", &T::resume_session_id)
                             .optional("supports_inactivity_continuation", &T::supports_inactivity_continuation)
                             .optional("continuation_of_session_id", &T::continuation_of_session_id)));
    return decoder;
}

// The replay flag and the five batch sizes may be left out, while the paths, encodings and cursors
// may not. Unknown keys are skipped, so members added to the answer do not break reading it.
const Decoder<AudioStreamStartResponse>& json_decoder(std::type_identity<AudioStreamStartResponse>) {
    using T = AudioStreamStartResponse;
    static const auto& decoder =
        kept(object_form(RecordDecoder<T>("AudioStreamStartResponse", UnknownKeys::Skip)
                             .field("schema_version", &T::schema_version)
                             .field("session_id", &T::session_id)
                             .field("meeting_id", &T::meeting_id)
                             .field("recording_epoch", &T::recording_epoch)
                             .field("ingress_status", &T::ingress_status)
                             .field("websocket_path", &T::websocket_path)
                             .field("http_audio_path", &T::http_audio_path)
                             .field("resume_path", &T::resume_path)
                             .field("results_path", &T::results_path)
                             .field("end_path", &T::end_path)
                             .field("supported_frame_versions", &T::supported_frame_versions)
                             .field("supported_encodings", &T::supported_encodings)
                             .field("cursors", &T::cursors)
                             .optional("http_replay", &T::http_replay)
                             .optional("preferred_batch_bytes", &T::preferred_batch_bytes)
                             .optional("preferred_batch_frames", &T::preferred_batch_frames)
                             .optional("max_batch_bytes", &T::max_batch_bytes)
                             .optional("max_batch_frames", &T::max_batch_frames)
                             .optional("max_decoded_batch_bytes", &T::max_decoded_batch_bytes)));
    return decoder;
}

const Decoder<AudioStreamEndTarget>& json_decoder(std::type_identity<AudioStreamEndTarget>) {
    using T = AudioStreamEndTarget;
    // The segment index gets its own decoder to apply the limit with the message for optional
    // integers. An absent key or a null leaves it empty, and a value above the limit fails the
    // record.
    static const auto& decoder = kept(object_form(
        RecordDecoder<T>("AudioStreamEndTarget", UnknownKeys::Skip)
            .field("recording_epoch", &T::recording_epoch)
            .field("cursors", &T::cursors)
            .optional("target_next_segment_index", &T::target_next_segment_index, present_optional_safe_integer())));
    return decoder;
}

const Decoder<AudioStreamHeadResponse>& json_decoder(std::type_identity<AudioStreamHeadResponse>) {
    using T = AudioStreamHeadResponse;
    // The encodings use defaulted with present_text_list and not optional, which gives three
    // cases: an absent key reads as nullopt, [] as a present empty list, and null is refused. The
    // processing status and the end target are plain optionals, for which null is as good as
    // absent.
    static const auto& decoder = kept(
        object_form(RecordDecoder<T>("AudioStreamHeadResponse", UnknownKeys::Skip)
                        .field("schema_version", &T::schema_version)
                        .field("session_id", &T::session_id)
                        .field("meeting_id", &T::meeting_id)
                        .field("recording_epoch", &T::recording_epoch)
                        .field("ingress_status", &T::ingress_status)
                        .optional("processing_status", &T::processing_status)
                        .defaulted("supported_encodings", &T::supported_encodings, std::nullopt, present_text_list())
                        .field("next_segment_index", &T::next_segment_index, safe_integer())
                        .field("cursors", &T::cursors)
                        .optional("end_target", &T::end_target)));
    return decoder;
}

// The processing status is required here, unlike in the head, and is looked up among five words.
// The target and durable cursors may be left out; the plain cursors may not.
const Decoder<AudioStreamEndResponse>& json_decoder(std::type_identity<AudioStreamEndResponse>) {
    using T = AudioStreamEndResponse;
    static const auto& decoder =
        kept(object_form(RecordDecoder<T>("AudioStreamEndResponse", UnknownKeys::Skip)
                             .field("schema_version", &T::schema_version)
                             .field("session_id", &T::session_id)
                             .field("meeting_id", &T::meeting_id)
                             .field("recording_epoch", &T::recording_epoch)
                             .field("ingress_status", &T::ingress_status)
                             .field("processing_status", &T::processing_status)
                             .field("cursors", &T::cursors)
                             .optional("target_cursors", &T::target_cursors)
                             .optional("durable_cursors", &T::durable_cursors)
                             .optional("audio_drain_deadline_at", &T::audio_drain_deadline_at)
                             .optional("workflow_start_confirmed_at", &T::workflow_start_confirmed_at)));
    return decoder;
}

// The JSON names differ from the member names here. The quoted names are what the text must
// contain, so renaming a C++ member must not change them.
const Decoder<UploadReceiptV1>& json_decoder(std::type_identity<UploadReceiptV1>) {
    using T = UploadReceiptV1;
    static const auto& decoder = kept(object_form(RecordDecoder<T>("UploadReceiptV1", UnknownKeys::Skip)
                                                      .field("meetingId", &T::meeting_id)
                                                      .field("mediaId", &T::media_id)
                                                      .field("workflowId", &T::workflow_id)));
    return decoder;
}

// The offset and "after" are required keys whose values may be null, which differs from optional.
// {"state":"ongoing","end_offset_seconds":null,"after":null} is accepted, but the same object
// without "after" is refused, and so is one with an additional key.
const Decoder<MeetingEndDetection>& json_decoder(std::type_identity<MeetingEndDetection>) {
    using T = MeetingEndDetection;
    static const auto& decoder =
        kept(object_form(RecordDecoder<T>("MeetingEndDetection", UnknownKeys::Refuse)
                             .field("state", &T::state)
                             .field("end_offset_seconds", &T::end_offset_seconds, support::nullable(real_number()))
                             .field("after", &T::after, support::nullable(support::decoder_for<MeetingEndAfter>()))));
    return decoder;
}

// The type that detection_attempts reads from a 200 answer. Unknown keys are skipped at this
// level, while the decoder of the nested detection refuses them, so an addition inside that object
// fails the answer.
const Decoder<UserStreamEndDetectionResponseV2>& json_decoder(std::type_identity<UserStreamEndDetectionResponseV2>) {
    using T = UserStreamEndDetectionResponseV2;
    static const auto& decoder =
        kept(object_form(RecordDecoder<T>("UserStreamEndDetectionResponseV2", UnknownKeys::Skip)
                             .field("session_id", &T::session_id)
                             .field("recording_epoch", &T::recording_epoch)
                             .field("evaluated_at", &T::evaluated_at)
                             .field("source_sample_frontiers", &T::source_sample_frontiers)
                             .field("transcript_revisions", &T::transcript_revisions)
                             .field("evidence_status", &T::evidence_status)
                             .field("detection", &T::detection)));
    return decoder;
}

// ---------------------------------------------------------------------------
// Readers

namespace detail {

// Only counts brackets outside strings, in a flat loop that uses no recursion itself. It does not
// check that brackets match or that the text is JSON: "[}" passes, and finding such errors is left
// to a real parser.
std::expected<void, support::DecodeError> check_document_depth(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets inside a string are text, so "[[[" in quotes adds no depth.
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // The bracket is counted before the comparison, so a depth equal to the limit still
            // passes. If the limit were 3, "[[[" would pass and a fourth bracket would fail.
            if (++depth > kMaxDocumentDepth) {
                support::JsonError error{"recursion limit exceeded", 1, 1};
                for (std::size_t k = 0; k < i; ++k) {
                    if (text[k] == '\n') {
                        ++error.line;
                        error.column = 1;
                    } else {
                        ++error.column;
                    }
                }
                return std::unexpected(support::reader_failure(error));
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            // Reached only with a depth above zero. The counter is unsigned, so a stray closing
            // bracket would otherwise wrap it round to a huge value and make the next opening
            // bracket fail.
            --depth;
        }
    }
    // Unclosed brackets and an unfinished string also end here as a success.
    return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writers

std::expected<void, WriteError> write_document(const AudioStreamLaneCursor& value, std::string& out) {
    // These overloads are the way in from other files, since write_whole and write_members sit in
    // an unnamed namespace. The text is added after whatever the string already holds, so a caller
    // reusing a string must clear it first.
    return write_whole(value, out);
}
// Used when cursors are a document of their own. Inside another document they are written by
// write_members directly and are taken back together with it.
std::expected<void, WriteError> write_document(const AudioStreamCursors& value, std::string& out) {
    return write_whole(value, out);
}
std::expected<void, WriteError> write_document(const AudioStreamCalendarOccurrenceReference& value, std::string& out) {
    return write_whole(value, out);
}
std::expected<void, WriteError> write_document(const AudioStreamStartContext& value, std::string& out) {
    return write_whole(value, out);
}
std::expected<void, WriteError> write_document(const AudioStreamOpusProfile& value, std::string& out) {
    return write_whole(value, out);
}
std::expected<void, WriteError> write_document(const AudioStreamAudioFormat& value, std::string& out) {
    return write_whole(value, out);
}
std::expected<void, WriteError> write_document(const AudioStreamClientInfo& value, std::string& out) {
    return write_whole(value, out);
}
std::expected<void, WriteError> write_document(const AudioStreamStartRequest& value, std::string& out) {
    return write_whole(value, out);
}
std::expected<void, WriteError> write_document(const AudioStreamEndTarget& value, std::string& out) {
    return write_whole(value, out);
}
// Can fail on the next segment index, on the cursors and on the end target, if there is one.
std::expected<void, WriteError> write_document(const AudioStreamHeadResponse& value, std::string& out) {
    return write_whole(value, out);
}
std::expected<void, WriteError> write_document(const AudioStreamEndRequest& value, std::string& out) {
    return write_whole(value, out);
}
std::expected<void, WriteError> write_document(const AudioStreamEndResponse& value, std::string& out) {
    return write_whole(value, out);
}
// run_end_detection_request still treats a failed write as an Internal error, so a check added to
// this document's writer would be reported without further changes there.
std::expected<void, WriteError> write_document(const AudioStreamEndDetectionRequest& value, std::string& out) {
    return write_whole(value, out);
}

}  // namespace norvalis::network::record_audio_streaming_contract
