/*
 * Exercises the readers, constructors and writer for the host contract's JSON messages: engine
 * effects, host events, acknowledgements and lifecycle commands. Small helpers join message text
 * from raw fragments, so a test can put in values that a typed builder could not hold. Tables of
 * cases pass that text to a reader, and one shared check compares the outcome with an expected
 * part of the error message. The same helper text also serves as the expected output of the
 * writer, so its key order and lack of spaces matter. The tests share constants only and can run
 * in any order.
 */
#include "host_contract.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/store/error.hpp"

namespace hc = norvalis::store::host_contract;
using hc::HostContractErrorKind;

namespace {

// Has the form the contract accepts for a digest: 64 characters, all lowercase hex. Cases that
// test digests pass their own string, so with this one a refusal must come from another field.
const std::string kDigest(64, 'a');

// The generation is text and goes in without quotes, so a case can send 0 or 1.0 as a JSON number.
// Nothing is escaped: a session holding a quote or backslash would change the JSON around it.
std::string target_json(std::string_view session = "s-1", std::string_view generation = "7") {
    return R"({"session_id":")" + std::string(session) + R"(","generation":)" + std::string(generation) + "}";
}

// Key order and spacing must stay exactly as canonical_effect_json writes them, because two tests
// compare its output with this text. The kind and target are finished JSON fragments, the version
// a bare number. The default target is a temporary string that lives until the end of the calling
// expression, so the view stays valid throughout the body.
std::string effect_json(std::string_view kind, std::string_view target = target_json(),
                        std::string_view effect_id = "mic-1", std::string_view version = "1") {
    // With all defaults the text starts with protocol version 1, effect id mic-1 and target s-1 at
    // generation 7, followed by the kind. It begins with the opening brace at index 0, which is
    // why the cases insert extra keys at index 1.
    return R"({"protocol_version":)" + std::string(version) + R"(,"effect_id":")" + std::string(effect_id) +
           R"(","target":)" + std::string(target) + R"(,"kind":)" + std::string(kind) + "}";
}

// The effect id and target are fixed and valid, so the event cases differ only in their kind and
// protocol version.
std::string event_json(std::string_view kind, std::string_view version = "1") {
    return R"({"protocol_version":)" + std::string(version) + R"(,"effect_id":"e1","target":)" + target_json() +
           R"(,"kind":)" + std::string(kind) + "}";
}

// Matches what the writer gives for a microphone start at 48000 Hz with one channel, down to the
// order of the format keys. Reordering them would still read correctly but would break the
// comparisons with written text.
const char* kMicKind =
    R"({"type":"start_microphone","format":{"sample_rate_hz":48000,"channels":1,"encoding":"pcm_i16_le"}})";

// Rate and channels go in as bare numbers, the encoding as a quoted string. The values 48000 and 1
// with the default encoding give the same text as kMicKind.
std::string format_kind(std::string_view rate, std::string_view channels, std::string_view encoding = "pcm_i16_le") {
    return R"({"type":"start_microphone","format":{"sample_rate_hz":)" + std::string(rate) + R"(,"channels":)" +
           std::string(channels) + R"(,"encoding":")" + std::string(encoding) + R"("}})";
}

// Serves the persist_artifact and submit_upload effects as well as the artifact_persisted event,
// since all three carry the same key, length and digest fields. The length is text so that a case
// can go one past the bound.
std::string artifact_kind(std::string_view type, std::string_view byte_len, std::string_view sha = kDigest) {
    return R"({"type":")" + std::string(type) + R"(","artifact_key":"art-1","byte_len":)" + std::string(byte_len) +
           R"(,"sha256":")" + std::string(sha) + R"("})";
}

// Builds an array of exactly n samples to hit the size bound. The first is negative, to cover
// signed values, and each later one brings its own comma: 3 gives [-3,1,1] and 0 gives [].
std::string samples(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "-3" : ",1";
    return out + "]";
}

// File and data lengths are separate arguments so that a case can break the relation between them.
// A valid pair differs by 44, as in 1044 and 1000.
std::string finalized(std::string_view file, std::string_view data, std::string_view duration = "1000") {
    return R"({"type":"capture_finalized","artifact_key":"a1","file_byte_len":)" + std::string(file) +
           R"(,"data_byte_len":)" + std::string(data) + R"(,"duration_ms":)" + std::string(duration) +
           R"(,"sha256":")" + kDigest + R"("})";
}

