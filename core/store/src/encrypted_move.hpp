#pragma once

// The one-way move of a plaintext database into its encrypted twin, and the
// scrub that empties the plaintext file once it has been retired.
//
// The move runs in two transactions on the plaintext connection with the
// encrypted file attached: the first replaces the encrypted database's
// content with a verified copy (integrity and foreign keys checked before it
// commits), the second retires the plaintext file unless another connection
// wrote it since the copy began. A crash at any point leaves a location that
// opens as the plaintext file that still wants encryption, or as the
// encrypted file with every row.

#include <expected>

#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/decision_counter.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::store::sqlcipher {

using store::CoreStore;

// Copies the plaintext handle's database into a new (or its own earlier)
// encrypted file and retires the plaintext file. Returns the encrypted handle,
// which shares the plaintext handle's policy cell. Any refusal that protects
// an encrypted file is DatabaseDecryptionFailed.
std::expected<CoreStore, StoreError> migrate_plaintext_to_encrypted(CoreStore& plaintext,
                                                                    const audio_key::AudioSealingKey& key);

// Empties a retired plaintext file down to its policy row and migration
// history, overwriting freed pages and truncating the WAL. Best effort:
// returns false when a step failed (the caller counts it).
bool scrub_plaintext(CoreStore& plaintext);

// The scrub, counting "sqlcipher-cleanup-failed" in the current context on
// failure.
void scrub_retired_plaintext(CoreStore& plaintext, DecisionCounter& counter = process_decision_counter());

}  // namespace norvalis::store::sqlcipher
