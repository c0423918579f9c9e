#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::sqlcipher {

using store::StoreError;

// Whether the database should be encrypted, and whether a failure to use
// encryption must keep the store from writing the plaintext file.
struct SqlcipherPolicy {
    bool enabled = false;
    bool fail_closed = false;
    friend bool operator==(const SqlcipherPolicy&, const SqlcipherPolicy&) = default;
};

// The one-byte form of the policy: bit 0 enabled, bit 1 fail-closed.
std::uint8_t policy_to_bits(bool enabled, bool fail_closed) noexcept;

// A flags byte shared between the runtime and the store handles. It is
// written and read whole, so no reader sees one flag of a new pair and one
// of the old.
using PolicyFlagsCell = std::shared_ptr<std::atomic<std::uint8_t>>;
PolicyFlagsCell make_policy_flags(std::uint8_t bits = 0);
void store_policy_bits(const PolicyFlagsCell& cell, bool enabled, bool fail_closed) noexcept;
SqlcipherPolicy policy_from_bits(const PolicyFlagsCell& cell) noexcept;
SqlcipherPolicy policy_from_bits(std::uint8_t bits) noexcept;

// The policy row of the database on `db`. All run on the caller's
// connection, inside the caller's transaction when it holds one; a missing
// table or row is Sql.
std::expected<void, StoreError> update_policy(sqlite3* db, bool enabled, bool fail_closed);
std::expected<SqlcipherPolicy, StoreError> read_policy(sqlite3* db);
std::expected<bool, StoreError> is_retired(sqlite3* db);
// False when the database has no policy table at all; else is_retired.
std::expected<bool, StoreError> policy_marks_retired(sqlite3* db);
// The instance id the encrypted twin was made from, for a retired plaintext
// file. Not retired or unreadable: Sql; not 32 hexadecimal digits (either
// case): DatabaseDecryptionFailed.
std::expected<std::string, StoreError> retired_source_instance(sqlite3* db);

// `source_instance` of the policy row: absent when NULL; no row is Sql.
std::expected<std::optional<std::string>, StoreError> read_source_instance(sqlite3* db);

// The encrypted twin of the plaintext database at `path`.
std::filesystem::path encrypted_path(const std::filesystem::path& path);

// True when the plaintext file is absent or empty and the encrypted twin or
// one of its sidecars exists. A probe that fails for another reason than
// "not found" is DatabaseDecryptionFailed.
std::expected<bool, StoreError> only_encrypted_store_exists(const std::filesystem::path& path);

}  // namespace norvalis::sqlcipher
