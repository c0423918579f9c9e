/*
 * Defines the value types through which a command becomes a change of state. An OutboxCommandWire
 * wraps one OutboxAction; carrying it out adds entries to an intent's history or turns the intent
 * into a receipt, and a CommandReceiptWire records the action with its outcome. OutboxState holds
 * the intents, the receipts and that journal, whose command_order and command_base let the result
 * be replayed from the start. Tagged records are variants whose kind words are looked up by
 * alternative index, so each variant and its word array must keep the same order. Equality is
 * memberwise throughout, which lets replay compare whole states.
 */
#pragma once

// The outbox document's records: the state with its pending intents and
// receipts, intents with their history entries, bound audio and transports,
// actions, commands and their receipts. The *Wire records are the document
// as written; the checked classes (BoundAudio, BoundTransport,
// LegacyReadyRecord) can only be built through their checking constructors.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/vocabulary.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::outbox {

// Named ahead for the friend declaration in BoundAudio, which gives the record access to the
// private default constructor it needs for its own empty state.
class LegacyReadyRecord;

// The audio file bound to an intent, as written in the document.
struct BoundAudioWire {
    // A wire record enforces nothing itself: a default one has an empty name and digest and zero
    // sizes. The rules come in only when it is passed to one of the BoundAudio constructors below.
    std::string file_name;
    std::uint64_t file_size = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t duration_ms = 0;
    std::string sha256_hex;

    // Every member counts, so two descriptions with the same digest but different file names are
    // unequal.
    friend bool operator==(const BoundAudioWire&, const BoundAudioWire&) = default;
};

// The prepared upload file, as written in the document.
struct BoundTransportWire {
    // This is the name of the prepared file; upload_file_name is a separate member and may differ
    // from it, so neither can be used in place of the other.
    std::string file_name;
    std::uint64_t file_size = 0;
    std::string sha256_hex;
    std::string upload_file_name;
    std::string content_type;
    bool compressed = false;

    friend bool operator==(const BoundTransportWire&, const BoundTransportWire&) = default;
};

// An audio description that passed a checking constructor: the session WAV
// rules (`create`) or the rules for raw PCM recordings of tokenless legacy
// records (`create_tokenless`). No unchecked value can be built.
class BoundAudio {
public:
    // The wire is taken by value, so a caller may move its strings in. On failure only the error
    // comes back and no BoundAudio exists.
    static std::expected<BoundAudio, OutboxError> create(BoundAudioWire wire);
    // Both constructors give the same type, so a finished value does not tell which set of rules
    // it passed; code that depends on the difference must know it from the context.
    static std::expected<BoundAudio, OutboxError> create_tokenless(BoundAudioWire wire);

    // The accessors that return references point into this object, so they must not be kept beyond
    // its lifetime. There are no setters: a checked value changes only by assigning another
    // checked value over it.
    const BoundAudioWire& wire() const noexcept { return wire_; }
    const std::string& file_name() const noexcept { return wire_.file_name; }
    std::uint64_t file_size() const noexcept { return wire_.file_size; }
    std::uint64_t data_bytes() const noexcept { return wire_.data_bytes; }
    std::uint64_t duration_ms() const noexcept { return wire_.duration_ms; }
    const std::string& sha256_hex() const noexcept { return wire_.sha256_hex; }

    friend bool operator==(const BoundAudio&, const BoundAudio&) = default;

private:
    // The record reader fills a value in place and hands it out only once
    // every member was read and constructed.
    BoundAudio() = default;
    // Befriends every specialization of the decoder, since the one that reads this class has to
    // start from the private empty value.
    template <class>
    friend class support::RecordDecoder;
    friend class LegacyReadyRecord;

    // Checks nothing. Any member or friend that calls it must have applied the rules first, or the
    // promise of the class is broken.
    explicit BoundAudio(BoundAudioWire wire) : wire_(std::move(wire)) {}
    BoundAudioWire wire_;
};

