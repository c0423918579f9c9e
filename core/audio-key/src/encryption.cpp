/*
 * Finds or creates the audio key in a secret store, and uses it for AES-256-GCM sealing through
 * OpenSSL and as the SQLCipher key literal. A load takes the process-wide lock, switches prompts
 * off, opens the default collection and lets load_from find, or add and read back, the item. The
 * resulting bytes go through aead_key_from_bytes into a shared AudioSealingKey, from which each
 * seal or open call builds its own short-lived cipher context. Failures come back as values: an
 * AudioKeyError for loads, an empty optional for the cipher functions.
 */
#include "norvalis/audio_key/encryption.hpp"

#include <climits>

#include <openssl/evp.h>

#include "key_lock.hpp"
#include "norvalis/support/hex.hpp"
#include "norvalis/support/poison_mutex.hpp"

namespace norvalis::audio_key {

namespace detail {

// The AES-256-GCM key schedule, set up once. Each call works on its own copy
// of a keyed context, so one key serves any number of threads at once.
class GcmKey {
public:
    // The key must already be 32 bytes long, because OpenSSL reads as many bytes as the cipher
    // needs without being told the length. aead_key_from_bytes checks this. On an early return the
    // shared pointer destroys the half-built object, and EVP_CIPHER_free accepts a null cipher.
    static std::shared_ptr<const GcmKey> create(std::span<const std::uint8_t> key) {
        auto out = std::shared_ptr<GcmKey>(new GcmKey(key));
        out->cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (out->cipher_ == nullptr) return nullptr;
        // The cipher must accept the key now, not at the first seal.
        EVP_CIPHER_CTX* probe = out->begin(true, {});
        if (probe == nullptr) return nullptr;
        EVP_CIPHER_CTX_free(probe);
        return out;
    }

    ~GcmKey() { EVP_CIPHER_free(cipher_); }
    GcmKey(const GcmKey&) = delete;
    GcmKey& operator=(const GcmKey&) = delete;

    // A context keyed from the raw bytes, with the nonce set when one is
    // given. No keyed context outlives its use: a key schedule is the key
    // itself, and only the raw bytes are kept on pages left out of dumps.
    EVP_CIPHER_CTX* begin(bool encrypt, std::span<const std::uint8_t> nonce) const {
        // The caller owns the returned context and must free it. No nonce length is set because
        // GCM's default is 12 bytes, which seal and open insist on. An empty nonce sets the key
        // alone, enough for the probe in create but not for encrypting.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr) return nullptr;
        if (EVP_CipherInit_ex2(ctx, cipher_, key_.data(), nonce.empty() ? nullptr : nonce.data(), encrypt ? 1 : 0,
                               nullptr) != 1) {
            EVP_CIPHER_CTX_free(ctx);
            return nullptr;
        }
        return ctx;
    }

private:
    // Takes its own copy, so the caller's bytes may go away once the object is built.
    explicit GcmKey(std::span<const std::uint8_t> key) : key_(support::SecretBytes::copy_of(key)) {}
    support::SecretBytes key_;
    EVP_CIPHER* cipher_ = nullptr;
};

}  // namespace detail

// The reference stays valid only while some AudioSealingKey still holds the cipher. The pointer is
// set in every key aead_key_from_bytes returns, but a moved-from key has given it up.
const detail::GcmKey& gcm_of(const AudioSealingKey& key) noexcept { return *key.cipher_; }

namespace {

// AES-GCM accepts at most 2^36 - 32 bytes of plaintext under one nonce.
constexpr std::uint64_t kMaxGcmPlaintext = (std::uint64_t{1} << 36) - 32;
// EVP_CipherUpdate takes its length as an int, at most 2^31 - 1, so longer input is fed in pieces
// of 2^30 bytes. 2.5 GiB goes in as 1, 1 and 0.5 GiB.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Freeing a context also clears the key material inside it, so this covers the early returns of
// seal and open as well.
struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// A null output pointer tells OpenSSL that the bytes are authenticated but not encrypted. They
// must all be fed before the first byte of text. Empty data makes no call and succeeds.
bool feed_associated_data(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> data) {
    for (std::size_t off = 0; off < data.size(); off += kChunk) {
        const int n = static_cast<int>(std::min(kChunk, data.size() - off));
        int out = 0;
        if (EVP_CipherUpdate(ctx, nullptr, &out, data.data() + off, n) != 1) return false;
    }
    return true;
}

// Input and output are the same address, an overlap OpenSSL allows. GCM gives one byte out for
// each byte in, so a piece whose output length differs counts as a failure. Size 0 succeeds
// without a call.
bool transform_in_place(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t size) {
    for (std::size_t off = 0; off < size; off += kChunk) {
        const int n = static_cast<int>(std::min(kChunk, size - off));
        int out = 0;
        if (EVP_CipherUpdate(ctx, data + off, &out, data + off, n) != 1 || out != n) return false;
    }
    return true;
}

AudioKeyError key_error(AudioKeyError::Kind kind, SecretStatus status = 0) { return AudioKeyError{kind, status}; }

// Switches prompts off for the duration of a key load and puts them back.
class InteractionOff {
public:
    // Only keeps the reference; the switch is changed in engage, which can report a status where a
    // constructor could not. The store must outlive this object.
    explicit InteractionOff(SecretStore& store) noexcept : store_(store) {}
    ~InteractionOff() {
        // Set only when engage itself switched prompts off, so a store that already had them off
        // stays that way.
        if (!restore_) return;
        try {
            (void)store_.set_interaction_allowed(true);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not throw
            // Nothing more can be done about it here.
        }
    }
    InteractionOff(const InteractionOff&) = delete;
    InteractionOff& operator=(const InteractionOff&) = delete;