// One row of a reader table. All rows of a table run inside a single test, so the name is what
// tells them apart in a failure message.
struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: the read succeeds; else a substring of its message
};

// A template because each reader returns its own result type. It reads the error's message as a
// data member, which the readers' errors have; HostContractError offers message() as a function
// instead, so results of create or make_session_target do not fit here.
template <class Result>
void expect_case(const Case& c, const Result& result) {
    if (c.error.empty()) {
        EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error().message);
    } else {
        // Stops before the error of a successful result is read. The assertion returns from this
        // helper only, so the caller's loop still goes on to the remaining rows.
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_NE(result.error().message.find(c.error), std::string::npos)
            << c.name << ": got \"" << result.error().message << "\"";
    }
}

}  // namespace

// Pins the numeric value and the exact wording of a selection of error kinds, including those
// whose text is filled in from an argument, such as a version, a field name or a capability.
TEST(HostContractError, KindsNumbersAndTexts) {
    struct Row {
        hc::HostContractError error;
        int number;
        std::string text;
    };
    // The numbers are written out rather than taken from the enumerators, so inserting or
    // reordering an enumerator shows up here: StopFenceInvalid, for instance, has to stay 17.
    const std::vector<Row> rows = {
        {hc::HostContractError::unsupported_protocol_version(2), 0, "unsupported protocol version 2"},
        {hc::HostContractError::unsafe_identifier("effect_id"), 1, "effect_id is not a safe opaque identifier"},
        {hc::HostContractError::of(HostContractErrorKind::InvalidSessionTarget), 2, "session target is invalid"},
        {hc::HostContractError::invalid_digest("auth_scope_fingerprint"), 3,
         "auth_scope_fingerprint must be a 64-character lowercase SHA-256 digest"},
        {hc::HostContractError::of(HostContractErrorKind::FinalizedMetadataOutOfContract), 7,
         "finalized capture metadata is outside the portable contract"},
        {hc::HostContractError::missing_capability(hc::HostCapability::SystemAudio), 13,
         "host lacks required capability SystemAudio"},
        {hc::HostContractError::of(HostContractErrorKind::AckEffectMismatch), 16,
         "host effect acknowledgement does not match the exact effect"},
        {hc::HostContractError::of(HostContractErrorKind::StopFenceInvalid), 17,
         "stop capture start-admission fence is empty, duplicated, or exceeds its bound"},
        {hc::HostContractError::of(HostContractErrorKind::StartEffectCountExceeded), 22,
         "capture session exceeds the bounded v1 Start effect count"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(static_cast<int>(row.error.kind()), row.number) << row.text;
        EXPECT_EQ(row.error.message(), row.text);
    }
}

// Wrapping a contract error puts a prefix before its message but keeps the typed error, so a
// caller can still branch on the kind without parsing text. The kind's name is carried as a string
// too.
TEST(HostContractError, CarriedByStoreError) {
    const auto error =
        norvalis::store::StoreError::host_contract(hc::HostContractError::of(HostContractErrorKind::AckEffectMismatch));
    EXPECT_EQ(error.message(),
              "host contract validation error: host effect acknowledgement does not match the exact effect");
    // The accessor returns a pointer and the contract inside is optional. Both are asserted, which
    // ends the test before the lines below dereference them.
    ASSERT_NE(error.host_contract_error(), nullptr);
    ASSERT_TRUE(error.host_contract_error()->contract.has_value());
    EXPECT_EQ(error.host_contract_error()->contract->kind(), HostContractErrorKind::AckEffectMismatch);
    EXPECT_EQ(error.host_contract_error()->kind, "AckEffectMismatch");
}

// Covers the shape of the JSON (key order, extra, repeated and unknown names, the positional array
// form) and then the value rules. Unknown keys are refused in the effect and in start_microphone,
// yet ignored in request_auth_scope, which has no fields of its own.
TEST(HostContractRead, EngineEffects) {
    // Bounds are tested on both sides. Rates run from 8000 to 96000 inclusive, channels are 1 or
    // 2, a stop fence holds one or two distinct ids, and byte_len runs from 1 to 8589934592, which
    // is 8 GiB. Identifiers are screened for words as well as characters: myAccount-1 has no odd
    // character but is refused.
    const std::vector<Case> cases = {
        {"microphone start", effect_json(kMicKind), ""},
        {"keys in another order",
         R"({"kind":)" + std::string(kMicKind) + R"(,"target":)" + target_json() +
             R"(,"effect_id":"mic-1","protocol_version":1})",
         ""},
        {"request_auth_scope", effect_json(R"({"type":"request_auth_scope"})"), ""},
        {"request_auth_scope ignores extra keys", effect_json(R"({"extra":[1],"type":"request_auth_scope"})"), ""},
        {"type after the fields",
         effect_json(
             R"({"format":{"sample_rate_hz":8000,"channels":2,"encoding":"pcm_i16_le"},"type":"start_system_audio"})"),
         ""},
        {"start_microphone with an extra key",
         effect_json(
             R"({"type":"start_microphone","x":1,"format":{"sample_rate_hz":48000,"channels":1,"encoding":"pcm_i16_le"}})"),
         "unknown field `x`"},
        {"unknown type", effect_json(R"({"type":"start_camera"})"), "unknown variant `start_camera`"},
        {"extra key in the effect", effect_json(kMicKind).insert(1, R"("note":1,)"), "unknown field `note`"},
        {"repeated key", effect_json(kMicKind).insert(1, R"("effect_id":"mic-1",)"), "duplicate field `effect_id`"},
        {"8000 Hz", effect_json(format_kind("8000", "1")), ""},
        {"96000 Hz", effect_json(format_kind("96000", "2")), ""},
        {"7999 Hz", effect_json(format_kind("7999", "1")), "audio format is outside the portable PCM contract"},
        {"96001 Hz", effect_json(format_kind("96001", "1")), "audio format is outside the portable PCM contract"},
        {"3 channels", effect_json(format_kind("48000", "3")), "audio format is outside the portable PCM contract"},
        {"0 channels", effect_json(format_kind("48000", "0")), "audio format is outside the portable PCM contract"},
        {"other encoding", effect_json(format_kind("48000", "1", "pcm_f32_le")), "unknown variant `pcm_f32_le`"},
        {"stop fence of one", effect_json(R"({"type":"stop_capture","admitted_start_effect_ids":["a"]})"), ""},
        {"stop fence of two", effect_json(R"({"type":"stop_capture","admitted_start_effect_ids":["a","b"]})"), ""},
        {"empty stop fence", effect_json(R"({"type":"stop_capture","admitted_start_effect_ids":[]})"),
         "stop capture start-admission fence is empty, duplicated, or exceeds its bound"},
        {"stop fence of three", effect_json(R"({"type":"stop_capture","admitted_start_effect_ids":["a","b","c"]})"),
         "stop capture start-admission fence"},
        {"stop fence repeating an id", effect_json(R"({"type":"stop_capture","admitted_start_effect_ids":["a","a"]})"),
         "stop capture start-admission fence"},
        {"unsafe fenced id", effect_json(R"({"type":"stop_capture","admitted_start_effect_ids":["a/b"]})"),
         "effect_id is not a safe opaque identifier"},
        {"byte_len at the bound", effect_json(artifact_kind("persist_artifact", "8589934592")), ""},
        {"byte_len 0", effect_json(artifact_kind("persist_artifact", "0")),
         "artifact byte length is outside the portable contract"},
        {"byte_len over the bound", effect_json(artifact_kind("submit_upload", "8589934593")),
         "artifact byte length is outside the portable contract"},
        {"upper-case digest", effect_json(artifact_kind("submit_upload", "1", std::string(64, 'A'))),
         "sha256 must be a 64-character lowercase SHA-256 digest"},
        {"short digest", effect_json(artifact_kind("persist_artifact", "1", std::string(63, 'a'))),
         "sha256 must be a 64-character lowercase SHA-256 digest"},
        {"protocol version 2", effect_json(kMicKind, target_json(), "mic-1", "2"), "unsupported protocol version 2"},
        // The protocol version is checked before the artifact length.
        {"protocol 2 with byte_len 0", effect_json(artifact_kind("persist_artifact", "0"), target_json(), "e", "2"),
         "unsupported protocol version 2"},
        {"effect id holding account", effect_json(kMicKind, target_json(), "myAccount-1"),
         "effect_id is not a safe opaque identifier"},
        {"effect id with a space", effect_json(kMicKind, target_json(), "mic 1"),
         "effect_id is not a safe opaque identifier"},
        {"generation 0", effect_json(kMicKind, target_json("s-1", "0")), "session target is invalid"},
        {"blank session id", effect_json(kMicKind, target_json("   ")), "session target is invalid"},
        {"session id with a slash", effect_json(kMicKind, target_json("a/b")),
         "session_id is not a safe opaque identifier"},
        {"generation as a fraction", effect_json(kMicKind, target_json("s-1", "1.0")), "generation"},
        {"array form", R"([1,"mic-1",["s-1",7],["start_microphone",[48000,1,"pcm_i16_le"]]])", ""},
        {"short array form", R"([1,"mic-1"])", "invalid length 2"},
    };
    for (const auto& c : cases) expect_case(c, hc::read_engine_effect(c.text));
}

// Reading trims the session id, so a target sent with spaces around s-1 is stored as s-1. The
// written text then equals the default effect_json, which shows that the spaces do not come back
// on output.
TEST(HostContractRead, SessionTargetIsTrimmedAndWrittenBack) {
    const auto effect = hc::read_engine_effect(effect_json(kMicKind, target_json("  s-1 ")));
    ASSERT_TRUE(effect) << effect.error().message;
    EXPECT_EQ(effect->target, (hc::SessionTarget{"s-1", 7}));
    EXPECT_EQ(hc::canonical_effect_json(*effect).value(), effect_json(kMicKind));

    // Building a target directly names the failing part, whereas reading an effect with the same
    // fault gives the general message that the session target is invalid. A session made of a
    // space and a tab counts as empty because it is trimmed first.
    const auto made = hc::make_session_target("s", 0);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "session generation must be positive");
    EXPECT_EQ(hc::make_session_target(" \t", 1).error().message(), "session_id must not be empty");
}