// A transport that passed a checking constructor (see BoundAudio).
class BoundTransport {
public:
    static std::expected<BoundTransport, OutboxError> create(BoundTransportWire wire);
    static std::expected<BoundTransport, OutboxError> create_tokenless(BoundTransportWire wire);

    const BoundTransportWire& wire() const noexcept { return wire_; }
    const std::string& file_name() const noexcept { return wire_.file_name; }
    std::uint64_t file_size() const noexcept { return wire_.file_size; }
    const std::string& sha256_hex() const noexcept { return wire_.sha256_hex; }
    const std::string& upload_file_name() const noexcept { return wire_.upload_file_name; }
    const std::string& content_type() const noexcept { return wire_.content_type; }
    bool compressed() const noexcept { return wire_.compressed; }

    friend bool operator==(const BoundTransport&, const BoundTransport&) = default;

private:
    // LegacyReadyRecord is no friend here and needs no such access: it holds its transport in an
    // optional, and an empty optional constructs no BoundTransport.
    BoundTransport() = default;
    template <class>
    friend class support::RecordDecoder;

    explicit BoundTransport(BoundTransportWire wire) : wire_(std::move(wire)) {}
    BoundTransportWire wire_;
};

// Optional checked values seen as their written form.
inline std::optional<BoundAudioWire> wire_of(const std::optional<BoundAudio>& audio) {
    // An absent value stays absent and a present one is copied, so the result can be compared
    // directly with an intent's bound_audio and does not depend on the argument's lifetime.
    if (!audio) return std::nullopt;
    return audio->wire();
}
inline std::optional<BoundTransportWire> wire_of(const std::optional<BoundTransport>& transport) {
    if (!transport) return std::nullopt;
    return transport->wire();
}

// The members of a ready record of the legacy ledger, with its audio and
// transport already constructed.
struct LegacyReadyRecordFields {
    // An open aggregate for handing over the members; nothing relates them to each other until
    // LegacyReadyRecord::create has accepted them.
    std::string local_meeting_id;
    std::string session_id;
    std::string title;
    std::string expected_audio_file_name;
    std::string created_at;
    std::optional<std::string> originating_scope;
    // BoundAudio has a private default constructor, so outside its friends this struct cannot be
    // built without supplying checked audio. Adding another member of such a type would also break
    // the record's private constructor, unless that type befriends the record.
    BoundAudio bound_audio;
    std::optional<BoundTransport> bound_transport;
    std::uint32_t attempt_count = 0;
    std::optional<std::string> last_attempt_at;

    friend bool operator==(const LegacyReadyRecordFields&, const LegacyReadyRecordFields&) = default;
};

// A checked legacy ready record: trimmed meeting id, normalized title, audio
// named as expected, attempts backed by a transport that matches the audio.
class LegacyReadyRecord {
public:
    // The checks that span several members belong here, for example that the audio bears the
    // expected file name and that attempts have a transport behind them. The audio and transport
    // have already passed their own rules.
    static std::expected<LegacyReadyRecord, OutboxError> create(LegacyReadyRecordFields fields);

    const LegacyReadyRecordFields& fields() const noexcept { return fields_; }
    const std::string& local_meeting_id() const noexcept { return fields_.local_meeting_id; }
    const std::string& session_id() const noexcept { return fields_.session_id; }
    const std::string& title() const noexcept { return fields_.title; }
    const std::string& expected_audio_file_name() const noexcept { return fields_.expected_audio_file_name; }
    const std::string& created_at() const noexcept { return fields_.created_at; }
    const std::optional<std::string>& originating_scope() const noexcept { return fields_.originating_scope; }
    const BoundAudio& bound_audio() const noexcept { return fields_.bound_audio; }
    const std::optional<BoundTransport>& bound_transport() const noexcept { return fields_.bound_transport; }
    std::uint32_t attempt_count() const noexcept { return fields_.attempt_count; }
    const std::optional<std::string>& last_attempt_at() const noexcept { return fields_.last_attempt_at; }

