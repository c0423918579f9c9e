#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/model.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::outbox {

// Canonical compact JSON of the outbox records: no white space, members in
// their fixed order, every member written (an absent value as null), maps in
// ascending byte order of key, tagged records with "kind" first. Writing
// fails only when a text is not valid UTF-8.
using WriteResult = std::expected<std::string, support::JsonError>;

WriteResult write_json(const OutboxState& state);
WriteResult write_json(const IntentWire& intent);
WriteResult write_json(const ReceiptWire& receipt);
WriteResult write_json(const BoundAudioWire& audio);
WriteResult write_json(const BoundTransportWire& transport);
WriteResult write_json(const LegacyReadyRecord& record);
WriteResult write_json(const PersistedTransition& entry);
WriteResult write_json(const OutboxAction& action);
WriteResult write_json(const OutboxCommandResult& result);
WriteResult write_json(const RetryOutcome& outcome);
WriteResult write_json(const RequeueOutcome& outcome);
WriteResult write_json(const CommandReceiptWire& receipt);
WriteResult write_json(const CommandBaseStateWire& base);
WriteResult write_json(const OutboxCommandWire& command);
// A list of history entries as one JSON array.
WriteResult write_history_json(std::span<const PersistedTransition> entries);
// The reduced form the store journals tokenless legacy progress in:
// {"legacy_progress_context_version":1,"version":…,"command_id":…,"action":…}.
WriteResult write_progress_command_json(const OutboxCommandWire& command);

// The written size of a command and of an action may not exceed this.
inline constexpr std::size_t kMaxCommandBytes = 0x8000;

// SHA-256 hex of {"version":<version>,"action":<action>}; the command id is
// not covered. An action that cannot be written is InvalidField "command".
std::expected<std::string, OutboxError> command_fingerprint(std::uint32_t version, const OutboxAction& action);

}  // namespace norvalis::outbox
