#pragma once

// Continuations: a stopped recording handed to a new record-stream session
// under a new capture epoch. Each continuation is one row of
// `recording_continuations`, keyed by the recording and the parent session,
// numbered 1, 2, 3 ... per recording (`chain_index`); each link's parent
// epoch is the previous link's child epoch, and a chain never returns to the
// first parent's epoch.
//
// A continuation is tied to the exact state of the recording it continues
// (`parent`, compared field by field with the stored row when it is first
// put and when it is activated). Once stored, only `prepared_bytes` may grow
// (until activation), `activated` is set only by activate_continuation, and
// `cleanup_authorized` and then `original_cleanup_complete` may be set and
// never cleared. Any broken precondition is one SnapshotConflict,
// "stale or conflicting recording_continuation snapshot: original evidence or
// child identity changed", and nothing is written.
//
// The document kept in `state_json` is compact JSON with one key per field of
// RecordingContinuation, in order. "parent" holds 23 keys: the recording's
// fields without the hosted account, the calendar association (kept in the
// continuation's own "parent_account_id" and "parent_calendar_*" keys and
// copied back into the parent on reading) and the two upload flags (which a
// continued recording never has; they read as false). Absent values are
// null. Reading refuses a repeated key and skips unknown ones, so documents
// of other versions stay readable; a missing required key, a wrong type or
// a syntax error is Json.
//
// Writes run in the guarded write transaction of recording_stream.hpp;
// reads validate every document and fail as a whole on the first that does
// not read or validate.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/store/recording_stream.hpp"

namespace norvalis::store::recording_stream {

struct RecordingContinuation {
    RecordingStreamState parent;    // stopped, unreceipted, with a session, no upload flags
    std::string parent_account_id;  // the parent's hosted account
    std::optional<std::string> parent_calendar_account_id;
    std::optional<std::string> parent_calendar_event_id;
    std::optional<std::string> parent_calendar_occurrence_start;
    std::string parent_head_json;  // the parent session's head document, as the runtime wrote it
    std::string child_epoch;
    std::string child_create_key;
    std::string child_journal_name;
    std::uint64_t sample_origin = 0;   // at most 2^53 - 1
    std::uint64_t prepared_bytes = 0;  // at most 2^63 - 1; the child row's durable journal bytes
    bool activated = false;
    bool cleanup_authorized = false;         // only once activated
    bool original_cleanup_complete = false;  // only once cleanup is authorised
    friend bool operator==(const RecordingContinuation&, const RecordingContinuation&) = default;
};

struct ContinuationPageEntry {
    std::int64_t chain_index = 0;
    RecordingContinuation continuation;
    friend bool operator==(const ContinuationPageEntry&, const ContinuationPageEntry&) = default;
};

inline constexpr std::size_t kContinuationPageSize = 32;

// Nothing, or the parent's validation error, or the SnapshotConflict above.
std::expected<void, StoreError> validate_continuation(const RecordingContinuation& continuation);

// The document text of a continuation (Json when a text is not UTF-8).
std::expected<std::string, StoreError> continuation_state_json(const RecordingContinuation& continuation);

// The continuation read from its document, the parent's account and calendar
// fields restored, validated.
std::expected<RecordingContinuation, StoreError> decode_continuation_state(std::string_view state_json);

// Stores a new continuation (fresh: not activated, no cleanup, no prepared
// bytes; its parent equal to the stored row; chained after an activated,
// uncleaned latest link) or updates the stored one of the same recording and
// parent session.
std::expected<void, StoreError> put_continuation(
    CoreStore& store, const RecordingContinuation& continuation,
    sqlcipher::DecisionCounter& counter = sqlcipher::process_decision_counter());

// As put_continuation, and only while the store's change marker, read after
// the write lock is held and the policy mirrored, still equals `expected`.
std::expected<void, StoreError> put_continuation_if_unchanged(
    CoreStore& store, const RecordingContinuation& continuation, const StoreChangeMarker& expected,
    sqlcipher::DecisionCounter& counter = sqlcipher::process_decision_counter());

// In one transaction: moves the recording's row from the stored, not yet
// activated continuation's parent to `child` (which must be exactly the
// child derived from the parent: the child epoch, journal and create key,
// the child's start time, title and update time, "creating_stream", no
// hosted binding, calendar association or recovery failure, lane cursors 0,
// `prepared_bytes` durable journal bytes) and marks the continuation
// activated. No stored continuation is the SQL layer's no-row error.
std::expected<void, StoreError> activate_continuation(
    CoreStore& store, const RecordingContinuation& continuation, const RecordingStreamState& child,
    sqlcipher::DecisionCounter& counter = sqlcipher::process_decision_counter());

// The link with the highest, or the lowest, chain index.
std::expected<std::optional<RecordingContinuation>, StoreError> load_latest_continuation(const CoreStore& store,
                                                                                         std::string_view recording_id);
std::expected<std::optional<RecordingContinuation>, StoreError> load_first_continuation(const CoreStore& store,
                                                                                        std::string_view recording_id);

// Every link, first to last.
std::expected<std::vector<RecordingContinuation>, StoreError> load_continuation_chain(const CoreStore& store,
                                                                                      std::string_view recording_id);

// At most 32 links with a chain index above `after` (0 for the first page), in order.
std::expected<std::vector<ContinuationPageEntry>, StoreError> list_continuations_after(const CoreStore& store,
                                                                                       std::string_view recording_id,
                                                                                       std::int64_t after);

}  // namespace norvalis::store::recording_stream