    SecretStatus engage() {
        bool allowed = false;
        if (const auto status = store_.interaction_allowed(allowed); status != kSecretOk) return status;
        if (!allowed) return kSecretOk;  // already off: left as it is
        if (const auto status = store_.set_interaction_allowed(false); status != kSecretOk) return status;
        // Set last, so a failure of either store call leaves the destructor with nothing to undo.
        restore_ = true;
        return kSecretOk;
    }

private:
    SecretStore& store_;
    bool restore_ = false;
};

// Looks the item up and, if it is absent and may be made, generates a key, adds it and reads it
// back. The caller must hold the key lock and have prompts switched off.
std::expected<AudioKey, AudioKeyError> load_from(SecretCollection& collection, const AudioKeySource& source,
                                                 std::string_view account, bool create_if_missing) {
    using Kind = AudioKeyError::Kind;
    support::SecretBytes found;
    SecretStatus status = collection.find(source.service, account, found);
    if (status == kSecretOk) {
        // An item of the wrong length is reported and left in place, even when creation is
        // allowed.
        if (found.size() != kAudioKeyBytes) return std::unexpected(key_error(Kind::InvalidLength));
        return AudioKey(std::move(found));
    }
    // Only a definite "not found" may lead to a new key. A locked or unreachable store could still
    // hold one, and a fresh key could not open what that one sealed.
    if (status != kSecretItemNotFound) return std::unexpected(key_error(Kind::KeychainStatus, status));
    if (!create_if_missing) return std::unexpected(key_error(Kind::NotFound));

    support::SecretBytes generated(kAudioKeyBytes);
    // A source without a random function is treated like a generator that failed, and nothing is
    // added to the store.
    if (!source.random || !source.random(generated.span())) {
        return std::unexpected(key_error(Kind::RandomUnavailable));
    }
    status = collection.add(source.service, account, generated.span());
    // A duplicate means the item appeared after the first find. That is no failure: the generated
    // bytes are dropped and the read below fetches the stored ones.
    const bool duplicate = status == kSecretDuplicateItem;
    if (status != kSecretOk && !duplicate) return std::unexpected(key_error(Kind::KeychainStatus, status));

    // The key returned is the one read from the store, never the generated buffer, so processes
    // racing to create it end up with the same key.
    support::SecretBytes stored;
    status = collection.find(source.service, account, stored);
    if (status == kSecretItemNotFound) return std::unexpected(key_error(Kind::NotFound));
    if (status != kSecretOk) return std::unexpected(key_error(Kind::KeychainStatus, status));
    if (stored.size() != kAudioKeyBytes) return std::unexpected(key_error(Kind::InvalidLength));
    // After a duplicate the other process's key wins; after our own write the
    // store must hold exactly what was written.
    if (!duplicate && !(stored == generated)) return std::unexpected(key_error(Kind::Mismatch));
    return AudioKey(std::move(stored));
}

}  // namespace

// The status appears only for KeychainStatus, for example "secret store failed with status
// -25308".
std::string AudioKeyError::to_string() const {
    switch (kind) {
        case Kind::NotFound: return "audio key not found";
        case Kind::InvalidLength: return "stored audio key has an invalid length";
        case Kind::Mismatch: return "stored audio key does not match the key written";
        case Kind::KeychainStatus: return "secret store failed with status " + std::to_string(status);
        case Kind::RandomUnavailable: return "system random generator is unavailable";
        case Kind::LockFailed: return "audio key lock is unusable";
    }
    // Reached only if kind holds a value outside the enumerators.
    return {};
}

std::optional<AudioSealingKey> aead_key_from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kAudioKeyBytes) return std::nullopt;
    auto cipher = detail::GcmKey::create(bytes);
    if (!cipher) return std::nullopt;
    // The raw bytes are kept beside the cipher because sqlcipher_key_literal needs them. Copies of
    // the key share both objects.
    auto raw = std::make_shared<const support::SecretBytes>(support::SecretBytes::copy_of(bytes));
    return AudioSealingKey(std::move(cipher), std::move(raw));
}

