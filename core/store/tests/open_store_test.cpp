/*
 * Opens store files in scratch directories with and without a key, then checks what the handle
 * reports, which opens are refused and with which error, and what releasing a handle does to the
 * WAL. Many tests open the same path several times, and the inner braces are part of the test: a
 * handle ends at its closing brace, so the next open meets a file that this handle has let go.
 * Policy changes are made through plain SQL on an open handle and take effect at a later open. The
 * status test and the last release test use in-memory databases, because they look at handle state
 * rather than at files.
 */
#include "norvalis/store/open_store.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "encrypted_move.hpp"
#include "instance.hpp"
#include "norvalis/store/memory_store.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"
#include "private_store.hpp"
#include "store_open_fixture.hpp"

namespace norvalis::store::open_test {
namespace {

using private_store::test::Child;
using private_store::test::ScratchDir;

// A failed read becomes the text "<error>", so the helper can stand inside an expectation and
// still show in the output what went wrong.
std::string instance_of(const CoreStore& store) {
    auto id = read_store_instance_id(store.db());
    return id ? *id : "<error>";
}

TEST(StoreOpen, NewFileGetsTheConnectionSettingsAndTheHandleFields) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    auto store = open_store_without_key(path, kOpenTimeout);
    ASSERT_TRUE(store) << store.error();
    sqlite3* db = store->db();
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
    // SQLite answers in numbers: synchronous 2 is FULL and temp_store 2 is MEMORY. These two and
    // foreign_keys belong to the connection, so every open has to set them again, while WAL mode
    // and user_version are stored in the file.
    EXPECT_EQ(scalar(db, "PRAGMA synchronous"), "2");
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar(db, "PRAGMA temp_store"), "2");
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), "29");
    EXPECT_EQ(store->database_path(), path);
    // A live store has a lineage of 64 characters; a retired file opened without a key gives an
    // empty one instead.
    EXPECT_EQ(store->journal_lineage_id().size(), 64U);
    EXPECT_FALSE(store->encrypted());
    EXPECT_FALSE(store->memory_only());
    EXPECT_FALSE(store->fallback());
    EXPECT_EQ(sqlcipher::store_status(*store), 3);
    ASSERT_TRUE(store->private_file());
    EXPECT_FALSE(store->private_file()->verified());
    // The handle goes on holding the guard after the open but does not own the gate. That lets the
    // second open below succeed while this handle is still alive.
    ASSERT_TRUE(store->bootstrap_guard());
    EXPECT_TRUE(store->bootstrap_guard()->held());
    EXPECT_FALSE(store->bootstrap_guard()->owner());
    EXPECT_EQ(store->policy_flags()->load(), 0);
    // Joins the three flags and the source into one text, so "000-" means all flags are 0 and the
    // source is NULL. Without ifnull, one NULL would turn the whole SQL concatenation into NULL.
    EXPECT_EQ(
        scalar(db, "SELECT enabled||fail_closed||retired||ifnull(source_instance,'-') FROM core_sqlcipher_policy"),
        "000-");

    // The same file again, from another thread of the process: a new nonce,
    // the same instance and lineage.
    std::optional<CoreStore> second;
    // The first handle stays open during this. A failed ASSERT in the lambda returns only from the
    // lambda, which is why the optional is checked again after the join.
    std::thread([&] {
        auto again = open_store_without_key(path, kOpenTimeout);
        ASSERT_TRUE(again) << again.error();
        second.emplace(std::move(*again));
    }).join();
    ASSERT_TRUE(second);
    EXPECT_NE(second->owner_nonce(), store->owner_nonce());
    EXPECT_EQ(instance_of(*second), instance_of(*store));
    EXPECT_EQ(second->journal_lineage_id(), store->journal_lineage_id());
}

