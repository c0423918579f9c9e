#pragma once

// The audio key: 32 secret bytes per install (or per storage generation),
// kept in the desktop secret store under this build's service name and the
// account "local-audio-key.v1", made on first use when allowed. Key loads in
// the process are serialised and never prompt the user. The key seals audio
// with AES-256-GCM (12-byte nonce, 16-byte tag; opening fails on any
// authentication failure) and keys the encrypted database. Key bytes live
// only in wiped buffers; an AudioSealingKey is shared, immutable and wiped
// when its last holder lets go.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/audio_key/secret_store.hpp"
#include "norvalis/support/secret.hpp"

namespace norvalis::audio_key {

inline constexpr std::size_t kAudioKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// A storage generation's 16-byte identifier.
using GenerationIdBytes = std::array<std::uint8_t, 16>;

// The install's (or a storage generation's) 32 secret key bytes, wiped when released.
class AudioKey {
public:
    explicit AudioKey(support::SecretBytes bytes) noexcept : bytes_(std::move(bytes)) {}
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_.span(); }

private:
    support::SecretBytes bytes_;
};

struct AudioKeyError {
    enum class Kind : std::uint8_t {
        NotFound,           // no item and creation not allowed, or the new item cannot be found again
        InvalidLength,      // the item's data is not exactly 32 bytes
        Mismatch,           // the data read back differs from the key just written
        KeychainStatus,     // a secret store call failed with `status`
        RandomUnavailable,  // the system random generator failed
        LockFailed,         // an earlier key load failed while holding the key lock
    };
    Kind kind = Kind::NotFound;
    SecretStatus status = 0;  // KeychainStatus only

    std::string to_string() const;
    friend bool operator==(const AudioKeyError&, const AudioKeyError&) = default;
};

namespace detail {
class GcmKey;
}

// The shared, immutable AES-256-GCM key built from an AudioKey. Copies share
// the key schedule and the raw bytes; the raw copy is wiped when the last
// holder lets go.
class AudioSealingKey {
public:
    const support::SecretBytes& raw_bytes() const noexcept { return *raw_; }

private:
    friend std::optional<AudioSealingKey> aead_key_from_bytes(std::span<const std::uint8_t> bytes);
    friend const detail::GcmKey& gcm_of(const AudioSealingKey& key) noexcept;
    friend bool same_key(const AudioSealingKey& a, const AudioSealingKey& b) noexcept;
    AudioSealingKey(std::shared_ptr<const detail::GcmKey> cipher, std::shared_ptr<const support::SecretBytes> raw)
        : cipher_(std::move(cipher)), raw_(std::move(raw)) {}

    std::shared_ptr<const detail::GcmKey> cipher_;
    std::shared_ptr<const support::SecretBytes> raw_;
};

// Nothing unless `bytes` holds exactly 32 bytes and the cipher accepts them.
std::optional<AudioSealingKey> aead_key_from_bytes(std::span<const std::uint8_t> bytes);

// Ciphertext followed by the 16-byte tag; nothing when the nonce is not 12 bytes.
std::optional<std::vector<std::uint8_t>> seal(const AudioSealingKey& key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> associated_data,
                                              std::span<const std::uint8_t> plaintext);

// The plaintext, or nothing when the nonce is not 12 bytes, the input is
// shorter than the tag, or anything fails authentication.
std::optional<std::vector<std::uint8_t>> open(const AudioSealingKey& key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> associated_data,
                                              std::span<const std::uint8_t> sealed);

// The database key as SQLCipher's raw-key literal: "x'" + 64 lowercase hex + "'".
// It is secret: the buffer is wiped when released.
support::SecretBytes sqlcipher_key_literal(const AudioSealingKey& key);

// True when both share one key object (identity, not equal bytes).
bool same_key(const AudioSealingKey& a, const AudioSealingKey& b) noexcept;

// The secret store service name of this build (the development build has its own).
std::string_view audio_key_service() noexcept;
inline constexpr std::string_view kReleaseAudioKeyService = "com.tavlin.velmora-norvalis.audio-encryption.v1";
inline constexpr std::string_view kDevelopmentAudioKeyService = "com.tavlin.velmora-norvalis.dev.audio-encryption.v1";

// "local-audio-key.v1", followed for a storage generation by "." and its 32 hex digits.
std::string audio_key_account(const std::optional<GenerationIdBytes>& generation);

// Where key loads find their items and fresh key bytes.
struct AudioKeySource {
    SecretStore* store = nullptr;
    std::function<bool(std::span<std::uint8_t>)> random;
    std::string service;
};

// The Secret Service, the system random generator and this build's service name.
AudioKeySource default_audio_key_source();

// Loads the key of the install (no generation) or of a storage generation;
// with `create_if_missing` a missing key is made, stored and read back.
// Key loads of the process are serialised by one lock, and prompts of the
// store are switched off for the duration of each.
std::expected<AudioKey, AudioKeyError> load_or_create_audio_key(const std::optional<GenerationIdBytes>& generation,
                                                                bool create_if_missing);
std::expected<AudioKey, AudioKeyError> load_or_create_audio_key(const AudioKeySource& source,
                                                                const std::optional<GenerationIdBytes>& generation,
                                                                bool create_if_missing);

}  // namespace norvalis::audio_key