// Encrypts a copy of the plaintext in place and appends the tag. The caller must use a fresh nonce
// for each call under one key, since GCM loses both secrecy and authentication when a nonce
// repeats.
std::optional<std::vector<std::uint8_t>> seal(const AudioSealingKey& key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> associated_data,
                                              std::span<const std::uint8_t> plaintext) {
    if (nonce.size() != kNonceBytes || plaintext.size() > kMaxGcmPlaintext) return std::nullopt;
    std::vector<std::uint8_t> buffer;
    // Room for the tag is reserved first, so appending it does not reallocate: 100 bytes of
    // plaintext reserve 116.
    buffer.reserve(plaintext.size() + kTagBytes);
    buffer.assign(plaintext.begin(), plaintext.end());
    const Ctx ctx(gcm_of(key).begin(true, nonce));
    if (!ctx || !feed_associated_data(ctx.get(), associated_data) ||
        !transform_in_place(ctx.get(), buffer.data(), buffer.size())) {
        return std::nullopt;
    }
    int out = 0;
    std::array<std::uint8_t, kTagBytes> tag{};
    // The tag can be fetched only after the final call. That call writes no bytes in GCM and
    // merely needs an output pointer, so the tag array serves for both.
    if (EVP_EncryptFinal_ex(ctx.get(), tag.data(), &out) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
        return std::nullopt;
    }
    buffer.insert(buffer.end(), tag.begin(), tag.end());
    return buffer;
}

std::optional<std::vector<std::uint8_t>> open(const AudioSealingKey& key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> associated_data,
                                              std::span<const std::uint8_t> sealed) {
    // Exactly 16 bytes is valid input: a tag alone, which opens to an empty plaintext.
    if (nonce.size() != kNonceBytes || sealed.size() < kTagBytes) return std::nullopt;
    std::vector<std::uint8_t> buffer(sealed.begin(), sealed.end());
    // The tag is the tail of the input: 116 sealed bytes are 100 of ciphertext, then 16 of tag.
    const std::size_t length = buffer.size() - kTagBytes;
    if (length > kMaxGcmPlaintext) return std::nullopt;
    const Ctx ctx(gcm_of(key).begin(false, nonce));
    if (!ctx || !feed_associated_data(ctx.get(), associated_data) ||
        !transform_in_place(ctx.get(), buffer.data(), length) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), buffer.data() + length) !=
            1) {
        return std::nullopt;
    }
    int out = 0;
    std::array<std::uint8_t, 16> rest{};
    // The tag is compared here, after the text has already been decrypted in place, so it must
    // have been set beforehand and the buffer may not be used until this succeeds.
    if (EVP_DecryptFinal_ex(ctx.get(), rest.data(), &out) != 1) {
        support::wipe(buffer.data(), buffer.size());  // unauthenticated output is not handed out
        return std::nullopt;
    }
    buffer.resize(length);
    return buffer;
}

