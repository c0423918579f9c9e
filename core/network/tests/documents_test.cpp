/*
 * Checks how the stream's JSON documents are read into structs and written back. Most tests start
 * from a base text that reads, change one fragment with the helpers `with`, `without` or
 * `member_set`, and look at the value or the error message that comes out. expect_refusals and
 * expect_required run such changes as tables for a document type. The writer tests compare exact
 * bytes with several of the same base texts, so member order in those matters. Integers get
 * special care, since some members stop at 2^53 - 1 and others use their whole type.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/network/record_stream_documents.hpp"

namespace {

using namespace norvalis::network::record_audio_streaming_contract;

// The two messages differ by kind of member: the first is for a required integer above 2^53 - 1,
// the second for an optional one.
const std::string kSafeText(kUnsafeIntegerMessage);
const std::string kOptionalSafeText(kUnsafeOptionalIntegerMessage);

// The base texts below are joined from this and the cursors text when the program starts. Objects
// in one file are built in the order they are defined, so these must stay above their users.
const std::string kSession = "rsess:00000000000000000000000000000001";
const std::string kCursorsText =
    R"({"microphone":{"next_sequence":1,"sample_cursor":480},"system":{"next_sequence":2,"sample_cursor":960}})";
// The same four numbers as the text above. They all differ, so a swapped lane or member shows up
// in a comparison.
const AudioStreamCursors kCursors{{1, 480}, {2, 960}};

// `text` with the first occurrence of `from` replaced by `to`.
std::string with(std::string text, std::string_view from, std::string_view to) {
    // A fragment that is not there throws. Otherwise a changed base text would leave the document
    // unedited, and a case would test something else than its name says.
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("no `" + std::string(from) + "` in the base document");
    return text.replace(at, from.size(), to);
}

// `text` with one top-level member removed, or given another value.
std::string without(std::string_view text, const std::string& key) {
    // ordered_json keeps members in their written order, so the result differs from the base in
    // the one member. Erasing a key that is absent does nothing, and the caller then sees a
    // document that still reads.
    auto value = nlohmann::ordered_json::parse(text);
    value.erase(key);
    return value.dump();
}
std::string member_set(std::string_view text, const std::string& key, const nlohmann::ordered_json& to) {
    auto value = nlohmann::ordered_json::parse(text);
    // An existing member keeps its place and gets the new value; an unknown key would be added at
    // the end.
    value[key] = to;
    return value.dump();
}

// How a refusal must read: exactly the message, or holding a part of it.
struct Refusal {
    // Names the case in a failure message, since a whole table runs inside one test.
    const char* what;
    std::string text;
    // The expected message, or with `exact` unset, a part of it that tells this refusal from
    // others.
    std::string message;
    bool exact = false;
};

template <class T>
void expect_refusals(const std::vector<Refusal>& refusals) {
    for (const auto& r : refusals) {
        const auto read = read_document<T>(r.text);
        if (read.has_value()) {
            ADD_FAILURE() << r.what << ": read, expected a refusal";
            // There is no error to look at when the text was read, and the other cases of the
            // table should still run.
            continue;
        }
        if (r.exact) {
            EXPECT_EQ(read.error().message, r.message) << r.what;
        } else {
            EXPECT_NE(read.error().message.find(r.message), std::string::npos)
                << r.what << ": " << read.error().message;
            // Only a value between 2^53 and 2^64 - 1 gets the safe-integer texts.
            EXPECT_NE(read.error().message, kSafeText) << r.what;
            EXPECT_NE(read.error().message, kOptionalSafeText) << r.what;
        }
    }
}

// Every required member, left out or given as null, refuses the document.
template <class T>
void expect_required(std::string_view base, const std::vector<std::string>& keys) {
    // The base itself must read first. If it did not, each refusal below could come from another
    // fault than the missing member.
    ASSERT_TRUE(read_document<T>(base).has_value()) << read_document<T>(base).error().message;
    for (const auto& key : keys) {
        const auto missing = read_document<T>(without(base, key));
        // Stops at the first key that is wrongly optional, because the next line needs an error to
        // read.
        ASSERT_FALSE(missing.has_value()) << key;
        EXPECT_NE(missing.error().message.find("missing field `" + key + "`"), std::string::npos)
            << key << ": " << missing.error().message;
        // For null just the refusal is checked: the message depends on the member's type, while a
        // missing field reads the same for each.
        EXPECT_FALSE(read_document<T>(member_set(base, key, nullptr)).has_value()) << key << " null";
    }
}

// ---------------------------------------------------------------------------
// Acknowledgement, and the rules every reader shares

const std::string kAck = R"({"schema_version":2,"ack_state":"accepted","session_id":")" + kSession +
                         R"(","recording_epoch":"ep-1","segment_index":7,"duplicate":false,"cursors":)" + kCursorsText +
                         "}";

// Six texts must give one and the same struct. Unknown keys are skipped whatever they hold, even
// twice or inside a lane, while a known key given twice is refused in the next test.
TEST(AcknowledgementReader, ReadsTheRecordAndSkipsUnknownKeys) {
    const AudioStreamBatchAcknowledgement expected{
        2, AudioStreamAcknowledgementState::Accepted, kSession, "ep-1", 7, false, kCursors};
    const std::vector<std::pair<const char*, std::string>> same = {
        {"plain", kAck},
        {"white space around", " \n\t" + kAck + " \r\n"},
        {"extra nested key", with(kAck, R"("duplicate")", R"("extra":{"a":[1,{"b":null}],"c":"d"},"duplicate")")},
        {"extra key twice", with(kAck, R"("duplicate")", R"("x":1,"x":[true],"duplicate")")},
        {"extra key in a lane", with(kAck, R"("next_sequence":1)", R"("zz":0,"next_sequence":1)")},
        {"keys in another order", with(with(kAck, R"("schema_version":2,)", ""), R"("duplicate":false)",
                                       R"("duplicate":false,"schema_version":2)")},
    };
    for (const auto& [what, text] : same) {
        const auto read = read_document<AudioStreamBatchAcknowledgement>(text);
        ASSERT_TRUE(read.has_value()) << what << ": " << read.error().message;
        EXPECT_EQ(*read, expected) << what;
    }

    // A state may be written as a word or as an object with that word as its one key and null as
    // the value. Both forms give the same enum value.
    auto durable = read_document<AudioStreamBatchAcknowledgement>(
        with(with(kAck, R"("accepted")", R"({"durable":null})"), R"("schema_version":2)", R"("schema_version":3)"));
    ASSERT_TRUE(durable.has_value()) << durable.error().message;
    EXPECT_EQ(durable->ack_state, AudioStreamAcknowledgementState::Durable);
    EXPECT_EQ(durable->schema_version, 3u);  // any u32 reads; the protocol layer judges it

    // 9007199254740991 is 2^53 - 1, the largest integer a double holds without sharing it with a
    // neighbour. The refusals below start one higher.
    auto largest = read_document<AudioStreamBatchAcknowledgement>(
        with(kAck, R"("segment_index":7)", R"("segment_index":9007199254740991)"));
    ASSERT_TRUE(largest.has_value()) << largest.error().message;
    EXPECT_EQ(largest->segment_index, kMaxSafeInteger);
}

// Each case breaks one rule in an acknowledgement that otherwise reads. Numbers fall into three
// ranges: up to 2^53 - 1 they read, from 2^53 to 2^64 - 1 they get the exact safe-integer message,
// and from 2^64 on they are out of range.
TEST(AcknowledgementReader, Refusals) {
    // The fragment many cases replace. It carries its key, so the 7 can't be mistaken for another
    // digit in the text.
    const std::string index = R"("segment_index":7)";
    // Form counts as well as value: 5.0 and 5e0 are whole numbers but written as floating point,
    // so they are refused. Records must be objects, and the array form with the same values in
    // order is refused too.
    expect_refusals<AudioStreamBatchAcknowledgement>({
        {"capital ack_state", with(kAck, "\"accepted\"", "\"Accepted\""), "unknown variant `Accepted`"},
        {"other ack_state", with(kAck, "\"accepted\"", "\"received\""), "unknown variant `received`"},
        {"number ack_state", with(kAck, "\"accepted\"", "0"), "invalid type"},
        {"ack_state object with a value", with(kAck, "\"accepted\"", R"({"accepted":1})"), "null"},
        {"ack_state object with two keys", with(kAck, "\"accepted\"", R"({"accepted":null,"durable":null})"),
         "unexpected key"},
        {"empty ack_state object", with(kAck, "\"accepted\"", "{}"), "empty object"},
        {"2^53", with(kAck, index, R"("segment_index":9007199254740992)"), kSafeText, true},
        {"2^64 - 1", with(kAck, index, R"("segment_index":18446744073709551615)"), kSafeText, true},
        {"2^53 in a lane", with(kAck, R"("sample_cursor":960)", R"("sample_cursor":9007199254740992)"), kSafeText,
         true},
        {"2^64", with(kAck, index, R"("segment_index":18446744073709551616)"), "out of range"},
        {"fraction", with(kAck, index, R"("segment_index":5.0)"), "floating point"},
        {"exponent", with(kAck, index, R"("segment_index":5e0)"), "floating point"},
        {"negative", with(kAck, index, R"("segment_index":-1)"), "unsigned"},
        {"text index", with(kAck, index, R"("segment_index":"7")"), "invalid type"},
        {"schema_version 1.0", with(kAck, R"("schema_version":2)", R"("schema_version":1.0)"), "floating point"},
        {"schema_version above u32", with(kAck, R"("schema_version":2)", R"("schema_version":4294967296)"),
         "out of range"},
        {"cursors without system", with(kAck, R"(,"system":{"next_sequence":2,"sample_cursor":960})", ""),
         "missing field `system`"},
        {"system null", with(kAck, R"({"next_sequence":2,"sample_cursor":960})", "null"), "invalid type"},
        {"duplicate 0", with(kAck, R"("duplicate":false)", R"("duplicate":0)"), "boolean"},
        {"duplicate as text", with(kAck, R"("duplicate":false)", R"("duplicate":"false")"), "boolean"},
        {"segment_index twice, same value", with(kAck, index, index + "," + index), "duplicate field `segment_index`"},
        {"trailing text", kAck + " x", "trailing characters"},
        {"two documents", kAck + kAck, "trailing characters"},
        {"array form", R"([2,"accepted",")" + kSession + R"(","ep-1",7,false,[[1,480],[2,960]]])",
         "expected struct AudioStreamBatchAcknowledgement"},
        {"lane in array form", with(kAck, R"({"next_sequence":1,"sample_cursor":480})", "[1,480]"),
         "expected struct AudioStreamLaneCursor"},
        {"not JSON", "{\"schema_version\":", "EOF"},
        {"empty text", "", "EOF"},
    });
    // All seven members are required, including `duplicate`, so an answer without the flag is not
    // taken as false.
    expect_required<AudioStreamBatchAcknowledgement>(
        kAck,
        {"schema_version", "ack_state", "session_id", "recording_epoch", "segment_index", "duplicate", "cursors"});
}

// The depth limit holds for the whole text, also for values under unknown keys that are skipped
// and not stored.
TEST(DocumentDepth, CountsSkippedValuesOverTheWholeText) {
    // The receipt's own object is level 1; "x" holds the rest, skipped.
    const auto nested = [](int levels) {
        // The loop adds levels - 1 containers around the 0, and the receipt's object is the
        // remaining one. With levels 3 the value is {"k":[0]}, two deep inside the outer object.
        std::string inner = "0";
        // Arrays and objects take turns, so both kinds have to count towards the limit.
        for (int i = 1; i < levels; ++i) inner = (i % 2 ? "[" + inner + "]" : R"({"k":)" + inner + "}");
        // A known member follows the nested value, so the reader must find the right end of what
        // it skipped to get at workflowId.
        return R"({"meetingId":"m-1","mediaId":"media-1","x":)" + inner + R"(,"workflowId":"wf-1"})";
    };
    // 127 levels is the deepest text that reads: 126 skipped containers and the receipt itself.
    // One more gives the recursion error.
    const auto deepest = read_document<UploadReceiptV1>(nested(127));
    ASSERT_TRUE(deepest.has_value()) << deepest.error().message;
    EXPECT_EQ(*deepest, (UploadReceiptV1{"m-1", "media-1", "wf-1"}));
    // Differs from the text above by one container, which pins the limit from the other side.
    const auto too_deep = read_document<UploadReceiptV1>(nested(128));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_NE(too_deep.error().message.find("recursion limit"), std::string::npos) << too_deep.error().message;

    // Brackets inside texts, escaped quotes included, are not nesting.
    const std::string brackets(300, '[');
    // The text begins with an escaped quote. A depth count that took it for the end of the string
    // would meet 300 opening brackets and report the limit.
    const auto in_text =
        read_document<UploadReceiptV1>(R"({"meetingId":"m\"-)" + brackets + R"(","mediaId":"a","workflowId":"w"})");
    ASSERT_TRUE(in_text.has_value()) << in_text.error().message;
    EXPECT_EQ(in_text->meeting_id, "m\"-" + brackets);
}

// ---------------------------------------------------------------------------
// Session start

const std::string kClientInfo =
    R"({"app_name":"VelmoraNorvalis","app_version":"0.5.0-alpha.27","os":"macos","architecture":"x86_64",)"
    R"("supported_encodings":["opus","silence"]})";
// The same format as opus_format() below. The writer test compares bytes, so the numbers and the
// order of members have to agree in both.
const std::string kAudioFormat = R"({"encoding":"opus","sample_rate_hz":24000,"channels":1,)"
                                 R"("opus":{"framing":"mop1","target_bitrate_bps":16000,"frame_duration_ms":20}})";
// Holds the required members and client_info, in the order the writer uses. ExactBytes compares
// against this text, so moving a member here breaks that test even though the reader accepts other
// orders.
const std::string kStartRequest = R"({"schema_version":2,"recording_epoch":"ep-1","audio_format":)" + kAudioFormat +
                                  R"(,"client_info":)" + kClientInfo + "}";

// Leaves out the six optional members, so tests add them by putting text before the "cursors" key,
// which occurs once.
const std::string kStartResponse =
    R"({"schema_version":2,"session_id":")" + kSession +
    R"(","meeting_id":"m-1","recording_epoch":"ep-1","ingress_status":"ready",)"
    R"("websocket_path":"/s/audio","http_audio_path":"/s/audio","resume_path":"/s/resume",)"
    R"("results_path":"/s/results","end_path":"/s/end","supported_frame_versions":[2],)"
    R"("supported_encodings":["opus","silence"],"cursors":)" +
    kCursorsText + "}";

// The value of kClientInfo as a struct. Members are set by position, and the two nullopt stand for
// app_build and os_version, which the base text does not have either.
AudioStreamClientInfo client_info_value() {
    return AudioStreamClientInfo{"VelmoraNorvalis", "0.5.0-alpha.27", std::nullopt,       "macos",
                                 std::nullopt,      "x86_64",         {"opus", "silence"}};
}

AudioStreamAudioFormat opus_format() { return AudioStreamAudioFormat{"opus", 24000, 1, {"mop1", 16000, 20}}; }

// Optional members must come out as not given when they are absent or null, and as real values
// otherwise, zero included.
TEST(StartResponseReader, ReadsWithAndWithoutTheOptionalMembers) {
    const auto plain = read_document<AudioStreamStartResponse>(kStartResponse);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    // Filled by name and compared as a whole, so an optional member that the reader set without
    // being asked would make the comparison fail.
    AudioStreamStartResponse expected;
    expected.schema_version = 2;
    expected.session_id = kSession;
    expected.meeting_id = "m-1";
    expected.recording_epoch = "ep-1";
    expected.ingress_status = "ready";
    expected.websocket_path = "/s/audio";
    expected.http_audio_path = "/s/audio";
    expected.resume_path = "/s/resume";
    expected.results_path = "/s/results";
    expected.end_path = "/s/end";
    expected.supported_frame_versions = {2};
    expected.supported_encodings = {"opus", "silence"};
    expected.cursors = kCursors;
    EXPECT_EQ(*plain, expected);  // the six optional members not given

    // Adds all six optional members at once, one of them null, with an unknown key after them.
    const auto full = read_document<AudioStreamStartResponse>(
        with(kStartResponse, R"("cursors")",
             R"("http_replay":true,"preferred_batch_bytes":9007199254740992,"preferred_batch_frames":null,)"
             R"("max_batch_bytes":18446744073709551615,"max_batch_frames":512,"max_decoded_batch_bytes":0,)"
             R"("unknown":{"x":[]},"cursors")"));
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->http_replay, true);
    // 2^53 reads here but is refused as a segment index. The limit belongs to the member and not
    // to the number reader, so a change in one place must not spread to the other.
    EXPECT_EQ(full->preferred_batch_bytes, 9007199254740992ULL);  // plain u64: no 2^53 limit
    EXPECT_EQ(full->preferred_batch_frames, std::nullopt);
    // 2^64 - 1, the largest 64-bit value. One more is refused in the next test.
    EXPECT_EQ(full->max_batch_bytes, 18446744073709551615ULL);
    EXPECT_EQ(full->max_batch_frames, 512u);
    // A written 0 stays a 0 and is not taken as absent, so code that uses this value has to deal
    // with it.
    EXPECT_EQ(full->max_decoded_batch_bytes, 0u);

    // An empty list reads as an empty list. The reader checks form and type, not whether the
    // answer is of any use.
    const auto no_versions = read_document<AudioStreamStartResponse>(
        with(kStartResponse, R"("supported_frame_versions":[2])", R"("supported_frame_versions":[])"));
    ASSERT_TRUE(no_versions.has_value()) << no_versions.error().message;
    EXPECT_TRUE(no_versions->supported_frame_versions.empty());
}

// The limits follow the member's type: 2^64 is too large for max_batch_bytes, and 2^32 for an
// entry of the frame version list. One bad entry refuses the whole document.
TEST(StartResponseReader, Refusals) {
    expect_refusals<AudioStreamStartResponse>({
        {"max_batch_bytes 2^64",
         with(kStartResponse, R"("cursors")", R"("max_batch_bytes":18446744073709551616,"cursors")"), "out of range"},
        {"text frame version", with(kStartResponse, "[2]", R"([2,"3"])"), "invalid type"},
        {"frame version above u32", with(kStartResponse, "[2]", "[4294967296]"), "out of range"},
        {"cursors missing a lane", with(kStartResponse, R"("microphone":{"next_sequence":1,"sample_cursor":480},)", ""),
         "missing field `microphone`"},
        {"http_replay as 1", with(kStartResponse, R"("cursors")", R"("http_replay":1,"cursors")"), "boolean"},
    });
    // The six optional members are not in this list; the previous test covers them.
    expect_required<AudioStreamStartResponse>(
        kStartResponse, {"schema_version", "session_id", "meeting_id", "recording_epoch", "ingress_status",
                         "websocket_path", "http_audio_path", "resume_path", "results_path", "end_path",
                         "supported_frame_versions", "supported_encodings", "cursors"});
}

// What document_text writes, read_document must read as an equal struct. With every optional
// member set, a key that the two sides spell differently would come back unset and fail the
// comparison.
TEST(StartRequestReader, ReadsBackWhatTheWriterWrote) {
    AudioStreamStartRequest full;
    full.recording_epoch = "ep-1";
    full.recording_started_at = "2026-03-01T10:00:00.000Z";
    // The quotes in the title make the round trip go through escaping and back, and the occurrence
    // adds a second level of nesting.
    full.context = AudioStreamStartContext{"Weekly \"sync\"", "calendar", "macos",
                                           AudioStreamCalendarOccurrenceReference{"ev-1", "2026-03-01T10:00:00Z"}};
    full.audio_format = opus_format();
    full.client_info = client_info_value();
    full.client_info->os_version = "14.2.1";
    full.client_info->app_build = "42";
    full.http_replay = true;
    full.resume_session_id = kSession;
    full.supports_inactivity_continuation = true;
    full.continuation_of_session_id = kSession;
    const auto text = document_text(full);
    ASSERT_TRUE(text.has_value());
    const auto read = read_document<AudioStreamStartRequest>(*text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, full);

    // The reduced request of a retried start: read back, client_info removed, written again.
    AudioStreamStartRequest reduced = *read;
    // Clearing the optional must remove the key from the text and not write null. The other
    // members have to come through unchanged.
    reduced.client_info.reset();
    const auto reduced_text = document_text(reduced);
    ASSERT_TRUE(reduced_text.has_value());
    EXPECT_EQ(reduced_text->find("client_info"), std::string::npos);
    // Equality with a struct also demands that the text was read, since a failed read equals no
    // value.
    EXPECT_EQ(read_document<AudioStreamStartRequest>(*reduced_text), reduced);

    // An empty object is a context that is present with nothing in it, which is not the same as no
    // context. The comparison needs the optional to hold a value.
    const auto empty_context = read_document<AudioStreamStartRequest>(
        with(kStartRequest, R"("audio_format")", R"("context":{},"audio_format")"));
    ASSERT_TRUE(empty_context.has_value()) << empty_context.error().message;
    EXPECT_EQ(empty_context->context, AudioStreamStartContext{});
}

// Channels stop at 255, as for an 8-bit number, and the sample rate at 2^32 - 1. Members of nested
// records are checked like those at the top, down to the start of a calendar occurrence.
TEST(StartRequestReader, Refusals) {
    expect_refusals<AudioStreamStartRequest>({
        {"channels 256", with(kStartRequest, R"("channels":1)", R"("channels":256)"), "out of range"},
        {"sample rate above u32", with(kStartRequest, R"("sample_rate_hz":24000)", R"("sample_rate_hz":4294967296)"),
         "out of range"},
        {"opus null",
         with(kStartRequest, R"({"framing":"mop1","target_bitrate_bps":16000,"frame_duration_ms":20})", "null"),
         "invalid type"},
        {"client info with an unknown key", with(kStartRequest, R"("os":"macos")", R"("os":"macos","device":"x")"),
         "unknown field `device`"},
        {"client info without encodings", with(kStartRequest, R"(,"supported_encodings":["opus","silence"])", ""),
         "missing field `supported_encodings`"},
        {"client info encodings null", with(kStartRequest, R"(["opus","silence"])", "null"), "invalid type"},
        {"occurrence without start",
         with(kStartRequest, R"("audio_format")",
              R"("context":{"calendar_occurrence":{"event_id":"e"}},"audio_format")"),
         "missing field `occurrence_start`"},
    });
    // Just three members are required; client_info may be missing, which the reduced request of a
    // retried start depends on.
    expect_required<AudioStreamStartRequest>(kStartRequest, {"schema_version", "recording_epoch", "audio_format"});

    // The client description on its own is strict; the start request around it is not.
    EXPECT_FALSE(read_document<AudioStreamClientInfo>(with(kClientInfo, R"("os")", R"("x":1,"os")")).has_value());
    EXPECT_TRUE(
        read_document<AudioStreamStartRequest>(with(kStartRequest, R"("audio_format")", R"("x":1,"audio_format")"))
            .has_value());
}

// ---------------------------------------------------------------------------
// Head, end and receipt

const std::string kEndTarget = R"({"recording_epoch":"ep-1","cursors":)" + kCursorsText + "}";
// In the writer's member order, because ExactBytes compares a written head with it. The optional
// members go in front of "next_segment_index" when a test needs them.
const std::string kHead = R"({"schema_version":2,"session_id":")" + kSession +
                          R"(","meeting_id":"m-1","recording_epoch":"ep-1","ingress_status":"ready",)"
                          R"("next_segment_index":4,"cursors":)" +
                          kCursorsText + "}";
// Carries the status "complete" as a quoted word that occurs once, so status tests can swap it for
// other words or for the object form.
const std::string kEndResponse = R"({"schema_version":2,"session_id":")" + kSession +
                                 R"(","meeting_id":"m-1","recording_epoch":"ep-1","ingress_status":"closed",)"
                                 R"("processing_status":"complete","cursors":)" +
                                 kCursorsText + "}";

// Three kinds of optional member meet here: processing_status may be absent or null,
// supported_encodings may be absent but not null, and end_target holds an optional index of its
// own.
TEST(HeadReader, OptionalMembersAndRefusals) {
    const auto plain = read_document<AudioStreamHeadResponse>(kHead);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(plain->processing_status, std::nullopt);
    EXPECT_EQ(plain->supported_encodings, std::nullopt);
    EXPECT_EQ(plain->end_target, std::nullopt);

    // The end target is edited first and then placed inside the head. Its index is null, which has
    // to read as not given.
    const auto full = read_document<AudioStreamHeadResponse>(
        with(kHead, R"("next_segment_index")",
             R"("processing_status":{"recording":null},"supported_encodings":[],"expires_at":"x","end_target":)" +
                 with(kEndTarget, "}}}", R"(}},"target_next_segment_index":null})") + R"(,"next_segment_index")"));
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->processing_status, AudioStreamHeadProcessingStatus::Recording);
    // A list that is given but empty differs from one that is absent, and the struct keeps the two
    // apart.
    EXPECT_EQ(full->supported_encodings, std::vector<std::string>{});
    ASSERT_TRUE(full->end_target.has_value());
    EXPECT_EQ(full->end_target->target_next_segment_index, std::nullopt);

    // Null is taken as no status, unlike for supported_encodings, where the first refusal below
    // shows it failing.
    const auto null_status = read_document<AudioStreamHeadResponse>(
        with(kHead, R"("next_segment_index")", R"("processing_status":null,"next_segment_index")"));
    ASSERT_TRUE(null_status.has_value()) << null_status.error().message;
    EXPECT_EQ(null_status->processing_status, std::nullopt);

    // Cases put their new member before this one or replace it. The quote in front of the key
    // keeps it from matching inside target_next_segment_index.
    const std::string index = R"("next_segment_index":4)";
    // The same number 2^53 gives two messages: the plain one for the head's own index and the
    // optional one for the index inside the end target. At 2^64 both rules give way to the range
    // error.
    expect_refusals<AudioStreamHeadResponse>({
        {"supported_encodings null", with(kHead, index, R"("supported_encodings":null,)" + index), "invalid type"},
        {"next_segment_index 2^53", with(kHead, index, R"("next_segment_index":9007199254740992)"), kSafeText, true},
        {"end target index 2^53",
         with(kHead, index,
              R"("end_target":)" + with(kEndTarget, "}}}", R"(}},"target_next_segment_index":9007199254740992})") +
                  "," + index),
         kOptionalSafeText, true},
        {"end target index 2^64",
         with(kHead, index,
              R"("end_target":)" + with(kEndTarget, "}}}", R"(}},"target_next_segment_index":18446744073709551616})") +
                  "," + index),
         "out of range"},
        {"unknown status", with(kHead, index, R"("processing_status":"paused",)" + index), "unknown variant `paused`"},
    });
    // The three optional members are missing from this list on purpose of their type, and the test
    // above reads a head without them.
    expect_required<AudioStreamHeadResponse>(kHead, {"schema_version", "session_id", "meeting_id", "recording_epoch",
                                                     "ingress_status", "next_segment_index", "cursors"});
}

// The optional index has the same upper limit as a required one: 2^53 - 1 still reads. Absence is
// allowed, so the required list names just the epoch and the cursors.
TEST(EndTargetReader, OptionalSafeIndex) {
    const auto absent = read_document<AudioStreamEndTarget>(kEndTarget);
    ASSERT_TRUE(absent.has_value()) << absent.error().message;
    EXPECT_EQ(*absent, (AudioStreamEndTarget{"ep-1", kCursors, std::nullopt}));
    const auto largest = read_document<AudioStreamEndTarget>(
        with(kEndTarget, "}}}", R"(}},"target_next_segment_index":9007199254740991})"));
    ASSERT_TRUE(largest.has_value()) << largest.error().message;
    EXPECT_EQ(largest->target_next_segment_index, kMaxSafeInteger);
    expect_required<AudioStreamEndTarget>(kEndTarget, {"recording_epoch", "cursors"});
}

// The end answer has its own set of status words. They overlap with those of the head, but the
// sets are not the same.
TEST(EndResponseReader, StatusWordsAndRefusals) {
    const auto plain = read_document<AudioStreamEndResponse>(kEndResponse);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(plain->processing_status, AudioStreamProcessingStatus::Complete);
    // Cursors that were not sent stay unset and do not become zero cursors, which would mean a
    // position at the very start.
    EXPECT_EQ(plain->target_cursors, std::nullopt);
    EXPECT_EQ(plain->durable_cursors, std::nullopt);

    // Covers the words the base text does not use. One is in object form, which shows that both
    // forms work for this enum as well.
    const std::vector<std::pair<std::string, AudioStreamProcessingStatus>> words = {
        {R"("finalizing")", AudioStreamProcessingStatus::Finalizing},
        {R"("processing")", AudioStreamProcessingStatus::Processing},
        {R"({"partial":null})", AudioStreamProcessingStatus::Partial},
        {R"("failed")", AudioStreamProcessingStatus::Failed},
    };
    for (const auto& [word, status] : words) {
        const auto read = read_document<AudioStreamEndResponse>(with(kEndResponse, R"("complete")", word));
        ASSERT_TRUE(read.has_value()) << word << ": " << read.error().message;
        EXPECT_EQ(read->processing_status, status) << word;
    }

    // "recording" is a good status for a head but not for an end answer, in either form. An
    // optional cursors member, once given, must be complete: one lane alone is refused.
    expect_refusals<AudioStreamEndResponse>({
        {"recording", with(kEndResponse, R"("complete")", R"("recording")"), "unknown variant `recording`"},
        {"recording as an object", with(kEndResponse, R"("complete")", R"({"recording":null})"),
         "unknown variant `recording`"},
        {"capitalised", with(kEndResponse, R"("complete")", R"("Complete")"), "unknown variant `Complete`"},
        {"cursors without microphone",
         with(kEndResponse, R"("microphone":{"next_sequence":1,"sample_cursor":480},)", ""),
         "missing field `microphone`"},
        {"target cursors missing a lane",
         with(kEndResponse, R"("cursors")",
              R"("target_cursors":{"system":{"next_sequence":0,"sample_cursor":0}},"cursors")"),
         "missing field `microphone`"},
    });
    // The names match the seven members an end answer has when no optional one is set, as the
    // writer test shows.
    expect_required<AudioStreamEndResponse>(
        kEndResponse, {"schema_version", "session_id", "meeting_id", "recording_epoch", "ingress_status",
                       "processing_status", "cursors"});
}

// This document uses camelCase keys, unlike the others here. The snake_case spelling counts as
// unknown keys, which are skipped, so the error is a missing meetingId and not an unknown field.
TEST(UploadReceiptReader, CamelCaseKeys) {
    const std::string receipt = R"({"meetingId":"m-1","mediaId":"media_1~part-2","workflowId":"wf-1"})";
    const auto read = read_document<UploadReceiptV1>(receipt);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, (UploadReceiptV1{"m-1", "media_1~part-2", "wf-1"}));
    // The receipt has one closing brace, so replacing it adds a member at the end of the object.
    EXPECT_TRUE(read_document<UploadReceiptV1>(with(receipt, "}", R"(,"extra":{"a":1}})")).has_value());
    expect_refusals<UploadReceiptV1>({
        {"snake case", R"({"meeting_id":"m-1","media_id":"media-1","workflow_id":"wf-1"})",
         "missing field `meetingId`"},
        {"meetingId twice", with(receipt, R"("mediaId")", R"("meetingId":"m-1","mediaId")"),
         "duplicate field `meetingId`"},
        {"number id", with(receipt, R"("wf-1")", "1"), "invalid type"},
    });
    expect_required<UploadReceiptV1>(receipt, {"meetingId", "mediaId", "workflowId"});
}

// ---------------------------------------------------------------------------
// End detection

const std::string kDetection = R"({"state":"ongoing","end_offset_seconds":null,"after":null})";
// The frontier map lists system before microphone, so the test can tell that key order in the text
// does not matter for the result.
const std::string kEndDetection =
    R"({"session_id":")" + kSession +
    R"(","recording_epoch":"ep-1","evaluated_at":"2026-03-01T10:00:00Z",)"
    R"("source_sample_frontiers":{"system":48000,"microphone":24000},"transcript_revisions":{},)"
    R"("evidence_status":"available","detection":)" +
    kDetection + "}";

// Two rules differ from the documents above: keys of the two maps are data and not member names,
// and the offset is a real number.
TEST(EndDetectionReader, MapsVerdictAndNulls) {
    const auto read = read_document<UserStreamEndDetectionResponseV2>(kEndDetection);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Map values are signed 64-bit, and std::map sorts its keys, so the comparison does not depend
    // on the order in the text.
    EXPECT_EQ(read->source_sample_frontiers,
              (std::map<std::string, std::int64_t>{{"microphone", 24000}, {"system", 48000}}));
    EXPECT_TRUE(read->transcript_revisions.empty());
    EXPECT_EQ(read->detection, (MeetingEndDetection{MeetingEndState::Ongoing, std::nullopt, std::nullopt}));

    // The verdict's keys come in another order and the offset 1234 is a whole number, which must
    // read as the double 1234.0. The unknown keys sit outside the verdict, where they are allowed.
    const auto ended = read_document<UserStreamEndDetectionResponseV2>(
        with(with(kEndDetection, kDetection, R"({"after":"unknown","end_offset_seconds":1234,"state":"ended"})"),
             R"("transcript_revisions":{})",
             R"("transcript_revisions":{"microphone":-5,"b":1,"microphone":7},"schema_version":2,"x":{"y":[1]})"));
    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    EXPECT_EQ(ended->detection, (MeetingEndDetection{MeetingEndState::Ended, 1234.0, MeetingEndAfter::Unknown}));
    // Ordered by key; a key given twice keeps its last value.
    EXPECT_EQ(ended->transcript_revisions, (std::map<std::string, std::int64_t>{{"b", 1}, {"microphone", 7}}));

    // -12.5e1 is -125. Fractions and exponents are fine here, though integer members refuse them.
    const auto real = read_document<UserStreamEndDetectionResponseV2>(
        with(kEndDetection, R"("end_offset_seconds":null)", R"("end_offset_seconds":-12.5e1)"));
    ASSERT_TRUE(real.has_value()) << real.error().message;
    EXPECT_EQ(real->detection.end_offset_seconds, -125.0);

    // The smallest signed 64-bit value. Reading the digits as a positive number first and then
    // negating would overflow, so this is the edge worth keeping.
    const auto negative = read_document<UserStreamEndDetectionResponseV2>(
        with(kEndDetection, R"("system":48000)", R"("system":-9223372036854775808)"));
    ASSERT_TRUE(negative.has_value()) << negative.error().message;
    EXPECT_EQ(negative->source_sample_frontiers.at("system"), INT64_MIN);
}

// The verdict is strict where the answer around it is not: an extra key, or a key left out,
// refuses the document. In the maps 2^63 is one above the largest signed value, and 48000.5 is not
// an integer.
TEST(EndDetectionReader, Refusals) {
    expect_refusals<UserStreamEndDetectionResponseV2>({
        {"state alone", with(kEndDetection, kDetection, R"({"state":"ongoing"})"),
         "missing field `end_offset_seconds`"},
        {"no after", with(kEndDetection, R"(,"after":null)", ""), "missing field `after`"},
        {"extra key in the verdict", with(kEndDetection, R"("after":null)", R"("after":null,"confidence":0.9)"),
         "unknown field `confidence`"},
        {"text offset", with(kEndDetection, R"("end_offset_seconds":null)", R"("end_offset_seconds":"12")"),
         "invalid type"},
        {"capital state", with(kEndDetection, R"("ongoing")", R"("Ongoing")"), "unknown variant `Ongoing`"},
        {"other evidence", with(kEndDetection, R"("available")", R"("stale")"), "unknown variant `stale`"},
        {"fraction in a map", with(kEndDetection, R"("system":48000)", R"("system":48000.5)"), "floating point"},
        {"map value beyond i64", with(kEndDetection, R"("system":48000)", R"("system":9223372036854775808)"),
         "out of range"},
        {"map as an array", with(kEndDetection, R"("transcript_revisions":{})", R"("transcript_revisions":[])"),
         "invalid type"},
    });
    // Both maps must be present, though they may be empty, as the base text's transcript_revisions
    // is.
    expect_required<UserStreamEndDetectionResponseV2>(
        kEndDetection, {"session_id", "recording_epoch", "evaluated_at", "source_sample_frontiers",
                        "transcript_revisions", "evidence_status", "detection"});
}

// ---------------------------------------------------------------------------
// Writers

AudioStreamEndResponse end_response(const std::string& session, const std::string& ingress,
                                    AudioStreamProcessingStatus status, const AudioStreamCursors& cursors) {
    // Leaves the optional members unset, so the result writes seven members until a test adds
    // more.
    AudioStreamEndResponse end;
    end.schema_version = 2;
    end.session_id = session;
    end.meeting_id = "m-1";
    end.recording_epoch = "ep-1";
    end.ingress_status = ingress;
    end.processing_status = status;
    end.cursors = cursors;
    return end;
}

AudioStreamHeadResponse head_response(std::uint64_t next_segment_index, const AudioStreamCursors& cursors) {
    AudioStreamHeadResponse head;
    // The values match kHead, so index 4 with kCursors has to write exactly that text.
    head.schema_version = 2;
    head.session_id = kSession;
    head.meeting_id = "m-1";
    head.recording_epoch = "ep-1";
    head.ingress_status = "ready";
    head.next_segment_index = next_segment_index;
    head.cursors = cursors;
    return head;
}

// Pins member order, spacing and the rule that unset optional members are left out. Reading tests
// would miss a change in these, because the reader accepts any order.
TEST(Writers, ExactBytes) {
    // schema_version is not set here, yet the expected text has 2, so the struct's own default is
    // checked too.
    AudioStreamStartRequest start;
    start.recording_epoch = "ep-1";
    start.audio_format = opus_format();
    start.client_info = client_info_value();
    EXPECT_EQ(document_text(start), kStartRequest);

    start.supports_inactivity_continuation = true;
    // Drops the closing brace, adds the new member and closes again: a set optional member goes
    // after client_info.
    EXPECT_EQ(document_text(start),
              kStartRequest.substr(0, kStartRequest.size() - 1) + R"(,"supports_inactivity_continuation":true})");

    AudioStreamEndRequest end;
    end.recording_epoch = "ep-1";
    end.cursors = kCursors;
    // Neither the end time nor the target index appears, not even as null, because they are unset.
    EXPECT_EQ(document_text(end), R"({"schema_version":2,"recording_epoch":"ep-1","cursors":)" + kCursorsText + "}");
    end.recording_ended_at = "2026-03-01T11:00:00.000Z";
    // The end request takes the full 64-bit range. The index of the same name in an end target
    // stops at 2^53 - 1, so the two must not share one writing rule.
    end.target_next_segment_index = UINT64_MAX;  // plain u64
    EXPECT_EQ(document_text(end), R"({"schema_version":2,"recording_epoch":"ep-1",)"
                                  R"("recording_ended_at":"2026-03-01T11:00:00.000Z","cursors":)" +
                                      kCursorsText + R"(,"target_next_segment_index":18446744073709551615})");

    // Zero cursors are written out in full. Being zero does not make a required member disappear.
    const AudioStreamEndResponse seven = end_response("s-1", "closed", AudioStreamProcessingStatus::Complete, {});
    EXPECT_EQ(document_text(seven),
              R"({"schema_version":2,"session_id":"s-1","meeting_id":"m-1","recording_epoch":"ep-1",)"
              R"("ingress_status":"closed","processing_status":"complete","cursors":{"microphone":)"
              R"({"next_sequence":0,"sample_cursor":0},"system":{"next_sequence":0,"sample_cursor":0}}})");

    const AudioStreamHeadResponse head = head_response(4, kCursors);
    // Ties the writer to the text the head tests read, so both directions agree on one form.
    EXPECT_EQ(document_text(head), kHead);

    EXPECT_EQ(document_text(AudioStreamEndTarget{"ep-1", kCursors, std::nullopt}), kEndTarget);
    // The largest value the cursor writer takes; the next test uses one more.
    EXPECT_EQ(document_text(AudioStreamLaneCursor{kMaxSafeInteger, 0}),
              R"({"next_sequence":9007199254740991,"sample_cursor":0})");

    // Texts escape only quotes, backslashes and control characters; non-ASCII and "/" stay raw.
    AudioStreamEndTarget escaped{"a\"b\\c\n\x01\x7f/é", {}, std::nullopt};
    EXPECT_EQ(document_text(escaped),
              "{\"recording_epoch\":\"a\\\"b\\\\c\\n\\u0001\x7f/é\",\"cursors\":{\"microphone\":"
              "{\"next_sequence\":0,\"sample_cursor\":0},\"system\":{\"next_sequence\":0,"
              "\"sample_cursor\":0}}}");

    // The client description: table order, app_build and os_version only when given.
    AudioStreamClientInfo info = client_info_value();
    EXPECT_EQ(document_text(info), kClientInfo);
    info.os_version = "14.2";
    // os_version goes directly after os and not at the end of the object.
    EXPECT_EQ(document_text(info), with(kClientInfo, R"("os":"macos",)", R"("os":"macos","os_version":"14.2",)"));
}

// One number above the limit refuses the whole document, however deep it sits, and the message
// again depends on whether the member is required or optional.
TEST(Writers, SafeIntegersFailTheWholeWrite) {
    constexpr std::uint64_t k2p53 = kMaxSafeInteger + 1;
    // Text already in the output must survive a failed write, so the caller can go on using its
    // string.
    std::string out = "kept";
    const auto lane = write_document(AudioStreamLaneCursor{0, k2p53}, out);
    ASSERT_FALSE(lane.has_value());
    EXPECT_EQ(lane.error().message, kSafeText);
    EXPECT_EQ(out, "kept");  // nothing of the failed document is left behind

    AudioStreamEndResponse end = end_response(kSession, "closed", AudioStreamProcessingStatus::Failed, kCursors);
    // The bad number is two levels down, inside optional cursors. The message is still the plain
    // one, since the cursor itself is a required member of its lane.
    end.durable_cursors = AudioStreamCursors{{k2p53, 0}, {}};
    const auto end_text = document_text(end);
    ASSERT_FALSE(end_text.has_value());
    EXPECT_EQ(end_text.error().message, kSafeText);

    AudioStreamHeadResponse head = head_response(k2p53, kCursors);
    EXPECT_EQ(document_text(head).error().message, kSafeText);
    // Puts the head's own index back in range, so the next error can come from the end target
    // alone.
    head.next_segment_index = 0;
    head.end_target = AudioStreamEndTarget{"ep", kCursors, k2p53};
    EXPECT_EQ(document_text(head).error().message, kOptionalSafeText);

    std::string number;
    // The two functions are called directly with the same number, so the messages can be compared
    // without a document around them.
    EXPECT_EQ(serialize_safe_integer(k2p53, number).error().message, kSafeText);
    EXPECT_EQ(serialize_optional_safe_integer(k2p53, number).error().message, kOptionalSafeText);
    ASSERT_TRUE(serialize_safe_integer(kMaxSafeInteger, number).has_value());
    // The earlier failed calls used the same string, and still it holds these digits and nothing
    // else.
    EXPECT_EQ(number, "9007199254740991");
}

// Written answers are read back and must equal what went in, from no optional member set to all of
// them.
TEST(Writers, KeptAnswersReadBackEqual) {
    // Differs from kCursors in each number, so target and durable cursors that changed places
    // would be noticed.
    const AudioStreamCursors other{{9, 10}, {11, 12}};
    // The first head keeps its optional members unset, the second sets all of them, and the third
    // has the edges: an empty list and an end target without an index.
    std::vector<AudioStreamHeadResponse> heads(3, head_response(0, {}));
    heads[1].schema_version = 3;
    heads[1].ingress_status = "ending";
    heads[1].processing_status = AudioStreamHeadProcessingStatus::Finalizing;
    heads[1].supported_encodings = std::vector<std::string>{"opus", "silence"};
    heads[1].next_segment_index = kMaxSafeInteger;
    heads[1].cursors = kCursors;
    heads[1].end_target = AudioStreamEndTarget{"ep-1", other, kMaxSafeInteger};
    heads[2].processing_status = AudioStreamHeadProcessingStatus::Recording;
    heads[2].supported_encodings = std::vector<std::string>{};
    heads[2].end_target = AudioStreamEndTarget{"ep-1", other, std::nullopt};
    for (const auto& head : heads) {
        const auto text = document_text(head);
        ASSERT_TRUE(text.has_value());
        // Compares with the struct itself and prints the text on failure, which shows which member
        // was lost on the way.
        EXPECT_EQ(read_document<AudioStreamHeadResponse>(*text), head) << *text;
    }

    // The first answer is the plain one; the second gets a status other than the base value and
    // all four optional members.
    std::vector<AudioStreamEndResponse> ends(
        2, end_response(kSession, "closed", AudioStreamProcessingStatus::Complete, kCursors));
    ends[1].processing_status = AudioStreamProcessingStatus::Partial;
    ends[1].target_cursors = other;
    ends[1].durable_cursors = kCursors;
    ends[1].audio_drain_deadline_at = "2026-03-01T11:00:00.000Z";
    ends[1].workflow_start_confirmed_at = "2026-03-01T11:00:05.000Z";
    for (const auto& end : ends) {
        const auto text = document_text(end);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(read_document<AudioStreamEndResponse>(*text), end) << *text;
    }
    // With every optional member the end answer has 11 members, the confirmation time last.
    const auto full = nlohmann::ordered_json::parse(*document_text(ends[1]));
    // Seven required members and four optional ones. ordered_json keeps the written order, so the
    // first and last key can be checked below.
    EXPECT_EQ(full.size(), 11u);
    EXPECT_EQ(full.items().begin().key(), "schema_version");
    EXPECT_EQ(std::prev(full.end()).key(), "workflow_start_confirmed_at");
}

// Calls the two integer readers without a document. The optional one takes null as no value, the
// required one refuses it, and each reports 2^53 with its own message.
TEST(SafeIntegerReaders, OptionalFormTakesNullAndAbsentValues) {
    // Builds a new reader for each text, because reading moves a reader forward.
    const auto read_optional = [](const char* text) {
        norvalis::support::JsonReader reader(text);
        return deserialize_optional_safe_integer(reader);
    };
    EXPECT_EQ(read_optional("null").value(), std::nullopt);
    EXPECT_EQ(read_optional("9007199254740991").value(), kMaxSafeInteger);
    EXPECT_EQ(read_optional("9007199254740992").error().message, kOptionalSafeText);
    norvalis::support::JsonReader required("9007199254740992");
    EXPECT_EQ(deserialize_safe_integer(required).error().message, kSafeText);
    norvalis::support::JsonReader null_required("null");
    EXPECT_FALSE(deserialize_safe_integer(null_required).has_value());
}

}  // namespace
