#pragma once

// The row form of a RecordingStreamState and the guarded write transaction
// that every write of recording streams and continuations runs in.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/store/policy_row.hpp"
#include "norvalis/store/recording_stream.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"
#include "sql.hpp"

namespace norvalis::store::recording_stream {

// The 31 columns of a whole-row read, in the order the decoder reads them;
// the insert of a save names and binds them in the same order.
inline constexpr std::string_view kStreamColumns =
    "recording_id, recording_epoch, journal_name, capture_phase, delivery_phase, recording_started_at, "
    "recording_ended_at, create_idempotency_key, meeting_id, stream_session_id, hosted_account_id, "
    "hosted_scope_fingerprint, hosted_account_generation, title, device_platform, calendar_account_id, "
    "calendar_event_id, calendar_occurrence_start, microphone_next_sequence, microphone_sample_cursor, "
    "system_next_sequence, system_sample_cursor, journal_durable_bytes, journal_cleanup_pending, "
    "recovery_failure, terminal_receipt_json, updated_at_ms, stream_created_at, stream_end_called_at, "
    "upload_as_new_meeting, upload_recovery_attempted";
inline constexpr int kStreamColumnCount = 31;

// One row in the column order above, not validated. An unknown phase word is
// a conversion error, a negative count an out-of-range error.
std::expected<RecordingStreamState, store::SqlError> decode_recording_stream_row(const store::sql::Row& row);

// Decodes, then validates (the reads that return whole records).
std::expected<RecordingStreamState, StoreError> decode_valid_row(const store::sql::Row& row);

// Every row of `sql`, each decoded by `decode` (a callable taking a row and
// returning std::expected<T, StoreError>) as soon as it is read. The first
// row that cannot be read or decoded ends the read with its error, and
// nothing is returned.
template <class Decode>
auto read_rows(sqlite3* db, std::string_view sql, store::sql::Params params, Decode&& decode)
    -> std::expected<std::vector<typename std::invoke_result_t<Decode&, const store::sql::Row&>::value_type>,
                     StoreError> {
    std::vector<typename std::invoke_result_t<Decode&, const store::sql::Row&>::value_type> out;
    auto statement = store::sql::Statement::prepare(db, sql, params);
    if (!statement) return std::unexpected(std::move(statement.error()));
    while (true) {
        auto more = statement->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return out;
        auto decoded = decode(statement->row());
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        out.push_back(std::move(*decoded));
    }
}

// An unsigned value as SQLite's signed integer; above 2^63 - 1 none.
inline std::optional<std::int64_t> as_sqlite_integer(std::uint64_t value) noexcept {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

inline StoreError sqlite_integer_refused() { return StoreError::invalid_recording_stream_state("sqlite_integer"); }

// Runs `body` (returning std::expected<T, StoreError>) inside the guarded
// write transaction described in recording_stream.hpp.
template <class Body>
auto guarded_write(CoreStore& store, sqlcipher::DecisionCounter& counter, Body&& body) -> std::invoke_result_t<Body&> {
    using audio_key::diagnostics::EncryptionEvent;
    const std::uint8_t context = counter.count_current(EncryptionEvent::SqlcipherWriteAttempt);
    const sqlcipher::SqlcipherPolicy wanted = sqlcipher::policy_from_bits(store.policy_flags());
    sqlite3* db = store.db();
    auto result = store::sql::in_transaction(db, store::sql::Begin::Immediate, [&]() -> std::invoke_result_t<Body&> {
        auto retired = sqlcipher::is_retired(db);
        if (!retired) return std::unexpected(std::move(retired.error()));
        if (*retired) return std::unexpected(StoreError::database_retired());
        if (wanted != store.stored_policy()) {
            if (auto mirrored = sqlcipher::update_policy(db, wanted.enabled, wanted.fail_closed); !mirrored) {
                return std::unexpected(std::move(mirrored.error()));
            }
        }
        return body();
    });
    if (!result) {
        counter.count(context, EncryptionEvent::SqlcipherWriteFailed);
        return result;
    }
    store.note_stored_policy(wanted);
    if (CoreStore* companion = store.plaintext_companion();
        companion != nullptr && companion->stored_policy() != wanted) {
        // The companion is a retired file another process may hold: never wait for it.
        store::sql::set_busy_timeout(companion->db(), std::chrono::nanoseconds::zero());
        if (sqlcipher::update_policy(companion->db(), wanted.enabled, wanted.fail_closed)) {
            companion->note_stored_policy(wanted);
        } else {
            counter.count(context, EncryptionEvent::SqlcipherPolicyPersistFailed);
        }
    }
    counter.count(context, EncryptionEvent::SqlcipherWriteSucceeded);
    return result;
}

// Whether `text` has between `min` and `max` bytes.
inline bool length_within(std::string_view text, std::size_t min, std::size_t max) noexcept {
    return text.size() >= min && text.size() <= max;
}

}  // namespace norvalis::store::recording_stream
