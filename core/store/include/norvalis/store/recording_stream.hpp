#pragma once

// The durable record of each recording's capture and delivery: one row of
// `recording_streams` per recording, kept as a RecordingStreamState.
//
// A row only moves forward. Every write validates the state first (the
// reasons below, in order; a refused state touches nothing and counts
// nothing) and then runs in one guarded write transaction:
//   - the write is counted as an attempt, and then as a success or a failure,
//     in the decision context of that attempt;
//   - BEGIN IMMEDIATE; a retired plaintext file refuses with DatabaseRetired;
//   - the policy pair in the handle's cell is mirrored into the file's policy
//     row when it differs from the pair last stored there, inside the same
//     transaction (a rollback undoes it);
//   - an unsigned value above 2^63 - 1 fails with the reason "sqlite_integer"
//     before anything is bound;
//   - after the commit the handle remembers the pair, and a plaintext
//     companion whose pair differs gets it too, without waiting for its lock;
//     a failure there counts "sqlcipher-policy-persist-failed" and the write
//     still succeeds.
// The save is one upsert whose own conditions refuse any change that would
// move a cursor, a byte count or the time back, change an identity, clear a
// value that was set, reopen a stopped capture or leave "delivered"; such a
// refusal is the SQL layer's no-row error and leaves the row as it was. Only
// the discard, the rebind, the two revocations and a continuation's
// activation (recording_continuation.hpp) move a row otherwise.
//
// Invalid states fail with InvalidRecordingStreamState and one of the
// reasons "recording_identity", "journal_name", "recording_timestamps",
// "create_idempotency_key", "recording_metadata", "hosted_identity",
// "source_cursors", "terminal_receipt", "hosted_delivery_phase" (and
// "sqlite_integer", "nonempty_recording_discard", "hosted_authority_rebinding",
// "hosted_identity_revocation", "calendar_association_revocation" from the
// writes). Reads that return whole records validate each one and fail as a
// whole on the first that does not pass; a stored phase the store does not
// know fails the read with the SQL layer's conversion error.
//
// Lengths are in bytes. Lane values are at most 2^53 - 1 so that any JSON
// reader keeps them exact. Everything runs on the caller's thread on the
// handle's one connection; the caller serialises its use of the handle.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/network/record_stream_documents.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/decision_counter.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::store::recording_stream {

using store::CoreStore;
using store::StoreError;

// Stored as their words; the numbers are their order.
enum class CapturePhase : std::uint8_t { Capturing = 0, Stopped = 1 };
enum class DeliveryPhase : std::uint8_t {
    WaitingForAuth = 0,
    CreatingStream = 1,
    Streaming = 2,
    Finalizing = 3,
    Delivered = 4,
    Blocked = 5,
};
// The outcomes of hosted processing that a delivered recording may keep.
enum class RecoveryFailure : std::uint8_t {
    ProcessingPartial = 0,
    ProcessingFailed = 1,
    ProcessingSessionMissing = 2,
    ProcessingProtocolViolation = 3,
};

std::string_view to_word(CapturePhase phase) noexcept;       // "capturing", "stopped"
std::string_view to_word(DeliveryPhase phase) noexcept;      // "waiting_for_auth" ... "blocked"
std::string_view to_word(RecoveryFailure failure) noexcept;  // "processing_partial" ...
std::optional<CapturePhase> parse_capture_phase(std::string_view word) noexcept;
std::optional<DeliveryPhase> parse_delivery_phase(std::string_view word) noexcept;
// The outcome spelled exactly as `text`, or none.
std::optional<RecoveryFailure> parse_recovery_failure(std::string_view text) noexcept;

// The words of a "v1:" delivery failure code ("v1:" letter ":" stage ":"
// category ":" status ":" attempt), in the order of their numbers. The one
// table of both: the recording runtime writes and reads its codes with it,
// and a row's recovery_failure is checked against it.
inline constexpr std::array<std::string_view, 7> kFailureStageWords{"create", "resume",  "audio",   "finalize",
                                                                    "upload", "receipt", "recovery"};
inline constexpr std::array<std::string_view, 22> kFailureCategoryWords{
    "request", "credential", "authority", "buffer",    "closed",   "offline",     "timeout", "tls",
    "http",    "response",   "protocol",  "cancelled", "internal", "key-missing", "decrypt", "database-too-new",
    "missing", "corrupt",    "unsafe",    "receipt",   "ack",      "unknown"};

