#pragma once

// The policy row of one database file (`core_sqlcipher_policy`, one row) and
// the names of a location's two files. All reads and writes run on the
// caller's connection, inside the caller's transaction when it holds one; a
// missing table or row is Sql.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "norvalis/store/sqlcipher_policy.hpp"

struct sqlite3;

namespace norvalis::store::sqlcipher {

std::expected<void, StoreError> update_policy(sqlite3* db, bool enabled, bool fail_closed);
std::expected<SqlcipherPolicy, StoreError> read_policy(sqlite3* db);
// False when the database has no policy table at all; else is_retired.
std::expected<bool, StoreError> policy_marks_retired(sqlite3* db);
// The instance id the encrypted twin was made from, for a retired plaintext
// file. Not retired or unreadable: Sql; not 32 hexadecimal digits (either
// case): DatabaseDecryptionFailed.
std::expected<std::string, StoreError> retired_source_instance(sqlite3* db);
// `source_instance` of the policy row: absent when NULL.
std::expected<std::optional<std::string>, StoreError> read_source_instance(sqlite3* db);

// The encrypted twin of the plaintext database at `path`.
std::filesystem::path encrypted_path(const std::filesystem::path& path);

// True when the plaintext file is absent or empty and the encrypted twin or
// one of its sidecars exists. A probe that fails for another reason than
// "not found" is DatabaseDecryptionFailed.
std::expected<bool, StoreError> only_encrypted_store_exists(const std::filesystem::path& path);

}  // namespace norvalis::store::sqlcipher
