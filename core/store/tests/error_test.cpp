/*
 * Pins the text, order, wrapped causes and equality of the store's error values, so that a change
 * to wording or to the order of kinds shows up as a failed test. One table pairs errors with their
 * expected texts; the text test and the cause test both walk it, while the other tests build their
 * own errors. Two tests run real SQL against SQLite, because an error made from a connection must
 * be taken while that connection is still open. One of them also changes the process's file size
 * limit and signal handling, and puts both back before it checks its results.
 */
#include "norvalis/store/error.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using norvalis::store::DomainError;
using norvalis::store::HostContractError;
using norvalis::store::OutboxError;
using norvalis::store::SqlError;
using norvalis::store::StoreErrorKind;
using E = norvalis::store::StoreError;
using norvalis::support::JsonError;

// One row of the table: an error and the two texts it must give. Both texts are plain strings side
// by side, so swapping them in a row still compiles and only shows as a failing test. The order is
// message first, diagnostic second.
struct TextCase {
    E error;
    // The sentence form. Field values go in as they are, without quotes or escapes, so a reason
    // that ends in a newline leaves a newline at the end of the message.
    std::string message;
    // The structured form: the kind's name, followed by its fields if it has any. Text fields are
    // quoted and escaped. The reason made of name, a quoted x and a newline appears here with
    // backslash-quote and backslash-n as two characters each, which is why that row's expectation
    // is a raw string literal. The tests also use this text to name the row that failed.
    std::string diagnostic;
};

