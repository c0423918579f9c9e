/*
 * Derives one digest that identifies the live capture of a store, from its Start, acknowledged
 * effects, audio binding and any pending Stop. The lease leads to the Start, the Start and the
 * lease's target lead to the binding and the Stop, and each row is checked against those before
 * it. Only when all checks have passed are the collected rows hashed. A capture that is absent,
 * unbound or already ended gives an empty result, while rows that contradict each other give an
 * error.
 */
#include "pre_v6_lineage.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "atomic_ledgers.hpp"
#include "capture_lease.hpp"
#include "host_contract.hpp"
#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "norvalis/support/json.hpp"
#include "snapshots.hpp"

namespace norvalis::store {

namespace {

namespace hc = host_contract;

// The kind only names the context in error reports, whereas the label below goes into the hash, so
// changing the label changes every digest.
constexpr std::string_view kLineageKind = "pre-v6 store lineage";
constexpr std::string_view kLineageLabel = "pre-v6-live-binding-lineage-v4";

using ledger_common::corrupt;

// The lifecycle command under which the capture's lifecycle became active:
// the Start's command without its kind, as compact JSON checked portable.
std::expected<std::string, StoreError> lifecycle_authority_json(const VerifiedStart& start) {
    const hc::LifecycleCommand& command = start.request.command;
    // The ordered type keeps insertion order, so the order of these assignments is part of the
    // hashed text. The plain json type would sort the keys and yield another digest.
    nlohmann::ordered_json value;
    value["command_id"] = command.command_id;
    value["meeting_id"] = command.meeting_id;
    value["session"] = hc::to_json(command.session);
    value["occurred_at_ms"] = command.occurred_at_ms;
    auto text = support::dump_compact(value);
    if (!text) return std::unexpected(StoreError::json(std::move(text.error())));
    return check_portable_json_text(std::move(*text));
}

// Keeps a Stop together with the link row that ties it to the binding, so a Stop cannot reach the
// digest without its link. Filled only for a Stop that has passed the link check and has no
// terminal event yet.
struct PendingBoundStop {
    AtomicStopCommitRow stop;
    BoundStopLinkRow link;
};

// The order of the pieces is the digest's format: authority, four Start fields, the effects, seven
// binding fields, then the Stop part. With two effects and no Stop that is 1 + 4 + 2 + 7 + 1 = 15
// pieces; a pending Stop contributes 15 instead of 1, giving 29.
std::expected<std::string, StoreError> lineage_digest(const VerifiedStart& start, const AtomicStartCommitRow& start_row,
                                                      const std::vector<AcknowledgedEffect>& effects,
                                                      const AtomicAudioBindingRow& binding,
                                                      const std::optional<PendingBoundStop>& pending) {
    // Every piece is owned here; the hash takes views of them.
    std::vector<std::string> pieces;
    auto authority = lifecycle_authority_json(start);
    if (!authority) return std::unexpected(std::move(authority.error()));
    pieces.push_back(std::move(*authority));
    pieces.insert(pieces.end(),
                  {start_row.request_id, start_row.request_hash, start_row.request_json, start_row.intent_id});
    // Effects are hashed in the order they are handed in. Nothing is sorted here, so the same
    // effects in another order give another digest.
    for (const AcknowledgedEffect& acknowledged : effects) {
        auto text = hc::canonical_effect_json(acknowledged.effect);
        if (!text) return std::unexpected(StoreError::json(std::move(text.error())));
        auto portable = check_portable_json_text(std::move(*text));
        if (!portable) return std::unexpected(std::move(portable.error()));
        pieces.push_back(std::move(*portable));
    }
    pieces.insert(pieces.end(), {binding.request_id, binding.request_hash, binding.request_json,
                                 binding.start_request_id, binding.meeting_id, binding.session_id, binding.generation});
    // Both cases open with a marker word, so the absence of a Stop is itself hashed rather than
    // left out.
    if (!pending) {
        pieces.emplace_back("no-stop");
    } else {
        const AtomicStopCommitRow& stop = pending->stop;
        pieces.insert(
            pieces.end(),
            {"pending-bound-stop", stop.request_id, stop.request_hash, stop.request_json, stop.meeting_id,
             stop.session_id, stop.generation, stop.command_id, stop.start_request_id, stop.intent_id, stop.effect_id,
             stop.effect_json, pending->link.stop_request_id, pending->link.binding_request_id, pending->link.mode});
    }
    // The views are taken only after the last piece is added, since a growing vector may relocate
    // its strings and leave earlier views dangling.
    const std::vector<std::string_view> fields(pieces.begin(), pieces.end());
    return domain_sha256_hex(kLineageLabel, fields);
}

}  // namespace

// Three outcomes must be kept apart by callers: an error for a failed read or contradictory rows,
// an empty optional when there is no live bound capture, and otherwise the digest. The rows come
// from separate calls on one connection, so they describe a single state only if nothing changes
// the store in between.
std::expected<std::optional<std::string>, StoreError> derive_live_capture_lineage(sqlite3* db) {
    auto lease_read = read_capture_lease(db);
    if (!lease_read) return std::unexpected(std::move(lease_read.error()));
    if (!*lease_read) return std::nullopt;
    const CaptureLease& lease = **lease_read;
    const CaptureTarget target{lease.meeting_id, lease.target.session_id, lease.target.generation};

    auto found = find_lease_start(db, lease, kLineageKind);
    if (!found) return std::unexpected(std::move(found.error()));
    // A lease for which no atomic Start is found ends here with an empty result, not an error.
    if (!*found) return std::nullopt;
    const AtomicStartCommitRow& start_row = **found;
    auto start = verify_atomic_start_commit(start_row);
    if (!start) return std::unexpected(std::move(start.error()));
    // The lookups below use the meeting and target of the lease, so the Start must agree with it
    // on both before its request id is combined with them.
    if (start->meeting_id() != lease.meeting_id || start->target() != lease.target) {
        return std::unexpected(corrupt(kLineageKind, "canonical atomic Start target mismatches its lease"));
    }

    auto binding_found = find_binding_for_start_and_target(db, start_row.request_id, target, kLineageKind);
    if (!binding_found) return std::unexpected(std::move(binding_found.error()));
    if (!*binding_found) {
        // An unbound capture has no lineage of its own; it only must not
        // carry a link that names a binding it does not have.
        auto stop = find_stop_for_start_and_target(db, start_row.request_id, target, kLineageKind,
                                                   "unbound Stop Start and target indexes disagree");
        if (!stop) return std::unexpected(std::move(stop.error()));
        // A Stop without a link is fine for an unbound capture and falls through to the empty
        // result.
        if (*stop) {
            auto link = find_stop_link_by_stop(db, (*stop)->request_id);
            if (!link) return std::unexpected(std::move(link.error()));
            if (*link)
                return std::unexpected(corrupt(kLineageKind, "bound Stop link survives without its audio binding"));
        }
        return std::nullopt;
    }
    const AtomicAudioBindingRow& binding = **binding_found;

    if (auto claim = verify_binding_claim(binding, start_row.request_id, target); !claim) {
        return std::unexpected(std::move(claim.error()));
    }
    auto effects = verify_atomic_audio_binding(db, start_row, lease.target);
    if (!effects) {
        // A binding row has already been found, so unacknowledged Start effects contradict the
        // stored rows. That one kind is therefore reported as corruption, while other errors pass
        // through unchanged.
        if (effects.error().is(StoreErrorKind::AtomicAudioBindingStartEffectsUnacknowledged)) {
            return std::unexpected(
                corrupt(kLineageKind, "audio binding exists without fully acknowledged Start effects"));
        }
        return std::unexpected(std::move(effects.error()));
    }

    auto stop_found = find_stop_for_start_and_target(db, start_row.request_id, target, kLineageKind);
    if (!stop_found) return std::unexpected(std::move(stop_found.error()));
    // Looked up from the binding's side before it is known whether a Stop exists, so that a link
    // left without its Stop is noticed below.
    auto binding_link = find_stop_link_by_binding(db, binding.request_id);
    if (!binding_link) return std::unexpected(std::move(binding_link.error()));

    // Both stay empty without a Stop and are set together for a pending one, so the time check
    // further down applies exactly when a Stop is hashed.
    std::optional<PendingBoundStop> pending;
    std::optional<std::int64_t> stop_at_ms;
    if (!*stop_found) {
        if (*binding_link)
            return std::unexpected(corrupt(kLineageKind, "binding link exists without its canonical Stop"));
    } else {
        const AtomicStopCommitRow& stop = **stop_found;
        auto terminal = verify_stop_topology(db, *start, start_row, binding, stop, false);
        if (!terminal) return std::unexpected(std::move(terminal.error()));
        auto stop_link = find_stop_link_by_stop(db, stop.request_id);
        if (!stop_link) return std::unexpected(std::move(stop_link.error()));
        // A bound Stop is linked to its binding from both sides by one row;
        // without that row the lineage could not name how it was linked.
        const bool linked = *stop_link && *binding_link && **stop_link == **binding_link &&
                            check_stop_link(**stop_link, binding.request_id, stop.request_id).has_value();
        // This comes before the terminal return, so a finished capture with a missing or
        // mismatched link is still an error and not an empty result.
        if (!linked) return std::unexpected(corrupt(kLineageKind, "bound Stop link indexes disagree"));
        // The capture is over once its Stop carries the terminal event: no
        // live capture, no lineage.
        if (*terminal) return std::nullopt;
        auto request = verify_atomic_stop_commit(stop);
        if (!request) return std::unexpected(std::move(request.error()));
        stop_at_ms = request->command.occurred_at_ms;
        pending = PendingBoundStop{stop, **stop_link};
    }

    // The times must be equal, not merely in order: a Start at 1000 with a lease acquired at 1001
    // is corrupt. Captures that have ended return earlier and do not reach this check.
    if (lease.acquired_at_ms != start->started_at_ms()) {
        return std::unexpected(corrupt(kLineageKind, "live atomic lease timestamp mismatches canonical Start"));
    }
    auto last_transition = verify_lifecycle_snapshot(db, *start);
    if (!last_transition) return std::unexpected(std::move(last_transition.error()));
    // The Stop's own topology already keeps it from preceding its Start; the
    // lifecycle may have moved on since (a pause, a resume), and a pending
    // Stop must not be older than that either.
    if (stop_at_ms && (*stop_at_ms < start->started_at_ms() || *stop_at_ms < *last_transition)) {
        // With a Start at 1000 and a last transition at 5000, a Stop at 4000 passes the first
        // comparison and fails the second. A Stop at exactly 5000 is accepted.
        return std::unexpected(corrupt(kLineageKind, "pending Stop timestamp precedes active lifecycle authority"));
    }
    // Only success matters here; the returned value is not used.
    if (auto outbox = verify_outbox_snapshot(db, *start, false); !outbox) {
        return std::unexpected(std::move(outbox.error()));
    }

    // The last transition and the outbox check decide whether a digest is given but are not passed
    // in, so a later pause or resume does not by itself alter it. A Stop becoming pending does.
    auto digest = lineage_digest(*start, start_row, *effects, binding, pending);
    if (!digest) return std::unexpected(std::move(digest.error()));
    return std::optional<std::string>(std::move(*digest));
}

}  // namespace norvalis::store
