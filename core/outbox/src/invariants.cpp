/*
 * Holds the rules that stored intents, receipts and maps must keep. The history is the source of
 * truth: validate_reservation_history rebuilds an intent from its entries, and the stored fields
 * must equal that rebuild. validate_intent judges a single snapshot, and the replay calls it after
 * almost each entry, so the steps on the way are checked as well as the end. A history with a
 * tokenless legacy marker follows other rules for names and titles and is checked only from the
 * marker on.
 */
#include "invariants.hpp"

#include "norvalis/outbox/legacy.hpp"
#include "norvalis/outbox/rules.hpp"
#include "norvalis/outbox/transitions.hpp"
#include "refusal.hpp"

namespace norvalis::outbox {
namespace {

using Result = std::expected<void, OutboxError>;
using F = IntentFailureKind;

// The two name rules exclude choice by the caller: the marker in the history alone decides which
// one applies.
bool expected_name_ok(bool marked, std::string_view name) {
    return marked ? is_legacy_session_wav_name(name) : is_session_upload_wav_name(name);
}

Result identity_fields(const IntentWire& intent, bool marked) {
    constexpr std::string_view malformed = "intent identity fields are malformed";
    // The intent id and the local scope id are one value stored twice, and both must agree before
    // the value is derived again below.
    if (intent.version != 1 || !is_intent_id(intent.local_scope_id) || intent.intent_id != intent.local_scope_id)
        return refuse(malformed);
    auto derived = local_scope_id(intent.local_meeting_id, intent.session_id);
    if (!derived) return std::unexpected(derived.error());
    // The id is recomputed from the meeting and session, and the idempotency key from the id, so
    // changing any one of these fields alone is noticed.
    if (*derived != intent.local_scope_id ||
        intent.idempotency_key != std::string(kIdempotencyKeyPrefix) + intent.local_scope_id ||
        !expected_name_ok(marked, intent.expected_audio_file_name) || !is_utc_timestamp(intent.created_at) ||
        !is_reservation_title(intent.title, marked) || intent.history.size() > kMaxHistoryEntries)
        return refuse(malformed);
    return {};
}

// Says which evidence each phase must and must not carry. It looks only at the fields of the
// snapshot; whether the phase was reached by permitted steps is left to the replay.
Result phase_evidence(const IntentWire& i) {
    const bool scoped_audio = i.originating_scope && i.bound_audio && i.bound_audio_source;
    switch (i.phase) {
        case IntentPhase::AwaitingArtifact:
            // Before an artifact exists nothing may be bound, tried, flagged or approved. The
            // originating scope is not tested, since it can be known from the reservation.
            if (i.bound_audio || i.bound_transport || i.attempt_count != 0 || i.attention_reason ||
                i.manual_retry_approved_at)
                return refuse("awaiting intent has later evidence");
            return {};
        case IntentPhase::Ready: {
            if (!scoped_audio) return refuse("phase requires scoped bound audio");
            bool ok = false;
            if (i.attempt_count == 0) {
                ok = !i.attention_reason;
            } else {
                // After an attempt, Ready needs a bound transport and exactly one ground for
                // sending again. With attempt_count 1, an approval time without an attention
                // reason passes, and so does an expired credential without an approval; having
                // neither or both is refused.
                ok = i.bound_transport &&
                     ((!i.attention_reason && i.manual_retry_approved_at) ||
                      (i.attention_reason == F::CredentialExpiredBeforeDispatch && !i.manual_retry_approved_at));
            }
            if (!ok) return refuse("ready intent lacks retry proof");
            return {};
        }
        case IntentPhase::Uploading:
            if (!scoped_audio) return refuse("phase requires scoped bound audio");
            // The approval time must be gone once the upload runs, so one approval cannot stand
            // for a later retry.
            if (!i.bound_transport || i.attempt_count == 0 || i.attention_reason || i.manual_retry_approved_at)
                return refuse("uploading intent lacks attempt evidence");
            return {};
        case IntentPhase::NeedsSignIn: {
            if (!scoped_audio) return refuse("phase requires scoped bound audio");
            // Two reasons lead to sign-in. AuthUnavailable may come before any attempt, and then
            // needs no transport; with attempt_count 2 the transport must be bound. An expired
            // credential always needs an attempt, a transport and no open approval.
            const bool auth = i.attention_reason == F::AuthUnavailable && (i.attempt_count == 0 || i.bound_transport);
            const bool expired = i.attention_reason == F::CredentialExpiredBeforeDispatch && i.bound_transport &&
                                 i.attempt_count > 0 && !i.manual_retry_approved_at;
            if (!auth && !expired) return refuse("sign-in phase lacks auth reason");
            return {};
        }
        case IntentPhase::LocalOnly:
            // An originating scope counts as upload evidence here, so a local-only intent must
            // have none.
            if (i.bound_transport || i.attempt_count != 0 || i.originating_scope)
                return refuse("local-only intent has upload evidence");
            return {};
        case IntentPhase::NeedsManualRetry: {
            const bool awaits = legacy_audio_awaits_approval(i);
            const bool unbound_legacy = has_unbound_legacy_recovery(i);
            // A missing scope is accepted only for legacy audio awaiting approval, for an unbound
            // legacy recovery, or when the artifact itself was missing or unsafe.
            if (!i.originating_scope && !awaits && !unbound_legacy &&
                !is_one_of(i.attention_reason, {F::MissingArtifact, F::UnsafeArtifact}))
                return refuse("manual retry requires originating scope");
            if (!i.bound_audio) {
                // Without bound audio the reason has to explain why there is none. A reason such
                // as TransportChanged speaks of audio that was bound earlier, so it is refused
                // here.
                if (!unbound_legacy &&
                    !is_one_of(i.attention_reason, {F::RecoveredArtifactNeedsApproval, F::ArtifactMissingAfterRestart,
                                                    F::UnsafeArtifactAfterRestart, F::CaptureStartFailed,
                                                    F::CaptureStartPartial, F::MissingArtifact, F::UnsafeArtifact}))
                    return refuse("unbound retry lacks recovery provenance");
            } else if (!i.bound_audio_source && !awaits) {
                return refuse("bound retry lacks audio provenance");
            }
            // This holds for all manual retries, legacy ones included: a reason must be present,
            // and an approval must not be, since approving moves the intent out of this phase.
            if ((i.attempt_count != 0 && !i.bound_transport) || !i.attention_reason || i.manual_retry_approved_at)
                return refuse("manual retry state lacks evidence");
            return {};
        }
    }
    return {};
}

}  // namespace

// A marked history needs the canonical tokenless form. Otherwise up to 512 scalar values are
// allowed, with no line breaks; an empty title passes.
bool is_reservation_title(std::string_view title, bool marked) {
    if (marked) return is_canonical_tokenless_title(title);
    return count_scalar_values(title) <= 512 && title.find('\r') == std::string_view::npos &&
           title.find('\n') == std::string_view::npos;
}

// Tells whether the intent came from a legacy record that needed recovery and had no audio. The
// snapshot cannot show this, so the marker in the history is consulted. Once audio is bound the
// answer is false, even though the marker remains.
bool has_unbound_legacy_recovery(const IntentWire& intent) noexcept {
    if (intent.phase != IntentPhase::NeedsManualRetry || intent.bound_audio) return false;
    for (const auto& e : intent.history) {
        const auto* m = std::get_if<entry::TokenlessLegacyReconciled>(&e);
        if (m && m->legacy_phase == IntentPhase::NeedsManualRetry && !m->legacy_audio &&
            (m->legacy_error_kind == LegacyErrorKind::ArtifactNeedsRecovery ||
             m->legacy_error_kind == LegacyErrorKind::CoreDigestMismatch))
            return true;
    }
    return false;
}

// Checks where the marker stands. There may be one at most, and never as the first entry, because
// it needs a reservation to act on.
std::expected<void, OutboxError> check_tokenless_markers(std::span<const PersistedTransition> history) {
    std::optional<std::size_t> marker;
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (!std::holds_alternative<entry::TokenlessLegacyReconciled>(history[i])) continue;
        if (marker) return refuse("intent history has multiple tokenless legacy reconciliation markers");
        marker = i;
    }
    if (!marker) return {};
    if (*marker == 0) return refuse("tokenless legacy marker precedes its reservation");
    // Stays true when the marker directly follows the reservation, as the loop then has nothing to
    // look at.
    bool only_scope_attachments = true;
    for (std::size_t i = 1; i < *marker; ++i) {
        if (!std::holds_alternative<entry::OriginatingScopeAttached>(history[i])) only_scope_attachments = false;
    }
    const auto& m = std::get<entry::TokenlessLegacyReconciled>(history[*marker]);
    // A marker that sets a later phase with no real progress before it must be followed at once by
    // its quarantine. Reserved, marker to Ready, end of history is refused, and adding the
    // quarantine makes it pass. Because append_transition checks after each single entry, such a
    // marker cannot be appended there on its own.
    if (only_scope_attachments && m.legacy_phase != IntentPhase::AwaitingArtifact) {
        const std::size_t next = *marker + 1;
        if (next >= history.size() || !std::holds_alternative<entry::TokenlessLegacyQuarantined>(history[next]))
            return refuse("tokenless legacy identity marker lacks its typed quarantine");
    }
    return {};
}

