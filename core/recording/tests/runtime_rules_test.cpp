// The runtime's small rules: public recording ids, derived permanent codes
// and the class words and C statuses of runtime errors.

#include "runtime_rules.hpp"

#include <gtest/gtest.h>

#include "runtime_error.hpp"

namespace {

using norvalis::store::recording_stream::RecordingStreamState;

TEST(RuntimeRules, PublicRecordingId) {
    EXPECT_EQ(norvalis::recording::public_recording_id("rec-1"),
              "recording-60b1b6ae7a6b344a4d3d2fb76ff4251bd33ab39c8031d1dc277b689398bc0e22");
}

TEST(RuntimeRules, DerivedPermanentFailureCodes) {
    struct Case {
        std::optional<std::string> current;
        const char* derived;
    };
    const std::vector<Case> cases = {
        {"v1:p:upload:http:403:1", "v1:p:upload:internal:0:1"},
        {"v1:t:audio:timeout:0:3", "v1:p:recovery:internal:0:3"},
        {"v1:t:upload:offline:0:7", "v1:p:upload:internal:0:7"},
        {std::nullopt, "v1:p:recovery:internal:0:0"},
        {"not a code", "v1:p:recovery:internal:0:0"},
    };
    for (const auto& c : cases) {
        RecordingStreamState state;
        state.recovery_failure = c.current;
        EXPECT_EQ(norvalis::recording::derive_permanent_failure_code(state), c.derived) << c.current.value_or("none");
    }
}

}  // namespace

namespace {

using norvalis::recording::RuntimeError;

// The C interface tells callers apart by these statuses: a busy store must
// read as "try again" (7), not as a failure (4).
TEST(RuntimeErrors, ClassWordsAndStatuses) {
    struct Case {
        RuntimeError error;
        const char* word;
        std::int32_t status;
    };
    using norvalis::network::record_stream::RecordStreamError;
    using norvalis::network::record_stream::RecordStreamErrorKind;
    using norvalis::store::StoreError;
    const std::vector<Case> cases = {
        {RuntimeError::store(StoreError::sql(5, "database is locked")), "store", 7},
        {RuntimeError::store(StoreError::sql(1, "no such table")), "store", 4},
        {RuntimeError::journal(norvalis::recording::journal::JournalError::corrupt()), "journal", 4},
        {RuntimeError::audio_encode(1), "audio", 4},
        {RuntimeError::stream(RecordStreamError::of(RecordStreamErrorKind::Offline)), "stream", 5},
        {RuntimeError::audio_decode(), "audio_decode", 4},
        {RuntimeError::not_active(), "state", 3},
        {RuntimeError::duplicate(), "duplicate", 3},
        {RuntimeError::unavailable(), "worker", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(c.error.class_name(), c.word);
        EXPECT_EQ(c.error.c_status(), c.status);
    }
    EXPECT_EQ(RuntimeError::audio_encode(3).encoder_code(), 3);
    EXPECT_EQ(RuntimeError::not_active().to_string(), "state");
}

}  // namespace
