#pragma once

// In-memory store handles: exact copies of a plaintext file or new databases
// at the current schema, used when a location cannot be used as its policy
// asks or when the core runs without any durable store; and the later
// replacement of such a substitute by the encrypted file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/cipher/cipher.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::sqlcipher {

using store::CoreStore;

// An in-memory database may grow this much above its size when made.
inline constexpr std::int64_t kMemoryStoreHeadroomBytes = 134217728;
// Pages copied per step of the online backup.
inline constexpr int kBackupPagesPerStep = 128;

// A new in-memory connection: a copy of `source`'s main database, or without
// a source a new database brought to the current schema.
std::expected<cipher::Connection, StoreError> open_memory_store(sqlite3* source);

// An in-memory handle made from the plaintext handle, which is always
// consumed: it becomes the new handle's plaintext companion, or is released
// on failure. With `copy` the new database holds the plaintext file's data;
// without, it is empty and, for a retired file, marked as a substitute that
// cannot decrypt.
std::expected<CoreStore, StoreError> finish_store_open(CoreStore plaintext, bool copy);

// A memory-only store for operation without any durable store.
std::expected<CoreStore, StoreError> open_volatile_store(const std::string& path, bool enabled, bool fail_closed);

// What the runtime needs to try the encrypted file again in place of a substitute.
struct ReopenRequest {
    std::string database_path;
    std::optional<std::string> retired_source_instance;
    PolicyFlagsCell policy_flags;
    encryption::AudioSealingKey key;
};

// None unless the handle is a substitute.
std::optional<ReopenRequest> reopen_request(const CoreStore& store, const encryption::AudioSealingKey& key);

// Opens the encrypted file of the request's location.
std::expected<CoreStore, StoreError> ensure_store_open(const ReopenRequest& request,
                                                       const DecisionCounter& counter = {});

// Moves the retired plaintext companion of the substitute `old_store` to the
// reopened encrypted `new_store` when both share one policy cell. True when
// the hand-over applied (also with no companion to move).
std::expected<bool, StoreError> adopt_plaintext_companion(CoreStore& new_store, CoreStore& old_store);

// True when no plaintext database with live data stands behind the handle.
bool no_live_plaintext(const CoreStore& store);

}  // namespace norvalis::sqlcipher