support::SecretBytes sqlcipher_key_literal(const AudioSealingKey& key) {
    const auto& raw = key.raw_bytes();
    // Three bytes cover the x and the two quotes, so a 32-byte key gives 3 + 64 = 67 bytes. There
    // is no terminating zero; readers must use the buffer's size.
    support::SecretBytes literal(3 + 2 * raw.size());
    std::uint8_t* out = literal.data();
    *out++ = 'x';
    *out++ = '\'';
    // The digits are written straight into the wiped buffer, so no ordinary string ever holds the
    // key.
    support::hex_encode_to(raw.span(), reinterpret_cast<char*>(out));
    out += 2 * raw.size();
    *out = '\'';
    return literal;
}

// Compares cipher pointers: copies of one key match, while two keys built separately from the same
// bytes do not.
bool same_key(const AudioSealingKey& a, const AudioSealingKey& b) noexcept { return a.cipher_ == b.cipher_; }

std::string_view audio_key_service() noexcept {
#ifdef NDEBUG
    // NDEBUG decides the name, so builds with and without it look up different items and do not
    // share a key.
    return kReleaseAudioKeyService;
#else
    return kDevelopmentAudioKeyService;
#endif
}

// A 16-byte generation gives 18 + 1 + 32 = 51 characters. The text is part of the lookup, so
// changing it would leave stored keys unfound.
std::string audio_key_account(const std::optional<GenerationIdBytes>& generation) {
    std::string account = "local-audio-key.v1";
    if (generation) {
        account += '.';
        account += support::hex_encode(*generation);
    }
    return account;
}

AudioKeySource default_audio_key_source() {
    // The source only points at the process's store and does not own it.
    return AudioKeySource{&default_secret_store(),
                          [](std::span<std::uint8_t> out) { return support::random_bytes(out); },
                          std::string(audio_key_service())};
}

std::expected<AudioKey, AudioKeyError> load_or_create_audio_key(const std::optional<GenerationIdBytes>& generation,
                                                                bool create_if_missing) {
    return load_or_create_audio_key(default_audio_key_source(), generation, create_if_missing);
}

std::expected<AudioKey, AudioKeyError> load_or_create_audio_key(const AudioKeySource& source,
                                                                const std::optional<GenerationIdBytes>& generation,
                                                                bool create_if_missing) {
    using Kind = AudioKeyError::Kind;
    // Held for the whole load, so that two loads never interleave the
    // process-wide prompt switch.
    auto lock = detail::key_lock().lock();
    // Checked before the store is touched, so a load refused here leaves the prompt switch as it
    // was.
    if (lock.poisoned()) return std::unexpected(key_error(Kind::LockFailed));
    if (source.store == nullptr) return std::unexpected(key_error(Kind::KeychainStatus, kSecretServiceUnavailable));

    // Locals go in reverse order: prompts are restored before the collection is released.
    std::unique_ptr<SecretCollection> collection;
    InteractionOff interaction(*source.store);
    // Prompts must be off before the collection is opened, since opening it may already need the
    // user.
    if (const auto status = interaction.engage(); status != kSecretOk) {
        return std::unexpected(key_error(Kind::KeychainStatus, status));
    }
    // Success without a collection is turned into kSecretOperationFailed; passing on status 0
    // would report an error that reads as success.
    if (const auto status = source.store->open_default(collection); status != kSecretOk || !collection) {
        return std::unexpected(key_error(Kind::KeychainStatus, status != kSecretOk ? status : kSecretOperationFailed));
    }
    // The temporary account string lives until load_from returns, so the view passed to it stays
    // valid.
    return load_from(*collection, source, audio_key_account(generation), create_if_missing);
}

namespace detail {

// The static is created on first use and is the same for every caller, so loads from different
// sources also wait for each other.
support::PoisonMutex<int>& key_lock() {
    static support::PoisonMutex<int> lock;
    return lock;
}

}  // namespace detail

}  // namespace norvalis::audio_key