// Builds the table anew on each call. A kind may have several rows, as the replay, schema version
// and corrupt state kinds do, but it needs at least one, since the text test compares the number
// of distinct kinds with the library's count. A new kind therefore needs a row here and a name at
// its ordinal in the list further down.
std::vector<TextCase> every_kind() {
    // Some rows fix number formatting. Epoch UINT64_MAX must print as 18446744073709551615, so
    // epochs are formatted as unsigned 64-bit values, while schema version -1 must keep its sign.
    // The rows also fix two diagnostic shapes: the two projection page kinds put their reason in
    // parentheses, whereas the other kinds with a reason name it as a field inside braces.
    return {
        // Wrapped errors of other layers.
        {E::sql(SqlError::failure(SQLITE_BUSY, "database is locked")), "sqlite error: database is locked",
         R"(Sql(SqliteFailure { code: 5, message: "database is locked" }))"},
        {E::json(JsonError{"unexpected end of input", 1, 7}), "json error: unexpected end of input at line 1 column 7",
         R"(Json(JsonError { message: "unexpected end of input", line: 1, column: 7 }))"},
        {E::domain(DomainError{"InvalidTransition", "session is not active"}),
         "domain validation error: session is not active",
         R"(Domain(DomainError::InvalidTransition("session is not active")))"},
        {E::outbox(OutboxError{"UnknownIntent", "intent is unknown"}), "outbox validation error: intent is unknown",
         R"(Outbox(OutboxError::UnknownIntent("intent is unknown")))"},
        {E::host_contract(HostContractError{"EffectMismatch", "effect does not match"}),
         "host contract validation error: effect does not match",
         R"(HostContract(HostContractError::EffectMismatch("effect does not match")))"},
        // Kinds with fields.
        {E::outbox_replay_expired(3, 5), "outbox command replay expired: requested epoch 3, current epoch 5",
         "OutboxReplayExpired { requested: 3, current: 5 }"},
        {E::outbox_replay_expired(UINT64_MAX, 0),
         "outbox command replay expired: requested epoch 18446744073709551615, current epoch 0",
         "OutboxReplayExpired { requested: 18446744073709551615, current: 0 }"},
        {E::invalid_outbox_receipt_projection_page("cursor is stale"),
         "invalid outbox receipt projection page: cursor is stale",
         R"(InvalidOutboxReceiptProjectionPage("cursor is stale"))"},
        {E::invalid_outbox_state_projection_page("page is empty"),
         "invalid outbox state projection page: page is empty", R"(InvalidOutboxStateProjectionPage("page is empty"))"},
        {E::invalid_finalized_capture_outbox_retirement("intent is missing"),
         "invalid finalized capture outbox retirement request: intent is missing",
         R"(InvalidFinalizedCaptureOutboxRetirement { reason: "intent is missing" })"},
        {E::invalid_recording_stream_state("journal_name"), "invalid recording stream state: journal_name",
         R"(InvalidRecordingStreamState { reason: "journal_name" })"},
        {E::invalid_atomic_start("request id is not a safe opaque id"),
         "invalid atomic start request: request id is not a safe opaque id",
         R"(InvalidAtomicStart { reason: "request id is not a safe opaque id" })"},
        {E::invalid_atomic_stop("stop effect id is not safe"),
         "invalid atomic stop request: stop effect id is not safe",
         R"(InvalidAtomicStop { reason: "stop effect id is not safe" })"},
        {E::invalid_atomic_audio_binding("opaque id is not safe"),
         "invalid atomic audio binding request: opaque id is not safe",
         R"(InvalidAtomicAudioBinding { reason: "opaque id is not safe" })"},
        {E::invalid_abandoned_bound_audio_recovery("fence is missing"),
         "invalid abandoned bound-audio recovery request: fence is missing",
         R"(InvalidAbandonedBoundAudioRecovery { reason: "fence is missing" })"},
        {E::invalid_bound_audio_recovery_status("status is unknown"),
         "invalid bound-audio recovery status request: status is unknown",
         R"(InvalidBoundAudioRecoveryStatus { reason: "status is unknown" })"},
        {E::invalid_auth_scope_authority("scope is empty"),
         "invalid recording auth scope authority request: scope is empty",
         R"(InvalidAuthScopeAuthority { reason: "scope is empty" })"},
        {E::database_too_new(30, 29), "database schema version 30 is newer than supported version 29",
         "DatabaseTooNew { version: 30, supported_version: 29 }"},
        {E::database_too_new(-1, 29), "database schema version -1 is newer than supported version 29",
         "DatabaseTooNew { version: -1, supported_version: 29 }"},
        {E::migration_drift(14, "checksum mismatch"), "migration drift at version 14: checksum mismatch",
         R"(MigrationDrift { version: 14, reason: "checksum mismatch" })"},
        {E::corrupt_state("outbox command journal", "head hash mismatch"),
         "corrupt outbox command journal durable state: head hash mismatch",
         R"(CorruptState { kind: "outbox command journal", reason: "head hash mismatch" })"},
        {E::corrupt_state("private SQLite store", "name \"x\"\n"),
         "corrupt private SQLite store durable state: name \"x\"\n",
         R"(CorruptState { kind: "private SQLite store", reason: "name \"x\"\n" })"},
        {E::forbidden_durable_field("audioPath"), "portable durable JSON contains forbidden field audioPath",
         R"(ForbiddenDurableField { field: "audioPath" })"},
        {E::snapshot_conflict("recording_continuation", "original evidence or child identity changed"),
         "stale or conflicting recording_continuation snapshot: original evidence or child identity changed",
         R"(SnapshotConflict { kind: "recording_continuation", reason: "original evidence or child identity changed" })"},
        // Kinds without fields: the diagnostic form is the name.
        {E::encryption_key_unavailable(), "SQLCipher encryption key is unavailable", "EncryptionKeyUnavailable"},
        {E::database_decryption_failed(), "SQLCipher database cannot be decrypted", "DatabaseDecryptionFailed"},
        {E::database_retired(), "plaintext database has been retired by SQLCipher", "DatabaseRetired"},
        {E::outbox_epoch_mismatch(), "outbox command journal epoch or rotation fence mismatched",
         "OutboxEpochMismatch"},
        {E::invalid_outbox_journal_epoch(), "outbox command journal epoch must be positive",
         "InvalidOutboxJournalEpoch"},
        {E::invalid_outbox_journal_protection(), "outbox command journal protected intent set is invalid",
         "InvalidOutboxJournalProtection"},
        {E::outbox_journal_full(), "outbox command journal epoch is full and must rotate", "OutboxJournalFull"},
        {E::outbox_journal_rotation_no_progress(), "outbox command journal rotation would reclaim no receipts",
         "OutboxJournalRotationNoProgress"},
        {E::legacy_outbox_protocol_retired(), "legacy outbox command protocol was explicitly retired",
         "LegacyOutboxProtocolRetired"},
        {E::outbox_receipt_set_not_monotonic(), "outbox receipt set is not append-only",
         "OutboxReceiptSetNotMonotonic"},
        {E::outbox_receipt_introduction_not_authorized(),
         "outbox receipt was not published from an already-durable uploading intent",
         "OutboxReceiptIntroductionNotAuthorized"},
        {E::tokenless_legacy_identity_not_monotonic(), "tokenless legacy outbox identity is not append-only",
         "TokenlessLegacyIdentityNotMonotonic"},
        {E::invalid_legacy_outbox_reconciliation(), "invalid tokenless legacy outbox reconciliation request",
         "InvalidLegacyOutboxReconciliation"},
        {E::legacy_outbox_reconciliation_mismatch(),
         "tokenless legacy outbox identity or history mismatched Core authority", "LegacyOutboxReconciliationMismatch"},
        {E::finalized_capture_outbox_retirement_collision(),
         "finalized capture outbox retirement conflicts with existing authority",
         "FinalizedCaptureOutboxRetirementCollision"},
        {E::finalized_capture_outbox_retirement_ineligible(), "finalized capture outbox retirement is not eligible",
         "FinalizedCaptureOutboxRetirementIneligible"},
        {E::invalid_calendar_authority_request(), "invalid Calendar action authority request",
         "InvalidCalendarAuthorityRequest"},
        {E::calendar_authority_conflict(), "Calendar action authority conflicts with an existing decision",
         "CalendarAuthorityConflict"},
        {E::calendar_authority_full(), "Calendar action authority reached its bounded capacity",
         "CalendarAuthorityFull"},
        {E::atomic_start_collision(), "atomic start request id collides with a different full request",
         "AtomicStartCollision"},
        {E::unjournaled_start(), "start command was already applied without an atomic start journal",
         "UnjournaledStart"},
        {E::start_rejected(), "start command was rejected by the lifecycle reducer", "StartRejected"},
        {E::atomic_start_lease_busy(), "atomic start lease is already held by another target", "AtomicStartLeaseBusy"},
        {E::host_effect_missing(), "durable host effect is missing", "HostEffectMissing"},
        {E::host_effect_ack_conflict(), "host effect acknowledgement conflicts with durable state",
         "HostEffectAckConflict"},
        {E::host_effect_ack_after_stop(), "unacknowledged Start effect cannot be acknowledged after Stop committed",
         "HostEffectAckAfterStop"},
        {E::start_effect_replay_after_stop(), "unacknowledged Start effect cannot be replayed after Stop committed",
         "StartEffectReplayAfterStop"},
        {E::atomic_stop_collision(), "atomic stop request id collides with a different full request",
         "AtomicStopCollision"},
        {E::atomic_stop_already_pending(), "another atomic stop already owns this recording target",
         "AtomicStopAlreadyPending"},
        {E::atomic_stop_missing(), "atomic stop request is missing", "AtomicStopMissing"},
        {E::unjournaled_stop(), "stop command was already applied without a completed atomic stop journal",
         "UnjournaledStop"},
        {E::stop_rejected(), "stop command was rejected by the lifecycle reducer", "StopRejected"},
        {E::atomic_stop_target_mismatch(), "atomic stop requires its exact active lifecycle target",
         "AtomicStopTargetMismatch"},
        {E::atomic_stop_lease_mismatch(), "atomic stop requires its exact active capture lease",
         "AtomicStopLeaseMismatch"},
        {E::atomic_stop_outbox_mismatch(), "atomic stop requires its exact awaiting outbox intent",
         "AtomicStopOutboxMismatch"},
        {E::atomic_stop_start_effects_unacknowledged(),
         "atomic stop requires every exact Start effect to be acknowledged", "AtomicStopStartEffectsUnacknowledged"},
        {E::stop_finalization_mismatch(), "capture finalization does not match the exact pending stop effect",
         "StopFinalizationMismatch"},
        {E::stop_effect_collision(), "stop effect id collides with a durable Start effect for this target",
         "StopEffectCollision"},
        {E::stop_finalization_collision(), "capture finalization collides with the durable terminal proof",
         "StopFinalizationCollision"},
        {E::atomic_audio_binding_collision(), "atomic audio binding request id collides with a different full request",
         "AtomicAudioBindingCollision"},
        {E::atomic_audio_binding_already_claimed(),
         "another atomic audio binding already owns this Start or recording target",
         "AtomicAudioBindingAlreadyClaimed"},
        {E::atomic_audio_binding_start_missing(), "atomic audio binding names a missing Start request",
         "AtomicAudioBindingStartMissing"},
        {E::atomic_audio_binding_target_mismatch(), "atomic audio binding requires its exact active lifecycle target",
         "AtomicAudioBindingTargetMismatch"},
        {E::atomic_audio_binding_lease_mismatch(), "atomic audio binding requires its exact active capture lease",
         "AtomicAudioBindingLeaseMismatch"},
        {E::atomic_audio_binding_outbox_mismatch(), "atomic audio binding requires its exact awaiting outbox intent",
         "AtomicAudioBindingOutboxMismatch"},
        {E::atomic_audio_binding_start_effects_unacknowledged(),
         "atomic audio binding requires every exact Start effect acknowledgement",
         "AtomicAudioBindingStartEffectsUnacknowledged"},
        {E::atomic_audio_binding_stop_fenced(), "atomic audio binding cannot begin after a durable Stop fence",
         "AtomicAudioBindingStopFenced"},
        {E::atomic_audio_binding_permit_required(), "fresh atomic audio binding claims require a live-owner permit",
         "AtomicAudioBindingPermitRequired"},
        {E::atomic_audio_binding_live_owner_collision(),
         "fresh atomic audio binding collided with a process-local database instance owner",
         "AtomicAudioBindingLiveOwnerCollision"},
        {E::atomic_stop_requires_audio_binding(), "claimed audio target requires the typed bound Stop path",
         "AtomicStopRequiresAudioBinding"},
        {E::bound_stop_binding_missing(), "bound Stop names a missing audio binding claim", "BoundStopBindingMissing"},
        {E::bound_stop_target_mismatch(), "bound Stop does not match its exact audio binding target",
         "BoundStopTargetMismatch"},
        {E::bound_stop_link_mismatch(), "bound Stop link is missing or does not match the exact request",
         "BoundStopLinkMismatch"},
        {E::bound_stop_permit_mismatch(), "bound Stop permit does not belong to this store owner",
         "BoundStopPermitMismatch"},
        {E::abandoned_bound_audio_recovery_collision(),
         "abandoned bound-audio recovery request collides with durable state", "AbandonedBoundAudioRecoveryCollision"},
        {E::abandoned_bound_audio_recovery_fence_consumed(),
         "abandoned bound-audio recovery fence was already consumed", "AbandonedBoundAudioRecoveryFenceConsumed"},
        {E::abandoned_bound_audio_recovery_target_mismatch(),
         "abandoned bound-audio recovery requires an unfinished exact binding",
         "AbandonedBoundAudioRecoveryTargetMismatch"},
        {E::abandoned_bound_audio_recovery_live_owner(),
         "abandoned bound-audio recovery rejected a process-local live binding owner",
         "AbandonedBoundAudioRecoveryLiveOwner"},
        {E::bound_audio_recovery_status_mismatch(),
         "bound-audio recovery status identities do not name one exact durable recording",
         "BoundAudioRecoveryStatusMismatch"},
        {E::live_audio_binding_registry_poisoned(), "process-local live audio binding registry is poisoned",
         "LiveAudioBindingRegistryPoisoned"},
        {E::store_owner_nonce_exhausted(), "store owner nonce space is exhausted", "StoreOwnerNonceExhausted"},
        {E::active_capture_requires_stop_completion(),
         "active capture must complete its atomic stop before this escape hatch",
         "ActiveCaptureRequiresStopCompletion"},
        {E::pending_stop_requires_completion(), "pending atomic stop must complete before this escape hatch",
         "PendingStopRequiresCompletion"},
        {E::originating_scope_attachment_window_closed(), "originating scope can attach only before capture acceptance",
         "OriginatingScopeAttachmentWindowClosed"},
        {E::auth_scope_cache_command_collision(), "auth scope cache command id collides with different request content",
         "AuthScopeCacheCommandCollision"},
        {E::auth_scope_cache_command_journal_full(), "auth scope cache command replay journal is full",
         "AuthScopeCacheCommandJournalFull"},
        {E::recording_scope_authority_missing(), "recording auth scope authority is missing",
         "RecordingScopeAuthorityMissing"},
        {E::recording_scope_authority_collision(), "recording auth scope authority conflicts with durable state",
         "RecordingScopeAuthorityCollision"},
        {E::auth_scope_revision_exhausted(), "auth scope durable revision space is exhausted",
         "AuthScopeRevisionExhausted"},
        {E::active_start_replay_unavailable(), "durable Start is not the exact active unfenced capture",
         "ActiveStartReplayUnavailable"},
        {E::outbox_completion_headroom_exhausted(),
         "outbox lacks bounded command headroom for mandatory capture completion", "OutboxCompletionHeadroomExhausted"},
    };
}

