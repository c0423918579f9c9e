#pragma once

// The one sequence by which a handle on a database file is made: the
// bootstrap gate, the guarded file open with its identity checks, the SQLite
// connection and its settings, the key proof, the schema migrations, the
// ledger checks and the policy row.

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
// Statements on an open handle wait this long for a busy database.
inline constexpr std::chrono::seconds kHandleBusyTimeout{5};
// During an open, statements wait at most this long before the open's own
// retry takes over.
inline constexpr std::chrono::milliseconds kOpenBusyTimeoutCap{50};
inline constexpr std::chrono::milliseconds kOpenRetrySleep{2};

// sqlite3_open_v2 flags of every file handle: read-write, URI names, no
// mutex, never following a symbolic link and never creating the file.
inline constexpr int kOpenFlags = 16810050;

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

// No key, creation allowed, no expected instance.
std::expected<CoreStore, StoreError> open_store_without_key(const std::string& path,
                                                            std::chrono::nanoseconds timeout);

// The keyless open with the usual timeout; a retired plaintext file is
// DatabaseRetired.
std::expected<CoreStore, StoreError> open_store_checked(const std::string& path);

// WAL journal mode, synchronous FULL and foreign keys on, with the given busy
// timeout.
std::expected<void, StoreError> open_configured_connection(sqlite3* db, std::chrono::milliseconds busy_timeout);

}  // namespace norvalis::store
