#pragma once

// The outbox actions carried out on a state in memory: reserving, binding,
// marking, retrying, discarding and completing upload intents. An action
// either applies or is refused with an OutboxError; a refusal leaves the
// state as it was (the exceptions are named below).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/model.hpp"

namespace norvalis::outbox {

// What carrying out one action gave: a result alone (applied), a rejection
// alone (the action failed with an error of that kind), or a retry result
// whose outcome is rejected together with policy_rejected.
struct ActionOutcome {
    std::optional<OutboxCommandResult> result;
    std::optional<OutboxErrorKind> rejection;

    friend bool operator==(const ActionOutcome&, const ActionOutcome&) = default;
};

// Carries out one action on the state in place. A refusal leaves the state
// as it was, except for the entries that mark_uploading without a current
// scope and a refused retry approval append before they report.
ActionOutcome apply_action(OutboxState& state, const OutboxAction& action);

// The pending intent of an id: AlreadyReceipted when the id has a receipt,
// IntentMissing when nothing is pending under it.
std::expected<IntentWire*, OutboxError> find_pending_intent(OutboxState& state, const std::string& intent_id);

// Applies one entry to a copy of the intent, appends it, proves the copy
// against its history and only then replaces the intent.
std::expected<void, OutboxError> append_transition(IntentWire& intent, const PersistedTransition& entry);
// The same; an InvalidState refusal is reported as InvalidTransition naming
// the operation.
std::expected<void, OutboxError> append_transition_as(IntentWire& intent, const PersistedTransition& entry,
                                                      std::string_view operation);

// The six fields of a reservation are those of the reserve action.
using ReservationFields = action::Reserve;

// A fresh awaiting intent: trimmed meeting id, normalized title, identity
// derived from meeting and session, history holding its reservation.
std::expected<IntentWire, OutboxError> build_reserved_intent(const ReservationFields& fields);

// Files a new intent. The same intent again changes nothing; another one
// under the same id is IntentCollision; an id with a receipt is
// AlreadyReceipted.
std::expected<void, OutboxError> insert_intent(OutboxState& state, IntentWire intent);

}  // namespace norvalis::outbox
