/*
 * Runs outbox changes on a copy of the state and hands the copy over only after
 * replay_command_journal accepts it. execute_command returns a new state and leaves the caller's
 * alone, while the two direct functions assign to the caller's state as their last step. All of
 * them require that the state holds no command receipts.
 */
#include "norvalis/outbox/execution.hpp"

#include "norvalis/outbox/checks.hpp"
#include "norvalis/outbox/journal.hpp"

namespace norvalis::outbox {
namespace {

// Used when the command never took effect: the caller gets back the state it passed in, with no
// result.
CommandExecution refused(const OutboxState& state, OutboxErrorKind kind) {
    return {state, std::nullopt, CommandDisposition::Rejected, kind};
}

}  // namespace

std::string_view disposition_word(CommandDisposition disposition) noexcept {
    switch (disposition) {
        case CommandDisposition::Applied: return "applied";
        case CommandDisposition::Idempotent: return "idempotent";
        case CommandDisposition::Rejected: return "rejected";
    }
    return "rejected";
}

CommandExecution execute_command(const OutboxState& state, OutboxCommandWire command) {
    // A state that already fails its replay, or a malformed command, stops here with one common
    // kind, before any action runs.
    if (!state.command_receipts.empty() || !replay_command_journal(state) || !encode_command(command))
        return refused(state, OutboxErrorKind::InvalidState);
    OutboxState next = state;
    ActionOutcome outcome = apply_action(next, command.action);
    // A changed state that fails the replay is dropped whole, and the caller gets its old state
    // even if the action itself succeeded.
    if (auto checked = replay_command_journal(next); !checked) return refused(state, checked.error().kind());
    const CommandDisposition disposition =
        outcome.rejection ? CommandDisposition::Rejected : CommandDisposition::Applied;
    // The changed copy is returned for rejected actions too. This keeps the entries some refusals
    // append, such as NeedsSignIn when an upload is marked without a current scope.
    return {std::move(next), std::move(outcome.result), disposition, outcome.rejection};
}

// Sets the originating scope of an intent that is still untouched. If the same scope is already
// there nothing is appended and the call succeeds; another scope is a mismatch.
std::expected<void, OutboxError> confirm_upload_scope_at_stop(OutboxState& state, const std::string& intent_id,
                                                              const std::string& scope) {
    constexpr std::string_view operation = "confirm upload scope at stop";
    if (!state.command_receipts.empty()) return std::unexpected(OutboxError::invalid_transition(operation));
    OutboxState copy = state;
    auto found = find_pending_intent(copy, intent_id);
    if (!found) return std::unexpected(found.error());
    IntentWire& intent = **found;
    if (!is_untouched(intent)) return std::unexpected(OutboxError::invalid_transition(operation));
    if (intent.originating_scope) {
        if (*intent.originating_scope != scope)
            return std::unexpected(OutboxError::of(OutboxError::Code::ScopeMismatch));
    } else if (auto done = append_transition_as(intent, entry::UploadScopeConfirmedAtStop{scope}, operation); !done) {
        return done;
    }
    if (auto checked = replay_command_journal(copy); !checked) return checked;
    // Every failure returns before this assignment, so the caller's state changes completely or
    // not at all.
    state = std::move(copy);
    return {};
}

// Reserves without a command around it, using the same building and filing steps as the Reserve
// action, so a repeated or colliding reservation is treated alike.
std::expected<OutboxCommandResult, OutboxError> reserve_direct(OutboxState& state, const ReservationFields& fields) {
    if (!state.command_receipts.empty()) return std::unexpected(OutboxError::invalid_transition("reserve"));
    OutboxState copy = state;
    auto intent = build_reserved_intent(fields);
    if (!intent) return std::unexpected(intent.error());
    std::string id = intent->intent_id;
    if (auto inserted = insert_intent(copy, std::move(*intent)); !inserted) return std::unexpected(inserted.error());
    if (auto checked = replay_command_journal(copy); !checked) return std::unexpected(checked.error());
    state = std::move(copy);
    return OutboxCommandResult(result::Intent{std::move(id)});
}

}  // namespace norvalis::outbox
