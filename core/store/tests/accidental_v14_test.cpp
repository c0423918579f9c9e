/*
 * Tests the repair of stores that carry an earlier form of migration 14. A pristine store must be
 * rolled back and migrated to version 29, while one with data, files beside it or a changed schema
 * must be refused with a fixed reason. The fixture builds the application folder and a repairable
 * store, and each case then spoils one thing, so that the reason can be traced to that change. The
 * repair is reached through migrate_and_verify.
 */
#include "accidental_v14.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "calendar_authority.hpp"
#include "instance.hpp"
#include "ledger_primitives.hpp"
#include "migration_fixture.hpp"
#include "private_store_test_support.hpp"

namespace {

using namespace norvalis::store;
using namespace norvalis::store::testing;
using norvalis::store::private_store::test::ScratchDir;
using norvalis::store::private_store::test::write_file;

const std::string kZeroKey = "00000000000000000000";
const std::string kZeroDigest(64, '0');

// Outside single quotes, blanks, line breaks and double quotes vanish and letters become lower
// case; inside them the text stays exactly as it was.
TEST(AccidentalV14Schema, CanonicalTextIgnoresLayoutQuotesAndCaseOutsideLiterals) {
    struct Case {
        const char* sql;
        const char* canonical;
    };
    // The edge cases are the last three. A doubled quote does not end a literal, so "Here" keeps
    // its capital and its double quotes while the X after the literal is lowered. A vertical tab
    // is not dropped as layout, and a literal that is never closed is kept to the end.
    const Case cases[] = {
        {"CREATE TABLE \"t\" (\n\ta TEXT\r\n)", "createtablet(atext)"},
        {"check(x IN ('Reserved', 'a b'))", "check(xin('Reserved','a b'))"},
        {"'it''s \"Here\"' X", "'it''s \"Here\"'x"},
        {"a\vb", "a\vb"},
        {"'open", "'open"},
    };
    for (const Case& c : cases) EXPECT_EQ(canonical_sql_text(c.sql), c.canonical) << c.sql;
}

// An application folder with the store in its "Core" directory, migrated to
// 13 and then given the earlier migration 14 with its pristine meta row.
class AccidentalV14 : public ::testing::Test {
protected:
    // Also called by fresh_folder, so it must build everything from nothing. Parents stand before
    // their children in the list, because mkdir creates one level only.
    void SetUp() override {
        root_ = dir_.path() + "/app";
        for (const char* sub :
             {"", "/Core", "/NativeCaptureScratch", "/Recordings", "/UploadOutbox", "/UploadOutbox/pending",
              "/UploadOutbox/receipts", "/UploadOutbox/stream-result-wakes", "/UploadOutbox/stream-archive-receipts"}) {
            ASSERT_EQ(::mkdir((root_ + sub).c_str(), 0700), 0) << sub;
        }
        path_ = root_ + "/Core/store.sqlite";
    }

    // Builds a store that the repair accepts, unless earlier_sql differs from the reference in
    // more than layout. The ids and the older attestation are read after the migration to 13,
    // which is what puts them there.
    Database make_store(const std::string& path, std::string_view earlier_sql = ACCIDENTAL_V14_REFERENCE_SQL) {
        Database db = open_file_database(path);
        EXPECT_TRUE(migrate_to(db.get(), path, 13).has_value());
        EXPECT_TRUE(exec(db.get(), earlier_sql));
        const std::string instance = read_store_instance_id(db.get()).value();
        const std::string lineage = *query_text(db.get(), "SELECT store_lineage_id FROM outbox_command_journal_meta");
        const std::string v9 = *query_text(db.get(), "SELECT attestation_sha256 FROM outbox_materialized_attestation");
        // The parts must agree, in order, with the columns of the row inserted below. The NULL
        // there is hashed as "none" and the 0 after it as a 20-digit key. If the two drift apart,
        // every store made here is refused for its attestation.
        const std::string attestation = domain_sha256_hex(
            "legacy-outbox-journal-authority-attestation-v1",
            {instance, lineage, kZeroKey, "none", kZeroKey, "1", "0", kZeroDigest, kZeroKey, kZeroDigest, v9});
        EXPECT_TRUE(exec(db.get(), "INSERT INTO outbox_legacy_intent_authority_meta VALUES (1, '" + instance + "', '" +
                                       lineage + "', '" + kZeroKey + "', NULL, 0, 1, 0, '" + kZeroDigest + "', '" +
                                       kZeroKey + "', '" + kZeroDigest + "', '" + v9 + "', '" + attestation +
                                       "');"
                                       "INSERT INTO core_schema_migrations VALUES (14,"
                                       " 'legacy_outbox_journal_authority_v14', '5a22b43892c69653');"));
        return db;
    }

