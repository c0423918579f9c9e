/*
 * Computes SHA-256 through OpenSSL's EVP interface, either incrementally with Sha256 or in one
 * call, and 64-bit FNV-1a by hand. The domain hash feeds a label and length-prefixed fields
 * through one Sha256 object, while the FNV functions run over their parts as one unbroken byte
 * string. The hex variants only format those results.
 */
#include "norvalis/support/hash.hpp"

#include <openssl/evp.h>

#include <new>
#include <vector>

#include "norvalis/support/hex.hpp"

namespace norvalis::support {

// Owns the OpenSSL context. The state is already a complete member when the constructor body runs,
// so a throw there still frees the context.
struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // An empty view may carry a null pointer, and adds nothing to the digest anyway.
    if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

// Finalises the context, which takes no further input afterwards; call it once, after the last
// update.
Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size()));
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }
std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

namespace {

// Writes the length as eight big-endian bytes, filled from the last one back: 258 ends in 01 02
// after six zero bytes.
void update_length(Sha256& hash, std::uint64_t length) {
    std::uint8_t be[8];
    for (int i = 7; i >= 0; --i) {
        be[i] = static_cast<std::uint8_t>(length & 0xff);
        length >>= 8;
    }
    hash.update(std::span<const std::uint8_t>(be, 8));
}

}  // namespace

std::string domain_sha256_hex(std::string_view label, std::span<const std::string_view> fields) {
    Sha256 hash;
    update_length(hash, label.size() % 256);
    hash.update(label);
    for (std::string_view field : fields) {
        // The length ahead of each field keeps the boundaries in the digest, so the fields ("ab",
        // "c") and ("a", "bc") hash differently.
        update_length(hash, field.size());
        hash.update(field);
    }
    return hex_encode(hash.finish());
}

std::string domain_sha256_hex(std::string_view label, std::initializer_list<std::string_view> fields) {
    return domain_sha256_hex(label, std::span<const std::string_view>(fields.begin(), fields.size()));
}

// Boundaries between parts leave no trace: {"ab", "c"} and {"a", "bc"} both hash as "abc". No
// input yields the starting value, and the multiplication wraps modulo 2^64 as FNV-1a requires.
std::uint64_t fnv1a64(std::span<const std::string_view> parts) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::string_view part : parts) {
        for (unsigned char byte : part) {
            hash ^= byte;
            hash *= 0x100000001b3ULL;
        }
    }
    return hash;
}

std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64(std::span<const std::string_view>(&bytes, 1)); }

namespace {

// Fills from the right over a row of zeros, so the width is fixed: 0x1f gives 000000000000001f.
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