// Checks three outputs for each row, then that the rows together cover the whole enum. The checks
// inside the loop do not stop it, so one run reports every row whose text has drifted.
TEST(StoreErrorText, EveryKindHasItsMessageAndDiagnosticForm) {
    // A set, so several rows of one kind count once. The two database_too_new rows, for example,
    // add a single entry, and extra rows cannot make up for a kind that has none.
    std::set<StoreErrorKind> seen;
    for (const auto& c : every_kind()) {
        // Adds the row's expected diagnostic to any failure in this pass of the loop. Without it a
        // failure would give the same source line for each row and leave the reader to work out
        // the kind.
        SCOPED_TRACE(c.diagnostic);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
        std::ostringstream printed;
        // Streaming an error gives the diagnostic form, not the sentence. Test failures that print
        // an error with the stream operator therefore show its kind and fields, with quotes and
        // newlines escaped.
        printed << c.error;
        EXPECT_EQ(printed.str(), c.diagnostic);
        // Records the kind the error itself reports, not one written in the table, so a factory
        // that returned the wrong kind would leave a gap in the set unless another row filled it.
        seen.insert(c.error.kind());
    }
    // The table leaves no kind out.
    EXPECT_EQ(seen.size(), norvalis::store::kStoreErrorKindCount);
}

