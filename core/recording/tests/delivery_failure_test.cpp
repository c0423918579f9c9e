// Delivery-failure codes: what parses and how it is classified, the bare
// words, the encoding, and failures built from record-stream client errors.

#include "delivery_failure.hpp"

#include <gtest/gtest.h>

namespace norvalis::recording {
namespace delivery_failure_cases {

using network::record_stream::RecordStreamError;
using network::record_stream::RecordStreamErrorKind;
using Stage = FailureStage;
using Kind = FailureKind;

// What a table row expects of a parsed code. Two fields of DeliveryFailure are left out because
// they follow from these: retryable is the opposite of permanent, and has_status means a status
// other than 0.
struct Parsed {
    bool permanent;
    Stage stage;
    Kind kind;
    std::uint16_t status;
    std::uint32_t attempt;
};

// A code has six parts: version, permanence letter, stage, kind, status and attempt. The letter p
// is a request, not a promise: the parser keeps it only for certain stages, kinds and statuses,
// and otherwise reads the failure as transient. The letters t and x both read as transient.
TEST(DeliveryFailureCodes, ParseTable) {
    // Status is 0 for none or 100 to 599, and may carry one plus sign; attempt goes up to 9999 and
    // may not. 65945 is 65536 + 409, so it would pass as 409 if the number were cut to 16 bits
    // before the range check. Extra parts, spaces and capitals are refused.
    const std::vector<std::pair<std::string, std::optional<Parsed>>> cases = {
        {"v1:p:create:http:409:2", Parsed{true, Stage::Create, Kind::Http, 409, 2}},
        {"v1:p:upload:timeout:0:0", Parsed{true, Stage::Upload, Kind::Timeout, 0, 0}},
        {"v1:p:resume:http:404:0", Parsed{true, Stage::Resume, Kind::Http, 404, 0}},
        {"v1:p:recovery:internal:0:0", Parsed{true, Stage::Recovery, Kind::Internal, 0, 0}},
        {"v1:p:audio:ack:0:0", Parsed{true, Stage::Audio, Kind::Ack, 0, 0}},
        {"v1:p:finalize:protocol:409:1", Parsed{true, Stage::Finalize, Kind::Protocol, 409, 1}},
        // A "p" that the rule does not keep reads as transient.
        {"v1:p:create:http:500:2", Parsed{false, Stage::Create, Kind::Http, 500, 2}},
        {"v1:p:resume:timeout:0:0", Parsed{false, Stage::Resume, Kind::Timeout, 0, 0}},
        {"v1:p:resume:http:410:0", Parsed{false, Stage::Resume, Kind::Http, 410, 0}},
        {"v1:p:audio:http:409:0", Parsed{false, Stage::Audio, Kind::Http, 409, 0}},
        {"v1:p:recovery:decrypt:0:0", Parsed{false, Stage::Recovery, Kind::Decrypt, 0, 0}},
        {"v1:t:create:http:409:2", Parsed{false, Stage::Create, Kind::Http, 409, 2}},
        {"v1:x:create:http:409:2", Parsed{false, Stage::Create, Kind::Http, 409, 2}},
        {"v1:x:audio:ack:0:0", Parsed{false, Stage::Audio, Kind::Ack, 0, 0}},
        {"v1:p:create:http:+409:2", Parsed{true, Stage::Create, Kind::Http, 409, 2}},
        {"v1:t:finalize:database-too-new:100:9999", Parsed{false, Stage::Finalize, Kind::DatabaseTooNew, 100, 9999}},
        {"v1:t:create:http:599:0", Parsed{false, Stage::Create, Kind::Http, 599, 0}},
        {"v1:p:create:http:99:2", std::nullopt},
        {"v1:p:create:http:600:2", std::nullopt},
        {"v1:p:create:http:-1:2", std::nullopt},
        {"v1:p:create:http:+:2", std::nullopt},
        {"v1:p:create:http:++409:2", std::nullopt},
        {"v1:p:create:http::2", std::nullopt},
        {"v1:p:create:http:65945:2", std::nullopt},
        {"v1:p:create:http:409:10000", std::nullopt},
        {"v1:p:create:http:409:+2", std::nullopt},
        {"v1:p:create:http:409:", std::nullopt},
        {"v1:p:create:http:409:2:7", std::nullopt},
        {"v1:p:create:http:409", std::nullopt},
        {"v1:q:create:http:409:2", std::nullopt},
        {"v1:p:start:http:409:2", std::nullopt},
        {"v1:p:create:HTTP:409:2", std::nullopt},
        {"v2:p:create:http:409:2", std::nullopt},
        {" v1:p:create:http:409:2", std::nullopt},
        {"v1:p:create:http:409:2 ", std::nullopt},
        {"v1", std::nullopt},
        {"", std::nullopt},
        {"finalization_attempt_3", std::nullopt},
        {"Corrupt_audio", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = parse_delivery_failure_code(text);
        // Fatal, because the comparisons after it dereference both sides. Rows that expect no
        // result end at the next line.
        ASSERT_EQ(parsed.has_value(), expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->permanent, expected->permanent);
        EXPECT_EQ(parsed->retryable, !expected->permanent);
        EXPECT_EQ(parsed->stage, expected->stage);
        EXPECT_EQ(parsed->kind, expected->kind);
        EXPECT_EQ(parsed->status, expected->status);
        EXPECT_EQ(parsed->has_status, expected->status != 0);
        EXPECT_EQ(parsed->attempt, expected->attempt);
    }
}

// Words without the version prefix stand for complete failures. They bring their own permanence
// and do not go through the rule for the letter p: processing_failed is permanent with the kind
// Response at Finalize, and finalization_retry_exhausted brings attempt 4.
TEST(DeliveryFailureCodes, EveryBareWordStandsForItsFailure) {
    const std::vector<std::pair<std::string, Parsed>> words = {
        {"terminal_stream_failure", {false, Stage::Finalize, Kind::Unknown, 0, 0}},
        {"finalization_retry_exhausted", {false, Stage::Finalize, Kind::Unknown, 0, 4}},
        {"missing_durable_audio", {true, Stage::Recovery, Kind::Missing, 0, 0}},
        {"audio_retention_expiring", {true, Stage::Recovery, Kind::Missing, 0, 0}},
        {"audio_retention_expired", {true, Stage::Recovery, Kind::Missing, 0, 0}},
        {"audio_key_missing", {false, Stage::Recovery, Kind::KeyMissing, 0, 0}},
        {"audio_decryption_failed", {false, Stage::Recovery, Kind::Decrypt, 0, 0}},
        {"journal_unavailable", {false, Stage::Recovery, Kind::Internal, 0, 0}},
        {"corrupt_audio", {true, Stage::Recovery, Kind::Corrupt, 0, 0}},
        {"unsafe_audio", {true, Stage::Recovery, Kind::Unsafe, 0, 0}},
        {"invalid_receipt", {true, Stage::Receipt, Kind::Receipt, 0, 0}},
        {"invalid_acknowledgment_cursor", {true, Stage::Audio, Kind::Ack, 0, 0}},
        {"processing_partial", {true, Stage::Finalize, Kind::Response, 0, 0}},
        {"processing_failed", {true, Stage::Finalize, Kind::Response, 0, 0}},
        {"processing_session_missing", {true, Stage::Finalize, Kind::Http, 404, 0}},
        {"processing_protocol_violation", {true, Stage::Finalize, Kind::Protocol, 0, 0}},
    };
    for (const auto& [word, expected] : words) {
        SCOPED_TRACE(word);
        const auto parsed = parse_delivery_failure_code(word);
        ASSERT_TRUE(parsed);
        // The fields are given by position: has_status, status, attempt, retryable, stage, kind,
        // permanent. Reordering the members of DeliveryFailure could still compile here, as
        // neighbours convert into each other.
        EXPECT_EQ(*parsed, (DeliveryFailure{expected.status != 0, expected.status, expected.attempt,
                                            !expected.permanent, expected.stage, expected.kind, expected.permanent}));
        // The whole word has to match; one more character and it is no code at all.
        EXPECT_FALSE(parse_delivery_failure_code(word + "_"));
    }
}

// The round trip holds for failures whose permanence the parser keeps. An ack failure keeps its p;
// the transient ones below have nothing to lose.
TEST(DeliveryFailureCodes, EncodingParsesBackEqual) {
    DeliveryFailure failure;
    failure.stage = Stage::Audio;
    failure.kind = Kind::Ack;
    failure.permanent = true;
    // Set by hand to agree with permanent, because the comparison after parsing covers both
    // fields.
    failure.retryable = false;
    // The letter comes from the second argument. Status and attempt were not set and are written
    // as 0.
    const std::string code = encode_delivery_failure_code(failure, true);
    EXPECT_EQ(code, "v1:p:audio:ack:0:0");
    EXPECT_EQ(parse_delivery_failure_code(code), failure);

    const DeliveryFailure http{true, 503, 17, true, Stage::Finalize, Kind::Http, false};
    EXPECT_EQ(encode_delivery_failure_code(http, false), "v1:t:finalize:http:503:17");
    EXPECT_EQ(parse_delivery_failure_code(encode_delivery_failure_code(http, false)), http);

    // Walks all stages with a transient timeout, so a stage whose name were missing or the same as
    // another's would not read back equal.
    for (std::uint8_t i = 0; i < kFailureStages; ++i) {
        const DeliveryFailure at_stage{false, 0, 0, true, static_cast<Stage>(i), Kind::Timeout, false};
        EXPECT_EQ(parse_delivery_failure_code(encode_delivery_failure_code(at_stage, false)), at_stage);
    }
    // The same for the kinds, with attempt 1 so that this number is carried through as well.
    for (std::uint8_t i = 0; i < kFailureKinds; ++i) {
        const DeliveryFailure of_kind{false, 0, 1, true, Stage::Create, static_cast<Kind>(i), false};
        EXPECT_EQ(parse_delivery_failure_code(encode_delivery_failure_code(of_kind, false)), of_kind);
    }
    EXPECT_EQ(delivery_failure_stage_name(6), "recovery");
    // 6 is the last stage with a name. An index past the names gives an empty text, as does 22 for
    // the kinds.
    EXPECT_EQ(delivery_failure_stage_name(7), "");
    EXPECT_EQ(delivery_error_kind_name(15), "database-too-new");
    EXPECT_EQ(delivery_error_kind_name(22), "");
}

// The same transient code is read three times. It turns permanent when the stream is blocked and
// its upload recovery has been attempted; the two later checks take away one condition each and
// get the transient reading back.
TEST(DeliveryFailureCodes, BlockedUploadRecoveryMakesItPermanent) {
    store::recording_stream::RecordingStreamState record;
    record.delivery_phase = store::recording_stream::DeliveryPhase::Blocked;
    record.upload_recovery_attempted = true;
    const auto forced = classify_delivery_failure(record, "v1:t:audio:timeout:0:0");
    ASSERT_TRUE(forced);
    EXPECT_TRUE(forced->permanent);
    // The override flips both flags, so they keep contradicting each other as they do after a
    // plain parse.
    EXPECT_FALSE(forced->retryable);

    record.delivery_phase = store::recording_stream::DeliveryPhase::Finalizing;
    EXPECT_FALSE(classify_delivery_failure(record, "v1:t:audio:timeout:0:0")->permanent);
    record.delivery_phase = store::recording_stream::DeliveryPhase::Blocked;
    record.upload_recovery_attempted = false;
    EXPECT_FALSE(classify_delivery_failure(record, "v1:t:audio:timeout:0:0")->permanent);
    EXPECT_FALSE(classify_delivery_failure(record, "not a code"));
}

// The table is ordered by error code, one row per kind. A new kind in the client fails the size
// check until it gets a row, and a row in the wrong place fails the check of its position.
TEST(DeliveryFailureCodes, FromClientErrorsByPosition) {
    struct Case {
        RecordStreamError error;
        Kind kind;
        std::uint16_t status;
    };
    const auto of = [](RecordStreamErrorKind k) { return RecordStreamError::of(k); };
    // Statuses come from the error where it carries one, 502 or 429 here, and from the kind where
    // it doesn't: SessionNotFound is 404, ReplayExpired 410, Conflict 409. UploadRefused is filed
    // as http although it has no status.
    const std::vector<Case> cases = {
        {RecordStreamError::invalid_request("meeting_id"), Kind::Request, 0},
        {of(RecordStreamErrorKind::InvalidCredential), Kind::Credential, 0},
        {of(RecordStreamErrorKind::AuthorizationChanged), Kind::Authority, 0},
        {of(RecordStreamErrorKind::BufferFull), Kind::Buffer, 0},
        {of(RecordStreamErrorKind::SessionClosed), Kind::Closed, 0},
        {of(RecordStreamErrorKind::Offline), Kind::Offline, 0},
        {of(RecordStreamErrorKind::Timeout), Kind::Timeout, 0},
        {of(RecordStreamErrorKind::Tls), Kind::Tls, 0},
        {RecordStreamError::http_status(502), Kind::Http, 502},
        {RecordStreamError::forbidden(2), Kind::Http, 403},
        {RecordStreamError::retryable(429, 30), Kind::Http, 429},
        {of(RecordStreamErrorKind::SessionNotFound), Kind::Http, 404},
        {of(RecordStreamErrorKind::ReplayNotAdmitted), Kind::Http, 404},
        {of(RecordStreamErrorKind::UploadRefused), Kind::Http, 0},
        {of(RecordStreamErrorKind::ReplayExpired), Kind::Http, 410},
        {of(RecordStreamErrorKind::NotInProgress), Kind::Protocol, 409},
        {of(RecordStreamErrorKind::Conflict), Kind::Protocol, 409},
        {of(RecordStreamErrorKind::InvalidResponse), Kind::Response, 0},
        {of(RecordStreamErrorKind::ProtocolViolation), Kind::Protocol, 0},
        {of(RecordStreamErrorKind::Cancelled), Kind::Cancelled, 0},
        {of(RecordStreamErrorKind::Internal), Kind::Internal, 0},
    };
    ASSERT_EQ(cases.size(), network::record_stream::kRecordStreamErrorKinds);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        ASSERT_EQ(c.error.code(), i);
        EXPECT_EQ(delivery_error_kind_of(c.error), c.kind);
        // Stage, attempt and permanence are taken as given. A timeout at Finalize stays permanent
        // in this struct, although the parser would read its code back as transient.
        const auto failure = delivery_failure_from_error(Stage::Finalize, c.error, 3, true);
        EXPECT_EQ(failure, (DeliveryFailure{c.status != 0, c.status, 3, false, Stage::Finalize, c.kind, true}));
    }
}

// The second number matters for step 9, where it chooses among four stages. Steps without a stage
// of their own fall back to Create, as 255 with 2 shows.
TEST(DeliveryFailureCodes, StageOfAFailedStep) {
    const std::vector<std::tuple<std::uint8_t, std::uint8_t, Stage>> cases = {
        {9, 0, Stage::Upload},    {9, 1, Stage::Receipt},  {9, 2, Stage::Recovery}, {9, 3, Stage::Create},
        {11, 0, Stage::Finalize}, {15, 0, Stage::Resume},  {16, 0, Stage::Audio},   {0, 0, Stage::Create},
        {10, 0, Stage::Create},   {255, 2, Stage::Create},
    };
    for (const auto& [step, sub, stage] : cases) {
        // The casts are for the message: a byte would be printed as a character.
        EXPECT_EQ(failed_step_stage(step, sub), stage) << int(step) << "/" << int(sub);
    }
}

}  // namespace delivery_failure_cases
}  // namespace norvalis::recording
