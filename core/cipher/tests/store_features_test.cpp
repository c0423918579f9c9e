// What the store does with its connections, through the layer.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cipher_test_support.hpp"

namespace norvalis::cipher::test {
namespace {

// SQLITE_OPEN_CREATE is left out, so opening a path with no file fails; a test has to make the
// file first. NOMUTEX drops SQLite's per-connection lock, so one connection must not be used by
// two threads at once.
constexpr int kStoreOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

int has_moved(sqlite3* db, const char* schema) {
    // Starts at -1, so a file control that leaves the answer unset matches neither the 0 nor the 1
    // that callers expect.
    int moved = -1;
    EXPECT_EQ(sqlite3_file_control(db, schema, SQLITE_FCNTL_HAS_MOVED, &moved), SQLITE_OK);
    return moved;
}

// The store's open: an existing file, the default VFS, no link following;
// identity check, temporary data in memory, the version, then the key.
Connection store_open(const std::string& path, const SecretBytes& key) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, kStoreOpenFlags, nullptr);
    // SQLite can hand back a handle even when the open fails, so it is wrapped before rc is
    // examined and the early return needs no close of its own.
    Connection db(raw);
    EXPECT_EQ(rc, SQLITE_OK);
    if (rc != SQLITE_OK) return {};
    EXPECT_EQ(has_moved(db.get(), "main"), 0);
    exec_ok(db.get(), "PRAGMA temp_store = MEMORY");
    // Held on until the key has been tried: if the connection closes before that, it must not
    // checkpoint the log into the database file. It is switched off again after the first
    // successful read.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    EXPECT_EQ(scalar(db.get(), "PRAGMA cipher_version"), std::string(cipher_version()));
    EXPECT_EQ(scalar(db.get(), "PRAGMA key = \"" + key_literal(key) + "\""), "ok");
    // Counting the schema rows forces a read of the file, so a key that does not fit shows up
    // here. A zero-length file passes as an empty database.
    EXPECT_EQ(query(db.get(), "SELECT count(*) FROM sqlite_master").rc, SQLITE_OK);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    EXPECT_EQ(scalar(db.get(), "PRAGMA journal_mode = WAL"), "wal");
    // Foreign key enforcement belongs to the connection and is not stored in the file, so each
    // open has to set it again.
    exec_ok(db.get(), "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON");
    return db;
}

void create_private_file(const std::string& path) {
    // O_EXCL refuses a file that already exists. The result is empty and readable only by its
    // owner, which is enough for an open without the create flag.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

TEST(StoreConnection, OpenSequenceCheckpointAndReopen) {
    ASSERT_TRUE(register_cipher_vfs().has_value());
    ASSERT_TRUE(register_cipher_vfs().has_value());  // idempotent
    // A null name finds the default VFS. store_open passes a null VFS name too, so it reaches the
    // layer only if registration made it the default.
    EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, kVfsName);
    TempDir dir;
    const std::string path = dir.file("db.sqlite.sqlcipher");
    create_private_file(path);
    const SecretBytes key = make_key(41);
    {
        Connection db = store_open(path, key);
        exec_ok(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL, r BLOB NOT NULL) STRICT");
        exec_ok(db.get(),
                "BEGIN IMMEDIATE; INSERT INTO t(v, r) VALUES ('a', randomblob(16)), ('b', randomblob(16)); "
                "COMMIT");
        EXPECT_EQ(scalar(db.get(), "SELECT group_concat(length(r)) FROM t"), "16,16");
        EXPECT_GT(file_size(path + "-wal"), 0u);
        // The first column of the checkpoint row is the busy flag, so "0" means no other
        // connection held it back. TRUNCATE then cuts the log to zero bytes.
        EXPECT_EQ(scalar(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
        EXPECT_EQ(file_size(path + "-wal"), 0u);
    }
    // The log was emptied before the first connection closed, so these rows must come from the
    // database file itself.
    Connection db = store_open(path, key);
    EXPECT_EQ(scalar(db.get(), "SELECT group_concat(v) FROM t"), "a,b");
    EXPECT_EQ(scalar(db.get(), "PRAGMA quick_check"), "ok");
}

TEST(StoreConnection, FileIdentityChecks) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(42);
    { Connection db = open_keyed(path, key); }
    const std::string link = dir.file("link.sqlite");
    // The link points at a valid database, so the failed open below comes from refusing the link
    // and not from a missing target.
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    sqlite3* raw = nullptr;
    EXPECT_NE(sqlite3_open_v2(link.c_str(), &raw, kStoreOpenFlags, nullptr), SQLITE_OK);
    sqlite3_close_v2(raw);

    Connection db = store_open(path, key);
    // The open descriptor still refers to the renamed file, but the path no longer leads to it, so
    // the answer changes from 0 to 1.
    ASSERT_EQ(::rename(path.c_str(), dir.file("moved.sqlite").c_str()), 0);
    EXPECT_EQ(has_moved(db.get(), "main"), 1);
}

// Two connections on one encrypted WAL database: each reads the frames the
// other wrote, also after the log restarts at the same offsets.
TEST(StoreConnection, ConnectionsShareTheEncryptedWal) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(43);
    Connection writer = open_keyed(path, key);
    exec_ok(writer.get(), "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(x)");
    Connection reader = open_keyed(path, key);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) {
            exec_ok(writer.get(), "INSERT INTO t VALUES (hex(randomblob(600)))");
            // Checked after every insert, so each new commit must be visible at once: in round 2
            // with i = 4 the count is 2 * 5 + 4 + 1 = 15.
            EXPECT_EQ(scalar(reader.get(), "SELECT count(*) FROM t"), std::to_string(round * 5 + i + 1));
        }
        // After RESTART the next write begins again at the start of the log, so later rounds
        // overwrite the frames of earlier ones.
        EXPECT_EQ(scalar(reader.get(), "PRAGMA wal_checkpoint(RESTART)"), "0");
    }
    exec_ok(reader.get(), "UPDATE t SET x = 'reader' WHERE rowid = 1");
    EXPECT_EQ(scalar(writer.get(), "SELECT x FROM t WHERE rowid = 1"), "reader");
    EXPECT_EQ(scalar(writer.get(), "PRAGMA integrity_check"), "ok");
}

