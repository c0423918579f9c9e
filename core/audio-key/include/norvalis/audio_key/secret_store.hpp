#pragma once

// What the audio key needs of a store of small secrets: items keyed by
// service and account in the user's default collection, found and added
// whole, and a switch that keeps the store from asking the user anything.
// Calls report a SecretStatus (0 on success; the fixed codes below name the
// failures). The production store is the desktop Secret Service.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "norvalis/support/secret.hpp"

namespace norvalis::audio_key {

// Result of a secret store call: 0 is success; other values name the failure.
using SecretStatus = std::int32_t;

inline constexpr SecretStatus kSecretOk = 0;
// No item with that service and account.
inline constexpr SecretStatus kSecretItemNotFound = -25300;
// An add found the item already there (another process created it first).
inline constexpr SecretStatus kSecretDuplicateItem = -25299;
// The store is locked and unlocking it would need the user while prompts are off.
inline constexpr SecretStatus kSecretInteractionNotAllowed = -25308;
// No secret service answers, or it has no default collection.
inline constexpr SecretStatus kSecretServiceUnavailable = -25291;
// Any other failure of the secret service.
inline constexpr SecretStatus kSecretOperationFailed = -25293;

// The user's default collection, opened for a series of finds and adds and
// released when the object is destroyed.
class SecretCollection {
public:
    virtual ~SecretCollection() = default;
    // Copies the data of the generic item (service, account) into `data`.
    // Absent: kSecretItemNotFound.
    virtual SecretStatus find(std::string_view service, std::string_view account, support::SecretBytes& data) = 0;
    // Creates the item with exactly this data; kSecretDuplicateItem when it exists.
    virtual SecretStatus add(std::string_view service, std::string_view account,
                             std::span<const std::uint8_t> data) = 0;
};

// A store of small secrets keyed by service and account, with a process-wide
// switch that keeps it from ever asking the user anything.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual SecretStatus interaction_allowed(bool& allowed) = 0;
    virtual SecretStatus set_interaction_allowed(bool allowed) = 0;
    virtual SecretStatus open_default(std::unique_ptr<SecretCollection>& collection) = 0;
};

// The desktop Secret Service (through libsecret), items keyed by the
// attributes "service" and "account".
std::unique_ptr<SecretStore> make_secret_service_store();

// The process's store: the Secret Service.
SecretStore& default_secret_store();

}  // namespace norvalis::audio_key
