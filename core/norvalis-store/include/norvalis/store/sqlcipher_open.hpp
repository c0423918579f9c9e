#pragma once

// The policy-driven open of a storage location: the plaintext file P, its
// encrypted twin E (P + ".sqlcipher") or an in-memory substitute, as the
// SQLCipher policy row of P and the availability of the key decide; with the
// one-way move from P to E when the policy asks for encryption.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/encrypted_move.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::sqlcipher {

// The handle and the key that the caller's audio journal is to use.
struct PolicyOpenResult {
    CoreStore store;
    std::optional<encryption::AudioSealingKey> key;
};

struct PolicyOpenOptions {
    DecisionCounter counter;
    // Sees the stages of a move, when one runs.
    MoveObserver move_observer;
};

}  // namespace norvalis::sqlcipher

namespace norvalis::engine {

// The engine's audio-key source, asked with the hints "policy enabled" and
// "plaintext retired": a key, none (unavailable or not needed), or
// EncryptionKeyUnavailable when it cannot tell.
using EngineKeySource = std::function<std::expected<std::optional<encryption::AudioSealingKey>, store::StoreError>(
    bool policy_enabled, bool plaintext_retired)>;

// The audio journal's admission of a key for the journals under the
// recordings directory: 1 when admitted, any other value when not.
using AudioKeyAdmission = std::function<int(store::CoreStore& plaintext,
                                            const std::filesystem::path& recordings_directory,
                                            const encryption::AudioSealingKey& key)>;

struct EngineKeyServices {
    EngineKeySource key_source;
    AudioKeyAdmission admission;
};

// The engine open's form (context flag clear: the open sets the process-wide
// diagnostics context from the policy).
std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_store_with_policy(
    const std::string& path, const EngineKeyServices& keys, const std::filesystem::path& recordings_directory,
    bool context_flag, const sqlcipher::PolicyOpenOptions& options = {});

// The plaintext case of the engine form: P exists or is to be created.
std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_with_policy(
    const std::string& path, const EngineKeyServices& keys, const std::filesystem::path& recordings_directory,
    bool context_flag, const sqlcipher::PolicyOpenOptions& options = {});

}  // namespace norvalis::engine

namespace norvalis::storage_generation {

// The storage generation form: the key is the caller's, and no key admission
// runs before a move (context flag set: counts go to the context of this
// open's policy without changing the process-wide one).
std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_store_with_policy(
    const std::string& path, const std::optional<encryption::AudioSealingKey>& key, bool context_flag,
    const sqlcipher::PolicyOpenOptions& options = {});

std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_with_policy(
    const std::string& path, const std::optional<encryption::AudioSealingKey>& key, bool context_flag,
    const sqlcipher::PolicyOpenOptions& options = {});

}  // namespace norvalis::storage_generation
