/*
 * Builds the store's error values and renders them as text in two forms: a sentence from message()
 * or to_string(), and a structured dump from diagnostic(). A factory sets a kind plus the fields
 * that kind uses, and the renderers later switch on the kind to decide which fields to read, so
 * the two sides have to agree. For StoreError the fixed wording comes from one table indexed by
 * the kind's numeric value. Errors nest: a StoreError can wrap an SqlError whose conversion cause
 * is another StoreError, and both forms follow that chain down.
 */
#include "norvalis/store/error.hpp"

#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <utility>

#include <sqlite3.h>

#include "norvalis/outbox/vocabulary.hpp"

namespace norvalis::store {

namespace {

// One row of the wording table. Both views point at string literals, so they stay valid for the
// whole run and can be handed out without copying.
struct KindInfo {
    std::string_view name;
    // The whole text of a kind without fields; the leading fixed piece otherwise.
    std::string_view text;
};

// Rows are found by position, so their order has to follow the enumerators' numeric values: two
// swapped rows still compile but give both kinds the wrong name and text. An extra row is a
// compile error, while a missing one leaves the last entry with empty views. Texts that message()
// extends end in their own separator, such as the blank after "sqlite error:", because the pieces
// are joined with nothing between them.
constexpr std::array<KindInfo, kStoreErrorKindCount> kKinds{{
    {"EncryptionKeyUnavailable", "SQLCipher encryption key is unavailable"},
    {"DatabaseDecryptionFailed", "SQLCipher database cannot be decrypted"},
    {"DatabaseRetired", "plaintext database has been retired by SQLCipher"},
    {"Sql", "sqlite error: "},
    {"Json", "json error: "},
    {"Domain", "domain validation error: "},
    {"Outbox", "outbox validation error: "},
    {"OutboxReplayExpired", "outbox command replay expired: requested epoch "},
    {"OutboxEpochMismatch", "outbox command journal epoch or rotation fence mismatched"},
    {"InvalidOutboxJournalEpoch", "outbox command journal epoch must be positive"},
    {"InvalidOutboxJournalProtection", "outbox command journal protected intent set is invalid"},
    {"OutboxJournalFull", "outbox command journal epoch is full and must rotate"},
    {"OutboxJournalRotationNoProgress", "outbox command journal rotation would reclaim no receipts"},
    {"LegacyOutboxProtocolRetired", "legacy outbox command protocol was explicitly retired"},
    {"InvalidOutboxReceiptProjectionPage", "invalid outbox receipt projection page: "},
    {"InvalidOutboxStateProjectionPage", "invalid outbox state projection page: "},
    {"OutboxReceiptSetNotMonotonic", "outbox receipt set is not append-only"},
    {"OutboxReceiptIntroductionNotAuthorized",
     "outbox receipt was not published from an already-durable uploading intent"},
    {"TokenlessLegacyIdentityNotMonotonic", "tokenless legacy outbox identity is not append-only"},
    {"InvalidLegacyOutboxReconciliation", "invalid tokenless legacy outbox reconciliation request"},
    {"LegacyOutboxReconciliationMismatch", "tokenless legacy outbox identity or history mismatched Core authority"},
    {"InvalidFinalizedCaptureOutboxRetirement", "invalid finalized capture outbox retirement request: "},
    {"FinalizedCaptureOutboxRetirementCollision",
     "finalized capture outbox retirement conflicts with existing authority"},
    {"FinalizedCaptureOutboxRetirementIneligible", "finalized capture outbox retirement is not eligible"},
    {"InvalidCalendarAuthorityRequest", "invalid Calendar action authority request"},
    {"InvalidRecordingStreamState", "invalid recording stream state: "},
    {"CalendarAuthorityConflict", "Calendar action authority conflicts with an existing decision"},
    {"CalendarAuthorityFull", "Calendar action authority reached its bounded capacity"},
    {"HostContract", "host contract validation error: "},
    {"DatabaseTooNew", "database schema version "},
    {"MigrationDrift", "migration drift at version "},
    {"CorruptState", "corrupt "},
    {"ForbiddenDurableField", "portable durable JSON contains forbidden field "},
    {"SnapshotConflict", "stale or conflicting "},
    {"InvalidAtomicStart", "invalid atomic start request: "},
    {"AtomicStartCollision", "atomic start request id collides with a different full request"},
    {"UnjournaledStart", "start command was already applied without an atomic start journal"},
    {"StartRejected", "start command was rejected by the lifecycle reducer"},
    {"AtomicStartLeaseBusy", "atomic start lease is already held by another target"},
    {"HostEffectMissing", "durable host effect is missing"},
    {"HostEffectAckConflict", "host effect acknowledgement conflicts with durable state"},
    {"HostEffectAckAfterStop", "unacknowledged Start effect cannot be acknowledged after Stop committed"},
    {"StartEffectReplayAfterStop", "unacknowledged Start effect cannot be replayed after Stop committed"},
    {"InvalidAtomicStop", "invalid atomic stop request: "},
    {"AtomicStopCollision", "atomic stop request id collides with a different full request"},
    {"AtomicStopAlreadyPending", "another atomic stop already owns this recording target"},
    {"AtomicStopMissing", "atomic stop request is missing"},
    {"UnjournaledStop", "stop command was already applied without a completed atomic stop journal"},
    {"StopRejected", "stop command was rejected by the lifecycle reducer"},
    {"AtomicStopTargetMismatch", "atomic stop requires its exact active lifecycle target"},
    {"AtomicStopLeaseMismatch", "atomic stop requires its exact active capture lease"},
    {"AtomicStopOutboxMismatch", "atomic stop requires its exact awaiting outbox intent"},
    {"AtomicStopStartEffectsUnacknowledged", "atomic stop requires every exact Start effect to be acknowledged"},
    {"StopFinalizationMismatch", "capture finalization does not match the exact pending stop effect"},
    {"StopEffectCollision", "stop effect id collides with a durable Start effect for this target"},
    {"StopFinalizationCollision", "capture finalization collides with the durable terminal proof"},
    {"InvalidAtomicAudioBinding", "invalid atomic audio binding request: "},
    {"AtomicAudioBindingCollision", "atomic audio binding request id collides with a different full request"},
    {"AtomicAudioBindingAlreadyClaimed", "another atomic audio binding already owns this Start or recording target"},
    {"AtomicAudioBindingStartMissing", "atomic audio binding names a missing Start request"},
    {"AtomicAudioBindingTargetMismatch", "atomic audio binding requires its exact active lifecycle target"},
    {"AtomicAudioBindingLeaseMismatch", "atomic audio binding requires its exact active capture lease"},
    {"AtomicAudioBindingOutboxMismatch", "atomic audio binding requires its exact awaiting outbox intent"},
    {"AtomicAudioBindingStartEffectsUnacknowledged",
     "atomic audio binding requires every exact Start effect acknowledgement"},
    {"AtomicAudioBindingStopFenced", "atomic audio binding cannot begin after a durable Stop fence"},
    {"AtomicAudioBindingPermitRequired", "fresh atomic audio binding claims require a live-owner permit"},
    {"AtomicAudioBindingLiveOwnerCollision",
     "fresh atomic audio binding collided with a process-local database instance owner"},
    {"AtomicStopRequiresAudioBinding", "claimed audio target requires the typed bound Stop path"},
    {"BoundStopBindingMissing", "bound Stop names a missing audio binding claim"},
    {"BoundStopTargetMismatch", "bound Stop does not match its exact audio binding target"},
    {"BoundStopLinkMismatch", "bound Stop link is missing or does not match the exact request"},
    {"BoundStopPermitMismatch", "bound Stop permit does not belong to this store owner"},
    {"InvalidAbandonedBoundAudioRecovery", "invalid abandoned bound-audio recovery request: "},
    {"AbandonedBoundAudioRecoveryCollision", "abandoned bound-audio recovery request collides with durable state"},
    {"AbandonedBoundAudioRecoveryFenceConsumed", "abandoned bound-audio recovery fence was already consumed"},
    {"AbandonedBoundAudioRecoveryTargetMismatch",
     "abandoned bound-audio recovery requires an unfinished exact binding"},
    {"AbandonedBoundAudioRecoveryLiveOwner",
     "abandoned bound-audio recovery rejected a process-local live binding owner"},
    {"InvalidBoundAudioRecoveryStatus", "invalid bound-audio recovery status request: "},
    {"BoundAudioRecoveryStatusMismatch",
     "bound-audio recovery status identities do not name one exact durable recording"},
    {"LiveAudioBindingRegistryPoisoned", "process-local live audio binding registry is poisoned"},
    {"StoreOwnerNonceExhausted", "store owner nonce space is exhausted"},
    {"ActiveCaptureRequiresStopCompletion", "active capture must complete its atomic stop before this escape hatch"},
    {"PendingStopRequiresCompletion", "pending atomic stop must complete before this escape hatch"},
    {"OriginatingScopeAttachmentWindowClosed", "originating scope can attach only before capture acceptance"},
    {"InvalidAuthScopeAuthority", "invalid recording auth scope authority request: "},
    {"AuthScopeCacheCommandCollision", "auth scope cache command id collides with different request content"},
    {"AuthScopeCacheCommandJournalFull", "auth scope cache command replay journal is full"},
    {"RecordingScopeAuthorityMissing", "recording auth scope authority is missing"},
    {"RecordingScopeAuthorityCollision", "recording auth scope authority conflicts with durable state"},
    {"AuthScopeRevisionExhausted", "auth scope durable revision space is exhausted"},
    {"ActiveStartReplayUnavailable", "durable Start is not the exact active unfenced capture"},
    {"OutboxCompletionHeadroomExhausted", "outbox lacks bounded command headroom for mandatory capture completion"},
}};

// Does no bounds check, so the kind has to be a real enumerator; store_error_kind_name is the
// lookup that tolerates other values.
const KindInfo& info(StoreErrorKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

std::string quote_text(std::string_view text) { return support::json_quote(text); }

std::string json_error_diagnostic(const support::JsonError& error) {
    return "JsonError { message: " + quote_text(error.message) + ", line: " + std::to_string(error.line) +
           ", column: " + std::to_string(error.column) + " }";
}

// Builds the type::kind(message) form that the three layer errors share. An empty kind becomes
// "Error", so type "OutboxError" with no kind and message "bad id" gives OutboxError::Error("bad
// id").
std::string layer_diagnostic(std::string_view type, const std::string& kind, const std::string& message) {
    std::string out(type);
    out += "::";
    out += kind.empty() ? std::string("Error") : kind;
    out += '(';
    out += quote_text(message);
    out += ')';
    return out;
}

// Sentence form of the wrapped error, appended by message() to the fixed prefix. A new alternative
// in the cause variant has to offer to_string() or this visitor stops compiling.
std::string cause_text(const StoreErrorCause& cause) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // The empty alternative has no to_string(), so it needs its own branch; if constexpr
            // keeps the call below from being compiled for it.
            if constexpr (std::is_same_v<T, std::monostate>) {
                return {};
            } else {
                return e.to_string();
            }
        },
        cause);
}