// Ties each kind's number to its name. The table above is grouped by the shape of the text and
// says nothing about enum order, so a kind moved or inserted in the middle of the enum is caught
// here.
TEST(StoreErrorText, KindsKeepTheirOrdinalsAndNames) {
    // In enum order, starting at 0: index 3 must be Sql and index 7 OutboxReplayExpired. Inserting
    // a name shifts the index of every name after it, so an entry belongs exactly where its
    // enumerator stands.
    const std::vector<std::string> names{
        "EncryptionKeyUnavailable",
        "DatabaseDecryptionFailed",
        "DatabaseRetired",
        "Sql",
        "Json",
        "Domain",
        "Outbox",
        "OutboxReplayExpired",
        "OutboxEpochMismatch",
        "InvalidOutboxJournalEpoch",
        "InvalidOutboxJournalProtection",
        "OutboxJournalFull",
        "OutboxJournalRotationNoProgress",
        "LegacyOutboxProtocolRetired",
        "InvalidOutboxReceiptProjectionPage",
        "InvalidOutboxStateProjectionPage",
        "OutboxReceiptSetNotMonotonic",
        "OutboxReceiptIntroductionNotAuthorized",
        "TokenlessLegacyIdentityNotMonotonic",
        "InvalidLegacyOutboxReconciliation",
        "LegacyOutboxReconciliationMismatch",
        "InvalidFinalizedCaptureOutboxRetirement",
        "FinalizedCaptureOutboxRetirementCollision",
        "FinalizedCaptureOutboxRetirementIneligible",
        "InvalidCalendarAuthorityRequest",
        "InvalidRecordingStreamState",
        "CalendarAuthorityConflict",
        "CalendarAuthorityFull",
        "HostContract",
        "DatabaseTooNew",
        "MigrationDrift",
        "CorruptState",
        "ForbiddenDurableField",
        "SnapshotConflict",
        "InvalidAtomicStart",
        "AtomicStartCollision",
        "UnjournaledStart",
        "StartRejected",
        "AtomicStartLeaseBusy",
        "HostEffectMissing",
        "HostEffectAckConflict",
        "HostEffectAckAfterStop",
        "StartEffectReplayAfterStop",
        "InvalidAtomicStop",
        "AtomicStopCollision",
        "AtomicStopAlreadyPending",
        "AtomicStopMissing",
        "UnjournaledStop",
        "StopRejected",
        "AtomicStopTargetMismatch",
        "AtomicStopLeaseMismatch",
        "AtomicStopOutboxMismatch",
        "AtomicStopStartEffectsUnacknowledged",
        "StopFinalizationMismatch",
        "StopEffectCollision",
        "StopFinalizationCollision",
        "InvalidAtomicAudioBinding",
        "AtomicAudioBindingCollision",
        "AtomicAudioBindingAlreadyClaimed",
        "AtomicAudioBindingStartMissing",
        "AtomicAudioBindingTargetMismatch",
        "AtomicAudioBindingLeaseMismatch",
        "AtomicAudioBindingOutboxMismatch",
        "AtomicAudioBindingStartEffectsUnacknowledged",
        "AtomicAudioBindingStopFenced",
        "AtomicAudioBindingPermitRequired",
        "AtomicAudioBindingLiveOwnerCollision",
        "AtomicStopRequiresAudioBinding",
        "BoundStopBindingMissing",
        "BoundStopTargetMismatch",
        "BoundStopLinkMismatch",
        "BoundStopPermitMismatch",
        "InvalidAbandonedBoundAudioRecovery",
        "AbandonedBoundAudioRecoveryCollision",
        "AbandonedBoundAudioRecoveryFenceConsumed",
        "AbandonedBoundAudioRecoveryTargetMismatch",
        "AbandonedBoundAudioRecoveryLiveOwner",
        "InvalidBoundAudioRecoveryStatus",
        "BoundAudioRecoveryStatusMismatch",
        "LiveAudioBindingRegistryPoisoned",
        "StoreOwnerNonceExhausted",
        "ActiveCaptureRequiresStopCompletion",
        "PendingStopRequiresCompletion",
        "OriginatingScopeAttachmentWindowClosed",
        "InvalidAuthScopeAuthority",
        "AuthScopeCacheCommandCollision",
        "AuthScopeCacheCommandJournalFull",
        "RecordingScopeAuthorityMissing",
        "RecordingScopeAuthorityCollision",
        "AuthScopeRevisionExhausted",
        "ActiveStartReplayUnavailable",
        "OutboxCompletionHeadroomExhausted",
    };
    // An assertion that ends the test, because the loop casts each index to the enum. With a list
    // longer than the enum, the cast would produce values that name no kind.
    ASSERT_EQ(names.size(), norvalis::store::kStoreErrorKindCount);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Goes from number to name, so it checks the enumerator's position as well as its
        // spelling. The index is printed on failure; when a kind has been inserted, the first
        // index reported is where the two orders part.
        EXPECT_EQ(norvalis::store::store_error_kind_name(static_cast<StoreErrorKind>(i)), names[i]) << i;
    }
}

