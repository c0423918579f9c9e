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
// Live snapshot: the 23 members, then completed_meeting_id|null, then
//   intake_end|null: why the intake ended before the stop, when the machine's
//   storage refused a write, as {"reason": "disk-full"|"disk-quota"|
//   "disk-error", "kept_ms": u64 (the audio kept, the longer lane)}.
// Stop answer: the 23 members, then intake_end|null.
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
// A member marked "?" below is left out when it has no value.
// Delivery failure report, 11 members: recordingId, recordingStartedAt,
//   currentDeliveryPhase?, failure (the upload failure below), origin
//   ("unknown"|"observed"|"restored"), detail ("unknown"|
//   "completed-stream-conflict"|"end-intent-conflict"|"known-session-not-found"|
//   "record-feature-disabled"|"paid-plan-required"|"quorum-verification-required"|
//   "view-as-access-denied"|"workspace-boundary-denied"|"processing-partial"|
//   "processing-failed"|"processing-session-missing"|"processing-protocol-violation"),
//   occurrences (u64), recordingStopped, fullAudioFallbackSelected,
//   stoppedAckWaitMs? (u64), transport? (the connection statistics).
// Upload failure, 5 members: stage ("session-create"|"stream-resume"|
//   "audio-delivery"|"finalization"|"full-audio-upload"|"receipt-validation"|
//   "local-recovery"), category (the failure kind as "invalid-request"|
//   "invalid-credential"|"authorization-changed"|"buffer-full"|"session-closed"|
//   "offline"|"timeout"|"tls"|"http-rejected"|"invalid-response"|
//   "protocol-violation"|"cancelled"|"internal"|"encryption-key-missing"|
//   "decryption-failed"|"database-too-new"|"missing-audio"|"corrupt-audio"|
//   "unsafe-audio"|"invalid-receipt"|"invalid-acknowledgment"|"unknown"),
//   httpStatus? (u16), attempt (u32), retryable.
// Activity decision, 5 members: decision (the inactivity policy's decision
//   word, "none" ... "pause-for-duration-limit"), source_pcm_bytes (u64),
//   can_resume, inactivity_remaining_ms (u64|null), exit_reminder_trigger
//   (null, or {"general_quiet","calendar_quiet","raw_inactivity",
//   "adaptive_filtering"} as booleans in that order).
// Echo-canceller diagnostics, 12 members with their keys in ascending byte
//   order: delay_samples (u64|null), delay_status, double_talk,
//   double_talk_protection_active, engine_errors, erle_db (a number with a
//   fraction, null when the estimate is not finite), last_reacquire_trigger,
//   reacquisitions, reference_overflows, reference_starved_samples,
//   reference_underruns, tracking_moves.
// Upload queue page, 7 members: items (array of items), totalCount (u64),
//   nextOffset (u64|null), revision, hasFailedUploads, hasUploadsNeedingSignIn,
//   historyFailure? (an upload failure). Item, 8 members: recordingId, phase
//   ("idle"|"uploading"|"uploaded"|"needs-sign-in"|"failed"), createdAt,
//   audioDurationMs, audioBytes (u64), canRetry, failure? (an upload failure),
//   memoryOnly? (written, as true, only for audio held in memory alone).
// Audio cleanup report, 6 members: sequence (u64), trigger, scannedRecordings,
//   unconfirmedRecordings, cleanedRecordings, cleanupFailures (u64).
// Upload status, 10 members: phase (the upload phase word), message,
//   pendingCount (u64), hasDurableReceipt, hasFailedUploads,
//   hasVolatilePendingRecordings, queue (the page above), recentFailures
//   (delivery failure reports), audioCleanup (cleanup reports),
//   encryptionMetrics (the encryption counters, embedded as written).
// Encryption counters: the audio-key module's own writer, an array of
//   {"event","audioEncryptionEnabled","sqlcipherEnabled",
//   "encryptionFailClosed","count"} objects.
// Hosted calendar snapshot: the refresher's own writer (records.hpp of the
//   recording module), so the answer is the text the refresher sized.
//
// A writer answers nothing when a text of the record is not valid UTF-8,
// so a damaged record never reaches the application as broken JSON.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <norvalis/audio/aec.hpp>
#include <norvalis/audio_key/diagnostics.hpp>
#include <norvalis/network/record_stream_transport.hpp>
#include <norvalis/recording/engine.hpp>
#include <norvalis/recording/records.hpp>
#include <norvalis/store/recording_stream.hpp>

namespace norvalis::ffi {

std::optional<std::string> write_recording_stream_state(const store::recording_stream::RecordingStreamState& state);
std::optional<std::string> write_recording_stream_states(
    std::span<const store::recording_stream::RecordingStreamState> states);
std::optional<std::string> write_recording_snapshot(const store::recording_stream::RecordingStreamState& state,
                                                    const std::optional<std::string>& completed_meeting_id,
                                                    const std::optional<recording::engine::EndedIntake>& ended);
std::optional<std::string> write_recording_stop(const store::recording_stream::RecordingStreamState& state,
                                                const std::optional<recording::engine::EndedIntake>& ended);

std::optional<std::string> write_connection_metrics(const network::record_stream::ConnectionMetricsReport& metrics);

std::optional<std::string> write_delivery_failure_report(const recording::StreamFailureRecord& report);

std::optional<std::string> write_upload_queue(const recording::UploadQueueSnapshot& queue);
std::optional<std::string> write_audio_cleanup_reports(const std::vector<recording::AudioCleanupReport>& reports);
std::optional<std::string> write_upload_status(const recording::UploadSnapshot& snapshot);
std::string write_encryption_metrics(const std::vector<audio_key::diagnostics::EncryptionMetric>& entries);

std::string write_activity_decision(const recording::ActivityReport& report);

std::optional<std::string> write_aec_diagnostics(const norvalis::audio::aec::AecDiagnostics& diagnostics);

std::optional<std::string> write_hosted_calendar_snapshot(
    const recording::hosted_calendar::HostedCalendarSnapshot& snapshot);

// `plan` is the planner's written plan document, embedded as it is.
std::string write_calendar_plan_envelope(std::string_view plan);

inline constexpr std::string_view kOkAnswer = R"({"ok":true})";
inline constexpr std::string_view kAcceptedAnswer = R"({"accepted":true})";
std::string can_release_answer(bool can_release);
std::string saved_locally_answer(bool saved_locally);

}  // namespace norvalis::ffi