// Checks the events a host sends back, with the limits of each kind as well as the order in which
// rules apply.
TEST(HostContractRead, HostEvents) {
    // Finalized sizes must satisfy three rules: the file is 44 bytes longer than the data, the
    // data length is even, and it is not zero. So 1045 with 1001 fails on the odd length although
    // the difference is 44, 1045 with 1000 fails on the difference, and 44 with 0 fails as empty.
    // The longest duration is the largest signed 64-bit value; one more still parses as a number
    // but is refused by the contract.
    const std::vector<Case> cases = {
        {"8192 samples", event_json(R"({"type":"microphone_samples","sequence":1,"samples":)" + samples(8192) + "}"),
         ""},
        {"8193 samples", event_json(R"({"type":"microphone_samples","sequence":1,"samples":)" + samples(8193) + "}"),
         "normalized PCM event is empty or exceeds its bound"},
        {"no samples", event_json(R"({"type":"system_audio_samples","sequence":1,"samples":[]})"),
         "normalized PCM event is empty or exceeds its bound"},
        {"sample out of i16", event_json(R"({"type":"system_audio_samples","sequence":1,"samples":[32768]})"),
         "samples"},
        {"sequence 0", event_json(R"({"type":"system_audio_samples","sequence":0,"samples":[1]})"),
         "sequence number must be positive"},
        {"finalized 1000 + 44", event_json(finalized("1044", "1000")), ""},
        {"finalized odd data", event_json(finalized("1045", "1001")),
         "finalized capture metadata is outside the portable contract"},
        {"finalized header not 44", event_json(finalized("1045", "1000")),
         "finalized capture metadata is outside the portable contract"},
        {"finalized empty data", event_json(finalized("44", "0")),
         "finalized capture metadata is outside the portable contract"},
        {"finalized longest duration", event_json(finalized("1044", "1000", "9223372036854775807")), ""},
        {"finalized duration past i64", event_json(finalized("1044", "1000", "9223372036854775808")),
         "finalized capture metadata is outside the portable contract"},
        {"persisted byte_len 0", event_json(artifact_kind("artifact_persisted", "0")),
         "artifact byte length is outside the portable contract"},
        {"auth scope ready", event_json(R"({"type":"auth_scope_ready","fingerprint":")" + kDigest + R"("})"), ""},
        {"upper-case fingerprint",
         event_json(R"({"type":"auth_scope_ready","fingerprint":")" + std::string(64, 'F') + R"("})"),
         "auth_scope_fingerprint must be a 64-character lowercase SHA-256 digest"},
        {"unsafe receipt key", event_json(R"({"type":"transport_committed","receipt_key":"bearer-x"})"),
         "receipt_key is not a safe opaque identifier"},
        {"capability denied", event_json(R"({"type":"capability_denied","capability":"system_audio"})"), ""},
        {"unknown capability", event_json(R"({"type":"capability_denied","capability":"camera"})"),
         "unknown variant `camera`"},
        {"terminated",
         event_json(
             R"({"type":"capture_terminated_without_finalized_artifact","observation":"partial_captured_artifact"})"),
         ""},
        {"extra key",
         event_json(R"({"type":"auth_scope_ready","fingerprint":")" + kDigest + R"("})").insert(1, R"("x":1,)"),
         "unknown field `x`"},
        {"protocol version 2", event_json(R"({"type":"transport_committed","receipt_key":"r"})", "2"),
         "unsupported protocol version 2"},
        // The kind's own bounds run after the protocol version and target.
        {"protocol 2 with sequence 0", event_json(R"({"type":"microphone_samples","sequence":0,"samples":[1]})", "2"),
         "unsupported protocol version 2"},
    };
    for (const auto& c : cases) expect_case(c, hc::read_host_event(c.text));
}