// Covers the SQL errors by themselves, before a store error wraps them, and then the one prefix
// that wrapping adds.
TEST(StoreErrorText, SqlMessagesOfTheConnectionLayer) {
    struct Case {
        // Held by value, including the row whose conversion error contains a complete store error
        // as its cause.
        SqlError error;
        std::string message;
        std::string diagnostic;
    };
    // The two conversion rows differ in their cause. A plain text cause is quoted in the
    // diagnostic, while a store error appears there in its own diagnostic form without quotes
    // around it. In the message, that same store error contributes its sentence, so column 3 ends
    // with the full corrupt state wording. Column numbers are printed as given, with no shift to
    // counting from one.
    const Case cases[] = {
        // Without a message of its own the result code's standard text is used.
        {SqlError::failure(SQLITE_BUSY), "database is locked",
         R"(SqliteFailure { code: 5, message: "database is locked" })"},
        {SqlError::no_rows(), "query returned no rows", "QueryReturnedNoRows"},
        {SqlError::column_type(2, "sealed", "NULL"), "invalid column type NULL at index: 2, name: sealed",
         R"(InvalidColumnType { column: 2, name: "sealed", type: "NULL" })"},
        {SqlError::conversion(0, "TEXT", "invalid UTF-8"), "conversion error from type TEXT at index: 0, invalid UTF-8",
         R"(FromSqlConversionFailure { column: 0, type: "TEXT", cause: "invalid UTF-8" })"},
        {SqlError::conversion(3, "TEXT", E::corrupt_state("receipt completion sequence", "invalid canonical u64 key")),
         "conversion error from type TEXT at index: 3, corrupt receipt completion sequence durable state: invalid "
         "canonical u64 key",
         R"(FromSqlConversionFailure { column: 3, type: "TEXT", cause: CorruptState { kind: "receipt completion sequence", reason: "invalid canonical u64 key" } })"},
        {SqlError::out_of_range(1, -4), "integer -4 out of range at index 1",
         "IntegralValueOutOfRange { column: 1, value: -4 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.message);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
        // Wrapping puts a fixed prefix before the text and changes nothing else. The no-rows
        // error, for instance, becomes "sqlite error: query returned no rows".
        EXPECT_EQ(E::sql(c.error).message(), "sqlite error: " + c.message);
    }
}

// Uses a real failure instead of a made-up message, so the text and the code come from SQLite
// itself. The database is in memory and leaves no file behind.
TEST(StoreErrorText, ConnectionErrorsCarryTheConnectionsMessage) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    // The table does not exist, so the statement fails when it is compiled. No error string is
    // requested through the last argument, so there is none to free; the message is read from the
    // connection instead.
    const int rc = sqlite3_exec(db, "SELECT * FROM no_such_table", nullptr, nullptr, nullptr);
    // Must run before the close and before any other call on this handle, because SQLite keeps
    // just the message of the most recent call and frees it with the connection.
    const auto error = SqlError::from_connection(db, rc);
    // Closed before the checks on purpose: the error is still read below, so it has to own a copy
    // of its text and may not point into the connection.
    sqlite3_close(db);
    EXPECT_EQ(error.primary_code(), SQLITE_ERROR);
    EXPECT_EQ(error.to_string(), "no such table: no_such_table");
    EXPECT_FALSE(error.is_busy_or_locked());
    // SQLITE_BUSY_SNAPSHOT is an extended code: 517, which is 2 times 256 plus 5. Its low byte is
    // 5, SQLITE_BUSY, so the test for busy has to look at the primary code; comparing the whole
    // value with 5 would miss it.
    EXPECT_TRUE(SqlError::failure(SQLITE_BUSY_SNAPSHOT).is_busy_or_locked());
    EXPECT_TRUE(SqlError::failure(SQLITE_LOCKED).is_busy_or_locked());
    // An error that did not come from an SQLite result code must also answer this question, and
    // the answer is no, so callers may ask it of any kind of SQL error.
    EXPECT_FALSE(SqlError::no_rows().is_busy_or_locked());
}

