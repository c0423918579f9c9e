// The writes and reads of `recording_streams`.

#include <array>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "recording_stream_rows.hpp"

namespace norvalis::store::recording_stream {

namespace {

namespace sql = store::sql;
using store::SqlError;

// A row needs attention while it is undelivered, its journal awaits cleanup
// or it keeps a processing outcome. One text, spliced into the attention page
// and the pending list, so that the two always agree.
constexpr std::string_view kAttentionPredicate =
    "delivery_phase != 'delivered' OR journal_cleanup_pending = 1 OR recovery_failure IN ('processing_failed', "
    "'processing_partial', 'processing_session_missing', 'processing_protocol_violation')";

// Identity columns never change; columns set once stay as they are; flags
// only rise; counts and the time never fall; capture only stops; delivered
// stays delivered. A refused advance changes no row.
constexpr std::string_view kSaveHead =
    "INSERT INTO recording_streams (recording_id, recording_epoch, journal_name, capture_phase, delivery_phase, "
    "recording_started_at, recording_ended_at, create_idempotency_key, meeting_id, stream_session_id, "
    "hosted_account_id, hosted_scope_fingerprint, hosted_account_generation, title, device_platform, "
    "calendar_account_id, calendar_event_id, calendar_occurrence_start, microphone_next_sequence, "
    "microphone_sample_cursor, system_next_sequence, system_sample_cursor, journal_durable_bytes, "
    "journal_cleanup_pending, recovery_failure, terminal_receipt_json, updated_at_ms, stream_created_at, "
    "stream_end_called_at, upload_as_new_meeting, upload_recovery_attempted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, "
    "?30, ?31) "
    "ON CONFLICT(recording_id) DO UPDATE SET ";

// The columns a save sets, before and after the session id.
constexpr std::string_view kSaveSetsBefore =
    "capture_phase = excluded.capture_phase, delivery_phase = excluded.delivery_phase, "
    "recording_ended_at = excluded.recording_ended_at, meeting_id = excluded.meeting_id, ";
constexpr std::string_view kSaveSessionSet = "stream_session_id = excluded.stream_session_id, ";
// The identity columns, from the epoch to the calendar, appear in no set list because the guard
// demands that they are equal already. A column added to the row needs a place in a set list or in
// the guard, plus one in `kSaveHead`, in `kStreamColumns` and in the decoder.
constexpr std::string_view kSaveSetsAfter =
    "stream_created_at = excluded.stream_created_at, "
    "stream_end_called_at = excluded.stream_end_called_at, upload_as_new_meeting = excluded.upload_as_new_meeting, "
    "upload_recovery_attempted = excluded.upload_recovery_attempted, hosted_account_id = excluded.hosted_account_id, "
    "hosted_scope_fingerprint = excluded.hosted_scope_fingerprint, "
    "hosted_account_generation = excluded.hosted_account_generation, "
    "microphone_next_sequence = excluded.microphone_next_sequence, "
    "microphone_sample_cursor = excluded.microphone_sample_cursor, "
    "system_next_sequence = excluded.system_next_sequence, system_sample_cursor = excluded.system_sample_cursor, "
    "journal_durable_bytes = excluded.journal_durable_bytes, "
    "journal_cleanup_pending = excluded.journal_cleanup_pending, recovery_failure = excluded.recovery_failure, "
    "terminal_receipt_json = excluded.terminal_receipt_json, updated_at_ms = excluded.updated_at_ms ";
// `IS` compares the nullable identity columns because `=` on two nulls is not true. In the
// write-once columns a stored null may be filled, but a stored `m1` compared with a new null gives
// null, so a value can be neither changed nor cleared. Counts, flags and time use `<=`, so saving
// the same state twice is accepted. Delivery phases other than `delivered` may move in either
// direction. After a calendar revocation, a save that still carries the old association is
// refused.
constexpr std::string_view kSaveGuard =
    "WHERE recording_streams.recording_epoch = excluded.recording_epoch "
    "AND recording_streams.journal_name = excluded.journal_name "
    "AND recording_streams.recording_started_at = excluded.recording_started_at "
    "AND recording_streams.create_idempotency_key = excluded.create_idempotency_key "
    "AND recording_streams.title IS excluded.title "
    "AND recording_streams.device_platform IS excluded.device_platform "
    "AND recording_streams.calendar_account_id IS excluded.calendar_account_id "
    "AND recording_streams.calendar_event_id IS excluded.calendar_event_id "
    "AND recording_streams.calendar_occurrence_start IS excluded.calendar_occurrence_start "
    "AND (recording_streams.meeting_id IS NULL OR recording_streams.meeting_id = excluded.meeting_id) "
    "AND (recording_streams.stream_session_id IS NULL "
    "OR recording_streams.stream_session_id = excluded.stream_session_id) "
    "AND (recording_streams.stream_created_at IS NULL "
    "OR recording_streams.stream_created_at = excluded.stream_created_at) "
    "AND (recording_streams.stream_end_called_at IS NULL "
    "OR recording_streams.stream_end_called_at = excluded.stream_end_called_at) "
    "AND (recording_streams.hosted_account_id IS NULL "
    "OR recording_streams.hosted_account_id = excluded.hosted_account_id) "
    "AND (recording_streams.hosted_scope_fingerprint IS NULL "
    "OR recording_streams.hosted_scope_fingerprint = excluded.hosted_scope_fingerprint) "
    "AND (recording_streams.hosted_account_generation IS NULL "
    "OR recording_streams.hosted_account_generation = excluded.hosted_account_generation) "
    "AND (recording_streams.recording_ended_at IS NULL "
    "OR recording_streams.recording_ended_at = excluded.recording_ended_at) "
    "AND (recording_streams.terminal_receipt_json IS NULL "
    "OR recording_streams.terminal_receipt_json = excluded.terminal_receipt_json) "
    "AND recording_streams.upload_as_new_meeting <= excluded.upload_as_new_meeting "
    "AND recording_streams.upload_recovery_attempted <= excluded.upload_recovery_attempted "
    "AND recording_streams.microphone_next_sequence <= excluded.microphone_next_sequence "
    "AND recording_streams.microphone_sample_cursor <= excluded.microphone_sample_cursor "
    "AND recording_streams.system_next_sequence <= excluded.system_next_sequence "
    "AND recording_streams.system_sample_cursor <= excluded.system_sample_cursor "
    "AND recording_streams.journal_durable_bytes <= excluded.journal_durable_bytes "
    "AND recording_streams.updated_at_ms <= excluded.updated_at_ms "
    "AND (recording_streams.capture_phase = 'capturing' OR excluded.capture_phase = 'stopped') "
    "AND (recording_streams.delivery_phase != 'delivered' OR excluded.delivery_phase = 'delivered')";

// The save, and the save of a row that keeps its stream session. The second
// sets every column the first does but the session id, whose unique index
// (a page of its own) is then left alone: while a recording is captured its
// row is saved once a second with the same session, and each commit writes
// two pages instead of three. It changes no row when the session moved;
// the full save then runs.
// Never destroyed: a process may end while a stream thread still saves.
const std::string& save_sql() {
    // Built on the first call; a function-local static is initialised once even when several
    // threads arrive together.
    static const std::string* text =
        new std::string(std::string(kSaveHead) + std::string(kSaveSetsBefore) + std::string(kSaveSessionSet) +
                        std::string(kSaveSetsAfter) + std::string(kSaveGuard));
    return *text;
}
const std::string& same_session_save_sql() {
    // The added condition applies to the whole guard, whose last alternative is in parentheses.
    // `IS` also matches null with null, so a row that has no session yet takes this path too.
    static const std::string* text = new std::string(
        std::string(kSaveHead) + std::string(kSaveSetsBefore) + std::string(kSaveSetsAfter) + std::string(kSaveGuard) +
        " AND recording_streams.stream_session_id IS excluded.stream_session_id");
    return *text;
}

// Deletes a row only while it is an empty shell: capture stopped, no hosted identity, no receipt,
// the cursors and the durable byte count at 0 and no cleanup pending. Epoch and journal name must
// match as well, so a caller with outdated values cannot remove a different recording stored under
// the same id.
constexpr std::string_view kDiscardSql =
    "DELETE FROM recording_streams WHERE recording_id = ?1 AND recording_epoch = ?2 AND journal_name = ?3 "
    "AND capture_phase = 'stopped' AND meeting_id IS NULL AND stream_session_id IS NULL "
    "AND hosted_account_id IS NULL AND hosted_scope_fingerprint IS NULL AND hosted_account_generation IS NULL "
    "AND terminal_receipt_json IS NULL AND microphone_next_sequence = 0 AND microphone_sample_cursor = 0 "
    "AND system_next_sequence = 0 AND system_sample_cursor = 0 AND journal_durable_bytes = 0 "
    "AND journal_cleanup_pending = 0";

// Works as compare-and-set: the row must still hold the old scope and generation, so of two
// rebindings from the same authority to a different one only the first finds it. The account stays
// the same, as `?2` is both condition and value. `MAX` keeps the time from falling: with 900
// stored and 850 passed, 900 stays.
constexpr std::string_view kRebindSql =
    "UPDATE recording_streams SET hosted_account_id = ?2, hosted_scope_fingerprint = ?5, "
    "hosted_account_generation = ?6, updated_at_ms = MAX(updated_at_ms, ?7) "
    "WHERE recording_id = ?1 AND hosted_account_id = ?2 AND hosted_scope_fingerprint = ?3 "
    "AND hosted_account_generation = ?4 AND delivery_phase != 'delivered' AND terminal_receipt_json IS NULL";

// Takes an undelivered row back to waiting for auth. It lowers cursors and clears set columns,
// which the guard of a save forbids, so it needs a statement of its own. The whole binding goes at
// once because validation ties session, meeting, account, scope and generation together and allows
// an end call only with a session. The failure text goes too, since a bare failure word, for one,
// is valid only on a blocked row. Capture phase, end time and durable bytes stay as they are.
constexpr std::string_view kRevokeHostedSql =
    "UPDATE recording_streams SET delivery_phase = 'waiting_for_auth', meeting_id = NULL, stream_session_id = NULL, "
    "stream_created_at = NULL, stream_end_called_at = NULL, hosted_account_id = NULL, "
    "hosted_scope_fingerprint = NULL, hosted_account_generation = NULL, calendar_account_id = NULL, "
    "calendar_event_id = NULL, calendar_occurrence_start = NULL, recovery_failure = NULL, "
    "upload_as_new_meeting = 0, microphone_next_sequence = 0, microphone_sample_cursor = 0, "
    "system_next_sequence = 0, system_sample_cursor = 0, updated_at_ms = MAX(updated_at_ms, ?4) "
    "WHERE recording_id = ?1 AND hosted_scope_fingerprint = ?2 AND hosted_account_generation = ?3 "
    "AND delivery_phase != 'delivered' AND terminal_receipt_json IS NULL";

// The three columns are cleared together because `metadata_holds` accepts them only as a full set
// or not at all. The binding and the cursors stay, so a running stream keeps its session.
constexpr std::string_view kRevokeCalendarSql =
    "UPDATE recording_streams SET calendar_account_id = NULL, calendar_event_id = NULL, "
    "calendar_occurrence_start = NULL, updated_at_ms = MAX(updated_at_ms, ?3) "
    "WHERE recording_id = ?1 AND calendar_account_id = ?2 AND delivery_phase != 'delivered' "
    "AND terminal_receipt_json IS NULL";

std::string select_streams(std::string_view tail) {
    // `tail` is appended as it is and has to begin with a space; values reach the query through
    // its numbered parameters. The fixed column list is what lets `decode_recording_stream_row`
    // read by position.
    std::string out = "SELECT ";
    out += kStreamColumns;
    out += " FROM recording_streams";
    out += tail;
    return out;
}

// The unsigned values of a write as SQLite integers, or "sqlite_integer".
template <std::size_t N>
std::expected<std::array<std::int64_t, N>, StoreError> sqlite_integers(const std::array<std::uint64_t, N>& values) {
    // All or nothing: the first value above 2^63 - 1 ends the conversion. Results keep the order
    // of the input, and callers pick them by index.
    std::array<std::int64_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const auto converted = as_sqlite_integer(values[i]);
        if (!converted) return std::unexpected(sqlite_integer_refused());
        out[i] = *converted;
    }
    return out;
}

// Runs one UPDATE that must change exactly one row, then reads the row back
// after the commit; a refused update or a vanished row is `reason`. Without
// `converted` one of the unsigned values did not fit, which fails the write
// before anything is bound.
std::expected<RecordingStreamState, StoreError> checked_update(CoreStore& store, sqlcipher::DecisionCounter& counter,
                                                               std::string_view recording_id, std::string_view reason,
                                                               std::string_view sql, std::span<const sql::Value> params,
                                                               bool converted) {
    auto updated = guarded_write(store, counter, [&]() -> std::expected<void, StoreError> {
        // The body runs after the guard's own steps, so a retired database is reported before a
        // number that does not fit.
        if (!converted) return std::unexpected(sqlite_integer_refused());
        auto changed = sql::execute(store.db(), sql, sql::Params(params));
        if (!changed) return std::unexpected(std::move(changed.error()));
        // The statement's own condition decides. Zero changed rows means that the id is missing or
        // that its columns no longer match, and both give the same `reason`.
        if (*changed != 1) return std::unexpected(StoreError::invalid_recording_stream_state(std::string(reason)));
        return {};
    });
    if (!updated) return std::unexpected(std::move(updated.error()));
    // This read is outside the transaction. The write stays committed if it fails, and the state
    // returned is the row as stored at this moment, validated again, not a copy built from the
    // parameters.
    auto row = load_recording_stream(store, recording_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(StoreError::invalid_recording_stream_state(std::string(reason)));
    return std::move(**row);
}

std::expected<std::vector<RecordingStreamState>, StoreError> read_valid_rows(const CoreStore& store,
                                                                             const std::string& sql,
                                                                             sql::Params params) {
    return read_rows(store.db(), sql, params, &decode_valid_row);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writes

std::expected<void, StoreError> save_recording_stream(CoreStore& store, const RecordingStreamState& s,
                                                      sqlcipher::DecisionCounter& counter) {
    // An invalid state is turned away before the transaction opens, so it is not counted as a
    // write attempt, whereas a number refused below is.
    if (auto valid = validate_recording_stream_state(s); !valid) return valid;
    return guarded_write(store, counter, [&]() -> std::expected<void, StoreError> {
        // The array takes plain numbers, so an absent generation goes in as 0. It is not written
        // as such: its parameter below becomes null unless the state has a generation.
        auto numbers = sqlite_integers<7>({s.hosted_account_generation.value_or(0), s.microphone.next_sequence,
                                           s.microphone.sample_cursor, s.system.next_sequence, s.system.sample_cursor,
                                           s.journal_durable_bytes, s.updated_at_ms});
        if (!numbers) return std::unexpected(std::move(numbers.error()));
        const auto& n = *numbers;
        // Position decides the column: the first value is `?1`, in the order of `kStreamColumns`.
        // Of the numbers, `n[0]` is the generation at `?13`, `n[1]` to `n[5]` are the cursors and
        // durable bytes at `?19` to `?23`, and `n[6]` is the time at `?27`. The string views point
        // into `s`, which must stay unchanged until both statements have run.
        const sql::Value params[kStreamColumnCount] = {
            std::string_view(s.recording_id),
            std::string_view(s.recording_epoch),
            std::string_view(s.journal_name),
            to_word(s.capture_phase),
            to_word(s.delivery_phase),
            std::string_view(s.recording_started_at),
            sql::text_or_null(s.recording_ended_at),
            std::string_view(s.create_idempotency_key),
            sql::text_or_null(s.meeting_id),
            sql::text_or_null(s.stream_session_id),
            sql::text_or_null(s.hosted_account_id),
            sql::text_or_null(s.hosted_scope_fingerprint),
            s.hosted_account_generation ? sql::Value(n[0]) : sql::null,
            sql::text_or_null(s.title),
            sql::text_or_null(s.device_platform),
            sql::text_or_null(s.calendar_account_id),
            sql::text_or_null(s.calendar_event_id),
            sql::text_or_null(s.calendar_occurrence_start),
            n[1],
            n[2],
            n[3],
            n[4],
            n[5],
            sql::flag(s.journal_cleanup_pending),
            sql::text_or_null(s.recovery_failure),
            sql::text_or_null(s.terminal_receipt_json),
            n[6],
            sql::text_or_null(s.stream_created_at),
            sql::text_or_null(s.stream_end_called_at),
            sql::flag(s.upload_as_new_meeting),
            sql::flag(s.upload_recovery_attempted),
        };
        // A new row is inserted by this first statement, session included, and needs no second
        // one.
        auto changed = sql::execute(store.db(), same_session_save_sql(), params);
        // Zero rows means that the session differs or that the guard refused; the full save tells
        // which. With null stored and `s1` given, the first changes nothing and the second fills
        // it in. With `s1` stored and `s2` given, both change nothing. An SQL error skips the
        // second try and is returned below.
        if (changed && *changed == 0) changed = sql::execute(store.db(), save_sql(), params);
        if (!changed) return std::unexpected(std::move(changed.error()));
        // A refused advance shows up as an SQL no-rows error, not as an invalid-state reason.
        if (*changed != 1) return std::unexpected(StoreError::sql(SqlError::no_rows()));
        return {};
    });
}

std::expected<void, StoreError> discard_empty_recording_stream(CoreStore& store, std::string_view recording_id,
                                                               std::string_view recording_epoch,
                                                               std::string_view journal_name,
                                                               sqlcipher::DecisionCounter& counter) {
    return guarded_write(store, counter, [&]() -> std::expected<void, StoreError> {
        auto deleted = sql::execute(store.db(), kDiscardSql, {recording_id, recording_epoch, journal_name});
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        // A missing row, another epoch or journal and a row that is not empty all end here with
        // one reason. A repeated discard therefore fails as well, since the first has removed the
        // row.
        if (*deleted != 1)
            return std::unexpected(StoreError::invalid_recording_stream_state("nonempty_recording_discard"));
        return {};
    });
}

std::expected<RecordingStreamState, StoreError> rebind_hosted_authority(
    CoreStore& store, std::string_view recording_id, std::string_view hosted_account_id,
    std::string_view from_scope_fingerprint, std::uint64_t from_account_generation,
    std::string_view to_scope_fingerprint, std::uint64_t to_account_generation, std::uint64_t updated_at_ms,
    sqlcipher::DecisionCounter& counter) {
    // The conversion is part of the write: a refusal is counted as a failed write.
    std::optional<std::array<std::int64_t, 3>> numbers;
    auto converted = sqlite_integers<3>({from_account_generation, to_account_generation, updated_at_ms});
    // On failure `numbers` stays empty and the error is dropped; `checked_update` raises the same
    // one inside the write.
    if (converted) numbers = *converted;
    // The list has to be built even when the conversion failed. Its nulls are then never bound,
    // because `checked_update` returns before it executes the statement. The order follows `?1` to
    // `?7`: id, account, old scope and generation, new scope and generation, time.
    const sql::Value params[] = {recording_id,
                                 hosted_account_id,
                                 from_scope_fingerprint,
                                 numbers ? sql::Value((*numbers)[0]) : sql::null,
                                 to_scope_fingerprint,
                                 numbers ? sql::Value((*numbers)[1]) : sql::null,
                                 numbers ? sql::Value((*numbers)[2]) : sql::null};
    return checked_update(store, counter, recording_id, "hosted_authority_rebinding", kRebindSql, params,
                          numbers.has_value());
}

// The row is found by id, scope and generation, without the account. If it was rebound to another
// scope or generation in the meantime it does not match, and the call fails with
// `hosted_identity_revocation` instead of clearing the newer binding.
std::expected<RecordingStreamState, StoreError> revoke_hosted_identity(CoreStore& store, std::string_view recording_id,
                                                                       std::string_view scope_fingerprint,
                                                                       std::uint64_t account_generation,
                                                                       std::uint64_t updated_at_ms,
                                                                       sqlcipher::DecisionCounter& counter) {
    std::optional<std::array<std::int64_t, 2>> numbers;
    if (auto converted = sqlite_integers<2>({account_generation, updated_at_ms})) numbers = *converted;
    const sql::Value params[] = {recording_id, scope_fingerprint, numbers ? sql::Value((*numbers)[0]) : sql::null,
                                 numbers ? sql::Value((*numbers)[1]) : sql::null};
    return checked_update(store, counter, recording_id, "hosted_identity_revocation", kRevokeHostedSql, params,
                          numbers.has_value());
}

std::expected<RecordingStreamState, StoreError> revoke_calendar_association(CoreStore& store,
                                                                            std::string_view recording_id,
                                                                            std::string_view calendar_account_id,
                                                                            std::uint64_t updated_at_ms,
                                                                            sqlcipher::DecisionCounter& counter) {
    // An empty `time` stands for the refused conversion. After a success the stored calendar
    // account is null and no longer equals `?2`, so a second call is refused.
    const auto time = as_sqlite_integer(updated_at_ms);
    const sql::Value params[] = {recording_id, calendar_account_id, time ? sql::Value(*time) : sql::null};
    return checked_update(store, counter, recording_id, "calendar_association_revocation", kRevokeCalendarSql, params,
                          time.has_value());
}

// ---------------------------------------------------------------------------
// Reads

std::expected<std::optional<RecordingStreamState>, StoreError> load_recording_stream(const CoreStore& store,
                                                                                     std::string_view recording_id) {
    // A missing id is a success without a value; a failed query or a row that does not decode and
    // validate is an error. The id is unique, as the conflict target of the save requires, so
    // there is at most one row.
    auto rows = read_rows(store.db(), select_streams(" WHERE recording_id = ?1"), {recording_id}, &decode_valid_row);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

std::expected<RecordingAttentionPage, StoreError> attention_page(const CoreStore& store, std::string_view after) {
    // Pages through all rows in id order, 32 at a time, and marks those that need attention rather
    // than filtering on it. `COALESCE` is needed because a delivered row with cleanup 0 and a null
    // failure evaluates to 0 OR 0 OR NULL, which is null and not a boolean. Only the id and the
    // flag are read, so a row that would fail validation still appears.
    const std::string sql = "SELECT recording_id, COALESCE((" + std::string(kAttentionPredicate) +
                            "), 0) FROM recording_streams WHERE recording_id > ?1 ORDER BY recording_id LIMIT 32";
    RecordingAttentionPage page;
    auto read = sql::read_each_row(store.db(), sql, {after}, [&](const sql::Row& row) -> std::expected<void, SqlError> {
        std::string id;
        bool flagged = false;
        if (auto ok = sql::Columns(row).text(0, id).boolean(1, flagged).result(); !ok) return ok;
        // The id is copied here and moved on the next line; the other order would copy a
        // moved-from string.
        if (flagged) page.attention.push_back(id);
        page.scanned.push_back(std::move(id));
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // Continues after the last row looked at, flagged or not, so a page without attention still
    // moves on. With no rows `next_after` is left as constructed.
    if (!page.scanned.empty()) page.next_after = page.scanned.back();
    return page;
}

std::expected<std::vector<RecordingStreamState>, StoreError> list_pending_recording_streams(const CoreStore& store) {
    // Here a null predicate simply fails the `WHERE`, so no `COALESCE` is needed. The rows
    // untouched for longest come first, and the id settles equal times, which keeps the order
    // stable. One invalid row fails the whole list.
    return read_valid_rows(
        store, select_streams(" WHERE " + std::string(kAttentionPredicate) + " ORDER BY updated_at_ms, recording_id"),
        {});
}

std::expected<std::vector<RecordingStreamState>, StoreError> list_delivered_recording_streams(const CoreStore& store,
                                                                                              std::uint64_t limit) {
    // A limit too big for SQLite becomes the largest signed value instead of an error. A plain
    // cast would turn 2^64 - 1 into -1, and SQLite reads a negative limit as no limit.
    const std::int64_t bound_limit = as_sqlite_integer(limit).value_or(std::numeric_limits<std::int64_t>::max());
    return read_valid_rows(store,
                           select_streams(" WHERE delivery_phase = 'delivered' "
                                          "ORDER BY updated_at_ms DESC, recording_id LIMIT ?1"),
                           {bound_limit});
}

// Each comparison yields 1 or 0, so its sum is a count. On an empty table `SUM` gives null where
// `COUNT` gives 0, hence the `COALESCE`. One statement reads all the figures, so they describe the
// same state of the table.
std::expected<RecordingStreamCounts, StoreError> count_recording_streams(const CoreStore& store) {
    // Asked on every companion request: kept prepared.
    return sql::query_one(
        store.db(), store.kept_statements(),
        "SELECT COUNT(*), COALESCE(SUM(capture_phase = 'capturing'), 0), COALESCE(SUM(capture_phase = 'stopped'), 0), "
        "COALESCE(SUM(delivery_phase = 'waiting_for_auth'), 0), COALESCE(SUM(delivery_phase = 'creating_stream'), 0), "
        "COALESCE(SUM(delivery_phase = 'streaming'), 0), COALESCE(SUM(delivery_phase = 'finalizing'), 0), "
        "COALESCE(SUM(delivery_phase = 'delivered'), 0), COALESCE(SUM(delivery_phase = 'blocked'), 0) "
        "FROM recording_streams",
        {}, sql::filled<RecordingStreamCounts>([](const sql::Row& row, RecordingStreamCounts& c) {
            // The indexes follow the order of the select list, so a new count must be added at the
            // same place in both.
            return sql::Columns(row)
                .non_negative_integer(0, c.total)
                .non_negative_integer(1, c.capturing)
                .non_negative_integer(2, c.stopped)
                .non_negative_integer(3, c.waiting_for_auth)
                .non_negative_integer(4, c.creating_stream)
                .non_negative_integer(5, c.streaming)
                .non_negative_integer(6, c.finalizing)
                .non_negative_integer(7, c.delivered)
                .non_negative_integer(8, c.blocked)
                .result();
        }));
}

std::expected<StoreChangeMarker, StoreError> store_change_marker(const CoreStore& store) {
    return sql::query_one(store.db(), "SELECT total_changes(), data_version FROM pragma_data_version", {},
                          sql::filled<StoreChangeMarker>([&](const sql::Row& row, StoreChangeMarker& marker) {
                              // Both numbers have meaning only for the connection they came from,
                              // so the marker carries the store's nonce beside them.
                              marker.owner_nonce = store.owner_nonce();
                              return sql::Columns(row)
                                  .non_negative_integer(0, marker.total_changes)
                                  .non_negative_integer(1, marker.data_version)
                                  .result();
                          }));
}

}  // namespace norvalis::store::recording_stream
