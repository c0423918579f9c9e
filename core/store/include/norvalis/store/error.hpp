#pragma once

// The store's one error type. Every fallible store operation returns
// std::expected<T, StoreError>. A StoreError has one kind from a fixed list
// (the ordinals are stable: diagnostics and callers may keep them), the
// fields of that kind, and, for the five wrapping kinds, the error of the
// layer it came from, kept whole (SQLite's result code and message, the JSON
// reader's position, the outbox's or the capture contract's typed error).
// message() is the system's text and reaches logs unchanged; diagnostic() is
// the structured form. Callers tell failures apart by kind and fields, never
// by message text.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/outbox/error.hpp"
#include "norvalis/store/host_contract_error.hpp"
#include "norvalis/support/json.hpp"

struct sqlite3;

namespace norvalis::store {

class StoreError;

// The kinds of store failure, in their fixed ordinal order.
enum class StoreErrorKind : std::uint8_t {
    EncryptionKeyUnavailable,                      // 0
    DatabaseDecryptionFailed,                      // 1
    DatabaseRetired,                               // 2
    Sql,                                           // 3
    Json,                                          // 4
    Domain,                                        // 5
    Outbox,                                        // 6
    OutboxReplayExpired,                           // 7
    OutboxEpochMismatch,                           // 8
    InvalidOutboxJournalEpoch,                     // 9
    InvalidOutboxJournalProtection,                // 10
    OutboxJournalFull,                             // 11
    OutboxJournalRotationNoProgress,               // 12
    LegacyOutboxProtocolRetired,                   // 13
    InvalidOutboxReceiptProjectionPage,            // 14
    InvalidOutboxStateProjectionPage,              // 15
    OutboxReceiptSetNotMonotonic,                  // 16
    OutboxReceiptIntroductionNotAuthorized,        // 17
    TokenlessLegacyIdentityNotMonotonic,           // 18
    InvalidLegacyOutboxReconciliation,             // 19
    LegacyOutboxReconciliationMismatch,            // 20
    InvalidFinalizedCaptureOutboxRetirement,       // 21
    FinalizedCaptureOutboxRetirementCollision,     // 22
    FinalizedCaptureOutboxRetirementIneligible,    // 23
    InvalidCalendarAuthorityRequest,               // 24
    InvalidRecordingStreamState,                   // 25
    CalendarAuthorityConflict,                     // 26
    CalendarAuthorityFull,                         // 27
    HostContract,                                  // 28
    DatabaseTooNew,                                // 29
    MigrationDrift,                                // 30
    CorruptState,                                  // 31
    ForbiddenDurableField,                         // 32
    SnapshotConflict,                              // 33
    InvalidAtomicStart,                            // 34
    AtomicStartCollision,                          // 35
    UnjournaledStart,                              // 36
    StartRejected,                                 // 37
    AtomicStartLeaseBusy,                          // 38
    HostEffectMissing,                             // 39
    HostEffectAckConflict,                         // 40
    HostEffectAckAfterStop,                        // 41
    StartEffectReplayAfterStop,                    // 42
    InvalidAtomicStop,                             // 43
    AtomicStopCollision,                           // 44
    AtomicStopAlreadyPending,                      // 45
    AtomicStopMissing,                             // 46
    UnjournaledStop,                               // 47
    StopRejected,                                  // 48
    AtomicStopTargetMismatch,                      // 49
    AtomicStopLeaseMismatch,                       // 50
    AtomicStopOutboxMismatch,                      // 51
    AtomicStopStartEffectsUnacknowledged,          // 52
    StopFinalizationMismatch,                      // 53
    StopEffectCollision,                           // 54
    StopFinalizationCollision,                     // 55
    InvalidAtomicAudioBinding,                     // 56
    AtomicAudioBindingCollision,                   // 57
    AtomicAudioBindingAlreadyClaimed,              // 58
    AtomicAudioBindingStartMissing,                // 59
    AtomicAudioBindingTargetMismatch,              // 60
    AtomicAudioBindingLeaseMismatch,               // 61
    AtomicAudioBindingOutboxMismatch,              // 62
    AtomicAudioBindingStartEffectsUnacknowledged,  // 63
    AtomicAudioBindingStopFenced,                  // 64
    AtomicAudioBindingPermitRequired,              // 65
    AtomicAudioBindingLiveOwnerCollision,          // 66
    AtomicStopRequiresAudioBinding,                // 67
    BoundStopBindingMissing,                       // 68
    BoundStopTargetMismatch,                       // 69
    BoundStopLinkMismatch,                         // 70
    BoundStopPermitMismatch,                       // 71
    InvalidAbandonedBoundAudioRecovery,            // 72
    AbandonedBoundAudioRecoveryCollision,          // 73
    AbandonedBoundAudioRecoveryFenceConsumed,      // 74
    AbandonedBoundAudioRecoveryTargetMismatch,     // 75
    AbandonedBoundAudioRecoveryLiveOwner,          // 76
    InvalidBoundAudioRecoveryStatus,               // 77
    BoundAudioRecoveryStatusMismatch,              // 78
    LiveAudioBindingRegistryPoisoned,              // 79
    StoreOwnerNonceExhausted,                      // 80
    ActiveCaptureRequiresStopCompletion,           // 81
    PendingStopRequiresCompletion,                 // 82
    OriginatingScopeAttachmentWindowClosed,        // 83
    InvalidAuthScopeAuthority,                     // 84
    AuthScopeCacheCommandCollision,                // 85
    AuthScopeCacheCommandJournalFull,              // 86
    RecordingScopeAuthorityMissing,                // 87
    RecordingScopeAuthorityCollision,              // 88
    AuthScopeRevisionExhausted,                    // 89
    ActiveStartReplayUnavailable,                  // 90
    OutboxCompletionHeadroomExhausted,             // 91
};

inline constexpr std::size_t kStoreErrorKindCount = 92;

// The kind's name as it appears in diagnostics ("CorruptState").
std::string_view store_error_kind_name(StoreErrorKind kind) noexcept;

// An error of the SQLite connection layer: a failed call with its result code
// and message, or a row or column that could not be read in the asked form.
struct SqlError {
    enum class Kind : std::uint8_t {
        Failure,     // a SQLite result code with the connection's message
        NoRows,      // a statement gave no row where one was required
        ColumnType,  // a column held a storage class the read does not accept
        Conversion,  // a column's value could not be converted (bad UTF-8, bad key text...)
        OutOfRange,  // an integer column outside the range of the read
    };