    friend bool operator==(const LegacyReadyRecord&, const LegacyReadyRecord&) = default;

private:
    // The braces matter. They initialize the aggregate member by member from inside this class,
    // where BoundAudio's private constructor is accessible by friendship. With parentheses or no
    // initializer, the implicit default constructor of LegacyReadyRecordFields would be needed,
    // and that one is deleted.
    LegacyReadyRecord() : fields_{} {}
    template <class>
    friend class support::RecordDecoder;

    explicit LegacyReadyRecord(LegacyReadyRecordFields fields) : fields_(std::move(fields)) {}
    LegacyReadyRecordFields fields_;
};

// History entries of an intent (written with "kind" first, then the members
// in the order below).
namespace entry {

// The first entry of a reserved intent. The title is a plain string here although action::Reserve
// may omit it: the history stores the normalized title, not what the caller sent.
struct Reserved {
    std::string local_meeting_id;
    std::string session_id;
    std::string title;
    std::string expected_audio_file_name;
    std::string created_at;
    // Empty when the reservation named no scope. Such an intent can gain one later, which is why
    // scope provenance is judged from the history and not from this entry alone.
    std::optional<std::string> originating_scope;
    friend bool operator==(const Reserved&, const Reserved&) = default;
};
struct OriginatingScopeAttached {
    std::string originating_scope;
    friend bool operator==(const OriginatingScopeAttached&, const OriginatingScopeAttached&) = default;
};
// No alternative of OutboxAction matches this entry: confirm_upload_scope_at_stop gives the scope
// outside the journal, and only on a state whose journal is empty.
struct UploadScopeConfirmedAtStop {
    std::string confirmed_scope;
    friend bool operator==(const UploadScopeConfirmedAtStop&, const UploadScopeConfirmedAtStop&) = default;
};
struct ExplicitAudioBound {
    BoundAudio audio;
    friend bool operator==(const ExplicitAudioBound&, const ExplicitAudioBound&) = default;
};
struct FinalizedLocalRecordingAdopted {
    std::string current_scope;
    BoundAudio observed_audio;
    friend bool operator==(const FinalizedLocalRecordingAdopted&, const FinalizedLocalRecordingAdopted&) = default;
};
// Audio is required because the source is a ready record, whose audio is required too; only the
// transport may be absent.
struct LegacyReadyQuarantined {
    BoundAudio audio;
    std::optional<BoundTransport> transport;
    std::uint32_t attempt_count = 0;
    std::optional<std::string> last_attempt_at;
    friend bool operator==(const LegacyReadyQuarantined&, const LegacyReadyQuarantined&) = default;
};
// Unlike LegacyReadyQuarantined, the audio may be absent, so the entry states the phase and the
// reason itself.
struct TokenlessLegacyQuarantined {
    std::optional<BoundAudio> audio;
    std::optional<BoundTransport> transport;
    std::uint32_t attempt_count = 0;
    std::optional<std::string> last_attempt_at;
    IntentPhase phase = IntentPhase::AwaitingArtifact;
    // A default-built entry already reads AuthUnavailable, so whoever builds one must set the
    // reason explicitly.
    IntentFailureKind reason = IntentFailureKind::AuthUnavailable;
    friend bool operator==(const TokenlessLegacyQuarantined&, const TokenlessLegacyQuarantined&) = default;
};
// The identity marker of a tokenless legacy record: everything the legacy
// record said, kept unchanged.
struct TokenlessLegacyReconciled {
    // The marker digest is a SHA-256 over the written history up to and including the first of
    // these entries, and ledgers store it. Adding, reordering or rewriting a member here would
    // change digests that are already stored.
    TokenlessLegacySourceFormat legacy_source_format = TokenlessLegacySourceFormat::Pr109Tokenless;
    std::optional<std::string> legacy_expected_intent_id;
    std::string legacy_raw_title;
    IntentPhase legacy_phase = IntentPhase::AwaitingArtifact;
    std::optional<BoundAudio> legacy_audio;
    std::optional<StopProvenance> legacy_audio_source;
    std::optional<BoundTransport> legacy_transport;
    std::uint32_t legacy_attempt_count = 0;
    std::optional<std::string> legacy_last_attempt_at;
    // When no failure corresponds to this kind, legacy_audio_reason falls back to
    // ArtifactProvenanceNeedsApproval, so an absent error still leads to an approval and not to a
    // free upload.
    std::optional<LegacyErrorKind> legacy_error_kind;
    std::optional<std::string> legacy_manual_retry_approved_at;
    friend bool operator==(const TokenlessLegacyReconciled&, const TokenlessLegacyReconciled&) = default;
};
struct TransportBound {
    BoundTransport transport;
    friend bool operator==(const TransportBound&, const TransportBound&) = default;
};
// The scope is mandatory here but optional in action::MarkUploading: without a current scope the
// action is refused, so no upload can start without naming one.
struct UploadStarted {
    std::string at;
    std::string current_scope;
    friend bool operator==(const UploadStarted&, const UploadStarted&) = default;
};
// Carries no data; its meaning lies in being present and in its position in the history.
struct NeedsSignIn {
    friend bool operator==(const NeedsSignIn&, const NeedsSignIn&) = default;
};
struct CredentialExpiredBeforeDispatch {
    friend bool operator==(const CredentialExpiredBeforeDispatch&, const CredentialExpiredBeforeDispatch&) = default;
};
struct Quarantined {
    IntentFailureKind reason = IntentFailureKind::AuthUnavailable;
    friend bool operator==(const Quarantined&, const Quarantined&) = default;
};
// Keeps what was observed when the retry was approved, so that the approval can be judged against
// the audio and transport bound to the intent when the history is proved again.
struct RetryApproved {
    std::string at;
    BoundAudio observed_audio;
    std::optional<BoundTransport> observed_transport;
    friend bool operator==(const RetryApproved&, const RetryApproved&) = default;
};
struct SignInRequeued {
    BoundAudio observed_audio;
    friend bool operator==(const SignInRequeued&, const SignInRequeued&) = default;
};

}  // namespace entry

