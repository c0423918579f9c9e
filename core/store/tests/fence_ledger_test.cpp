// The storage generation fence: what the open's fence mode writes, what the
// ordinary open then says, and which databases the fence check refuses.

#include "fence_ledger.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ledger_primitives.hpp"
#include "schema.hpp"
#include "store_open_fixture.hpp"

namespace norvalis::store::open_test {
namespace {

using private_store::test::ScratchDir;

// Sixteen bytes written as 32 lower-case hex digits. Case matters: a test below puts upper-case
// digits in a fence and expects it to be refused.
constexpr std::string_view kNonce = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kOtherNonce = "f0e0d0c0b0a090807060504030201000";

// Opens the path in fence mode. The default check accepts, so a test passes its own only to count
// the calls or to refuse. Creation is allowed, so the file need not exist yet.
std::expected<CoreStore, StoreError> open_fenced(
    const std::string& path, std::string_view nonce,
    std::function<std::expected<void, StoreError>()> check = [] { return std::expected<void, StoreError>{}; }) {
    OpenRequest request;
    request.database_path = path;
    request.create_allowed = true;
    request.fence = FenceRequest{std::string(nonce), std::move(check)};
    return open_private_store(std::move(request));
}

struct HistoryRow {
    std::int64_t version;
    std::string name;
    std::string checksum;
    friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// Reads the migration ledger in version order, so that two histories can be compared row by row.
// Each text is copied into a string at once, because SQLite's column pointers stop being valid at
// the next step or at finalize.
std::vector<HistoryRow> history_of(sqlite3* db) {
    std::vector<HistoryRow> rows;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT version,name,checksum FROM core_schema_migrations ORDER BY version", -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.push_back({sqlite3_column_int64(stmt, 0), reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2))});
    }
    sqlite3_finalize(stmt);
    return rows;
}

// A fence keeps the complete migration history of this build and adds one marker row. The
// expectation is computed from the migration list, so a new migration changes it without an edit
// here.
std::vector<HistoryRow> expected_fence_history() {
    std::vector<HistoryRow> rows;
    for (const SchemaMigration& m : STORE_MIGRATIONS) {
        rows.push_back({m.version, std::string(m.name), fnv1a64_hex(m.sql)});
    }
    // The marker sits one version above the newest supported one, here 29 + 1 = 30, which makes
    // the ordinary open see a database that is too new. Its checksum is a fixed phrase, not a hash
    // of SQL.
    rows.push_back({SUPPORTED_SCHEMA_VERSION + 1, "storage_generation_reset_fence_v1",
                    "metadata-only-storage-generation-fence-v1"});
    return rows;
}

// Checks the file through a separate read-only connection, so the look itself cannot alter it. The
// table list must match exactly: a leftover table fails just as a missing one does.
void expect_fence(const std::string& path, std::string_view nonce) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(table_names(db), (std::vector<std::string>{"core_schema_migrations", "core_storage_generation_fence"}));
    EXPECT_EQ(history_of(db), expected_fence_history());
    // Joins the row count and the nonce into one value, such as 1:0001 and so on. A second row
    // would change the number in front even if the nonce still matched.
    EXPECT_EQ(scalar(db, "SELECT count(*) || ':' || nonce FROM core_storage_generation_fence"),
              "1:" + std::string(nonce));
    sqlite3_close(db);
}

TEST(FenceMode, AnEmptyFileBecomesAFenceThatTheOrdinaryOpenRefuses) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    // The base file is fenced even beside an encrypted twin: the keyless
    // open's refusal to create a plaintext file there does not apply.
    private_store::test::write_file(path + ".sqlcipher", "encrypted twin");
    {
        // Lives in the inner scope with the store; the lambda holds a reference to it, so it must
        // outlive the open.
        int checks = 0;
        auto fenced = open_fenced(path, kNonce, [&] {
            ++checks;
            return std::expected<void, StoreError>{};
        });
        ASSERT_TRUE(fenced) << fenced.error();
        EXPECT_EQ(checks, 1);  // before the commit only: the empty file needed no reset
        EXPECT_TRUE(fenced->journal_lineage_id().empty());
        EXPECT_FALSE(fenced->policy_enabled());
        EXPECT_FALSE(fenced->policy_fail_closed());
        EXPECT_FALSE(fenced->encrypted());
    }
    expect_fence(path, kNonce);
    // The scope above has closed the fenced store, so this open judges what was left on disk.
    auto ordinary = open_store_without_key(path, kOpenTimeout);
    ASSERT_FALSE(ordinary);
    EXPECT_EQ(ordinary.error(), StoreError::database_too_new(30, 29));
}

