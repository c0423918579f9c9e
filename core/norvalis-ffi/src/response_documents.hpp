#pragma once

// The answers of the recording engine written from records the core already
// keeps: a recording's delivery record (alone, as a list, or as its live
// snapshot), the connection statistics of a delivery, the envelope of the
// calendar reminder plan, and the small fixed answers. All are compact JSON,
// members in the order below; a member marked "|null" is always written,
// null when it has no value.
//
// Delivery record, 23 members:
//   recording_id, recording_epoch, journal_name (strings), capture_phase
//   ("capturing"|"stopped"), delivery_phase ("waiting_for_auth"|"creating_stream"|
//   "streaming"|"finalizing"|"delivered"|"blocked"), recording_started_at,
//   recording_ended_at|null, create_idempotency_key, meeting_id|null,
//   stream_session_id|null, stream_created_at|null, stream_end_called_at|null,
//   hosted_scope_fingerprint|null, hosted_account_generation (u64|null),
//   title|null, device_platform|null, microphone and system
//   ({"next_sequence":u64,"sample_cursor":u64}), journal_durable_bytes (u64),
//   journal_cleanup_pending (bool), recovery_failure|null,
//   terminal_receipt_json|null (the receipt's text as a string), updated_at_ms (u64).
// Live snapshot: the 23 members, then completed_meeting_id|null.
// Connection statistics, 23 members: connectionAttempts, connectionsOpened,
//   connectionDurationMs|null, closeInitiator, closeCode (u16|null),
//   websocketFailureStage|null, websocketFailureCategory|null, websocketErrorKind|null,
//   pendingFrames, pendingBytes, maximumPendingFrames, maximumPendingBytes,
//   acceptedFrames, acceptedBatches, backpressureEvents, backpressureDurationMs,
//   peakPendingFrames, microphoneAckLagSamples, systemAckLagSamples,
//   durableAckIdleMs, acceptedAckIdleMs|null, websocketDurableAckObserved,
//   httpFallbackUsed.
// Plan envelope: {"protocol_version":1,"response":{"kind":
//   "calendar_reminder_plan_with_authority_v1","plan":<the plan document>}}.
//
// A writer answers nothing when a text of the record is not valid UTF-8,
// so a damaged record never reaches the application as broken JSON.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <norvalis/network/record_stream_transport.hpp>
#include <norvalis/store/recording_stream.hpp>

namespace norvalis::ffi {

std::optional<std::string> write_recording_stream_state(const recording_stream::RecordingStreamState& state);
std::optional<std::string> write_recording_stream_states(std::span<const recording_stream::RecordingStreamState> states);
std::optional<std::string> write_recording_snapshot(const recording_stream::RecordingStreamState& state,
                                                    const std::optional<std::string>& completed_meeting_id);

std::optional<std::string> write_connection_metrics(const record_stream::ConnectionMetricsReport& metrics);

// `plan` is the planner's written plan document, embedded as it is.
std::string write_calendar_plan_envelope(std::string_view plan);

inline constexpr std::string_view kOkAnswer = R"({"ok":true})";
inline constexpr std::string_view kAcceptedAnswer = R"({"accepted":true})";
std::string can_release_answer(bool can_release);
std::string saved_locally_answer(bool saved_locally);

}  // namespace norvalis::ffi
