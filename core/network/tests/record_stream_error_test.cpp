/*
 * Pins down what callers and metrics can read from a `RecordStreamError`: the numeric code, the
 * metrics class and the recorded status of each kind, and which details a kind carries. The last
 * test fixes the form of a safe identifier. The tests are plain tables and direct comparisons,
 * with no session or network behind them.
 */
#include "norvalis/network/record_stream_error.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using norvalis::network::record_stream::RecordStreamError;
using Kind = norvalis::network::record_stream::RecordStreamErrorKind;

TEST(RecordStreamError, KindsInOrderWithTheirClassAndStatus) {
    struct Case {
        RecordStreamError error;
        // Written out in each row and not derived from its position, so a reordered enumeration
        // fails even if the table is reordered with it.
        std::uint8_t code;
        const char* metrics_class;
        std::optional<std::uint16_t> status;
    };
    // Only some statuses come from the argument: `http_status(418)` records 418 and
    // `retryable(503, 30)` records 503, but the 4 in `forbidden(4)` is a reason and the recorded
    // status is the fixed 403.
    const Case cases[] = {
        {RecordStreamError::invalid_request("frame_size"), 0, "invalid-request", std::nullopt},
        {RecordStreamError::of(Kind::InvalidCredential), 1, "invalid-credential", std::nullopt},
        {RecordStreamError::of(Kind::AuthorizationChanged), 2, "authorization-changed", std::nullopt},
        {RecordStreamError::of(Kind::BufferFull), 3, "buffer-full", std::nullopt},
        {RecordStreamError::of(Kind::SessionClosed), 4, "session-closed", std::nullopt},
        {RecordStreamError::of(Kind::Offline), 5, "offline", std::nullopt},
        {RecordStreamError::of(Kind::Timeout), 6, "timeout", std::nullopt},
        {RecordStreamError::of(Kind::Tls), 7, "tls", std::nullopt},
        {RecordStreamError::http_status(418), 8, "http-rejected", 418},
        {RecordStreamError::forbidden(4), 9, "http-rejected", 403},
        {RecordStreamError::retryable(503, 30), 10, "http-rejected", 503},
        {RecordStreamError::of(Kind::SessionNotFound), 11, "http-rejected", 404},
        {RecordStreamError::of(Kind::ReplayNotAdmitted), 12, "http-rejected", 404},
        {RecordStreamError::of(Kind::UploadRefused), 13, "http-rejected", std::nullopt},
        {RecordStreamError::of(Kind::ReplayExpired), 14, "http-rejected", 410},
        {RecordStreamError::of(Kind::NotInProgress), 15, "protocol-violation", 409},
        {RecordStreamError::of(Kind::Conflict), 16, "protocol-violation", 409},
        {RecordStreamError::of(Kind::InvalidResponse), 17, "invalid-response", std::nullopt},
        {RecordStreamError::of(Kind::ProtocolViolation), 18, "protocol-violation", std::nullopt},
        {RecordStreamError::of(Kind::Cancelled), 19, "cancelled", std::nullopt},
        {RecordStreamError::of(Kind::Internal), 20, "internal", std::nullopt},
    };
    // A new kind without a row stops the build. It compares counts only; the codes in the rows
    // show which kinds are covered.
    static_assert(std::size(cases) == norvalis::network::record_stream::kRecordStreamErrorKinds);
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        // The cast matters for the message: a `std::uint8_t` would be streamed as a character.
        EXPECT_EQ(c.error.metrics_class(), c.metrics_class) << int(c.code);
        EXPECT_EQ(c.error.recorded_status(), c.status) << int(c.code);
    }
}

TEST(RecordStreamError, CarriedDetailOnlyOnItsKinds) {
    const auto invalid = RecordStreamError::invalid_request("idempotency_key");
    EXPECT_EQ(invalid.field(), "idempotency_key");
    EXPECT_EQ(invalid.carried_status(), std::nullopt);

    const auto retryable = RecordStreamError::retryable(429, 120);
    EXPECT_EQ(retryable.carried_status(), 429);
    EXPECT_EQ(retryable.retry_after_seconds(), 120u);
    EXPECT_EQ(retryable.forbidden_reason(), std::nullopt);
    // A kind without a field gives an empty string, whereas the other details are absent as
    // `nullopt`.
    EXPECT_EQ(retryable.field(), "");

    const auto forbidden = RecordStreamError::forbidden(2);
    EXPECT_EQ(forbidden.forbidden_reason(), 2);
    EXPECT_EQ(forbidden.carried_status(), std::nullopt);  // 403 is recorded, not carried
    EXPECT_EQ(forbidden.retry_after_seconds(), std::nullopt);

    EXPECT_EQ(RecordStreamError::http_status(500).retry_after_seconds(), std::nullopt);
    EXPECT_NE(RecordStreamError::http_status(500), RecordStreamError::http_status(501));
    // Kind and detail both count: the same status 500 under another kind is a different error,
    // even with a zero delay.
    EXPECT_NE(RecordStreamError::http_status(500), RecordStreamError::retryable(500, 0));
    EXPECT_EQ(RecordStreamError::of(Kind::Timeout), RecordStreamError::of(Kind::Timeout));
}

TEST(SafeIdentifier, Form) {
    struct Case {
        std::string text;
        bool safe;
    };
    // 256 characters pass and 257 do not. The marks `-`, `.` and `_` are fine inside but refused
    // in first place, where a letter or digit must stand. Space, slash, tilde and non-ASCII
    // letters are refused, as is the empty string.
    const Case cases[] = {
        {"m-1", true},
        {"A", true},
        {"0abc.def:ghi@jkl_mno-p", true},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"", false},
        {"-m", false},
        {".m", false},
        {"_m", false},
        {"m 1", false},
        {"m/1", false},
        {"m~1", false},
        {"mé", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(norvalis::network::record_stream::is_safe_identifier(c.text), c.safe) << c.text;
}

}  // namespace
