/*
 * Gives tests a scratch directory, plain or keyed connections, small SQL runners and raw access to
 * the bytes on disk. A typical test opens a database inside a TempDir, runs SQL through it, closes
 * it, then inspects or alters the file and opens it again. Problems in opening or keying are
 * recorded as non-fatal expectations, so a caller still gets a connection object back and carries
 * on.
 */
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "norvalis/cipher/cipher.hpp"
#include "norvalis/support/hex.hpp"
#include "norvalis/support/secret.hpp"

namespace norvalis::cipher::test {

namespace fs = std::filesystem;
using support::SecretBytes;

inline SecretBytes make_key(std::uint8_t seed) {
    SecretBytes key(kKeySize);
    // The sum wraps modulo 256: seed 1 gives 1, 8, 15 and so on. Two different seeds differ in
    // every byte.
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(seed + i * 7);
    return key;
}

inline std::string key_literal(const SecretBytes& key) { return "x'" + support::hex_encode(key.span()) + "'"; }

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
        std::string pattern = (fs::temp_directory_path() / "norvalis-cipher-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec; an exception leaving a
        // destructor would end the program.
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline Connection open_db(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    auto db = open_database(path, flags);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
    return db ? std::move(*db) : Connection{};
}

// Runs SQL; returns SQLite's primary result code.
inline int exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    // Extended codes keep the primary code in the low byte: SQLITE_IOERR_READ, 266, becomes 10,
    // SQLITE_IOERR.
    return rc & 0xff;
}

inline void exec_ok(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // A fatal assertion returns from this helper only; the calling test keeps running.
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
}

struct QueryResult {
    int rc = SQLITE_OK;  // primary code of the first failure
    std::vector<std::vector<std::string>> rows;
};

// Every column as text ("NULL" for null), rows in order.
inline QueryResult query(sqlite3* db, const std::string& sql) {
    QueryResult result;
    sqlite3_stmt* stmt = nullptr;
    // With no tail pointer, only the first statement in the string is run.
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        result.rc = rc & 0xff;
        return result;
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const auto* text = sqlite3_column_text(stmt, c);
            // SQLite may free the text at the next step, so it is copied here.
            row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
        }
        result.rows.push_back(std::move(row));
    }
    // Rows read before a failure stay in the result beside its code.
    if (rc != SQLITE_DONE) result.rc = rc & 0xff;
    sqlite3_finalize(stmt);
    return result;
}

inline std::string scalar(sqlite3* db, const std::string& sql) {
    const QueryResult result = query(db, sql);
    EXPECT_EQ(result.rc, SQLITE_OK) << sql;
    return result.rows.empty() || result.rows[0].empty() ? std::string("<none>") : result.rows[0][0];
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    // A missing file reads as empty, so file_contains answers false for an absent journal.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool file_contains(const std::string& path, const std::string& needle) {
    const std::vector<std::uint8_t> bytes = read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    return text.find(needle) != std::string::npos;
}

inline std::size_t file_size(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
}

// Opens `path` and keys it with `key` through `set_key`.
inline Connection open_keyed(const std::string& path, const SecretBytes& key, const CipherParams& params = {},
                             int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    Connection db = open_db(path, flags);
    // An empty connection has no handle to key.
    if (!db) return db;
    // Keying comes before any read, since set_key refuses a database already read.
    auto keyed = set_key(db.get(), "main", key, params);
    EXPECT_TRUE(keyed.has_value()) << (keyed ? "" : keyed.error().message);
    return db;
}

// Closes without checkpointing, leaving the WAL as a crash would.
inline void close_leaving_wal(Connection db) {
    // Closing the last connection normally checkpoints and deletes the WAL.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.reset();
}

}  // namespace norvalis::cipher::test