    Kind kind = Kind::Failure;
    int code = 0;                             // Failure: the extended SQLite result code
    std::string message;                      // Failure: the message; Conversion: the reason when there is no cause
    int column = -1;                          // the column index (ColumnType, Conversion, OutOfRange)
    std::string column_name;                  // ColumnType
    std::string storage_class;                // ColumnType, Conversion: "NULL", "INTEGER", "REAL", "TEXT", "BLOB"
    std::int64_t value = 0;                   // OutOfRange
    std::shared_ptr<const StoreError> cause;  // Conversion: the store error that refused the value
    // Failure: the operating system's error behind it (errno of the last
    // failed file operation of the connection, as SQLite keeps it; ENOSPC
    // for SQLITE_FULL when the database's file system has no space left),
    // 0 when none was involved.
    int system_errno = 0;

    static SqlError failure(int code, std::string message = {});
    // The connection's current error for a failed call that returned `code`.
    static SqlError from_connection(sqlite3* db, int code);
    static SqlError no_rows();
    static SqlError column_type(int column, std::string column_name, std::string storage_class);
    static SqlError conversion(int column, std::string storage_class, std::string reason);
    static SqlError conversion(int column, std::string storage_class, StoreError cause);
    static SqlError out_of_range(int column, std::int64_t value);

    int primary_code() const noexcept { return code & 0xff; }
    // SQLITE_BUSY, SQLITE_LOCKED or a lock-protocol failure.
    bool is_busy_or_locked() const noexcept;

    // The error's message text.
    std::string to_string() const;
    // The diagnostic form, e.g. SqliteFailure { code: 5, message: "database is locked" }.
    std::string diagnostic() const;

