#pragma once

// The one-way move of a plaintext database into its encrypted twin, and the
// scrub that empties the plaintext file once it has been retired.

#include <cstdint>
#include <expected>
#include <functional>

#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::sqlcipher {

using store::CoreStore;

// Points of the move that an observer sees, in this order.
enum class MoveStage : std::uint8_t {
    SourceRecorded,    // the plaintext file names its instance as the source
    EncryptedOpened,   // the encrypted file is open and migrated
    Attached,          // the encrypted file is attached to the plaintext connection
    Exported,          // the copy is written, its transaction not yet committed
    CopyCommitted,     // the first transaction committed
    Retired,           // the second transaction committed: the plaintext file is retired
    Detached,          // the encrypted file is detached again
};

using MoveObserver = std::function<void(MoveStage)>;

// Copies the plaintext handle's database into a new (or its own earlier)
// encrypted file and retires the plaintext file. Returns the encrypted handle,
// which shares the plaintext handle's policy cell. Any refusal that protects
// an encrypted file is DatabaseDecryptionFailed.
std::expected<CoreStore, StoreError> migrate_plaintext_to_encrypted(CoreStore& plaintext,
                                                                    const encryption::AudioSealingKey& key,
                                                                    const MoveObserver& observer = {});

// Empties a retired plaintext file down to its policy row and migration
// history, overwriting freed pages and truncating the WAL. Best effort:
// returns false when a step failed (the caller counts it).
bool scrub_plaintext(CoreStore& plaintext);

// The scrub, counting "sqlcipher-cleanup-failed" in the current context on
// failure.
void scrub_retired_plaintext(CoreStore& plaintext, const DecisionCounter& counter = {});

}  // namespace norvalis::sqlcipher
