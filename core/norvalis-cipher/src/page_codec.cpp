/*
 * Encrypts and authenticates database pages one at a time with AES-256-CBC and an HMAC, and
 * derives the key material for it. A stored page holds ciphertext, then a reserved area with the
 * IV, the HMAC and any filler; page 1 begins with the salt in clear. derive_key_material must
 * succeed before a PageCipher can become ready, and a cipher that is not ready refuses every page.
 * encrypt and decrypt reuse OpenSSL contexts and a buffer of random bytes held in the object, so
 * calls on one PageCipher must not overlap.
 */
#include "page_codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <cassert>
#include <cstring>

namespace norvalis::cipher {

// Rounds IV plus HMAC up to a multiple of 16, so that what remains of the page is whole AES
// blocks. SHA-512 gives 16 + 64 = 80 as it is; SHA-1 gives 16 + 20 = 36, rounded to 48.
std::uint32_t CipherParams::reserve_size() const noexcept {
    const auto raw = static_cast<std::uint32_t>(detail::kIvSize + detail::hmac_size(hmac));
    return (raw + 15) / 16 * 16;
}

CipherParams sqlcipher4_params() noexcept { return CipherParams{}; }

// Members not named here keep the defaults of CipherParams.
CipherParams sqlcipher3_params() noexcept {
    return CipherParams{.page_size = 1024, .hmac = HmacHash::Sha1, .hmac_key_iterations = 2};
}

}  // namespace norvalis::cipher

namespace norvalis::cipher::detail {
namespace {

const EVP_MD* digest(HmacHash hash) { return hash == HmacHash::Sha1 ? EVP_sha1() : EVP_sha512(); }

// Stores the low 16 bits, high byte first, as SQLite's header does. 65536 would be stored as 0, so
// callers handle that value themselves.
void put_be16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::size_t hmac_size(HmacHash hash) noexcept { return hash == HmacHash::Sha1 ? 20 : 64; }

// Returns the message for the first rule broken, or an empty text if none is. A power of two
// shares no bit with its predecessor: 1536 & 1535 is 1024, so 1536 is refused. A size of 512
// passes that test but not the last one, as 512 - 80 and 512 - 48 are both below 480.
std::string check_params(const CipherParams& params) {
    const auto size = params.page_size;
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) {
        return "page size must be a power of two from 512 to 65536";
    }
    if (params.hmac_key_iterations == 0) return "the HMAC key needs at least one iteration";
    // SQLite needs at least 480 usable bytes per page.
    if (size - params.reserve_size() < 480) return "page size too small for the reserved bytes";
    return {};
}

// Uses the given key as the AES key unchanged and derives a separate HMAC key from it with PBKDF2.
// Returns null for a key of the wrong length or a failed derivation, so callers must check before
// use.
std::shared_ptr<const KeyMaterial> derive_key_material(const support::SecretBytes& key,
                                                       std::span<const std::uint8_t, kSaltSize> salt,
                                                       const CipherParams& params) {
    if (key.size() != kKeySize) return nullptr;
    auto material = std::make_shared<KeyMaterial>();
    material->params = params;
    material->cipher_key = key.clone();
    material->hmac_key = support::SecretBytes(kKeySize);
    std::memcpy(material->salt.data(), salt.data(), kSaltSize);
    std::array<std::uint8_t, kSaltSize> hmac_salt{};
    // PBKDF2 sees the file's salt only through this mask. Changing the mask or the iteration count
    // would change the HMAC key, and pages already written would no longer verify.
    for (std::size_t i = 0; i < kSaltSize; ++i) hmac_salt[i] = salt[i] ^ kHmacSaltMask;
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()),
                          hmac_salt.data(), static_cast<int>(hmac_salt.size()),
                          static_cast<int>(params.hmac_key_iterations), digest(params.hmac),
                          static_cast<int>(kKeySize), material->hmac_key.data()) != 1) {
        return nullptr;
    }
    return material;
}