TEST(FenceMode, AStoreWithRowsKeepsOnlyTheFenceAndNoneOfItsText) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    {
        auto store = open_store_without_key(path, kOpenTimeout);
        ASSERT_TRUE(store) << store.error();
        insert_rows(store->db(), 0, 200);
        exec_ok(store->db(), "CREATE VIEW recent AS SELECT * FROM transcript_rows");
        // Proves that the row text can be found before the fence is written. Without this, the
        // search for missing markers below could pass simply because it looked in the wrong place.
        ASSERT_TRUE(any_file_contains(with_sidecars(path), row_marker(7)));
        // The first store is still open in this scope, so the fence is written while another
        // handle on the same file exists.
        auto fenced = open_fenced(path, kNonce);
        ASSERT_TRUE(fenced) << fenced.error();
        std::string bytes;
        // Searches the main file and its sidecars together, since text dropped from the database
        // could remain in a file beside it.
        for (const auto& file : with_sidecars(path)) bytes += file_bytes(file);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(bytes.find(row_marker(i)), std::string::npos) << i;
    }
    expect_fence(path, kNonce);
}

TEST(FenceMode, AFenceIsWrittenAgainWithANewNonce) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    // The returned store is a temporary and is destroyed at the end of this statement, so the
    // second open does not meet a handle left from the first.
    ASSERT_TRUE(open_fenced(path, kNonce));
    auto again = open_fenced(path, kOtherNonce);
    ASSERT_TRUE(again) << again.error();
    again = std::unexpected(StoreError::database_retired());  // release the handle
    expect_fence(path, kOtherNonce);
}

TEST(FenceMode, RandomBytesAreResetThenFenced) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    std::string noise(4096, '\0');
    // A fixed seed gives the same 4096 bytes on each run, so a failure can be repeated.
    std::mt19937 random(27);
    for (char& c : noise) c = static_cast<char>(random());
    private_store::test::write_file(path, noise);
    int checks = 0;
    auto fenced = open_fenced(path, kNonce, [&] {
        ++checks;
        return std::expected<void, StoreError>{};
    });
    ASSERT_TRUE(fenced) << fenced.error();
    // Before and after the reset, and before the commit.
    EXPECT_EQ(checks, 3);
    // Assigning an error destroys the store held in the result, which closes it before the file is
    // examined.
    fenced = std::unexpected(StoreError::database_retired());
    expect_fence(path, kNonce);
}

TEST(FenceMode, AFailingCheckBeforeTheCommitLeavesTheStoreAsItWas) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    {
        auto store = open_store_without_key(path, kOpenTimeout);
        ASSERT_TRUE(store) << store.error();
        insert_rows(store->db(), 0, 3);
    }
    const StoreError refusal = StoreError::corrupt_state("storage generation fence", "receipt was not persisted");
    // The check refuses the first time it is called, and the open must hand back that same error
    // unchanged.
    auto fenced = open_fenced(path, kNonce, [&] { return std::expected<void, StoreError>(std::unexpected(refusal)); });
    ASSERT_FALSE(fenced);
    EXPECT_EQ(fenced.error(), refusal);
    // An ordinary open succeeds only if no marker row was left, since version 30 would be refused.
    // The three rows then show that their data was kept too.
    auto store = open_store_without_key(path, kOpenTimeout);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(row_count(store->db()), 3);
}