struct RecordingLaneCursor {
    std::uint64_t next_sequence = 0;
    std::uint64_t sample_cursor = 0;
    friend bool operator==(const RecordingLaneCursor&, const RecordingLaneCursor&) = default;
};

// One recording's row, its fields in the row's order of meaning (the column
// order of a whole-row read is fixed separately, in the store).
struct RecordingStreamState {
    std::string recording_id;
    std::string recording_epoch;
    std::string journal_name;
    CapturePhase capture_phase = CapturePhase::Capturing;
    DeliveryPhase delivery_phase = DeliveryPhase::WaitingForAuth;
    std::string recording_started_at;
    std::optional<std::string> recording_ended_at;  // exactly when stopped
    std::string create_idempotency_key;
    std::optional<std::string> meeting_id;
    std::optional<std::string> stream_session_id;
    std::optional<std::string> stream_created_at;     // exactly with a session
    std::optional<std::string> stream_end_called_at;  // only when stopped, with a session
    bool upload_as_new_meeting = false;
    bool upload_recovery_attempted = false;
    std::optional<std::string> hosted_account_id;
    std::optional<std::string> hosted_scope_fingerprint;  // "v1:" + 64 lowercase hex digits
    std::optional<std::uint64_t> hosted_account_generation;
    std::optional<std::string> title;
    std::optional<std::string> device_platform;  // "macos" or "windows"
    std::optional<std::string> calendar_account_id;
    std::optional<std::string> calendar_event_id;
    std::optional<std::string> calendar_occurrence_start;
    RecordingLaneCursor microphone;
    RecordingLaneCursor system;
    std::uint64_t journal_durable_bytes = 0;
    bool journal_cleanup_pending = false;
    std::optional<std::string> recovery_failure;
    std::optional<std::string> terminal_receipt_json;  // an end answer or an upload receipt, as written
    std::uint64_t updated_at_ms = 0;
    friend bool operator==(const RecordingStreamState&, const RecordingStreamState&) = default;
};

// The receipt of a completed upload: {"meetingId","mediaId","workflowId"}.
using CompleteUploadReceipt = network::record_audio_streaming_contract::UploadReceiptV1;

// Whether anything in the database changed, or the handle was replaced,
// since the marker was read: equal markers mean neither.
struct StoreChangeMarker {
    std::uint64_t owner_nonce = 0;
    std::uint64_t total_changes = 0;
    std::uint64_t data_version = 0;
    friend bool operator==(const StoreChangeMarker&, const StoreChangeMarker&) = default;
};

// One page of at most 32 recording ids, in id order.
struct RecordingAttentionPage {
    std::vector<std::string> attention;  // the ids whose row needs attention
    std::vector<std::string> scanned;    // every id of the page
    // The last scanned id; none once a page comes back empty.
    std::optional<std::string> next_after;
    friend bool operator==(const RecordingAttentionPage&, const RecordingAttentionPage&) = default;
};

struct RecordingStreamCounts {
    std::uint64_t total = 0;
    std::uint64_t capturing = 0;
    std::uint64_t stopped = 0;
    std::uint64_t waiting_for_auth = 0;
    std::uint64_t creating_stream = 0;
    std::uint64_t streaming = 0;
    std::uint64_t finalizing = 0;
    std::uint64_t delivered = 0;
    std::uint64_t blocked = 0;
    friend bool operator==(const RecordingStreamCounts&, const RecordingStreamCounts&) = default;
};

inline constexpr std::size_t kAttentionPageSize = 32;

// ---------------------------------------------------------------------------
// Checks (no database)

// Nothing, or InvalidRecordingStreamState with the reason of the first rule
// that fails.
std::expected<void, StoreError> validate_recording_stream_state(const RecordingStreamState& state);

// The upload receipt of a stopped recording with durable journal bytes whose
// terminal receipt reads as one and belongs to it; otherwise none.
std::optional<CompleteUploadReceipt> verified_terminal_receipt(const RecordingStreamState& state);

