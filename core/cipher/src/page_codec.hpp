#pragma once

// The page transform shared by the main database file, the WAL and the
// rollback journal. A page of P bytes with R reserved bytes at its end:
//
//   page 1:  salt(16) | AES-256-CBC(plaintext[16, P-R)) | IV(16) | HMAC | random
//   page n:  AES-256-CBC(plaintext[0, P-R))             | IV(16) | HMAC | random
//
// The HMAC covers the ciphertext, the IV and the page number as 4
// little-endian bytes. Its key is PBKDF2 of the encryption key over the salt
// XOR 0x3a. A decrypted page 1 starts with SQLite's 16-byte file header text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "norvalis/cipher/cipher.hpp"
#include "norvalis/support/secret.hpp"

struct evp_cipher_ctx_st;

namespace norvalis::cipher::detail {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::uint8_t kHmacSaltMask = 0x3a;
inline constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                           'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

std::size_t hmac_size(HmacHash hash) noexcept;

// Empty text when the parameters describe a usable page format, else why not.
std::string check_params(const CipherParams& params);

// The keys and salt of one database, fixed once derived.
struct KeyMaterial {
    CipherParams params;
    support::SecretBytes cipher_key;
    support::SecretBytes hmac_key;
    std::array<std::uint8_t, kSaltSize> salt{};
};

// Derives the HMAC key; nothing on an OpenSSL failure.
std::shared_ptr<const KeyMaterial> derive_key_material(const support::SecretBytes& key,
                                                       std::span<const std::uint8_t, kSaltSize> salt,
                                                       const CipherParams& params);

// OpenSSL contexts and the HMAC's keyed digest states for one database; used
// by one file at a time.
class PageCipher {
public:
    explicit PageCipher(std::shared_ptr<const KeyMaterial> material);
    ~PageCipher();
    PageCipher(const PageCipher&) = delete;
    PageCipher& operator=(const PageCipher&) = delete;

    bool ready() const noexcept { return ready_; }
    const std::shared_ptr<const KeyMaterial>& material() const noexcept { return material_; }

    // Verifies the page (page_size bytes) and decrypts it in place. False when
    // the HMAC does not verify (the page is then left as it was).
    bool decrypt(std::uint8_t* page, std::uint32_t pgno);
    // Encrypts the plaintext page into `out` (page_size bytes, not overlapping).
    bool encrypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t pgno);

    // Verifies the HMAC of each stored page (page_size bytes); nothing is
    // decrypted. verified[i] tells whether page i verified. HMAC-SHA512 runs
    // on eight pages at once where the processor can.
    void verify_pages(std::span<const std::uint8_t* const> pages, std::span<const std::uint32_t> pgnos,
                      std::span<bool> verified) const;
    // Decrypts the stored bytes of a page that verify_pages accepted at this
    // page number into `out` (page_size bytes; the same page or apart), as
    // decrypt would leave it.
    bool decrypt_verified(const std::uint8_t* stored, std::uint8_t* out, std::uint32_t pgno);

private:
    struct MacKey;

    void mac(const std::uint8_t* data, std::size_t size, std::uint32_t pgno, std::uint8_t* out) const;
    // Whether the stored page's HMAC is the one computed for `pgno`, compared in constant time.
    bool mac_matches(const std::uint8_t* page, std::uint32_t pgno) const;
    bool use_lanes() const noexcept;
    // The HMAC-SHA512 of up to eight pages at once, each `size` bytes of
    // data followed by its page number.
    void mac_lanes(std::span<const std::uint8_t* const> data, std::size_t size, std::span<const std::uint32_t> pgnos,
                   std::uint8_t (*out)[64]) const;
    // Random bytes for IVs, drawn from the system source in blocks.
    bool take_random(std::uint8_t* out, std::size_t size);

    std::shared_ptr<const KeyMaterial> material_;
    evp_cipher_ctx_st* enc_ = nullptr;
    evp_cipher_ctx_st* dec_ = nullptr;
    std::unique_ptr<MacKey> mac_key_;
    bool ready_ = false;
    std::array<std::uint8_t, 4096> random_{};
    std::size_t random_used_ = 4096;
};

// Page 1 of an empty database in this page format, as plaintext.
std::vector<std::uint8_t> empty_database_page(const CipherParams& params);

}  // namespace norvalis::cipher::detail
