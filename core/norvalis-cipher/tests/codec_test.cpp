/*
 * Exercises the encrypted layer through real database files: what reaches the disk, how keys are
 * accepted or refused, and how damage shows up. Most tests write a database in an inner scope or
 * helper so that the connection closes, then inspect or alter the raw files and open them again.
 * Expected results are SQLite's own codes, since failures surface through ordinary queries. Each
 * test works in its own temporary directory.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cipher_test_support.hpp"

namespace norvalis::cipher::test {
namespace {

// Distinctive enough that finding it in a raw file means row text was stored unencrypted.
constexpr const char* kMarker = "MARKER-7f3a-plaintext-must-not-leak";

// Rows of ~300 bytes carrying the marker, enough to fill several pages.
void write_marker_rows(sqlite3* db, int from, int count) {
    exec_ok(db, "BEGIN");
    for (int i = from; i < from + count; ++i) {
        exec_ok(db, "INSERT INTO t(id, body) VALUES(" + std::to_string(i) + ", '" + kMarker + "-" +
                        std::to_string(i) + "' || hex(zeroblob(120)))");
    }
    exec_ok(db, "COMMIT");
}

// One journal mode, with or without a key; the case without a key is the control.
struct RoundTripCase {
    const char* name;
    const char* journal_mode;
    bool keyed;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The marker is written, then rewritten so that the journal holds pages with
// it; the raw files are scanned while the connection still has its WAL or
// journal, and again after the database is closed.
TEST_P(RoundTrip, MarkerNeverReachesTheFilesAndReadsBack) {
    const RoundTripCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(1);
    {
        Connection db = open_db(path);
        if (c.keyed) exec_ok(db.get(), "PRAGMA key = \"" + key_literal(key) + "\"");
        EXPECT_EQ(scalar(db.get(), std::string("PRAGMA journal_mode = ") + c.journal_mode), c.journal_mode);
        // Without automatic checkpoints the marker pages stay in the WAL, where the scan below has
        // to look at them.
        exec_ok(db.get(), "PRAGMA wal_autocheckpoint = 0");
        exec_ok(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
        write_marker_rows(db.get(), 0, 200);
        exec_ok(db.get(), "UPDATE t SET body = 'replaced' WHERE id % 2 = 0");
        // The transaction is left open on purpose. In the rollback journal modes, the journal now
        // holds the earlier content of the odd rows, which still carry the marker.
        exec_ok(db.get(), "BEGIN; UPDATE t SET body = 'pending' WHERE id % 2 = 1");

        bool leaked = false;
        // A journal mode uses either the WAL or the rollback journal, so the three answers are
        // combined rather than expected one by one.
        for (const char* suffix : {"", "-wal", "-journal"}) {
            leaked = leaked || file_contains(path + suffix, kMarker);
        }
        // The unkeyed control must leak; otherwise a scan that finds nothing would prove nothing.
        EXPECT_EQ(leaked, !c.keyed);
        exec_ok(db.get(), "ROLLBACK");
    }
    // After the rollback the odd rows still hold the marker, so the control's main file must
    // contain it.
    EXPECT_EQ(file_contains(path, kMarker), !c.keyed);

    Connection db = c.keyed ? open_keyed(path, key) : open_db(path);
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t"), "200");
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t WHERE body = 'replaced'"), "100");
    // Row 7 is odd, so only the rolled-back update touched it. Its tail is 120 zero bytes in hex,
    // 240 characters.
    EXPECT_EQ(scalar(db.get(), "SELECT body FROM t WHERE id = 7"),
              std::string(kMarker) + "-7" + std::string(240, '0'));
    EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

// The last function turns each case's name into the test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    JournalModes, RoundTrip,
    ::testing::Values(RoundTripCase{"wal", "wal", true}, RoundTripCase{"persist_journal", "persist", true},
                      RoundTripCase{"delete_journal", "delete", true},
                      RoundTripCase{"plaintext_control", "wal", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CipherFormat, EncryptedFileHasSaltAndReservedBytes) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(2);
    {
        Connection db = open_keyed(path, key);
        exec_ok(db.get(), "CREATE TABLE t(x)");
        EXPECT_EQ(scalar(db.get(), "PRAGMA page_size"), "4096");
        // SQLite keeps the codec's reserved bytes out of every page.
        int reserve = -1;
        ASSERT_EQ(sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve), SQLITE_OK);
        // The default parameters reserve 16 bytes of IV and 64 bytes of SHA-512 HMAC.
        EXPECT_EQ(reserve, 80);
    }
    const std::vector<std::uint8_t> bytes = read_file(path);
    ASSERT_EQ(bytes.size() % 4096, 0u);
    // A plain database starts with this header string. The explicit length of 16 takes in its
    // final zero byte, which a C string would lose.
    EXPECT_NE(std::string(bytes.begin(), bytes.begin() + 16), std::string("SQLite format 3\0", 16));

    // A second database gets another salt.
    const std::string other = dir.file("other.sqlite");
    { Connection db = open_keyed(other, key); }
    const std::vector<std::uint8_t> other_bytes = read_file(other);
    ASSERT_GE(other_bytes.size(), 16u);
    // Both files use the same key, so the difference must come from the salt.
    EXPECT_FALSE(std::equal(bytes.begin(), bytes.begin() + 16, other_bytes.begin()));
}

TEST(CipherFormat, PageSizeStaysWithTheParameters) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(9);
    Connection db = open_keyed(path, key);
    exec_ok(db.get(), "CREATE TABLE t(x); INSERT INTO t VALUES ('kept')");
    exec_ok(db.get(), "PRAGMA page_size = 8192");
    EXPECT_NE(exec(db.get(), "VACUUM"), SQLITE_OK);
    // Closes the old connection first; assigning directly would open the second one while the
    // first was still open.
    db.reset();
    db = open_keyed(path, key);
    // The refused VACUUM must have left both the page size and the data as they were.
    EXPECT_EQ(scalar(db.get(), "PRAGMA page_size"), "4096");
    EXPECT_EQ(scalar(db.get(), "SELECT x FROM t"), "kept");
    EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

TEST(CipherPragmas, VersionAnswersOnEveryConnectionBeforeAnyKey) {
    TempDir dir;
    for (const char* name : {"plain.sqlite", "keyed.sqlite"}) {
        Connection db = open_db(dir.file(name));
        EXPECT_EQ(scalar(db.get(), "PRAGMA cipher_version"), std::string(cipher_version()));
        EXPECT_FALSE(cipher_version().empty());
    }
}

TEST(CipherPragmas, KeyIsRefusedWhenMalformedOrLate) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(3);
    const std::string hex = support::hex_encode(key.span());
    Connection db = open_db(path);
    // In order: no hex literal at all, 62 digits, 96 digits, and 64 characters of which the last
    // is not a hex digit. Just 64 hex digits, for 32 bytes, are accepted.
    for (const std::string& literal : {std::string("secret passphrase"), "x'" + hex.substr(2) + "'",
                                       "x'" + hex + hex.substr(0, 32) + "'", "x'" + hex.substr(1) + "g'"}) {
        EXPECT_EQ(exec(db.get(), "PRAGMA key = \"" + literal + "\""), SQLITE_ERROR) << literal;
    }
    EXPECT_EQ(exec(db.get(), "PRAGMA rekey = \"" + key_literal(key) + "\""), SQLITE_ERROR);
    // Upper-case digits are a valid literal too.
    std::string upper = key_literal(key);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // This also shows that the refused attempts above left the connection able to take a valid
    // key.
    EXPECT_EQ(scalar(db.get(), "PRAGMA key = \"" + upper + "\""), "ok");
    exec_ok(db.get(), "CREATE TABLE t(x)");
    // Once the database has been read, a key is too late.
    EXPECT_EQ(exec(db.get(), "PRAGMA key = \"" + key_literal(key) + "\""), SQLITE_MISUSE);
    EXPECT_FALSE(set_key(db.get(), "main", key).has_value());
    EXPECT_FALSE(set_key(db.get(), "nosuch", key).has_value());
}

// ------------------------------------------------------------ failures

// A closed, checkpointed encrypted database of six pages or more.
std::string make_database(const TempDir& dir, const SecretBytes& key) {
    const std::string path = dir.file("db.sqlite");
    Connection db = open_keyed(path, key);
    exec_ok(db.get(), "PRAGMA journal_mode = WAL");
    exec_ok(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    exec_ok(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                      "INSERT INTO t SELECT i, hex(randomblob(100)) FROM n");
    // Moves everything into the main file and empties the WAL, so later damage to the main file
    // cannot be hidden by intact pages in the WAL.
    exec_ok(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    return path;
}

enum class Damage { WrongKey, NoKey, PlaintextWithKey, FlipPage3, SwapPages, CutMidPage, CutAtPage, CutBelowPage };

struct FailureCase {
    const char* name;
    Damage damage;
    int first_read;  // result of the first schema read
    int full_scan;   // result of reading every row (when the first read passed)
};

class OpenFailure : public ::testing::TestWithParam<FailureCase> {};

// Damages a good database, opens it again and checks at which point the failure appears: at the
// first schema read, or only in the full scan.
TEST_P(OpenFailure, FailsCleanlyWithoutData) {
    const FailureCase& c = GetParam();
    TempDir dir;
    const SecretBytes key = make_key(4);
    std::string path = make_database(dir, key);
    std::vector<std::uint8_t> bytes = read_file(path);
    // Guards the byte offsets below, which need pages 3 and 4 to exist.
    ASSERT_GE(bytes.size(), 6u * 4096);
    switch (c.damage) {
        // Page 3 starts at byte 2 * 4096 = 8192. Byte 100 of it is ciphertext, so a single changed
        // bit must fail the HMAC.
        case Damage::FlipPage3: bytes[2 * 4096 + 100] ^= 0x01; break;
        case Damage::SwapPages:  // each page verifies only at its own number
            // Exchanges pages 3 and 4 whole; their contents remain intact, so the page number in
            // the HMAC is what gives them away.
            std::swap_ranges(bytes.begin() + 2 * 4096, bytes.begin() + 3 * 4096, bytes.begin() + 3 * 4096);
            break;
        case Damage::CutMidPage: bytes.resize(bytes.size() - 4096 / 2); break;
        case Damage::CutAtPage: bytes.resize(bytes.size() - 2 * 4096); break;
        case Damage::CutBelowPage: bytes.resize(1000); break;
        default: break;
    }
    write_file(path, bytes);
    // The encrypted file is set aside and an ordinary database takes its place; its connection
    // closes at the end of this block, before the reopening.
    if (c.damage == Damage::PlaintextWithKey) {
        path = dir.file("plain.sqlite");
        Connection plain = open_db(path);
        exec_ok(plain.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO t VALUES(1, 'x')");
    }

    Connection db = open_db(path);
    if (c.damage == Damage::WrongKey) {
        // Setting a wrong key still succeeds. It shows only when the first page is read and does
        // not verify.
        ASSERT_TRUE(set_key(db.get(), "main", make_key(5)).has_value());
    } else if (c.damage != Damage::NoKey) {
        ASSERT_TRUE(set_key(db.get(), "main", key).has_value());
    }
    EXPECT_EQ(query(db.get(), "SELECT count(*) FROM sqlite_master").rc, c.first_read);
    // full_scan counts only when the schema could be read; the other cases leave it at 0.
    if (c.first_read == SQLITE_OK) {
        const QueryResult rows = query(db.get(), "SELECT id, body FROM t ORDER BY id");
        EXPECT_EQ(rows.rc, c.full_scan);
        // Whatever came before the failure is genuine: 200 hex digits each.
        for (const auto& row : rows.rows) EXPECT_EQ(row[1].size(), 200u);
    }
}

// Trouble with page 1, or with the key for it, gives SQLITE_NOTADB at once. Damage to a later page
// stays unnoticed until the scan reaches that page, hence SQLITE_OK followed by SQLITE_CORRUPT.
INSTANTIATE_TEST_SUITE_P(
    Damage, OpenFailure,
    ::testing::Values(FailureCase{"wrong_key", Damage::WrongKey, SQLITE_NOTADB, 0},
                      FailureCase{"no_key", Damage::NoKey, SQLITE_NOTADB, 0},
                      FailureCase{"plaintext_with_key", Damage::PlaintextWithKey, SQLITE_NOTADB, 0},
                      FailureCase{"flipped_byte_page_3", Damage::FlipPage3, SQLITE_OK, SQLITE_CORRUPT},
                      FailureCase{"swapped_pages_3_4", Damage::SwapPages, SQLITE_OK, SQLITE_CORRUPT},
                      FailureCase{"cut_mid_page", Damage::CutMidPage, SQLITE_OK, SQLITE_CORRUPT},
                      FailureCase{"cut_at_page", Damage::CutAtPage, SQLITE_CORRUPT, 0},
                      FailureCase{"cut_below_one_page", Damage::CutBelowPage, SQLITE_NOTADB, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A WAL left by a crash must survive a connection that cannot read it: a
// wrong key or no key fails, and even an ordinary close (which checkpoints and
// removes the WAL when it can) leaves the committed transactions in place.
TEST(OpenFailure, UnreadableConnectionLeavesTheWalAlone) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(6);
    {
        Connection db = open_keyed(path, key);
        // With no automatic checkpoint the committed row stays in the WAL, so losing the WAL would
        // lose the row.
        exec_ok(db.get(), "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
        exec_ok(db.get(), "CREATE TABLE t(x); INSERT INTO t VALUES('committed')");
        close_leaving_wal(std::move(db));
    }
    // If the WAL were empty, the rest of the test would pass without testing anything.
    ASSERT_GT(file_size(path + "-wal"), 0u);
    // The first attempt uses a wrong key, the second none at all.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Connection db = open_db(path);
        if (attempt == 0) {
            ASSERT_TRUE(set_key(db.get(), "main", make_key(7)).has_value());
        }
        EXPECT_EQ(query(db.get(), "SELECT count(*) FROM sqlite_master").rc, SQLITE_NOTADB);
        // An explicit checkpoint must fail too, as it would copy frames into the main file and
        // then truncate the WAL.
        EXPECT_EQ(query(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)").rc, SQLITE_NOTADB);
    }
    Connection db = open_keyed(path, key);
    EXPECT_EQ(scalar(db.get(), "SELECT x FROM t"), "committed");
}

// A damaged frame in a WAL left by a crash ends the log there: the
// transactions before it survive, nothing of it or after it is read.
TEST(OpenFailure, DamagedWalFrameEndsTheLog) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(8);
    {
        Connection db = open_keyed(path, key);
        exec_ok(db.get(), "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
        exec_ok(db.get(), "CREATE TABLE t(x); INSERT INTO t VALUES('first')");
        // A separate statement makes this a transaction of its own, so the last frame in the WAL
        // belongs to it and not to the first insert.
        exec_ok(db.get(), "INSERT INTO t VALUES('second')");
        close_leaving_wal(std::move(db));
    }
    std::vector<std::uint8_t> wal = read_file(path + "-wal");
    ASSERT_GT(wal.size(), 4096u);
    // Counted from the end of the file, this is byte 3996 of the page, still within its 4016 bytes
    // of ciphertext.
    wal[wal.size() - 100] ^= 0x40;  // inside the last frame's page
    write_file(path + "-wal", wal);

    Connection db = open_keyed(path, key);
    // Had the damaged transaction been read, this would give both values joined by a comma.
    EXPECT_EQ(scalar(db.get(), "SELECT group_concat(x) FROM t"), "first");
    EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace norvalis::cipher::test
