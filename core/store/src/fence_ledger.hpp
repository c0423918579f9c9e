#pragma once

// The storage generation fence: a database that holds nothing but the
// migration history of this build followed by one row past its last version,
// and a proof (a nonce). The ordinary open refuses it through the migration
// runner (DatabaseTooNew one past the latest version); only the open's fence
// mode accepts it and writes it.
//
// The fence's two tables:
//   core_schema_migrations          versions 1..latest as the migration table
//                                   names and checksums them, then latest+1
//                                   ("storage_generation_reset_fence_v1",
//                                   "metadata-only-storage-generation-fence-v1")
//   core_storage_generation_fence   singleton = 1, nonce = 32 lowercase hex digits
//
// Every fence failure is CorruptState with the kind "storage generation
// fence"; history failures are MigrationDrift or DatabaseTooNew.

#include <expected>
#include <functional>
#include <string_view>

#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::store::sqlcipher {

inline constexpr std::string_view kFenceKind = "storage generation fence";
inline constexpr std::string_view kFenceTable = "core_storage_generation_fence";
inline constexpr std::string_view kFenceMigrationName = "storage_generation_reset_fence_v1";
inline constexpr std::string_view kFenceMigrationChecksum = "metadata-only-storage-generation-fence-v1";

// What verify_fence_ledger found.
enum class FenceLedgerState : std::uint8_t {
    Empty,  // no table at all
    Store,  // a store of this build (history consistent with the migration table)
    Fence,  // a complete fence
};

// Accepts an empty database, a store whose history is consistent with this
// build, and a complete fence; refuses everything else.
std::expected<FenceLedgerState, store::StoreError> inspect_fence_ledger(sqlite3* db);
std::expected<void, store::StoreError> verify_fence_ledger(sqlite3* db);

// A check run at the fence mode's fixed points: the open's file check
// followed by the fence request's own check.
using FenceCheck = std::function<std::expected<void, store::StoreError>()>;

// Empties a file that SQLite does not accept as a database (SQLITE_NOTADB or
// SQLITE_CORRUPT), with the checks before and after. A readable database is
// left alone; any other failure is returned.
std::expected<void, store::StoreError> reset_damaged_file(sqlite3* db, const FenceCheck& check);

// Replaces everything in the database with the fence holding `nonce`:
// verified first, written in one IMMEDIATE transaction (freed pages
// overwritten), vacuumed, the WAL truncated, then verified and read back.
// `check` runs before the commit; `file_check` (the open's file check alone)
// after the vacuum and after the checkpoint. A failure before the commit
// leaves the database as it was.
std::expected<void, store::StoreError> write_fence(sqlite3* db, std::string_view nonce, const FenceCheck& check,
                                                   const FenceCheck& file_check);

}  // namespace norvalis::store::sqlcipher
