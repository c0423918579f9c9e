#pragma once

// The words of the encryption decision counters, in the counters' fixed
// order (a word's position is its counter's number). This is the one list of
// them: the core's counters report their events under these words through
// the C interface, and the application's telemetry accepts exactly these
// words as an encryption metric's event, so the two sides never disagree on
// an event. The words are exact, lowercase and hyphenated; the list never
// changes at run time.

#include <array>
#include <string_view>

namespace norvalis::support {

inline constexpr std::array<std::string_view, 44> kEncryptionEventWords{
    "key-attempt",
    "key-loaded",
    "key-unavailable",
    "audio-key-rejected",
    "audio-start-attempt",
    "audio-start-succeeded",
    "audio-plaintext-fallback",
    "audio-memory-fallback",
    "audio-append-attempt",
    "audio-append-succeeded",
    "sqlcipher-open-attempt",
    "sqlcipher-open-succeeded",
    "sqlcipher-plaintext-fallback",
    "sqlcipher-memory-fallback",
    "sqlcipher-migration-attempt",
    "sqlcipher-migration-succeeded",
    "sqlcipher-failed",
    "sqlcipher-cleanup-failed",
    "sqlcipher-policy-persist-failed",
    "sqlcipher-open-encrypted",
    "sqlcipher-key-unavailable",
    "sqlcipher-decryption-failed",
    "sqlcipher-write-attempt",
    "sqlcipher-write-succeeded",
    "sqlcipher-write-failed",
    "memory-limit-reached",
    "audio-decrypt-attempt",
    "audio-decrypt-succeeded",
    "audio-decrypt-failed",
    "audio-read-key-missing",
    "upload-retry-attempt",
    "upload-retry-succeeded",
    "storage-reset-attempt",
    "storage-reset-dismissed",
    "storage-reset-busy",
    "storage-reset-stale",
    "storage-reset-key-unavailable",
    "storage-reset-storage-failed",
    "storage-reset-restart-required",
    "storage-reset-cache-attempt",
    "storage-reset-audio-attempt",
    "storage-reset-cleanup-attempt",
    "storage-reset-cleanup-succeeded",
    "storage-reset-cleanup-failed",
};

}  // namespace norvalis::support