// One entry of an intent's history; the alternatives in the order of their
// kind words.
using PersistedTransition =
    std::variant<entry::Reserved, entry::OriginatingScopeAttached, entry::UploadScopeConfirmedAtStop,
                 entry::ExplicitAudioBound, entry::FinalizedLocalRecordingAdopted, entry::LegacyReadyQuarantined,
                 entry::TokenlessLegacyQuarantined, entry::TokenlessLegacyReconciled, entry::TransportBound,
                 entry::UploadStarted, entry::NeedsSignIn, entry::CredentialExpiredBeforeDispatch, entry::Quarantined,
                 entry::RetryApproved, entry::SignInRequeued>;

// Must follow the order of PersistedTransition exactly: TransportBound is alternative 8 and entry
// 8 is "transport_bound". The size is fixed by hand, so a new alternative needs both a word and a
// larger size; otherwise its index would lie past the end. The words are part of the stored
// document and cannot be renamed.
inline constexpr std::array<std::string_view, 15> kTransitionKinds{
    "reserved",
    "originating_scope_attached",
    "upload_scope_confirmed_at_stop",
    "explicit_audio_bound",
    "finalized_local_recording_adopted",
    "legacy_ready_quarantined",
    "tokenless_legacy_quarantined",
    "tokenless_legacy_reconciled",
    "transport_bound",
    "upload_started",
    "needs_sign_in",
    "credential_expired_before_dispatch",
    "quarantined",
    "retry_approved",
    "sign_in_requeued",
};

