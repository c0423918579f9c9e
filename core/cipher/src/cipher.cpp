/*
 * Registers the encrypting VFS once per process and opens, keys and attaches databases through it.
 * Opening and attaching both run the registration first, so callers need no separate setup call. A
 * key reaches the VFS in one of two ways: set_key sends it to an open database through a file
 * control, while attach_encrypted leaves it with the VFS under the resolved path, runs ATTACH and
 * takes it back. SQLite failures come back as Error values, with the code and message read before
 * later calls can replace them.
 */
#include "norvalis/cipher/cipher.hpp"

#include <cstring>
#include <mutex>
#include <optional>

#include "page_codec.hpp"
#include "vfs.hpp"

namespace norvalis::cipher {
namespace {

constexpr std::string_view kCipherVersion = "1.0.0 norvalis-cipher";

// SQLite runs this for each new connection once it is an auto extension. SQLITE_DIRECTONLY bars
// the function from views, triggers and other schema SQL, so a database file cannot start an
// export by itself.
int connection_init(sqlite3* db, char** /*error*/, const sqlite3_api_routines* /*api*/) {
    return sqlite3_create_function_v2(db, "sqlcipher_export", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                      detail::export_function, nullptr, nullptr, nullptr);
}

// Call this before any other use of db, which could overwrite its error state. With no handle, or
// when the handle reports no error, the code falls back to rc.
Error sqlite_error(sqlite3* db, int rc) {
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    return Error{code != SQLITE_OK ? code : rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

}  // namespace

std::string_view cipher_version() noexcept { return kCipherVersion; }

std::expected<void, Error> register_cipher_vfs() {
    // Threads that arrive during the first call wait in call_once and then read the finished
    // result. A failure is kept as well and not retried.
    static std::once_flag once;
    static int result = SQLITE_OK;
    std::call_once(once, [] {
        result = sqlite3_initialize();
        if (result == SQLITE_OK) result = detail::register_vfs();
        if (result == SQLITE_OK) {
            result = sqlite3_auto_extension(reinterpret_cast<void (*)()>(&connection_init));
        }
    });
    if (result != SQLITE_OK) {
        return std::unexpected(
            Error{result, std::string("cannot register the cipher layer: ") + sqlite3_errstr(result)});
    }
    return {};
}

std::expected<Connection, Error> open_database(const std::string& path, int flags) {
    if (auto registered = register_cipher_vfs(); !registered) return std::unexpected(registered.error());
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, kVfsName);
    // SQLite can hand back a handle even when opening fails. Owning it at once closes it on both
    // paths, and the error is still read from raw before db is destroyed.
    Connection db(raw);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
    return db;
}

std::expected<void, Error> set_key(sqlite3* db, const char* schema, const support::SecretBytes& key,
                                   const CipherParams& params) {
    if (schema == nullptr) schema = "main";
    // The request only points at the caller's key and params, which outlive this synchronous call.
    // The VFS may fill in message to explain a refusal.
    detail::KeyRequest request{&key, &params, {}};
    const int rc = sqlite3_file_control(db, schema, detail::kSetKeyOp, &request);
    if (rc == SQLITE_OK) {
        // SQLite's first read of page 1 then covers exactly one page of the
        // codec. A page size SQLite took from a plaintext header stays fixed.
        char* sql = sqlite3_mprintf("PRAGMA \"%w\".page_size = %u", schema, params.page_size);
        if (sql == nullptr) return std::unexpected(Error{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)});
        const int pragma_rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        sqlite3_free(sql);
        if (pragma_rc != SQLITE_OK) return std::unexpected(sqlite_error(db, pragma_rc));
        return {};
    }
    // SQLITE_NOTFOUND is the answer of a VFS that does not know the operation, so it is reported
    // as misuse.
    if (rc == SQLITE_NOTFOUND) {
        return std::unexpected(Error{SQLITE_MISUSE, "the database is not opened through the cipher layer"});
    }
    return std::unexpected(Error{rc, request.message.empty() ? sqlite3_errstr(rc) : request.message});
}

std::expected<void, Error> attach_encrypted(sqlite3* db, const std::string& path, const std::string& schema,
                                            const support::SecretBytes& key, const CipherParams& params) {
    if (auto registered = register_cipher_vfs(); !registered) return std::unexpected(registered.error());
    // The checks come before the key is held, so these early returns leave nothing to release.
    if (key.size() != kKeySize) return std::unexpected(Error{SQLITE_MISUSE, "the key must be 32 bytes"});
    if (std::string why = detail::check_params(params); !why.empty()) {
        return std::unexpected(Error{SQLITE_MISUSE, why});
    }
    sqlite3_vfs* vfs = detail::cipher_vfs();
    // The key is held under the full path because that is the name SQLite passes to the VFS on
    // open. The buffer has room for mxPathname bytes and the terminator.
    std::string full(static_cast<std::size_t>(vfs->mxPathname) + 1, '\0');
    const int path_rc = vfs->xFullPathname(vfs, path.c_str(), vfs->mxPathname + 1, full.data());
    // SQLITE_OK_SYMLINK is also a success: the path was resolved through a symbolic link.
    if (path_rc != SQLITE_OK && path_rc != SQLITE_OK_SYMLINK) {
        return std::unexpected(Error{path_rc, "cannot resolve the database path"});
    }
    full.resize(std::strlen(full.c_str()));

    detail::hold_attach_key(std::move(full), key.clone(), params);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS ?2", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, schema.c_str(), static_cast<int>(schema.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(stmt);
    }
    // Captured before the finalize and the release, while db still describes the ATTACH failure.
    std::optional<Error> failure;
    if (rc != SQLITE_DONE) failure = sqlite_error(db, rc);
    sqlite3_finalize(stmt);
    // Runs whether ATTACH succeeded or failed, so the key does not stay held on this thread. The
    // result tells whether a file open picked it up.
    const bool taken = detail::release_attach_key();
    if (failure) return std::unexpected(*failure);
    if (!taken) {
        // The file was not opened through this layer: do not leave it attached unkeyed.
        sqlite3_stmt* detach = nullptr;
        if (sqlite3_prepare_v2(db, "DETACH DATABASE ?1", -1, &detach, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(detach, 1, schema.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(detach);
        }
        sqlite3_finalize(detach);
        return std::unexpected(Error{SQLITE_MISUSE, "the attached database is not opened through the cipher layer"});
    }
    return {};
}

}  // namespace norvalis::cipher