// Structured counterpart of cause_text. JSON errors go through the local helper, while the other
// wrapped types supply their own diagnostic().
std::string cause_diagnostic(const StoreErrorCause& cause) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<T, support::JsonError>) {
                return json_error_diagnostic(e);
            } else {
                return e.diagnostic();
            }
        },
        cause);
}

// Kinds whose single field is the reason in text_ and which print as { reason: ... } in the
// structured form. The two projection page kinds also carry just a reason, but they print it in
// parentheses, so the switches in message() and diagnostic() name them instead.
bool is_reason_only(StoreErrorKind kind) noexcept {
    switch (kind) {
        case StoreErrorKind::InvalidFinalizedCaptureOutboxRetirement:
        case StoreErrorKind::InvalidRecordingStreamState:
        case StoreErrorKind::InvalidAtomicStart:
        case StoreErrorKind::InvalidAtomicStop:
        case StoreErrorKind::InvalidAtomicAudioBinding:
        case StoreErrorKind::InvalidAbandonedBoundAudioRecovery:
        case StoreErrorKind::InvalidBoundAudioRecoveryStatus:
        case StoreErrorKind::InvalidAuthScopeAuthority: return true;
        default: return false;
    }
}

// Kinds whose detail lives in cause_ rather than in the plain fields. Both StoreError renderers
// test this first and return early, so their switches don't handle these five.
bool is_wrapping(StoreErrorKind kind) noexcept {
    switch (kind) {
        case StoreErrorKind::Sql:
        case StoreErrorKind::Json:
        case StoreErrorKind::Domain:
        case StoreErrorKind::Outbox:
        case StoreErrorKind::HostContract: return true;
        default: return false;
    }
}

}  // namespace