TEST(StoreConnection, PlaintextBackupIntoMemory) {
    TempDir dir;
    const std::string path = dir.file("plain.sqlite");
    Connection source = open_db(path);
    exec_ok(source.get(),
            "PRAGMA journal_mode = WAL; CREATE TABLE t(x); "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO t SELECT hex(randomblob(200)) FROM n");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    Connection memory(raw);
    sqlite3_backup* backup = sqlite3_backup_init(memory.get(), "main", source.get(), "main");
    ASSERT_NE(backup, nullptr);
    int rc = SQLITE_OK;
    int steps = 0;
    while ((rc = sqlite3_backup_step(backup, 128)) == SQLITE_OK) ++steps;
    // The loop counts only the calls that returned SQLITE_OK; the last one returns SQLITE_DONE and
    // is not counted. 2000 rows of 400 characters fill more than 195 pages of 4096 bytes, so the
    // first 128 cannot finish the copy.
    EXPECT_EQ(rc, SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    EXPECT_GE(steps, 1);  // more than one step of 128 pages
    EXPECT_EQ(scalar(memory.get(), "SELECT count(*) FROM t"), "2000");
    EXPECT_EQ(scalar(memory.get(), "SELECT sum(length(x)) FROM t"),
              scalar(source.get(), "SELECT sum(length(x)) FROM t"));
}

TEST(StoreConnection, SecureDeleteVacuumOnEncryptedDatabase) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(44);
    {
        Connection db = open_keyed(path, key);
        exec_ok(db.get(),
                "PRAGMA journal_mode = WAL; CREATE TABLE keep(x); CREATE TABLE gone(x); "
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                "INSERT INTO gone SELECT hex(randomblob(300)) FROM n; INSERT INTO keep VALUES ('kept')");
        const std::string before = scalar(db.get(), "PRAGMA page_count");
        // DROP TABLE only moves pages to the free list and leaves page_count as it was; VACUUM
        // rebuilds the file without them. VACUUM cannot run inside a transaction, so none is
        // opened here.
        exec_ok(db.get(), "PRAGMA secure_delete = ON; DROP TABLE gone; VACUUM");
        EXPECT_LT(std::stoi(scalar(db.get(), "PRAGMA page_count")), std::stoi(before));
        EXPECT_EQ(scalar(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    }
    Connection db = open_keyed(path, key);
    EXPECT_EQ(scalar(db.get(), "SELECT x FROM keep"), "kept");
    EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

// A file SQLite does not accept, opened without a key, is reset to an empty
// database.
TEST(StoreConnection, ResetDatabaseOnDamagedPlaintextFile) {
    TempDir dir;
    const std::string path = dir.file("damaged.sqlite");
    std::vector<std::uint8_t> noise(3 * 4096);
    ASSERT_TRUE(support::random_bytes(noise));
    write_file(path, noise);
    Connection db = open_db(path, SQLITE_OPEN_READWRITE);
    // Opening does not read the header, so the damage is first reported by this query.
    const int first = query(db.get(), "SELECT count(*) FROM sqlite_master").rc;
    EXPECT_TRUE(first == SQLITE_NOTADB || first == SQLITE_CORRUPT) << first;
    // While this is on, SQLite treats the file as empty, which lets VACUUM write a fresh database
    // over the noise. It must be cleared afterwards, before the database is used normally.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
    exec_ok(db.get(), "VACUUM");
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM sqlite_master"), "0");
    exec_ok(db.get(), "CREATE TABLE t(x)");
}

}  // namespace
}  // namespace norvalis::cipher::test
