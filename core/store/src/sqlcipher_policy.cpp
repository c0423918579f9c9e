/*
 * Keeps the encryption policy in its two forms, the single row of core_sqlcipher_policy and a
 * shared atomic cell of two bits, and finds out which store files exist. The row also holds the
 * retired mark and the instance id that tie a plaintext store to its encrypted sibling. The row
 * and the cell are updated by separate functions, so a caller that needs both in step must change
 * both. Errors from SQL or the file system are returned and never read as "not retired" or
 * "absent".
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "norvalis/store/policy_row.hpp"
#include "sql.hpp"

namespace norvalis::store::sqlcipher {

using store::SqlError;

// Enabled is bit 1 and fail_closed is bit 2, so both together give 3. policy_from_bits must use
// the same layout.
std::uint8_t policy_to_bits(bool enabled, bool fail_closed) noexcept {
    return static_cast<std::uint8_t>((enabled ? 1U : 0U) | (fail_closed ? 2U : 0U));
}

PolicyFlagsCell make_policy_flags(std::uint8_t bits) { return std::make_shared<std::atomic<std::uint8_t>>(bits); }

// Both flags go into one atomic store, so a reader never sees a new `enabled` with an old
// `fail_closed`. The cell must not be null.
void store_policy_bits(const PolicyFlagsCell& cell, bool enabled, bool fail_closed) noexcept {
    cell->store(policy_to_bits(enabled, fail_closed));
}

// Higher bits are ignored: 6 gives enabled false and fail_closed true.
SqlcipherPolicy policy_from_bits(std::uint8_t bits) noexcept {
    return SqlcipherPolicy{(bits & 1U) != 0, (bits & 2U) != 0};
}

SqlcipherPolicy policy_from_bits(const PolicyFlagsCell& cell) noexcept { return policy_from_bits(cell->load()); }

// The WHERE clause skips the write if both flags already have these values, and matching no row is
// still a success.
std::expected<void, StoreError> update_policy(sqlite3* db, bool enabled, bool fail_closed) {
    auto updated = store::sql::execute(db,
                                       "UPDATE core_sqlcipher_policy SET enabled=?1, fail_closed=?2 "
                                       "WHERE singleton=1 AND (enabled<>?1 OR fail_closed<>?2)",
                                       {store::sql::flag(enabled), store::sql::flag(fail_closed)});
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
}

std::expected<SqlcipherPolicy, StoreError> read_policy(sqlite3* db) {
    return store::sql::query_one(
        db, "SELECT enabled, fail_closed FROM core_sqlcipher_policy WHERE singleton=1", {},
        [](const store::sql::Row& row) -> std::expected<SqlcipherPolicy, SqlError> {
            SqlcipherPolicy policy;
            // Columns are read by position, so their order must follow the SELECT.
            auto read = store::sql::Columns(row).boolean(0, policy.enabled).boolean(1, policy.fail_closed).result();
            if (!read) return std::unexpected(std::move(read.error()));
            return policy;
        });
}

std::expected<bool, StoreError> is_retired(sqlite3* db) {
    auto retired = store::sql::query_int(db, "SELECT retired FROM core_sqlcipher_policy WHERE singleton=1");
    if (!retired) return std::unexpected(std::move(retired.error()));
    return *retired == 1;
}

// For databases that may not have the policy table yet: these are simply not retired, whereas
// is_retired would fail on the missing table.
std::expected<bool, StoreError> policy_marks_retired(sqlite3* db) {
    auto exists = store::sql::query_bool(
        db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='core_sqlcipher_policy')");
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return false;
    return is_retired(db);
}

// Accepts exactly 32 hex digits in either case; 31 digits or a single 'g' is refused as a
// decryption failure.
std::expected<std::string, StoreError> retired_source_instance(sqlite3* db) {
    auto text =
        store::sql::query_text(db, "SELECT source_instance FROM core_sqlcipher_policy WHERE singleton=1 AND retired=1");
    if (!text) return std::unexpected(std::move(text.error()));
    bool hex = text->size() == 32;
    for (char c : *text) {
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (!hex) return std::unexpected(StoreError::database_decryption_failed());
    return std::move(*text);
}

// Unlike retired_source_instance, this reads the row whether retired or not, allows NULL and does
// not check the text.
std::expected<std::optional<std::string>, StoreError> read_source_instance(sqlite3* db) {
    return store::sql::query_one(db, "SELECT source_instance FROM core_sqlcipher_policy WHERE singleton=1", {},
                                 [](const store::sql::Row& row) { return row.optional_text(0); });
}

std::filesystem::path encrypted_path(const std::filesystem::path& path) {
    std::filesystem::path out = path;
    // Appends to the file name and adds no directory: "Core/store.sqlite" becomes
    // "Core/store.sqlite.sqlcipher".
    out += ".sqlcipher";
    return out;
}

namespace {

enum class Probe { Absent, Present, Failed };

// Presence of one name, without following a final symbolic link.
Probe probe(const std::filesystem::path& path, struct stat* out = nullptr) {
    struct stat st {};
    // Only ENOENT proves absence. Any other error, such as a denied directory, is a failure, so
    // that a store that cannot be seen is not taken for missing.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Probe::Absent : Probe::Failed;
    if (out != nullptr) *out = st;
    return Probe::Present;
}

}  // namespace

// True if the plaintext file is missing or has zero bytes and the encrypted file or one of its
// side files exists. An empty store.sqlite beside store.sqlite.sqlcipher-wal therefore gives true.
std::expected<bool, StoreError> only_encrypted_store_exists(const std::filesystem::path& path) {
    struct stat st {};
    switch (probe(path, &st)) {
        case Probe::Failed: return std::unexpected(StoreError::database_decryption_failed());
        case Probe::Present:
            if (st.st_size > 0) return false;
            break;
        case Probe::Absent: break;
    }
    const auto encrypted = encrypted_path(path);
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

}  // namespace norvalis::store::sqlcipher