// The HMAC (RFC 2104) of every page under one key: the digest states after
// the key's inner and outer padding block are computed once, and each page
// starts from plain copies of them. OpenSSL 3's EVP MAC instead copies both
// states through the heap for every page, and its low-level digest functions,
// deprecated there but still part of its API, run the same assembly without
// that: a page read spends its time in the digest itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// One digest's low-level interface, for the two HMAC hashes.
template <class Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, std::size_t),
          int (*Final)(unsigned char*, Ctx*), std::size_t Block, std::size_t Digest>
struct DigestFunctions {
    using Context = Ctx;
    static constexpr std::size_t kBlock = Block;
    static constexpr std::size_t kDigest = Digest;

    // The states after the key's inner and outer padding block.
    static void key(const support::SecretBytes& secret, Ctx& inner, Ctx& outer) {
        // RFC 2104 hashes a key longer than one block first. That step is left out, because the
        // derived key is shorter than the block of either hash.
        assert(secret.size() <= Block);
        std::array<std::uint8_t, Block> inner_pad{};
        std::array<std::uint8_t, Block> outer_pad{};
        for (std::size_t i = 0; i < Block; ++i) {
            // A key shorter than the block is extended with zeros, as HMAC requires.
            const std::uint8_t k = i < secret.size() ? secret.data()[i] : 0;
            inner_pad[i] = static_cast<std::uint8_t>(k ^ 0x36);
            outer_pad[i] = static_cast<std::uint8_t>(k ^ 0x5c);
        }
        Init(&inner);
        Update(&inner, inner_pad.data(), Block);
        Init(&outer);
        Update(&outer, outer_pad.data(), Block);
        // Each pad is the key XORed with a known constant, so it gives the key away as readily as
        // the key itself.
        support::wipe(inner_pad.data(), Block);
        support::wipe(outer_pad.data(), Block);
    }

    // Hashes the data and then the page number into the inner digest, and that digest into the
    // outer one. The buffer at out must hold Digest bytes.
    static void mac(const Ctx& inner_key, const Ctx& outer_key, const std::uint8_t* data, std::size_t size,
                    const std::uint8_t (&pgno)[4], std::uint8_t* out) {
        std::uint8_t inner[Digest];
        // Working on a copy leaves the keyed state unchanged for the next page.
        Ctx c = inner_key;
        Update(&c, data, size);
        Update(&c, pgno, sizeof pgno);
        Final(inner, &c);
        c = outer_key;
        Update(&c, inner, Digest);
        Final(out, &c);
    }
};

using Sha1Functions = DigestFunctions<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, SHA_CBLOCK, SHA_DIGEST_LENGTH>;
using Sha512Functions =
    DigestFunctions<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, SHA512_CBLOCK, SHA512_DIGEST_LENGTH>;

}  // namespace

// Holds the precomputed states for the hash in use; the pair for the other hash stays zeroed.
struct PageCipher::MacKey {
    HmacHash hash = HmacHash::Sha512;
    SHA512_CTX inner512{};
    SHA512_CTX outer512{};
    SHA_CTX inner1{};
    SHA_CTX outer1{};

    MacKey(HmacHash h, const support::SecretBytes& key) : hash(h) {
        if (hash == HmacHash::Sha1) {
            Sha1Functions::key(key, inner1, outer1);
        } else {
            Sha512Functions::key(key, inner512, outer512);
        }
    }
    // These states are enough to compute valid HMACs without the key, so they are wiped like one.
    // OPENSSL_cleanse is not optimised away, as a plain memset before destruction could be.
    ~MacKey() {
        OPENSSL_cleanse(&inner512, sizeof inner512);
        OPENSSL_cleanse(&outer512, sizeof outer512);
        OPENSSL_cleanse(&inner1, sizeof inner1);
        OPENSSL_cleanse(&outer1, sizeof outer1);
    }
    MacKey(const MacKey&) = delete;
    MacKey& operator=(const MacKey&) = delete;
};

