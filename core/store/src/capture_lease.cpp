/*
 * Reads the singleton capture lease, checks it against the stored Start, binding, Stop, lifecycle
 * and outbox records, and writes down where the lease came from. A lease with no matching Start
 * counts as standalone, provided no binding or Stop refers to its target. Recording runs in a
 * fixed order, read, verify, then insert, so a lease that fails any check leaves no provenance
 * row.
 */
#include "capture_lease.hpp"

#include "atomic_ledgers.hpp"
#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "norvalis/domain/durable_lifecycle.hpp"
#include "row_readers.hpp"
#include "snapshots.hpp"
#include "sql.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

namespace {

constexpr std::string_view kLeaseKind = "capture lease";
constexpr std::string_view kProvenanceKind = "capture lease provenance";
constexpr std::size_t kLeaseTextMaxBytes = 512;

using ledger_common::corrupt;

}  // namespace

std::expected<std::optional<CaptureLease>, StoreError> read_capture_lease(sqlite3* db) {
    auto row = read_capture_lease_row(db);
    if (!row) return std::unexpected(std::move(row.error()));
    // Having no lease row is a normal state and is reported as an empty optional, not as an error.
    if (!*row) return std::nullopt;
    const CaptureLeaseRow& r = **row;

    auto meeting = domain::recording_control_stream_replay::validate_text_field("meeting_id", r.meeting_id,
                                                                                kLeaseTextMaxBytes, true);
    if (!meeting) return std::unexpected(corrupt(kLeaseKind, meeting.error().message()));
    // The validator returns its own form of the text, and the stored column must already equal it.
    // A value that validates only after being altered is treated as corruption, because later
    // lookups use the id exactly as stored.
    if (*meeting != r.meeting_id) return std::unexpected(corrupt(kLeaseKind, "meeting id column is not canonical"));
    if (auto safe = check_safe_opaque_id("meeting_id", r.meeting_id); !safe) {
        return std::unexpected(corrupt(kLeaseKind, safe.error().message()));
    }
    auto generation = parse_u64_key("capture lease generation", r.generation);
    if (!generation) return std::unexpected(std::move(generation.error()));
    auto target = host_contract::make_session_target(r.session_id, *generation);
    if (!target) return std::unexpected(corrupt(kLeaseKind, target.error().message()));
    if (target->session_id != r.session_id) {
        return std::unexpected(corrupt(kLeaseKind, "session id column is not canonical"));
    }
    if (auto safe = check_safe_opaque_id("session_id", r.session_id); !safe) {
        return std::unexpected(corrupt(kLeaseKind, safe.error().message()));
    }
    return CaptureLease{r.meeting_id, std::move(*target), r.acquired_at_ms};
}

// Looks the Start up in two independent ways, by capture target and by the intent derived from the
// meeting and session ids. Both lookups must miss, or both must find the same request id; a single
// hit or two different requests is corruption, reported under the caller's kind.
std::expected<std::optional<AtomicStartCommitRow>, StoreError> find_lease_start(sqlite3* db, const CaptureLease& lease,
                                                                                std::string_view kind) {
    const CaptureTarget target{lease.meeting_id, lease.target.session_id, lease.target.generation};
    auto intent = derive_start_local_scope(lease.meeting_id, lease.target.session_id);
    if (!intent) return std::unexpected(std::move(intent.error()));
    auto by_target = find_start_by_target(db, target);
    if (!by_target) return std::unexpected(std::move(by_target.error()));
    auto by_intent = find_start_by_intent(db, *intent);
    if (!by_intent) return std::unexpected(std::move(by_intent.error()));
    if (!*by_target && !*by_intent) return std::nullopt;
    if (!*by_target || !*by_intent || (*by_target)->request_id != (*by_intent)->request_id) {
        return std::unexpected(corrupt(kind, "Start target and deterministic-intent indexes disagree"));
    }
    return std::move(*by_target);
}