// A failed write carries the system's errno when the file system refused
// it, and none when SQLite refused it itself: a database at its page limit
// reports SQLITE_FULL as a full disk does, with space left on the disk.
TEST(StoreErrorText, AFailedWriteCarriesTheSystemsErrnoOnlyWhenTheSystemRefusedIt) {
    // One way to make the same insert fail, with the code and the errno it must leave in the
    // error.
    struct Case {
        const char* name;
        bool file_size_limit;  // else the database's page limit
        // The primary result code. A refused write may come back as a more specific I/O code, so
        // the check compares the primary part only.
        int primary;
        // Zero means that the system reported no error, which is what the page limit case expects.
        int system_errno;
    };
    // Both cases run the same insert into a new database and differ only in who refuses it. Under
    // the file size limit the system fails the write with EFBIG and SQLite reports an I/O error.
    // Under the page limit SQLite stops by itself and no system call fails.
    for (const Case& c :
         {Case{"file size limit", true, SQLITE_IOERR, EFBIG}, Case{"page limit", false, SQLITE_FULL, 0}}) {
        SCOPED_TRACE(c.name);
        // A writable array, since mkdtemp replaces the six X characters in place; a pointer to a
        // string literal would not do. It is declared inside the loop, so the second case starts
        // again from the pattern and gets its own directory.
        char directory[] = "/tmp/norvalis-store-errno-XXXXXX";
        ASSERT_NE(::mkdtemp(directory), nullptr);
        const std::string file = std::string(directory) + "/limited.sqlite3";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        // Runs before either limit is set, so that the file and the table already exist and the
        // insert is the statement that has to grow the file.
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE; CREATE TABLE t(x BLOB);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // The struct keyword is needed because sigaction is also the name of a function. Both
        // values start zeroed; the first will hold the ignoring handler and the second receives
        // the handler to put back.
        struct sigaction ignore {
        }, previous{};
        // Keeps the limit as it was before the test, for the restore after the insert. It is read
        // in both cases but written back only where it was changed.
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        if (c.file_size_limit) {
            // Writing past the file size limit raises SIGXFSZ, and its default action ends the
            // process. With the signal ignored, the write returns EFBIG instead, which is the
            // errno this case is about.
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGXFSZ, &ignore, &previous);
            // Starts from a copy so that the hard limit stays as it is. Only the soft limit is
            // lowered, and a process may raise that again up to the hard limit without privileges.
            rlimit limited = limit;
            // Set to the file's present size: pages already in the file can still be rewritten,
            // but a write starting at or past its end is refused.
            limited.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(file));
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        } else {
            // At SQLite's defaults the database already has two pages, one for the schema and one
            // for the empty table. A limit of two therefore leaves no page to add, however much
            // room the disk has.
            ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count = 2;", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        // One million bytes need more than 240 pages at the default page size of 4096, so the row
        // cannot fit under either limit. The result is not asserted here, because a failure is
        // expected and is examined through the error below.
        const int rc = sqlite3_exec(db, "INSERT INTO t VALUES (zeroblob(1000000));", nullptr, nullptr, nullptr);
        // Taken straight after the failing call, ahead of the restoring calls and the close, so it
        // describes the insert and not something that ran later.
        const auto error = SqlError::from_connection(db, rc);
        // The limit and the signal handler belong to the whole process. They are put back before
        // the close, the cleanup and the checks, so later tests and any log being written are not
        // held to the tiny limit.
        if (c.file_size_limit) {
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::sigaction(SIGXFSZ, &previous, nullptr);
        }
        sqlite3_close(db);
        // Removes the database together with anything SQLite left beside it, such as a journal. It
        // comes before the checks, so a wrong code does not leave the directory behind.
        std::filesystem::remove_all(directory);
        EXPECT_EQ(error.primary_code(), c.primary) << error.to_string();
        // The two cases differ here in more than the number: EFBIG points to the file system,
        // while zero tells a caller that a full database was SQLite's own decision.
        EXPECT_EQ(error.system_errno, c.system_errno) << error.to_string();
    }
}