// Accepts a kind cast from an arbitrary integer: a value past the table's end yields "Unknown"
// instead of an out-of-bounds read.
std::string_view store_error_kind_name(StoreErrorKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < kKinds.size() ? kKinds[index].name : std::string_view("Unknown");
}

// ---- SqlError ----

SqlError SqlError::failure(int code, std::string message) {
    SqlError e;
    e.kind = Kind::Failure;
    e.code = code;
    e.message = std::move(message);
    return e;
}

// Captures the connection's current error, so call it right after the failing call, before another
// use of the connection replaces that state. With no connection, just the code is kept, and
// to_string() then falls back to SQLite's generic text for it.
SqlError SqlError::from_connection(sqlite3* db, int code) {
    if (db == nullptr) return failure(code);
    int extended = sqlite3_extended_errcode(db);
    // The low byte of an extended code is its primary code. If the caller holds 10 (SQLITE_IOERR)
    // and the connection reports 266 (SQLITE_IOERR_READ), 266 & 0xff is 10, so the more exact 266
    // is kept. When the low bytes differ, the connection is describing some other result and the
    // caller's code wins.
    if ((extended & 0xff) != (code & 0xff)) extended = code;
    SqlError e = failure(extended, sqlite3_errmsg(db));
    // Only these results come from a file operation; after any other the
    // connection's errno may be left from an earlier call.
    const int primary = extended & 0xff;
    if (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN) {
        e.system_errno = sqlite3_system_errno(db);
    }
    // A write the file system refused for want of space comes back as
    // SQLITE_FULL with the errno dropped, as for a database at its page
    // limit; the file system's free space tells the two apart.
    if (primary == SQLITE_FULL && e.system_errno == 0) {
        // The name is null or empty for an in-memory or temporary database. There is no file
        // system to ask then, and system_errno stays 0.
        const char* file = sqlite3_db_filename(db, "main");
        // The struct keyword is required, because a function of the same name hides the type.
        struct statvfs space {};
        if (file != nullptr && *file != '\0' &&
            ::statvfs(std::filesystem::path(file).parent_path().c_str(), &space) == 0 && space.f_bavail == 0) {
            // Reached when the file system holding the main database has no blocks left for
            // ordinary users. With blocks still free, or when statvfs itself fails, the errno
            // stays 0 and the error reads as a database that reached its own limit.
            e.system_errno = ENOSPC;
        }
    }
    return e;
}