// Returns the Start's request id for a live atomic lease, and an empty provenance for a standalone
// lease or one whose Stop is already terminal. The checks go from the Start outwards, since the
// binding and Stop are judged against its row.
std::expected<LeaseProvenance, StoreError> verify_capture_topology(sqlite3* db, const CaptureLease& lease) {
    const CaptureTarget target{lease.meeting_id, lease.target.session_id, lease.target.generation};
    auto found = find_lease_start(db, lease, kProvenanceKind);
    if (!found) return std::unexpected(std::move(found.error()));

    if (!*found) {
        auto binding = find_binding_by_target(db, target);
        if (!binding) return std::unexpected(std::move(binding.error()));
        auto stop = find_stop_by_target(db, target);
        if (!stop) return std::unexpected(std::move(stop.error()));
        // Without a Start, neither a binding nor a Stop may exist for the target, as both are tied
        // to a Start request.
        if (*binding || *stop) {
            return std::unexpected(corrupt(kProvenanceKind, "standalone lease target has dangling atomic topology"));
        }
        return LeaseProvenance{};
    }
    const AtomicStartCommitRow& start_row = **found;
    auto start = verify_atomic_start_commit(start_row);
    if (!start) return std::unexpected(std::move(start.error()));
    if (start->meeting_id() != lease.meeting_id || start->target() != lease.target) {
        return std::unexpected(corrupt(kProvenanceKind, "canonical Start target mismatches singleton lease"));
    }
    if (auto effects = load_start_host_effects(db, start_row, lease.target); !effects) {
        return std::unexpected(std::move(effects.error()));
    }

    auto binding = find_binding_for_start_and_target(db, start_row.request_id, target, kProvenanceKind);
    if (!binding) return std::unexpected(std::move(binding.error()));
    if (*binding) {
        if (auto claim = verify_binding_claim(**binding, start_row.request_id, target); !claim) {
            return std::unexpected(std::move(claim.error()));
        }
    }
    auto stop = find_stop_for_start_and_target(db, start_row.request_id, target, kProvenanceKind);
    if (!stop) return std::unexpected(std::move(stop.error()));

    if (*binding || *stop) {
        if (auto acknowledged = verify_atomic_audio_binding(db, start_row, lease.target); !acknowledged) {
            // Missing acknowledgement gets its own message here because the binding or Stop
            // already exists, which makes the state contradictory and not merely early. Other
            // errors pass through unchanged.
            if (acknowledged.error().is(StoreErrorKind::AtomicAudioBindingStartEffectsUnacknowledged)) {
                return std::unexpected(
                    corrupt(kProvenanceKind, "binding or Stop exists without fully acknowledged Start effects"));
            }
            return std::unexpected(std::move(acknowledged.error()));
        }
        if (*stop) {
            auto terminal = verify_stop_topology(db, *start, start_row, *binding, **stop, true);
            if (!terminal) return std::unexpected(std::move(terminal.error()));
            // A terminal Stop ends verification early and skips the timestamp, lifecycle and
            // outbox checks below. The empty provenance means that record_capture_lease_provenance
            // stores this lease with mode standalone.
            if (*terminal) return LeaseProvenance{};
        }
    }

    if (lease.acquired_at_ms != start->started_at_ms()) {
        return std::unexpected(corrupt(kProvenanceKind, "atomic lease timestamp mismatches canonical Start"));
    }
    auto last_transition = verify_lifecycle_snapshot(db, *start);
    if (!last_transition) return std::unexpected(std::move(last_transition.error()));
    if (*stop) {
        auto request = verify_atomic_stop_commit(**stop);
        if (!request) return std::unexpected(std::move(request.error()));
        // Applies only while the Stop has no terminal event. If the last lifecycle transition was
        // at 5000, a pending Stop at 4999 is rejected and one at 5000 is accepted.
        if (!(*stop)->terminal_event_json && request->command.occurred_at_ms < *last_transition) {
            return std::unexpected(
                corrupt(kProvenanceKind, "pending Stop timestamp precedes active lifecycle authority"));
        }
    }
    if (auto outbox = verify_outbox_snapshot(db, *start, true); !outbox)
        return std::unexpected(std::move(outbox.error()));
    return LeaseProvenance{start->request_id()};
}

std::expected<void, StoreError> insert_lease_provenance(sqlite3* db,
                                                        const std::optional<std::string>& start_request_id) {
    if (start_request_id) {
        if (auto safe = check_safe_opaque_id("request_id", *start_request_id); !safe) {
            return std::unexpected(corrupt(kProvenanceKind, safe.error().message()));
        }
    }
    // The mode and the request id are derived from the same optional, so they cannot disagree:
    // atomic_start comes with an id, standalone with NULL. The singleton column is fixed at 1, and
    // the insert must report exactly one changed row.
    auto changed =
        sql::execute(db,
                     "INSERT INTO active_capture_lease_provenance(singleton, mode, start_request_id)\n"
                     "         VALUES (1, ?1, ?2)",
                     {start_request_id ? "atomic_start" : "standalone", sql::text_or_null(start_request_id)});
    if (!changed) return std::unexpected(std::move(changed.error()));
    return corrupt_unless(*changed == 1, kProvenanceKind, "provenance insert did not write one singleton row");
}

std::expected<void, StoreError> record_capture_lease_provenance(sqlite3* db) {
    auto lease = read_capture_lease(db);
    if (!lease) return std::unexpected(std::move(lease.error()));
    // With no lease there is nothing to describe, so the call succeeds without writing a
    // provenance row.
    if (!*lease) return {};
    auto provenance = verify_capture_topology(db, **lease);
    if (!provenance) return std::unexpected(std::move(provenance.error()));
    return insert_lease_provenance(db, provenance->start_request_id);
}

}  // namespace norvalis::store