// The entry must hold a value: a variant left valueless by an exception has no valid index into
// the array.
inline std::string_view kind_of(const PersistedTransition& entry) noexcept { return kTransitionKinds[entry.index()]; }

// One upload intent without a durable receipt. Its members are a projection
// of its history.
struct IntentWire {
    // Change an intent through append_transition and not member by member. That function works on
    // a copy, appends the entry and proves the copy against its history; a member edited alone
    // would no longer agree with the history.
    std::uint32_t version = 1;
    std::string intent_id;
    std::string local_scope_id;
    std::optional<std::string> originating_scope;
    std::string local_meeting_id;
    std::string session_id;
    std::string title;
    std::string idempotency_key;
    std::string expected_audio_file_name;
    std::string created_at;
    IntentPhase phase = IntentPhase::AwaitingArtifact;
    // Held in wire form because an intent is read as it stands; the rules for its audio and
    // transport are applied by a separate check.
    std::optional<BoundAudioWire> bound_audio;
    // Audio may be bound while this is absent. legacy_audio_awaits_approval looks for that
    // combination in audio that was carried over and not bound by a stop.
    std::optional<BoundAudioSource> bound_audio_source;
    std::optional<BoundTransportWire> bound_transport;
    std::uint32_t attempt_count = 0;
    std::optional<std::string> last_attempt_at;
    std::optional<IntentFailureKind> attention_reason;
    std::optional<std::string> manual_retry_approved_at;
    // In order of application. Entries are only appended, since the members above are proved by
    // going through them from the first.
    std::vector<PersistedTransition> history;

    friend bool operator==(const IntentWire&, const IntentWire&) = default;
};

// A durable upload receipt.
struct ReceiptWire {
    std::uint32_t version = 1;
    std::string intent_id;
    std::string local_scope_id;
    std::optional<std::string> originating_scope;
    std::string local_meeting_id;
    std::string session_id;
    // This id and the three members after it arrive with action::CommitReceipt; the pending intent
    // has no counterpart for them.
    std::string remote_meeting_id;
    std::string media_id;
    std::string workflow_id;
    std::string uploaded_at;
    // The history goes along into the receipt, so the receipt can still be proved and its legacy
    // marker found once the intent is gone.
    std::vector<PersistedTransition> upload_history;

    friend bool operator==(const ReceiptWire&, const ReceiptWire&) = default;
};