// Distinct from Failure: no SQLite code is involved, so is_busy_or_locked() is false for it and
// its text is fixed.
SqlError SqlError::no_rows() {
    SqlError e;
    e.kind = Kind::NoRows;
    return e;
}

SqlError SqlError::column_type(int column, std::string column_name, std::string storage_class) {
    SqlError e;
    e.kind = Kind::ColumnType;
    e.column = column;
    e.column_name = std::move(column_name);
    e.storage_class = std::move(storage_class);
    return e;
}

// Conversion failure explained by plain text, kept in message. The overload below stores a nested
// error instead, and the renderers prefer that cause whenever it is set.
SqlError SqlError::conversion(int column, std::string storage_class, std::string reason) {
    SqlError e;
    e.kind = Kind::Conversion;
    e.column = column;
    e.storage_class = std::move(storage_class);
    e.message = std::move(reason);
    return e;
}

SqlError SqlError::conversion(int column, std::string storage_class, StoreError cause) {
    SqlError e;
    e.kind = Kind::Conversion;
    e.column = column;
    e.storage_class = std::move(storage_class);
    // SqlError can be held by value inside StoreError, so the reverse link has to be a pointer to
    // keep the two types from containing each other. Copies of the SqlError share this one object,
    // which is const and so can't change under them.
    e.cause = std::make_shared<const StoreError>(std::move(cause));
    return e;
}

