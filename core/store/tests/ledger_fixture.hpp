/*
 * Builds SQLite stores in known states and fills them with rows whose hashes agree with their
 * contents. store_at passes pristine_data_steps to the schema fixture, which yields an empty store
 * whose digests all start from its own instance id. The capture helpers share one scenario
 * (meeting meet-1, session s-1 at generation 7, start request req-1) and turn a request into
 * canonical JSON, then a hash of that JSON, then a row. Several writers repeat those identifiers
 * as literals, so a changed value has to be changed in each of them. Row writers go through run,
 * which records a GoogleTest failure and returns false when a statement does not finish.
 */
#pragma once

// Test helpers for the ledger verifiers: stores laid out at a schema version
// with the rows that the data steps of that version write, canonical capture
// requests, and writers for the legacy ledger rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "capture_requests.hpp"
#include "headroom.hpp"
#include "host_contract.hpp"
#include "ledger_primitives.hpp"
#include "norvalis/outbox/rules.hpp"
#include "outbox_rows.hpp"
#include "row_readers.hpp"
#include "schema_fixture.hpp"
#include "snapshots.hpp"
#include "u64_key.hpp"
#include "verified_start.hpp"

namespace norvalis::store::testing {

// 64 characters is the length of a SHA-256 digest in hex, so this fills a digest column or hash
// input where nothing has been hashed yet.
inline const std::string kZeroDigest(64, '0');

// Runs one statement whose parameters are texts, integers or NULL (nullopt).
using Value = std::optional<sql::Value>;
// Success means the first step ends in SQLITE_DONE, so a statement that returns a row counts as a
// failure. Failures are non-fatal: the test goes on, and the caller must look at the result if
// later steps depend on it.
inline bool run(sqlite3* db, std::string_view sql, std::vector<Value> values = {}) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, std::string(sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
        return false;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // SQLite numbers parameters from 1, so values[0] binds to ?1. A parameter that a statement
        // uses several times, such as ?3 in the version 9 insert, takes one entry in values.
        const int index = static_cast<int>(i) + 1;
        if (!values[i]) {
            sqlite3_bind_null(stmt, index);
        } else if (const auto* n = std::get_if<std::int64_t>(&*values[i])) {
            sqlite3_bind_int64(stmt, index, *n);
        } else {
            const auto text = std::get<std::string_view>(*values[i]);
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text, and the explicit length
            // means the view needs no terminating NUL.
            sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    }
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    // When the step failed, sqlite3_finalize reports that same error again, so sqlite3_errmsg
    // still describes it here.
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    return rc == SQLITE_DONE;
}

// Yields an empty string if the query gives no row. The text is copied before sqlite3_finalize,
// because the column pointer dies with the statement.
inline std::string instance_id(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT instance_id FROM core_store_instance", -1, &stmt, nullptr);
    std::string id;
    if (sqlite3_step(stmt) == SQLITE_ROW) id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return id;
}

// The lineage depends on the instance id alone, so it can be recomputed at any step and two stores
// with different ids get different lineages.
inline std::string lineage_of(sqlite3* db) { return domain_sha256_hex("store-lineage-instance-v1", {instance_id(db)}); }

// The 21 facts of the sealed empty journal, hashed as the attestation takes them.
inline std::string pristine_attestation(sqlite3* db) {
    const std::string k0 = format_u64_key(0);
    const std::string k1 = format_u64_key(1);
    // The digest covers the facts by position and by their exact text. Some zeros go in as k0 and
    // others as a plain "0", and swapping the two forms or the order changes the attestation.
    return domain_sha256_hex(
        "outbox-materialized-attestation-v1",
        {instance_id(db), "1", "1", lineage_of(db), k1, k0, k0, k0, "0", k0, k0, k0, k0, k0, k0, k0, kZeroDigest,
         kZeroDigest,     "0", k0,  kZeroDigest});
}

// The rows that the data steps of a new store write, hand-built: the sealed
// empty journal (7), its attestation (9), the empty receipt projection (12)
// and the rotation authority of the initial journal (16).
inline std::expected<void, std::string> pristine_data_steps(sqlite3* db, std::int64_t version) {
    const std::string k0 = format_u64_key(0);
    // Stays true for versions without a branch below, so those steps succeed without writing
    // anything.
    bool ok = true;
    if (version == 7) {
        // This updates the singleton row instead of inserting it, so the row has to exist before
        // the step runs. The temporary string behind the view lives until the end of the full
        // expression, which covers the call to run.
        ok = run(db, "UPDATE outbox_command_journal_meta SET sealed = 1, store_lineage_id = ?1 WHERE singleton = 1",
                 {std::string_view(lineage_of(db))});
    } else if (version == 9) {
        ok = run(db, "INSERT INTO outbox_materialized_attestation VALUES (1, ?1, 0, ?2, ?3, ?3, ?4)",
                 {std::string_view(lineage_of(db)), std::string_view(k0), std::string_view(kZeroDigest),
                  std::string_view(pristine_attestation(db))});
    } else if (version == 12) {
        const std::string instance = instance_id(db);
        const std::string lineage = lineage_of(db);
        const std::string state =
            domain_sha256_hex("outbox-receipt-projection-state-v1", {instance, lineage, k0, k0, k0, k0, kZeroDigest});
        // The version 9 attestation is recomputed, not read back. It gives the value that step 9
        // stored because both come from the same instance id and constants.
        const std::string v9 = pristine_attestation(db);
        // The digests are chained: the state hash goes into this attestation together with the
        // version 9 one, so a change to any earlier fact changes the final value too.
        const std::string attestation = domain_sha256_hex("outbox-receipt-projection-attestation-v1",
                                                          {instance, lineage, state, k0, kZeroDigest, v9});
        // Values go in by table position. Two counters are stored as integer 0 here, while the
        // state hash above takes k0 in the matching places.
        ok = run(
            db, "INSERT INTO outbox_receipt_projection_meta VALUES (1, ?1, ?2, ?3, ?3, 0, 0, ?4, ?5, ?3, ?4, ?6, ?7)",
            {std::string_view(instance), std::string_view(lineage), std::string_view(k0), std::string_view(kZeroDigest),
             std::string_view(state), std::string_view(v9), std::string_view(attestation)});
    } else if (version == 16) {
        // This step marks emptiness with the SHA-256 of empty input, not with kZeroDigest as steps
        // 9 and 12 do. The same value must go into both the attestation and the row.
        const std::string empty = support::sha256_hex(std::string_view());
        const std::string attestation = domain_sha256_hex(
            "outbox-rotation-request-authority-v1", {instance_id(db), lineage_of(db), k0, k0, k0, k0, "0", empty});
        ok = run(db, "INSERT INTO outbox_rotation_request_authority VALUES (1, ?1, ?2, ?2, 0, ?2, 0, ?3, ?4)",
                 {std::string_view(lineage_of(db)), std::string_view(k0), std::string_view(empty),
                  std::string_view(attestation)});
    }
    if (!ok) return std::unexpected("data step " + std::to_string(version) + ": " + sqlite3_errmsg(db));
    return {};
}

// Returns a null Database when the store can't be built. EXPECT_TRUE is used because the ASSERT
// macros need a function returning void, so the caller goes on running and must cope with null.
inline Database store_at(std::int64_t version) {
    auto db = memory_database_at(version, pristine_data_steps);
    EXPECT_TRUE(db) << db.error();
    return db ? std::move(*db) : nullptr;
}

// ---------------------------------------------------------------------------
// Capture requests

inline const host_contract::SessionTarget kSession{"s-1", 7};
// The lease row and the active lifecycle JSON write this value as a literal 1700, so they have to
// change along with it.
inline constexpr std::int64_t kStartedAtMs = 1700;

inline host_contract::LifecycleCommand lifecycle(host_contract::LifecycleKind kind, std::int64_t at_ms,
                                                 std::string command_id) {
    return {std::move(command_id), "meet-1", kSession, at_ms, kind};
}

// With with_system false the plan has a microphone and no system audio. The stop helper below
// names both mic-1 and sys-1, so it fits the default form.
inline CanonicalStartRequest start_request(bool with_system = true) {
    CanonicalCapturePlan plan{"mic-1", {48000, 1}, std::nullopt};
    if (with_system) plan.system_audio = SystemAudioPlan{"sys-1", {48000, 2}};
    return {1,
            "req-1",
            lifecycle(host_contract::LifecycleKind::Start, kStartedAtMs, "cmd-1"),
            "Weekly sync",
            "session-abc_1.wav",
            "2024-05-01T10:00:00Z",
            std::nullopt,
            std::nullopt,
            std::nullopt,
            {1, {true, true, true, true, false}},
            plan};
}

inline std::string intent_of(std::string_view meeting = "meet-1", std::string_view session = "s-1") {
    return outbox::derive_intent_id(meeting, session).value();
}

inline AtomicStartCommitRow start_row(const CanonicalStartRequest& request = start_request()) {
    // The hash is taken over the very text that is stored, so the row agrees with itself. Altering
    // request_json afterwards without rehashing breaks that agreement.
    const std::string json = canonical_start_json(request).value();
    return {request.request_id,
            atomic_start_request_hash(json),
            json,
            request.command.meeting_id,
            request.command.session.session_id,
            format_u64_key(request.command.session.generation),
            request.command.command_id,
            intent_of(request.command.meeting_id, request.command.session.session_id),
            request.created_at};
}

// By default the stop comes at 1700 + 100 = 1800 ms, after the start and after the 1750 ms
// transition of the active lifecycle. Its command id differs from the start's.
inline CanonicalStopRequest stop_request(std::int64_t at_ms = kStartedAtMs + 100) {
    return {1, "stop-1", lifecycle(host_contract::LifecycleKind::Stop, at_ms, "cmd-2"), "stop-e1", {}, {}};
}

// ---------------------------------------------------------------------------
// Legacy capture rows: writers for the rows that an earlier version left
// behind for the fixture's capture target (meeting "meet-1", kSession).

inline VerifiedStart verified_start(CanonicalStartRequest request = start_request()) {
    // The plan must be computed first, because the next line moves the request away.
    auto plan = check_start_capabilities(request).value();
    return {std::move(request), std::move(plan)};
}

inline bool insert_start_commit(sqlite3* db, const AtomicStartCommitRow& r = start_row()) {
    // No column list is given, so the values must match the table's columns in number and order.
    return run(db, "INSERT INTO atomic_start_commits VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
               {std::string_view(r.request_id), std::string_view(r.request_hash), std::string_view(r.request_json),
                std::string_view(r.meeting_id), std::string_view(r.session_id), std::string_view(r.generation),
                std::string_view(r.command_id), std::string_view(r.intent_id), std::string_view(r.created_at)});
}

inline std::string host_ack_json(std::string_view effect_id) {
    // The id is pasted in without JSON escaping, so it must not hold quotes or backslashes. The
    // target is written out by hand and has to match kSession.
    return R"({"protocol_version":1,"effect_id":")" + std::string(effect_id) +
           R"(","target":{"session_id":"s-1","generation":7}})";
}