    // Replaces the application folder with a new one, for the next case.
    void fresh_folder() {
        // The fixture defines no TearDown of its own, so this runs the empty one of the base
        // class. The folder has to be removed before SetUp, whose mkdir calls fail on existing
        // directories.
        TearDown();
        std::filesystem::remove_all(root_);
        SetUp();
    }

    std::expected<void, StoreError> repair(sqlite3* db, const std::string& path) {
        return migrate_and_verify(db, path, std::nullopt);
    }

    // Checks the reason and also that the refusal left the history alone: still 14 rows, the last
    // with the checksum of the earlier migration.
    void expect_refused(sqlite3* db, const std::string& path, const char* reason) {
        auto result = repair(db, path);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), StoreError::migration_drift(14, reason)) << result.error();
        auto history = read_history_rows(db);
        // Fatal, because back() below must not run on an empty history.
        ASSERT_EQ(history.size(), 14u);
        EXPECT_EQ(history.back().checksum, "5a22b43892c69653");
    }

    ScratchDir dir_;
    std::string root_;
    std::string path_;
};

// Version 29 in the history and in user_version shows that the repair goes on through the later
// migrations and does not stop after the rollback.
TEST_F(AccidentalV14, PristineStoreIsRolledBackAndMigrated) {
    Database db = make_store(path_);
    auto repaired = repair(db.get(), path_);
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    EXPECT_EQ(read_history_rows(db.get()), expected_history(29));
    EXPECT_EQ(query_int(db.get(), "PRAGMA user_version"), 29);
    // The earlier table has 13 columns, as the values in make_store show, so 16 proves that it was
    // replaced and not just kept under a new history row.
    EXPECT_EQ(query_int(db.get(), "SELECT COUNT(*) FROM pragma_table_info('outbox_legacy_intent_authority_meta')"), 16);
    EXPECT_EQ(
        query_int(db.get(), "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'outbox_legacy_marker_predecessors'"), 1);
    EXPECT_TRUE(norvalis::store::calendar_authority::verify_calendar_authority(db.get()).has_value());
}

// UploadOutbox itself stays and only its four subfolders go, so they may be missing. The case
// "missing scratch" in the next test shows that this does not hold for NativeCaptureScratch.
TEST_F(AccidentalV14, UploadOutboxMayAlsoBeEmpty) {
    for (const char* sub : {"pending", "receipts", "stream-result-wakes", "stream-archive-receipts"}) {
        ASSERT_EQ(::rmdir((root_ + "/UploadOutbox/" + sub).c_str()), 0);
    }
    Database db = make_store(path_);
    auto repaired = repair(db.get(), path_);
    EXPECT_TRUE(repaired.has_value()) << repaired.error();
}