    friend bool operator==(const SqlError& a, const SqlError& b);
};

// Errors of layers that sit above the store. Each keeps the kind name and the
// message text of the error it stands for.
struct DomainError {
    std::string kind;
    std::string message;
    std::string to_string() const { return message; }
    std::string diagnostic() const;
    friend bool operator==(const DomainError&, const DomainError&) = default;
};

struct OutboxError {
    std::string kind;
    std::string message;
    std::string to_string() const { return message; }
    std::string diagnostic() const;
    friend bool operator==(const OutboxError&, const OutboxError&) = default;
};

// A capture-protocol contract failure. Built from the typed error of the
// host contract, it keeps that error in `contract` with its kind name and text.
struct HostContractError {
    std::string kind;
    std::string message;
    std::optional<host_contract::HostContractError> contract;

    HostContractError() = default;
    HostContractError(std::string kind_name, std::string text) : kind(std::move(kind_name)), message(std::move(text)) {}
    HostContractError(host_contract::HostContractError error)  // NOLINT(google-explicit-constructor)
        : kind(error.name()), message(error.message()), contract(std::move(error)) {}

    std::string to_string() const { return message; }
    std::string diagnostic() const;
    friend bool operator==(const HostContractError&, const HostContractError&) = default;
};

// The wrapped error of the five wrapping kinds; monostate for every other kind.
using StoreErrorCause =
    std::variant<std::monostate, SqlError, support::JsonError, DomainError, OutboxError, HostContractError>;

// The one error type of the store. Build values with the named constructors
// below (one per kind); read the fields of a kind with the accessors.
class StoreError {
public:
    // Wrapping kinds.
    static StoreError sql(SqlError error);
    static StoreError sql(int code, std::string message);  // shorthand for SqlError::failure
    static StoreError json(support::JsonError error);
    static StoreError domain(DomainError error);
    static StoreError outbox(OutboxError error);
    // The outbox's error held whole; its kind word and display text are the
    // wrapped kind and message.
    static StoreError outbox(const ::norvalis::outbox::OutboxError& error);
    static StoreError host_contract(HostContractError error);

    // Kinds with fields.
    static StoreError outbox_replay_expired(std::uint64_t requested, std::uint64_t current);
    static StoreError invalid_outbox_receipt_projection_page(std::string reason);
    static StoreError invalid_outbox_state_projection_page(std::string reason);
    static StoreError invalid_finalized_capture_outbox_retirement(std::string reason);
    static StoreError invalid_recording_stream_state(std::string reason);
    static StoreError invalid_atomic_start(std::string reason);
    static StoreError invalid_atomic_stop(std::string reason);
    static StoreError invalid_atomic_audio_binding(std::string reason);
    static StoreError invalid_abandoned_bound_audio_recovery(std::string reason);
    static StoreError invalid_bound_audio_recovery_status(std::string reason);
    static StoreError invalid_auth_scope_authority(std::string reason);
    static StoreError database_too_new(std::int64_t version, std::int64_t supported_version);
    static StoreError migration_drift(std::int64_t version, std::string reason);
    static StoreError corrupt_state(std::string kind, std::string reason);
    static StoreError forbidden_durable_field(std::string field);
    static StoreError snapshot_conflict(std::string kind, std::string reason);

