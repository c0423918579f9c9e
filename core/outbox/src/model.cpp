/*
 * Turns plain wire structs into checked values and answers small questions about an outbox state.
 * The factories take their input by value, run the matching rule check and move the input into the
 * object once it has passed, so a failure gives an error and no half-built object.
 * LegacyReadyRecord sits on top of the other two: its audio and transport have each passed their
 * own check before its create compares them with each other.
 */
#include "norvalis/outbox/model.hpp"

#include "norvalis/outbox/rules.hpp"

namespace norvalis::outbox {

std::expected<BoundAudio, OutboxError> BoundAudio::create(BoundAudioWire wire) {
    if (auto checked = check_explicit_bound_audio(wire); !checked) return std::unexpected(checked.error());
    return BoundAudio(std::move(wire));
}

// The result has the same type as that of create, so nothing in it tells later which set of rules
// it passed.
std::expected<BoundAudio, OutboxError> BoundAudio::create_tokenless(BoundAudioWire wire) {
    if (auto checked = check_tokenless_bound_audio(wire); !checked) return std::unexpected(checked.error());
    return BoundAudio(std::move(wire));
}

std::expected<BoundTransport, OutboxError> BoundTransport::create(BoundTransportWire wire) {
    if (auto checked = validate_transport_identity(wire); !checked) return std::unexpected(checked.error());
    return BoundTransport(std::move(wire));
}

std::expected<BoundTransport, OutboxError> BoundTransport::create_tokenless(BoundTransportWire wire) {
    if (auto checked = check_tokenless_transport(wire); !checked) return std::unexpected(checked.error());
    return BoundTransport(std::move(wire));
}

std::expected<LegacyReadyRecord, OutboxError> LegacyReadyRecord::create(LegacyReadyRecordFields f) {
    auto meeting = parse_local_meeting_id(f.local_meeting_id);
    if (!meeting) return std::unexpected(meeting.error());
    // The parsed form replaces the given text, so the record's id may be spelled differently from
    // the input.
    f.local_meeting_id = std::move(*meeting);
    if (!is_session_id(f.session_id)) return std::unexpected(OutboxError::invalid_field("session_id"));
    if (!is_session_upload_wav_name(f.expected_audio_file_name) ||
        f.bound_audio.file_name() != f.expected_audio_file_name)
        return std::unexpected(OutboxError::invalid_field("legacy_ready_audio"));
    if (!is_utc_timestamp(f.created_at)) return std::unexpected(OutboxError::invalid_field("created_at"));
    // Count, time and transport must agree: 2 attempts with a valid time but no transport fail
    // with legacy_ready_transport, and 0 attempts with a time fail with legacy_ready_attempt. A
    // transport with 0 attempts is allowed and is still compared with the audio below.
    if (f.attempt_count > 0) {
        if (!has_utc_timestamp(f.last_attempt_at))
            return std::unexpected(OutboxError::invalid_field("legacy_ready_attempt"));
        if (!f.bound_transport) return std::unexpected(OutboxError::invalid_field("legacy_ready_transport"));
    } else if (f.last_attempt_at) {
        return std::unexpected(OutboxError::invalid_field("legacy_ready_attempt"));
    }
    if (f.bound_transport) {
        if (auto checked = check_transport_of_audio(f.bound_transport->wire(), f.bound_audio.wire(),
                                                    f.expected_audio_file_name, false);
            !checked)
            return std::unexpected(checked.error());
    }
    f.title = normalize_title(f.title);
    // The reader checks the scope while reading; a record built in memory
    // must not carry one it would refuse.
    if (f.originating_scope) {
        if (auto scope = check_auth_scope_fingerprint(*f.originating_scope); !scope)
            return std::unexpected(scope.error());
    }
    return LegacyReadyRecord(std::move(f));
}

// The pointer leads into this state's own map, so it must not be used after that entry is erased
// or the state is gone.
const IntentWire* OutboxState::pending_intent(const std::string& intent_id) const {
    const auto found = pending.find(intent_id);
    return found == pending.end() ? nullptr : &found->second;
}

const ReceiptWire* OutboxState::receipt(const std::string& intent_id) const {
    const auto found = receipts.find(intent_id);
    return found == receipts.end() ? nullptr : &found->second;
}

std::expected<std::vector<std::pair<std::string, CommandReceiptWire>>, OutboxError> journal_in_order(
    const OutboxState& state) {
    std::vector<std::pair<std::string, CommandReceiptWire>> out;
    out.reserve(state.command_order.size());
    // An id listed twice comes out twice, and a receipt whose id is not listed is left out without
    // an error.
    for (const auto& id : state.command_order) {
        const auto found = state.command_receipts.find(id);
        if (found == state.command_receipts.end())
            return std::unexpected(OutboxError::invalid_state("command journal order lacks receipt"));
        out.emplace_back(id, found->second);
    }
    return out;
}

// One trace of work, such as attempt_count 1, is enough to make this false.
bool is_untouched(const IntentWire& intent) noexcept {
    return intent.phase == IntentPhase::AwaitingArtifact && !intent.bound_audio && !intent.bound_transport &&
           intent.attempt_count == 0 && !intent.last_attempt_at && !intent.attention_reason &&
           !intent.manual_retry_approved_at;
}

}  // namespace norvalis::outbox
