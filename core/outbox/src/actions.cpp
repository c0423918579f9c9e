/*
 * Applies one outbox action to the state in memory. apply_action picks the apply overload for the
 * action, which files a new intent, appends history entries to a pending one, writes its receipt
 * or removes it. Appended entries go through append_transition, which replays the longer history
 * and keeps the change only if the replay agrees. Handlers write straight into the state they are
 * given, and some refusals leave an appended entry behind, so a caller that needs the old state
 * must pass a copy. Once a receipt exists, find_pending_intent refuses the intent, which keeps the
 * receipted attempt as it was.
 */
#include "norvalis/outbox/actions.hpp"

#include "invariants.hpp"
#include "norvalis/outbox/legacy.hpp"
#include "norvalis/outbox/rules.hpp"
#include "norvalis/outbox/transitions.hpp"
#include "refusal.hpp"

namespace norvalis::outbox {
namespace {

using Code = OutboxError::Code;
using F = IntentFailureKind;
using Step = std::expected<OutboxCommandResult, OutboxError>;

// Shortens the refusal for an action that does not fit the intent's present phase or evidence. The
// operation text ends up in the message, so it should read well after "invalid transition for".
std::unexpected<OutboxError> transition(std::string_view operation) {
    return std::unexpected(OutboxError::invalid_transition(operation));
}

// Finds the intent and appends one entry to it; the result is none.
template <class Append>
Step on_intent(OutboxState& state, const std::string& intent_id, Append append) {
    auto intent = find_pending_intent(state, intent_id);
    if (!intent) return std::unexpected(intent.error());
    // The append works on the intent inside the map, so success needs no write back. On failure
    // append_transition has left the intent as it was, and the error passes through unchanged.
    if (auto done = append(**intent); !done) return std::unexpected(done.error());
    return OutboxCommandResult(result::None{});
}

// Used where an entry that does not fit should be reported as an invalid transition of the named
// operation. Other errors, such as a missing intent, keep their own code.
Step named(OutboxState& state, const std::string& intent_id, PersistedTransition entry, std::string_view operation) {
    return on_intent(state, intent_id,
                     [&](IntentWire& intent) { return append_transition_as(intent, entry, operation); });
}

// Used where no operation name is wanted, so an entry that does not fit comes back as the
// InvalidState error that the replay produced.
Step unnamed(OutboxState& state, const std::string& intent_id, PersistedTransition entry) {
    return on_intent(state, intent_id, [&](IntentWire& intent) { return append_transition(intent, entry); });
}

Step quarantine(OutboxState& state, const std::string& intent_id, F reason) {
    return unnamed(state, intent_id, entry::Quarantined{reason});
}

// Files a freshly built intent; the result names it.
Step file(OutboxState& state, IntentWire intent) {
    // The id is copied before the intent is moved into insert_intent, because the result needs it
    // afterwards.
    std::string id = intent.intent_id;
    if (auto inserted = insert_intent(state, std::move(intent)); !inserted) return std::unexpected(inserted.error());
    return OutboxCommandResult(result::Intent{std::move(id)});
}

// Reserving the same fields twice succeeds while the filed intent still equals the fresh one. A
// second reservation for the same meeting and session with another title yields the same id but a
// different intent, and insert_intent answers IntentCollision.
Step apply(OutboxState& state, const action::Reserve& a) {
    auto intent = build_reserved_intent(a);
    if (!intent) return std::unexpected(intent.error());
    return file(state, std::move(*intent));
}

Step apply(OutboxState& state, const action::AttachOriginatingScopeBeforeCapture& a) {
    constexpr std::string_view operation = "attach originating scope before capture";
    auto found = find_pending_intent(state, a.intent_id);
    if (!found) return std::unexpected(found.error());
    IntentWire& intent = **found;
    // A scope may be attached only while is_untouched still holds for the intent. This is tested
    // even when the same scope is already present, so a repeat after later progress is refused
    // too.
    if (!is_untouched(intent)) return transition(operation);
    if (intent.originating_scope) {
        // With scope A already set, attaching A again falls through to success without a new
        // history entry, and attaching B is a ScopeMismatch. The artifact's presence matters only
        // when no scope is set yet.
        if (*intent.originating_scope != a.originating_scope) return fail(Code::ScopeMismatch);
    } else if (a.artifact_presence == ArtifactPresence::Present) {
        return transition("attach originating scope after artifact creation");
    } else if (auto done =
                   append_transition_as(intent, entry::OriginatingScopeAttached{a.originating_scope}, operation);
               !done) {
        return std::unexpected(done.error());
    }
    return OutboxCommandResult(result::Intent{a.intent_id});
}

Step apply(OutboxState& state, const action::DiscardIfNoCapturedArtifact& a) {
    const auto discarded = [](DiscardOutcome outcome) { return OutboxCommandResult(result::Discard{outcome}); };
    // The maps are searched here rather than through find_pending_intent because an absent intent
    // is a normal outcome for a discard, not an error. The receipt is tested first, so an intent
    // that was receipted and then cleaned up is reported as receipted and not as absent.
    if (state.receipts.contains(a.intent_id)) return fail(Code::AlreadyReceipted);
    const auto found = state.pending.find(a.intent_id);
    if (found == state.pending.end()) return discarded(DiscardOutcome::AlreadyAbsent);
    IntentWire& intent = found->second;
    // An earlier discard that met a partial capture has already quarantined the intent with this
    // reason. Answering before the phase test below lets a repeated command get the same outcome,
    // with no second entry and no refusal.
    if ((intent.phase == IntentPhase::LocalOnly || intent.phase == IntentPhase::NeedsManualRetry) &&
        intent.attention_reason == F::CaptureStartPartial)
        return discarded(DiscardOutcome::PreservedForManualRetry);
    if (intent.phase != IntentPhase::AwaitingArtifact) return transition("discard before capture");
    // This is the only branch that drops an intent without a receipt. It needs both the
    // AwaitingArtifact phase and an observation that nothing was captured; any other observation
    // keeps the intent for a manual retry.
    if (a.observation == CaptureObservation::NoCapturedArtifact) {
        state.pending.erase(found);
        return discarded(DiscardOutcome::Discarded);
    }
    if (auto done = append_transition(intent, entry::Quarantined{F::CaptureStartPartial}); !done)
        return std::unexpected(done.error());
    return discarded(DiscardOutcome::PreservedForManualRetry);
}

// Imports a legacy record as a reservation followed by one quarantine entry. Both are built on a
// local intent, so nothing reaches the state unless the reservation, the entry and the filing all
// succeed.
Step apply(OutboxState& state, const action::QuarantineLegacyReadyWithoutProvenance& a) {
    const LegacyReadyRecord& legacy = a.legacy;
    auto intent =
        build_reserved_intent({legacy.local_meeting_id(), legacy.session_id(), legacy.title(),
                               legacy.expected_audio_file_name(), legacy.created_at(), legacy.originating_scope()});
    if (!intent) return std::unexpected(intent.error());
    const entry::LegacyReadyQuarantined imported{legacy.bound_audio(), legacy.bound_transport(), legacy.attempt_count(),
                                                 legacy.last_attempt_at()};
    // The entry must be appended before filing. Otherwise a plain reservation would stand in the
    // pending map if the append failed, and a repeated import would be compared without its legacy
    // evidence.
    if (auto done = append_transition(*intent, imported); !done) return std::unexpected(done.error());
    return file(state, std::move(*intent));
}

Step apply(OutboxState& state, const action::BindAudio& a) {
    return named(state, a.intent_id, entry::ExplicitAudioBound{a.audio}, "bind audio");
}

Step apply(OutboxState& state, const action::AdoptFinalizedLocalRecording& a) {
    return named(state, a.intent_id, entry::FinalizedLocalRecordingAdopted{a.current_scope, a.observed_audio},
                 "adopt finalized local recording");
}

Step apply(OutboxState& state, const action::BindTransport& a) {
    return named(state, a.intent_id, entry::TransportBound{a.transport}, "bind transport");
}

Step apply(OutboxState& state, const action::MarkUploading& a) {
    // The time is judged before the lookup, so a malformed one is reported even when the intent is
    // missing.
    if (!is_utc_timestamp(a.at)) return std::unexpected(OutboxError::invalid_field("attempted_at"));
    auto found = find_pending_intent(state, a.intent_id);
    if (!found) return std::unexpected(found.error());
    IntentWire& intent = **found;
    // An intent that never got an originating scope fails here and stays unchanged, unlike the
    // next case, where only the current scope is missing.
    if (!intent.originating_scope) return fail(Code::ScopeUnavailable);
    if (!a.current_scope) {
        // The intent is parked as needing sign-in, and the command still
        // reports that no scope was available.
        if (auto done = append_transition(intent, entry::NeedsSignIn{}); !done) return std::unexpected(done.error());
        // The entry appended above stays in the state despite this error. execute_command relies
        // on that: it returns the changed copy along with the rejection, so undoing the change on
        // error would lose the parked phase.
        return fail(Code::ScopeUnavailable);
    }
    // The current scope travels in the entry instead of being compared here, so any judgement on
    // it is left to the replay of the entry.
    if (auto done = append_transition_as(intent, entry::UploadStarted{a.at, *a.current_scope}, "mark uploading"); !done)
        return std::unexpected(done.error());
    return OutboxCommandResult(result::None{});
}

Step apply(OutboxState& state, const action::MarkNeedsSignIn& a) {
    return named(state, a.intent_id, entry::NeedsSignIn{}, "mark needs sign in");
}

Step apply(OutboxState& state, const action::MarkCredentialExpiredBeforeDispatch& a) {
    return named(state, a.intent_id, entry::CredentialExpiredBeforeDispatch{},
                 "mark credential expired before dispatch");
}

Step apply(OutboxState& state, const action::MarkAmbiguous& a) {
    return named(state, a.intent_id, entry::Quarantined{F::AmbiguousTransport}, "mark ambiguous");
}

// Settles what a restart left open. The observation counts only for an intent that still awaits
// its artifact; one caught while uploading is quarantined whatever was observed, since the outcome
// of that attempt is unknown.
Step apply(OutboxState& state, const action::RecoverAfterRestart& a) {
    auto found = find_pending_intent(state, a.intent_id);
    if (!found) return std::unexpected(found.error());
    IntentWire& intent = **found;
    std::optional<F> reason;
    if (intent.phase == IntentPhase::AwaitingArtifact) {
        switch (a.observation) {
            case RecoveryObservation::SafeCandidate: reason = F::RecoveredArtifactNeedsApproval; break;
            case RecoveryObservation::Missing: reason = F::ArtifactMissingAfterRestart; break;
            case RecoveryObservation::Unsafe: reason = F::UnsafeArtifactAfterRestart; break;
        }
    } else if (intent.phase == IntentPhase::Uploading) {
        reason = F::AmbiguousPriorAttempt;
    }
    // In every other phase no reason is set and nothing is appended, so the command succeeds
    // without change. Running it again after a quarantine therefore does not add a second entry,
    // provided the intent has left both phases.
    if (reason) {
        if (auto done = append_transition(intent, entry::Quarantined{*reason}); !done)
            return std::unexpected(done.error());
    }
    return OutboxCommandResult(result::None{});
}

Step apply(OutboxState& state, const action::QuarantineStartFailure& a) {
    return quarantine(state, a.intent_id, F::CaptureStartFailed);
}

Step apply(OutboxState& state, const action::QuarantineFinalizedArtifactFailure& a) {
    return quarantine(state, a.intent_id,
                      a.failure == FinalizedArtifactFailure::Missing ? F::MissingArtifact : F::UnsafeArtifact);
}

Step apply(OutboxState& state, const action::QuarantinePreTransport& a) {
    F reason = F::ScopeMismatch;
    switch (a.failure) {
        case PreTransportFailure::ScopeMismatch: reason = F::ScopeMismatch; break;
        case PreTransportFailure::ArtifactChanged: reason = F::ArtifactChanged; break;
        case PreTransportFailure::PrepareFailed: reason = F::PrepareFailed; break;
    }
    return quarantine(state, a.intent_id, reason);
}

// Translates the kinds a manual retry command can carry into the reasons kept in history. Some
// names differ between the two sets: AuthScopeChanged becomes ScopeMismatch, and
// TransportArtifactChanged becomes TransportChanged.
F manual_retry_reason(ManualRetryErrorKind kind) noexcept {
    switch (kind) {
        case ManualRetryErrorKind::ArtifactChanged: return F::ArtifactChanged;
        case ManualRetryErrorKind::AuthScopeChanged: return F::ScopeMismatch;
        case ManualRetryErrorKind::TransportArtifactChanged: return F::TransportChanged;
        case ManualRetryErrorKind::TransportPrepareFailed: return F::TransportPrepareFailed;
        case ManualRetryErrorKind::AmbiguousTransport: return F::AmbiguousTransport;
        case ManualRetryErrorKind::ReceiptPersistFailed: return F::ReceiptPersistFailed;
    }
    return F::ArtifactChanged;
}

Step apply(OutboxState& state, const action::MarkManualRetry& a) {
    auto found = find_pending_intent(state, a.intent_id);
    if (!found) return std::unexpected(found.error());
    IntentWire& intent = **found;
    // Audio from a legacy import that awaits approval must keep its present attention reason.
    // Another quarantine entry would replace the evidence on which ApproveRetry decides, so the
    // command is refused before anything is appended.
    if (legacy_audio_awaits_approval(intent)) return transition("mark manual retry");
    if (auto done = append_transition(intent, entry::Quarantined{manual_retry_reason(a.error_kind)}); !done)
        return std::unexpected(done.error());
    return OutboxCommandResult(result::None{});
}

// Puts an intent parked for sign-in back in line if its audio is still the audio that was bound.
// Changed audio is quarantined, and that still counts as a successful command with its own
// outcome; apply_action turns only a rejected retry into PolicyRejected.
Step apply(OutboxState& state, const action::RequeueSafeNeedsSignIn& a) {
    auto found = find_pending_intent(state, a.intent_id);
    if (!found) return std::unexpected(found.error());
    IntentWire& intent = **found;
    if (intent.phase != IntentPhase::NeedsSignIn) return transition("requeue needs sign in");
    // The bound audio is optional, and an empty optional never equals a value, so an intent with
    // no bound audio would also take the quarantine path.
    if (intent.bound_audio != a.observed_audio.wire()) {
        if (auto done = append_transition(intent, entry::Quarantined{F::AudioChanged}); !done)
            return std::unexpected(done.error());
        return OutboxCommandResult(result::Requeue{requeue_outcome::Quarantined{F::AudioChanged}});
    }
    if (auto done = append_transition(intent, entry::SignInRequeued{a.observed_audio}); !done)
        return std::unexpected(done.error());
    return OutboxCommandResult(result::Requeue{requeue_outcome::Requeued{}});
}

// Approves another attempt after comparing the observed files with the bound ones. The audio is
// judged before the transport, so if both changed the reason given is AudioChanged.
Step apply(OutboxState& state, const action::ApproveRetry& a) {
    if (!is_utc_timestamp(a.at)) return std::unexpected(OutboxError::invalid_field("approved_at"));
    auto found = find_pending_intent(state, a.intent_id);
    if (!found) return std::unexpected(found.error());
    IntentWire& intent = **found;
    if (intent.phase != IntentPhase::NeedsSignIn && intent.phase != IntentPhase::NeedsManualRetry)
        return transition("approve retry");

    // A refused retry quarantines the intent, unless its audio still awaits
    // the approval of a legacy import.
    const auto refused = [&](F reason) -> Step {
        // The rejection is returned as a result, not as an error, so apply_action can report the
        // reason together with PolicyRejected. The legacy exception leaves the intent open to a
        // later approval with matching files.
        if (!legacy_audio_awaits_approval(intent)) {
            if (auto done = append_transition(intent, entry::Quarantined{reason}); !done)
                return std::unexpected(done.error());
        }
        return OutboxCommandResult(result::Retry{retry_outcome::Rejected{reason}});
    };
    const BoundAudioWire& observed = a.observed_audio.wire();
    if (intent.bound_audio && *intent.bound_audio != observed) return refused(F::AudioChanged);
    // With no audio bound there is no identity to contradict, so the rejection appends nothing and
    // the intent keeps the reason it was waiting with.
    if (!intent.bound_audio && !may_bind_recovered_audio(intent, observed))
        return OutboxCommandResult(result::Retry{retry_outcome::Rejected{F::AudioChanged}});
    // The transport has to match only once an attempt was made. With attempt_count 0 a newly
    // prepared transport is accepted; with attempt_count 1 a different one is refused, because the
    // retry must send what the first attempt sent.
    if (intent.attempt_count > 0 && intent.bound_transport != wire_of(a.observed_transport))
        return refused(F::TransportChanged);
    if (auto done = append_transition(intent, entry::RetryApproved{a.at, a.observed_audio, a.observed_transport});
        !done)
        return std::unexpected(done.error());
    return OutboxCommandResult(result::Retry{retry_outcome::Approved{}});
}

// Turns an uploading intent into a receipt. The pending intent stays in place afterwards, and
// CleanupReceiptedPending removes it in a separate command.
Step apply(OutboxState& state, const action::CommitReceipt& a) {
    auto remote = parse_response_id(a.remote_meeting_id, 512);
    auto media = parse_response_id(a.media_id, 2048);
    auto workflow = parse_response_id(a.workflow_id, 2048);
    if (!remote || !media || !workflow) return std::unexpected(OutboxError::invalid_field("response_id"));
    if (!is_utc_timestamp(a.uploaded_at)) return std::unexpected(OutboxError::invalid_field("uploaded_at"));
    // Looking at receipts before pending makes a repeated commit succeed even after the pending
    // intent was cleaned up. The parsed ids are compared, since those are what was stored. The
    // same ids with a different uploaded_at are a collision, and the first receipt stays.
    if (const auto existing = state.receipts.find(a.intent_id); existing != state.receipts.end()) {
        const ReceiptWire& r = existing->second;
        if (r.remote_meeting_id == *remote && r.media_id == *media && r.workflow_id == *workflow &&
            r.uploaded_at == a.uploaded_at)
            return OutboxCommandResult(result::Intent{a.intent_id});
        return fail(Code::ReceiptCollision);
    }
    const auto found = state.pending.find(a.intent_id);
    if (found == state.pending.end()) return fail(Code::IntentMissing);
    const IntentWire& intent = found->second;
    // The receipt's history must replay to the Uploading phase, so no other phase can be
    // receipted. An upload that a restart quarantined therefore cannot be committed until it has
    // been approved and started again.
    if (intent.phase != IntentPhase::Uploading || intent.attempt_count == 0) return transition("commit receipt");
    ReceiptWire receipt{1,
                        intent.intent_id,
                        intent.local_scope_id,
                        intent.originating_scope,
                        intent.local_meeting_id,
                        intent.session_id,
                        std::move(*remote),
                        std::move(*media),
                        std::move(*workflow),
                        a.uploaded_at,
                        intent.history};
    // The history copied into the receipt is replayed before the receipt is stored, so a failure
    // here leaves both maps unchanged.
    if (auto checked = validate_receipt_against_intent(receipt); !checked) return std::unexpected(checked.error());
    state.receipts.emplace(a.intent_id, std::move(receipt));
    return OutboxCommandResult(result::Intent{a.intent_id});
}

Step apply(OutboxState& state, const action::CleanupReceiptedPending& a) {
    if (!state.receipts.contains(a.intent_id)) return fail(Code::ReceiptRequired);
    // Erasing an absent key removes nothing, so a second cleanup succeeds with removed set to
    // false.
    const bool removed = state.pending.erase(a.intent_id) > 0;
    return OutboxCommandResult(result::Cleanup{removed});
}

}  // namespace

// Looks up an intent that may still change. A receipt wins over a pending entry with the same id,
// because validate_map_keys demands that the two hold the same history. The pointer leads into the
// pending map and must not be used after that entry is erased.
std::expected<IntentWire*, OutboxError> find_pending_intent(OutboxState& state, const std::string& intent_id) {
    if (state.receipts.contains(intent_id)) return fail(Code::AlreadyReceipted);
    const auto found = state.pending.find(intent_id);
    if (found == state.pending.end()) return fail(Code::IntentMissing);
    return &found->second;
}

std::expected<void, OutboxError> append_transition(IntentWire& intent, const PersistedTransition& entry) {
    // All work happens on a copy. If the entry cannot be applied, or the new history does not
    // replay to the same intent, the caller's intent keeps its old fields and its old history.
    IntentWire copy = intent;
    if (auto applied = apply_transition(copy, entry); !applied) return applied;
    // The entry has to be in the history before the check, which rebuilds the intent from that
    // history and compares the two.
    copy.history.push_back(entry);
    if (auto checked = validate_intent_against_history(copy); !checked) return checked;
    intent = std::move(copy);
    return {};
}

// Rewrites only InvalidState, the code the replay gives to an entry that does not fit, into an
// invalid transition of the operation. Errors with another code pass through as they are.
std::expected<void, OutboxError> append_transition_as(IntentWire& intent, const PersistedTransition& entry,
                                                      std::string_view operation) {
    auto done = append_transition(intent, entry);
    if (!done && done.error().code == Code::InvalidState) return transition(operation);
    return done;
}

// Checks each field under its own name first, so the caller learns which one is wrong; the replay
// below would answer with one general message for several of them. A missing title becomes an
// empty string before it is normalized.
std::expected<IntentWire, OutboxError> build_reserved_intent(const ReservationFields& fields) {
    auto meeting = parse_local_meeting_id(fields.local_meeting_id);
    if (!meeting) return std::unexpected(meeting.error());
    if (!is_session_id(fields.session_id)) return std::unexpected(OutboxError::invalid_field("session_id"));
    if (!is_session_upload_wav_name(fields.expected_audio_file_name))
        return std::unexpected(OutboxError::invalid_field("expected_audio_file_name"));
    if (!is_utc_timestamp(fields.created_at)) return std::unexpected(OutboxError::invalid_field("created_at"));

    // The intent is the replay of its reservation entry.
    const PersistedTransition reserved = entry::Reserved{std::move(*meeting),
                                                         fields.session_id,
                                                         normalize_title(fields.title.value_or(std::string())),
                                                         fields.expected_audio_file_name,
                                                         fields.created_at,
                                                         fields.originating_scope};
    return validate_reservation_history(std::span(&reserved, 1));
}

// Adds an intent unless its id is taken. An equal intent is accepted as a repeat, and a different
// one is refused while the filed one stays.
std::expected<void, OutboxError> insert_intent(OutboxState& state, IntentWire intent) {
    if (state.receipts.contains(intent.intent_id)) return fail(Code::AlreadyReceipted);
    const auto found = state.pending.find(intent.intent_id);
    if (found == state.pending.end()) {
        // The key is copied out first because the same call moves the intent that holds it.
        std::string id = intent.intent_id;
        state.pending.emplace(std::move(id), std::move(intent));
        return {};
    }
    if (found->second == intent) return {};
    return fail(Code::IntentCollision);
}

// Has three shapes of outcome: an error gives a rejection without a result, a rejected retry gives
// both, and anything else gives only a result. A rejection does not mean the state is unchanged,
// as a refused retry may have quarantined its intent.
ActionOutcome apply_action(OutboxState& state, const OutboxAction& action) {
    auto step = std::visit([&state](const auto& a) { return apply(state, a); }, action);
    if (!step) return {std::nullopt, step.error().kind()};
    const auto* retry = std::get_if<result::Retry>(&*step);
    if (retry && std::holds_alternative<retry_outcome::Rejected>(retry->outcome))
        return {std::move(*step), OutboxErrorKind::PolicyRejected};
    return {std::move(*step), std::nullopt};
}

}  // namespace norvalis::outbox
