#pragma once

// The bounds of outbox values before they are written or journaled: the
// field checks of an action, the checks of a command, and those of a whole
// state with its size limit. Each check is pure and reports the first
// failure as an OutboxError.

#include <cstddef>
#include <expected>

#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/model.hpp"

namespace norvalis::outbox {

// The encoded outbox document may not exceed this many bytes.
inline constexpr std::size_t kMaxStateBytes = 0xE0000;
// At most this many journaled commands.
inline constexpr std::size_t kMaxCommandReceipts = 1024;

// The field checks of one action, then its written size.
std::expected<void, OutboxError> validate_action(const OutboxAction& action);

// The checks of one command: version 1, its action's checks, its written size.
// The command id is checked where a command is read.
std::expected<void, OutboxError> encode_command(const OutboxCommandWire& command);

// The bounds of a whole state: version, both maps with every intent and
// receipt proved against its history, the number of journaled commands and
// the size of the written document. The text itself is discarded.
std::expected<void, OutboxError> encode_state(const OutboxState& state);

}  // namespace norvalis::outbox