    // Kinds without fields.
    static StoreError encryption_key_unavailable() { return StoreError(StoreErrorKind::EncryptionKeyUnavailable); }
    static StoreError database_decryption_failed() { return StoreError(StoreErrorKind::DatabaseDecryptionFailed); }
    static StoreError database_retired() { return StoreError(StoreErrorKind::DatabaseRetired); }
    static StoreError outbox_epoch_mismatch() { return StoreError(StoreErrorKind::OutboxEpochMismatch); }
    static StoreError invalid_outbox_journal_epoch() { return StoreError(StoreErrorKind::InvalidOutboxJournalEpoch); }
    static StoreError invalid_outbox_journal_protection() {
        return StoreError(StoreErrorKind::InvalidOutboxJournalProtection);
    }
    static StoreError outbox_journal_full() { return StoreError(StoreErrorKind::OutboxJournalFull); }
    static StoreError outbox_journal_rotation_no_progress() {
        return StoreError(StoreErrorKind::OutboxJournalRotationNoProgress);
    }
    static StoreError legacy_outbox_protocol_retired() {
        return StoreError(StoreErrorKind::LegacyOutboxProtocolRetired);
    }
    static StoreError outbox_receipt_set_not_monotonic() {
        return StoreError(StoreErrorKind::OutboxReceiptSetNotMonotonic);
    }
    static StoreError outbox_receipt_introduction_not_authorized() {
        return StoreError(StoreErrorKind::OutboxReceiptIntroductionNotAuthorized);
    }
    static StoreError tokenless_legacy_identity_not_monotonic() {
        return StoreError(StoreErrorKind::TokenlessLegacyIdentityNotMonotonic);
    }
    static StoreError invalid_legacy_outbox_reconciliation() {
        return StoreError(StoreErrorKind::InvalidLegacyOutboxReconciliation);
    }
    static StoreError legacy_outbox_reconciliation_mismatch() {
        return StoreError(StoreErrorKind::LegacyOutboxReconciliationMismatch);
    }
    static StoreError finalized_capture_outbox_retirement_collision() {
        return StoreError(StoreErrorKind::FinalizedCaptureOutboxRetirementCollision);
    }
    static StoreError finalized_capture_outbox_retirement_ineligible() {
        return StoreError(StoreErrorKind::FinalizedCaptureOutboxRetirementIneligible);
    }
    static StoreError invalid_calendar_authority_request() {
        return StoreError(StoreErrorKind::InvalidCalendarAuthorityRequest);
    }
    static StoreError calendar_authority_conflict() { return StoreError(StoreErrorKind::CalendarAuthorityConflict); }
    static StoreError calendar_authority_full() { return StoreError(StoreErrorKind::CalendarAuthorityFull); }
    static StoreError atomic_start_collision() { return StoreError(StoreErrorKind::AtomicStartCollision); }
    static StoreError unjournaled_start() { return StoreError(StoreErrorKind::UnjournaledStart); }
    static StoreError start_rejected() { return StoreError(StoreErrorKind::StartRejected); }
    static StoreError atomic_start_lease_busy() { return StoreError(StoreErrorKind::AtomicStartLeaseBusy); }
    static StoreError host_effect_missing() { return StoreError(StoreErrorKind::HostEffectMissing); }
    static StoreError host_effect_ack_conflict() { return StoreError(StoreErrorKind::HostEffectAckConflict); }
    static StoreError host_effect_ack_after_stop() { return StoreError(StoreErrorKind::HostEffectAckAfterStop); }
    static StoreError start_effect_replay_after_stop() {
        return StoreError(StoreErrorKind::StartEffectReplayAfterStop);
    }
    static StoreError atomic_stop_collision() { return StoreError(StoreErrorKind::AtomicStopCollision); }
    static StoreError atomic_stop_already_pending() { return StoreError(StoreErrorKind::AtomicStopAlreadyPending); }
    static StoreError atomic_stop_missing() { return StoreError(StoreErrorKind::AtomicStopMissing); }
    static StoreError unjournaled_stop() { return StoreError(StoreErrorKind::UnjournaledStop); }
    static StoreError stop_rejected() { return StoreError(StoreErrorKind::StopRejected); }
    static StoreError atomic_stop_target_mismatch() { return StoreError(StoreErrorKind::AtomicStopTargetMismatch); }
    static StoreError atomic_stop_lease_mismatch() { return StoreError(StoreErrorKind::AtomicStopLeaseMismatch); }
    static StoreError atomic_stop_outbox_mismatch() { return StoreError(StoreErrorKind::AtomicStopOutboxMismatch); }
    static StoreError atomic_stop_start_effects_unacknowledged() {
        return StoreError(StoreErrorKind::AtomicStopStartEffectsUnacknowledged);
    }
    static StoreError stop_finalization_mismatch() { return StoreError(StoreErrorKind::StopFinalizationMismatch); }
    static StoreError stop_effect_collision() { return StoreError(StoreErrorKind::StopEffectCollision); }
    static StoreError stop_finalization_collision() { return StoreError(StoreErrorKind::StopFinalizationCollision); }
    static StoreError atomic_audio_binding_collision() {
        return StoreError(StoreErrorKind::AtomicAudioBindingCollision);
    }
    static StoreError atomic_audio_binding_already_claimed() {
        return StoreError(StoreErrorKind::AtomicAudioBindingAlreadyClaimed);
    }
    static StoreError atomic_audio_binding_start_missing() {
        return StoreError(StoreErrorKind::AtomicAudioBindingStartMissing);
    }
    static StoreError atomic_audio_binding_target_mismatch() {
        return StoreError(StoreErrorKind::AtomicAudioBindingTargetMismatch);
    }
    static StoreError atomic_audio_binding_lease_mismatch() {
        return StoreError(StoreErrorKind::AtomicAudioBindingLeaseMismatch);
    }
    static StoreError atomic_audio_binding_outbox_mismatch() {
        return StoreError(StoreErrorKind::AtomicAudioBindingOutboxMismatch);
    }
    static StoreError atomic_audio_binding_start_effects_unacknowledged() {
        return StoreError(StoreErrorKind::AtomicAudioBindingStartEffectsUnacknowledged);
    }
    static StoreError atomic_audio_binding_stop_fenced() {
        return StoreError(StoreErrorKind::AtomicAudioBindingStopFenced);
    }
    static StoreError atomic_audio_binding_permit_required() {
        return StoreError(StoreErrorKind::AtomicAudioBindingPermitRequired);
    }
    static StoreError atomic_audio_binding_live_owner_collision() {
        return StoreError(StoreErrorKind::AtomicAudioBindingLiveOwnerCollision);
    }
    static StoreError atomic_stop_requires_audio_binding() {
        return StoreError(StoreErrorKind::AtomicStopRequiresAudioBinding);
    }
    static StoreError bound_stop_binding_missing() { return StoreError(StoreErrorKind::BoundStopBindingMissing); }
    static StoreError bound_stop_target_mismatch() { return StoreError(StoreErrorKind::BoundStopTargetMismatch); }
    static StoreError bound_stop_link_mismatch() { return StoreError(StoreErrorKind::BoundStopLinkMismatch); }
    static StoreError bound_stop_permit_mismatch() { return StoreError(StoreErrorKind::BoundStopPermitMismatch); }
    static StoreError abandoned_bound_audio_recovery_collision() {
        return StoreError(StoreErrorKind::AbandonedBoundAudioRecoveryCollision);
    }
    static StoreError abandoned_bound_audio_recovery_fence_consumed() {
        return StoreError(StoreErrorKind::AbandonedBoundAudioRecoveryFenceConsumed);
    }
    static StoreError abandoned_bound_audio_recovery_target_mismatch() {
        return StoreError(StoreErrorKind::AbandonedBoundAudioRecoveryTargetMismatch);
    }
    static StoreError abandoned_bound_audio_recovery_live_owner() {
        return StoreError(StoreErrorKind::AbandonedBoundAudioRecoveryLiveOwner);
    }
    static StoreError bound_audio_recovery_status_mismatch() {
        return StoreError(StoreErrorKind::BoundAudioRecoveryStatusMismatch);
    }
    static StoreError live_audio_binding_registry_poisoned() {
        return StoreError(StoreErrorKind::LiveAudioBindingRegistryPoisoned);
    }
    static StoreError store_owner_nonce_exhausted() { return StoreError(StoreErrorKind::StoreOwnerNonceExhausted); }
    static StoreError active_capture_requires_stop_completion() {
        return StoreError(StoreErrorKind::ActiveCaptureRequiresStopCompletion);
    }
    static StoreError pending_stop_requires_completion() {
        return StoreError(StoreErrorKind::PendingStopRequiresCompletion);
    }
    static StoreError originating_scope_attachment_window_closed() {
        return StoreError(StoreErrorKind::OriginatingScopeAttachmentWindowClosed);
    }
    static StoreError auth_scope_cache_command_collision() {
        return StoreError(StoreErrorKind::AuthScopeCacheCommandCollision);
    }
    static StoreError auth_scope_cache_command_journal_full() {
        return StoreError(StoreErrorKind::AuthScopeCacheCommandJournalFull);
    }
    static StoreError recording_scope_authority_missing() {
        return StoreError(StoreErrorKind::RecordingScopeAuthorityMissing);
    }
    static StoreError recording_scope_authority_collision() {
        return StoreError(StoreErrorKind::RecordingScopeAuthorityCollision);
    }
    static StoreError auth_scope_revision_exhausted() { return StoreError(StoreErrorKind::AuthScopeRevisionExhausted); }
    static StoreError active_start_replay_unavailable() {
        return StoreError(StoreErrorKind::ActiveStartReplayUnavailable);
    }
    static StoreError outbox_completion_headroom_exhausted() {
        return StoreError(StoreErrorKind::OutboxCompletionHeadroomExhausted);
    }

