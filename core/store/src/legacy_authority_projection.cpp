/*
 * Turns one command receipt, with its command, outcome and the intent's previous event, into the
 * next legacy authority event. project_legacy_authority_event settles the reservation and state by
 * a fixed precedence, leaves the remaining cases to project_by_action, and then fills in hashes
 * and scope. The previous event, the scope proofs and the chain head are all passed in by the
 * caller, which lets verification repeat a projection and compare it with the stored event. The
 * event is returned before sealing, so its own hash is not yet set.
 */
#include <type_traits>
#include <utility>

#include "legacy_authority.hpp"
#include "norvalis/outbox/rules.hpp"

namespace norvalis::store {

namespace {

namespace oa = outbox::action;

bool applied_or_idempotent(CommandOutcomeDisposition disposition) noexcept {
    return disposition == CommandOutcomeDisposition::Applied || disposition == CommandOutcomeDisposition::Idempotent;
}

// The default value stands for an intent that was named but has no known reservation; each `return
// {}` below relies on it.
struct Projected {
    std::optional<LegacyOutboxReservationAuthority> reservation;
    LegacyAuthorityState state = LegacyAuthorityState::Mentioned;
};

// What the store knows of the intent's reservation after the command, when
// the intent has no earlier event or a reserved one.
Projected project_by_action(const std::string& intent, const outbox::OutboxCommandWire& command,
                            const StoredOutboxCommandOutcome& outcome,
                            const std::optional<LegacyAuthorityEvent>& previous,
                            const std::optional<LegacyOutboxReservationAuthority>& first_scope_authority) {
    const bool previous_reserved = previous && previous->authority_state == LegacyAuthorityState::Reserved;
    const bool applied = outcome.disposition == CommandOutcomeDisposition::Applied;
    const auto* result = outcome.result ? &*outcome.result : nullptr;

    if (const auto* reserve = std::get_if<oa::Reserve>(&command.action)) {
        const auto* derived = result ? std::get_if<outbox::result::Intent>(result) : nullptr;
        // A Reserve counts only when it was applied and its result names this same intent.
        // Otherwise control drops to the end of the function, where an earlier reservation is
        // carried forward unchanged.
        if (applied && derived && derived->intent_id == intent) {
            return {reservation_authority_from_facts(intent, reserve->local_meeting_id, reserve->session_id,
                                                     reserve->expected_audio_file_name, reserve->created_at,
                                                     reserve->originating_scope),
                    LegacyAuthorityState::Reserved};
        }
    } else if (const auto* attach = std::get_if<oa::AttachOriginatingScopeBeforeCapture>(&command.action)) {
        if (applied_or_idempotent(outcome.disposition)) {
            // The earlier facts, version and marker hash are kept and only the scope is replaced.
            // Reading the reservation here depends on the rule that a Reserved event carries one.
            if (previous_reserved) {
                LegacyOutboxReservationAuthority scoped = *previous->reservation;
                scoped.effective_originating_scope = attach->originating_scope;
                return {std::move(scoped), LegacyAuthorityState::Reserved};
            }
            if (first_scope_authority) return {first_scope_authority, LegacyAuthorityState::Reserved};
            return {};
        }
    } else if (const auto* discard = std::get_if<oa::DiscardIfNoCapturedArtifact>(&command.action)) {
        const auto* discarded = result ? std::get_if<outbox::result::Discard>(result) : nullptr;
        // All three signs must agree before the intent becomes terminal; an idempotent repeat does
        // not suffice and falls through. The reservation stays on the terminal event, so only the
        // state changes.
        if (discard->observation == outbox::CaptureObservation::NoCapturedArtifact && applied && discarded &&
            discarded->outcome == outbox::DiscardOutcome::Discarded) {
            if (previous_reserved) return {previous->reservation, LegacyAuthorityState::TerminalNoArtifact};
            return {};
        }
    }
    if (previous_reserved) return {previous->reservation, LegacyAuthorityState::Reserved};
    return {};
}

}  // namespace

// Events are keyed by a single intent, so a command that does not yield one is treated as corrupt
// state.
std::expected<std::string, StoreError> typed_command_intent(const outbox::OutboxCommandWire& command) {
    auto intent = outbox::action_intent_id(command);
    if (!intent) {
        return std::unexpected(StoreError::corrupt_state(std::string(kLegacyAuthorityKind),
                                                         "typed command does not identify exactly one intent"));
    }
    return std::move(*intent);
}

std::expected<LegacyAuthorityEvent, StoreError> project_legacy_authority_event(
    const CommandReceiptRow& receipt, const outbox::OutboxCommandWire& command,
    const StoredOutboxCommandOutcome& outcome, const std::optional<LegacyAuthorityEvent>& previous,
    const std::optional<LegacyOutboxReservationAuthority>& first_scope_authority,
    const std::optional<LegacyOutboxReservationAuthority>& contextual_authority, std::string_view previous_event_sha256,
    bool history_complete) {
    auto intent = typed_command_intent(command);
    if (!intent) return std::unexpected(std::move(intent.error()));

    Projected projected;
    // The order of these branches is the precedence. A terminal intent stays terminal even when
    // contextual authority is supplied. Contextual authority can raise a Mentioned intent to
    // Reserved, but without it a Mentioned intent stays Mentioned, even if this command is an
    // applied Reserve.
    if (previous && previous->authority_state == LegacyAuthorityState::TerminalNoArtifact) {
        projected = {previous->reservation, LegacyAuthorityState::TerminalNoArtifact};
    } else if (contextual_authority) {
        projected = {contextual_authority, LegacyAuthorityState::Reserved};
    } else if (previous && previous->authority_state == LegacyAuthorityState::Mentioned) {
        projected = {};
    } else {
        projected = project_by_action(*intent, command, outcome, previous, first_scope_authority);
    }

    LegacyAuthorityEvent event;
    event.intent_id = std::move(*intent);
    event.sequence = receipt.sequence;
    event.command_sha256 = receipt.command_sha256;
    event.outcome_sha256 = receipt.outcome_sha256;
    event.receipt_sha256 = receipt.receipt_sha256;
    // This links to the ledger's last event of whatever intent, not to the previous event of this
    // one.
    event.previous_event_sha256 = std::string(previous_event_sha256);
    event.authority_state = projected.state;
    if (projected.reservation) {
        auto json = canonical_reservation_authority_json(*projected.reservation);
        if (!json) return std::unexpected(std::move(json.error()));
        // The hash is taken over the very text that is stored beside it, so the two cannot drift
        // apart through a second serialisation.
        event.reservation_sha256 = reservation_authority_text_hash(*json);
        event.reservation_json = std::move(*json);
        event.effective_scope_known = true;
        event.effective_originating_scope = projected.reservation->effective_originating_scope;
        event.reservation = std::move(projected.reservation);
    } else if (previous) {
        // With no reservation to state a scope, what was known about it before carries over
        // unchanged.
        event.effective_scope_known = previous->effective_scope_known;
        event.effective_originating_scope = previous->effective_originating_scope;
    } else {
        // For an intent's first event, complete history proves that no scope was set earlier, so
        // the scope is known to be empty. An attachment that took effect contradicts that: a scope
        // exists but has no reservation to hold it, so it is marked unknown. With complete
        // history, a refused attach therefore gives true and an applied one false.
        const bool attached = std::holds_alternative<oa::AttachOriginatingScopeBeforeCapture>(command.action) &&
                              applied_or_idempotent(outcome.disposition);
        event.effective_scope_known = attached ? false : history_complete;
    }
    return event;
}

}  // namespace norvalis::store
