#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::store {

// The database's own identity: 32 lowercase hexadecimal digits, made once
// inside the database and carried along by every copy of it. Runs on the
// caller's connection, inside whatever transaction the caller holds.
// A missing table or row is Sql; a malformed id is
// CorruptState { "core store instance", "database instance id is not canonical" }.
std::expected<std::string, StoreError> read_store_instance_id(sqlite3* db);

// A process-unique number for one open store handle. The first of a process
// is 1; once the counter holds the largest u64 every request fails with
// StoreOwnerNonceExhausted and the counter stays as it is.
std::expected<std::uint64_t, StoreError> next_store_owner_nonce();

namespace detail {
// The process-wide counter the nonces are drawn from: the next nonce.
std::atomic<std::uint64_t>& owner_nonce_counter() noexcept;
}  // namespace detail

}  // namespace norvalis::store
