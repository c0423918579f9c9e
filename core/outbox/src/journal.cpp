/*
 * Proves that a stored command journal explains the durable state beside it, and reads facts about
 * reservations out of the recorded histories. The replay starts from the base state, applies each
 * recorded action in order and compares every outcome, then the final maps, with what was stored.
 * The verified view, the scope provenance and the single-intent marker query all run that replay
 * first and pass its error on. Collecting markers over both maps does not replay, so its result
 * says nothing about the journal.
 */
#include "norvalis/outbox/journal.hpp"

#include <set>

#include "invariants.hpp"
#include "norvalis/outbox/actions.hpp"
#include "norvalis/outbox/checks.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/legacy.hpp"
#include "norvalis/support/hex.hpp"
#include "refusal.hpp"

namespace norvalis::outbox {
namespace {

// The rejection flag is compared with the replayed outcome as well, so a receipt cannot carry a
// matching rejection under a flag that contradicts it.
bool replays_as_recorded(const ActionOutcome& replayed, const CommandReceiptWire& receipt) {
    return replayed.result == receipt.result && replayed.rejection == receipt.rejection &&
           receipt.was_rejected == replayed.rejection.has_value();
}

// Copies just the two maps. Version, command receipts, order and base keep their defaults, so a
// replay starts with an empty journal.
OutboxState state_of(const CommandBaseStateWire& base) {
    OutboxState state;
    state.pending = base.pending;
    state.receipts = base.receipts;
    return state;
}

// The scope provenance of one holder's history (see check_scope_provenance).
ScopeProvenance provenance_of(const std::vector<PersistedTransition>& history,
                              const std::optional<std::string>& holder_scope,
                              const std::optional<std::string>& expected_scope, const ReservationFacts& facts) {
    const auto* reserved = history.empty() ? nullptr : std::get_if<entry::Reserved>(&history.front());
    // Both the recorded reservation and the given facts must be without a scope: a scope on either
    // side gives Other, even when the two are equal.
    if (!reserved || reserved->local_meeting_id != facts.local_meeting_id || reserved->session_id != facts.session_id ||
        reserved->expected_audio_file_name != facts.expected_audio_file_name ||
        reserved->created_at != facts.created_at || reserved->originating_scope ||
        reserved->originating_scope != facts.originating_scope || holder_scope != expected_scope)
        return ScopeProvenance::Other;
    // After the reservation, one scope attachment and one marker may appear in either order, and
    // other entries may only follow the attachment. Reserved, marker, attachment, upload passes
    // this loop; Reserved, upload, attachment stops at the upload with Other.
    const entry::OriginatingScopeAttached* attached = nullptr;
    bool marker = false;
    for (std::size_t i = 1; i < history.size(); ++i) {
        const PersistedTransition& e = history[i];
        if (const auto* a = std::get_if<entry::OriginatingScopeAttached>(&e)) {
            if (attached) return ScopeProvenance::Other;
            attached = a;
        } else if (std::holds_alternative<entry::TokenlessLegacyReconciled>(e)) {
            if (marker) return ScopeProvenance::Other;
            marker = true;
        } else if (!attached) {
            return ScopeProvenance::Other;
        }
    }
    // The holder's current scope must be the one its history attached. Without an attachment, a
    // holder that still has a scope got it from nowhere the history shows.
    if (attached) {
        return holder_scope && *holder_scope == attached->originating_scope ? ScopeProvenance::Attached
                                                                            : ScopeProvenance::Other;
    }
    return holder_scope ? ScopeProvenance::Other : ScopeProvenance::Unscoped;
}

// An empty optional means that the history has no marker, while an error means that the marker's
// history could not be written as JSON.
std::expected<std::optional<std::string>, OutboxError> marker_digest(const std::vector<PersistedTransition>& history) {
    auto digest = tokenless_marker_digest(history);
    if (!digest) return refuse("tokenless legacy reservation marker cannot be encoded");
    return std::move(*digest);
}

}  // namespace

// Checks one receipt by itself, without replaying it. The fingerprint is recomputed from the
// action, so an action edited after recording no longer matches its receipt. A receipt that was
// not rejected must carry a result.
std::expected<void, OutboxError> validate_command_receipt(const CommandReceiptWire& receipt) {
    if (auto action = validate_action(receipt.action); !action) return action;
    if (receipt.command_version != 1 || !support::is_lower_hex(receipt.fingerprint_sha256, 64))
        return refuse("command receipt is malformed");
    auto fingerprint = command_fingerprint(1, receipt.action);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    if (*fingerprint != receipt.fingerprint_sha256 || receipt.was_rejected != receipt.rejection.has_value() ||
        (!receipt.was_rejected && !receipt.result))
        return refuse("command receipt is malformed");
    return {};
}

std::expected<void, OutboxError> replay_command_journal(const OutboxState& state) {
    if (auto bounds = encode_state(state); !bounds) return bounds;
    // Without receipts there is nothing to replay, so leftover order entries or a base would be
    // metadata that describes no command.
    if (state.command_receipts.empty()) {
        if (!state.command_order.empty() || state.command_base)
            return refuse("empty command journal has replay metadata");
        return {};
    }
    // Equal sizes, no repeated id and a receipt found for each id together make the order a
    // permutation of the receipt map, so no receipt escapes the replay.
    if (state.command_order.size() != state.command_receipts.size())
        return refuse("command journal order is incomplete");
    if (!state.command_base) return refuse("command journal lacks base state");
    const CommandBaseStateWire& base = *state.command_base;
    OutboxState replay = state_of(base);
    if (auto bounds = encode_state(replay); !bounds) return bounds;
    // Set only after the bare base has passed its own encoding check; from here on, each encoding
    // also covers the base.
    replay.command_base = base;
    std::set<std::string_view> seen;
    for (const std::string& id : state.command_order) {
        if (!seen.insert(id).second) return refuse("command journal order repeats id");
        const auto found = state.command_receipts.find(id);
        if (found == state.command_receipts.end()) return refuse("command journal order lacks receipt");
        const CommandReceiptWire& receipt = found->second;
        if (auto checked = validate_command_receipt(receipt); !checked) return checked;
        if (auto command = encode_command(OutboxCommandWire{receipt.command_version, id, receipt.action}); !command)
            return command;
        // Changes `replay` in place, so each action sees the effects of those before it, and a
        // swapped order can change outcomes.
        const ActionOutcome outcome = apply_action(replay, receipt.action);
        if (!replays_as_recorded(outcome, receipt)) return refuse("command receipt does not replay");
        // The receipt joins the replayed journal before the state is encoded again, so every
        // intermediate state must meet the encoding limits, not just the last one.
        replay.command_receipts.emplace(id, receipt);
        replay.command_order.push_back(id);
        if (auto bounds = encode_state(replay); !bounds) return bounds;
    }
    // Matching outcomes are not enough: the maps reached must equal the stored ones, which catches
    // a change to durable state that no command made.
    if (replay.pending != state.pending || replay.receipts != state.receipts)
        return refuse("command journal does not reach durable state");
    return {};
}

std::expected<VerifiedCommandJournal, OutboxError> verify_command_journal(const OutboxState& state) {
    if (auto proved = replay_command_journal(state); !proved) return std::unexpected(proved.error());
    VerifiedCommandJournal out;
    out.materialized.version = state.version;
    out.materialized.pending = state.pending;
    out.materialized.receipts = state.receipts;
    // With no journal, the current state serves as its own base and the receipt list stays empty.
    if (state.command_receipts.empty() && state.command_order.empty() && !state.command_base) {
        out.base = out.materialized;
        return out;
    }
    if (!state.command_base) return refuse("command journal lacks base state");
    out.base = state_of(*state.command_base);
    auto ordered = journal_in_order(state);
    if (!ordered) return std::unexpected(ordered.error());
    out.receipts = std::move(*ordered);
    return out;
}

// An id can be pending and have a receipt at once. Both histories are then classified, and a
// disagreement is an error rather than a choice of one. An id found in neither map gives Other.
std::expected<ScopeProvenance, OutboxError> check_scope_provenance(const OutboxState& state,
                                                                   const std::string& intent_id,
                                                                   const std::optional<std::string>& expected_scope,
                                                                   const ReservationFacts& facts) {
    if (auto proved = replay_command_journal(state); !proved) return std::unexpected(proved.error());
    std::optional<ScopeProvenance> pending;
    std::optional<ScopeProvenance> receipt;
    if (const IntentWire* intent = state.pending_intent(intent_id))
        pending = provenance_of(intent->history, intent->originating_scope, expected_scope, facts);
    if (const ReceiptWire* r = state.receipt(intent_id))
        receipt = provenance_of(r->upload_history, r->originating_scope, expected_scope, facts);
    if (pending && receipt && *pending != *receipt)
        return refuse("pending and receipt reservation scope provenance disagree");
    if (pending) return *pending;
    if (receipt) return *receipt;
    return ScopeProvenance::Other;
}

// Looks at the pending intent only; a marker that survives just in a receipt's upload history
// gives an empty result. The scope returned is the intent's current one, while the other facts
// come from the reservation entry.
std::expected<std::optional<TokenlessReservationMarker>, OutboxError> tokenless_legacy_reservation_markers(
    const OutboxState& state, const std::string& intent_id) {
    if (auto proved = replay_command_journal(state); !proved) return std::unexpected(proved.error());
    const IntentWire* intent = state.pending_intent(intent_id);
    if (!intent || !has_tokenless_marker(*intent)) return std::optional<TokenlessReservationMarker>{};
    const auto* reserved = std::get_if<entry::Reserved>(&intent->history.front());
    if (!reserved) return refuse("tokenless legacy marker lacks its reservation prefix");
    auto digest = marker_digest(intent->history);
    if (!digest) return std::unexpected(digest.error());
    return TokenlessReservationMarker{
        {reserved->local_meeting_id, reserved->session_id, reserved->expected_audio_file_name, reserved->created_at,
         intent->originating_scope},
        std::move(**digest)};
}

std::expected<std::map<std::string, std::string>, OutboxError> collect_tokenless_legacy_markers(
    const OutboxState& state) {
    std::map<std::string, std::string> out;
    for (const auto& [id, intent] : state.pending) {
        auto digest = marker_digest(intent.history);
        if (!digest) return std::unexpected(digest.error());
        if (*digest) out.emplace(id, std::move(**digest));
    }
    for (const auto& [id, receipt] : state.receipts) {
        auto digest = marker_digest(receipt.upload_history);
        if (!digest) return std::unexpected(digest.error());
        if (!*digest) continue;
        // The digest is copied, not moved, because it is still needed for the comparison when the
        // pending map has already filed this id. Equal digests for both holders are accepted.
        const auto [filed, inserted] = out.emplace(id, **digest);
        if (!inserted && filed->second != **digest)
            return refuse("pending and receipt tokenless legacy identities disagree");
    }
    return out;
}

}  // namespace norvalis::outbox