// Checks that a wrapped error comes back out unchanged through the accessor of its type, and that
// having a cause is tied to exactly five kinds.
TEST(StoreErrorCause, OnlyWrappingKindsExposeTheirWrappedErrorWhole) {
    const JsonError json{"bad", 2, 3};
    EXPECT_EQ(*E::json(json).json_error(), json);
    // Three levels deep: a store error inside an SQL error inside a store error. Equality after
    // the round trip shows that wrapping does not flatten the inner error to text.
    const SqlError conversion = SqlError::conversion(4, "TEXT", E::corrupt_state("k", "r"));
    EXPECT_EQ(*E::sql(conversion).sql_error(), conversion);
    // The braces fill in the kind first and the message second, so K and m come back through those
    // two fields.
    EXPECT_EQ(E::domain({"K", "m"}).domain_error()->message, "m");
    EXPECT_EQ(E::outbox({"K", "m"}).outbox_error()->kind, "K");
    EXPECT_EQ(E::host_contract({"K", "m"}).host_contract_error()->message, "m");

    for (const auto& c : every_kind()) {
        const auto kind = c.error.kind();
        // Written out by hand, apart from the library's own rule. A new kind that wraps another
        // layer's error has to be added here, or the comparison below fails for its row.
        const bool wraps = kind == StoreErrorKind::Sql || kind == StoreErrorKind::Json ||
                           kind == StoreErrorKind::Domain || kind == StoreErrorKind::Outbox ||
                           kind == StoreErrorKind::HostContract;
        EXPECT_EQ(c.error.has_cause(), wraps) << c.diagnostic;
    }
    // Asking for a cause the error does not hold gives null, so a caller tests the pointer before
    // using it.
    EXPECT_EQ(E::corrupt_state("k", "r").sql_error(), nullptr);
}

