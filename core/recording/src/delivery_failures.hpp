#pragma once

// What the runtime does when delivering a recording fails: whether the
// failure is retried (a transient code, back-off) or blocks the stream (a
// permanent code), how the code is written into the stream state's
// `recovery_failure`, the one log line per failure, and the predicates that
// tell kinds of blocked streams apart. The code text itself is
// delivery_failure.hpp's.
//
// Record-stream errors by kind number: kind, status
//   0 request, 1 credential, 2 authority, 3 buffer, 4 closed, 5 offline,
//   6 timeout, 7 tls, 8-14 http, 15 and 16 protocol, 17 response,
//   18 protocol, 19 cancelled, 20 internal;
//   8 and 10 carry their own status, 9 is 403, 11 and 12 are 404, 14 is
//   410, 15 and 16 are 409, the others have none.
//
// Classifying a record-stream error met while delivering (stage from
// failure_stage_for, attempt from finalization_attempt of the stored text):
//   - kinds 11 and 15, and a 409 in stage "create", are permanent; kinds 16
//     and 18 are permanent once capture has stopped; everything else is
//     transient: the code is stored and the worker waits;
//   - a permanent failure of a stream that has a meeting, a stream session
//     and durable audio, that is not marked stopped-and-reconciled and whose
//     kind is neither 11 nor 15 rewinds instead: a transient "audio" code
//     with attempt 0 (same kind and status) through schedule_stream_retry;
//   - any other permanent failure blocks the stream (record_delivery_failure).
//
// The log line, on standard error:
//   velmora-norvalis-recording:stream-failure:stage=S:category=C:status=N:
//   attempt=A:outcome=permanent|retry_scheduled:detail=D
// (one line). The outcome is "permanent" when the code reads as permanent
// and also when the row was blocked with a "p" code that reads as a retry
// marker (it waits for a recovery pass, not for the worker's back-off). A
// code that does not parse is stored but neither logged nor remembered.
//
// Locks: block_stream, set_recovery_failure, schedule_stream_retry and
// block_ingest_failure run with the runtime mutex held by the caller. The
// operations taking a RecordingRuntime take it themselves and log with it
// released.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture_session.hpp"
#include "delivery_failure.hpp"
#include "runtime.hpp"
#include "runtime_core.hpp"
#include "runtime_error.hpp"
#include "stream_failure_log.hpp"

