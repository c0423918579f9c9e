#pragma once

// How in-memory handles are made: a new in-memory connection (a copy of a
// plaintext file, or a new database at the current schema) with the handle
// around it, and the substitute that the policy-driven open makes from a
// plaintext handle.

#include <cstdint>
#include <expected>
#include <string>

#include "norvalis/cipher/cipher.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::store::sqlcipher {

// An in-memory database may grow this much above its size when made.
inline constexpr std::int64_t kMemoryStoreHeadroomBytes = 134217728;
// Pages copied per step of the online backup.
inline constexpr int kBackupPagesPerStep = 128;

// A new in-memory connection: a copy of `source`'s main database, or without
// a source a new database brought to the current schema.
std::expected<cipher::Connection, StoreError> open_memory_store(sqlite3* source);

// A memory-only handle for `database_path` over a new in-memory database (a
// copy of `source`'s main database, or without a source one at the current
// schema), following `policy_flags` and remembering `stored_policy`.
std::expected<store::CoreStore, StoreError> open_memory_handle(sqlite3* source, std::string database_path,
                                                               PolicyFlagsCell policy_flags,
                                                               SqlcipherPolicy stored_policy);

// An in-memory handle made from the plaintext handle, which is always
// consumed: it becomes the new handle's plaintext companion, or is released
// on failure. With `copy` the new database holds the plaintext file's data;
// without, it is empty and, for a retired file, marked as a substitute that
// cannot decrypt.
std::expected<store::CoreStore, StoreError> finish_store_open(store::CoreStore plaintext, bool copy);

}  // namespace norvalis::store::sqlcipher