// An acknowledgement has the effect's version, id and target but no kind, and sending one is an
// error. The second half checks that it matches an effect only when the id and both parts of the
// target are equal.
TEST(HostContractRead, AcknowledgementsAndTheirMatch) {
    const std::string ack = R"({"protocol_version":1,"effect_id":"mic-1","target":)" + target_json() + "}";
    expect_case({"ack", ack, ""}, hc::read_host_effect_ack(ack));
    const std::string v2 = R"({"protocol_version":2,"effect_id":"mic-1","target":)" + target_json() + "}";
    expect_case({"ack v2", v2, "unsupported protocol version 2"}, hc::read_host_effect_ack(v2));
    const std::string kind = R"({"protocol_version":1,"effect_id":"mic-1","target":)" + target_json() +
                             R"(,"kind":{"type":"request_auth_scope"}})";
    expect_case({"ack with a kind", kind, "unknown field `kind`"}, hc::read_host_effect_ack(kind));

    // The id and target in the hand-written text repeat the defaults of effect_json. If those
    // defaults change, this pair stops matching and the text above has to follow.
    const auto effect = hc::read_engine_effect(effect_json(kMicKind)).value();
    const auto base = hc::read_host_effect_ack(ack).value();
    EXPECT_TRUE(hc::check_ack_matches_effect(base, effect));

    // Each copy differs from the matching acknowledgement in one field, so dropping any one of the
    // three comparisons would make a row fail.
    auto other_generation = base;
    other_generation.target.generation = 8;
    auto other_session = base;
    other_session.target.session_id = "s-2";
    auto other_effect = base;
    other_effect.effect_id = "mic-2";
    for (const auto& mismatched : {other_generation, other_session, other_effect}) {
        const auto result = hc::check_ack_matches_effect(mismatched, effect);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "host effect acknowledgement does not match the exact effect");
    }
}