// Actions of commands.
namespace action {

// Also serves as ReservationFields, so a change here reaches reserve_direct and
// build_reserved_intent as well as the journaled command.
struct Reserve {
    std::string local_meeting_id;
    std::string session_id;
    std::optional<std::string> title;
    std::string expected_audio_file_name;
    std::string created_at;
    std::optional<std::string> originating_scope;
    friend bool operator==(const Reserve&, const Reserve&) = default;
};
struct AttachOriginatingScopeBeforeCapture {
    std::string intent_id;
    std::string originating_scope;
    // The default claims that no artifact exists, so a caller must always fill in what it actually
    // observed.
    ArtifactPresence artifact_presence = ArtifactPresence::Absent;
    friend bool operator==(const AttachOriginatingScopeBeforeCapture&,
                           const AttachOriginatingScopeBeforeCapture&) = default;
};
struct DiscardIfNoCapturedArtifact {
    std::string intent_id;
    CaptureObservation observation = CaptureObservation::NoCapturedArtifact;
    friend bool operator==(const DiscardIfNoCapturedArtifact&, const DiscardIfNoCapturedArtifact&) = default;
};
// Like Reserve, it has no intent_id, since the intent does not exist yet; the record brings the
// meeting and session ids.
struct QuarantineLegacyReadyWithoutProvenance {
    LegacyReadyRecord legacy;
    friend bool operator==(const QuarantineLegacyReadyWithoutProvenance&,
                           const QuarantineLegacyReadyWithoutProvenance&) = default;
};
struct BindAudio {
    std::string intent_id;
    BoundAudio audio;
    friend bool operator==(const BindAudio&, const BindAudio&) = default;
};
struct AdoptFinalizedLocalRecording {
    std::string intent_id;
    std::string current_scope;
    BoundAudio observed_audio;
    friend bool operator==(const AdoptFinalizedLocalRecording&, const AdoptFinalizedLocalRecording&) = default;
};
struct BindTransport {
    std::string intent_id;
    BoundTransport transport;
    friend bool operator==(const BindTransport&, const BindTransport&) = default;
};
struct MarkUploading {
    std::string intent_id;
    std::string at;
    // Absence is a case of its own: the action is refused, yet it appends to the history before it
    // reports, so the state does change.
    std::optional<std::string> current_scope;
    friend bool operator==(const MarkUploading&, const MarkUploading&) = default;
};
struct MarkNeedsSignIn {
    std::string intent_id;
    friend bool operator==(const MarkNeedsSignIn&, const MarkNeedsSignIn&) = default;
};
struct MarkCredentialExpiredBeforeDispatch {
    std::string intent_id;
    friend bool operator==(const MarkCredentialExpiredBeforeDispatch&,
                           const MarkCredentialExpiredBeforeDispatch&) = default;
};
struct MarkAmbiguous {
    std::string intent_id;
    friend bool operator==(const MarkAmbiguous&, const MarkAmbiguous&) = default;
};
struct RecoverAfterRestart {
    std::string intent_id;
    RecoveryObservation observation = RecoveryObservation::SafeCandidate;
    friend bool operator==(const RecoverAfterRestart&, const RecoverAfterRestart&) = default;
};
struct QuarantineStartFailure {
    std::string intent_id;
    friend bool operator==(const QuarantineStartFailure&, const QuarantineStartFailure&) = default;
};
struct QuarantineFinalizedArtifactFailure {
    std::string intent_id;
    // Each quarantine or retry action has its own narrow enum instead of IntentFailureKind, so a
    // caller cannot report a failure that does not belong to that step.
    FinalizedArtifactFailure failure = FinalizedArtifactFailure::Missing;
    friend bool operator==(const QuarantineFinalizedArtifactFailure&,
                           const QuarantineFinalizedArtifactFailure&) = default;
};
struct QuarantinePreTransport {
    std::string intent_id;
    PreTransportFailure failure = PreTransportFailure::ScopeMismatch;
    friend bool operator==(const QuarantinePreTransport&, const QuarantinePreTransport&) = default;
};
struct MarkManualRetry {
    std::string intent_id;
    ManualRetryErrorKind error_kind = ManualRetryErrorKind::ArtifactChanged;
    friend bool operator==(const MarkManualRetry&, const MarkManualRetry&) = default;
};
// Takes no transport, unlike ApproveRetry. The outcome is either Requeued or Quarantined with a
// reason, so an applied command does not by itself mean that the intent was requeued.
struct RequeueSafeNeedsSignIn {
    std::string intent_id;
    BoundAudio observed_audio;
    friend bool operator==(const RequeueSafeNeedsSignIn&, const RequeueSafeNeedsSignIn&) = default;
};
// A refused approval gives a result and a rejection together: a Retry whose outcome is Rejected,
// along with policy_rejected. The entry it appended stays in the history.
struct ApproveRetry {
    std::string intent_id;
    std::string at;
    BoundAudio observed_audio;
    std::optional<BoundTransport> observed_transport;
    friend bool operator==(const ApproveRetry&, const ApproveRetry&) = default;
};
// Once the receipt exists, looking up the pending intent under this id gives AlreadyReceipted.
struct CommitReceipt {
    std::string intent_id;
    std::string remote_meeting_id;
    std::string media_id;
    std::string workflow_id;
    std::string uploaded_at;
    friend bool operator==(const CommitReceipt&, const CommitReceipt&) = default;
};
struct CleanupReceiptedPending {
    std::string intent_id;
    friend bool operator==(const CleanupReceiptedPending&, const CleanupReceiptedPending&) = default;
};

}  // namespace action

