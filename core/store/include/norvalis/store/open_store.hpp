#pragma once

// The one sequence by which a handle on a database file is made: the
// bootstrap gate of the file's directory, the guarded file open with its
// identity checks, the SQLite connection and its settings (WAL, synchronous
// FULL, foreign keys on, temporary data in memory), the key proof, the
// expected-instance check, the schema migrations with their ledger checks
// (or, given a fence request, the fence in their place), the calendar
// authority check and the policy row.
//
// Every open waits at most its timeout (5 seconds from entry) for the gate,
// the file or a busy database, retrying busy, locked and lock-protocol
// failures until then; after the open, statements wait up to 5 seconds for a
// busy database. A failed open leaves the data as it was: only the migration
// runner writes, in one transaction that is rolled back on failure (the fence
// writer likewise, except that a damaged file it emptied stays empty).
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
// migrating it: a metadata-only database that every ordinary open refuses
// (DatabaseTooNew one past the latest version). A file that SQLite does not
// accept as a database is emptied first. The open is made with no key,
// creation allowed and no expected instance; its handle has an empty journal
// lineage and both policy flags false.
struct FenceRequest {
    // The proof written into the fence: valid only as 32 lowercase
    // hexadecimal digits.
    std::string nonce;
    // Run after the file check at each fixed point of the fence mode (before
    // and after emptying a damaged file, and before the fence is committed);
    // its failure ends the open, before the commit with the file unchanged.
    std::function<std::expected<void, StoreError>()> check;
};

struct OpenRequest {
    std::string database_path;
    std::chrono::nanoseconds timeout = kOpenTimeout;
    // Given: the file must be encrypted with this key.
    std::optional<audio_key::AudioSealingKey> key;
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
                                                std::optional<audio_key::AudioSealingKey> key, bool create_allowed,
                                                std::optional<std::string> expected_instance);

// No key, creation allowed, no expected instance. Refused with
// DatabaseDecryptionFailed while only the encrypted twin exists.
std::expected<CoreStore, StoreError> open_store_without_key(const std::string& path, std::chrono::nanoseconds timeout);

// The keyless open with the usual timeout; a retired plaintext file is
// DatabaseRetired.
std::expected<CoreStore, StoreError> open_store_checked(const std::string& path);

}  // namespace norvalis::store