// Judges one snapshot without replaying it. The markers are checked first, because whether the
// intent is marked selects the rules for names, titles, audio and transport below.
std::expected<void, OutboxError> validate_intent(const IntentWire& intent) {
    if (auto markers = check_tokenless_markers(intent.history); !markers) return markers;
    const bool marked = has_tokenless_marker(intent);
    if (auto identity = identity_fields(intent, marked); !identity) return identity;

    const bool awaits = legacy_audio_awaits_approval(intent);
    // Only legacy audio that still awaits approval may lack a source; in all other cases audio and
    // source are both set or both empty.
    if (intent.bound_audio.has_value() != intent.bound_audio_source.has_value() && !awaits)
        return refuse("audio identity and source must bind together");
    if (intent.bound_audio) {
        if (auto checked = check_bound_audio(*intent.bound_audio, marked); !checked) return checked;
        if (intent.bound_audio->file_name != intent.expected_audio_file_name)
            return refuse("bound audio does not match reservation");
    }
    if (intent.bound_transport) {
        const BoundTransportWire& t = *intent.bound_transport;
        if (auto checked = check_bound_transport(t, marked); !checked) return checked;
        if (auto paired = check_transport_pairing(t, intent.expected_audio_file_name); !paired) return paired;
        // The audio must be known to be present before the next line reads it, so these two tests
        // cannot change places.
        if (!intent.bound_audio) return refuse("transport precedes bound audio");
        // A compressed transport has bytes of its own and cannot be compared with the WAV, so only
        // an uncompressed one is held to the audio.
        if (!t.compressed && !carries_audio_bytes(t, *intent.bound_audio))
            return refuse("uncompressed transport must equal bound WAV bytes");
    }
    // With attempt_count 0 any last attempt time is refused; with attempt_count 3 a missing or
    // malformed one is.
    if (intent.attempt_count == 0 ? intent.last_attempt_at.has_value() : !has_utc_timestamp(intent.last_attempt_at))
        return refuse("attempt timestamp is inconsistent");
    if (intent.manual_retry_approved_at && !is_utc_timestamp(*intent.manual_retry_approved_at))
        return refuse("manual retry timestamp is malformed");
    return phase_evidence(intent);
}