// True when the three values are well formed and belong to the recording:
// the meeting is the recording's (any meeting for an upload as a new
// meeting) and a safe identifier, the media id passes is_valid_media_id, the
// workflow id is 1 to 2048 ASCII letters, digits, "-" and "_", beginning with
// a letter or digit.
bool receipt_matches_stream(const RecordingStreamState& state, std::string_view meeting_id, std::string_view media_id,
                            std::string_view workflow_id);

// At most 2048 bytes; one or two parts around at most one "~", each
// non-empty, beginning with an ASCII letter or digit and continuing with
// letters, digits, "-" or "_".
bool is_valid_media_id(std::string_view text) noexcept;

// The meeting a delivered recording ended in: the verified receipt's, else
// none for an upload as a new meeting, else the row's own.
std::optional<std::string> completed_meeting_id(const RecordingStreamState& state);

// ---------------------------------------------------------------------------
// Writes (each one guarded write transaction, counted in `counter`)

// Inserts the row or advances it. A refused advance is the SQL layer's
// no-row error; a clash on another row's unique value its constraint error.
std::expected<void, StoreError> save_recording_stream(
    CoreStore& store, const RecordingStreamState& state,
    sqlcipher::DecisionCounter& counter = sqlcipher::process_decision_counter());

// Deletes a stopped row that never got audio, a stream or a receipt; any
// other row (or none) is "nonempty_recording_discard".
std::expected<void, StoreError> discard_empty_recording_stream(
    CoreStore& store, std::string_view recording_id, std::string_view recording_epoch, std::string_view journal_name,
    sqlcipher::DecisionCounter& counter = sqlcipher::process_decision_counter());

// Moves an undelivered, unreceipted row bound to (account, from scope) to a
// newer scope of the same account; the time only moves forward. The row as
// read back after the commit.
std::expected<RecordingStreamState, StoreError> rebind_hosted_authority(
    CoreStore& store, std::string_view recording_id, std::string_view hosted_account_id,
    std::string_view from_scope_fingerprint, std::uint64_t from_account_generation,
    std::string_view to_scope_fingerprint, std::uint64_t to_account_generation, std::uint64_t updated_at_ms,
    sqlcipher::DecisionCounter& counter = sqlcipher::process_decision_counter());

// Unbinds an undelivered, unreceipted row from a hosted identity that is no
// longer valid: back to "waiting_for_auth" with no meeting, session, hosted
// identity, calendar association or recovery failure and lane cursors 0;
// the journal bytes, the recovery flag and the capture are kept.
std::expected<RecordingStreamState, StoreError> revoke_hosted_identity(
    CoreStore& store, std::string_view recording_id, std::string_view scope_fingerprint,
    std::uint64_t account_generation, std::uint64_t updated_at_ms,
    sqlcipher::DecisionCounter& counter = sqlcipher::process_decision_counter());

// Removes the calendar association of an undelivered, unreceipted row bound
// to the calendar account.
std::expected<RecordingStreamState, StoreError> revoke_calendar_association(
    CoreStore& store, std::string_view recording_id, std::string_view calendar_account_id, std::uint64_t updated_at_ms,
    sqlcipher::DecisionCounter& counter = sqlcipher::process_decision_counter());

// ---------------------------------------------------------------------------
// Reads (no transaction of their own)

std::expected<std::optional<RecordingStreamState>, StoreError> load_recording_stream(const CoreStore& store,
                                                                                     std::string_view recording_id);

// The next page of ids greater than `after` (BINARY order; "" starts at the
// first). Rows are not decoded: a walk over any number of rows stays cheap.
std::expected<RecordingAttentionPage, StoreError> attention_page(const CoreStore& store, std::string_view after);

// Every row that needs attention (not delivered, journal cleanup pending, or
// a processing outcome kept), oldest update first, then by id.
std::expected<std::vector<RecordingStreamState>, StoreError> list_pending_recording_streams(const CoreStore& store);

// At most `limit` delivered rows, newest update first, then by id.
std::expected<std::vector<RecordingStreamState>, StoreError> list_delivered_recording_streams(const CoreStore& store,
                                                                                              std::uint64_t limit);

// Counts over all rows, not validated.
std::expected<RecordingStreamCounts, StoreError> count_recording_streams(const CoreStore& store);

std::expected<StoreChangeMarker, StoreError> store_change_marker(const CoreStore& store);

}  // namespace norvalis::store::recording_stream