// Each comparison builds its two sides separately, so equal results come from comparing values and
// not from sharing one object.
TEST(StoreErrorEquality, ComparesKindFieldsAndCause) {
    EXPECT_EQ(E::corrupt_state("a", "b"), E::corrupt_state("a", "b"));
    EXPECT_NE(E::corrupt_state("a", "b"), E::corrupt_state("a", "c"));
    // The same two field values under different kinds are unequal; matching fields alone are not
    // enough.
    EXPECT_NE(E::corrupt_state("a", "b"), E::snapshot_conflict("a", "b"));
    EXPECT_NE(E::database_too_new(30, 29), E::database_too_new(31, 29));
    EXPECT_NE(E::database_retired(), E::database_decryption_failed());
    EXPECT_EQ(E::sql(SqlError::conversion(1, "TEXT", E::corrupt_state("k", "r"))),
              E::sql(SqlError::conversion(1, "TEXT", E::corrupt_state("k", "r"))));
    // The only difference is the reason of the innermost error, so equality has to follow the
    // chain of causes down to its fields.
    EXPECT_NE(E::sql(SqlError::conversion(1, "TEXT", E::corrupt_state("k", "r"))),
              E::sql(SqlError::conversion(1, "TEXT", E::corrupt_state("k", "other"))));
    // The same text with different result codes, 5 and 6, must stay different, so comparing
    // messages alone would be wrong.
    EXPECT_NE(E::sql(SqlError::failure(SQLITE_BUSY, "x")), E::sql(SqlError::failure(SQLITE_LOCKED, "x")));
}

}  // namespace

// A store error can be made from the outbox's own error type as well as from a pair of texts. This
// covers the first way, where the original object stays reachable beside its text form.
TEST(StoreErrorOutbox, HoldsTheOutboxErrorWhole) {
    const auto outbox = norvalis::outbox::OutboxError::invalid_state("state is not json");
    const auto error = norvalis::store::StoreError::outbox(outbox);
    EXPECT_TRUE(error.is(norvalis::store::StoreErrorKind::Outbox));
    // Two prefixes add up: the store puts "outbox validation error: " before the outbox error's
    // own text, which already begins with "invalid durable state: ".
    EXPECT_EQ(error.message(), "outbox validation error: invalid durable state: state is not json");
    // Ends the test on null, because the next line dereferences the pointer.
    ASSERT_NE(error.outbox_cause(), nullptr);
    EXPECT_EQ(*error.outbox_cause(), outbox);
    // The text form is filled in as well, so code that reads only the kind as a string works with
    // either way of building the error.
    EXPECT_EQ(error.outbox_error()->kind, "invalid_state");
    // A wrapped text form carries no outbox error.
    EXPECT_EQ(norvalis::store::StoreError::outbox({"K", "m"}).outbox_cause(), nullptr);
}