SqlError SqlError::out_of_range(int column, std::int64_t value) {
    SqlError e;
    e.kind = Kind::OutOfRange;
    e.column = column;
    e.value = value;
    return e;
}

// True for contention with another user of the database, as opposed to a lasting fault.
// SQLITE_PROTOCOL counts because SQLite returns it when it loses the race for the WAL locks too
// many times.
bool SqlError::is_busy_or_locked() const noexcept {
    // The other kinds don't set code, so it means nothing for them.
    if (kind != Kind::Failure) return false;
    const int primary = primary_code();
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_PROTOCOL;
}

// Each case reads just the fields its factory filled in. An out_of_range(2, 300) error, for
// instance, reads "integer 300 out of range at index 2".
std::string SqlError::to_string() const {
    switch (kind) {
        // An error made from a bare code has no message, so SQLite's own description stands in:
        // code 5 gives "database is locked".
        case Kind::Failure: return message.empty() ? std::string(sqlite3_errstr(code)) : message;
        case Kind::NoRows: return "query returned no rows";
        case Kind::ColumnType:
            return "invalid column type " + storage_class + " at index: " + std::to_string(column) +
                   ", name: " + column_name;
        case Kind::Conversion:
            return "conversion error from type " + storage_class + " at index: " + std::to_string(column) + ", " +
                   (cause ? cause->message() : message);
        case Kind::OutOfRange:
            return "integer " + std::to_string(value) + " out of range at index " + std::to_string(column);
    }
    // Reached only if kind holds a value that is no enumerator. The switch has no default, which
    // lets a compiler warn when a new kind is left without a case.
    return {};
}

std::string SqlError::diagnostic() const {
    switch (kind) {
        case Kind::Failure:
            // Quotes to_string() rather than message, so the generic SQLite text also shows up
            // here when no message was stored.
            return "SqliteFailure { code: " + std::to_string(code) + ", message: " + quote_text(to_string()) + " }";
        case Kind::NoRows: return "QueryReturnedNoRows";
        case Kind::ColumnType:
            return "InvalidColumnType { column: " + std::to_string(column) + ", name: " + quote_text(column_name) +
                   ", type: " + quote_text(storage_class) + " }";
        case Kind::Conversion:
            return "FromSqlConversionFailure { column: " + std::to_string(column) +
                   ", type: " + quote_text(storage_class) +
                   ", cause: " + (cause ? cause->diagnostic() : quote_text(message)) + " }";
        case Kind::OutOfRange:
            return "IntegralValueOutOfRange { column: " + std::to_string(column) + ", value: " + std::to_string(value) +
                   " }";
    }
    return {};
}

// Compares by content, including system_errno: two SQLITE_FULL errors differ if one carries ENOSPC
// and the other 0.
bool operator==(const SqlError& a, const SqlError& b) {
    if (a.kind != b.kind || a.code != b.code || a.message != b.message || a.column != b.column ||
        a.column_name != b.column_name || a.storage_class != b.storage_class || a.value != b.value ||
        a.system_errno != b.system_errno) {
        return false;
    }
    // Settles the cases where at least one cause is absent, so the line below can dereference
    // both. Without a cause on either side the errors are equal; with one on just one side they
    // are not.
    if (!a.cause || !b.cause) return !a.cause && !b.cause;
    // Compares the nested errors themselves, not the pointers, so two separately built but
    // identical chains are equal.
    return *a.cause == *b.cause;
}

std::string DomainError::diagnostic() const { return layer_diagnostic("DomainError", kind, message); }
std::string OutboxError::diagnostic() const { return layer_diagnostic("OutboxError", kind, message); }
std::string HostContractError::diagnostic() const { return layer_diagnostic("HostContractError", kind, message); }

// ---- StoreError ----