// The fixture Start's planned effects in plan order, acknowledged or not.
inline bool insert_start_effects(sqlite3* db, bool acknowledged) {
    bool ok = true;
    std::int64_t ordinal = 1;
    // Naming the plan member directly on the returned object keeps that whole temporary alive for
    // the loop.
    for (const host_contract::EngineEffect& effect : verified_start().plan) {
        const std::string json = host_contract::canonical_effect_json(effect).value();
        const std::string ack = host_ack_json(effect.effect_id);
        // Ordinals count from 1, so the first effect gets 1 and the second 2. After a failed
        // insert, ok short-circuits and the remaining effects are not written. An unacknowledged
        // effect gets NULL in the last column.
        ok = ok && run(db, "INSERT INTO durable_host_effects VALUES ('req-1', ?1, ?2, ?3, ?4)",
                       {std::string_view(effect.effect_id), ordinal++, std::string_view(json),
                        acknowledged ? Value(std::string_view(ack)) : Value()});
    }
    return ok;
}

inline std::string terminal_stop_event_json(std::string_view effect_id) {
    return R"({"protocol_version":1,"effect_id":")" + std::string(effect_id) +
           R"(","target":{"session_id":"s-1","generation":7},"kind":{"type":"capture_terminated_without_finalized_artifact","observation":"partial_captured_artifact"}})";
}