// The database stays pristine in the folder cases, so the refusal can only come from what lies
// around it. All cases share one reason, whether an entry is extra, missing or of the wrong kind.
TEST_F(AccidentalV14, ArtifactsBesideTheStoreKeepItAsItIs) {
    const char* kReason = "accidental v14 has retained or unreadable artifacts";
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> change;
    };
    const std::vector<Case> cases = {
        {"a recording", [](const std::string& root) { write_file(root + "/Recordings/a.mfrm", "x"); }},
        {"scratch entry", [](const std::string& root) { ::mkdir((root + "/NativeCaptureScratch/x").c_str(), 0700); }},
        {"missing scratch", [](const std::string& root) { ::rmdir((root + "/NativeCaptureScratch").c_str()); }},
        {"link in place of the outbox",
         [](const std::string& root) {
             // The link leads to an empty directory, and an empty outbox is accepted by the test
             // above. What is refused here is therefore the link itself.
             std::filesystem::remove_all(root + "/UploadOutbox");
             ::mkdir((root + "/elsewhere").c_str(), 0700);
             ::symlink((root + "/elsewhere").c_str(), (root + "/UploadOutbox").c_str());
         }},
        {"stray outbox entry", [](const std::string& root) { ::mkdir((root + "/UploadOutbox/stray").c_str(), 0700); }},
        {"pending upload",
         [](const std::string& root) { write_file(root + "/UploadOutbox/pending/intent.json", "{}"); }},
        {"outbox subfolder is a file",
         [](const std::string& root) {
             ::rmdir((root + "/UploadOutbox/receipts").c_str());
             // The file is empty, so its type alone has to cause the refusal.
             write_file(root + "/UploadOutbox/receipts", "");
         }},
        {"recordings is a file",
         [](const std::string& root) {
             ::rmdir((root + "/Recordings").c_str());
             write_file(root + "/Recordings", "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new folder, since the change made by the one before would
        // otherwise be refused again. The previous database is closed by then, as it lives only
        // for one pass of the loop.
        fresh_folder();
        Database db = make_store(path_);
        // Made after the store is built, so that the store is complete and only the folder differs
        // from the accepted one.
        c.change(root_);
        expect_refused(db.get(), path_, kReason);
    }
    {
        SCOPED_TRACE("store outside a Core directory");
        // This directory lies beside the application folder, so it has neither the name Core nor
        // the expected folders next to it.
        const std::string other = dir_.path() + "/Other";
        ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
        Database db = make_store(other + "/store.sqlite");
        expect_refused(db.get(), other + "/store.sqlite", kReason);
    }
    {
        SCOPED_TRACE("in-memory store");
        // There is no folder to inspect, which is treated like an unreadable one. The authority
        // meta row is not inserted here, yet the expected reason is still the one about artifacts.
        Database db = open_memory_database();
        ASSERT_TRUE(migrate_to(db.get(), ":memory:", 13).has_value());
        ASSERT_TRUE(exec(db.get(), ACCIDENTAL_V14_REFERENCE_SQL));
        ASSERT_TRUE(exec(db.get(),
                         "INSERT INTO core_schema_migrations VALUES (14,"
                         " 'legacy_outbox_journal_authority_v14', '5a22b43892c69653');"));
        expect_refused(db.get(), ":memory:", kReason);
    }
}

// Here the folder stays as the repair wants it and one SQL change spoils the database. The reasons
// fall into four groups: a later version applied, durable state, a changed authority schema and a
// wrong attestation.
TEST_F(AccidentalV14, TheStoreMustBeEmptyAndUntouched) {
    struct Case {
        const char* name;
        std::string change;
        const char* reason;
    };
    // As long as a SHA-256 in hex, but not computed from any data, so it cannot match a real
    // attestation.
    const std::string digest(64, 'a');
    // STORE_MIGRATIONS counts from zero, so index 14 is version 15, and its row carries the right
    // checksum: being later is its only flaw. In the last case just the instance id is replaced,
    // and the attestation, computed over the old id, no longer fits.
    const std::vector<Case> cases = {
        {"later version recorded",
         "INSERT INTO core_schema_migrations VALUES (15, 'calendar_action_authority_v15', '" +
             migration_checksum(STORE_MIGRATIONS[14]) + "');",
         "accidental v14 is not the latest applied migration"},
        {"one command receipt",
         "INSERT INTO outbox_command_receipts VALUES ('00000000000000000001', '00000000000000000001', 'cmd', '" +
             digest + "', '{}', '" + digest + "', '{}', '" + kZeroKey + "', '" + digest + "', '" + kZeroKey + "', '" +
             digest + "', '" + kZeroDigest + "', '" + digest + "');",
         "accidental v14 contains durable state"},
        {"a lifecycle snapshot", "INSERT INTO lifecycle_snapshots VALUES ('meeting', '{}', 1);",
         "accidental v14 contains durable state"},
        {"a table of a later version", "CREATE TABLE outbox_legacy_marker_predecessors (x TEXT);",
         "accidental v14 contains durable state"},
        {"a view", "CREATE VIEW leftovers AS SELECT 1;", "accidental v14 contains durable state"},
        {"history not complete", "UPDATE outbox_legacy_intent_authority_meta SET history_complete = 0;",
         "accidental v14 contains durable state"},
        {"journal not pristine", "UPDATE outbox_command_journal_meta SET last_sequence = '00000000000000000001';",
         "accidental v14 contains durable state"},
        {"a trigger on the authority tables",
         "CREATE TRIGGER keep BEFORE DELETE ON outbox_legacy_intent_authority_events BEGIN SELECT 1; END;",
         "accidental v14 authority schema changed"},
        {"attestation of another value",
         "UPDATE outbox_legacy_intent_authority_meta SET attestation_sha256 = '" + digest + "';",
         "accidental v14 authority attestation changed"},
        {"another store's identity",
         "UPDATE outbox_legacy_intent_authority_meta SET store_instance_id = '" + std::string(32, 'a') + "';",
         "accidental v14 authority attestation changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_folder();
        Database db = make_store(path_);
        // Fatal, because a change that failed to apply would leave a store that is rightly
        // repaired.
        ASSERT_TRUE(exec(db.get(), c.change));
        // expect_refused is not used here: it requires a history of 14 rows, and the first case
        // has 15.
        auto result = repair(db.get(), path_);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), StoreError::migration_drift(14, c.reason)) << result.error();
    }
}

// A store is accepted if its schema differs from the reference only in ways that the canonical
// text removes, and refused for any difference that survives.
TEST_F(AccidentalV14, SchemaIsComparedInCanonicalForm) {
    const std::string reference(ACCIDENTAL_V14_REFERENCE_SQL);
    // Changes the first match only. If `from` is not in the reference, the check reports it and
    // replace() then throws, so a case cannot pass by testing the unchanged text.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = reference;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        return text;
    };
    {
        SCOPED_TRACE("layout, quotes and keyword case");
        // Both spellings reduce to "createtableoutbox_legacy_intent_authority_meta(", so this
        // store counts as unchanged and is repaired.
        const std::string variant = replaced("CREATE TABLE outbox_legacy_intent_authority_meta (",
                                             "create   table \"outbox_legacy_intent_authority_meta\"\n(");
        Database db = make_store(path_, variant);
        auto repaired = repair(db.get(), path_);
        EXPECT_TRUE(repaired.has_value()) << repaired.error();
    }
    // Each of these survives in the canonical text: a capital within quotes, one more column, and
    // "asc" in place of "desc".
    for (const auto& [name, from, to] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"capital inside a literal", "('reserved',", "('Reserved',"},
             {"an extra column", "    event_sha256 TEXT NOT NULL UNIQUE CHECK(length(event_sha256) = 64),\n",
              "    event_sha256 TEXT NOT NULL UNIQUE CHECK(length(event_sha256) = 64),\n    note TEXT,\n"},
             {"ascending index", "sequence DESC)", "sequence ASC)"}}) {
        SCOPED_TRACE(name);
        fresh_folder();
        Database db = make_store(path_, replaced(from, to));
        // The history check in here also shows that the altered schema was not partly rolled back
        // to version 13 before the refusal.
        expect_refused(db.get(), path_, "accidental v14 authority schema changed");
    }
}

}  // namespace
