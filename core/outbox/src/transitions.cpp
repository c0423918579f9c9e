/*
 * Moves one intent through its phases by applying persisted entries one at a time.
 * apply_transition picks an apply overload by the entry's type; each overload runs all its tests
 * before its first write, so a refused entry leaves the intent as it was. Refusals cover entries
 * that are out of order or inconsistent, while AudioChanged and TransportChanged report evidence
 * that differs from what was recorded or expected. Nothing here appends to the intent's history,
 * yet the tokenless quarantine reads its last element, so the caller must have stored the marker
 * there first.
 */
#include "norvalis/outbox/transitions.hpp"

#include <limits>

#include "norvalis/outbox/legacy.hpp"
#include "norvalis/outbox/rules.hpp"
#include "refusal.hpp"

namespace norvalis::outbox {
namespace {

using Result = std::expected<void, OutboxError>;
using Code = OutboxError::Code;

// Entries are applied to an intent that already exists, so a reservation arriving here is out of
// place whatever the intent's state.
Result apply(IntentWire&, const entry::Reserved&) { return refuse("reservation must be first"); }

// Sets the scope only while it is still empty. No overload in this group replaces a scope once it
// is present, so later checks can treat it as fixed.
Result apply(IntentWire& intent, const entry::OriginatingScopeAttached& e) {
    if (!is_untouched(intent) || intent.originating_scope)
        return refuse("originating scope attachment is out of order");
    intent.originating_scope = e.originating_scope;
    return {};
}

// Shares the guard of the attachment above, so whichever of the two comes first blocks the other.
Result apply(IntentWire& intent, const entry::UploadScopeConfirmedAtStop& e) {
    if (!is_untouched(intent) || intent.originating_scope)
        return refuse("Stop upload scope confirmation is out of order");
    intent.originating_scope = e.confirmed_scope;
    return {};
}

Result apply(IntentWire& intent, const entry::ExplicitAudioBound& e) {
    if (intent.phase != IntentPhase::AwaitingArtifact) return refuse("audio binding is out of order");
    // The tokenless marker in the intent selects which audio check applies, so a marked intent is
    // judged by a different rule from an unmarked one.
    if (auto checked = check_bound_audio(e.audio.wire(), has_tokenless_marker(intent)); !checked) return checked;
    if (e.audio.file_name() != intent.expected_audio_file_name) return fail(Code::AudioChanged);
    intent.bound_audio = e.audio.wire();
    intent.bound_audio_source = BoundAudioSource::ExplicitStop;
    // Without a scope there is nowhere to upload to, so the intent rests in LocalOnly until a
    // finalized recording is adopted with a scope.
    intent.phase = intent.originating_scope ? IntentPhase::Ready : IntentPhase::LocalOnly;
    return {};
}

Result apply(IntentWire& intent, const entry::FinalizedLocalRecordingAdopted& e) {
    // Adoption is meant for a recording bound by an explicit stop that has had no transport,
    // attempt, failure reason or approval. Any trace of those means the intent has a history that
    // a plain move to Ready would hide.
    if (intent.phase != IntentPhase::LocalOnly || intent.originating_scope ||
        intent.bound_audio_source != BoundAudioSource::ExplicitStop || intent.bound_transport ||
        intent.attempt_count != 0 || intent.last_attempt_at || intent.attention_reason ||
        intent.manual_retry_approved_at)
        return refuse("finalized local adoption is out of order");
    if (auto checked = check_explicit_bound_audio(e.observed_audio.wire()); !checked) return checked;
    // The whole audio record is compared, not just the file name, so a file with the same name but
    // another size or hash is reported as changed.
    if (intent.bound_audio != e.observed_audio.wire()) return fail(Code::AudioChanged);
    intent.originating_scope = e.current_scope;
    intent.phase = IntentPhase::Ready;
    return {};
}

// Imports a ready record whose audio origin is unproven. It lands in NeedsManualRetry, so
// RetryApproved has to run before an upload can start.
Result apply(IntentWire& intent, const entry::LegacyReadyQuarantined& e) {
    if (intent.phase != IntentPhase::AwaitingArtifact || intent.bound_audio || intent.bound_transport ||
        intent.attempt_count != 0)
        return refuse("legacy ready import is out of order");
    const BoundAudioWire& audio = e.audio.wire();
    if (auto checked = check_explicit_bound_audio(audio); !checked) return checked;
    if (audio.file_name != intent.expected_audio_file_name) return fail(Code::AudioChanged);
    // Attempts and their evidence must agree. A count of 2 needs both a UTC timestamp and a
    // transport; a count of 0 must have no timestamp, though it may still bring a transport that
    // was prepared but not sent.
    if (e.attempt_count > 0) {
        if (!has_utc_timestamp(e.last_attempt_at)) return refuse("legacy ready attempt is malformed");
        if (!e.transport) return refuse("legacy retry lacks transport proof");
    } else if (e.last_attempt_at) {
        return refuse("legacy ready attempt is malformed");
    }
    if (e.transport) {
        if (auto checked = check_transport_of_audio(e.transport->wire(), audio, intent.expected_audio_file_name, false);
            !checked)
            return checked;
    }
    intent.bound_audio = audio;
    // The empty source records that the origin is unproven. RetryApproved later fills it with
    // UserApprovedRecovery.
    intent.bound_audio_source.reset();
    intent.bound_transport = wire_of(e.transport);
    intent.attempt_count = e.attempt_count;
    intent.last_attempt_at = e.last_attempt_at;
    intent.phase = IntentPhase::NeedsManualRetry;
    intent.attention_reason = IntentFailureKind::ArtifactProvenanceNeedsApproval;
    intent.manual_retry_approved_at.reset();
    return {};
}

// Validates the marker against the intent and changes no field. Its effect comes from being in the
// history, where the quarantine entry that follows reads it.
Result apply(IntentWire& intent, const entry::TokenlessLegacyReconciled& m) {
    if (m.legacy_expected_intent_id && *m.legacy_expected_intent_id != intent.intent_id)
        return refuse("tokenless legacy marker expected intent is inconsistent");
    if (!is_canonical_tokenless_title(m.legacy_raw_title))
        return refuse("tokenless legacy marker title is not canonical");
    const bool preserved_partial = is_preserved_partial_capture(intent);
    // The raw title must equal the reserved one unless the intent already has an audio source or
    // holds a preserved partial capture.
    if (!intent.bound_audio_source && !preserved_partial && m.legacy_raw_title != intent.title)
        return refuse("tokenless legacy marker title disagrees with its reservation");
    if (auto checked = check_tokenless_marker(m, intent.originating_scope.has_value(), intent.expected_audio_file_name);
        !checked)
        return checked;
    // An intent that has left AwaitingArtifact already carries state, so the marker must match it
    // in one of the accepted ways. While the artifact is still awaited this comparison is skipped.
    if (intent.phase != IntentPhase::AwaitingArtifact) {
        const bool partial_exception =
            m.legacy_audio && preserved_partial &&
            (!m.legacy_audio_source || m.legacy_audio_source == StopProvenance::UserApprovedRecovery);
        if (!partial_exception && !marker_matches_imported_ready(intent, m) && !marker_matches_retry_state(intent, m) &&
            !marker_matches_intent(intent, m))
            return refuse("tokenless legacy marker mismatches materialized intent");
    }
    return {};
}

// Settles a marked intent into quarantine. The outcome is worked out from the marker and the
// intent, and the entry must then state exactly the same outcome.
Result apply(IntentWire& intent, const entry::TokenlessLegacyQuarantined& e) {
    // The marker has to be the very last history element, not merely present. The empty test comes
    // first because back() on an empty vector is undefined.
    const entry::TokenlessLegacyReconciled* marker =
        intent.history.empty() ? nullptr : std::get_if<entry::TokenlessLegacyReconciled>(&intent.history.back());
    if (!marker) return refuse("tokenless legacy quarantine lacks its identity marker");
    const entry::TokenlessLegacyReconciled& m = *marker;

    // Two starting points are accepted: an untouched intent without an audio source, or one that
    // was already rebuilt to the state the marker describes.
    const bool fresh = is_untouched(intent) && !intent.bound_audio_source;
    // A Ready intent may also pair with a marker in NeedsManualRetry, provided the marker's error
    // is that the artifact's provenance needs approval.
    const bool phase_agrees = intent.phase == m.legacy_phase ||
                              (intent.phase == IntentPhase::Ready && m.legacy_phase == IntentPhase::NeedsManualRetry &&
                               m.legacy_error_kind == LegacyErrorKind::ArtifactProvenanceNeedsApproval);
    const bool materialized =
        (intent.phase == IntentPhase::LocalOnly || intent.phase == IntentPhase::Ready) &&
        m.legacy_audio_source == StopProvenance::ExplicitStop && phase_agrees &&
        intent.bound_audio == wire_of(m.legacy_audio) && intent.bound_audio_source == BoundAudioSource::ExplicitStop &&
        intent.bound_transport == wire_of(m.legacy_transport) && intent.attempt_count == m.legacy_attempt_count &&
        intent.last_attempt_at == m.legacy_last_attempt_at && !intent.attention_reason &&
        !intent.manual_retry_approved_at;
    if (!fresh && !materialized) return refuse("tokenless legacy quarantine is out of order");

    // With audio, the reason follows from the marker as a whole. Without audio, the recorded error
    // kind must translate to a typed reason, since nothing else explains the quarantine.
    std::optional<IntentFailureKind> reason;
    if (m.legacy_audio) {
        reason = legacy_audio_reason(m);
    } else {
        reason = typed_reason_of(m.legacy_error_kind);
        if (!reason) return refuse("tokenless legacy quarantine lacks a typed reason");
    }
    // A scoped intent never lands in LocalOnly here. Without a scope or audio, CaptureStartFailed
    // gives LocalOnly, whereas MissingArtifact gives NeedsManualRetry unless the marker itself was
    // in LocalOnly.
    const bool lands_local =
        !intent.originating_scope && (m.legacy_phase == IntentPhase::LocalOnly ||
                                      (!m.legacy_audio && *reason != IntentFailureKind::MissingArtifact &&
                                       *reason != IntentFailureKind::UnsafeArtifact));
    const IntentPhase phase = lands_local ? IntentPhase::LocalOnly : IntentPhase::NeedsManualRetry;

    // The entry repeats facts that can be derived, so any difference means that the entry and the
    // marker do not belong together.
    if (e.audio != m.legacy_audio || e.transport != m.legacy_transport || e.attempt_count != m.legacy_attempt_count ||
        e.last_attempt_at != m.legacy_last_attempt_at || e.phase != phase || e.reason != *reason)
        return refuse("tokenless legacy quarantine disagrees with its identity marker");

    if (e.audio) {
        if (auto checked = check_tokenless_bound_audio(e.audio->wire()); !checked) return checked;
        if (e.audio->file_name() != intent.expected_audio_file_name) return fail(Code::AudioChanged);
    }
    if (e.transport) {
        const BoundTransportWire& t = e.transport->wire();
        if (auto checked = check_tokenless_transport(t); !checked) return checked;
        if (auto paired = check_transport_pairing(t, intent.expected_audio_file_name); !paired) return paired;
        if (!e.audio) return refuse("tokenless legacy quarantine transport lacks audio");
        // Only an uncompressed transport can be matched byte for byte with the audio; compression
        // changes the bytes. The audio test just before makes this dereference valid.
        if (!t.compressed && !carries_audio_bytes(t, e.audio->wire())) return fail(Code::TransportChanged);
    }

    intent.bound_audio = wire_of(e.audio);
    intent.bound_audio_source.reset();
    intent.bound_transport = wire_of(e.transport);
    intent.attempt_count = e.attempt_count;
    intent.last_attempt_at = e.last_attempt_at;
    intent.phase = e.phase;
    intent.attention_reason = e.reason;
    intent.manual_retry_approved_at.reset();
    return {};
}

// Binding is open only before the first attempt, because a retry must send what the earlier
// attempt was bound to.
Result apply(IntentWire& intent, const entry::TransportBound& e) {
    if (intent.phase != IntentPhase::Ready || intent.attempt_count != 0)
        return refuse("transport binding is out of order");
    const BoundTransportWire& t = e.transport.wire();
    if (auto checked = check_bound_transport(t, has_tokenless_marker(intent)); !checked) return checked;
    if (auto paired = check_transport_pairing(t, intent.expected_audio_file_name); !paired) return paired;
    if (!t.compressed) {
        if (!intent.bound_audio) return refuse("transport lacks bound audio");
        if (!carries_audio_bytes(t, *intent.bound_audio)) return fail(Code::TransportChanged);
    }
    // Binding an identical transport again succeeds without effect, while a different one is
    // refused even though nothing has been sent yet.
    if (intent.bound_transport && *intent.bound_transport != t) return fail(Code::TransportChanged);
    intent.bound_transport = t;
    return {};
}

Result apply(IntentWire& intent, const entry::UploadStarted& e) {
    // A first upload needs no proof. Any later one needs either a manual approval or the record
    // that the credential expired before dispatch.
    const bool retry_proof = intent.manual_retry_approved_at ||
                             intent.attention_reason == IntentFailureKind::CredentialExpiredBeforeDispatch;
    if (!is_utc_timestamp(e.at) || !intent.originating_scope || !intent.bound_transport ||
        intent.phase != IntentPhase::Ready || (intent.attempt_count > 0 && !retry_proof))
        return refuse("upload start lacks causal proof");
    // At 4294967295 the addition would wrap to 0, and the intent would look as if it had never
    // been attempted.
    if (intent.attempt_count == std::numeric_limits<std::uint32_t>::max()) return refuse("attempt count overflow");
    intent.attempt_count += 1;
    intent.phase = IntentPhase::Uploading;
    intent.last_attempt_at = e.at;
    // Both forms of retry proof are used up here, so one approval covers one start.
    intent.attention_reason.reset();
    intent.manual_retry_approved_at.reset();
    return {};
}

Result apply(IntentWire& intent, const entry::NeedsSignIn&) {
    if (intent.phase != IntentPhase::Ready || !intent.originating_scope)
        return refuse("sign-in transition is out of order");
    intent.phase = IntentPhase::NeedsSignIn;
    // The expiry reason is kept because UploadStarted accepts it as proof; replacing it with
    // AuthUnavailable would block a second attempt. A manual approval is also left in place and
    // survives the sign-in.
    if (intent.attention_reason != IntentFailureKind::CredentialExpiredBeforeDispatch)
        intent.attention_reason = IntentFailureKind::AuthUnavailable;
    return {};
}

// Takes back an upload that was started but not dispatched. The attempt count is not lowered:
// after one start it stays 1, and the reason set here is what allows the next start to make it 2.
Result apply(IntentWire& intent, const entry::CredentialExpiredBeforeDispatch&) {
    if (intent.phase != IntentPhase::Uploading || !intent.originating_scope || !intent.bound_transport ||
        intent.attempt_count == 0 || !intent.last_attempt_at || intent.manual_retry_approved_at)
        return refuse("credential expiry compensation is out of order");
    intent.phase = IntentPhase::NeedsSignIn;
    intent.attention_reason = IntentFailureKind::CredentialExpiredBeforeDispatch;
    return {};
}

// The phase table in quarantine_target decides whether the reason is allowed. An earlier approval
// is dropped, so a new one is needed after the quarantine.
Result apply(IntentWire& intent, const entry::Quarantined& e) {
    const auto target = quarantine_target(intent.phase, e.reason, intent.originating_scope.has_value());
    if (!target) return refuse("quarantine reason is out of order");
    intent.phase = *target;
    intent.attention_reason = e.reason;
    intent.manual_retry_approved_at.reset();
    return {};
}

// Returns a stopped intent to Ready on the user's word, but only if the observed files still agree
// with the recorded ones.
Result apply(IntentWire& intent, const entry::RetryApproved& e) {
    if (!is_utc_timestamp(e.at) ||
        (intent.phase != IntentPhase::NeedsSignIn && intent.phase != IntentPhase::NeedsManualRetry) ||
        !intent.originating_scope)
        return refuse("retry approval is out of order");
    const BoundAudioWire& observed = e.observed_audio.wire();
    if (intent.bound_audio) {
        if (*intent.bound_audio != observed) return fail(Code::AudioChanged);
    } else {
        // With no audio recorded there is nothing to compare, so the failure reason and expected
        // file name decide whether the observed file may be taken.
        if (!may_bind_recovered_audio(intent, observed)) return fail(Code::AudioChanged);
        if (auto checked = check_bound_audio(observed, has_tokenless_marker(intent)); !checked) return checked;
    }
    // Before the first attempt the observed transport is ignored. Afterwards it must equal the
    // bound one, and a missing transport on just one side counts as a change.
    if (intent.attempt_count > 0 && intent.bound_transport != wire_of(e.observed_transport))
        return fail(Code::TransportChanged);

    // Audio from an explicit stop keeps its source; only newly taken audio or legacy audio
    // awaiting approval is marked as user-approved. This runs before the attention reason is
    // cleared, so the test sees the old state.
    if (!intent.bound_audio) {
        intent.bound_audio = observed;
        intent.bound_audio_source = BoundAudioSource::UserApprovedRecovery;
    } else if (!intent.bound_audio_source && legacy_audio_awaits_approval(intent)) {
        intent.bound_audio_source = BoundAudioSource::UserApprovedRecovery;
    }
    intent.phase = IntentPhase::Ready;
    intent.attention_reason.reset();
    intent.manual_retry_approved_at = e.at;
    return {};
}

Result apply(IntentWire& intent, const entry::SignInRequeued& e) {
    // An intent without bound audio is refused too, since an empty optional never equals an
    // observed record.
    if (intent.phase != IntentPhase::NeedsSignIn || intent.bound_audio != e.observed_audio.wire())
        return refuse("sign-in requeue lacks exact audio");
    intent.phase = IntentPhase::Ready;
    // The expiry reason must outlast the requeue, or UploadStarted would find no proof for an
    // intent with a count above 0.
    if (intent.attention_reason != IntentFailureKind::CredentialExpiredBeforeDispatch) intent.attention_reason.reset();
    return {};
}

}  // namespace

bool may_bind_recovered_audio(const IntentWire& intent, const BoundAudioWire& observed) noexcept {
    using F = IntentFailureKind;
    return is_one_of(intent.attention_reason,
                     {F::RecoveredArtifactNeedsApproval, F::CaptureStartFailed, F::CaptureStartPartial}) &&
           observed.file_name == intent.expected_audio_file_name;
}

// Gives the phase that a reason leads to, or nothing when the reason does not belong to the
// current phase, which the caller turns into a refusal.
std::optional<IntentPhase> quarantine_target(IntentPhase phase, IntentFailureKind reason,
                                             bool has_originating_scope) noexcept {
    using F = IntentFailureKind;
    switch (phase) {
        case IntentPhase::AwaitingArtifact:
            // For these reasons the scope decides: CaptureStartFailed leads to NeedsManualRetry
            // with a scope and to LocalOnly without one. MissingArtifact and UnsafeArtifact below
            // ignore the scope.
            if (is_one_of(reason, {F::RecoveredArtifactNeedsApproval, F::ArtifactMissingAfterRestart,
                                   F::UnsafeArtifactAfterRestart, F::CaptureStartFailed, F::CaptureStartPartial}))
                return has_originating_scope ? IntentPhase::NeedsManualRetry : IntentPhase::LocalOnly;
            if (is_one_of(reason, {F::MissingArtifact, F::UnsafeArtifact})) return IntentPhase::NeedsManualRetry;
            return std::nullopt;
        case IntentPhase::Ready:
            if (is_one_of(reason, {F::ScopeMismatch, F::ArtifactChanged, F::PrepareFailed, F::TransportPrepareFailed,
                                   F::TransportChanged}))
                return IntentPhase::NeedsManualRetry;
            return std::nullopt;
        case IntentPhase::Uploading:
            if (is_one_of(reason, {F::AmbiguousTransport, F::AmbiguousPriorAttempt, F::ReceiptPersistFailed}))
                return IntentPhase::NeedsManualRetry;
            return std::nullopt;
        case IntentPhase::NeedsSignIn:
            if (is_one_of(reason, {F::ScopeMismatch, F::AudioChanged, F::TransportChanged}))
                return IntentPhase::NeedsManualRetry;
            return std::nullopt;
        // No reason can quarantine a LocalOnly intent; it has to be given a scope through adoption
        // first.
        case IntentPhase::LocalOnly: return std::nullopt;
        case IntentPhase::NeedsManualRetry:
            // The phase stays the same, so this entry only replaces the reason and clears the
            // approval.
            if (is_one_of(reason, {F::AudioChanged, F::TransportChanged})) return IntentPhase::NeedsManualRetry;
            return std::nullopt;
    }
    return std::nullopt;
}

std::expected<void, OutboxError> apply_transition(IntentWire& intent, const PersistedTransition& entry) {
    // The visitor calls apply with the concrete entry type, so an alternative without a matching
    // overload fails to compile instead of being ignored.
    return std::visit([&intent](const auto& e) { return apply(intent, e); }, entry);
}

}  // namespace norvalis::outbox