// Appends the page number to the authenticated data, so a valid page copied to another position
// fails its check. The bytes are written low first on any host: page 258 becomes 02 01 00 00.
void PageCipher::mac(const std::uint8_t* data, std::size_t size, std::uint32_t pgno, std::uint8_t* out) const {
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(pgno), static_cast<std::uint8_t>(pgno >> 8),
                                static_cast<std::uint8_t>(pgno >> 16),
                                static_cast<std::uint8_t>(pgno >> 24)};
    if (mac_key_->hash == HmacHash::Sha1) {
        Sha1Functions::mac(mac_key_->inner1, mac_key_->outer1, data, size, le, out);
    } else {
        Sha512Functions::mac(mac_key_->inner512, mac_key_->outer512, data, size, le, out);
    }
}

#pragma GCC diagnostic pop

// Has no way to return an error: any failure leaves ready_ false, and encrypt and decrypt then
// return false.
PageCipher::PageCipher(std::shared_ptr<const KeyMaterial> material) : material_(std::move(material)) {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    if (enc_ == nullptr || dec_ == nullptr || material_ == nullptr) return;
    const auto* key = material_->cipher_key.data();
    // Cipher and key are set once here, and each page later supplies just its IV. Padding is off
    // because the ciphertext must take exactly as much room as the plaintext.
    if (EVP_EncryptInit_ex(enc_, EVP_aes_256_cbc(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, EVP_aes_256_cbc(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(enc_, 0) != 1 || EVP_CIPHER_CTX_set_padding(dec_, 0) != 1) {
        return;
    }
    mac_key_ = std::make_unique<MacKey>(material_->params.hmac, material_->hmac_key);
    ready_ = true;
}

// EVP_CIPHER_CTX_free accepts null, so this also works after a failed allocation in the
// constructor.
PageCipher::~PageCipher() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

// Serves small requests from a buffer, to avoid one call to the random source per page. A request
// larger than the whole buffer bypasses it.
bool PageCipher::take_random(std::uint8_t* out, std::size_t size) {
    if (size > random_.size()) return support::random_bytes({out, size});
    // If the rest of the buffer is too short, it is dropped and the whole buffer refilled. The
    // position moves back only after a successful refill, so wiped bytes are not handed out.
    if (random_used_ + size > random_.size()) {
        if (!support::random_bytes(random_)) return false;
        random_used_ = 0;
    }
    std::memcpy(out, random_.data() + random_used_, size);
    support::wipe(random_.data() + random_used_, size);  // each byte is used once
    random_used_ += size;
    return true;
}

// Works in place and checks the HMAC before decrypting anything, so a page that fails the check is
// left as it was. A failure after that point can leave the page partly decrypted, so its contents
// must not be used when this returns false.
bool PageCipher::decrypt(std::uint8_t* page, std::uint32_t pgno) {
    if (!ready_) return false;
    const auto& params = material_->params;
    const std::size_t reserve = params.reserve_size();
    const std::size_t offset = pgno == 1 ? kSaltSize : 0;
    // With 4096-byte pages and SHA-512 this is 4096 - 80 = 4016 bytes, or 4000 on page 1, where
    // the salt takes 16. Both are multiples of 16, which CBC without padding needs.
    const std::size_t size = params.page_size - reserve - offset;
    std::uint8_t* data = page + offset;
    std::uint8_t* iv = page + params.page_size - reserve;
    std::uint8_t* stored = iv + kIvSize;
    std::uint8_t computed[64];
    // Covers the ciphertext together with the IV that follows it, since a changed IV would alter
    // the first decrypted block.
    mac(data, size + kIvSize, pgno, computed);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
    if (CRYPTO_memcmp(computed, stored, hmac_size(params.hmac)) != 0) return false;
    int out_len = 0;
    int final_len = 0;
    if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_DecryptUpdate(dec_, data, &out_len, data, static_cast<int>(size)) != 1 ||
        EVP_DecryptFinal_ex(dec_, data + out_len, &final_len) != 1 ||
        static_cast<std::size_t>(out_len + final_len) != size) {
        return false;
    }
    // On disk the salt takes the place of SQLite's 16-byte header string, which SQLite expects to
    // find on page 1.
    if (pgno == 1) std::memcpy(page, kSqliteHeader, kSaltSize);
    // SQLite checksums whole pages in the WAL, reserved bytes included, and
    // writes back what it read: keep them zero so that every copy of a page
    // checksums alike.
    std::memset(iv, 0, reserve);
    return true;
}

// Leaves the plaintext at in alone and builds the stored page at out. After a false result out may
// be half written and must not be stored.
bool PageCipher::encrypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t pgno) {
    if (!ready_) return false;
    const auto& params = material_->params;
    const std::size_t reserve = params.reserve_size();
    const std::size_t offset = pgno == 1 ? kSaltSize : 0;
    const std::size_t size = params.page_size - reserve - offset;
    std::uint8_t* iv = out + params.page_size - reserve;
    // The whole reserved area is random; its first 16 bytes are the IV.
    if (!take_random(iv, reserve)) return false;
    // The salt stays in clear because the HMAC key, needed to verify any page, is derived from it.
    if (pgno == 1) std::memcpy(out, material_->salt.data(), kSaltSize);
    int out_len = 0;
    int final_len = 0;
    if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(enc_, out + offset, &out_len, in + offset, static_cast<int>(size)) != 1 ||
        EVP_EncryptFinal_ex(enc_, out + offset + out_len, &final_len) != 1 ||
        static_cast<std::size_t>(out_len + final_len) != size) {
        return false;
    }
    // Has to come last, as it authenticates the finished ciphertext and the IV. It overwrites the
    // random bytes after the IV: all of them with SHA-512, while SHA-1 leaves 48 - 16 - 20 = 12
    // random bytes behind.
    mac(out + offset, size + kIvSize, pgno, iv + kIvSize);
    return true;
}

