/*
 * Builds the version-29 schema in a plain file and in one keyed through the cipher VFS, reopens
 * both, and compares their schema listings with an in-memory build of the same version. The files
 * are written by a first round of connections and read back through new ones, so the comparison
 * covers what reached the files. Listing errors come back as rows, which lets the last step check
 * that the encrypted file is unreadable without its key.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "norvalis/cipher/cipher.hpp"
#include "norvalis/support/secret.hpp"
#include "schema_fixture.hpp"

namespace {

namespace fixture = norvalis::store::testing;
namespace cipher = norvalis::cipher;
using norvalis::support::SecretBytes;

class SchemaScratchDir {
public:
    // mkdtemp replaces the six X characters in the buffer it is given, so the string must be
    // writable and holds the real path only after the call.
    SchemaScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvalis-schema-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~SchemaScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A failure becomes a row such as "error: 26", so callers compare outcomes as data. The coalesce
// matters for automatic indexes: their sql is NULL, and joining text with NULL would make the
// whole row NULL.
std::vector<std::string> schema_rows(sqlite3* db) {
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db,
                                      "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || coalesce(sql, '') "
                                      "FROM sqlite_schema ORDER BY type, name",
                                      -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        rows.push_back("error: " + std::to_string(sqlite3_extended_errcode(db)));
        return rows;
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    if (step != SQLITE_DONE) rows.push_back("error: " + std::to_string(sqlite3_extended_errcode(db)));
    sqlite3_finalize(stmt);
    return rows;
}

std::string file_head(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(16, '\0');
    in.read(head.data(), 16);
    return head;
}

// The store's tables need nothing of the encrypted layer: the same texts
// build the same schema in a plain file and in an encrypted one.
TEST(StoreSchemaStorage, EncryptedAndPlainFilesHoldTheSameSchema) {
    ASSERT_TRUE(cipher::register_cipher_vfs());
    SecretBytes key(cipher::kKeySize);
    ASSERT_TRUE(norvalis::support::random_bytes(key.span()));
    SchemaScratchDir dir;
    const std::string plain = dir.file("core.sqlite");
    const std::string encrypted = dir.file("core.sqlite.sqlcipher");

    auto open = [&](const std::string& path, bool keyed) -> cipher::Connection {
        auto db = cipher::open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (!db) {
            ADD_FAILURE() << db.error().message;
            return nullptr;
        }
        if (keyed) {
            auto keyed_ok = cipher::set_key(db->get(), "main", key);
            if (!keyed_ok) ADD_FAILURE() << keyed_ok.error().message;
        }
        return std::move(*db);
    };
    for (const auto& [path, keyed] : {std::pair{plain, false}, std::pair{encrypted, true}}) {
        SCOPED_TRACE(path);
        cipher::Connection db = open(path, keyed);
        ASSERT_TRUE(db);
        ASSERT_TRUE(fixture::exec(db.get(),
                                  "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                                  "PRAGMA foreign_keys = ON;"));
        ASSERT_TRUE(fixture::exec(db.get(), "BEGIN IMMEDIATE;"));
        auto built = fixture::build_schema_version(db.get(), 29);
        ASSERT_TRUE(built) << built.error();
        ASSERT_TRUE(fixture::exec(db.get(), "COMMIT;"));
    }

    auto memory = fixture::memory_database_at(29);
    ASSERT_TRUE(memory) << memory.error();
    const auto expected = schema_rows(memory->get());
    // A failed listing ends in an error row and is short, so the size check keeps equal failures
    // from passing as equal schemas.
    ASSERT_GT(expected.size(), 60u);

    cipher::Connection plain_db = open(plain, false);
    cipher::Connection encrypted_db = open(encrypted, true);
    ASSERT_TRUE(plain_db && encrypted_db);
    EXPECT_EQ(schema_rows(plain_db.get()), expected);
    EXPECT_EQ(schema_rows(encrypted_db.get()), expected);

    // The explicit length of 16 keeps the closing NUL, which belongs to SQLite's file header.
    EXPECT_EQ(file_head(plain), std::string("SQLite format 3\0", 16));
    EXPECT_NE(file_head(encrypted), std::string("SQLite format 3\0", 16));

    // Without its key the encrypted file cannot be read.
    cipher::Connection keyless = open(encrypted, false);
    // Opening succeeds without the key because SQLite reads the header only when a statement needs
    // it, so the error appears in schema_rows.
    ASSERT_TRUE(keyless);
    const auto rows = schema_rows(keyless.get());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front(), "error: " + std::to_string(SQLITE_NOTADB));
}

}  // namespace
