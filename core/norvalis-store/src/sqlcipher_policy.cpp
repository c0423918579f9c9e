/*
 * Holds the two policy switches, enabled and fail_closed, in two places: the singleton row of
 * core_sqlcipher_policy and a shared atomic byte that can be read without a query. No function
 * here copies one to the other, so a caller that wants both to agree must update both. The row
 * also carries the retirement mark and the source instance, and the queries pass on the first
 * error they meet. The path functions need no database handle and decide from file names and sizes
 * alone whether just the encrypted store is there.
 */
#include "norvalis/store/sqlcipher_policy.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "local_sql.hpp"

namespace norvalis::sqlcipher {

namespace local_sql = store::local_sql;

// Bit 0 is enabled and bit 1 is fail_closed, so (false, true) gives 2 and (true, true) gives 3.
// policy_from_bits must keep the same layout.
std::uint8_t policy_to_bits(bool enabled, bool fail_closed) noexcept {
    return static_cast<std::uint8_t>((enabled ? 1U : 0U) | (fail_closed ? 2U : 0U));
}

PolicyFlagsCell make_policy_flags(std::uint8_t bits) { return std::make_shared<std::atomic<std::uint8_t>>(bits); }

void store_policy_bits(const PolicyFlagsCell& cell, bool enabled, bool fail_closed) noexcept {
    // Both switches go out in a single atomic store, so a concurrent reader cannot see the new
    // enabled with the old fail_closed.
    cell->store(policy_to_bits(enabled, fail_closed));
}

SqlcipherPolicy policy_from_bits(std::uint8_t bits) noexcept {
    // Higher bits are ignored: 6 reads as enabled false, fail_closed true.
    return SqlcipherPolicy{(bits & 1U) != 0, (bits & 2U) != 0};
}

SqlcipherPolicy policy_from_bits(const PolicyFlagsCell& cell) noexcept { return policy_from_bits(cell->load()); }

std::expected<void, StoreError> update_policy(sqlite3* db, bool enabled, bool fail_closed) {
    // The WHERE clause skips a row that already has both values, so repeating a policy changes
    // nothing. Success means that the statement ran, not that a row changed.
    auto stmt = local_sql::prepare(db,
                                   "UPDATE core_sqlcipher_policy SET enabled=?1, fail_closed=?2 "
                                   "WHERE singleton=1 AND (enabled<>?1 OR fail_closed<>?2)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    sqlite3_bind_int(stmt->get(), 1, enabled ? 1 : 0);
    sqlite3_bind_int(stmt->get(), 2, fail_closed ? 1 : 0);
    auto done = local_sql::step(db, *stmt);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

std::expected<SqlcipherPolicy, StoreError> read_policy(sqlite3* db) {
    auto stmt = local_sql::prepare(db, "SELECT enabled, fail_closed FROM core_sqlcipher_policy WHERE singleton=1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto row = local_sql::step_row(db, *stmt); !row) return std::unexpected(std::move(row.error()));
    auto enabled = local_sql::column_bool(*stmt, 0);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    auto fail_closed = local_sql::column_bool(*stmt, 1);
    if (!fail_closed) return std::unexpected(std::move(fail_closed.error()));
    return SqlcipherPolicy{*enabled, *fail_closed};
}

std::expected<bool, StoreError> is_retired(sqlite3* db) {
    auto stmt = local_sql::prepare(db, "SELECT retired FROM core_sqlcipher_policy WHERE singleton=1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto row = local_sql::step_row(db, *stmt); !row) return std::unexpected(std::move(row.error()));
    auto retired = local_sql::column_int(*stmt, 0);
    if (!retired) return std::unexpected(std::move(retired.error()));
    // The value is read as an integer and 1 alone means retired; 0 or 2 gives false.
    return *retired == 1;
}

std::expected<bool, StoreError> policy_marks_retired(sqlite3* db) {
    // The table is looked up first because SQLite cannot prepare a SELECT on a missing table. A
    // database without it is thus reported as not retired instead of as an error.
    auto stmt = local_sql::prepare(
        db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='core_sqlcipher_policy')");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto row = local_sql::step_row(db, *stmt); !row) return std::unexpected(std::move(row.error()));
    auto exists = local_sql::column_bool(*stmt, 0);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return false;
    return is_retired(db);
}

std::expected<std::string, StoreError> retired_source_instance(sqlite3* db) {
    auto stmt =
        local_sql::prepare(db, "SELECT source_instance FROM core_sqlcipher_policy WHERE singleton=1 AND retired=1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto row = local_sql::step_row(db, *stmt); !row) return std::unexpected(std::move(row.error()));
    auto text = local_sql::column_text(*stmt, 0);
    if (!text) return std::unexpected(std::move(text.error()));
    // The length is tested before the digits, so an empty text fails although the loop has nothing
    // to inspect. Both letter cases pass and the text is returned unchanged.
    bool hex = text->size() == 32;
    for (char c : *text) {
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (!hex) return std::unexpected(StoreError::database_decryption_failed());
    return std::move(*text);
}

std::filesystem::path encrypted_path(const std::filesystem::path& path) {
    std::filesystem::path out = path;
    // Appends to the file name itself: core.sqlite becomes core.sqlite.sqlcipher in the same
    // directory, where the / operator would have made a child path.
    out += ".sqlcipher";
    return out;
}

namespace {

enum class Probe { Absent, Present, Failed };

// Presence of one name, without following a final symbolic link.
Probe probe(const std::filesystem::path& path, struct stat* out = nullptr) {
    struct stat st {};
    // ENOENT alone counts as absence. Another error, such as a denied directory search, leaves the
    // question open and must not pass for a missing file.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Probe::Absent : Probe::Failed;
    if (out != nullptr) *out = st;
    return Probe::Present;
}

}  // namespace

std::expected<bool, StoreError> only_encrypted_store_exists(const std::filesystem::path& path) {
    struct stat st {};
    switch (probe(path, &st)) {
        case Probe::Failed: return std::unexpected(StoreError::database_decryption_failed());
        case Probe::Present:
            // An empty file at the plaintext path counts like a missing one, so the search for the
            // encrypted store goes on.
            if (st.st_size > 0) return false;
            break;
        case Probe::Absent: break;
    }
    const auto encrypted = encrypted_path(path);
    // The empty suffix tests the encrypted database itself. A side file left without it, for
    // example a lone -wal, is also enough for true.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        auto name = encrypted;
        name += suffix;
        switch (probe(name)) {
            case Probe::Present: return true;
            case Probe::Failed: return std::unexpected(StoreError::database_decryption_failed());
            case Probe::Absent: break;
        }
    }
    return false;
}

}  // namespace norvalis::sqlcipher