using OutboxAction = std::variant<
    action::Reserve, action::AttachOriginatingScopeBeforeCapture, action::DiscardIfNoCapturedArtifact,
    action::QuarantineLegacyReadyWithoutProvenance, action::BindAudio, action::AdoptFinalizedLocalRecording,
    action::BindTransport, action::MarkUploading, action::MarkNeedsSignIn, action::MarkCredentialExpiredBeforeDispatch,
    action::MarkAmbiguous, action::RecoverAfterRestart, action::QuarantineStartFailure,
    action::QuarantineFinalizedArtifactFailure, action::QuarantinePreTransport, action::MarkManualRetry,
    action::RequeueSafeNeedsSignIn, action::ApproveRetry, action::CommitReceipt, action::CleanupReceiptedPending>;

// Parallel to OutboxAction by index: BindTransport is alternative 6 and entry 6 is
// "bind_transport". Journaled fingerprints cover the written action including its kind, so
// renaming a word would invalidate the fingerprints of commands already stored.
inline constexpr std::array<std::string_view, 20> kActionKinds{
    "reserve",
    "attach_originating_scope_before_capture",
    "discard_if_no_captured_artifact",
    "quarantine_legacy_ready_without_provenance",
    "bind_audio",
    "adopt_finalized_local_recording",
    "bind_transport",
    "mark_uploading",
    "mark_needs_sign_in",
    "mark_credential_expired_before_dispatch",
    "mark_ambiguous",
    "recover_after_restart",
    "quarantine_start_failure",
    "quarantine_finalized_artifact_failure",
    "quarantine_pre_transport",
    "mark_manual_retry",
    "requeue_safe_needs_sign_in",
    "approve_retry",
    "commit_receipt",
    "cleanup_receipted_pending",
};

// As with history entries, the action must hold a value, because its index is used unchecked.
inline std::string_view kind_of(const OutboxAction& action) noexcept { return kActionKinds[action.index()]; }

namespace retry_outcome {
struct Approved {
    friend bool operator==(const Approved&, const Approved&) = default;
};
struct Rejected {
    IntentFailureKind reason = IntentFailureKind::AudioChanged;
    friend bool operator==(const Rejected&, const Rejected&) = default;
};
}  // namespace retry_outcome
using RetryOutcome = std::variant<retry_outcome::Approved, retry_outcome::Rejected>;

namespace requeue_outcome {
struct Requeued {
    friend bool operator==(const Requeued&, const Requeued&) = default;
};
struct Quarantined {
    IntentFailureKind reason = IntentFailureKind::AudioChanged;
    friend bool operator==(const Quarantined&, const Quarantined&) = default;
};
}  // namespace requeue_outcome
using RequeueOutcome = std::variant<requeue_outcome::Requeued, requeue_outcome::Quarantined>;

namespace result {
// A command that succeeded with nothing to report. This differs from an absent result, which means
// that the command gave none.
struct None {
    friend bool operator==(const None&, const None&) = default;
};
struct Intent {
    std::string intent_id;
    friend bool operator==(const Intent&, const Intent&) = default;
};
struct Discard {
    DiscardOutcome outcome = DiscardOutcome::Discarded;
    friend bool operator==(const Discard&, const Discard&) = default;
};
struct Retry {
    // A default-built Retry holds Approved, the first alternative, so a refusal has to be set
    // explicitly. Requeue below starts as Requeued in the same way.
    RetryOutcome outcome;
    friend bool operator==(const Retry&, const Retry&) = default;
};
struct Requeue {
    RequeueOutcome outcome;
    friend bool operator==(const Requeue&, const Requeue&) = default;
};
struct Cleanup {
    // False means that the cleanup was carried out but took nothing away; it is not a rejection.
    bool removed = false;
    friend bool operator==(const Cleanup&, const Cleanup&) = default;
};
}  // namespace result

