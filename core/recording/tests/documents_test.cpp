/*
 * Pins two small conversions: the JSON text of a cache source, and the HTTP status that goes with
 * a record-stream error, if it has one.
 */
#include "documents.hpp"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace {

using norvalis::network::record_stream::RecordStreamError;
using norvalis::recording::home_cache::HomeCacheSource;
using Kind = norvalis::network::record_stream::RecordStreamErrorKind;

TEST(HomeCacheSource, JsonTexts) {
    // The raw string includes the quotation marks, so the expected text is a complete JSON string
    // value of ten characters, not the bare word.
    EXPECT_EQ(norvalis::recording::home_cache::to_json(HomeCacheSource::Meetings), R"("meetings")");
    EXPECT_EQ(norvalis::recording::home_cache::to_json(HomeCacheSource::PrivateNotes), R"("private-notes")");
}

TEST(StreamErrorStatus, ByKind) {
    struct Case {
        RecordStreamError error;
        std::optional<std::uint16_t> status;
    };
    // A status comes either from the number the error was built with, as in retryable(503, 30)
    // giving 503, or from its kind, as in Conflict giving 409. The 2 passed to forbidden does not
    // show: the result is 403. Kinds such as Timeout or Tls yield an empty optional, not zero.
    const Case cases[] = {
        {RecordStreamError::invalid_request("meeting_id"), std::nullopt},
        {RecordStreamError::of(Kind::InvalidCredential), std::nullopt},
        {RecordStreamError::of(Kind::AuthorizationChanged), std::nullopt},
        {RecordStreamError::of(Kind::BufferFull), std::nullopt},
        {RecordStreamError::of(Kind::SessionClosed), std::nullopt},
        {RecordStreamError::of(Kind::Offline), std::nullopt},
        {RecordStreamError::of(Kind::Timeout), std::nullopt},
        {RecordStreamError::of(Kind::Tls), std::nullopt},
        {RecordStreamError::http_status(400), 400},
        {RecordStreamError::forbidden(2), 403},
        {RecordStreamError::retryable(503, 30), 503},
        {RecordStreamError::retryable(429, 0), 429},
        {RecordStreamError::of(Kind::SessionNotFound), 404},  // 404 "stream_session_not_found"
        {RecordStreamError::of(Kind::ReplayNotAdmitted), 404},
        {RecordStreamError::of(Kind::UploadRefused), std::nullopt},
        {RecordStreamError::of(Kind::ReplayExpired), 410},
        {RecordStreamError::of(Kind::NotInProgress), 409},
        {RecordStreamError::of(Kind::Conflict), 409},
        {RecordStreamError::of(Kind::InvalidResponse), std::nullopt},
        {RecordStreamError::of(Kind::ProtocolViolation), std::nullopt},
        {RecordStreamError::of(Kind::Cancelled), std::nullopt},
        {RecordStreamError::of(Kind::Internal), std::nullopt},
    };
    for (const auto& c : cases) {
        // The kind is printed as a number to tell the rows apart, since a failed expectation does
        // not stop the loop.
        EXPECT_EQ(norvalis::recording::stream_error_status(c.error), c.status) << "kind " << int(c.error.code());
    }
}

}  // namespace
