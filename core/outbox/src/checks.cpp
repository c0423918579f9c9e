/*
 * Judges actions, commands and whole states before they are used or stored. Each check looks at
 * the single fields first, so that a precise field name can be reported, and then writes the value
 * as JSON to hold the text against a size bound. The text itself is dropped: validate_action,
 * encode_command and encode_state return only a verdict.
 */
#include "norvalis/outbox/checks.hpp"

#include "invariants.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/rules.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::outbox {
namespace {

using Result = std::expected<void, OutboxError>;

std::unexpected<OutboxError> invalid(std::string_view field) {
    return std::unexpected(OutboxError::invalid_field(field));
}

// At most 512 scalar values, none a C0 or C1 control character.
bool is_command_title(std::string_view title) {
    // The encoding is tested first so that the later tests read well-formed text. The limit counts
    // scalar values and not bytes, so 512 two-byte characters pass although they take 1024 bytes.
    return support::is_valid_utf8(title) && !support::contains_control_character(title) &&
           count_scalar_values(title) <= 512;
}

Result check_audio(const BoundAudio& audio) { return check_explicit_bound_audio(audio.wire()); }
Result check_transport(const BoundTransport& transport) { return validate_transport_identity(transport.wire()); }

Result check_fields(const action::Reserve& a) {
    // This judges the title as the command carries it, before build_reserved_intent normalizes it.
    // A missing title is allowed.
    if (a.title && !is_command_title(*a.title)) return invalid("title");
    if (!parse_local_meeting_id(a.local_meeting_id)) return invalid("local_meeting_id");
    if (!is_session_id(a.session_id)) return invalid("session_id");
    if (!is_session_upload_wav_name(a.expected_audio_file_name)) return invalid("expected_audio_file_name");
    if (!is_utc_timestamp(a.created_at)) return invalid("created_at");
    return {};
}
Result check_fields(const action::BindAudio& a) { return check_audio(a.audio); }
Result check_fields(const action::AdoptFinalizedLocalRecording& a) { return check_audio(a.observed_audio); }
Result check_fields(const action::BindTransport& a) { return check_transport(a.transport); }
Result check_fields(const action::MarkUploading& a) {
    if (!is_utc_timestamp(a.at)) return invalid("attempted_at");
    return {};
}
Result check_fields(const action::RequeueSafeNeedsSignIn& a) { return check_audio(a.observed_audio); }
Result check_fields(const action::ApproveRetry& a) {
    if (!is_utc_timestamp(a.at)) return invalid("approved_at");
    if (auto audio = check_audio(a.observed_audio); !audio) return audio;
    // The transport is optional in an approval and is checked only when present. Whether it may be
    // missing for this intent is decided when the action is applied.
    if (a.observed_transport) return check_transport(*a.observed_transport);
    return {};
}
Result check_fields(const action::CommitReceipt& a) {
    // The hosted ids are stored trimmed, so they are judged trimmed.
    if (!parse_response_id(a.remote_meeting_id, 512) || !parse_response_id(a.media_id, 2048) ||
        !parse_response_id(a.workflow_id, 2048))
        return invalid("response_id");
    if (!is_utc_timestamp(a.uploaded_at)) return invalid("uploaded_at");
    return {};
}
// The other actions' fields are judged by their transitions and the
// invariants.
template <class A>
Result check_fields(const A&) {
    // Overload resolution prefers the plain functions above to this template, so it takes only
    // action types without their own overload. A new action whose fields need checking must get
    // one, or it will pass here without a message.
    return {};
}

Result check_action_fields(const OutboxAction& action) {
    return std::visit([](const auto& a) { return check_fields(a); }, action);
}

// The written text of an action or command: valid UTF-8 within the size bound.
template <class T>
Result check_written_size(const T& value) {
    auto text = write_json(value);
    if (!text) return invalid("command");
    // A text of exactly kMaxCommandBytes still passes.
    if (text->size() > kMaxCommandBytes) return invalid("command_size");
    return {};
}

}  // namespace

// Measures the action alone. The same action can pass here and still fail in encode_command, where
// the id and version around it count towards the same bound.
std::expected<void, OutboxError> validate_action(const OutboxAction& action) {
    if (auto fields = check_action_fields(action); !fields) return fields;
    return check_written_size(action);
}

std::expected<void, OutboxError> encode_command(const OutboxCommandWire& command) {
    // The version comes first, since the rules below hold only for version 1.
    if (command.version != 1) return invalid("command_version");
    if (auto fields = check_action_fields(command.action); !fields) return fields;
    // The command's text holds its action's, so one writing judges both.
    return check_written_size(command);
}

// Builds the command with version 1 and hands it out only if encode_command accepts it, so a
// caller holding the result has already passed the field and size checks.
std::expected<OutboxCommandWire, OutboxError> OutboxCommandWire::create(std::string command_id, OutboxAction action) {
    OutboxCommandWire command{1, std::move(command_id), std::move(action)};
    if (auto checked = encode_command(command); !checked) return std::unexpected(checked.error());
    return command;
}

// Checks a whole state for storage. validate_map_keys replays the history of each intent and
// receipt, so the cost grows with the histories and not just with the number of entries.
std::expected<void, OutboxError> encode_state(const OutboxState& state) {
    if (state.version != 1) return std::unexpected(OutboxError::invalid_state("unsupported outbox version"));
    if (auto maps = validate_map_keys(state.pending, state.receipts); !maps) return maps;
    // The counts are tested before the state is written out, which spares building the text for a
    // state that is refused anyway. Exactly kMaxCommandReceipts receipts are still accepted.
    if (state.command_receipts.size() > kMaxCommandReceipts)
        return std::unexpected(OutboxError::of(OutboxError::Code::TooManyCommands));
    auto text = write_json(state);
    if (!text) return std::unexpected(OutboxError::invalid_state("state is not json"));
    if (text->size() > kMaxStateBytes) return std::unexpected(OutboxError::of(OutboxError::Code::StateTooLarge));
    return {};
}

}  // namespace norvalis::outbox