using OutboxCommandResult =
    std::variant<result::None, result::Intent, result::Discard, result::Retry, result::Requeue, result::Cleanup>;

// One command: an id and an action.
struct OutboxCommandWire {
    std::uint32_t version = 1;
    // Not covered by the fingerprint: the same action sent under two ids has one fingerprint, and
    // only the id tells the commands apart.
    std::string command_id;
    // Reserve is the first alternative and can be default-constructed, which keeps this record
    // default-constructible. Putting an alternative that holds BoundAudio first would end that.
    OutboxAction action;

    // A command of version 1, checked as encode_command checks it.
    static std::expected<OutboxCommandWire, OutboxError> create(std::string command_id, OutboxAction action);

    friend bool operator==(const OutboxCommandWire&, const OutboxCommandWire&) = default;
};

// The journal entry of one executed command.
struct CommandReceiptWire {
    std::uint32_t command_version = 1;
    OutboxAction action;
    // Computed over the command version and the action above, so neither may be edited without
    // making the stored receipt fail its check.
    std::string fingerprint_sha256;
    // Not exclusive with rejection: an applied command has only a result, a failed one only a
    // rejection, and a refused retry approval has both.
    std::optional<OutboxCommandResult> result;
    std::optional<OutboxErrorKind> rejection;
    // Repeats in part what rejection says, and the two must agree for validate_command_receipt to
    // accept the receipt.
    bool was_rejected = false;

    friend bool operator==(const CommandReceiptWire&, const CommandReceiptWire&) = default;
};

using PendingMap = std::map<std::string, IntentWire>;
using ReceiptMap = std::map<std::string, ReceiptWire>;
using CommandReceiptMap = std::map<std::string, CommandReceiptWire>;

// The state before the first journaled command.
struct CommandBaseStateWire {
    // Holds no journal of its own: replay starts from these two maps, applies each command and
    // must arrive at the state's current maps.
    PendingMap pending;
    ReceiptMap receipts;

    friend bool operator==(const CommandBaseStateWire&, const CommandBaseStateWire&) = default;
};

// The whole outbox: intents, receipts and the command journal.
struct OutboxState {
    std::uint32_t version = 1;
    PendingMap pending;
    ReceiptMap receipts;
    // Sorted by command id, which says nothing about time. If "b" ran before "a", the map still
    // lists "a" first, and command_order has to hold "b", "a" for replay to succeed.
    CommandReceiptMap command_receipts;
    // Every id here needs a receipt in the map; journal_in_order fails on the first one that has
    // none.
    std::vector<std::string> command_order;
    // Tells where replay begins. It must stay as it was when the first command was journaled,
    // because the recorded outcomes hold only from that starting point.
    std::optional<CommandBaseStateWire> command_base;

    // Version 1 with empty maps, no journal and no base.
    static OutboxState empty() { return OutboxState{}; }

    // Read access for the store.
    const IntentWire* pending_intent(const std::string& intent_id) const;
    const ReceiptWire* receipt(const std::string& intent_id) const;
    // Counts journal entries, not upload receipts; the bound for this number is
    // kMaxCommandReceipts, 1024.
    std::size_t command_receipt_count() const noexcept { return command_receipts.size(); }

    friend bool operator==(const OutboxState&, const OutboxState&) = default;
};
using OutboxWire = OutboxState;

// The journal in application order: each command id with a copy of its
// receipt. An id without receipt is "command journal order lacks receipt".
std::expected<std::vector<std::pair<std::string, CommandReceiptWire>>, OutboxError> journal_in_order(
    const OutboxState& state);

// An intent is untouched while it awaits its artifact and carries no later
// evidence at all.
bool is_untouched(const IntentWire& intent) noexcept;

}  // namespace norvalis::outbox
