#pragma once

// In-memory store handles for the recording runtime: a memory-only store for
// operation without any durable store, and the reopen that later replaces an
// in-memory substitute (a handle that stands in for a location that could not
// be used as its policy asks) by the location's encrypted file.
//
// The runtime uses the reopen in this order: sqlcipher::store_status tells it
// that its store is a substitute; reopen_request builds the request with the
// current key; ensure_store_open tries the encrypted file; on failure
// sqlcipher::record_store_failure keeps the reason on the substitute, which
// stays in use; on success adopt_plaintext_companion moves the retired
// plaintext handle from the substitute to the new handle, which then
// replaces the substitute.

#include <expected>
#include <optional>
#include <string>

#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/decision_counter.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::store::sqlcipher {

using store::CoreStore;

// A memory-only store: a new in-memory database at the current schema, for
// `path`, with a new policy cell holding (enabled, fail_closed).
std::expected<CoreStore, StoreError> open_volatile_store(const std::string& path, bool enabled, bool fail_closed);

// What the runtime needs to try the encrypted file again in place of a substitute.
struct ReopenRequest {
    std::string database_path;
    std::optional<std::string> retired_source_instance;
    PolicyFlagsCell policy_flags;
    audio_key::AudioSealingKey key;
};

// None unless the handle is a substitute.
std::optional<ReopenRequest> reopen_request(const CoreStore& store, const audio_key::AudioSealingKey& key);

// Opens the encrypted file of the request's location. Without a retired
// source instance in the request, the plaintext file is opened first (it
// must be retired) and kept as the new handle's companion.
std::expected<CoreStore, StoreError> ensure_store_open(const ReopenRequest& request,
                                                       DecisionCounter& counter = process_decision_counter());

// Moves the retired plaintext companion of the substitute `old_store` to the
// reopened encrypted `new_store` when both share one policy cell. True when
// the hand-over applied (also with no companion to move); a companion that
// is no longer the verified, retired plaintext file is
// DatabaseDecryptionFailed.
std::expected<bool, StoreError> adopt_plaintext_companion(CoreStore& new_store, CoreStore& old_store);

// True when no plaintext database with live data stands behind the handle.
bool no_live_plaintext(const CoreStore& store);

}  // namespace norvalis::store::sqlcipher