// Rebuilds an intent from its history and fails at the first entry that does not fit. It serves
// both to create a new intent, from a single reservation entry, and to verify a stored one.
std::expected<IntentWire, OutboxError> validate_reservation_history(std::span<const PersistedTransition> history) {
    const auto* reserved = history.empty() ? nullptr : std::get_if<entry::Reserved>(&history.front());
    if (!reserved) return refuse("history must begin with reservation");
    // The marker is looked for in the whole history, because a later entry decides which rules
    // apply to the reservation at the front.
    const bool marked = has_tokenless_marker(history);

    auto meeting = parse_local_meeting_id(reserved->local_meeting_id);
    if (!meeting) return std::unexpected(meeting.error());
    if (!is_session_id(reserved->session_id)) return std::unexpected(OutboxError::invalid_field("session_id"));
    if (!expected_name_ok(marked, reserved->expected_audio_file_name) || !is_utc_timestamp(reserved->created_at) ||
        !is_reservation_title(reserved->title, marked))
        return refuse("reservation history is malformed");

    IntentWire intent;
    // value() throws if no id can be derived, so the checks of the meeting and session have to
    // stay above it. The meeting is moved only after this use.
    intent.local_scope_id = local_scope_id(*meeting, reserved->session_id).value();
    intent.intent_id = intent.local_scope_id;
    intent.idempotency_key = std::string(kIdempotencyKeyPrefix) + intent.local_scope_id;
    intent.local_meeting_id = std::move(*meeting);
    intent.session_id = reserved->session_id;
    intent.title = reserved->title;
    intent.expected_audio_file_name = reserved->expected_audio_file_name;
    intent.created_at = reserved->created_at;
    intent.originating_scope = reserved->originating_scope;
    intent.history.reserve(history.size());
    intent.history.push_back(history.front());
    // validate_intent sees just the entries replayed so far. For a marked history the marker is
    // not yet among them, so a legacy file name would be held to the ordinary rule and refused.
    if (!marked) {
        if (auto checked = validate_intent(intent); !checked) return std::unexpected(checked.error());
    }

    bool marker_seen = false;
    for (std::size_t i = 1; i < history.size(); ++i) {
        const PersistedTransition& e = history[i];
        if (auto applied = apply_transition(intent, e); !applied) return std::unexpected(applied.error());
        intent.history.push_back(e);
        const auto* marker = std::get_if<entry::TokenlessLegacyReconciled>(&e);
        if (marker) marker_seen = true;
        // A marked history is checked only from its marker on, and a marker
        // that moved the record on is checked together with its quarantine.
        if (marked && !marker_seen) continue;
        // Checking here would see the marker as the last entry, and check_tokenless_markers would
        // miss the quarantine that comes next. The check runs after that entry instead.
        if (marker && marker->legacy_phase != IntentPhase::AwaitingArtifact && i + 1 < history.size() &&
            std::holds_alternative<entry::TokenlessLegacyQuarantined>(history[i + 1]))
            continue;
        if (auto checked = validate_intent(intent); !checked) return std::unexpected(checked.error());
    }
    return intent;
}