StoreError StoreError::sql(SqlError error) {
    StoreError e(StoreErrorKind::Sql);
    e.cause_ = std::move(error);
    return e;
}

StoreError StoreError::sql(int code, std::string message) { return sql(SqlError::failure(code, std::move(message))); }

StoreError StoreError::json(support::JsonError error) {
    StoreError e(StoreErrorKind::Json);
    e.cause_ = std::move(error);
    return e;
}

StoreError StoreError::domain(DomainError error) {
    StoreError e(StoreErrorKind::Domain);
    e.cause_ = std::move(error);
    return e;
}

StoreError StoreError::outbox(OutboxError error) {
    StoreError e(StoreErrorKind::Outbox);
    e.cause_ = std::move(error);
    return e;
}

// Flattens the outbox layer's error into the store's own type, with the kind as a word, and also
// keeps the typed original in outbox_cause_. Both text forms are built from the flattened copy in
// cause_.
StoreError StoreError::outbox(const ::norvalis::outbox::OutboxError& error) {
    StoreError e = outbox(OutboxError{std::string(::norvalis::outbox::word(error.kind())), error.message()});
    e.outbox_cause_ = error;
    return e;
}

StoreError StoreError::host_contract(HostContractError error) {
    StoreError e(StoreErrorKind::HostContract);
    e.cause_ = std::move(error);
    return e;
}

// The two epochs have the same type, so swapped arguments compile unnoticed. With requested 3 and
// current 5, message() ends in "requested epoch 3, current epoch 5".
StoreError StoreError::outbox_replay_expired(std::uint64_t requested, std::uint64_t current) {
    StoreError e(StoreErrorKind::OutboxReplayExpired);
    e.requested_ = requested;
    e.current_ = current;
    return e;
}

// Defines one factory that pairs a kind with a reason stored in text_. A kind added through it
// also has to be listed in is_reason_only or given a case in both message() and diagnostic();
// otherwise the default branch prints the fixed text or name and drops the reason.
#define NORVALIS_REASON_KIND(fn, Kind)              \
    StoreError StoreError::fn(std::string reason) { \
        StoreError e(StoreErrorKind::Kind);         \
        e.text_ = std::move(reason);                \
        return e;                                   \
    }
NORVALIS_REASON_KIND(invalid_outbox_receipt_projection_page, InvalidOutboxReceiptProjectionPage)
NORVALIS_REASON_KIND(invalid_outbox_state_projection_page, InvalidOutboxStateProjectionPage)
NORVALIS_REASON_KIND(invalid_finalized_capture_outbox_retirement, InvalidFinalizedCaptureOutboxRetirement)
NORVALIS_REASON_KIND(invalid_recording_stream_state, InvalidRecordingStreamState)
NORVALIS_REASON_KIND(invalid_atomic_start, InvalidAtomicStart)
NORVALIS_REASON_KIND(invalid_atomic_stop, InvalidAtomicStop)
NORVALIS_REASON_KIND(invalid_atomic_audio_binding, InvalidAtomicAudioBinding)
NORVALIS_REASON_KIND(invalid_abandoned_bound_audio_recovery, InvalidAbandonedBoundAudioRecovery)
NORVALIS_REASON_KIND(invalid_bound_audio_recovery_status, InvalidBoundAudioRecoveryStatus)
NORVALIS_REASON_KIND(invalid_auth_scope_authority, InvalidAuthScopeAuthority)
#undef NORVALIS_REASON_KIND

StoreError StoreError::database_too_new(std::int64_t version, std::int64_t supported_version) {
    StoreError e(StoreErrorKind::DatabaseTooNew);
    e.version_ = version;
    e.supported_version_ = supported_version;
    return e;
}

StoreError StoreError::migration_drift(std::int64_t version, std::string reason) {
    StoreError e(StoreErrorKind::MigrationDrift);
    e.version_ = version;
    e.text_ = std::move(reason);
    return e;
}

// The first argument names the damaged thing and lands in the middle of the sentence: kind "lease"
// and reason "no row" read "corrupt lease durable state: no row".
StoreError StoreError::corrupt_state(std::string kind, std::string reason) {
    StoreError e(StoreErrorKind::CorruptState);
    e.label_ = std::move(kind);
    e.text_ = std::move(reason);
    return e;
}

