#pragma once

// The outbox document's JSON: canonical compact writing of every record
// (fixed member order, maps by key, "kind" first in tagged records), the
// command fingerprint, and strict reading that refuses unknown or repeated
// members and inexact integers. What is written here is stored and hashed:
// the writing of a record never changes once it has shipped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/model.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/json_decode.hpp"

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

// The document as an in-memory JSON value, members in the written order.
std::expected<nlohmann::ordered_json, support::JsonError> to_json_value(const OutboxState& state);

// The written size of a command and of an action may not exceed this.
inline constexpr std::size_t kMaxCommandBytes = 0x8000;

// SHA-256 hex of {"version":<version>,"action":<action>}; the command id is
// not covered. An action that cannot be written is InvalidField "command".
std::expected<std::string, OutboxError> command_fingerprint(std::uint32_t version, const OutboxAction& action);

// Strict reading. Unknown and repeated members are refused (a repeated key of
// the three maps is not: the last one wins), "kind" may stand anywhere in a
// tagged object, every record may also be given as an array of its member
// values, and integers must be exact and in range. Identifiers, scope
// fingerprints, and the audio and transports of actions and history entries
// are checked while they are read; such a failure carries the outbox error's
// text. The audio and transport bound to an intent are read as they stand.
// Checks of a whole state (bounds, invariants, journal proof) are separate.
template <class T>
using ReadResult = support::DecodeResult<T>;

ReadResult<OutboxState> read_state(std::string_view text);
ReadResult<IntentWire> read_intent(std::string_view text);
ReadResult<ReceiptWire> read_receipt(std::string_view text);
ReadResult<PersistedTransition> read_transition(std::string_view text);
ReadResult<OutboxAction> read_action(std::string_view text);
ReadResult<OutboxCommandWire> read_command(std::string_view text);
ReadResult<CommandReceiptWire> read_command_receipt(std::string_view text);
ReadResult<CommandBaseStateWire> read_command_base(std::string_view text);
ReadResult<OutboxCommandResult> read_command_result(std::string_view text);
ReadResult<LegacyReadyRecord> read_legacy_ready_record(std::string_view text);

// The reduced progress command of tokenless legacy intents: read, checked and
// returned as a command of version 1.
std::expected<OutboxCommandWire, OutboxError> decode_tokenless_legacy_progress_command(std::string_view text);

// Decoders of the outbox types for records of other modules that embed them
// (for example a stored command outcome holding a result and a rejection).
const support::Decoder<OutboxCommandResult>& command_result_decoder();
const support::Decoder<OutboxAction>& action_decoder();
const support::Decoder<PersistedTransition>& transition_decoder();
const support::Decoder<IntentWire>& intent_decoder();
const support::Decoder<ReceiptWire>& receipt_decoder();
const support::Decoder<OutboxState>& state_decoder();
const support::Decoder<CommandReceiptWire>& command_receipt_decoder();
const support::EnumDecoder<OutboxErrorKind>& error_kind_decoder();
const support::EnumDecoder<IntentPhase>& intent_phase_decoder();
const support::EnumDecoder<IntentFailureKind>& failure_kind_decoder();

// The same records as stored documents of the store read them: each value is
// checked once it is read, and a failure carries the outbox error's text. An
// intent's bound audio and transport pass their rules and the intent its
// history; a receipt its upload history; a command its command checks; a
// command receipt its fingerprint and outcome; a base state its two maps;
// and a whole state is proved by its command journal.
const support::Decoder<IntentWire>& checked_intent_decoder();
const support::Decoder<ReceiptWire>& checked_receipt_decoder();
const support::Decoder<CommandReceiptWire>& checked_command_receipt_decoder();
const support::Decoder<CommandBaseStateWire>& checked_command_base_decoder();
const support::Decoder<OutboxState>& checked_state_decoder();
const support::Decoder<OutboxCommandWire>& checked_command_decoder();

// Default bindings, so that decoder_for<T>() finds them: the checked forms.
inline const support::Decoder<OutboxState>& json_decoder(std::type_identity<OutboxState>) {
    return checked_state_decoder();
}
inline const support::Decoder<IntentWire>& json_decoder(std::type_identity<IntentWire>) {
    return checked_intent_decoder();
}
inline const support::Decoder<ReceiptWire>& json_decoder(std::type_identity<ReceiptWire>) {
    return checked_receipt_decoder();
}
inline const support::Decoder<CommandReceiptWire>& json_decoder(std::type_identity<CommandReceiptWire>) {
    return checked_command_receipt_decoder();
}
inline const support::Decoder<CommandBaseStateWire>& json_decoder(std::type_identity<CommandBaseStateWire>) {
    return checked_command_base_decoder();
}
inline const support::Decoder<OutboxCommandWire>& json_decoder(std::type_identity<OutboxCommandWire>) {
    return checked_command_decoder();
}
inline const support::EnumDecoder<OutboxErrorKind>& json_decoder(std::type_identity<OutboxErrorKind>) {
    return error_kind_decoder();
}
inline const support::EnumDecoder<IntentPhase>& json_decoder(std::type_identity<IntentPhase>) {
    return intent_phase_decoder();
}
inline const support::EnumDecoder<IntentFailureKind>& json_decoder(std::type_identity<IntentFailureKind>) {
    return failure_kind_decoder();
}
namespace result {
inline const support::Decoder<OutboxCommandResult>& json_decoder(std::type_identity<OutboxCommandResult>) {
    return command_result_decoder();
}
}  // namespace result
namespace action {
inline const support::Decoder<OutboxAction>& json_decoder(std::type_identity<OutboxAction>) { return action_decoder(); }
}  // namespace action
namespace entry {
inline const support::Decoder<PersistedTransition>& json_decoder(std::type_identity<PersistedTransition>) {
    return transition_decoder();
}
}  // namespace entry

}  // namespace norvalis::outbox
