#pragma once

// The part of every in-memory store handle that does not depend on why it
// was made: its connection, journal lineage and owner nonce.

#include <sqlite3.h>

#include <expected>
#include <string>

#include "norvalis/store/core_store.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::sqlcipher {

// A memory-only handle for `database_path` over a new in-memory database: a
// copy of `source`'s main database, or without a source one at the current
// schema. Policy, fallback and companion are left for the caller to set.
std::expected<store::CoreStore, store::StoreError> open_memory_handle(sqlite3* source, std::string database_path);

}  // namespace norvalis::sqlcipher