// The Stop row of the fixture Start, fenced by both of its effects.
inline AtomicStopCommitRow stop_commit_row(const CanonicalStopRequest& request = stop_request()) {
    const std::string json = canonical_stop_json(request).value();
    // The two ids are those of the microphone and the system audio in the default start_request.
    const auto effect = stop_capture_effect(request, request.command.session, {"mic-1", "sys-1"}).value();
    // The start request id and the intent come from the fixture's defaults, not from the argument,
    // so a custom request should keep meeting meet-1 and session s-1 for the row to stay
    // consistent. The last field is the terminal event, absent until a caller sets it.
    return {request.request_id,
            atomic_stop_request_hash(json),
            json,
            request.command.meeting_id,
            request.command.session.session_id,
            format_u64_key(request.command.session.generation),
            request.command.command_id,
            "req-1",
            intent_of(),
            effect.effect_id,
            host_contract::canonical_effect_json(effect).value(),
            std::nullopt};
}

inline bool insert_stop_commit(sqlite3* db, const AtomicStopCommitRow& r = stop_commit_row()) {
    // A missing terminal event is stored as NULL, not as empty text.
    return run(db, "INSERT INTO atomic_stop_commits VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
               {std::string_view(r.request_id), std::string_view(r.request_hash), std::string_view(r.request_json),
                std::string_view(r.meeting_id), std::string_view(r.session_id), std::string_view(r.generation),
                std::string_view(r.command_id), std::string_view(r.start_request_id), std::string_view(r.intent_id),
                std::string_view(r.effect_id), std::string_view(r.effect_json),
                r.terminal_event_json ? Value(std::string_view(*r.terminal_event_json)) : Value()});
}

