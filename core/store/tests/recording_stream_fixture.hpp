#pragma once

// Recording rows at the usual steps of a recording, and a store to keep them in.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/store/memory_store.hpp"
#include "norvalis/store/recording_stream.hpp"
#include "store_open_fixture.hpp"

namespace norvalis::store::recording_stream::test {

using store::CoreStore;
using store::StoreError;
using store::StoreErrorKind;

inline const std::string kFingerprint = "v1:" + std::string(64, 'a');
inline const std::string kOtherFingerprint = "v1:" + std::string(64, 'b');

// Capturing, waiting for sign-in, nothing bound yet.
inline RecordingStreamState capturing(const std::string& id = "rec-1", std::uint64_t updated_at_ms = 1000) {
    RecordingStreamState s;
    s.recording_id = id;
    s.recording_epoch = id + "-ep-1";
    s.journal_name = id + ".mstr";
    s.recording_started_at = "2026-03-01T10:00:00.000Z";
    s.create_idempotency_key = id + "-create-1";
    s.title = "Weekly sync";
    s.device_platform = "macos";
    s.updated_at_ms = updated_at_ms;
    return s;
}

// Bound to meeting "m-1" and session `session`, streaming, with acknowledged audio.
inline RecordingStreamState streaming(const std::string& id = "rec-1", const std::string& session = "s-1") {
    RecordingStreamState s = capturing(id);
    s.delivery_phase = DeliveryPhase::Streaming;
    s.meeting_id = "m-1";
    s.stream_session_id = session;
    s.stream_created_at = "2026-03-01T10:00:01.000Z";
    s.hosted_account_id = "acct-1";
    s.hosted_scope_fingerprint = kFingerprint;
    s.hosted_account_generation = 1;
    s.microphone = {10, 4800};
    s.system = {9, 4320};
    s.journal_durable_bytes = 500;
    s.updated_at_ms = 2000;
    return s;
}

inline RecordingStreamState stopped(RecordingStreamState s) {
    s.capture_phase = CapturePhase::Stopped;
    s.recording_ended_at = "2026-03-01T11:00:00.000Z";
    return s;
}

// Delivered through the end call, its end answer kept as the receipt.
inline RecordingStreamState delivered(const std::string& id, std::uint64_t updated_at_ms) {
    RecordingStreamState s = stopped(streaming(id, id + "-session"));
    s.delivery_phase = DeliveryPhase::Delivered;
    s.stream_end_called_at = "2026-03-01T11:00:02.000Z";
    s.terminal_receipt_json = R"({"schema_version":2,"session_id":")" + id + R"(-session"})";
    s.updated_at_ms = updated_at_ms;
    return s;
}

inline CoreStore memory_store() {
    auto store = sqlcipher::open_volatile_store("/nowhere/core.sqlite", false, false);
    EXPECT_TRUE(store) << store.error();
    return std::move(*store);
}

// The reason of an InvalidRecordingStreamState, the kind name otherwise, "" on success.
template <class T>
std::string outcome(const std::expected<T, StoreError>& result) {
    if (result) return "";
    if (result.error().is(StoreErrorKind::InvalidRecordingStreamState)) return result.error().reason();
    return std::string(result.error().name());
}

inline bool is_no_row(const StoreError& error) {
    return error.sql_error() != nullptr && error.sql_error()->kind == store::SqlError::Kind::NoRows;
}

inline std::string policy_enabled_column(const CoreStore& store) {
    return store::open_test::scalar(store.db(), "SELECT enabled FROM core_sqlcipher_policy");
}

}  // namespace norvalis::store::recording_stream::test