// Finds any field that was changed without a history entry, since the rebuilt intent would then
// differ. This is why an intent must be changed through append_transition and not by assigning to
// its fields.
std::expected<void, OutboxError> validate_intent_against_history(const IntentWire& intent) {
    if (auto checked = validate_intent(intent); !checked) return checked;
    auto replayed = validate_reservation_history(intent.history);
    if (!replayed) return std::unexpected(replayed.error());
    if (*replayed != intent) return refuse("intent does not match replayed history");
    return {};
}

// Proves a receipt from its own copy of the history, so it can still be checked after the pending
// intent is gone. The hosted ids do not occur in that history and are therefore checked only for
// their form.
std::expected<void, OutboxError> validate_receipt_against_intent(const ReceiptWire& receipt) {
    constexpr std::string_view malformed = "receipt fields are malformed";
    if (receipt.version != 1 || !is_intent_id(receipt.local_scope_id) || receipt.intent_id != receipt.local_scope_id)
        return refuse(malformed);
    auto derived = local_scope_id(receipt.local_meeting_id, receipt.session_id);
    if (!derived) return std::unexpected(derived.error());
    if (*derived != receipt.local_scope_id || !is_safe_response_id(receipt.remote_meeting_id, 512) ||
        !is_safe_response_id(receipt.media_id, 2048) || !is_safe_response_id(receipt.workflow_id, 2048) ||
        !is_utc_timestamp(receipt.uploaded_at))
        return refuse(malformed);
    if (auto markers = check_tokenless_markers(receipt.upload_history); !markers) return markers;
    auto replayed = validate_reservation_history(receipt.upload_history);
    if (!replayed) return std::unexpected(replayed.error());
    // The history must end in Uploading, and the identity and scope in the receipt must be those
    // the replay arrives at.
    if (replayed->phase != IntentPhase::Uploading || replayed->intent_id != receipt.intent_id ||
        replayed->local_scope_id != receipt.local_scope_id ||
        replayed->originating_scope != receipt.originating_scope ||
        replayed->local_meeting_id != receipt.local_meeting_id || replayed->session_id != receipt.session_id)
        return refuse("receipt lacks causal upload history");
    return {};
}

// Checks both maps and how they agree. The sizes are tested first, so too large a map is refused
// before any history is replayed.
std::expected<void, OutboxError> validate_map_keys(const PendingMap& pending, const ReceiptMap& receipts) {
    if (pending.size() > kMaxMapEntries || receipts.size() > kMaxMapEntries)
        return std::unexpected(OutboxError::of(OutboxError::Code::StateTooLarge));
    for (const auto& [key, intent] : pending) {
        if (auto checked = validate_intent_against_history(intent); !checked) return checked;
        // The key is compared after the intent was validated, so it is held against an id already
        // shown to be derived from the intent's own meeting and session.
        if (key != intent.intent_id) return refuse("pending map key mismatches intent");
    }
    for (const auto& [key, receipt] : receipts) {
        if (auto checked = validate_receipt_against_intent(receipt); !checked) return checked;
        if (key != receipt.intent_id) return refuse("receipt map key mismatches receipt");
        const auto found = pending.find(key);
        // A receipt without a pending intent is the normal state after cleanup.
        if (found == pending.end()) continue;
        const IntentWire& intent = found->second;
        // While both exist, the pending intent must still be the attempt that was receipted, with
        // exactly the same history. One further entry on it would make the whole state invalid.
        if (intent.phase != IntentPhase::Uploading || intent.local_scope_id != receipt.local_scope_id ||
            intent.originating_scope != receipt.originating_scope || intent.history != receipt.upload_history)
            return refuse("receipt mismatches pending attempt");
    }
    return {};
}

}  // namespace norvalis::outbox
