#pragma once

// The SQLCipher policy of a storage location: whether its database should be
// encrypted (`enabled`) and whether, when encryption cannot be used, the store
// must stop writing the plaintext file and use an in-memory substitute
// (`fail_closed`). The application's pair lives in a one-byte cell shared by
// the runtime and the store handles; each database file keeps the pair it
// last stored in its policy row, with the `retired` flag that marks a
// plaintext file whose data was moved into its encrypted twin.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::store::sqlcipher {

using store::StoreError;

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

// Whether the plaintext database on `db` is retired (its `retired` flag is
// 1). Runs on the caller's connection, inside the caller's transaction when
// it holds one; a missing table or row is Sql.
std::expected<bool, StoreError> is_retired(sqlite3* db);

}  // namespace norvalis::store::sqlcipher