namespace norvalis::recording {

// The code a failed ingest blocks its recording with.
inline constexpr std::string_view kIngestFailureCode = "v1:p:recovery:corrupt:0:0";
// A finalization that will be attempted again: the prefix and a decimal number.
inline constexpr std::string_view kFinalizationAttemptPrefix = "finalization_attempt_";

// --- Tables

// The status a record-stream error records with a failure (table above).
std::optional<std::uint16_t> stream_error_failure_status(
    const network::record_stream::RecordStreamError& error) noexcept;

// --- Reading a stream state

FailureStage failure_stage_for(const RecordingStreamState& state);

struct FinalizationAttempt {
    bool present = false;
    std::uint32_t attempt = 0;
    friend bool operator==(const FinalizationAttempt&, const FinalizationAttempt&) = default;
};
FinalizationAttempt finalization_attempt(const std::optional<std::string>& text);

// --- Changing a stream state (runtime mutex held)

// Cancels and drops the live session (its metrics are kept), blocks the
// stream with `code`, saves it and forgets a kept retry request. NotActive
// without a delivery; Store when the save fails (nothing changed then).
std::expected<RecordingStreamState, RuntimeError> block_stream(RuntimeCore& core, std::string_view recording_id,
                                                               std::string_view code, std::uint64_t now_ms);

// Stores `code` when it differs from the stream's; otherwise the state as it is.
std::expected<RecordingStreamState, RuntimeError> set_recovery_failure(RuntimeCore& core, std::string_view recording_id,
                                                                       std::string_view code, std::uint64_t now_ms);

// Rewinds delivery to what the service acknowledged, to be retried: only a
// stream without a retry request, with durable audio, a meeting and no
// terminal receipt (else NotActive). The live session is dropped, the resume
// cursors become the stream's counters and the journal read offset follows
// them; the phase becomes finalizing once capture stopped, blocked while
// capturing.
std::expected<RecordingStreamState, RuntimeError> schedule_stream_retry(RuntimeCore& core,
                                                                        std::string_view recording_id,
                                                                        std::string_view code, std::uint64_t now_ms);

// Blocks the stream with kIngestFailureCode unless it is already blocked
// with it. When the store cannot take the row (the full disk that failed
// the audio usually refuses it too) the block still holds in memory, so
// that nothing streams or stops the recording as if it were whole; the next
// row saved, the stop's, carries it. The store's error is returned.
std::expected<RecordingStreamState, RuntimeError> block_ingest_failure(RuntimeCore& core, std::string_view recording_id,
                                                                       std::uint64_t now_ms);

// --- Recording and logging (they take the runtime mutex)

// Blocks the stream with `code` (or, when the session's ingress failed,
// with the ingest failure code) and logs it. With a session, a store failure
// is retried every 250 ms until the runtime closes; without one it is
// returned at once.
std::expected<RecordingStreamState, RuntimeError> record_delivery_failure(
    RecordingRuntime& runtime, std::string_view recording_id, const std::shared_ptr<CaptureSession>& session,
    std::string_view code, StreamFailureDetail detail);

// A permanent failure from a runtime error (see delivery_failures.cpp for
// the kinds of the non-stream errors).
std::expected<RecordingStreamState, RuntimeError> fail_stream_with_error(RecordingRuntime& runtime,
                                                                         std::string_view recording_id,
                                                                         const std::shared_ptr<CaptureSession>& session,
                                                                         FailureStage stage, const RuntimeError& error);

std::expected<RecordingStreamState, RuntimeError> fail_stream_with_category(
    RecordingRuntime& runtime, std::string_view recording_id, const std::shared_ptr<CaptureSession>& session,
    FailureStage stage, FailureKind category, StreamFailureDetail detail, std::optional<std::uint16_t> status,
    bool prefer_retry);

void log_stream_failure(RecordingRuntime& runtime, CaptureSession* session, const RecordingStreamState& state,
                        std::string_view code,
                        const std::optional<network::record_stream::ConnectionMetricsReport>& metrics,
                        StreamFailureDetail detail);

// The log line of a classified failure, without its line feed.
std::string stream_failure_line(const DeliveryFailure& failure, StreamFailureDetail detail);

// --- A record-stream error met while delivering

enum class StreamFailureAction : std::uint8_t {
    Retry,   // transient: the code is stored, the worker waits
    Rewind,  // delivery rewound to the acknowledged audio, the worker steps again at once
    Block,   // the stream is blocked with a permanent code
};

struct StreamFailureVerdict {
    StreamFailureAction action = StreamFailureAction::Retry;
    std::string code;
    StreamFailureDetail detail = StreamFailureDetail::Unknown;
};

StreamFailureVerdict classify_stream_failure(const DeliveryState& delivery,
                                             const network::record_stream::RecordStreamError& error);

// Classifies and records: NotActive without a delivery; otherwise the
// action taken, or the error that kept it from being recorded.
std::expected<StreamFailureAction, RuntimeError> handle_stream_failure(
    RecordingRuntime& runtime, std::string_view recording_id, const std::shared_ptr<CaptureSession>& session,
    const network::record_stream::RecordStreamError& error);

// --- Retry delays

// Uniform in [ceil(m/2), m] for m the base in whole milliseconds (at least
// 1), drawn from SHA-256 over the recording id and `wall_ns`.
std::chrono::milliseconds jittered_delay(std::chrono::nanoseconds base, std::string_view recording_id,
                                         unsigned __int128 wall_ns);
// The same at the system's wall clock now.
std::chrono::milliseconds jittered_delay(std::chrono::nanoseconds base, std::string_view recording_id);

// --- Predicates over one stream state

bool is_unbound_stream(const RecordingStreamState& state);
bool awaits_upload_retry(const RecordingStreamState& state);
std::optional<DeliveryFailure> blocked_failure_code(const RecordingStreamState& state);
std::optional<DeliveryFailure> bound_blocked_failure_code(const RecordingStreamState& state);
bool is_retryable_block(const RecordingStreamState& state);
bool is_auth_block(const RecordingStreamState& state);
bool needs_manual_retry(const RecordingStreamState& state);
bool is_retry_marker(std::string_view text);
bool awaits_recovery(const RecordingStreamState& state);

}  // namespace norvalis::recording