TEST(FenceMode, ADatabaseOfAnotherHistoryIsRefusedBeforeAnythingIsDropped) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    {
        auto store = open_store_without_key(path, kOpenTimeout);
        ASSERT_TRUE(store) << store.error();
        insert_rows(store->db(), 0, 3);
        // Alters one recorded checksum and leaves the tables alone, so the ledger is the only
        // ground for refusing this database.
        exec_ok(store->db(), "UPDATE core_schema_migrations SET checksum='0000000000000000' WHERE version=3");
    }
    auto fenced = open_fenced(path, kNonce);
    ASSERT_FALSE(fenced);
    EXPECT_EQ(fenced.error(), StoreError::migration_drift(3, "migration definition changed"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(row_count(db), 3);
    sqlite3_close(db);
}

// verify_fence_ledger on databases built by hand.
class FenceLedgerCheck : public ::testing::Test {
public:
    void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
    void TearDown() override { sqlite3_close(db_); }

    // Adds the genuine rows for versions first to last, both included, with the names and hashes
    // of this build. The ledger table must exist already, and each version must be one the build
    // knows.
    void history(std::int64_t first, std::int64_t last) {
        for (std::int64_t v = first; v <= last; ++v) {
            const SchemaMigration* m = find_migration(v);
            ASSERT_NE(m, nullptr);
            exec_ok(db_, "INSERT INTO core_schema_migrations VALUES (" + std::to_string(v) + ",'" +
                             std::string(m->name) + "','" + fnv1a64_hex(m->sql) + "')");
        }
    }
    // Kept apart from the rows so that a test can start with a short or altered history.
    void history_table() {
        exec_ok(db_,
                "CREATE TABLE core_schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                "checksum TEXT NOT NULL) STRICT");
    }
    // A fence as the writer makes it, with a fence table without constraints
    // so that tests can break its proof.
    void fence(std::string_view nonce = kNonce) {
        history_table();
        history(1, 29);
        exec_ok(db_,
                "INSERT INTO core_schema_migrations VALUES (30,'storage_generation_reset_fence_v1',"
                "'metadata-only-storage-generation-fence-v1')");
        exec_ok(db_, "CREATE TABLE core_storage_generation_fence (singleton INTEGER, nonce TEXT)");
        exec_ok(db_, "INSERT INTO core_storage_generation_fence VALUES (1,'" + std::string(nonce) + "')");
    }

    // Replaced during the table test, which reopens it for each case. It is public because the
    // case builders are lambdas that reach it through a reference to the fixture.
    sqlite3* db_ = nullptr;
};

// Takes one database through the three accepted states in turn.
TEST_F(FenceLedgerCheck, AcceptsAnEmptyDatabaseAStoreOfThisBuildAndACompleteFence) {
    ASSERT_EQ(sqlcipher::inspect_fence_ledger(db_), sqlcipher::FenceLedgerState::Empty);
    history_table();
    history(1, 29);
    ASSERT_EQ(sqlcipher::inspect_fence_ledger(db_), sqlcipher::FenceLedgerState::Store);
    // The earlier version-14 text the runner accepts is accepted here too.
    exec_ok(db_, "UPDATE core_schema_migrations SET checksum='5a22b43892c69653' WHERE version=14");
    ASSERT_EQ(sqlcipher::inspect_fence_ledger(db_), sqlcipher::FenceLedgerState::Store);
    // The fence helper creates this table itself, so the old one has to go first.
    exec_ok(db_, "DROP TABLE core_schema_migrations");
    fence();
    ASSERT_EQ(sqlcipher::inspect_fence_ledger(db_), sqlcipher::FenceLedgerState::Fence);
}

TEST_F(FenceLedgerCheck, RefusesBrokenFencesAndForeignHistories) {
    // These refusals share one kind and differ in the reason, so the cases below spell out only
    // the reason.
    const auto fence_error = [](const char* reason) {
        return StoreError::corrupt_state("storage generation fence", reason);
    };
    struct Case {
        const char* name;
        std::function<void(FenceLedgerCheck&)> build;
        StoreError expected;
    };
    // Each builder starts from an empty database and mostly makes a valid fence or history, then
    // breaks one thing, so the expected error can be traced to that change.
    const std::vector<Case> cases{
        {"a third table",
         [](FenceLedgerCheck& t) {
             t.fence();
             exec_ok(t.db_, "CREATE TABLE leftovers (x)");
         },
         fence_error("contains non-fence tables")},
        {"an upper-case nonce", [](FenceLedgerCheck& t) { t.fence("000102030405060708090A0B0C0D0E0F"); },
         fence_error("invalid proof")},
        {"two proof rows",
         [](FenceLedgerCheck& t) {
             t.fence();
             // Possible because the helper's fence table has no constraints; both rows carry
             // singleton 1.
             exec_ok(t.db_, "INSERT INTO core_storage_generation_fence VALUES (1,'" + std::string(kOtherNonce) + "')");
         },
         fence_error("invalid proof")},
        {"no marker row",
         [](FenceLedgerCheck& t) {
             t.fence();
             exec_ok(t.db_, "DELETE FROM core_schema_migrations WHERE version=30");
         },
         fence_error("missing fence ledger")},
        {"a gap before the marker",
         [](FenceLedgerCheck& t) {
             t.fence();
             // The versions now run from 1 to 29 and then 31. The error names 31, the version
             // found after the gap, not the missing 30.
             exec_ok(t.db_, "UPDATE core_schema_migrations SET version=31 WHERE version=30");
         },
         StoreError::migration_drift(31, "migration history has a gap")},
        {"a marker row in a store without the fence table",
         [](FenceLedgerCheck& t) {
             // The marker alone does not make a fence. Without the fence table this counts as a
             // store from a newer schema, with the same error the ordinary open gives.
             t.history_table();
             t.history(1, 29);
             exec_ok(t.db_,
                     "INSERT INTO core_schema_migrations VALUES (30,'storage_generation_reset_fence_v1',"
                     "'metadata-only-storage-generation-fence-v1')");
         },
         StoreError::database_too_new(30, 29)},
        {"a renamed migration",
         [](FenceLedgerCheck& t) {
             t.history_table();
             // Five migrations are enough, because a changed row is reported at its own version,
             // here 4.
             t.history(1, 5);
             exec_ok(t.db_, "UPDATE core_schema_migrations SET name='renamed' WHERE version=4");
         },
         StoreError::migration_drift(4, "migration definition changed")},
        {"a changed checksum",
         [](FenceLedgerCheck& t) {
             t.history_table();
             t.history(1, 5);
             exec_ok(t.db_, "UPDATE core_schema_migrations SET checksum='0000000000000000' WHERE version=2");
         },
         StoreError::migration_drift(2, "migration definition changed")},
    };
    for (const Case& c : cases) {
        // Closes the database from the setup or from the previous case, so nothing carries over.
        // The last one opened is left for the teardown to close.
        sqlite3_close(db_);
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        c.build(*this);
        auto verified = sqlcipher::verify_fence_ledger(db_);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error(), c.expected) << c.name << ": " << verified.error();
    }
}

}  // namespace
}  // namespace norvalis::store::open_test