// Builds, in plaintext, the single page of a valid database without tables. The offsets are those
// of SQLite's file format, with multi-byte numbers stored high byte first.
std::vector<std::uint8_t> empty_database_page(const CipherParams& params) {
    const std::uint32_t size = params.page_size;
    const std::uint32_t usable = size - params.reserve_size();
    std::vector<std::uint8_t> page(size, 0);
    std::memcpy(page.data(), kSqliteHeader, sizeof kSqliteHeader);
    // 65536 does not fit in two bytes, and the format writes it as 1.
    put_be16(page.data() + 16, size == 65536 ? 1 : size);
    page[18] = 1;  // legacy journal; WAL mode is the caller's choice
    page[19] = 1;
    // This header byte tells SQLite how much of each page's end to leave unused; without it,
    // SQLite would put content where the IV and HMAC go.
    page[20] = static_cast<std::uint8_t>(params.reserve_size());
    // The format fixes these three payload fractions, and SQLite rejects other values.
    page[21] = 64;
    page[22] = 32;
    page[23] = 32;
    put_be32(page.data() + 24, 1);  // change counter
    put_be32(page.data() + 28, 1);  // database size in pages
    put_be32(page.data() + 92, 1);  // version-valid-for, equal to the change counter
    put_be32(page.data() + 96, static_cast<std::uint32_t>(sqlite3_libversion_number()));
    // The schema table's root: an empty table leaf page after the file header.
    page[100] = 0x0d;
    // With no cells, the cell content area starts at the end of the usable space, 4096 - 80 = 4016
    // for the default page. In this field 0 stands for 65536.
    put_be16(page.data() + 105, usable == 65536 ? 0 : usable);
    return page;
}

}  // namespace norvalis::cipher::detail
