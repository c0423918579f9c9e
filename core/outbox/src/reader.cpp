/*
 * Turns JSON text into outbox values and reports text that does not fit. Small decoders for ids,
 * scopes, enums, audio and transport are combined into decoders for actions and history entries,
 * these into intents, receipts and commands, and those into a whole state. There are two tiers:
 * the plain decoders behind the read functions, and the checked ones, which wrap the same record
 * layouts and run an outbox rule on the value that was read. Shared decoders are function-local
 * statics built on first use, so a builder may call another accessor freely as long as the calls
 * form no cycle.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "invariants.hpp"
#include "norvalis/outbox/checks.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/journal.hpp"
#include "norvalis/outbox/legacy.hpp"
#include "norvalis/outbox/rules.hpp"

namespace norvalis::outbox {
namespace {

using support::checked_text;
using support::converted;
using support::Decoder;
using support::decoder_for;
using support::EnumDecoder;
using support::keyed_map;
using support::list_of;
using support::RecordDecoder;
using support::TaggedDecoder;

// Pairs the word at index i with the enumerator of value i: the third word has i = 2 and becomes
// static_cast<E>(2). The enumerators of E must therefore count up from 0 without gaps, in the
// order of Words<E>::list. Swapping two words still compiles but changes what existing text means.
template <class E>
EnumDecoder<E> make_enum(std::string name) {
    std::vector<std::pair<std::string, E>> spellings;
    for (std::size_t i = 0; i < Words<E>::list.size(); ++i) {
        spellings.emplace_back(std::string(Words<E>::list[i]), static_cast<E>(i));
    }
    return EnumDecoder<E>(std::move(name), std::move(spellings));
}

// There is one decoder for each E, kept until the program ends, so builders may hold the returned
// reference. The name counts on the first call alone; a later call for the same E with another
// name gets the decoder carrying the first one. Callers should therefore agree on the name.
template <class E>
const EnumDecoder<E>& enum_of(const char* name) {
    static const EnumDecoder<E> decoder = make_enum<E>(name);
    return decoder;
}

// An outbox check's failure is reported with the error's display text.
template <class T>
std::expected<T, std::string> as_message(std::expected<T, OutboxError> value) {
    // The error's kind is lost at this point. Code above a decoder sees text and cannot branch on
    // the OutboxErrorKind.
    if (!value) return std::unexpected(value.error().message());
    return std::move(*value);
}

// For intent ids that are values of a member. Map keys go through intent_id_key instead, which
// repeats the same test and message, so a change to one has to be made in the other as well.
Decoder<std::string> intent_id_text() {
    return checked_text([](std::string_view s) { return is_intent_id(s); }, "invalid intent_id");
}
Decoder<std::string> command_id_text() {
    return checked_text([](std::string_view s) { return is_command_id(s); }, "invalid command_id");
}
// The scope members of intents, receipts, actions and history entries are read through this.
// local_scope_id is a separate member, read as plain text without the fingerprint test.
Decoder<std::string> scope_text() {
    return checked_text([](std::string_view s) { return is_auth_scope_fingerprint(s); },
                        "invalid auth_scope_fingerprint");
}
// Looks at the key alone and hands it on unchanged. Whether the key equals the intent_id stored
// inside the entry is not compared here.
std::expected<std::string, std::string> intent_id_key(std::string key) {
    if (!is_intent_id(key)) return std::unexpected(std::string("invalid intent_id"));
    return key;
}
// Uses the same test as command_id_text, so an id accepted in command_order is also accepted as a
// key of command_receipts. With two different tests, an entry could be listed in the order yet be
// unreadable as a receipt.
std::expected<std::string, std::string> command_id_key(std::string key) {
    if (!is_command_id(key)) return std::unexpected(std::string("invalid command_id"));
    return key;
}

// Checks the shape and nothing more: the size, duration and hash members are taken as read. The
// rules are added by whoever uses it: checked_audio for actions and history entries,
// BoundAudio::create for legacy records, and check_intent for the audio held directly by an
// intent.
const Decoder<BoundAudioWire>& audio_wire() {
    static const Decoder<BoundAudioWire> decoder = RecordDecoder<BoundAudioWire>("BoundAudio")
                                                       .field("file_name", &BoundAudioWire::file_name)
                                                       .field("file_size", &BoundAudioWire::file_size)
                                                       .field("data_bytes", &BoundAudioWire::data_bytes)
                                                       .field("duration_ms", &BoundAudioWire::duration_ms)
                                                       .field("sha256_hex", &BoundAudioWire::sha256_hex);
    return decoder;
}

// Shape only, like audio_wire. An intent keeps this wire form, while actions, history entries and
// legacy records turn it into a BoundTransport and so run a rule check while reading.
const Decoder<BoundTransportWire>& transport_wire() {
    static const Decoder<BoundTransportWire> decoder =
        RecordDecoder<BoundTransportWire>("BoundTransport")
            .field("file_name", &BoundTransportWire::file_name)
            .field("file_size", &BoundTransportWire::file_size)
            .field("sha256_hex", &BoundTransportWire::sha256_hex)
            .field("upload_file_name", &BoundTransportWire::upload_file_name)
            .field("content_type", &BoundTransportWire::content_type)
            .field("compressed", &BoundTransportWire::compressed);
    return decoder;
}

// Audio and transports of actions and history entries: the session rules for
// session-scoped names, the legacy rules for any other.
Decoder<BoundAudio> checked_audio() {
    // The rule runs as part of reading the member, so bad audio fails the action or history entry
    // around it. This holds in the plain tier too, since the plain action and transition decoders
    // are built from this one.
    return converted(audio_wire(), [](BoundAudioWire&& w) { return as_message(validate_bound_audio(w)); });
}
// Judges the transport by itself. Whether it belongs to a given piece of audio is not compared
// here; for legacy records LegacyReadyRecord::create makes that comparison once both have been
// read.
Decoder<BoundTransport> checked_transport() {
    return converted(transport_wire(),
                     [](BoundTransportWire&& w) { return as_message(validate_bound_transport_wire(w)); });
}

// Checks in two steps. Audio and transport each pass their own create while the members are read,
// because LegacyReadyRecordFields holds the finished types. LegacyReadyRecord::create then
// compares the members with one another. Audio goes through BoundAudio::create here, not through
// checked_audio, which picks its rules by the file name. The resulting title and meeting id are
// the normalized ones and may differ from the text.
const Decoder<LegacyReadyRecord>& legacy_record() {
    static const Decoder<LegacyReadyRecord> decoder = converted(
        RecordDecoder<LegacyReadyRecordFields>("LegacyReadyRecord")
            .field("local_meeting_id", &LegacyReadyRecordFields::local_meeting_id)
            .field("session_id", &LegacyReadyRecordFields::session_id)
            .field("title", &LegacyReadyRecordFields::title)
            .field("expected_audio_file_name", &LegacyReadyRecordFields::expected_audio_file_name)
            .field("created_at", &LegacyReadyRecordFields::created_at)
            .optional("originating_scope", &LegacyReadyRecordFields::originating_scope, scope_text())
            .field("bound_audio", &LegacyReadyRecordFields::bound_audio,
                   converted(audio_wire(), [](BoundAudioWire&& w) { return as_message(BoundAudio::create(w)); }))
            .optional("bound_transport", &LegacyReadyRecordFields::bound_transport,
                      converted(transport_wire(),
                                [](BoundTransportWire&& w) { return as_message(BoundTransport::create(w)); }))
            .field("attempt_count", &LegacyReadyRecordFields::attempt_count)
            .optional("last_attempt_at", &LegacyReadyRecordFields::last_attempt_at),
        [](LegacyReadyRecordFields&& fields) { return as_message(LegacyReadyRecord::create(std::move(fields))); });
    return decoder;
}

// Reads one history entry, chosen by its "kind" member. The strings are the spelling used in
// stored text, so renaming a tag or a member leaves existing histories unmatched. A new
// alternative of PersistedTransition needs a line here before it can be read: variant with a
// record if it carries data, unit with a ready value if it does not.
Decoder<PersistedTransition> build_transition_decoder() {
    using namespace entry;
    // Both enum decoders serve two kinds of entry each. They refer to the statics inside enum_of,
    // which outlive this function.
    const auto& phase = enum_of<IntentPhase>("IntentPhase");
    const auto& reason = enum_of<IntentFailureKind>("IntentFailureKind");
    // Each entry is judged without regard to its neighbours: an upload_started that follows
    // nothing sensible still decodes. For intents, the checked tier later holds the whole history
    // against the intent's own members in validate_intent_against_history.
    return TaggedDecoder<PersistedTransition>("PersistedTransitionWire", "kind")
        .variant("reserved", RecordDecoder<Reserved>("Reserved")
                                 .field("local_meeting_id", &Reserved::local_meeting_id)
                                 .field("session_id", &Reserved::session_id)
                                 .field("title", &Reserved::title)
                                 .field("expected_audio_file_name", &Reserved::expected_audio_file_name)
                                 .field("created_at", &Reserved::created_at)
                                 .optional("originating_scope", &Reserved::originating_scope, scope_text()))
        .variant("originating_scope_attached",
                 RecordDecoder<OriginatingScopeAttached>("OriginatingScopeAttached")
                     .field("originating_scope", &OriginatingScopeAttached::originating_scope, scope_text()))
        .variant("upload_scope_confirmed_at_stop",
                 RecordDecoder<UploadScopeConfirmedAtStop>("UploadScopeConfirmedAtStop")
                     .field("confirmed_scope", &UploadScopeConfirmedAtStop::confirmed_scope, scope_text()))
        .variant("explicit_audio_bound", RecordDecoder<ExplicitAudioBound>("ExplicitAudioBound")
                                             .field("audio", &ExplicitAudioBound::audio, checked_audio()))
        .variant("finalized_local_recording_adopted",
                 RecordDecoder<FinalizedLocalRecordingAdopted>("FinalizedLocalRecordingAdopted")
                     .field("current_scope", &FinalizedLocalRecordingAdopted::current_scope, scope_text())
                     .field("observed_audio", &FinalizedLocalRecordingAdopted::observed_audio, checked_audio()))
        .variant("legacy_ready_quarantined",
                 RecordDecoder<LegacyReadyQuarantined>("LegacyReadyQuarantined")
                     .field("audio", &LegacyReadyQuarantined::audio, checked_audio())
                     .optional("transport", &LegacyReadyQuarantined::transport, checked_transport())
                     .field("attempt_count", &LegacyReadyQuarantined::attempt_count)
                     .optional("last_attempt_at", &LegacyReadyQuarantined::last_attempt_at))
        .variant("tokenless_legacy_quarantined",
                 RecordDecoder<TokenlessLegacyQuarantined>("TokenlessLegacyQuarantined")
                     .optional("audio", &TokenlessLegacyQuarantined::audio, checked_audio())
                     .optional("transport", &TokenlessLegacyQuarantined::transport, checked_transport())
                     .field("attempt_count", &TokenlessLegacyQuarantined::attempt_count)
                     .optional("last_attempt_at", &TokenlessLegacyQuarantined::last_attempt_at)
                     .field("phase", &TokenlessLegacyQuarantined::phase, phase)
                     .field("reason", &TokenlessLegacyQuarantined::reason, reason))
        .variant("tokenless_legacy_reconciled",
                 RecordDecoder<TokenlessLegacyReconciled>("TokenlessLegacyReconciled")
                     .field("legacy_source_format", &TokenlessLegacyReconciled::legacy_source_format,
                            enum_of<TokenlessLegacySourceFormat>("TokenlessLegacySourceFormat"))
                     .optional("legacy_expected_intent_id", &TokenlessLegacyReconciled::legacy_expected_intent_id,
                               intent_id_text())
                     .field("legacy_raw_title", &TokenlessLegacyReconciled::legacy_raw_title)
                     .field("legacy_phase", &TokenlessLegacyReconciled::legacy_phase, phase)
                     .optional("legacy_audio", &TokenlessLegacyReconciled::legacy_audio, checked_audio())
                     .optional("legacy_audio_source", &TokenlessLegacyReconciled::legacy_audio_source,
                               enum_of<StopProvenance>("StopProvenance"))
                     .optional("legacy_transport", &TokenlessLegacyReconciled::legacy_transport, checked_transport())
                     .field("legacy_attempt_count", &TokenlessLegacyReconciled::legacy_attempt_count)
                     .optional("legacy_last_attempt_at", &TokenlessLegacyReconciled::legacy_last_attempt_at)
                     .optional("legacy_error_kind", &TokenlessLegacyReconciled::legacy_error_kind,
                               enum_of<LegacyErrorKind>("LegacyErrorKind"))
                     .optional("legacy_manual_retry_approved_at",
                               &TokenlessLegacyReconciled::legacy_manual_retry_approved_at))
        .variant("transport_bound", RecordDecoder<TransportBound>("TransportBound")
                                        .field("transport", &TransportBound::transport, checked_transport()))
        .variant("upload_started", RecordDecoder<UploadStarted>("UploadStarted")
                                       .field("at", &UploadStarted::at)
                                       .field("current_scope", &UploadStarted::current_scope, scope_text()))
        .unit("needs_sign_in", PersistedTransition(NeedsSignIn{}))
        .unit("credential_expired_before_dispatch", PersistedTransition(CredentialExpiredBeforeDispatch{}))
        .variant("quarantined", RecordDecoder<Quarantined>("Quarantined").field("reason", &Quarantined::reason, reason))
        .variant("retry_approved",
                 RecordDecoder<RetryApproved>("RetryApproved")
                     .field("at", &RetryApproved::at)
                     .field("observed_audio", &RetryApproved::observed_audio, checked_audio())
                     .optional("observed_transport", &RetryApproved::observed_transport, checked_transport()))
        .variant("sign_in_requeued", RecordDecoder<SignInRequeued>("SignInRequeued")
                                         .field("observed_audio", &SignInRequeued::observed_audio, checked_audio()));
}

// The four actions a tokenless legacy progress command may carry, read with
// the same members as the full action.
RecordDecoder<action::BindAudio> bind_audio_record() {
    // This record feeds both the full action decoder and the progress one. A member added or made
    // mandatory here changes what both accept.
    return RecordDecoder<action::BindAudio>("BindAudio")
        .field("intent_id", &action::BindAudio::intent_id, intent_id_text())
        .field("audio", &action::BindAudio::audio, checked_audio());
}
RecordDecoder<action::BindTransport> bind_transport_record() {
    return RecordDecoder<action::BindTransport>("BindTransport")
        .field("intent_id", &action::BindTransport::intent_id, intent_id_text())
        .field("transport", &action::BindTransport::transport, checked_transport());
}
// Carries the observed audio alone, whereas approve_retry_record also has room for an observed
// transport.
RecordDecoder<action::RequeueSafeNeedsSignIn> requeue_record() {
    return RecordDecoder<action::RequeueSafeNeedsSignIn>("RequeueSafeNeedsSignIn")
        .field("intent_id", &action::RequeueSafeNeedsSignIn::intent_id, intent_id_text())
        .field("observed_audio", &action::RequeueSafeNeedsSignIn::observed_audio, checked_audio());
}
// Text without observed_transport still decodes, so code handling the action has to cope with an
// approval that mentions no transport.
RecordDecoder<action::ApproveRetry> approve_retry_record() {
    return RecordDecoder<action::ApproveRetry>("ApproveRetry")
        .field("intent_id", &action::ApproveRetry::intent_id, intent_id_text())
        .field("at", &action::ApproveRetry::at)
        .field("observed_audio", &action::ApproveRetry::observed_audio, checked_audio())
        .optional("observed_transport", &action::ApproveRetry::observed_transport, checked_transport());
}

// An action that names only its intent.
template <class A>
RecordDecoder<A> intent_only(const char* name) {
    // A must have a text member called intent_id, or the instantiation does not compile. The name
    // given here is that of the record; the tag that selects it is passed to variant by the
    // caller.
    return RecordDecoder<A>(name).field("intent_id", &A::intent_id, intent_id_text());
}

// Reads an action by its "kind" member. The same decoder serves incoming commands and the actions
// kept in command receipts, so dropping or renaming a tag affects journals already written as well
// as new commands. An alternative of OutboxAction without a line here cannot be read.
Decoder<OutboxAction> build_action_decoder() {
    using namespace action;
    // Some members are looser than in the matching history entry: title may be absent in "reserve"
    // but not in "reserved", and current_scope may be absent in "mark_uploading" but not in
    // "upload_started". Code that turns an action into an entry has to settle the missing value
    // first.
    return TaggedDecoder<OutboxAction>("OutboxAction", "kind")
        .variant("reserve", RecordDecoder<Reserve>("Reserve")
                                .field("local_meeting_id", &Reserve::local_meeting_id)
                                .field("session_id", &Reserve::session_id)
                                .optional("title", &Reserve::title)
                                .field("expected_audio_file_name", &Reserve::expected_audio_file_name)
                                .field("created_at", &Reserve::created_at)
                                .optional("originating_scope", &Reserve::originating_scope, scope_text()))
        .variant("attach_originating_scope_before_capture",
                 RecordDecoder<AttachOriginatingScopeBeforeCapture>("AttachOriginatingScopeBeforeCapture")
                     .field("intent_id", &AttachOriginatingScopeBeforeCapture::intent_id, intent_id_text())
                     .field("originating_scope", &AttachOriginatingScopeBeforeCapture::originating_scope, scope_text())
                     .field("artifact_presence", &AttachOriginatingScopeBeforeCapture::artifact_presence,
                            enum_of<ArtifactPresence>("ArtifactPresence")))
        .variant("discard_if_no_captured_artifact",
                 RecordDecoder<DiscardIfNoCapturedArtifact>("DiscardIfNoCapturedArtifact")
                     .field("intent_id", &DiscardIfNoCapturedArtifact::intent_id, intent_id_text())
                     .field("observation", &DiscardIfNoCapturedArtifact::observation,
                            enum_of<CaptureObservation>("CaptureObservation")))
        .variant("quarantine_legacy_ready_without_provenance",
                 RecordDecoder<QuarantineLegacyReadyWithoutProvenance>("QuarantineLegacyReadyWithoutProvenance")
                     .field("legacy", &QuarantineLegacyReadyWithoutProvenance::legacy, legacy_record()))
        .variant("bind_audio", bind_audio_record())
        .variant("adopt_finalized_local_recording",
                 RecordDecoder<AdoptFinalizedLocalRecording>("AdoptFinalizedLocalRecording")
                     .field("intent_id", &AdoptFinalizedLocalRecording::intent_id, intent_id_text())
                     .field("current_scope", &AdoptFinalizedLocalRecording::current_scope, scope_text())
                     .field("observed_audio", &AdoptFinalizedLocalRecording::observed_audio, checked_audio()))
        .variant("bind_transport", bind_transport_record())
        .variant("mark_uploading", RecordDecoder<MarkUploading>("MarkUploading")
                                       .field("intent_id", &MarkUploading::intent_id, intent_id_text())
                                       .field("at", &MarkUploading::at)
                                       .optional("current_scope", &MarkUploading::current_scope, scope_text()))
        .variant("mark_needs_sign_in", intent_only<MarkNeedsSignIn>("MarkNeedsSignIn"))
        .variant("mark_credential_expired_before_dispatch",
                 intent_only<MarkCredentialExpiredBeforeDispatch>("MarkCredentialExpiredBeforeDispatch"))
        .variant("mark_ambiguous", intent_only<MarkAmbiguous>("MarkAmbiguous"))
        .variant("recover_after_restart", RecordDecoder<RecoverAfterRestart>("RecoverAfterRestart")
                                              .field("intent_id", &RecoverAfterRestart::intent_id, intent_id_text())
                                              .field("observation", &RecoverAfterRestart::observation,
                                                     enum_of<RecoveryObservation>("RecoveryObservation")))
        .variant("quarantine_start_failure", intent_only<QuarantineStartFailure>("QuarantineStartFailure"))
        .variant("quarantine_finalized_artifact_failure",
                 RecordDecoder<QuarantineFinalizedArtifactFailure>("QuarantineFinalizedArtifactFailure")
                     .field("intent_id", &QuarantineFinalizedArtifactFailure::intent_id, intent_id_text())
                     .field("failure", &QuarantineFinalizedArtifactFailure::failure,
                            enum_of<FinalizedArtifactFailure>("FinalizedArtifactFailure")))
        .variant("quarantine_pre_transport",
                 RecordDecoder<QuarantinePreTransport>("QuarantinePreTransport")
                     .field("intent_id", &QuarantinePreTransport::intent_id, intent_id_text())
                     .field("failure", &QuarantinePreTransport::failure,
                            enum_of<PreTransportFailure>("PreTransportFailure")))
        .variant("mark_manual_retry", RecordDecoder<MarkManualRetry>("MarkManualRetry")
                                          .field("intent_id", &MarkManualRetry::intent_id, intent_id_text())
                                          .field("error_kind", &MarkManualRetry::error_kind,
                                                 enum_of<ManualRetryErrorKind>("ManualRetryErrorKind")))
        .variant("requeue_safe_needs_sign_in", requeue_record())
        .variant("approve_retry", approve_retry_record())
        .variant("commit_receipt", RecordDecoder<CommitReceipt>("CommitReceipt")
                                       .field("intent_id", &CommitReceipt::intent_id, intent_id_text())
                                       .field("remote_meeting_id", &CommitReceipt::remote_meeting_id)
                                       .field("media_id", &CommitReceipt::media_id)
                                       .field("workflow_id", &CommitReceipt::workflow_id)
                                       .field("uploaded_at", &CommitReceipt::uploaded_at))
        .variant("cleanup_receipted_pending", intent_only<CleanupReceiptedPending>("CleanupReceiptedPending"));
}

// Offers four tags where the full decoder has many more: a progress command with "bind_audio"
// decodes, while one with "reserve" fails during reading. The value is still an ordinary
// OutboxAction, so it fits into an OutboxCommandWire without conversion.
Decoder<OutboxAction> build_progress_action_decoder() {
    return TaggedDecoder<OutboxAction>("TokenlessLegacyProgressActionWire", "kind")
        .variant("bind_audio", bind_audio_record())
        .variant("bind_transport", bind_transport_record())
        .variant("requeue_safe_needs_sign_in", requeue_record())
        .variant("approve_retry", approve_retry_record());
}

// Retry and requeue results nest one tagged value in another. For a refused retry the outer object
// has "kind": "retry" and an "outcome" object, which in turn has "kind": "rejected" and a
// "reason". The two inner decoders are built first because the outer records need them for their
// outcome member.
Decoder<OutboxCommandResult> build_result_decoder() {
    // Shared by both inner outcomes. It is the same static that reads attention_reason in an
    // intent, so a failure has one spelling wherever it appears.
    const auto& failure = enum_of<IntentFailureKind>("IntentFailureKind");
    const Decoder<RetryOutcome> retry =
        TaggedDecoder<RetryOutcome>("RetryOutcome", "kind")
            .unit("approved", RetryOutcome(retry_outcome::Approved{}))
            .variant("rejected", RecordDecoder<retry_outcome::Rejected>("Rejected")
                                     .field("reason", &retry_outcome::Rejected::reason, failure));
    const Decoder<RequeueOutcome> requeue =
        TaggedDecoder<RequeueOutcome>("RequeueOutcome", "kind")
            .unit("requeued", RequeueOutcome(requeue_outcome::Requeued{}))
            .variant("quarantined", RecordDecoder<requeue_outcome::Quarantined>("Quarantined")
                                        .field("reason", &requeue_outcome::Quarantined::reason, failure));
    // The outcome of a discard is a bare enum word, not an object with a "kind" of its own as in
    // retry and requeue.
    return TaggedDecoder<OutboxCommandResult>("OutboxCommandResult", "kind")
        .unit("none", OutboxCommandResult(result::None{}))
        .variant("intent", RecordDecoder<result::Intent>("Intent").field("intent_id", &result::Intent::intent_id))
        .variant("discard", RecordDecoder<result::Discard>("Discard").field("outcome", &result::Discard::outcome,
                                                                            enum_of<DiscardOutcome>("DiscardOutcome")))
        .variant("retry", RecordDecoder<result::Retry>("Retry").field("outcome", &result::Retry::outcome, retry))
        .variant("requeue",
                 RecordDecoder<result::Requeue>("Requeue").field("outcome", &result::Requeue::outcome, requeue))
        .variant("cleanup", RecordDecoder<result::Cleanup>("Cleanup").field("removed", &result::Cleanup::removed));
}

// Reads an intent without asking whether its members agree. Audio and transport stay in wire form
// and are not checked, any number that fits is taken as the version, and the phase is not compared
// with the history. The entries of the history are still checked one by one by transition_decoder.
// check_intent adds the remaining rules in the checked tier.
Decoder<IntentWire> build_intent_decoder() {
    return RecordDecoder<IntentWire>("IntentWire")
        .field("version", &IntentWire::version)
        .field("intent_id", &IntentWire::intent_id, intent_id_text())
        .field("local_scope_id", &IntentWire::local_scope_id)
        .optional("originating_scope", &IntentWire::originating_scope, scope_text())
        .field("local_meeting_id", &IntentWire::local_meeting_id)
        .field("session_id", &IntentWire::session_id)
        .field("title", &IntentWire::title)
        .field("idempotency_key", &IntentWire::idempotency_key)
        .field("expected_audio_file_name", &IntentWire::expected_audio_file_name)
        .field("created_at", &IntentWire::created_at)
        .field("phase", &IntentWire::phase, enum_of<IntentPhase>("IntentPhase"))
        .optional("bound_audio", &IntentWire::bound_audio, audio_wire())
        .optional("bound_audio_source", &IntentWire::bound_audio_source, enum_of<BoundAudioSource>("BoundAudioSource"))
        .optional("bound_transport", &IntentWire::bound_transport, transport_wire())
        .field("attempt_count", &IntentWire::attempt_count)
        .optional("last_attempt_at", &IntentWire::last_attempt_at)
        .optional("attention_reason", &IntentWire::attention_reason, enum_of<IntentFailureKind>("IntentFailureKind"))
        .optional("manual_retry_approved_at", &IntentWire::manual_retry_approved_at)
        .field("history", &IntentWire::history, list_of(transition_decoder()));
}

// upload_history holds the same kind of entries as the history of an intent and is read by the
// same decoder, so a change to a transition reaches receipts too. The remote ids and uploaded_at
// are taken as read.
Decoder<ReceiptWire> build_receipt_decoder() {
    return RecordDecoder<ReceiptWire>("ReceiptWire")
        .field("version", &ReceiptWire::version)
        .field("intent_id", &ReceiptWire::intent_id, intent_id_text())
        .field("local_scope_id", &ReceiptWire::local_scope_id)
        .optional("originating_scope", &ReceiptWire::originating_scope, scope_text())
        .field("local_meeting_id", &ReceiptWire::local_meeting_id)
        .field("session_id", &ReceiptWire::session_id)
        .field("remote_meeting_id", &ReceiptWire::remote_meeting_id)
        .field("media_id", &ReceiptWire::media_id)
        .field("workflow_id", &ReceiptWire::workflow_id)
        .field("uploaded_at", &ReceiptWire::uploaded_at)
        .field("upload_history", &ReceiptWire::upload_history, list_of(transition_decoder()));
}

// The parts a state is read with: as they stand, or each checked after it is
// read.
struct StateParts {
    // Used for pending entries in the state itself and in its command_base, so both are read with
    // the same strictness.
    Decoder<IntentWire> intent;
    // Like intent, used at both levels.
    Decoder<ReceiptWire> receipt;
    // Needed for the state's own journal alone; a command base has no command_receipts.
    Decoder<CommandReceiptWire> command_receipt;
};

// The key test is the same in both tiers. The strictness of the map comes from the entry decoder
// in parts.
Decoder<PendingMap> pending_map(const StateParts& parts) { return keyed_map(&intent_id_key, parts.intent); }
Decoder<ReceiptMap> receipt_map(const StateParts& parts) { return keyed_map(&intent_id_key, parts.receipt); }
Decoder<CommandReceiptMap> command_receipt_map(const StateParts& parts) {
    return keyed_map(&command_id_key, parts.command_receipt);
}

// Calling this builds the intent, receipt and command receipt decoders if they do not exist yet.
// It must not be called from the code that builds one of those three: entering a static's
// initialization again while it is running is undefined behaviour.
StateParts plain_parts() { return {intent_decoder(), receipt_decoder(), command_receipt_decoder()}; }

// The layout is written once and used with plain or checked parts, so the two tiers cannot drift
// apart in which members they read. A base has neither a version nor a journal of its own.
Decoder<CommandBaseStateWire> build_command_base_decoder(const StateParts& parts) {
    return RecordDecoder<CommandBaseStateWire>("CommandBaseStateWire")
        .field("pending", &CommandBaseStateWire::pending, pending_map(parts))
        .field("receipts", &CommandBaseStateWire::receipts, receipt_map(parts));
}

// Serves read_command_base and the command_base member of the plain state decoder.
const Decoder<CommandBaseStateWire>& command_base_decoder() {
    static const Decoder<CommandBaseStateWire> decoder = build_command_base_decoder(plain_parts());
    return decoder;
}

// Object form: the journal members may be missing (an empty journal). The
// array form always holds all six values.
Decoder<OutboxState> build_state_decoder(const StateParts& parts, const Decoder<CommandBaseStateWire>& base) {
    // Members are found by name here, so a state holding just version, pending and receipts is
    // accepted and gets an empty journal.
    const Decoder<OutboxState> object = RecordDecoder<OutboxState>("OutboxWire")
                                            .field("version", &OutboxState::version)
                                            .field("pending", &OutboxState::pending, pending_map(parts))
                                            .field("receipts", &OutboxState::receipts, receipt_map(parts))
                                            .defaulted("command_receipts", &OutboxState::command_receipts,
                                                       CommandReceiptMap{}, command_receipt_map(parts))
                                            .defaulted("command_order", &OutboxState::command_order,
                                                       std::vector<std::string>{}, list_of(command_id_text()))
                                            .optional_defaulted("command_base", &OutboxState::command_base, base);
    // An array carries no names, so the order of these calls is the layout: version, pending,
    // receipts, command_receipts, command_order, command_base. Moving a line would read stored
    // arrays into the wrong members, which the object form above would not suffer from. A new
    // member has to be added to both forms.
    const Decoder<OutboxState> array =
        RecordDecoder<OutboxState>("OutboxWire")
            .field("version", &OutboxState::version)
            .field("pending", &OutboxState::pending, pending_map(parts))
            .field("receipts", &OutboxState::receipts, receipt_map(parts))
            .field("command_receipts", &OutboxState::command_receipts, command_receipt_map(parts))
            .field("command_order", &OutboxState::command_order, list_of(command_id_text()))
            .optional("command_base", &OutboxState::command_base, base);
    // Captures both decoders by value because the locals are gone by the time the lambda runs.
    return Decoder<OutboxState>([object, array](support::JsonReader& r) -> support::DecodeResult<OutboxState> {
        // Peeking leaves the value unread, so the chosen decoder starts at its opening bracket.
        // Whatever is not an array goes to the object decoder, a failed peek included, so for
        // input such as a bare number the error comes from there.
        auto type = r.peek();
        if (type && *type == support::JsonType::Array) return array.decode(r);
        return object.decode(r);
    });
}

// Accepts any mix of result, rejection and was_rejected: a receipt with was_rejected true and no
// rejection still decodes. The fingerprint is read as text and is not compared with the action.
// The checked tier hands the complete receipt to validate_command_receipt.
Decoder<CommandReceiptWire> build_command_receipt_decoder() {
    return RecordDecoder<CommandReceiptWire>("CommandReceiptWire")
        .field("command_version", &CommandReceiptWire::command_version)
        .field("action", &CommandReceiptWire::action, action_decoder())
        .field("fingerprint_sha256", &CommandReceiptWire::fingerprint_sha256)
        .optional("result", &CommandReceiptWire::result, command_result_decoder())
        .optional("rejection", &CommandReceiptWire::rejection, error_kind_decoder())
        .field("was_rejected", &CommandReceiptWire::was_rejected);
}

// Unlike the plain decoders for intents, receipts and states, this one tests the version itself: a
// command with version 2 already fails in read_command, before any checked decoder is involved.
const Decoder<OutboxCommandWire>& command_decoder() {
    static const Decoder<OutboxCommandWire> decoder =
        RecordDecoder<OutboxCommandWire>("OutboxCommandWire")
            .field("version", &OutboxCommandWire::version)
            .field("command_id", &OutboxCommandWire::command_id, command_id_text())
            .field("action", &OutboxCommandWire::action, action_decoder())
            .check([](const OutboxCommandWire& c) { return c.version == 1; }, "invalid command_version");
    return decoder;
}

// Holds a progress command between reading and its conversion to OutboxCommandWire. It carries two
// version numbers, one for the legacy context and one for the command, which are treated
// differently.
struct ProgressCommandWire {
    // Has to be 1. It is tested right after decoding and then dropped, as OutboxCommandWire does
    // not receive it.
    std::uint16_t legacy_progress_context_version = 0;
    // Passed on as the version of the resulting command, without the test for 1 that
    // command_decoder makes.
    std::uint32_t version = 0;
    // Read as plain text, without command_id_text. Judging it is left to the validation of the
    // finished command.
    std::string command_id;
    // After a successful read this holds one of the four alternatives known to
    // build_progress_action_decoder. Before that it is merely the default value.
    OutboxAction action;
};

// Kept apart from command_decoder because the text has an extra member and a narrower set of
// actions. An ordinary command, which lacks legacy_progress_context_version, is not readable this
// way.
const Decoder<ProgressCommandWire>& progress_command_decoder() {
    static const Decoder<ProgressCommandWire> decoder =
        RecordDecoder<ProgressCommandWire>("TokenlessLegacyProgressCommandWire")
            .field("legacy_progress_context_version", &ProgressCommandWire::legacy_progress_context_version)
            .field("version", &ProgressCommandWire::version)
            .field("command_id", &ProgressCommandWire::command_id)
            .field("action", &ProgressCommandWire::action, build_progress_action_decoder());
    return decoder;
}

}  // namespace

// The first call builds the decoder and later calls return the same object. C++ runs the
// initialization of a local static once even if several threads arrive together. The other
// accessors below work the same way.
const Decoder<PersistedTransition>& transition_decoder() {
    static const Decoder<PersistedTransition> decoder = build_transition_decoder();
    return decoder;
}
// Commands and command receipts both read their action through this object, so an action accepted
// in one is accepted in the other.
const Decoder<OutboxAction>& action_decoder() {
    static const Decoder<OutboxAction> decoder = build_action_decoder();
    return decoder;
}
const Decoder<OutboxCommandResult>& command_result_decoder() {
    static const Decoder<OutboxCommandResult> decoder = build_result_decoder();
    return decoder;
}
// Plain tier: the result may still hold audio, a transport or a history that
// checked_intent_decoder would refuse.
const Decoder<IntentWire>& intent_decoder() {
    static const Decoder<IntentWire> decoder = build_intent_decoder();
    return decoder;
}
const Decoder<ReceiptWire>& receipt_decoder() {
    static const Decoder<ReceiptWire> decoder = build_receipt_decoder();
    return decoder;
}
// Plain at each level, the command base included. Nothing here compares the journal with the maps
// or replays it.
const Decoder<OutboxState>& state_decoder() {
    static const Decoder<OutboxState> decoder = build_state_decoder(plain_parts(), command_base_decoder());
    return decoder;
}
// Depends on the action, result and error kind decoders, so none of their builders may use this
// one in turn.
const Decoder<CommandReceiptWire>& command_receipt_decoder() {
    static const Decoder<CommandReceiptWire> decoder = build_command_receipt_decoder();
    return decoder;
}
const EnumDecoder<OutboxErrorKind>& error_kind_decoder() { return enum_of<OutboxErrorKind>("OutboxErrorKind"); }
// Hands out the very object the intent and transition builders use, since enum_of keeps one for
// each enum type. The name must stay equal to the one given there.
const EnumDecoder<IntentPhase>& intent_phase_decoder() { return enum_of<IntentPhase>("IntentPhase"); }
const EnumDecoder<IntentFailureKind>& failure_kind_decoder() { return enum_of<IntentFailureKind>("IntentFailureKind"); }

namespace {

// A decoder whose value must then pass an outbox check; a failure carries the
// check's error text.
template <class T, class Check>
Decoder<T> checked_after(const Decoder<T>& inner, Check check) {
    // The check is moved into the lambda and lives as long as the decoder does. It sees the value
    // as const, so it can accept or refuse but not repair.
    return converted(inner, [check = std::move(check)](T&& value) -> std::expected<T, std::string> {
        // Only success or failure of the check matters; a value it returns on success is dropped.
        // That is why functions with different results, such as encode_command and check_intent,
        // can both be used here.
        if (auto ok = check(std::as_const(value)); !ok) return std::unexpected(ok.error().message());
        // Must come after the check, which reads the same object by reference.
        return std::move(value);
    });
}

// Runs the rules that intent_decoder leaves out, in a fixed order: audio, transport, history. An
// intent with bad audio and a mismatched history is therefore reported for its audio.
std::expected<void, OutboxError> check_intent(const IntentWire& intent) {
    // Missing audio is no error at this point. The BoundAudio made by a successful check is thrown
    // away and the intent keeps its wire form.
    if (intent.bound_audio) {
        if (auto audio = validate_bound_audio(*intent.bound_audio); !audio) return std::unexpected(audio.error());
    }
    if (intent.bound_transport) {
        if (auto transport = validate_bound_transport_wire(*intent.bound_transport); !transport)
            return std::unexpected(transport.error());
    }
    // Comes last, so the history is compared with audio and transport that have each passed their
    // own rules.
    return validate_intent_against_history(intent);
}

// Counterpart of plain_parts. Entries are checked while their map is being read, so one bad intent
// makes the whole state fail to decode.
StateParts checked_parts() {
    return {checked_intent_decoder(), checked_receipt_decoder(), checked_command_receipt_decoder()};
}

}  // namespace

// Wraps the plain decoder instead of repeating its members, so a member added to
// build_intent_decoder is read here as well. Whether it also needs a rule in check_intent has to
// be decided separately.
const Decoder<IntentWire>& checked_intent_decoder() {
    static const Decoder<IntentWire> decoder = checked_after(intent_decoder(), &check_intent);
    return decoder;
}
// The check receives the receipt alone, so it can draw on nothing but the receipt's own members,
// upload_history among them.
const Decoder<ReceiptWire>& checked_receipt_decoder() {
    static const Decoder<ReceiptWire> decoder = checked_after(receipt_decoder(), &validate_receipt_against_intent);
    return decoder;
}
// Adds validate_command_receipt to the plain layout, where result, rejection and was_rejected were
// read independently of each other.
const Decoder<CommandReceiptWire>& checked_command_receipt_decoder() {
    static const Decoder<CommandReceiptWire> decoder =
        checked_after(command_receipt_decoder(), &validate_command_receipt);
    return decoder;
}
// Cannot simply wrap command_base_decoder, because the entries inside the maps have to use the
// checked decoders too. It therefore builds the layout again with checked_parts and then looks at
// both maps together.
const Decoder<CommandBaseStateWire>& checked_command_base_decoder() {
    static const Decoder<CommandBaseStateWire> decoder =
        checked_after(build_command_base_decoder(checked_parts()),
                      [](const CommandBaseStateWire& base) { return validate_map_keys(base.pending, base.receipts); });
    return decoder;
}
// The strictest reading of a state. Entries and the command base are checked as they are read, and
// replay_command_journal runs at the end on the complete state, so it works on entries that have
// each passed their own check. A failure of the replay becomes a decoding error with the text of
// that check.
const Decoder<OutboxState>& checked_state_decoder() {
    static const Decoder<OutboxState> decoder =
        checked_after(build_state_decoder(checked_parts(), checked_command_base_decoder()), &replay_command_journal);
    return decoder;
}
// Encoding serves as the check: a command is accepted if encode_command succeeds on it, and the
// encoded form is discarded.
const Decoder<OutboxCommandWire>& checked_command_decoder() {
    static const Decoder<OutboxCommandWire> decoder = checked_after(command_decoder(), &encode_command);
    return decoder;
}

// Takes the object or the array form. Like the other read functions for intents, receipts and
// commands it uses the plain tier, so a returned state has not been replayed; callers that need
// this decode with checked_state_decoder.
ReadResult<OutboxState> read_state(std::string_view text) { return support::decode_json(text, state_decoder()); }
ReadResult<IntentWire> read_intent(std::string_view text) { return support::decode_json(text, intent_decoder()); }
ReadResult<ReceiptWire> read_receipt(std::string_view text) { return support::decode_json(text, receipt_decoder()); }
ReadResult<PersistedTransition> read_transition(std::string_view text) {
    return support::decode_json(text, transition_decoder());
}
// Ids, scopes, audio and transport inside the action are checked even here, because the plain
// action decoder contains those tests.
ReadResult<OutboxAction> read_action(std::string_view text) { return support::decode_json(text, action_decoder()); }
ReadResult<OutboxCommandWire> read_command(std::string_view text) {
    return support::decode_json(text, command_decoder());
}
ReadResult<CommandReceiptWire> read_command_receipt(std::string_view text) {
    return support::decode_json(text, command_receipt_decoder());
}
ReadResult<CommandBaseStateWire> read_command_base(std::string_view text) {
    return support::decode_json(text, command_base_decoder());
}
ReadResult<OutboxCommandResult> read_command_result(std::string_view text) {
    return support::decode_json(text, command_result_decoder());
}
// Has no unchecked counterpart: legacy_record finishes through LegacyReadyRecord::create, so a
// returned record has passed its rules.
ReadResult<LegacyReadyRecord> read_legacy_ready_record(std::string_view text) {
    return support::decode_json(text, legacy_record());
}

// Works in stages with an error of their own for each: text that does not decode, a context
// version other than 1, and a command that the progress rules refuse. An OutboxCommandWire is
// returned once all three are passed.
std::expected<OutboxCommandWire, OutboxError> decode_tokenless_legacy_progress_command(std::string_view text) {
    auto wire = support::decode_json(text, progress_command_decoder());
    // The decoder's own message is dropped. A missing member, an action outside the four and
    // malformed JSON all give the same invalid_field error.
    if (!wire) return std::unexpected(OutboxError::invalid_field("tokenless_legacy_progress_command"));
    // Tested before the command is assembled, so a context version of 2 is reported as a version
    // problem even if the command would be refused too.
    if (wire->legacy_progress_context_version != 1)
        return std::unexpected(OutboxError::invalid_field("tokenless_legacy_progress_version"));
    // The values are given by position and must follow the member order of OutboxCommandWire. Id
    // and action are moved out, so wire is not to be used for them afterwards.
    OutboxCommandWire command{wire->version, std::move(wire->command_id), std::move(wire->action)};
    // Runs on the assembled command because the validator takes an OutboxCommandWire. Its error is
    // passed on unchanged, kind included, unlike errors that travel through a decoder.
    if (auto checked = validate_tokenless_legacy_progress_command(command); !checked)
        return std::unexpected(checked.error());
    return command;
}

}  // namespace norvalis::outbox