    StoreErrorKind kind() const noexcept { return kind_; }
    std::string_view name() const noexcept { return store_error_kind_name(kind_); }
    bool is(StoreErrorKind kind) const noexcept { return kind_ == kind; }

    // The message text (the system's wording, reaching logs unchanged).
    std::string message() const;
    // The diagnostic form: the name; the name with the cause in parentheses;
    // or the name with its fields as `{ name: value, ... }`.
    std::string diagnostic() const;

    // Fields. Each is meaningful only for the kinds that carry it and is
    // zero or empty otherwise.
    std::uint64_t requested() const noexcept { return requested_; }                 // OutboxReplayExpired
    std::uint64_t current() const noexcept { return current_; }                     // OutboxReplayExpired
    std::int64_t version() const noexcept { return version_; }                      // DatabaseTooNew, MigrationDrift
    std::int64_t supported_version() const noexcept { return supported_version_; }  // DatabaseTooNew
    // The named durable state or snapshot (CorruptState, SnapshotConflict).
    const std::string& label() const noexcept { return label_; }
    // The reason of the kinds that carry one.
    const std::string& reason() const noexcept { return text_; }
    // The offending key (ForbiddenDurableField).
    const std::string& field() const noexcept { return text_; }

    // The wrapped error of Sql, Json, Domain, Outbox and HostContract.
    bool has_cause() const noexcept { return !std::holds_alternative<std::monostate>(cause_); }
    const StoreErrorCause& cause() const noexcept { return cause_; }
    const SqlError* sql_error() const noexcept { return std::get_if<SqlError>(&cause_); }
    const support::JsonError* json_error() const noexcept { return std::get_if<support::JsonError>(&cause_); }
    const DomainError* domain_error() const noexcept { return std::get_if<DomainError>(&cause_); }
    const OutboxError* outbox_error() const noexcept { return std::get_if<OutboxError>(&cause_); }
    // The outbox's own error, when the store wrapped one whole.
    const ::norvalis::outbox::OutboxError* outbox_cause() const noexcept {
        return outbox_cause_ ? &*outbox_cause_ : nullptr;
    }
    const HostContractError* host_contract_error() const noexcept { return std::get_if<HostContractError>(&cause_); }

    friend bool operator==(const StoreError&, const StoreError&) = default;

private:
    explicit StoreError(StoreErrorKind kind) noexcept : kind_(kind) {}

    StoreErrorKind kind_;
    std::uint64_t requested_ = 0;
    std::uint64_t current_ = 0;
    std::int64_t version_ = 0;
    std::int64_t supported_version_ = 0;
    std::string label_;
    std::string text_;
    StoreErrorCause cause_;
    std::optional<::norvalis::outbox::OutboxError> outbox_cause_;
};

// Prints the diagnostic form (used by test assertions).
std::ostream& operator<<(std::ostream& out, const StoreError& error);
std::ostream& operator<<(std::ostream& out, const SqlError& error);

}  // namespace norvalis::store
