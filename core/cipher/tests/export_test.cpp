/*
 * Checks the move of a plaintext database into an encrypted file attached to the same connection,
 * and the refusals around it. The source is filled with awkward schema features, sqlcipher_export
 * copies it inside a transaction, and both sides are rendered as text lines and compared. The copy
 * is then reopened alone with its key, to show that it works without the source. The remaining
 * tests cover exports that must fail without leaving anything behind and attaches that must not
 * succeed.
 */
#include <gtest/gtest.h>

#include "cipher_test_support.hpp"

namespace norvalis::cipher::test {
namespace {

// Stored as plain text in the source, so finding these bytes in the target file would mean that a
// row was written unencrypted.
constexpr const char* kSourceMarker = "SOURCE-ROW-MARKER-41c9";

// A plaintext database with a STRICT table, a WITHOUT ROWID table, a rowid
// table with gaps and a generated column, a partial index, a trigger, a view
// and an AUTOINCREMENT table whose sequence is ahead of its rows. The child
// table is created before its parent, so rows copied in table order only
// satisfy the foreign key at commit.
void make_source(sqlite3* db) {
    // Foreign keys are on, so the parent rows go in before the child rows. Deleting seq 4 leaves
    // rows 1 to 3 while sqlite_sequence stays at 4. The trigger has already logged all four
    // inserts, so a copy that fired it again would not match.
    exec_ok(db, R"(
        PRAGMA journal_mode = WAL;
        PRAGMA foreign_keys = ON;
        CREATE TABLE child(seq INTEGER PRIMARY KEY AUTOINCREMENT,
                           parent_id INTEGER NOT NULL REFERENCES parent(id), note TEXT);
        CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE) STRICT;
        CREATE TABLE settings(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;
        CREATE TABLE loose(a, b, doubled GENERATED ALWAYS AS (a * 2) VIRTUAL);
        CREATE TABLE log(msg TEXT);
        CREATE INDEX child_note ON child(parent_id) WHERE note IS NOT NULL;
        CREATE TRIGGER child_log AFTER INSERT ON child BEGIN INSERT INTO log VALUES('child ' || new.seq); END;
        CREATE VIEW "child ""names""" AS SELECT c.seq, p.name FROM child c JOIN parent p ON p.id = c.parent_id;
        INSERT INTO parent VALUES (1, 'one'), (2, 'two'), (3, 'three');
        INSERT INTO child(parent_id, note) VALUES (1, 'a'), (2, NULL), (3, 'c'), (1, 'd');
        DELETE FROM child WHERE seq = 4;
        INSERT INTO settings VALUES ('theme', 'dark'), ('lang', 'en');
        INSERT INTO loose(rowid, a, b) VALUES (5, 1, 'x'), (9, 2, 'y'), (40, 3, 'z');
        PRAGMA user_version = 29;
    )");
    exec_ok(db, std::string("INSERT INTO loose(rowid, a, b) VALUES (77, 4, '") + kSourceMarker + "')");
}

// Doubles embedded quotes, as SQL identifiers require: the view name child "names" becomes "child
// ""names""" and can be put into a statement.
std::string quote_id(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Everything an export must carry over, as text lines.
std::vector<std::string> dump(sqlite3* db, const std::string& schema) {
    std::vector<std::string> lines;
    const std::string s = quote_id(schema);
    // Sorting by type and name makes the result independent of creation order. Root page numbers
    // are left out because they may differ between two equal databases.
    for (const auto& row :
         query(db, "SELECT type, name, tbl_name, sql FROM " + s + ".sqlite_master ORDER BY type, name").rows) {
        lines.push_back(row[0] + "|" + row[1] + "|" + row[2] + "|" + row[3]);
    }
    // The list includes sqlite_sequence, so AUTOINCREMENT counters are compared along with the
    // ordinary rows.
    for (const auto& table :
         query(db, "SELECT name FROM " + s + ".sqlite_master WHERE type = 'table' ORDER BY name").rows) {
        const std::string t = s + "." + quote_id(table[0]);
        // Selecting the rowid exposes renumbering: the first row of loose gives "loose: 5 1 x 2",
        // with the generated column last. A WITHOUT ROWID table has no such column, so that query
        // fails and the next line orders by the first column instead.
        QueryResult rows = query(db, "SELECT rowid, * FROM " + t + " ORDER BY rowid");
        if (rows.rc != SQLITE_OK) rows = query(db, "SELECT * FROM " + t + " ORDER BY 1");
        EXPECT_EQ(rows.rc, SQLITE_OK) << t;
        for (const auto& row : rows.rows) {
            std::string line = table[0] + ":";
            for (const auto& value : row) line += " " + value;
            lines.push_back(line);
        }
    }
    lines.push_back("user_version " + scalar(db, "PRAGMA " + s + ".user_version"));
    return lines;
}

// The drops of the encrypted move: views first, then tables, never sqlite_*.
void drop_tables_and_views(sqlite3* db, const std::string& schema) {
    // Descending order puts 'view' before 'table'. Indexes and triggers need no drop of their own,
    // as they go with their table. The list is read in full before the first drop changes the
    // schema.
    const QueryResult objects = query(db, "SELECT type, name FROM " + quote_id(schema) +
                                              ".sqlite_master WHERE type IN ('view','table') AND name NOT LIKE "
                                              "'sqlite_%' ORDER BY type DESC");
    ASSERT_EQ(objects.rc, SQLITE_OK);
    for (const auto& row : objects.rows) {
        exec_ok(db, std::string(row[0] == "view" ? "DROP VIEW " : "DROP TABLE ") + quote_id(schema) + "." +
                        quote_id(row[1]));
    }
}

struct ExportCase {
    const char* name;
    bool target_exists;
};

class Export : public ::testing::TestWithParam<ExportCase> {};

TEST_P(Export, CopiesSchemaRowsSequenceAndVersion) {
    TempDir dir;
    const std::string source_path = dir.file("plain.sqlite");
    const std::string target_path = dir.file("plain.sqlite.sqlcipher");
    const SecretBytes key = make_key(31);
    if (GetParam().target_exists) {
        Connection old = open_keyed(target_path, key);
        // Holds both names that clash with the source under other definitions and objects the
        // source lacks. The dumps can only match if all of it is gone and version 28 has become
        // 29.
        exec_ok(old.get(), R"(
            PRAGMA journal_mode = WAL;
            CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT);
            CREATE TABLE child(seq INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER, note TEXT);
            CREATE TABLE stale(x);
            CREATE INDEX stale_x ON stale(x);
            CREATE VIEW stale_view AS SELECT x FROM stale;
            CREATE TRIGGER stale_trigger AFTER INSERT ON stale BEGIN DELETE FROM stale; END;
            INSERT INTO child(parent_id) VALUES (1), (1), (1), (1), (1), (1), (1), (1), (1);
            PRAGMA user_version = 28;
        )");
    }
    Connection db = open_db(source_path);
    make_source(db.get());
    auto attached = attach_encrypted(db.get(), target_path, "encrypted", key);
    ASSERT_TRUE(attached.has_value()) << attached.error().message;
    // The drops and the export share one transaction, so the old contents and their replacement
    // are committed together.
    exec_ok(db.get(), "BEGIN IMMEDIATE");
    if (GetParam().target_exists) {
        exec_ok(db.get(), "PRAGMA foreign_keys = OFF");  // no effect inside the transaction, as in the move
        drop_tables_and_views(db.get(), "encrypted");
        // Dropping child also removes its sequence row, which stood at 9, so the old counter
        // cannot mix with the source's 4.
        EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM encrypted.sqlite_sequence"), "0");
    }
    exec_ok(db.get(), "SELECT sqlcipher_export('encrypted')");
    exec_ok(db.get(), "COMMIT");

    EXPECT_EQ(scalar(db.get(), "PRAGMA encrypted.integrity_check"), "ok");
    EXPECT_TRUE(query(db.get(), "PRAGMA encrypted.foreign_key_check").rows.empty());
    const std::vector<std::string> expected = dump(db.get(), "main");
    EXPECT_EQ(dump(db.get(), "encrypted"), expected);
    // Comparing the dumps would not notice a counter missing from both, so the expected line is
    // spelled out: rowid 1, table child, sequence 4.
    EXPECT_NE(std::find(expected.begin(), expected.end(), "sqlite_sequence: 1 child 4"), expected.end());
    // SQLite refuses to detach inside a transaction, hence the COMMIT first. The migrated target
    // is in WAL mode, and closing its last connection moves the pages into the main file, which is
    // the one searched below.
    exec_ok(db.get(), "DETACH DATABASE encrypted");
    db.reset();

    EXPECT_FALSE(file_contains(target_path, kSourceMarker));
    Connection copy = open_keyed(target_path, key);
    EXPECT_EQ(dump(copy.get(), "main"), expected);
    // The copied trigger and view work on the copy.
    exec_ok(copy.get(), "INSERT INTO child(parent_id) VALUES (2)");
    // The source's counter was 4 although its highest row was 3, so the new row must get 5; 4
    // would mean the sequence was lost.
    EXPECT_EQ(scalar(copy.get(), "SELECT msg FROM log ORDER BY rowid DESC LIMIT 1"), "child 5");
    EXPECT_EQ(scalar(copy.get(), "SELECT name FROM \"child \"\"names\"\"\" WHERE seq = 5"), "two");
}

INSTANTIATE_TEST_SUITE_P(Targets, Export,
                         ::testing::Values(ExportCase{"new_file", false}, ExportCase{"migrated_file", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExportFailure, RefusesBadTargetsAndUndoesPartialWork) {
    TempDir dir;
    const SecretBytes key = make_key(32);
    const std::string target_path = dir.file("target.sqlcipher");
    {
        Connection target = open_keyed(target_path, key);
        // The clash on log stops the export partway, and version 3 shows whether the target's
        // header was touched.
        exec_ok(target.get(), "CREATE TABLE log(other); PRAGMA user_version = 3");
    }
    Connection db = open_db(dir.file("plain.sqlite"));
    make_source(db.get());
    ASSERT_TRUE(attach_encrypted(db.get(), target_path, "encrypted", key).has_value());

    for (const char* call : {"sqlcipher_export('main')", "sqlcipher_export('temp')", "sqlcipher_export('nosuch')",
                             "sqlcipher_export(NULL)"}) {
        EXPECT_EQ(exec(db.get(), std::string("SELECT ") + call), SQLITE_ERROR) << call;
    }
    // "log" already exists in the target: the export fails after creating
    // other tables, and none of its work remains.
    exec_ok(db.get(), "BEGIN IMMEDIATE");
    EXPECT_EQ(exec(db.get(), "SELECT sqlcipher_export('encrypted')"), SQLITE_ERROR);
    // COMMIT rather than ROLLBACK: a rollback would hide leftovers, while this keeps whatever the
    // failed statement did not undo itself.
    exec_ok(db.get(), "COMMIT");
    EXPECT_EQ(scalar(db.get(), "SELECT group_concat(name) FROM encrypted.sqlite_master"), "log");
    EXPECT_EQ(scalar(db.get(), "PRAGMA encrypted.user_version"), "3");
    EXPECT_EQ(scalar(db.get(), "PRAGMA defer_foreign_keys"), "0");
}

TEST(KeyedAttach, WrongKeyOrPlaintextFileIsRefused) {
    TempDir dir;
    const SecretBytes key = make_key(33);
    const std::string encrypted = dir.file("e.sqlcipher");
    const std::string plain = dir.file("p.sqlite");
    {
        // Both files get a table so that they have a first page to check; an empty file would give
        // the key nothing to fail on.
        Connection e = open_keyed(encrypted, key);
        exec_ok(e.get(), "CREATE TABLE t(x)");
        Connection p = open_db(plain);
        exec_ok(p.get(), "CREATE TABLE t(x)");
    }
    Connection db = open_db(":memory:");
    auto wrong = attach_encrypted(db.get(), encrypted, "encrypted", make_key(34));
    ASSERT_FALSE(wrong.has_value());
    // The mask reduces an extended result code to its primary one, as 266 (SQLITE_IOERR_READ)
    // becomes 10 (SQLITE_IOERR).
    EXPECT_EQ(wrong.error().code & 0xff, SQLITE_NOTADB);
    // Reuses the schema name of the refused attach, which works only if that attempt released it.
    auto unkeyed_plain = attach_encrypted(db.get(), plain, "encrypted", key);
    ASSERT_FALSE(unkeyed_plain.has_value());
    EXPECT_EQ(unkeyed_plain.error().code & 0xff, SQLITE_NOTADB);
    // Nothing stays attached, and a later plain ATTACH of the file gets no key.
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM pragma_database_list"), "1");
    EXPECT_EQ(exec(db.get(), "ATTACH DATABASE '" + encrypted + "' AS later"), SQLITE_NOTADB);

    // The right key must still work on this connection after three refusals.
    ASSERT_TRUE(attach_encrypted(db.get(), encrypted, "encrypted", key).has_value());
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM encrypted.t"), "0");
}

}  // namespace
}  // namespace norvalis::cipher::test
