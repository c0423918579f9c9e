#pragma once

// The digests the core stores and compares: SHA-256 (incremental, or wholly
// inline for paths that must not allocate), the domain-separated SHA-256 of a
// label and length-prefixed fields, and FNV-1a 64. Text forms are lowercase
// hexadecimal: 64 digits for SHA-256, 16 for FNV-1a 64. The layouts hashed
// here are stored formats: changing one breaks every stored digest.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace norvalis::support {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 (OpenSSL EVP).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest; the object must not be updated afterwards.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 whose whole state lives inside the object: making, updating and
// finishing one never touches the heap, so it suits paths that hash once per
// frame or per message and must not allocate (Sha256 above allocates its
// context on construction). Copying the object copies the state: a copy made
// after hashing a common prefix finishes on its own.
class InlineSha256 {
public:
    InlineSha256() noexcept;

    void update(std::span<const std::uint8_t> bytes) noexcept;
    void update(std::string_view bytes) noexcept;
    // The digest; the object must not be updated afterwards.
    Sha256Digest finish() noexcept;

private:
    // Sized and aligned for OpenSSL's SHA256_CTX (checked where it is used).
    alignas(8) std::array<std::uint8_t, 112> state_;
    bool finished_ = false;
};

// One-shot digests; they do not allocate.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Domain-separated SHA-256: the label's length as an 8-byte big-endian value
// (only its lowest byte is used: labels are short), the label, then for each
// field its length as an 8-byte big-endian value followed by its bytes.
// Returned as 64 lowercase hexadecimal digits.
std::string domain_sha256_hex(std::string_view label, std::span<const std::string_view> fields);
std::string domain_sha256_hex(std::string_view label, std::initializer_list<std::string_view> fields);

// FNV-1a 64 over the concatenation of the parts.
std::uint64_t fnv1a64(std::span<const std::string_view> parts);
std::uint64_t fnv1a64(std::string_view bytes);
// The same as exactly 16 lowercase hexadecimal digits.
std::string fnv1a64_hex(std::span<const std::string_view> parts);
std::string fnv1a64_hex(std::initializer_list<std::string_view> parts);
std::string fnv1a64_hex(std::string_view bytes);

}  // namespace norvalis::support
