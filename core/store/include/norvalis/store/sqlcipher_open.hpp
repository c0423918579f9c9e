#pragma once

// The engine's policy-driven open of a storage location: the plaintext file
// P, its encrypted twin E (P + ".sqlcipher") or an in-memory substitute, as
// the policy row of P and the availability of the key decide, with the
// one-way move from P to E when the policy asks for encryption.
//
// The open never writes plaintext where the policy forbids it and never
// writes over an encrypted file of another origin. When the location cannot
// be used as its policy asks, it hands out an in-memory substitute with a
// failure class (sqlcipher::store_status) instead of failing; it fails only
// when P itself cannot be opened or read, or when the key source cannot
// tell. Each decision is counted (decision_counter.hpp). A handle of E keeps
// the scrubbed, retired P as its plaintext companion; a substitute keeps the
// location's bootstrap guard, so that no other process opens the location
// while it lives.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/decision_counter.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::store::sqlcipher {

using store::CoreStore;

// The handle and the key that the caller's audio journal is to use.
struct PolicyOpenResult {
    CoreStore store;
    std::optional<audio_key::AudioSealingKey> key;
};

struct PolicyOpenOptions {
    // Where the open counts its decisions; the process counters when null.
    DecisionCounter* counter = nullptr;
};

}  // namespace norvalis::store::sqlcipher

namespace norvalis::store::engine {

// The engine's audio-key source, asked with the hints "policy enabled" and
// "plaintext retired": a key, none (unavailable or not needed), or
// EncryptionKeyUnavailable when it cannot tell.
using EngineKeySource = std::function<std::expected<std::optional<audio_key::AudioSealingKey>, store::StoreError>(
    bool policy_enabled, bool plaintext_retired)>;

// Whether the audio journal admits a key for the journals under the
// recordings directory.
enum class KeyAdmission : std::uint8_t { Refused, Admitted };

// The audio journal's admission, asked with the plaintext handle before the
// move; a refused key is treated like a missing one.
using AudioKeyAdmission =
    std::function<KeyAdmission(store::CoreStore& plaintext, const std::filesystem::path& recordings_directory,
                               const audio_key::AudioSealingKey& key)>;

struct EngineKeyServices {
    EngineKeySource key_source;
    AudioKeyAdmission admission;
};

// The engine open's form. With the context flag clear the open sets the
// process-wide diagnostics context from the policy; with it set, it counts in
// the context of the policy without changing the process-wide one.
std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_store_with_policy(
    const std::string& path, const EngineKeyServices& keys, const std::filesystem::path& recordings_directory,
    bool context_flag, const sqlcipher::PolicyOpenOptions& options = {});

// The plaintext case of the engine form, without the location's gate and the
// only-encrypted probe: P exists or is to be created.
std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_with_policy(
    const std::string& path, const EngineKeyServices& keys, const std::filesystem::path& recordings_directory,
    bool context_flag, const sqlcipher::PolicyOpenOptions& options = {});

}  // namespace norvalis::store::engine
