#pragma once

// Encrypted SQLite databases on the packaged SQLite: a VFS layer over the
// default VFS that encrypts every page of the main database file, of the WAL
// and of the rollback journal, in the page format of SQLCipher 4 (or of
// SQLCipher 3 through the parameters). Files opened without a key pass
// through unchanged.
//
// A connection opened through the layer answers `PRAGMA cipher_version` and
// takes its key from `PRAGMA key = "x'<64 hex digits>'"` or, without any SQL
// text holding the key, from `set_key`. Either must come before the first
// read of the database. A wrong key, a plaintext file opened with a key and an
// encrypted file opened without one fail the first schema read with
// SQLITE_NOTADB; a page whose authentication code does not verify is never
// returned (SQLITE_NOTADB for page 1, SQLITE_CORRUPT for any other). The page
// size SQLite uses for an encrypted file never comes from encrypted bytes, so
// a damaged page fails only the reads of that page.
//
// Database content never reaches the disk unencrypted: the temporary files
// SQLite makes for a connection of the layer (temporary databases, statement
// journals, sorter and materialisation files) are held in memory only, keyed
// connection or not, whatever `temp_store` says. A large sort or temporary
// table therefore costs memory, not disk.
//
// Every connection opened after `register_cipher_vfs` also has the SQL
// function `sqlcipher_export(schema)`, which copies the main database
// (schema, rows, sqlite_sequence, user_version) into the attached `schema`
// inside the caller's transaction.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "norvalis/support/secret.hpp"

namespace norvalis::cipher {

// The hash of the page authentication code and of the derivation of its key.
enum class HmacHash : std::uint8_t { Sha1, Sha512 };

// The page format's parameters. The default is SQLCipher 4's.
struct CipherParams {
    std::uint32_t page_size = 4096;
    HmacHash hmac = HmacHash::Sha512;
    // PBKDF2 iterations that derive the authentication key from the key.
    std::uint32_t hmac_key_iterations = 2;

    // Bytes kept at the end of every page: the 16-byte IV and the
    // authentication code, rounded up to the cipher block of 16.
    std::uint32_t reserve_size() const noexcept;

    friend bool operator==(const CipherParams&, const CipherParams&) = default;
};

CipherParams sqlcipher4_params() noexcept;
// 1024-byte pages, HMAC-SHA1, 48 reserved bytes.
CipherParams sqlcipher3_params() noexcept;

// Raw key length: AES-256.
inline constexpr std::size_t kKeySize = 32;

// The layer's VFS name. `register_cipher_vfs` makes it the default VFS.
inline constexpr const char* kVfsName = "norvalis-cipher";

// A SQLite failure: the result code (extended where SQLite gave one) and
// its message.
struct Error {
    int code = SQLITE_ERROR;
    std::string message;
};

// Registers the VFS as the default VFS and `sqlcipher_export` for every
// connection opened afterwards. Safe to call from any thread, any number of
// times; only the first call does the work, later calls return its result.
std::expected<void, Error> register_cipher_vfs();

// The text that `PRAGMA cipher_version` answers.
std::string_view cipher_version() noexcept;

struct ConnectionCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Registers the layer, then `sqlite3_open_v2(path, flags)` through it. On
// failure the connection is closed and SQLite's code and message returned.
std::expected<Connection, Error> open_database(const std::string& path, int flags);

// Keys the database `schema` ("main" or an attached name) of the connection
// with a raw 32-byte key, without SQL text. Must come before the first read of
// that database; an empty file becomes a new encrypted database.
std::expected<void, Error> set_key(sqlite3* db, const char* schema, const support::SecretBytes& key,
                                   const CipherParams& params = {});

// Attaches the encrypted database at `path` as `schema`: the key is held for
// that path on this thread only for the duration of the ATTACH statement and
// wiped afterwards. A new or empty file becomes a new encrypted database; a
// wrong key fails the ATTACH with SQLITE_NOTADB.
std::expected<void, Error> attach_encrypted(sqlite3* db, const std::string& path, const std::string& schema,
                                            const support::SecretBytes& key, const CipherParams& params = {});

}  // namespace norvalis::cipher