// Fixes which fault is reported when an input has several. The faults are removed one at a time:
// the first call has three and reports the session, the second has two and reports the length, the
// last has only the bad effect id.
TEST(HostContractEffect, ConstructorChecksInOrder) {
    const hc::SessionTarget good{"s-1", 7};
    // Made of permitted characters, but refused for the word it contains. Filling the struct
    // directly skips make_session_target, so create has to screen the session id itself.
    const hc::SessionTarget unsafe{"token-1", 7};
    // The session id is screened before the length and the effect id.
    EXPECT_EQ(hc::EngineEffect::create("bad id", unsafe, hc::PersistArtifact{"a", 0, kDigest}).error().message(),
              "session_id is not a safe opaque identifier");
    EXPECT_EQ(hc::EngineEffect::create("bad id", good, hc::PersistArtifact{"a", 0, kDigest}).error().message(),
              "artifact byte length is outside the portable contract");
    EXPECT_EQ(hc::EngineEffect::create("bad id", good, hc::RequestAuthScope{}).error().message(),
              "effect_id is not a safe opaque identifier");

    // Only rate and channels are given, yet the expected text includes the pcm_i16_le encoding, so
    // the writer has to supply it. The target equals the default of target_json, which makes the
    // texts comparable.
    const auto built = hc::EngineEffect::create("mic-1", good, hc::StartMicrophone{{48000, 1}});
    ASSERT_TRUE(built);
    EXPECT_EQ(hc::canonical_effect_json(*built).value(), effect_json(kMicKind));
}