TEST(StoreOpen, KeyedFileOpensOnlyWithItsKey) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite.sqlcipher");
    {
        // The fourth argument allows creation and the fifth is the expected instance, left out
        // here.
        auto created = open_store(path, kOpenTimeout, make_key(1), true, std::nullopt);
        ASSERT_TRUE(created) << created.error();
        EXPECT_TRUE(created->encrypted());
        insert_rows(created->db(), 0, 3);
    }
    // The sidecars are searched too, since SQLite can hold recently written pages in the WAL and
    // not yet in the main file.
    EXPECT_FALSE(any_file_contains(with_sidecars(path), row_marker(0)));
    // A plaintext SQLite file starts with this text in its 16-byte header; SQLCipher keeps its
    // salt in those bytes instead.
    EXPECT_EQ(file_bytes(path).substr(0, 16).find("SQLite format 3"), std::string::npos);

    {
        // With creation disallowed, the three rows can only come from the file written above.
        auto reopened = open_store(path, kOpenTimeout, make_key(1), false, std::nullopt);
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_EQ(row_count(reopened->db()), 3);
    }

    // SQLCipher accepts any key when it is set and notices a wrong one on reading the first page,
    // so the open must read from the file before it can report success.
    auto wrong = open_store(path, kOpenTimeout, make_key(2), false, std::nullopt);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(StoreErrorKind::DatabaseDecryptionFailed)) << wrong.error();
    // Without a key the file cannot even be read as a retired plaintext file.
    EXPECT_FALSE(open_store(path, kOpenTimeout, std::nullopt, false, std::nullopt));
}

TEST(StoreOpen, KeyedOpenOfPlaintextFileIsRefusedAndLeavesItUsable) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    {
        auto plain = open_store_without_key(path, kOpenTimeout);
        ASSERT_TRUE(plain) << plain.error();
        insert_rows(plain->db(), 0, 2);
    }
    auto keyed = open_store(path, kOpenTimeout, make_key(1), false, std::nullopt);
    ASSERT_FALSE(keyed);
    EXPECT_TRUE(keyed.error().is(StoreErrorKind::DatabaseDecryptionFailed)) << keyed.error();
    // The refused keyed attempt must not have changed the file: it still opens without a key and
    // still has its two rows.
    auto plain = open_store_without_key(path, kOpenTimeout);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(row_count(plain->db()), 2);
}

TEST(StoreOpen, KeylessOpenNeverCreatesPlaintextBesideAnEncryptedFile) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    // Only a one-byte WAL sidecar exists, not the encrypted database itself. Even this leftover
    // has to stop a keyless open from starting a new plaintext store.
    private_store::test::write_file(path + ".sqlcipher-wal", "x");
    auto refused = open_store_without_key(path, kOpenTimeout);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(StoreErrorKind::DatabaseDecryptionFailed)) << refused.error();
    // The refusal has to come before SQLite opens the path for creation, or an empty plaintext
    // file would stay behind.
    EXPECT_FALSE(fs::exists(path));
}

TEST(StoreOpen, KeylessOpenWithoutCreationAcceptsOnlyARetiredFile) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    std::string instance;
    {
        auto plain = open_store_without_key(path, kOpenTimeout);
        ASSERT_TRUE(plain) << plain.error();
        instance = instance_of(*plain);
    }
    // The file is plaintext and readable, yet it is refused: without a key and without permission
    // to create, a store that is not retired does not open.
    auto live = open_store(path, kOpenTimeout, std::nullopt, false, std::nullopt);
    ASSERT_FALSE(live);
    EXPECT_TRUE(live.error().is(StoreErrorKind::DatabaseDecryptionFailed)) << live.error();
    {
        auto plain = open_store_without_key(path, kOpenTimeout);
        ASSERT_TRUE(plain) << plain.error();
        exec_ok(plain->db(), "UPDATE core_sqlcipher_policy SET retired=1, source_instance='" + instance + "'");
        // A retired file is never migrated again: a history row from a newer
        // build does not stop its open.
        exec_ok(plain->db(), "INSERT INTO core_schema_migrations VALUES (30, 'future', '0000000000000000')");
    }
    // The arguments are the same as in the refused call above; only the policy and history rows
    // have changed since.
    auto retired = open_store(path, kOpenTimeout, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(retired) << retired.error();
    EXPECT_TRUE(retired->journal_lineage_id().empty());

    // The checked open refuses a retired file with a kind of its own, so a caller can tell it from
    // a missing or wrong key.
    auto checked = open_store_checked(path);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().is(StoreErrorKind::DatabaseRetired)) << checked.error();
}

