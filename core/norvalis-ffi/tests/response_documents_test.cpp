/*
 * Compares the JSON writers' output with complete literal documents, so a change in member order,
 * spacing, escaping or null handling fails a test. One sparse and one fully filled delivery record
 * are written alone, in a list and as a snapshot, and a record with damaged text must yield no
 * document at all. The second test does the same for connection metrics, once nearly empty and
 * once filled, and for the small fixed answers. Readers of these documents depend on the member
 * names, so an expected text should change only together with them.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "response_documents.hpp"

namespace {

namespace rs = norvalis::recording_stream;
using norvalis::ffi::write_connection_metrics;
using norvalis::ffi::write_recording_snapshot;
using norvalis::ffi::write_recording_stream_state;
using norvalis::ffi::write_recording_stream_states;

// Leaves the phases and the optional members at their defaults. The expected text therefore also
// pins those defaults: "capturing", "waiting_for_auth", a cleanup flag of false, and null for
// whatever is unset.
rs::RecordingStreamState capturing_record() {
    rs::RecordingStreamState state;
    state.recording_id = "rec-1";
    state.recording_epoch = "epoch-1";
    state.journal_name = "rec-1.mfrm";
    state.recording_started_at = "2026-12-14T10:00:00.000Z";
    state.create_idempotency_key = "idem-1";
    state.microphone = {3, 48000};
    state.system = {2, 24000};
    state.journal_durable_bytes = 4096;
    state.updated_at_ms = 1700000000000;
    return state;
}

// Holds the members without the outer braces, so that the same text can be wrapped as a single
// record, placed in a list, or extended with completed_meeting_id for a snapshot. Unset members
// appear as null and are not left out.
const std::string kCapturingMembers =
    R"("recording_id":"rec-1","recording_epoch":"epoch-1","journal_name":"rec-1.mfrm","capture_phase":"capturing",)"
    R"("delivery_phase":"waiting_for_auth","recording_started_at":"2026-12-14T10:00:00.000Z","recording_ended_at":null,)"
    R"("create_idempotency_key":"idem-1","meeting_id":null,"stream_session_id":null,"stream_created_at":null,)"
    R"("stream_end_called_at":null,"hosted_scope_fingerprint":null,"hosted_account_generation":null,"title":null,)"
    R"("device_platform":null,"microphone":{"next_sequence":3,"sample_cursor":48000},)"
    R"("system":{"next_sequence":2,"sample_cursor":24000},"journal_durable_bytes":4096,"journal_cleanup_pending":false,)"
    R"("recovery_failure":null,"terminal_receipt_json":null,"updated_at_ms":1700000000000)";

// Fills the optional members that the document carries, so each is seen once as null and once with
// a value.
TEST(ResponseDocuments, WriteDeliveryRecordsWithEveryMemberInOrder) {
    auto delivered = capturing_record();
    delivered.capture_phase = rs::CapturePhase::Stopped;
    delivered.delivery_phase = rs::DeliveryPhase::Delivered;
    delivered.recording_ended_at = "2026-12-14T11:00:00.000Z";
    delivered.meeting_id = "m-1";
    delivered.stream_session_id = "s-1";
    delivered.stream_created_at = "2026-12-14T10:00:01.000Z";
    delivered.stream_end_called_at = "2026-12-14T11:00:01.000Z";
    delivered.hosted_scope_fingerprint = "v1:ab";
    // The largest 64-bit unsigned value, 2^64 - 1. A writer that went through a signed integer or
    // a double would print a different number.
    delivered.hosted_account_generation = 18446744073709551615u;
    // Covers three kinds of character: é must come out as itself, while the quotes and the newline
    // must come out as backslash escapes. The expected text is a raw literal, so its backslashes
    // are real characters of the output.
    delivered.title = "Caf\u00e9 \"weekly\"\n";
    delivered.device_platform = "macos";
    // These two members are set although the document has no place for them. If the writer began
    // to emit either, the comparison would fail.
    delivered.hosted_account_id = "not written";
    delivered.calendar_event_id = "not written";
    delivered.journal_cleanup_pending = true;
    delivered.recovery_failure = "processing_partial";
    // The receipt is JSON kept as text. It must be written as a string with its quotes escaped,
    // not nested as an object.
    delivered.terminal_receipt_json = R"({"meetingId":"m-1"})";
    const std::string delivered_members =
        R"("recording_id":"rec-1","recording_epoch":"epoch-1","journal_name":"rec-1.mfrm","capture_phase":"stopped",)"
        R"("delivery_phase":"delivered","recording_started_at":"2026-12-14T10:00:00.000Z",)"
        R"("recording_ended_at":"2026-12-14T11:00:00.000Z","create_idempotency_key":"idem-1","meeting_id":"m-1",)"
        R"("stream_session_id":"s-1","stream_created_at":"2026-12-14T10:00:01.000Z",)"
        R"("stream_end_called_at":"2026-12-14T11:00:01.000Z","hosted_scope_fingerprint":"v1:ab",)"
        R"("hosted_account_generation":18446744073709551615,"title":"Café \"weekly\"\n","device_platform":"macos",)"
        R"("microphone":{"next_sequence":3,"sample_cursor":48000},"system":{"next_sequence":2,"sample_cursor":24000},)"
        R"("journal_durable_bytes":4096,"journal_cleanup_pending":true,"recovery_failure":"processing_partial",)"
        R"("terminal_receipt_json":"{\"meetingId\":\"m-1\"}","updated_at_ms":1700000000000)";
    // The bytes 0xFF and 0xFE never occur in UTF-8, so this title cannot be put into a JSON text.
    auto damaged = capturing_record();
    damaged.title = std::string("\xff\xfe");

    // Both sides are optional, so a refused document (nullopt) is compared in the same way as a
    // written one.
    struct Case {
        std::string_view name;
        std::optional<std::string> written;
        std::optional<std::string> expected;
    };
    // Order matters here: the list must keep the order of its records, joined by a comma without a
    // space.
    const std::vector<rs::RecordingStreamState> both = {capturing_record(), delivered};
    const std::vector<Case> cases = {
        {"never stopped", write_recording_stream_state(capturing_record()), "{" + kCapturingMembers + "}"},
        {"delivered", write_recording_stream_state(delivered), "{" + delivered_members + "}"},
        {"no records", write_recording_stream_states({}), "[]"},
        {"two records", write_recording_stream_states(both), "[{" + kCapturingMembers + "},{" + delivered_members + "}]"},
        {"snapshot without a completed meeting", write_recording_snapshot(capturing_record(), std::nullopt),
         "{" + kCapturingMembers + R"(,"completed_meeting_id":null})"},
        {"snapshot of a completed meeting", write_recording_snapshot(delivered, "m-1"),
         "{" + delivered_members + R"(,"completed_meeting_id":"m-1"})"},
        {"a text that is not UTF-8", write_recording_stream_state(damaged), std::nullopt},
        {"a list holding a damaged record", write_recording_stream_states(std::vector{capturing_record(), damaged}),
         std::nullopt},
    };
    // EXPECT_EQ goes on after a failure, so one run shows all wrong cases, each by its name.
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

TEST(ResponseDocuments, WriteConnectionMetricsAndFixedAnswers) {
    // Shows which unset members are null and which are zero: connectionDurationMs and
    // acceptedAckIdleMs are null, but durableAckIdleMs is 0.
    norvalis::record_stream::ConnectionMetricsReport idle;
    idle.close_initiator = "unknown";
    // The numbers all differ, so two counters swapped in the writer would show up in the text.
    norvalis::record_stream::ConnectionMetricsReport busy;
    busy.connection_attempts = 3;
    busy.connections_opened = 2;
    busy.connection_duration_ms = 61000;
    busy.close_initiator = "server";
    busy.close_code = 1011;
    busy.websocket_failure_stage = "stream";
    busy.websocket_failure_category = "timeout";
    busy.websocket_error_kind = "read";
    busy.pending_frames = 4;
    busy.pending_bytes = 5;
    busy.maximum_pending_frames = 6;
    busy.maximum_pending_bytes = 7;
    busy.accepted_frames = 8;
    busy.accepted_batches = 9;
    busy.backpressure_events = 10;
    busy.backpressure_duration_ms = 11;
    busy.peak_pending_frames = 12;
    busy.microphone_ack_lag_samples = 13;
    busy.system_ack_lag_samples = 14;
    busy.durable_ack_idle_ms = 15;
    busy.accepted_ack_idle_ms = 16;
    busy.websocket_durable_ack_observed = true;
    busy.http_fallback_used = true;

    EXPECT_EQ(write_connection_metrics(idle),
              R"({"connectionAttempts":0,"connectionsOpened":0,"connectionDurationMs":null,"closeInitiator":"unknown",)"
              R"("closeCode":null,"websocketFailureStage":null,"websocketFailureCategory":null,"websocketErrorKind":null,)"
              R"("pendingFrames":0,"pendingBytes":0,"maximumPendingFrames":0,"maximumPendingBytes":0,"acceptedFrames":0,)"
              R"("acceptedBatches":0,"backpressureEvents":0,"backpressureDurationMs":0,"peakPendingFrames":0,)"
              R"("microphoneAckLagSamples":0,"systemAckLagSamples":0,"durableAckIdleMs":0,"acceptedAckIdleMs":null,)"
              R"("websocketDurableAckObserved":false,"httpFallbackUsed":false})");
    EXPECT_EQ(write_connection_metrics(busy),
              R"({"connectionAttempts":3,"connectionsOpened":2,"connectionDurationMs":61000,"closeInitiator":"server",)"
              R"("closeCode":1011,"websocketFailureStage":"stream","websocketFailureCategory":"timeout",)"
              R"("websocketErrorKind":"read","pendingFrames":4,"pendingBytes":5,"maximumPendingFrames":6,)"
              R"("maximumPendingBytes":7,"acceptedFrames":8,"acceptedBatches":9,"backpressureEvents":10,)"
              R"("backpressureDurationMs":11,"peakPendingFrames":12,"microphoneAckLagSamples":13,)"
              R"("systemAckLagSamples":14,"durableAckIdleMs":15,"acceptedAckIdleMs":16,)"
              R"("websocketDurableAckObserved":true,"httpFallbackUsed":true})");

    // The plan arrives as finished JSON and is embedded as an object, unlike the receipt of a
    // delivery record, which stays a quoted string.
    EXPECT_EQ(norvalis::ffi::write_calendar_plan_envelope(R"({"reminders":[]})"),
              R"({"protocol_version":1,"response":{"kind":"calendar_reminder_plan_with_authority_v1","plan":{"reminders":[]}}})");
    EXPECT_EQ(norvalis::ffi::can_release_answer(false), R"({"canRelease":false})");
    EXPECT_EQ(norvalis::ffi::saved_locally_answer(true), R"({"savedLocally":true})");
}

}  // namespace