// Writes each kind, reads the text back and compares whole effects, so a field lost on either side
// is noticed.
TEST(HostContractWrite, EveryEffectKindReadsBackEqual) {
    const hc::SessionTarget target{"s-1", 3};
    // Nothing ties this list to the kind type: a new kind is covered only once it has a row here.
    // The upload uses the largest permitted length, to show that it survives as a number beyond 32
    // bits.
    const std::vector<hc::EngineEffectKind> kinds = {
        hc::StartMicrophone{{16000, 2}},
        hc::StartSystemAudio{{48000, 1}},
        hc::PersistArtifact{"art-1", 12, kDigest},
        hc::RequestAuthScope{},
        hc::SubmitUpload{"art-2", 8589934592ULL, kDigest},
        hc::StopCapture{{"mic-1", "sys-1"}},
    };
    for (const auto& kind : kinds) {
        const auto effect = hc::EngineEffect::create("e-1", target, kind).value();
        const auto text = hc::canonical_effect_json(effect).value();
        const auto back = hc::read_engine_effect(text);
        ASSERT_TRUE(back) << text << ": " << back.error().message;
        EXPECT_EQ(*back, effect) << text;
    }
    // A round trip would still pass if writer and reader agreed on a wrong name or order, so one
    // effect is also compared with literal text. The two adjacent literals join into one string.
    EXPECT_EQ(
        hc::canonical_effect_json(hc::EngineEffect::create("e-1", target, hc::StopCapture{{"a"}}).value()).value(),
        R"({"protocol_version":1,"effect_id":"e-1","target":{"session_id":"s-1","generation":3},)"
        R"("kind":{"type":"stop_capture","admitted_start_effect_ids":["a"]}})");
}

// This reader is more lenient at the top level, where the unknown key is ignored, than inside the
// session, where one is refused.
TEST(HostContractRead, LifecycleCommands) {
    // The reader takes a parsed JSON value rather than text. The parse throws on malformed input,
    // so the cases below must be valid JSON and can fail only on content.
    const auto read = [](std::string_view text) { return hc::read_lifecycle_command(nlohmann::json::parse(text)); };
    // The spaces around the id are deliberate: the first command expects them to be trimmed, and
    // rows that reuse this fragment rely on it being accepted.
    const std::string session = R"("session":{"session_id":" s-1 ","generation":2})";
    // The meeting id is trimmed like the session id, and a time before zero is accepted.
    const auto ok = read(R"({"command_id":"c1","meeting_id":" m1 ",)" + session +
                         R"(,"occurred_at_ms":-5,"kind":"stop","later":{"x":1}})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, (hc::LifecycleCommand{"c1", "m1", {"s-1", 2}, -5, hc::LifecycleKind::Stop}));

    // Unlike the other two ids, a command id is never trimmed: a leading space is an error. Its
    // length limit is 256 bytes, so 257 one-byte characters are the shortest refusal.
    const std::vector<Case> cases = {
        {"command id with edge space",
         R"({"command_id":" c1","meeting_id":"m",)" + session + R"(,"occurred_at_ms":0,"kind":"start"})",
         "command_id must not contain controls or edge whitespace"},
        {"command id too long",
         R"({"command_id":")" + std::string(257, 'c') + R"(","meeting_id":"m",)" + session +
             R"(,"occurred_at_ms":0,"kind":"start"})",
         "command_id must be at most 256 bytes"},
        {"generation 0",
         R"({"command_id":"c","meeting_id":"m","session":{"session_id":"s","generation":0},"occurred_at_ms":0,"kind":"start"})",
         "session generation must be positive"},
        {"extra key in the session",
         R"({"command_id":"c","meeting_id":"m","session":{"session_id":"s","generation":1,"x":1},"occurred_at_ms":0,"kind":"start"})",
         "unknown field `x`"},
        {"unknown kind", R"({"command_id":"c","meeting_id":"m",)" + session + R"(,"occurred_at_ms":0,"kind":"halt"})",
         "unknown variant `halt`"},
    };
    for (const auto& c : cases) expect_case(c, read(c.text));
}