TEST(StoreOpen, ExpectedInstanceIsComparedWithSourceAndInstanceId) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite.sqlcipher");
    const auto key = make_key(3);
    const std::string wanted = "0123456789abcdef0123456789abcdef";
    std::string own;
    {
        // An empty database with creation allowed skips the check and takes
        // the expected instance as its source.
        auto created = open_store(path, kOpenTimeout, key, true, wanted);
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(scalar(created->db(), "SELECT source_instance FROM core_sqlcipher_policy"), wanted);
        own = instance_of(*created);
    }
    // If both ids were equal, the cases below could not show which of the two an open compares.
    ASSERT_NE(own, wanted);
    struct Case {
        const char* name;
        bool create_allowed;
        std::string expected;
        bool opens;
    };
    // The file's source is wanted and its instance id is own. With creation allowed the source
    // decides, so own is refused although it is this file's id. Without creation, matching the
    // source is not enough, so wanted is refused too.
    const Case cases[] = {
        {"creation allowed: source instance only", true, wanted, true},
        {"creation allowed: other source", true, own, false},
        {"creation not allowed: instance id differs", false, wanted, false},
        {"creation not allowed: unknown", false, "ffffffffffffffffffffffffffffffff", false},
    };
    for (const auto& c : cases) {
        auto opened = open_store(path, kOpenTimeout, key, c.create_allowed, c.expected);
        EXPECT_EQ(opened.has_value(), c.opens) << c.name;
        if (!opened) {
            EXPECT_TRUE(opened.error().is(StoreErrorKind::DatabaseDecryptionFailed)) << c.name;
        }
    }
}

TEST(StoreOpen, AnotherProcessHoldingAHandleKeepsTheDirectoryBusy) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    // Creates the file and drops the handle at once, so the child opens an existing store.
    ASSERT_TRUE(open_store_without_key(path, kOpenTimeout));
    // The returned letter reaches the parent through go(): F for a failed open, K once the handle
    // is being kept.
    Child child([&] {
        auto store = open_store_without_key(path, kOpenTimeout);
        if (!store) return 'F';
        static std::optional<CoreStore> held;  // kept until the child exits
        held.emplace(std::move(*store));
        return 'K';
    });
    ASSERT_EQ(child.go(), 'K');
    OpenRequest request;
    request.database_path = path;
    // The gate cannot come free while the child lives, so a short timeout only limits how long the
    // test waits for the busy answer.
    request.timeout = std::chrono::milliseconds(50);
    request.create_allowed = true;
    auto busy = open_private_store(std::move(request));
    EXPECT_EQ(private_store::test::busy_message(busy), private_store::kGateBusy);
    child.finish();
}

TEST(StoreOpen, StoreStatusFollowsRecordedFailures) {
    struct Case {
        const char* name;
        std::optional<FailureClass> start;  // none: a handle without fallback
        std::vector<StoreError> failures;
        std::uint8_t status;
    };
    // In the third case the handle goes to 2 on the too-new failure; the decryption failure that
    // follows would give 1, as in the second case, but 2 stays. A handle without fallback reports
    // 3 whatever is recorded.
    const Case cases[] = {
        {"handle without fallback", std::nullopt, {StoreError::database_too_new(30, 29)}, 3},
        {"key missing, then cannot decrypt", FailureClass::KeyMissing, {StoreError::database_decryption_failed()}, 1},
        {"too new is never lowered",
         FailureClass::KeyMissing,
         {StoreError::database_too_new(30, 29), StoreError::database_decryption_failed()},
         2},
        {"other kinds change nothing", FailureClass::CannotDecrypt, {StoreError::encryption_key_unavailable()}, 1},
    };
    for (const auto& c : cases) {
        auto opened = sqlcipher::open_volatile_store(":memory:", false, false);
        ASSERT_TRUE(opened) << opened.error();
        CoreStore& store = *opened;
        if (c.start) store.set_fallback(StoreFallback{std::nullopt, *c.start});
        for (const auto& failure : c.failures) sqlcipher::record_store_failure(store, failure);
        EXPECT_EQ(sqlcipher::store_status(store), c.status) << c.name;
    }
}