// The canonical audio binding claim of the fixture Start on its target.
inline bool insert_binding_claim(sqlite3* db, const std::string& request_id = "bind-1") {
    // The claim is built against start req-1, and the literals in the insert repeat that start's
    // meeting and session. The request id can vary, which lets a test write claims under different
    // ids.
    const auto request = build_binding_request(request_id, "req-1").value();
    const std::string json = canonical_binding_json(request).value();
    return run(db, "INSERT INTO atomic_audio_binding_claims VALUES (?1, ?2, ?3, 'req-1', 'meet-1', 's-1', ?4)",
               {std::string_view(request_id), std::string_view(atomic_audio_binding_request_hash(json)),
                std::string_view(json), std::string_view(format_u64_key(7))});
}

// The receipt of a finished upload of `intent_id`'s recording in the
// fixture's meeting.
inline outbox::ReceiptWire uploaded_receipt(const std::string& intent_id, const std::string& media = "media-1") {
    outbox::ReceiptWire r;
    r.intent_id = intent_id;
    // The local scope is the intent id itself, so both fields follow the argument together.
    r.local_scope_id = intent_id;
    r.local_meeting_id = "meet-1";
    r.session_id = "s-1";
    r.remote_meeting_id = "remote-1";
    r.media_id = media;
    r.workflow_id = "wf-1";
    r.uploaded_at = "2024-05-01T11:00:00Z";
    return r;
}

// The lease that the fixture Start's capture holds on its target.
inline bool insert_capture_lease(sqlite3* db) {
    return run(db, "INSERT INTO active_capture_lease VALUES (1, 'meet-1', 's-1', ?1, 1700)",
               {std::string_view(format_u64_key(7))});
}

// The outbox as the fixture Start left it: only its freshly reserved intent.
inline std::string fresh_outbox_json() {
    outbox::OutboxState fresh = outbox::OutboxState::empty();
    // The fresh state goes through the headroom check before it is encoded, and value() stops the
    // helper if the start is refused, so no snapshot comes from a rejected start.
    check_completion_headroom(fresh, verified_start()).value();
    return encode_materialized_snapshot(fresh).value();
}

// The active lifecycle of the fixture Start, last changed at `last_transition_ms`.
inline std::string active_lifecycle_json(std::int64_t last_transition_ms = 1750) {
    // The same time goes into the meeting and into its active session, which keeps the two in
    // step. With the default, the session started at 1700 and last changed at 1750.
    const std::string at = std::to_string(last_transition_ms);
    return R"({"meeting_id":"meet-1","phase":"active","next_session_generation":7,"revision":3,"last_transition_at_ms":)" +
           at +
           R"(,"deleted_at_ms":null,"active_session":{"target":{"session_id":"s-1","generation":7},"phase":"recording",)"
           R"("started_at_ms":1700,"last_transition_at_ms":)" +
           at + R"(},"last_finalized_session":null,"applied_transitions":[]})";
}

// The lifecycle snapshot row of the fixture Start's meeting, active.
inline bool insert_active_lifecycle(sqlite3* db) {
    // The 1750 column repeats the default time inside the JSON, so the two must be changed
    // together.
    return run(db, "INSERT INTO lifecycle_snapshots VALUES ('meet-1', ?1, 1750)",
               {std::string_view(active_lifecycle_json())});
}

// What the data step of version 7 writes over an outbox snapshot whose text
// is `snapshot`: the journal sealed under the store's lineage, with the
// snapshot as its materialization at revision 1.
inline bool seal_journal_over_snapshot(sqlite3* db, std::string_view snapshot) {
    // The hash covers exactly the text passed in, and the snapshot row itself is not written here.
    // The caller must store the identical text, since even a difference in spacing gives another
    // hash.
    return run(db,
               "UPDATE outbox_command_journal_meta SET sealed = 1, store_lineage_id = ?1, "
               "materialized_present = 1, materialized_revision = ?2, materialized_sha256 = ?3",
               {std::string_view(lineage_of(db)), std::string_view(format_u64_key(1)),
                std::string_view(materialized_text_hash(snapshot))});
}

// The stored receipt projection rows (at most 100), decoded.
inline std::vector<ReceiptProjectionRow> projection_rows(sqlite3* db) {
    std::vector<ReceiptProjectionRow> rows;
    // The result is held in a named variable because looping straight over value() of a temporary
    // could leave the loop reading a destroyed object.
    const auto stored_rows = read_receipt_projection_rows(db, 100).value();
    for (const auto& stored : stored_rows) {
        // A row that can't be decoded makes value() fail the call instead of being skipped, so the
        // returned list never silently lacks a row that was read.
        rows.push_back(decode_receipt_projection_row(stored).value());
    }
    return rows;
}

}  // namespace norvalis::store::testing
