#pragma once

// The one sequence by which a handle on a database file is made: the
// bootstrap gate of the file's directory, the guarded file open with its
// identity checks, the SQLite connection and its settings (WAL, synchronous
// FULL, foreign keys on, temporary data in memory), the key proof, the
// expected-instance check, the schema migrations with their ledger checks,
// the calendar authority check and the policy row.
//
// Every open waits at most its timeout (5 seconds from entry) for the gate,
// the file or a busy database, retrying busy, locked and lock-protocol
// failures until then; after the open, statements wait up to 5 seconds for a
// busy database. A failed open leaves the data as it was: only the migration
// runner writes, in one transaction that is rolled back on failure.
//
// The entry points below are thin doors over open_private_store.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/error.hpp"
#include "norvalis/support/clock.hpp"

namespace norvalis::store {

// Every open waits at most this long for the gate, the file or a busy
// database.
inline constexpr std::chrono::seconds kOpenTimeout{5};

// A request to turn the database into a storage generation fence instead of
// migrating it. This build does not write fences: an open given one is refused.
struct FenceRequest {
    std::string nonce;
    std::function<std::expected<void, StoreError>()> check;
};

struct OpenRequest {
    std::string database_path;
    std::chrono::nanoseconds timeout = kOpenTimeout;
    // Given: the file must be encrypted with this key.
    std::optional<encryption::AudioSealingKey> key;
    // The bootstrap may create the file, and an empty database skips the
    // instance check.
    bool create_allowed = false;
    // The store instance id the file must belong to.
    std::optional<std::string> expected_instance;
    std::optional<FenceRequest> fence;
};

std::expected<CoreStore, StoreError> open_private_store(OpenRequest request,
                                                        const support::Clock& clock = support::system_clock());

std::expected<CoreStore, StoreError> open_store(const std::string& path, std::chrono::nanoseconds timeout,
                                                std::optional<encryption::AudioSealingKey> key, bool create_allowed,
                                                std::optional<std::string> expected_instance);

// No key, creation allowed, no expected instance. Refused with
// DatabaseDecryptionFailed while only the encrypted twin exists.
std::expected<CoreStore, StoreError> open_store_without_key(const std::string& path,
                                                            std::chrono::nanoseconds timeout);

// The keyless open with the usual timeout; a retired plaintext file is
// DatabaseRetired.
std::expected<CoreStore, StoreError> open_store_checked(const std::string& path);

}  // namespace norvalis::store
