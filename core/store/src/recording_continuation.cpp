// Continuations of recordings: their document, checks, writes and reads.

#include "norvalis/store/recording_continuation.hpp"

#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "norvalis/support/json.hpp"
#include "norvalis/support/json_decode.hpp"
#include "recording_stream_rows.hpp"

namespace norvalis::store::recording_stream {

namespace {

namespace sql = store::sql;
using store::SqlError;
using support::DecodeResult;
using support::EnumDecoder;
using support::RecordDecoder;
using support::UnknownKeys;

// Up to this bound a double holds every whole number exactly, so a JSON reader that keeps numbers
// as doubles still sees the same sample_origin. validate_continuation accepts the bound itself and
// refuses 9007199254740992.
constexpr std::uint64_t kMaxSampleOrigin = 9'007'199'254'740'991;  // 2^53 - 1
// The cap for prepared_bytes. On activation that count becomes the child's journal_durable_bytes,
// which is bound as a signed 64-bit SQLite integer, so a larger unsigned value would have no
// column form.
constexpr std::uint64_t kMaxSqliteInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Each broken rule in this code ends in this one error, so a caller learns that the evidence or
// identity did not match but not which check refused. SQL and JSON failures keep their own error
// kinds.
StoreError conflict() {
    return StoreError::snapshot_conflict("recording_continuation", "original evidence or child identity changed");
}

std::expected<void, StoreError> refuse() { return std::unexpected(conflict()); }

// ---------------------------------------------------------------------------
// The document

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    // An absent value becomes an explicit null and its key stays in the document, which keeps "no
    // value" distinct from an empty string.
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json lane_json(const RecordingLaneCursor& lane) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["next_sequence"] = lane.next_sequence;
    out["sample_cursor"] = lane.sample_cursor;
    return out;
}

// Leaves out hosted_account_id and the three calendar fields, because validate_continuation
// requires them to equal the outer parent_* fields and decode_continuation_state copies them back
// from there. A new state field that takes part in equality needs a line here and in
// parent_decoder. Without both, a decoded parent would differ from the live row and activation
// would refuse.
nlohmann::ordered_json parent_json(const RecordingStreamState& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["recording_id"] = s.recording_id;
    out["recording_epoch"] = s.recording_epoch;
    out["journal_name"] = s.journal_name;
    out["capture_phase"] = to_word(s.capture_phase);
    out["delivery_phase"] = to_word(s.delivery_phase);
    out["recording_started_at"] = s.recording_started_at;
    out["recording_ended_at"] = text_or_null(s.recording_ended_at);
    out["create_idempotency_key"] = s.create_idempotency_key;
    out["meeting_id"] = text_or_null(s.meeting_id);
    out["stream_session_id"] = text_or_null(s.stream_session_id);
    out["stream_created_at"] = text_or_null(s.stream_created_at);
    out["stream_end_called_at"] = text_or_null(s.stream_end_called_at);
    out["hosted_scope_fingerprint"] = text_or_null(s.hosted_scope_fingerprint);
    out["hosted_account_generation"] = s.hosted_account_generation
                                           ? nlohmann::ordered_json(*s.hosted_account_generation)
                                           : nlohmann::ordered_json(nullptr);
    out["title"] = text_or_null(s.title);
    out["device_platform"] = text_or_null(s.device_platform);
    out["microphone"] = lane_json(s.microphone);
    out["system"] = lane_json(s.system);
    out["journal_durable_bytes"] = s.journal_durable_bytes;
    out["journal_cleanup_pending"] = s.journal_cleanup_pending;
    out["recovery_failure"] = text_or_null(s.recovery_failure);
    out["terminal_receipt_json"] = text_or_null(s.terminal_receipt_json);
    out["updated_at_ms"] = s.updated_at_ms;
    return out;
}

// Built on first use and kept for the life of the program, so the returned reference stays valid.
// Unlisted keys are skipped rather than rejected, so a document with extra keys can still be read,
// but those keys are lost when it is written again.
const support::Decoder<RecordingStreamState>& parent_decoder() {
    static const support::Decoder<RecordingStreamState> decoder = [] {
        const auto lane =
            support::object_form(RecordDecoder<RecordingLaneCursor>("RecordingLaneCursor", UnknownKeys::Skip)
                                     .field("next_sequence", &RecordingLaneCursor::next_sequence)
                                     .field("sample_cursor", &RecordingLaneCursor::sample_cursor));
        // These words, and the delivery words below, have to agree with what to_word writes in
        // parent_json. A word missing here would make a stored document unreadable.
        const EnumDecoder<CapturePhase> capture(
            "CapturePhase", {{"capturing", CapturePhase::Capturing}, {"stopped", CapturePhase::Stopped}});
        const EnumDecoder<DeliveryPhase> delivery("DeliveryPhase", {{"waiting_for_auth", DeliveryPhase::WaitingForAuth},
                                                                    {"creating_stream", DeliveryPhase::CreatingStream},
                                                                    {"streaming", DeliveryPhase::Streaming},
                                                                    {"finalizing", DeliveryPhase::Finalizing},
                                                                    {"delivered", DeliveryPhase::Delivered},
                                                                    {"blocked", DeliveryPhase::Blocked}});
        using S = RecordingStreamState;
        return support::object_form(RecordDecoder<S>("RecordingStreamState", UnknownKeys::Skip)
                                        .field("recording_id", &S::recording_id)
                                        .field("recording_epoch", &S::recording_epoch)
                                        .field("journal_name", &S::journal_name)
                                        .field("capture_phase", &S::capture_phase, capture)
                                        .field("delivery_phase", &S::delivery_phase, delivery)
                                        .field("recording_started_at", &S::recording_started_at)
                                        .optional("recording_ended_at", &S::recording_ended_at)
                                        .field("create_idempotency_key", &S::create_idempotency_key)
                                        .optional("meeting_id", &S::meeting_id)
                                        .optional("stream_session_id", &S::stream_session_id)
                                        .optional("stream_created_at", &S::stream_created_at)
                                        .optional("stream_end_called_at", &S::stream_end_called_at)
                                        .optional("hosted_scope_fingerprint", &S::hosted_scope_fingerprint)
                                        .optional("hosted_account_generation", &S::hosted_account_generation)
                                        .optional("title", &S::title)
                                        .optional("device_platform", &S::device_platform)
                                        .field("microphone", &S::microphone, lane)
                                        .field("system", &S::system, lane)
                                        .field("journal_durable_bytes", &S::journal_durable_bytes)
                                        .field("journal_cleanup_pending", &S::journal_cleanup_pending)
                                        .optional("recovery_failure", &S::recovery_failure)
                                        .optional("terminal_receipt_json", &S::terminal_receipt_json)
                                        .field("updated_at_ms", &S::updated_at_ms));
    }();
    return decoder;
}

// Covers only the form of the document: names, types and which keys may be absent. Relations
// between fields, such as a child epoch that differs from the parent's, are left to
// validate_continuation, which decode_continuation_state runs afterwards.
const support::Decoder<RecordingContinuation>& continuation_decoder() {
    using C = RecordingContinuation;
    static const support::Decoder<C> decoder =
        support::object_form(RecordDecoder<C>("RecordingContinuation", UnknownKeys::Skip)
                                 .field("parent", &C::parent, parent_decoder())
                                 .field("parent_account_id", &C::parent_account_id)
                                 .optional("parent_calendar_account_id", &C::parent_calendar_account_id)
                                 .optional("parent_calendar_event_id", &C::parent_calendar_event_id)
                                 .optional("parent_calendar_occurrence_start", &C::parent_calendar_occurrence_start)
                                 .field("parent_head_json", &C::parent_head_json)
                                 .field("child_epoch", &C::child_epoch)
                                 .field("child_create_key", &C::child_create_key)
                                 .field("child_journal_name", &C::child_journal_name)
                                 .field("sample_origin", &C::sample_origin)
                                 .field("prepared_bytes", &C::prepared_bytes)
                                 .field("activated", &C::activated)
                                 .field("cleanup_authorized", &C::cleanup_authorized)
                                 .field("original_cleanup_complete", &C::original_cleanup_complete));
    return decoder;
}

// ---------------------------------------------------------------------------
// Stored rows

constexpr std::string_view kStoredSql =
    "SELECT state_json FROM recording_continuations WHERE parent_session_id = ?1 AND recording_id = ?2";
// Rewrites the document alone. The chain_index and child_epoch columns keep their inserted values,
// which stays consistent because update_stored refuses a changed child_epoch and activation
// changes only the activated flag.
constexpr std::string_view kUpdateSql =
    "UPDATE recording_continuations SET state_json = ?2 WHERE parent_session_id = ?1 AND recording_id = ?3";
// Turns the parent's stream row into the child's in place, under the same recording_id. The
// columns set here must stay in step with derived_child: a field reset in one but not the other
// would leave a row that differs from the child that was checked. The WHERE clause names the
// parent's epoch and session, so a row that has already moved on matches nothing.
constexpr std::string_view kActivateRowSql =
    "UPDATE recording_streams SET recording_epoch = ?2, journal_name = ?3, create_idempotency_key = ?4, "
    "recording_started_at = ?5, title = ?6, delivery_phase = 'creating_stream', meeting_id = NULL, "
    "stream_session_id = NULL, stream_created_at = NULL, stream_end_called_at = NULL, hosted_account_id = NULL, "
    "hosted_scope_fingerprint = NULL, hosted_account_generation = NULL, calendar_account_id = NULL, "
    "calendar_event_id = NULL, calendar_occurrence_start = NULL, microphone_next_sequence = 0, "
    "microphone_sample_cursor = 0, system_next_sequence = 0, system_sample_cursor = 0, journal_durable_bytes = ?7, "
    "journal_cleanup_pending = 0, recovery_failure = NULL, updated_at_ms = ?8 "
    "WHERE recording_id = ?1 AND recording_epoch = ?9 AND stream_session_id = ?10 AND capture_phase = 'stopped' "
    "AND terminal_receipt_json IS NULL";

// Stored text passes the same validation as new input, because decode_continuation_state ends with
// validate_continuation. A row that breaks a rule therefore comes back as an error, not as a
// continuation.
std::expected<RecordingContinuation, StoreError> decode_state_column(const sql::Row& row, int column) {
    auto text = row.text(column);
    if (!text) return std::unexpected(StoreError::sql(std::move(text.error())));
    return decode_continuation_state(*text);
}

// The order text is joined into the SQL, not bound, so it must be a fixed fragment; both callers
// pass literals ending in LIMIT 1. No row gives an empty optional, which callers must tell apart
// from an error.
std::expected<std::optional<RecordingContinuation>, StoreError> load_one(const CoreStore& store,
                                                                         std::string_view recording_id,
                                                                         std::string_view order) {
    auto rows = read_rows(
        store.db(), "SELECT state_json FROM recording_continuations WHERE recording_id = ?1 " + std::string(order),
        {recording_id}, [](const sql::Row& row) { return decode_state_column(row, 0); });
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

// Dereferences the parent's stream_session_id, so the continuation must have passed
// validate_continuation first; both callers do that. The outer expected carries a failed query,
// the inner optional a missing row.
std::expected<std::optional<std::string>, StoreError> stored_state_json(sqlite3* db, const RecordingContinuation& c) {
    return sql::query_optional(db, kStoredSql,
                               {std::string_view(*c.parent.stream_session_id), std::string_view(c.parent.recording_id)},
                               [](const sql::Row& row) { return row.text(0); });
}

// Equal apart from what a later put may change.
bool same_identity(RecordingContinuation stored, const RecordingContinuation& next) {
    // The parameter is a copy, so overwriting these three fields leaves the caller's value alone.
    // The activated flag is deliberately not among them: a put that flips it compares unequal and
    // is refused, which leaves activate_continuation as the way to set it.
    stored.prepared_bytes = next.prepared_bytes;
    stored.cleanup_authorized = next.cleanup_authorized;
    stored.original_cleanup_complete = next.original_cleanup_complete;
    return stored == next;
}

// A first put: checks the parent against the stored row and the chain, then inserts.
std::expected<void, StoreError> insert_new(CoreStore& store, const RecordingContinuation& c, const std::string& text) {
    // A continuation enters the table with no progress at all. Prepared bytes and the cleanup
    // flags come through later puts, where update_stored can compare them with what was stored
    // before.
    if (c.activated || c.cleanup_authorized || c.original_cleanup_complete || c.prepared_bytes != 0) return refuse();
    auto row = load_recording_stream(store, c.parent.recording_id);
    if (!row) return std::unexpected(std::move(row.error()));
    // The recorded parent must equal the whole live row, not just its ids. If the stream row
    // changed after the caller read it, even only in updated_at_ms, the put is refused and the
    // caller has to start from the current state.
    if (!*row || **row != c.parent) return refuse();

    // The chain index is a column and not part of the document, so it has to be read beside the
    // decoded continuation.
    struct Link {
        std::int64_t chain_index = 0;
        RecordingContinuation continuation;
    };
    auto latest = read_rows(store.db(),
                            "SELECT chain_index, state_json FROM recording_continuations WHERE recording_id = ?1 "
                            "ORDER BY chain_index DESC LIMIT 1",
                            {std::string_view(c.parent.recording_id)},
                            [](const sql::Row& row) -> std::expected<Link, StoreError> {
                                auto index = row.integer(0);
                                if (!index) return std::unexpected(StoreError::sql(std::move(index.error())));
                                auto continuation = decode_state_column(row, 1);
                                if (!continuation) return std::unexpected(std::move(continuation.error()));
                                return Link{*index, std::move(*continuation)};
                            });
    if (!latest) return std::unexpected(std::move(latest.error()));
    std::int64_t chain_index = 1;
    if (!latest->empty()) {
        const Link& link = latest->front();
        const RecordingContinuation& previous = link.continuation;
        // A new link must start where the last one ended. If link 1 goes from epoch A to B, link 2
        // must have B as its parent epoch, and link 1 must be activated. The account and the
        // hosted scope must also carry over unchanged. Once cleanup of the previous original is
        // authorized, the chain can no longer be extended.
        if (!previous.activated || previous.cleanup_authorized || previous.child_epoch != c.parent.recording_epoch ||
            previous.parent_account_id != c.parent_account_id ||
            previous.parent.hosted_scope_fingerprint != c.parent.hosted_scope_fingerprint) {
            return refuse();
        }
        // The first link's parent holds the epoch the recording began with. With links A to B and
        // B to C stored, a new link from C to A is refused here, since it would lead the chain
        // back to its start.
        auto first = load_first_continuation(store, c.parent.recording_id);
        if (!first) return std::unexpected(std::move(first.error()));
        if (*first && (*first)->parent.recording_epoch == c.child_epoch) return refuse();
        // Adding one to the largest int64 would be signed overflow, which is undefined in C++, so
        // the chain ends there instead.
        if (link.chain_index == std::numeric_limits<std::int64_t>::max()) return refuse();
        chain_index = link.chain_index + 1;
    }
    auto inserted =
        sql::execute(store.db(),
                     "INSERT INTO recording_continuations (parent_session_id, recording_id, chain_index, "
                     "child_epoch, state_json) VALUES (?1, ?2, ?3, ?4, ?5)",
                     {std::string_view(*c.parent.stream_session_id), std::string_view(c.parent.recording_id),
                      chain_index, std::string_view(c.child_epoch), std::string_view(text)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

std::expected<void, StoreError> update_stored(CoreStore& store, const RecordingContinuation& c,
                                              std::string_view stored_text, const std::string& text) {
    auto stored = decode_continuation_state(stored_text);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Progress moves in one direction. Before activation prepared_bytes may go from 4096 to 8192
    // but not back; after activation it must stay equal, because the child row has taken it as its
    // durable size. A cleanup flag once true cannot return to false. Putting the stored document
    // again passes all these tests, so a repeated put is harmless.
    if (!same_identity(*stored, c) || c.prepared_bytes < stored->prepared_bytes ||
        (stored->activated && c.prepared_bytes != stored->prepared_bytes) ||
        (stored->cleanup_authorized && !c.cleanup_authorized) ||
        (stored->original_cleanup_complete && !c.original_cleanup_complete)) {
        return refuse();
    }
    auto updated = sql::execute(store.db(), kUpdateSql,
                                {std::string_view(*c.parent.stream_session_id), std::string_view(text),
                                 std::string_view(c.parent.recording_id)});
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
}

std::expected<void, StoreError> write_continuation(CoreStore& store, const RecordingContinuation& c,
                                                   const StoreChangeMarker* expected,
                                                   sqlcipher::DecisionCounter& counter) {
    // Checks and serialization come before the guarded write, so a bad document fails without
    // entering it. Validation also guarantees the stream_session_id that the lookups and
    // statements below dereference.
    if (auto valid = validate_continuation(c); !valid) return valid;
    auto text = continuation_state_json(c);
    if (!text) return std::unexpected(std::move(text.error()));
    return guarded_write(store, counter, [&]() -> std::expected<void, StoreError> {
        if (expected != nullptr) {
            // Read under the write lock and after the policy mirror, so that
            // the mirror's own change also counts as a change.
            auto marker = store_change_marker(store);
            if (!marker) return std::unexpected(std::move(marker.error()));
            if (*marker != *expected) return refuse();
        }
        // Whether this is an insert or an update is decided inside the guarded write, from the row
        // itself. The caller does not say which it expects, and the two paths apply different
        // rules.
        auto stored = stored_state_json(store.db(), c);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored) return insert_new(store, c, *text);
        return update_stored(store, c, **stored, *text);
    });
}

// Builds the child state that activation will accept. Only the start time, title and update time
// are taken from the given child; the rest follows from the continuation. Comparing the result
// with that same child therefore leaves those three free and pins every other compared field.
RecordingStreamState derived_child(const RecordingContinuation& c, const RecordingStreamState& child) {
    // Starting from a copy of the parent keeps what is not reset below, such as recording_id, the
    // stopped capture phase, the end time and the device platform. kActivateRowSql leaves those
    // columns alone as well.
    RecordingStreamState d = c.parent;
    d.recording_epoch = c.child_epoch;
    d.journal_name = c.child_journal_name;
    d.create_idempotency_key = c.child_create_key;
    d.recording_started_at = child.recording_started_at;
    d.title = child.title;
    d.delivery_phase = DeliveryPhase::CreatingStream;
    d.meeting_id.reset();
    d.stream_session_id.reset();
    d.stream_created_at.reset();
    d.stream_end_called_at.reset();
    d.hosted_account_id.reset();
    d.hosted_scope_fingerprint.reset();
    d.hosted_account_generation.reset();
    d.calendar_account_id.reset();
    d.calendar_event_id.reset();
    d.calendar_occurrence_start.reset();
    d.recovery_failure.reset();
    // Both lanes restart for the new stream, matching the zero sequences and sample cursors that
    // kActivateRowSql writes.
    d.microphone = {};
    d.system = {};
    d.journal_durable_bytes = c.prepared_bytes;
    d.journal_cleanup_pending = false;
    d.updated_at_ms = child.updated_at_ms;
    return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks and the document

std::expected<void, StoreError> validate_continuation(const RecordingContinuation& c) {
    const RecordingStreamState& p = c.parent;
    if (auto valid = validate_recording_stream_state(p); !valid) return valid;
    // Only a stopped recording that has a stream session and no terminal receipt can be continued.
    // Code that runs after this check relies on it when it dereferences stream_session_id.
    if (p.capture_phase != CapturePhase::Stopped || p.terminal_receipt_json || !p.stream_session_id ||
        p.upload_as_new_meeting || p.upload_recovery_attempted) {
        return refuse();
    }
    // The account and calendar values exist twice in memory, in the parent and beside it, but only
    // the outer copies are serialized. Requiring them to agree means that decoding restores the
    // same parent.
    if (!p.hosted_account_id || *p.hosted_account_id != c.parent_account_id ||
        p.calendar_account_id != c.parent_calendar_account_id || p.calendar_event_id != c.parent_calendar_event_id ||
        p.calendar_occurrence_start != c.parent_calendar_occurrence_start) {
        return refuse();
    }
    if (c.sample_origin > kMaxSampleOrigin || c.prepared_bytes > kMaxSqliteInteger) return refuse();
    if (!length_within(c.parent_head_json, 1, 32'768)) return refuse();
    // The child must differ from its parent in epoch, create key and journal name, so neither can
    // be mistaken for the other. The journal name must also be a single path component: "." and
    // "..", slashes, backslashes and NUL are refused. The explicit length 3 is needed because the
    // set begins with NUL; built from a plain C string it would be empty and match nothing.
    if (!length_within(c.child_epoch, 1, 128) || c.child_epoch == p.recording_epoch ||
        !length_within(c.child_create_key, 1, 160) || c.child_create_key == p.create_idempotency_key ||
        !length_within(c.child_journal_name, 1, 160) || c.child_journal_name == "." || c.child_journal_name == ".." ||
        c.child_journal_name == p.journal_name ||
        c.child_journal_name.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) {
        return refuse();
    }
    // Read as two cases. With cleanup authorized, the continuation must be activated; without it,
    // cleanup cannot be complete. So authorized but not activated is refused, and so is complete
    // but not authorized, which leaves the order activated, then authorized, then complete.
    if (c.cleanup_authorized ? !c.activated : c.original_cleanup_complete) return refuse();
    return {};
}

// The ordered JSON type keeps keys in insertion order, so equal continuations serialize with the
// same key order. Keys here must match those in continuation_decoder.
std::expected<std::string, StoreError> continuation_state_json(const RecordingContinuation& c) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["parent"] = parent_json(c.parent);
    out["parent_account_id"] = c.parent_account_id;
    out["parent_calendar_account_id"] = text_or_null(c.parent_calendar_account_id);
    out["parent_calendar_event_id"] = text_or_null(c.parent_calendar_event_id);
    out["parent_calendar_occurrence_start"] = text_or_null(c.parent_calendar_occurrence_start);
    out["parent_head_json"] = c.parent_head_json;
    out["child_epoch"] = c.child_epoch;
    out["child_create_key"] = c.child_create_key;
    out["child_journal_name"] = c.child_journal_name;
    out["sample_origin"] = c.sample_origin;
    out["prepared_bytes"] = c.prepared_bytes;
    out["activated"] = c.activated;
    out["cleanup_authorized"] = c.cleanup_authorized;
    out["original_cleanup_complete"] = c.original_cleanup_complete;
    auto text = support::dump_compact(out);
    if (!text) return std::unexpected(StoreError::json(std::move(text.error())));
    return std::move(*text);
}

std::expected<RecordingContinuation, StoreError> decode_continuation_state(std::string_view state_json) {
    auto decoded = support::decode_json(state_json, continuation_decoder());
    if (!decoded) return std::unexpected(StoreError::json(support::JsonError{std::move(decoded.error().message)}));
    RecordingContinuation c = std::move(*decoded);
    // These four parent fields are not in the parent's JSON and have to be filled in before
    // validation, which would otherwise refuse the parent for its missing hosted account.
    c.parent.hosted_account_id = c.parent_account_id;
    c.parent.calendar_account_id = c.parent_calendar_account_id;
    c.parent.calendar_event_id = c.parent_calendar_event_id;
    c.parent.calendar_occurrence_start = c.parent_calendar_occurrence_start;
    if (auto valid = validate_continuation(c); !valid) return std::unexpected(std::move(valid.error()));
    return c;
}

// ---------------------------------------------------------------------------
// Writes

std::expected<void, StoreError> put_continuation(CoreStore& store, const RecordingContinuation& continuation,
                                                 sqlcipher::DecisionCounter& counter) {
    // The null marker skips the change check, so this put depends only on the stored rows and the
    // rules for insert or update.
    return write_continuation(store, continuation, nullptr, counter);
}

std::expected<void, StoreError> put_continuation_if_unchanged(CoreStore& store,
                                                              const RecordingContinuation& continuation,
                                                              const StoreChangeMarker& expected,
                                                              sqlcipher::DecisionCounter& counter) {
    return write_continuation(store, continuation, &expected, counter);
}

std::expected<void, StoreError> activate_continuation(CoreStore& store, const RecordingContinuation& c,
                                                      const RecordingStreamState& child,
                                                      sqlcipher::DecisionCounter& counter) {
    if (auto valid = validate_continuation(c); !valid) return valid;
    if (auto valid = validate_recording_stream_state(child); !valid) return valid;
    if (!c.parent.stream_session_id) return refuse();
    // The child is checked against a state derived from itself, so a mismatch means a field other
    // than the start time, title or update time is wrong. Its update time may equal the parent's
    // but not precede it.
    if (c.activated || child != derived_child(c, child) || child.updated_at_ms < c.parent.updated_at_ms) {
        return refuse();
    }
    // The flag is set on a copy because the unactivated original is still needed: the stored
    // document must equal it inside the guarded write.
    RecordingContinuation activated = c;
    activated.activated = true;
    auto text = continuation_state_json(activated);
    if (!text) return std::unexpected(std::move(text.error()));

    return guarded_write(store, counter, [&]() -> std::expected<void, StoreError> {
        sqlite3* db = store.db();
        auto stored_text = stored_state_json(db, c);
        if (!stored_text) return std::unexpected(std::move(stored_text.error()));
        // A continuation that was never put is reported as a missing row, which lets a caller tell
        // it from a conflict with a stored one.
        if (!*stored_text) return std::unexpected(StoreError::sql(SqlError::no_rows()));
        auto stored = decode_continuation_state(**stored_text);
        if (!stored) return std::unexpected(std::move(stored.error()));
        // Compares everything, prepared_bytes and flags included. A second activation with the
        // same arguments stops here, because the stored document is by then marked activated.
        if (*stored != c) return refuse();
        auto row = load_recording_stream(store, child.recording_id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row || **row != c.parent) return refuse();

        const auto bytes = as_sqlite_integer(child.journal_durable_bytes);
        const auto time = as_sqlite_integer(child.updated_at_ms);
        if (!bytes || !time) {
            // The numbers 7 and 8 are the placeholders of these values in kActivateRowSql and must
            // change with it. If both values are too large, the byte count is the one reported.
            return std::unexpected(
                StoreError::sql(SqlError::conversion(!bytes ? 7 : 8, "INTEGER", "value above 2^63 - 1")));
        }
        auto moved =
            sql::execute(db, kActivateRowSql,
                         {std::string_view(child.recording_id), std::string_view(child.recording_epoch),
                          std::string_view(child.journal_name), std::string_view(child.create_idempotency_key),
                          std::string_view(child.recording_started_at), sql::text_or_null(child.title), *bytes, *time,
                          std::string_view(c.parent.recording_epoch), std::string_view(*c.parent.stream_session_id)});
        if (!moved) return std::unexpected(std::move(moved.error()));
        // Exactly one stream row must have moved. Zero means the WHERE clause found no row in the
        // expected parent state, and the document must not then be marked activated.
        if (*moved != 1) return refuse();
        // The stream row has just lost the parent's session, meeting and lane cursors. The
        // document still holds them under "parent", so it is where later readers find the
        // original's identity.
        auto updated = sql::execute(db, kUpdateSql,
                                    {std::string_view(*c.parent.stream_session_id), std::string_view(*text),
                                     std::string_view(c.parent.recording_id)});
        if (!updated) return std::unexpected(std::move(updated.error()));
        return {};
    });
}

// ---------------------------------------------------------------------------
// Reads

std::expected<std::optional<RecordingContinuation>, StoreError> load_latest_continuation(
    const CoreStore& store, std::string_view recording_id) {
    // Chain indexes grow by one with each insert, so the highest index is the newest link.
    return load_one(store, recording_id, "ORDER BY chain_index DESC LIMIT 1");
}

std::expected<std::optional<RecordingContinuation>, StoreError> load_first_continuation(const CoreStore& store,
                                                                                        std::string_view recording_id) {
    return load_one(store, recording_id, "ORDER BY chain_index LIMIT 1");
}

std::expected<std::vector<RecordingContinuation>, StoreError> load_continuation_chain(const CoreStore& store,
                                                                                      std::string_view recording_id) {
    // Returns the links from oldest to newest with no limit. For a caller that wants bounded
    // reads, list_continuations_after gives the same order in pages.
    return read_rows(store.db(),
                     "SELECT state_json FROM recording_continuations WHERE recording_id = ?1 ORDER BY chain_index",
                     {recording_id}, [](const sql::Row& row) { return decode_state_column(row, 0); });
}

std::expected<std::vector<ContinuationPageEntry>, StoreError> list_continuations_after(const CoreStore& store,
                                                                                       std::string_view recording_id,
                                                                                       std::int64_t after) {
    // The bound is exclusive and a page holds at most 32 links, so a caller passes the last index
    // it received to get the next page. Indexes start at 1: for a chain of 40, after 0 gives 1 to
    // 32, after 32 gives 33 to 40, and after 40 gives an empty page.
    return read_rows(store.db(),
                     "SELECT chain_index, state_json FROM recording_continuations WHERE recording_id = ?1 "
                     "AND chain_index > ?2 ORDER BY chain_index LIMIT 32",
                     {recording_id, after},
                     [](const sql::Row& row) -> std::expected<ContinuationPageEntry, StoreError> {
                         auto index = row.integer(0);
                         if (!index) return std::unexpected(StoreError::sql(std::move(index.error())));
                         auto continuation = decode_state_column(row, 1);
                         if (!continuation) return std::unexpected(std::move(continuation.error()));
                         return ContinuationPageEntry{*index, std::move(*continuation)};
                     });
}

}  // namespace norvalis::store::recording_stream
