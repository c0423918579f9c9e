// OpenSSL 3's EVP digests allocate a provider context on every init, and
// nothing reuses one; the low-level SHA-256 functions keep their state in a
// caller-owned struct. They are deprecated in OpenSSL 3 but still part of its
// API, and they run the same assembly as the EVP path.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "norvalis/support/hash.hpp"

#include <cassert>
#include <new>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "norvalis/support/hex.hpp"

namespace norvalis::support {

// Owns the OpenSSL context. The free accepts null, so a State whose allocation failed is destroyed
// without a special case.
struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        // state_ is already constructed at this point, so its destructor releases the context
        // although the Sha256 destructor does not run.
        throw std::bad_alloc();
    }
}

// The destructor and moves are defaulted here, where State is a complete type; in the header the
// pointer could not delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

// Call this once, as the last step: finalising ends the context, and nothing here initialises it
// again for more input.
Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
    return digest;
}

namespace {

// Views the object's own byte array as the OpenSSL struct, so hashing needs no heap allocation.
// The assertion checks the struct's size and alignment needs; the array member itself must be
// aligned to match.
SHA256_CTX* inline_context(std::array<std::uint8_t, 112>& state) noexcept {
    static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);
    return reinterpret_cast<SHA256_CTX*>(state.data());
}

}  // namespace

InlineSha256::InlineSha256() noexcept { SHA256_Init(inline_context(state_)); }

void InlineSha256::update(std::span<const std::uint8_t> bytes) noexcept {
    // The asserts enforce the order of update calls followed by one finish, but vanish when NDEBUG
    // is defined, so callers must keep to the order themselves.
    assert(!finished_);
    if (!bytes.empty()) SHA256_Update(inline_context(state_), bytes.data(), bytes.size());
}

void InlineSha256::update(std::string_view bytes) noexcept {
    assert(!finished_);
    if (!bytes.empty()) SHA256_Update(inline_context(state_), bytes.data(), bytes.size());
}

Sha256Digest InlineSha256::finish() noexcept {
    assert(!finished_);
    finished_ = true;
    Sha256Digest digest{};
    SHA256_Final(digest.data(), inline_context(state_));
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    InlineSha256 hash;
    hash.update(bytes);
    return hash.finish();
}

// Hashes the same bytes as the span overload, so text and its raw bytes share one digest.
Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }
std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

namespace {

// Writes the length as eight big-endian bytes on any platform: 300 is 0x012c, so six zero bytes
// are followed by 01 and 2c.
void update_length(InlineSha256& hash, std::uint64_t length) {
    std::uint8_t be[8];
    for (int i = 7; i >= 0; --i) {
        be[i] = static_cast<std::uint8_t>(length & 0xff);
        length >>= 8;
    }
    hash.update(std::span<const std::uint8_t>(be, 8));
}

}  // namespace

std::string domain_sha256_hex(std::string_view label, std::span<const std::string_view> fields) {
    InlineSha256 hash;
    update_length(hash, label.size() % 256);
    hash.update(label);
    for (std::string_view field : fields) {
        // The length goes before the bytes, so the fields {"ab", "c"} and {"a", "bc"} feed
        // different input although their text joins to the same "abc".
        update_length(hash, field.size());
        hash.update(field);
    }
    return hex_encode(hash.finish());
}

std::string domain_sha256_hex(std::string_view label, std::initializer_list<std::string_view> fields) {
    return domain_sha256_hex(label, std::span<const std::string_view>(fields.begin(), fields.size()));
}

// Parts are hashed as one run with nothing between them, so {"ab", "c"} and {"abc"} give the same
// value. No parts, or only empty ones, give the start value.
std::uint64_t fnv1a64(std::span<const std::string_view> parts) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::string_view part : parts) {
        // The unsigned loop variable matters: a sign-extended byte of 0x80 or more would flip the
        // upper bits of the hash as well. The multiplication wraps modulo 2^64 by design of the
        // hash.
        for (unsigned char byte : part) {
            hash ^= byte;
            hash *= 0x100000001b3ULL;
        }
    }
    return hash;
}

std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64(std::span<const std::string_view>(&bytes, 1)); }

namespace {

// Fills from the right and keeps leading zeros, so the result is 16 digits long: 0x1f gives
// fourteen zeros and then "1f".
std::string u64_hex16(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
        value >>= 4;
    }
    return out;
}

}  // namespace

std::string fnv1a64_hex(std::span<const std::string_view> parts) { return u64_hex16(fnv1a64(parts)); }
std::string fnv1a64_hex(std::initializer_list<std::string_view> parts) {
    return u64_hex16(fnv1a64(std::span<const std::string_view>(parts.begin(), parts.size())));
}
std::string fnv1a64_hex(std::string_view bytes) { return u64_hex16(fnv1a64(bytes)); }

}  // namespace norvalis::support