// The field's name goes in text_, the slot other kinds use for a reason, and diagnostic() labels
// it as field.
StoreError StoreError::forbidden_durable_field(std::string field) {
    StoreError e(StoreErrorKind::ForbiddenDurableField);
    e.text_ = std::move(field);
    return e;
}

// Fills the same two slots as corrupt_state, and diagnostic() prints both kinds alike, but the
// sentence reads "stale or conflicting lease snapshot: ..." for kind "lease".
StoreError StoreError::snapshot_conflict(std::string kind, std::string reason) {
    StoreError e(StoreErrorKind::SnapshotConflict);
    e.label_ = std::move(kind);
    e.text_ = std::move(reason);
    return e;
}

// Starts from the table text and appends what the kind carries. DatabaseTooNew with version 9 and
// supported version 7 gives "database schema version 9 is newer than supported version 7".
std::string StoreError::message() const {
    const std::string_view text = info(kind_).text;
    std::string out(text);
    if (is_wrapping(kind_)) return out + cause_text(cause_);
    switch (kind_) {
        case StoreErrorKind::OutboxReplayExpired:
            return out + std::to_string(requested_) + ", current epoch " + std::to_string(current_);
        case StoreErrorKind::DatabaseTooNew:
            return out + std::to_string(version_) + " is newer than supported version " +
                   std::to_string(supported_version_);
        case StoreErrorKind::MigrationDrift: return out + std::to_string(version_) + ": " + text_;
        case StoreErrorKind::CorruptState: return out + label_ + " durable state: " + text_;
        case StoreErrorKind::SnapshotConflict: return out + label_ + " snapshot: " + text_;
        case StoreErrorKind::ForbiddenDurableField:
        case StoreErrorKind::InvalidOutboxReceiptProjectionPage:
        case StoreErrorKind::InvalidOutboxStateProjectionPage: return out + text_;
        // A kind that is not reason-only has no detail to add here, so its table text is already
        // the full sentence.
        default: return is_reason_only(kind_) ? out + text_ : out;
    }
}

// Starts from the kind's name instead of its sentence and labels the fields, with strings quoted
// so that their ends stay visible. A wrapped busy failure becomes the name followed by
// (SqliteFailure { code: 5, message: "database is locked" }).
std::string StoreError::diagnostic() const {
    std::string out(name());
    if (is_wrapping(kind_)) return out + "(" + cause_diagnostic(cause_) + ")";
    switch (kind_) {
        case StoreErrorKind::InvalidOutboxReceiptProjectionPage:
        case StoreErrorKind::InvalidOutboxStateProjectionPage: return out + "(" + quote_text(text_) + ")";
        case StoreErrorKind::OutboxReplayExpired:
            return out + " { requested: " + std::to_string(requested_) + ", current: " + std::to_string(current_) +
                   " }";
        case StoreErrorKind::DatabaseTooNew:
            return out + " { version: " + std::to_string(version_) +
                   ", supported_version: " + std::to_string(supported_version_) + " }";
        case StoreErrorKind::MigrationDrift:
            return out + " { version: " + std::to_string(version_) + ", reason: " + quote_text(text_) + " }";
        case StoreErrorKind::CorruptState:
        case StoreErrorKind::SnapshotConflict:
            return out + " { kind: " + quote_text(label_) + ", reason: " + quote_text(text_) + " }";
        case StoreErrorKind::ForbiddenDurableField: return out + " { field: " + quote_text(text_) + " }";
        // Kinds without fields print as the bare name, with no empty braces.
        default: return is_reason_only(kind_) ? out + " { reason: " + quote_text(text_) + " }" : out;
    }
}

// Streams print the structured form, not the sentence; call message() where the readable text is
// wanted.
std::ostream& operator<<(std::ostream& out, const StoreError& error) { return out << error.diagnostic(); }
std::ostream& operator<<(std::ostream& out, const SqlError& error) { return out << error.diagnostic(); }

}  // namespace norvalis::store
