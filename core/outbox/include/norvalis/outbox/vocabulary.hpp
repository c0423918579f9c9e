/*
 * Converts the outbox's enumerations to and from their stored words, and translates the legacy
 * error and provenance kinds into the current ones. The enumerator's numeric value is the index
 * into its word table, so writing is an array lookup and reading is a search that casts the found
 * index back. Enumerations and tables therefore have to change together, entry by entry. The
 * legacy translations work on enumerators, after any word has been parsed. All functions are
 * constexpr and noexcept, keep no state, and report an unknown or absent value as an empty
 * optional or false.
 */
#pragma once

// The word lists of the outbox document. Each enumeration is written as the
// JSON string of its word, and the enumerators are in the order of the
// words; the words are stored and never change.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>

namespace norvalis::outbox {

// The enumerators have no explicit values, so they count from 0 and Uploading is 2. Inserting or
// reordering one without the same edit in its word table shifts the word of each later phase.
enum class IntentPhase : std::uint8_t {
    AwaitingArtifact,
    Ready,
    Uploading,
    NeedsSignIn,
    LocalOnly,
    NeedsManualRetry,
};

// Shares two words with StopProvenance but not the numbering: UserApprovedRecovery is 1 here and 2
// there. Convert with bound_source_of, not with a cast.
enum class BoundAudioSource : std::uint8_t { ExplicitStop, UserApprovedRecovery };

enum class StopProvenance : std::uint8_t { ExplicitStop, CoreCommittedStopV3, UserApprovedRecovery };

// The current reasons, which failure_kind_of produces from the legacy ones. Some, such as
// CredentialExpiredBeforeDispatch and AudioChanged, have no legacy kind that maps to them.
enum class IntentFailureKind : std::uint8_t {
    AuthUnavailable,
    CredentialExpiredBeforeDispatch,
    AmbiguousTransport,
    AmbiguousPriorAttempt,
    RecoveredArtifactNeedsApproval,
    ArtifactMissingAfterRestart,
    UnsafeArtifactAfterRestart,
    CaptureStartFailed,
    CaptureStartPartial,
    MissingArtifact,
    UnsafeArtifact,
    ArtifactProvenanceNeedsApproval,
    ScopeMismatch,
    ArtifactChanged,
    PrepareFailed,
    TransportPrepareFailed,
    AudioChanged,
    TransportChanged,
    ReceiptPersistFailed,
};

// Many names recur in IntentFailureKind at other positions: CaptureStartPartial is 0 here and 8
// there. A numeric cast between the two would give a wrong reason, so failure_kind_of maps them by
// name.
enum class LegacyErrorKind : std::uint8_t {
    CaptureStartPartial,
    MissingArtifact,
    UnsafeArtifact,
    ArtifactRecoveryNeedsApproval,
    ArtifactNeedsRecovery,
    ArtifactMissingAfterRestart,
    CaptureStartFailed,
    ArtifactProvenanceNeedsApproval,
    ArtifactChanged,
    AuthUnavailable,
    AmbiguousPriorAttempt,
    AuthScopeChanged,
    TransportArtifactChanged,
    TransportPrepareFailed,
    AmbiguousTransport,
    ReceiptPersistFailed,
    AuthScopeUnverified,
    CoreDigestMismatch,
};

enum class TokenlessLegacySourceFormat : std::uint8_t {
    Pr109Tokenless,
    CaptureIntentV1TokenlessRoot378,
};

enum class ArtifactPresence : std::uint8_t { Absent, Present };
enum class CaptureObservation : std::uint8_t { NoCapturedArtifact, PartialCapturedArtifact };
enum class RecoveryObservation : std::uint8_t { SafeCandidate, Missing, Unsafe };
// Missing is 0 here but 1 in RecoveryObservation, although both are written "missing". The word
// alone does not tell which enumeration it belongs to; the reader has to choose the type to parse.
enum class FinalizedArtifactFailure : std::uint8_t { Missing, Unsafe };
enum class PreTransportFailure : std::uint8_t { ScopeMismatch, ArtifactChanged, PrepareFailed };

// Each of these words is also a LegacyErrorKind word with the same spelling, but the positions
// differ: ArtifactChanged is 0 here and 8 there.
enum class ManualRetryErrorKind : std::uint8_t {
    ArtifactChanged,
    AuthScopeChanged,
    TransportArtifactChanged,
    TransportPrepareFailed,
    AmbiguousTransport,
    ReceiptPersistFailed,
};

enum class DiscardOutcome : std::uint8_t { Discarded, PreservedForManualRetry, AlreadyAbsent };

// The word a command receipt stores for a rejection. PolicyRejected belongs to
// no error: it marks an approved retry that the retry decision turned down.
enum class OutboxErrorKind : std::uint8_t {
    InvalidField,
    IntentMissing,
    IntentCollision,
    AlreadyReceipted,
    InvalidTransition,
    ScopeUnavailable,
    ScopeMismatch,
    AudioChanged,
    TransportChanged,
    ReceiptRequired,
    ReceiptCollision,
    InvalidState,
    PolicyRejected,
    StateTooLarge,
    TooManyCommands,
    CommandCollision,
};

// Declared without a definition, so calling word or parse_word for an enumeration that has no
// table fails to compile. A new enumeration needs a specialization with a static constexpr array
// named list.
template <class E>
struct Words;

template <>
struct Words<IntentPhase> {
    // The array size is written out by hand. Too many words do not compile, but too few would
    // leave empty entries at the end, and parse_word would then accept an empty text as one of
    // them.
    static constexpr std::array<std::string_view, 6> list{"awaiting-artifact", "ready",      "uploading",
                                                          "needs-sign-in",     "local-only", "needs-manual-retry"};
};
template <>
struct Words<BoundAudioSource> {
    static constexpr std::array<std::string_view, 2> list{"explicit-stop", "user-approved-recovery"};
};
template <>
struct Words<StopProvenance> {
    static constexpr std::array<std::string_view, 3> list{"explicit-stop", "core-committed-stop-v3",
                                                          "user-approved-recovery"};
};
template <>
struct Words<IntentFailureKind> {
    // Position decides the meaning: "scope-mismatch" is entry 12 because ScopeMismatch has the
    // value 12. Add a new reason at the same place in both lists and raise the size.
    static constexpr std::array<std::string_view, 19> list{
        "auth-unavailable",
        "credential-expired-before-dispatch",
        "ambiguous-transport",
        "ambiguous-prior-attempt",
        "recovered-artifact-needs-approval",
        "artifact-missing-after-restart",
        "unsafe-artifact-after-restart",
        "capture-start-failed",
        "capture-start-partial",
        "missing-artifact",
        "unsafe-artifact",
        "artifact-provenance-needs-approval",
        "scope-mismatch",
        "artifact-changed",
        "prepare-failed",
        "transport-prepare-failed",
        "audio-changed",
        "transport-changed",
        "receipt-persist-failed",
    };
};
template <>
struct Words<LegacyErrorKind> {
    static constexpr std::array<std::string_view, 18> list{
        "capture-start-partial",
        "missing-artifact",
        "unsafe-artifact",
        "artifact-recovery-needs-approval",
        "artifact-needs-recovery",
        "artifact-missing-after-restart",
        "capture-start-failed",
        "artifact-provenance-needs-approval",
        "artifact-changed",
        "auth-unavailable",
        "ambiguous-prior-attempt",
        "auth-scope-changed",
        "transport-artifact-changed",
        "transport-prepare-failed",
        "ambiguous-transport",
        "receipt-persist-failed",
        "auth-scope-unverified",
        "core-digest-mismatch",
    };
};
template <>
struct Words<TokenlessLegacySourceFormat> {
    // These words carry a prefix that the enumerator names lack, so they cannot be derived from
    // the names.
    static constexpr std::array<std::string_view, 2> list{"velmora_norvalis_pr109_tokenless",
                                                          "velmora_norvalis_capture_intent_v1_tokenless_root378"};
};
template <>
struct Words<ArtifactPresence> {
    static constexpr std::array<std::string_view, 2> list{"absent", "present"};
};
template <>
struct Words<CaptureObservation> {
    static constexpr std::array<std::string_view, 2> list{"no-captured-artifact", "partial-captured-artifact"};
};
template <>
struct Words<RecoveryObservation> {
    static constexpr std::array<std::string_view, 3> list{"safe-candidate", "missing", "unsafe"};
};
template <>
struct Words<FinalizedArtifactFailure> {
    static constexpr std::array<std::string_view, 2> list{"missing", "unsafe"};
};
template <>
struct Words<PreTransportFailure> {
    static constexpr std::array<std::string_view, 3> list{"scope-mismatch", "artifact-changed", "prepare-failed"};
};
template <>
struct Words<ManualRetryErrorKind> {
    static constexpr std::array<std::string_view, 6> list{"artifact-changed",           "auth-scope-changed",
                                                          "transport-artifact-changed", "transport-prepare-failed",
                                                          "ambiguous-transport",        "receipt-persist-failed"};
};
template <>
struct Words<DiscardOutcome> {
    static constexpr std::array<std::string_view, 3> list{"discarded", "preserved-for-manual-retry", "already-absent"};
};
template <>
struct Words<OutboxErrorKind> {
    // The rejection words use underscores where most other lists use hyphens. Parsing compares
    // exactly, so "scope-mismatch" is a failure kind and "scope_mismatch" a rejection.
    static constexpr std::array<std::string_view, 16> list{
        "invalid_field",      "intent_missing",    "intent_collision",  "already_receipted",
        "invalid_transition", "scope_unavailable", "scope_mismatch",    "audio_changed",
        "transport_changed",  "receipt_required",  "receipt_collision", "invalid_state",
        "policy_rejected",    "state_too_large",   "too_many_commands", "command_collision"};
};

// The value has to be a declared enumerator, because the lookup does no bounds check. The returned
// view refers to a string literal and stays valid for the whole program.
template <class E>
constexpr std::string_view word(E value) noexcept {
    return Words<E>::list[static_cast<std::size_t>(value)];
}

// The type cannot be deduced and has to be named: parse_word<IntentPhase>("uploading") matches at
// index 2 and gives Uploading. Matching is exact, without trimming or case folding, so "Uploading"
// gives nothing.
template <class E>
constexpr std::optional<E> parse_word(std::string_view text) noexcept {
    for (std::size_t i = 0; i < Words<E>::list.size(); ++i) {
        if (Words<E>::list[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

// A value that is present and one of the listed words.
template <class E>
constexpr bool is_one_of(const std::optional<std::type_identity_t<E>>& value, std::initializer_list<E> words) noexcept {
    // An absent value matches no list. The optional's type is kept out of deduction, so E comes
    // from the word list alone and a plain enumerator or nullopt can be passed as the value.
    if (!value) return false;
    for (E word : words) {
        if (*value == word) return true;
    }
    return false;
}

// The failure kind a legacy error kind stands for.
constexpr IntentFailureKind failure_kind_of(LegacyErrorKind kind) noexcept {
    // No default label, so a compiler can warn when a new legacy kind is not handled. The mapping
    // cannot be reversed: for example, both AuthScopeChanged and AuthScopeUnverified become
    // ScopeMismatch.
    switch (kind) {
        case LegacyErrorKind::CaptureStartPartial: return IntentFailureKind::CaptureStartPartial;
        case LegacyErrorKind::MissingArtifact: return IntentFailureKind::MissingArtifact;
        case LegacyErrorKind::UnsafeArtifact: return IntentFailureKind::UnsafeArtifact;
        case LegacyErrorKind::ArtifactRecoveryNeedsApproval:
        case LegacyErrorKind::ArtifactNeedsRecovery: return IntentFailureKind::RecoveredArtifactNeedsApproval;
        case LegacyErrorKind::ArtifactMissingAfterRestart: return IntentFailureKind::ArtifactMissingAfterRestart;
        case LegacyErrorKind::CaptureStartFailed: return IntentFailureKind::CaptureStartFailed;
        case LegacyErrorKind::ArtifactProvenanceNeedsApproval:
            return IntentFailureKind::ArtifactProvenanceNeedsApproval;
        case LegacyErrorKind::ArtifactChanged: return IntentFailureKind::ArtifactChanged;
        case LegacyErrorKind::AuthUnavailable: return IntentFailureKind::AuthUnavailable;
        case LegacyErrorKind::AmbiguousPriorAttempt: return IntentFailureKind::AmbiguousPriorAttempt;
        case LegacyErrorKind::AuthScopeChanged: return IntentFailureKind::ScopeMismatch;
        case LegacyErrorKind::TransportArtifactChanged: return IntentFailureKind::TransportChanged;
        case LegacyErrorKind::TransportPrepareFailed: return IntentFailureKind::TransportPrepareFailed;
        case LegacyErrorKind::AmbiguousTransport: return IntentFailureKind::AmbiguousTransport;
        case LegacyErrorKind::ReceiptPersistFailed: return IntentFailureKind::ReceiptPersistFailed;
        case LegacyErrorKind::AuthScopeUnverified: return IntentFailureKind::ScopeMismatch;
        case LegacyErrorKind::CoreDigestMismatch: return IntentFailureKind::ArtifactChanged;
    }
    // Reached only by a value that is no declared enumerator; it keeps the function from running
    // off its end without a result.
    return IntentFailureKind::ArtifactChanged;
}

// Lets an optional error pass through unchanged in its absence. The inner call passes a plain
// LegacyErrorKind, which selects the other overload exactly, so this one does not call itself.
constexpr std::optional<IntentFailureKind> failure_kind_of(std::optional<LegacyErrorKind> kind) noexcept {
    if (!kind) return std::nullopt;
    return failure_kind_of(*kind);
}

// The reason a legacy record without audio is quarantined under; only the
// kinds that describe a capture without a usable artifact have one.
constexpr std::optional<IntentFailureKind> typed_reason_of(std::optional<LegacyErrorKind> kind) noexcept {
    if (!kind) return std::nullopt;
    // CoreDigestMismatch is accepted and yields ArtifactChanged, while the legacy ArtifactChanged
    // itself falls to the default and yields nothing. The test therefore has to look at the legacy
    // kind, before translation.
    switch (*kind) {
        case LegacyErrorKind::CaptureStartPartial:
        case LegacyErrorKind::MissingArtifact:
        case LegacyErrorKind::UnsafeArtifact:
        case LegacyErrorKind::ArtifactRecoveryNeedsApproval:
        case LegacyErrorKind::ArtifactNeedsRecovery:
        case LegacyErrorKind::ArtifactMissingAfterRestart:
        case LegacyErrorKind::CaptureStartFailed:
        case LegacyErrorKind::CoreDigestMismatch: return failure_kind_of(*kind);
        // Unlisted kinds and an absent kind give the same empty result. A legacy kind added later
        // also lands here, without a compiler warning, until it is listed above.
        default: return std::nullopt;
    }
}

// The bound-audio source a legacy stop provenance stands for.
constexpr std::optional<BoundAudioSource> bound_source_of(std::optional<StopProvenance> source) noexcept {
    if (!source) return std::nullopt;
    // Both ExplicitStop and CoreCommittedStopV3 become ExplicitStop, so the distinction between
    // them is lost here. Any provenance added later would also count as an explicit stop unless it
    // is tested for.
    return *source == StopProvenance::UserApprovedRecovery ? BoundAudioSource::UserApprovedRecovery
                                                           : BoundAudioSource::ExplicitStop;
}

}  // namespace norvalis::outbox
