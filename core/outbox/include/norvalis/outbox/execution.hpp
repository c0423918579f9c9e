#pragma once

// Executing outbox commands on a state with an empty journal: a command
// gives an applied or rejected result and never fails as a call; a refused
// command keeps the state unchanged unless its action's rejection says
// otherwise. Also the two operations the runtime runs without journaling.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "norvalis/outbox/actions.hpp"
#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/model.hpp"

namespace norvalis::outbox {

// How a command ended. Execution gives applied or rejected; idempotent is a
// word of the callers that journal commands.
enum class CommandDisposition : std::uint8_t { Applied, Idempotent, Rejected };

std::string_view disposition_word(CommandDisposition disposition) noexcept;

struct CommandExecution {
    // The state after the command; the input state when the command was
    // refused before or after it was applied.
    OutboxState state;
    std::optional<OutboxCommandResult> result;
    CommandDisposition disposition = CommandDisposition::Rejected;
    std::optional<OutboxErrorKind> rejection;

    friend bool operator==(const CommandExecution&, const CommandExecution&) = default;
};

// Executes one command against a state with an empty journal. Never fails:
// a bad input state or command is rejected as invalid_state, a changed state
// that breaks the bounds or invariants with that error's kind, and an action
// that failed with its own rejection (its state change, if any, kept). No
// command receipt is written.
CommandExecution execute_command(const OutboxState& state, OutboxCommandWire command);

// Gives an untouched intent the scope confirmed when its recording stopped,
// on a state with an empty journal. The same scope again changes nothing;
// another scope is ScopeMismatch. On failure the state is unchanged.
std::expected<void, OutboxError> confirm_upload_scope_at_stop(OutboxState& state, const std::string& intent_id,
                                                              const std::string& scope);

// Reserves an intent without journaling a command, on a state with an empty
// journal. On failure the state is unchanged.
std::expected<OutboxCommandResult, OutboxError> reserve_direct(OutboxState& state, const ReservationFields& fields);

}  // namespace norvalis::outbox