// Releasing a handle checkpoints the WAL into the file only when its guard
// can own the directory's gate; otherwise the WAL is left as it is for the
// opener that owns the gate.
TEST(StoreRelease, CheckpointsOnlyWhenTheGateCanBeOwned) {
    for (const bool gate_taken : {false, true}) {
        SCOPED_TRACE(gate_taken ? "gate owned by another thread" : "gate free");
        ScratchDir dir;
        const std::string path = dir.file("core.sqlite");
        std::optional<CoreStore> store;
        {
            auto opened = open_store_without_key(path, kOpenTimeout);
            ASSERT_TRUE(opened) << opened.error();
            // Moved into the optional so that reset() below fixes the exact moment of release.
            store.emplace(std::move(*opened));
        }
        // Stops SQLite from checkpointing by itself during the inserts, so the rows are still in
        // the WAL when the handle is released.
        exec_ok(store->db(), "PRAGMA wal_autocheckpoint = 0");
        insert_rows(store->db(), 0, 20);
        const fs::path wal = path + "-wal";
        ASSERT_GT(fs::file_size(wal), 0U);

        // The first promise tells this thread that the gate is taken; the second keeps the other
        // thread's guard alive until the WAL has been looked at.
        std::promise<void> taken;
        std::promise<void> done;
        std::thread owner;
        if (gate_taken) {
            owner = std::thread([&] {
                auto guard = private_store::try_acquire_bootstrap(path);
                // An ASSERT here would return before set_value and leave the main thread waiting
                // forever.
                EXPECT_TRUE(guard && guard->owner());
                taken.set_value();
                done.get_future().wait();
            });
            taken.get_future().wait();
        }
        store.reset();
        // When the last connection closes with a checkpoint, SQLite normally deletes the WAL, so a
        // missing file counts as checkpointed. The existence test comes first because file_size
        // throws on a missing path.
        const bool wal_left = fs::exists(wal) && fs::file_size(wal) > 0;
        EXPECT_EQ(wal_left, gate_taken);
        if (gate_taken) {
            done.set_value();
            // The guard is a local of that thread, so only after the join is it certain to be
            // released for the acquire below.
            owner.join();
        }
        // Either way the gate is free again afterwards.
        auto guard = private_store::try_acquire_bootstrap(path);
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_TRUE(guard->owner());
    }
}

TEST(StoreRelease, HandleWithoutGuardOrOwningGuardKeepsCheckpointOnClose) {
    // An in-memory connection without a guard: nothing is set.
    auto opened = cipher::open_database(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened);
    CoreStore memory = CoreStore::memory(std::move(*opened), ":memory:", 0, "", sqlcipher::make_policy_flags(), {});
    prepare_store_close(memory);
    // Passing -1 to sqlite3_db_config reads the setting without changing it. The start value -1
    // keeps a call that wrote nothing from looking like the answer 0.
    int flag = -1;
    sqlite3_db_config(memory.db(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &flag);
    EXPECT_EQ(flag, 0);

    // A guard that is not held: checkpoint switched off.
    memory.hold_bootstrap_guard(private_store::BootstrapGuard());
    prepare_store_close(memory);
    sqlite3_db_config(memory.db(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &flag);
    EXPECT_EQ(flag, 1);
}

}  // namespace
}  // namespace norvalis::store::open_test
