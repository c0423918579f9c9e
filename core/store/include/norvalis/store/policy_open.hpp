#pragma once

// The storage generation form of the policy-driven open (sqlcipher_open.hpp):
// the key is the caller's and no key admission runs before a move.

#include <expected>
#include <optional>
#include <string>

#include "norvalis/store/sqlcipher_open.hpp"

namespace norvalis::store::storage_generation {

std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_store_with_policy(
    const std::string& path, const std::optional<audio_key::AudioSealingKey>& key, bool context_flag,
    const sqlcipher::PolicyOpenOptions& options = {});

std::expected<sqlcipher::PolicyOpenResult, store::StoreError> open_with_policy(
    const std::string& path, const std::optional<audio_key::AudioSealingKey>& key, bool context_flag,
    const sqlcipher::PolicyOpenOptions& options = {});

}  // namespace norvalis::store::storage_generation
