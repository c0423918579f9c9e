/*
 * Tests the migration runner that brings a store from an empty or older history to version 29 and
 * then verifies its ledgers. Most tests build a database with migrate_to or a whole
 * migrate_and_verify, change rows or settings by hand, run migrate_and_verify and compare the
 * error, the history rows and user_version. expect_pristine_store_at_29 is the common yardstick: a
 * new store and an upgraded one must both satisfy it. Several tests set user_version to a wrong
 * number beforehand, so that a run which fails but leaves a write behind becomes visible. Refused
 * runs are expected to leave the history as it was.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calendar_authority.hpp"
#include "instance.hpp"
#include "journal_fixture.hpp"
#include "ledger_primitives.hpp"
#include "migration_fixture.hpp"
#include "private_store_test_support.hpp"

namespace {

using namespace norvalis::store;
using namespace norvalis::store::testing;
using norvalis::store::private_store::test::ScratchDir;

// Twenty digits, the padded width of the sequence texts in these tests, such as
// '00000000000000000005' for 5. With a fixed width, text order and MIN agree with numeric order.
const std::string kZeroKeyText = "00000000000000000000";
// Sixty-four digits, the length of a SHA-256 digest in hex.
const std::string kZeroDigestText(64, '0');

void expect_corrupt(const std::expected<void, StoreError>& result, const std::string& kind, const std::string& reason) {
    // This has to come first, since reading error() from a result that holds a value is undefined.
    // A failing ASSERT leaves this helper only; the calling test goes on.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), StoreError::corrupt_state(kind, reason)) << result.error();
}

// What every store at version 29 holds when it never had legacy data: the
// sealed, attested and empty ledgers, each bound to the store's identity.
void expect_pristine_store_at_29(sqlite3* db) {
    EXPECT_EQ(read_history_rows(db), expected_history(29));
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 29);

    // The identity belongs to the one store under test, so the expected digests cannot be
    // constants. They are rebuilt from it step by step: instance gives lineage, and both go into
    // the attestations below.
    auto instance = read_store_instance_id(db);
    ASSERT_TRUE(instance.has_value()) << instance.error();
    const std::string lineage = domain_sha256_hex("store-lineage-instance-v1", {*instance});
    EXPECT_EQ(query_int(db, "SELECT sealed FROM outbox_command_journal_meta"), 1);
    EXPECT_EQ(query_text(db, "SELECT store_lineage_id FROM outbox_command_journal_meta"), lineage);
    EXPECT_EQ(query_int(db, "SELECT materialized_present FROM outbox_command_journal_meta"), 0);

    // The attestation covers every journal fact in column order: sealed
    // journal at epoch 1, nothing else set.
    const std::string v9 = domain_sha256_hex("outbox-materialized-attestation-v1", {*instance,
                                                                                    "1",
                                                                                    "1",
                                                                                    lineage,
                                                                                    "00000000000000000001",
                                                                                    kZeroKeyText,
                                                                                    kZeroKeyText,
                                                                                    kZeroKeyText,
                                                                                    "0",
                                                                                    kZeroKeyText,
                                                                                    kZeroKeyText,
                                                                                    kZeroKeyText,
                                                                                    kZeroKeyText,
                                                                                    kZeroKeyText,
                                                                                    kZeroKeyText,
                                                                                    kZeroKeyText,
                                                                                    kZeroDigestText,
                                                                                    kZeroDigestText,
                                                                                    "0",
                                                                                    kZeroKeyText,
                                                                                    kZeroDigestText});
    // The recomputed value must match the stored one exactly. It is used again below, because
    // later ledgers store this digest or hash it into their own.
    EXPECT_EQ(query_text(db, "SELECT attestation_sha256 FROM outbox_materialized_attestation"), v9);
    EXPECT_EQ(query_text(db, "SELECT journal_head_sha256 FROM outbox_materialized_attestation"), kZeroDigestText);

    EXPECT_EQ(query_int(db, "SELECT receipt_count FROM outbox_receipt_projection_meta"), 0);
    EXPECT_EQ(query_text(db, "SELECT v9_attestation_sha256 FROM outbox_receipt_projection_meta"), v9);
    // The order of the inputs is part of the digest: instance and lineage first, then four zero
    // keys and the zero digest. Swapping two different inputs would give another value.
    const std::string state = domain_sha256_hex(
        "outbox-receipt-projection-state-v1",
        {*instance, lineage, kZeroKeyText, kZeroKeyText, kZeroKeyText, kZeroKeyText, kZeroDigestText});
    EXPECT_EQ(query_text(db, "SELECT projection_state_sha256 FROM outbox_receipt_projection_meta"), state);

    EXPECT_EQ(query_int(db, "SELECT history_complete FROM outbox_legacy_intent_authority_meta"), 1);
    EXPECT_EQ(query_int(db, "SELECT event_count FROM outbox_legacy_intent_authority_meta"), 0);
    // The cutoff has to be NULL and not a zero key. query_int reads the result of IS NULL as 1,
    // whereas reading the column itself would turn NULL into 0.
    EXPECT_EQ(query_int(db, "SELECT cutoff_sequence IS NULL FROM outbox_legacy_intent_authority_meta"), 1);
    // The last input is the attestation digest from above, so this row is tied to that one: a
    // store with a different attestation needs a different value here too.
    const std::string authority =
        domain_sha256_hex("legacy-outbox-journal-authority-attestation-v1",
                          {*instance, lineage, kZeroKeyText, "none", kZeroKeyText, "1", "0", kZeroDigestText,
                           kZeroKeyText, kZeroKeyText, kZeroDigestText, kZeroKeyText, kZeroDigestText, v9});
    EXPECT_EQ(query_text(db, "SELECT attestation_sha256 FROM outbox_legacy_intent_authority_meta"), authority);

    // The same text is expected in the stored column and as the last input of the row's
    // attestation, so the two checks below hold together or fail together.
    const std::string empty_set = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(query_text(db, "SELECT protected_intent_ids_sha256 FROM outbox_rotation_request_authority"), empty_set);
    EXPECT_EQ(query_text(db, "SELECT attestation_sha256 FROM outbox_rotation_request_authority"),
              domain_sha256_hex("outbox-rotation-request-authority-v1", {*instance, lineage, kZeroKeyText, kZeroKeyText,
                                                                         kZeroKeyText, kZeroKeyText, "0", empty_set}));

    EXPECT_EQ(query_text(db, "SELECT store_lineage_id FROM calendar_action_authority_meta"), lineage);
    EXPECT_EQ(query_text(db, "SELECT v9_attestation_sha256 FROM calendar_action_authority_meta"), v9);
    // For this ledger only the two binding columns are compared by hand. Its own verifier is
    // called for the rest.
    EXPECT_TRUE(norvalis::store::calendar_authority::verify_calendar_authority(db).has_value());

    for (const char* table :
         {"outbox_command_receipts", "outbox_receipt_projections", "outbox_legacy_intent_authority_events",
          "outbox_legacy_marker_predecessors", "active_capture_lease_provenance", "calendar_action_authorities"}) {
        // A table name cannot be bound as a parameter, so it is joined into the text from the
        // fixed list. query_int gives -1 when the statement cannot be prepared, so a missing table
        // fails here as well and does not pass as empty.
        EXPECT_EQ(query_int(db, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
}

TEST(MigrationRunner, NewDatabasesReachTheCurrentVersionSealedAttestedAndEmpty) {
    {
        SCOPED_TRACE("in memory");
        Database db = open_memory_database();
        ASSERT_TRUE(migrate_and_verify(db.get(), ":memory:", std::nullopt).has_value());
        expect_pristine_store_at_29(db.get());
        // No source instance was passed to the run, so the column must stay NULL.
        EXPECT_EQ(query_int(db.get(), "SELECT source_instance IS NULL FROM core_sqlcipher_policy"), 1);
    }
    {
        SCOPED_TRACE("file");
        ScratchDir dir;
        const std::string path = dir.file("store.sqlite");
        Database db = open_file_database(path);
        // WAL needs a real file, since an in-memory database cannot use it. The file case
        // therefore also covers a run in that journal mode.
        ASSERT_TRUE(exec(db.get(), "PRAGMA journal_mode = WAL;"));
        auto migrated = migrate_and_verify(db.get(), path, std::nullopt);
        ASSERT_TRUE(migrated.has_value()) << migrated.error();
        expect_pristine_store_at_29(db.get());
    }
}

TEST(MigrationRunner, StoreAtCurrentVersionOnlyValidatesResetsAndVerifies) {
    Database db = open_memory_database();
    ASSERT_TRUE(migrate_and_verify(db.get(), ":memory:", std::nullopt).has_value());
    const auto history = read_history_rows(db.get());
    const auto instance = read_store_instance_id(db.get());
    ASSERT_TRUE(instance.has_value());

    // The history still says 29 while user_version now says 7. The run must go by the history, add
    // no rows to it and write 29 back.
    ASSERT_TRUE(exec(db.get(), "PRAGMA user_version = 7;"));
    // The source instance is recorded even when there is nothing to migrate, as the check on the
    // policy row below shows.
    const std::string source(32, 'a');
    auto again = migrate_and_verify(db.get(), ":memory:", source);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(read_history_rows(db.get()), history);
    EXPECT_EQ(query_int(db.get(), "PRAGMA user_version"), 29);
    EXPECT_EQ(query_text(db.get(), "SELECT source_instance FROM core_sqlcipher_policy"), source);
    EXPECT_EQ(read_store_instance_id(db.get()), instance);

    // The closing verification still runs: a damaged ledger fails the open
    // and the open's own writes do not survive.
    ASSERT_TRUE(exec(db.get(), "PRAGMA user_version = 7; UPDATE calendar_action_authority_meta SET alias_count = 1;"));
    // The run is given a new source of 'b's and finds user_version at 7. If its transaction were
    // kept despite the error, the checks below would read 29 and the new source.
    expect_corrupt(migrate_and_verify(db.get(), ":memory:", std::string(32, 'b')), "calendar action authority",
                   "meta attestation mismatched");
    EXPECT_EQ(query_int(db.get(), "PRAGMA user_version"), 7);
    EXPECT_EQ(query_text(db.get(), "SELECT source_instance FROM core_sqlcipher_policy"), source);
    // Autocommit is 1 when no transaction is open, so the failed run has ended its own and the
    // connection can be used again.
    EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);
}

// The cases fix which complaint wins when a history has several faults. A changed name comes
// before a changed checksum (row 8), a changed row before a gap (row 3 against missing row 2), and
// a gap before a version that is too new (31 without 30).
TEST(MigrationRunner, HistoryIsValidatedInItsPrecedence) {
    struct Case {
        const char* name;
        const char* change;
        // The type is that of the runner's result, but each case stores an error in it, and the
        // test reads nothing else from it.
        std::expected<void, StoreError> expected;
    };
    // A gap is reported under the first missing version. Deleting everything from 14 up except 15
    // leaves 1 to 13 and 15, so the error names 14; adding 31 after 29 makes it name 30.
    const std::vector<Case> cases = {
        {"one version too new", "INSERT INTO core_schema_migrations VALUES (30, 'later_v30', 'x');",
         std::unexpected(StoreError::database_too_new(30, 29))},
        {"generation fence",
         "INSERT INTO core_schema_migrations VALUES (30, 'storage_generation_reset_fence_v1', 'x');",
         std::unexpected(StoreError::database_too_new(30, 29))},
        {"gap at 14", "DELETE FROM core_schema_migrations WHERE version >= 14 AND version <> 15;",
         std::unexpected(StoreError::migration_drift(14, "migration history has a gap"))},
        {"gap wins over too new", "INSERT INTO core_schema_migrations VALUES (31, 'later_v31', 'x');",
         std::unexpected(StoreError::migration_drift(30, "migration history has a gap"))},
        {"changed checksum", "UPDATE core_schema_migrations SET checksum = '0000000000000000' WHERE version = 5;",
         std::unexpected(StoreError::migration_drift(5, "migration checksum changed"))},
        {"changed name and checksum",
         "UPDATE core_schema_migrations SET name = 'renamed', checksum = 'x' WHERE version = 8;",
         std::unexpected(StoreError::migration_drift(8, "migration name changed"))},
        {"v14 with an unknown old checksum",
         "UPDATE core_schema_migrations SET checksum = '5a22b43892c69654' WHERE version = 14;",
         std::unexpected(StoreError::migration_drift(14, "migration checksum changed"))},
        {"first bad row decides over a later gap",
         "UPDATE core_schema_migrations SET name = 'renamed' WHERE version = 3;"
         "DELETE FROM core_schema_migrations WHERE version = 2;",
         std::unexpected(StoreError::migration_drift(3, "migration name changed"))},
        {"checksum change wins over too new",
         "UPDATE core_schema_migrations SET checksum = 'x' WHERE version = 29;"
         "INSERT INTO core_schema_migrations VALUES (30, 'later_v30', 'x');",
         std::unexpected(StoreError::migration_drift(29, "migration checksum changed"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db = open_memory_database();
        ASSERT_TRUE(migrate_and_verify(db.get(), ":memory:", std::nullopt).has_value());
        ASSERT_TRUE(exec(db.get(), c.change));
        // The snapshot is taken after the change, so it holds the faulty rows. The runner must
        // report them and neither repair nor remove them.
        const auto before = read_history_rows(db.get());
        // The value 3 is a marker: a run that reset user_version before validating the history,
        // and kept the write, would leave 29.
        ASSERT_TRUE(exec(db.get(), "PRAGMA user_version = 3;"));
        auto result = migrate_and_verify(db.get(), ":memory:", std::nullopt);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.expected.error()) << result.error();
        EXPECT_EQ(read_history_rows(db.get()), before);
        EXPECT_EQ(query_int(db.get(), "PRAGMA user_version"), 3);
    }
}

TEST(MigrationRunner, StoresLastMigratedAtEarlierVersionsUpgrade) {
    // The starting points reach from a store with one migration to one that lacks only the last.
    // For 28 a single step runs, for 1 there are 28.
    for (std::int64_t version : {1, 2, 3, 5, 6, 10, 13, 14, 18, 28}) {
        SCOPED_TRACE("version " + std::to_string(version));
        ScratchDir dir;
        const std::string path = dir.file("store.sqlite");
        Database db = open_file_database(path);
        auto made = migrate_to(db.get(), path, version);
        ASSERT_TRUE(made.has_value()) << made.error();
        // Confirms the starting point before the upgrade, so that a later failure cannot come from
        // a store that was already further along.
        EXPECT_EQ(read_history_rows(db.get()), expected_history(version));
        auto upgraded = migrate_and_verify(db.get(), path, std::nullopt);
        ASSERT_TRUE(upgraded.has_value()) << upgraded.error();
        // The yardstick is the one used for new databases: an upgraded store may not differ from a
        // new one in what it checks.
        expect_pristine_store_at_29(db.get());
        // Whatever the path, the three unique indexes end up in place once.
        EXPECT_EQ(query_int(db.get(),
                            "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name IN ("
                            "'atomic_start_target_unique', 'atomic_start_intent_unique',"
                            " 'atomic_stop_start_request_unique')"),
                  3);
    }
}

TEST(MigrationRunner, OldStoresGetTheUniqueIndexesBeforeAnyRowCanCollide) {
    // The two placeholders are the first and the eighth column. Both rows agree in the other
    // columns, and those shared values are what collides once the unique indexes are created.
    const char* kStart =
        "INSERT INTO atomic_start_commits VALUES ('%s', 'h', '{}', 'meeting', 'session', '00000000000000000001',"
        " 'command', '%s', 'now');";
    for (std::int64_t version : {2, 5}) {
        SCOPED_TRACE("version " + std::to_string(version));
        Database db = open_memory_database();
        ASSERT_TRUE(migrate_to(db.get(), ":memory:", version).has_value());
        // A filled statement has about 195 characters, so 256 bytes hold it with its terminator.
        // snprintf would cut a longer one short, and the SQL would no longer parse.
        char first[256];
        char second[256];
        std::snprintf(first, sizeof first, kStart, "start-a", std::string(64, 'a').c_str());
        std::snprintf(second, sizeof second, kStart, "start-b", std::string(64, 'b').c_str());
        // Both rows must go in without complaint. At these versions nothing in the table keeps
        // them apart yet, so the conflict arises during the upgrade and not here.
        ASSERT_TRUE(exec(db.get(), std::string(first) + second));
        auto result = migrate_and_verify(db.get(), ":memory:", std::nullopt);
        ASSERT_FALSE(result.has_value());
        ASSERT_TRUE(result.error().is(StoreErrorKind::Sql)) << result.error();
        // The primary code is compared because SQLite also has extended codes for the single kinds
        // of constraint.
        EXPECT_EQ(result.error().sql_error()->primary_code(), SQLITE_CONSTRAINT);
        // The whole run is one transaction, so the migrations that succeeded before the conflict
        // are not recorded either.
        EXPECT_EQ(read_history_rows(db.get()), expected_history(version));
    }
}

TEST(MigrationRunner, RecoveryKeysAreCheckedBeforeTheirIndexes) {
    const std::string intent(64, 'c');
    struct Case {
        const char* name;
        std::string start_request_id;
        std::string proof_intent;
        const char* reason;
    };
    // Each case spoils one key and keeps the other valid, so the reason can be traced to that key.
    // Wrong lengths share one message; for keys of an accepted length, the Start id and the proof
    // intent have messages of their own.
    const std::vector<Case> cases = {
        {"Start id too long", std::string(193, 's'), intent, "indexed legacy authority contains an invalid key length"},
        {"proof intent too short", "start-1", std::string(63, 'c'),
         "indexed legacy authority contains an invalid key length"},
        {"Start id looks like a path", "start/1", intent, "indexed legacy recovery Start identity is not canonical"},
        {"proof intent in capitals", "start-1", std::string(64, 'C'),
         "indexed legacy recovery proof intent is not canonical"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db = open_memory_database();
        // Version 12 is the last state before the step that refuses these rows, as the history
        // check at the end of the loop shows.
        ASSERT_TRUE(migrate_to(db.get(), ":memory:", 12).has_value());
        // The rows stand alone: their referenced commits do not matter here.
        ASSERT_TRUE(exec(db.get(), "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;"));
        // Only the Start id and the proof intent vary. Both rows use 'recovery-1', which links the
        // proof to its recovery.
        const std::string insert =
            "INSERT INTO abandoned_bound_audio_recoveries VALUES ('recovery-1', 'h', '{}', 'fence', '" +
            c.start_request_id +
            "', 'binding-1', 'stop-1', 'no_captured_artifact', 'pre_stop', 'discarded', '0123456789abcdef', 2);"
            "INSERT INTO abandoned_bound_audio_recovery_scope_proofs VALUES ('recovery-1', '" +
            c.proof_intent + "', 'unscoped', NULL, '" + std::string(64, 'd') + "');";
        ASSERT_TRUE(exec(db.get(), insert));
        // Enforcement is switched back on so that the migration runs under normal settings. SQLite
        // does not check existing rows again at that point, so the bad keys stay in place for the
        // runner to find.
        ASSERT_TRUE(exec(db.get(), "PRAGMA foreign_keys = ON; PRAGMA ignore_check_constraints = OFF;"));
        expect_corrupt(migrate_and_verify(db.get(), ":memory:", std::nullopt), "bound-audio recovery status migration",
                       c.reason);
        EXPECT_EQ(read_history_rows(db.get()), expected_history(12));
    }
    {
        SCOPED_TRACE("canonical keys upgrade");
        Database db = open_memory_database();
        ASSERT_TRUE(migrate_to(db.get(), ":memory:", 12).has_value());
        // Unlike in the loop above, the CHECK constraints stay active here: canonical keys satisfy
        // them, and only the references to absent commits need to be let through.
        ASSERT_TRUE(exec(db.get(), "PRAGMA foreign_keys = OFF;"));
        ASSERT_TRUE(exec(db.get(),
                         "INSERT INTO abandoned_bound_audio_recoveries VALUES ('recovery-1', 'h', '{}', 'fence',"
                         " 'start-1', 'binding-1', 'stop-1', 'no_captured_artifact', 'pre_stop', 'discarded',"
                         " '0123456789abcdef', 2);"
                         "INSERT INTO abandoned_bound_audio_recovery_scope_proofs VALUES ('recovery-1', '" +
                             intent + "', 'unscoped', NULL, '" + std::string(64, 'd') + "');"));
        ASSERT_TRUE(exec(db.get(), "PRAGMA foreign_keys = ON;"));
        auto upgraded = migrate_and_verify(db.get(), ":memory:", std::nullopt);
        ASSERT_TRUE(upgraded.has_value()) << upgraded.error();
        EXPECT_EQ(query_int(db.get(), "PRAGMA user_version"), 29);
    }
}

TEST(MigrationRunner, TheClosingVerificationsRunOnAStoreAlreadyAtTheCurrentVersion) {
    struct Case {
        std::string name;
        std::string damage;
        std::string kind;
        std::string reason;
    };
    // Each case damages a single metadata value and names the ledger whose verification must
    // notice it. The moved lineage sits in the journal table but is reported by the attestation
    // that binds it.
    const Case cases[] = {
        {"journal lineage moved",
         "UPDATE outbox_command_journal_meta SET store_lineage_id = '" + std::string(64, '1') + "';",
         "outbox materialized attestation", "attestation does not bind lineage, materialization, and journal head"},
        {"authority event count", "UPDATE outbox_legacy_intent_authority_meta SET event_count = 1;",
         "legacy outbox journal authority", "v14 metadata is internally inconsistent"},
        {"calendar authority count", "UPDATE calendar_action_authority_meta SET authority_count = 1;",
         "calendar action authority", "meta attestation mismatched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db = open_memory_database();
        ASSERT_TRUE(migrate_and_verify(db.get(), ":memory:", std::nullopt).has_value());
        // With CHECK constraints ignored, the damage gets into the table even where a constraint
        // would refuse it. The history is already complete, so no migration step can be the one
        // that reports it.
        ASSERT_TRUE(exec(db.get(), "PRAGMA ignore_check_constraints = ON;" + c.damage));
        expect_corrupt(migrate_and_verify(db.get(), ":memory:", std::nullopt), c.kind, c.reason);
    }
}

// A journal at version 13 whose retained receipts are 2 to 5 of 5. While the
// legacy protocol is active the journal rules allow no compaction, so the
// journal check refuses it before the version 14 step weighs its history,
// and the store stays at 13. Retired, it seeds an incomplete history.
TEST(MigrationRunner, AJournalWithoutItsFirstReceiptsSeedsOnlyWhenRetired) {
    // `lay_out` is called after five reserve commands have been run on the builder, and it decides
    // how that journal ends up in the database.
    struct Case {
        std::string name;
        std::function<void(sqlite3*, JournalBuilder&)> lay_out;
        std::optional<std::string> reason;  // "outbox command journal"; none: upgrades
    };
    const auto rotated = [](std::optional<std::uint64_t> retired_at) {
        // `retired_at` is captured by value because the returned function is called long after the
        // parameter of the outer one is gone.
        return [retired_at](sqlite3*, JournalBuilder& journal) {
            JournalBuilder::Layout layout;
            layout.compacted = 1;
            layout.retired_at = retired_at;
            ASSERT_EQ(journal.write(layout), (std::expected<void, std::string>{}));
        };
    };
    const std::vector<Case> cases = {
        {"active, receipt 1 compacted", rotated(std::nullopt), "journal metadata is internally inconsistent"},
        {"active, receipt 1 deleted",
         [](sqlite3* db, JournalBuilder& journal) {
             ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));
             // The journal is written whole first, so its metadata still counts five receipts when
             // the row is removed. That is why the reason is a count mismatch here and not the
             // inconsistent metadata of the compacted case.
             ASSERT_TRUE(exec(db, "DELETE FROM outbox_command_receipts WHERE sequence = '00000000000000000001'"));
         },
         "retained row count disagrees with journal metadata"},
        {"retired at the head", rotated(5), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db = open_memory_database();
        ASSERT_TRUE(migrate_to(db.get(), ":memory:", 13).has_value());
        JournalBuilder journal(db.get());
        for (int i = 1; i <= 5; ++i) {
            journal.run("reserve-" + std::to_string(i), journal_values::reserve(journal_values::slot(i)));
        }
        c.lay_out(db.get(), journal);
        auto upgraded = migrate_and_verify(db.get(), ":memory:", std::nullopt);
        if (c.reason) {
            // The error comes from the journal check and not from the version 14 authority, and
            // the history staying at 13 shows that no part of the run was kept.
            expect_corrupt(upgraded, "outbox command journal", *c.reason);
            EXPECT_EQ(read_history_rows(db.get()), expected_history(13));
            continue;
        }
        ASSERT_TRUE(upgraded.has_value()) << upgraded.error();
        EXPECT_EQ(read_history_rows(db.get()), expected_history(29));
        EXPECT_EQ(query_int(db.get(), "SELECT history_complete FROM outbox_legacy_intent_authority_meta"), 0);
        // Of the five receipts one was compacted, so 5 - 1 = 4 events are seeded. They run from
        // sequence 2 to the cutoff at 5, and the missing first one makes the history incomplete.
        EXPECT_EQ(query_int(db.get(), "SELECT event_count FROM outbox_legacy_intent_authority_meta"), 4);
        EXPECT_EQ(query_text(db.get(), "SELECT cutoff_sequence FROM outbox_legacy_intent_authority_meta"),
                  "00000000000000000005");
        EXPECT_EQ(query_text(db.get(), "SELECT MIN(sequence) FROM outbox_legacy_intent_authority_events"),
                  "00000000000000000002");
    }
}

// Refuses the n-th INSERT into the migration history that is prepared.
struct RefusedHistoryRow {
    // Counts down to the row to refuse: with 3, two inserts pass and the third is denied.
    std::int64_t remaining;
};

int refuse_history_row(void* context, int action, const char* table, const char*, const char*, const char*) {
    auto* refusal = static_cast<RefusedHistoryRow*>(context);
    // SQLite passes the table name in the first text argument for an insert. The null check has to
    // come before the string_view, which may not be built from a null pointer.
    if (action != SQLITE_INSERT || table == nullptr || std::string_view(table) != "core_schema_migrations") {
        return SQLITE_OK;
    }
    // The count drops before it is compared, so a start value of 1 denies the first insert.
    // SQLITE_DENY makes the preparation of the statement fail, which the runner sees as an SQL
    // error.
    return --refusal->remaining == 0 ? SQLITE_DENY : SQLITE_OK;
}

TEST(MigrationRunner, AFailedMigrationLeavesTheFileAsItWas) {
    ScratchDir dir;
    const std::string path = dir.file("store.sqlite");
    Database db = open_file_database(path);
    ASSERT_TRUE(migrate_to(db.get(), path, 18).has_value());
    // The comparison covers the main database file alone. That is meaningful because this
    // connection stays in rollback-journal mode; under WAL, new pages would first go to a separate
    // file.
    const std::string before = read_file_bytes(path);
    ASSERT_FALSE(before.empty());

    // The loop moves the failure through each remaining migration on the same connection, so every
    // round also depends on the one before having left nothing behind.
    for (std::int64_t version = 19; version <= 29; ++version) {
        SCOPED_TRACE("failure at " + std::to_string(version));
        // The history row of `version` is the (version - 18)th row this run
        // writes: refusing it fails the run after that migration's SQL and
        // data step, just before it would be recorded.
        RefusedHistoryRow refusal{version - 18};
        sqlite3_set_authorizer(db.get(), refuse_history_row, &refusal);
        auto result = migrate_and_verify(db.get(), path, std::string(32, 'e'));
        // The callback holds a pointer to the loop's local `refusal`, so it is removed before that
        // goes out of scope and before the ASSERTs that could leave the test.
        sqlite3_set_authorizer(db.get(), nullptr, nullptr);
        // Zero shows that the intended row was reached and refused, and that the run prepared no
        // further history insert after it.
        EXPECT_EQ(refusal.remaining, 0);
        ASSERT_FALSE(result.has_value());
        ASSERT_TRUE(result.error().is(StoreErrorKind::Sql));
        EXPECT_EQ(read_file_bytes(path), before);
        EXPECT_EQ(read_history_rows(db.get()), expected_history(18));
        EXPECT_EQ(query_int(db.get(), "PRAGMA user_version"), 18);
        // Schema changes must be undone along with the rows: no table of this name may be left in
        // a store that is back at 18.
        EXPECT_EQ(query_int(db.get(), "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'recording_scope_authority'"),
                  0);
    }
    // With nothing refused, the same connection and file complete the upgrade. The changed bytes
    // below also show that the earlier comparisons could have detected a write.
    auto upgraded = migrate_and_verify(db.get(), path, std::string(32, 'e'));
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error();
    EXPECT_NE(read_file_bytes(path), before);
    EXPECT_EQ(query_text(db.get(), "SELECT source_instance FROM core_sqlcipher_policy"), std::string(32, 'e'));
}

TEST(MigrationRunner, BusyDatabaseFailsBeforeReadingAnything) {
    ScratchDir dir;
    const std::string path = dir.file("store.sqlite");
    Database db = open_file_database(path);
    Database other = open_file_database(path);
    // BEGIN IMMEDIATE takes the write lock at once, while others may still read. The run below
    // must therefore fail on asking for the write lock itself and not at some later write.
    ASSERT_TRUE(exec(other.get(), "BEGIN IMMEDIATE; CREATE TABLE held (x);"));
    auto result = migrate_and_verify(db.get(), path, std::nullopt);
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is(StoreErrorKind::Sql));
    EXPECT_TRUE(result.error().sql_error()->is_busy_or_locked());
    ASSERT_TRUE(exec(other.get(), "ROLLBACK;"));
    // Once the lock is released, the connection that was refused can migrate the store, so the
    // busy error left no transaction open on it.
    EXPECT_TRUE(migrate_and_verify(db.get(), path, std::nullopt).has_value());
}

// Each refused record differs from an accepted one in one field: the letter case of the checksum,
// the version, or the name. Comparing loosely in one of them would let a foreign record through.
TEST(MigrationRunner, HistoricalRecordsAreRecognisedExactly) {
    EXPECT_TRUE(matches_v14_migration_record(14, "legacy_outbox_journal_authority_v14", "5a22b43892c69653"));
    EXPECT_FALSE(matches_v14_migration_record(14, "legacy_outbox_journal_authority_v14", "5A22B43892C69653"));
    EXPECT_FALSE(matches_v14_migration_record(15, "legacy_outbox_journal_authority_v14", "5a22b43892c69653"));
    EXPECT_TRUE(matches_v15_migration_record(15, "calendar_action_authority_v15", "01c89e9c37a1bd95"));
    EXPECT_FALSE(matches_v15_migration_record(15, "calendar_action_authority_v16", "01c89e9c37a1bd95"));
}

}  // namespace
