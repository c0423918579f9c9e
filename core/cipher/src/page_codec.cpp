/*
 * Encrypts, authenticates and decrypts database pages one at a time, and builds the first page of
 * an empty database. A key and a salt become KeyMaterial, from which a PageCipher sets up two AES
 * contexts and the keyed digest states once, so that page calls only set an IV and copy those
 * states. Writing encrypts first and then computes the HMAC over the result; reading checks the
 * HMAC first, page by page or in lanes through sha512_lanes, and decrypts only afterwards. The AES
 * contexts and the random buffer change during calls, so encryptions or decryptions on one object
 * must not overlap.
 */
#include "page_codec.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include "sha512_lanes.hpp"

namespace norvalis::cipher {

std::uint32_t CipherParams::reserve_size() const noexcept {
    const auto raw = static_cast<std::uint32_t>(detail::kIvSize + detail::hmac_size(hmac));
    // Rounds up to a multiple of 16 so that the encrypted body stays a whole number of AES blocks.
    // SHA-512 needs 16 + 64 = 80 bytes, already a multiple; SHA-1 needs 16 + 20 = 36, which
    // becomes 48.
    return (raw + 15) / 16 * 16;
}

CipherParams sqlcipher4_params() noexcept { return CipherParams{}; }

CipherParams sqlcipher3_params() noexcept {
    // Fields not named here keep the defaults that sqlcipher4_params returns. The reserve is 48
    // bytes, leaving 976 usable.
    return CipherParams{.page_size = 1024, .hmac = HmacHash::Sha1, .hmac_key_iterations = 2};
}

}  // namespace norvalis::cipher

namespace norvalis::cipher::detail {
namespace {

// Like hmac_size, treats every value other than Sha1 as SHA-512; a further hash has to be added to
// both, and to the branches on MacKey::hash.
const EVP_MD* digest(HmacHash hash) { return hash == HmacHash::Sha1 ? EVP_sha1() : EVP_sha512(); }

// Keeps only the low 16 bits, so 65536 would be written as 0; callers map that value first.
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

std::string check_params(const CipherParams& params) {
    const auto size = params.page_size;
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 1000 & 999 is
    // 992. Zero would pass that test too, but the lower bound rejects it.
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) {
        return "page size must be a power of two from 512 to 65536";
    }
    if (params.hmac_key_iterations == 0) return "the HMAC key needs at least one iteration";
    // SQLite needs at least 480 usable bytes per page.
    if (size - params.reserve_size() < 480) return "page size too small for the reserved bytes";
    // The usable-size check rejects 512-byte pages under both hashes, since they leave 432 bytes
    // with SHA-512 and 464 with SHA-1.
    return {};
}

// Uses the given key unchanged for AES and derives only the HMAC key from it. The parameters are
// stored as given, so they need to pass check_params beforehand.
std::shared_ptr<const KeyMaterial> derive_key_material(const support::SecretBytes& key,
                                                       std::span<const std::uint8_t, kSaltSize> salt,
                                                       const CipherParams& params) {
    // A key of the wrong length gives the same null result as a failed derivation, and a
    // PageCipher built from null never becomes ready.
    if (key.size() != kKeySize) return nullptr;
    auto material = std::make_shared<KeyMaterial>();
    material->params = params;
    material->cipher_key = key.clone();
    material->hmac_key = support::SecretBytes(kKeySize);
    std::memcpy(material->salt.data(), salt.data(), kSaltSize);
    std::array<std::uint8_t, kSaltSize> hmac_salt{};
    for (std::size_t i = 0; i < kSaltSize; ++i) hmac_salt[i] = salt[i] ^ kHmacSaltMask;
    // The raw key bytes serve as the PBKDF2 password; their length is passed explicitly, so a zero
    // byte inside the key does not end it.
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()), hmac_salt.data(),
                          static_cast<int>(hmac_salt.size()), static_cast<int>(params.hmac_key_iterations),
                          digest(params.hmac), static_cast<int>(kKeySize), material->hmac_key.data()) != 1) {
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
        // HMAC hashes a key longer than one block before use. This code only pads with zeros, so
        // it is correct just for keys that fit.
        assert(secret.size() <= Block);
        std::array<std::uint8_t, Block> inner_pad{};
        std::array<std::uint8_t, Block> outer_pad{};
        for (std::size_t i = 0; i < Block; ++i) {
            const std::uint8_t k = i < secret.size() ? secret.data()[i] : 0;
            inner_pad[i] = static_cast<std::uint8_t>(k ^ 0x36);
            outer_pad[i] = static_cast<std::uint8_t>(k ^ 0x5c);
        }
        // Each state absorbs exactly one whole block and therefore has no buffered bytes.
        // mac_lanes depends on this: it takes over the chaining words h and nothing else.
        Init(&inner);
        Update(&inner, inner_pad.data(), Block);
        Init(&outer);
        Update(&outer, outer_pad.data(), Block);
        // The pads are the key XOR a known constant, so leaving them on the stack would leave the
        // key there.
        support::wipe(inner_pad.data(), Block);
        support::wipe(outer_pad.data(), Block);
    }

    static void mac(const Ctx& inner_key, const Ctx& outer_key, const std::uint8_t* data, std::size_t size,
                    const std::uint8_t (&pgno)[4], std::uint8_t* out) {
        std::uint8_t inner[Digest];
        // Works on a copy because hashing changes the context; the keyed states stay as they are
        // for the next page.
        Ctx c = inner_key;
        Update(&c, data, size);
        Update(&c, pgno, sizeof pgno);
        Final(inner, &c);
        // The outer pass hashes only the inner digest, starting from the second keyed state.
        c = outer_key;
        Update(&c, inner, Digest);
        Final(out, &c);
    }
};

using Sha1Functions = DigestFunctions<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, SHA_CBLOCK, SHA_DIGEST_LENGTH>;
using Sha512Functions =
    DigestFunctions<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, SHA512_CBLOCK, SHA512_DIGEST_LENGTH>;

}  // namespace

// Only the pair of states that belongs to `hash` is keyed; the other pair stays zeroed.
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
    // The keyed states are enough to compute valid HMACs without the key, so they are erased like
    // a key. OPENSSL_cleanse is not dropped by the optimiser, as a plain memset before the end of
    // a lifetime may be.
    ~MacKey() {
        OPENSSL_cleanse(&inner512, sizeof inner512);
        OPENSSL_cleanse(&outer512, sizeof outer512);
        OPENSSL_cleanse(&inner1, sizeof inner1);
        OPENSSL_cleanse(&outer1, sizeof outer1);
    }
    MacKey(const MacKey&) = delete;
    MacKey& operator=(const MacKey&) = delete;
};

// Needs mac_key_, which exists once ready_ is set, and room in `out` for the full digest: 20 or 64
// bytes.
void PageCipher::mac(const std::uint8_t* data, std::size_t size, std::uint32_t pgno, std::uint8_t* out) const {
    // Shifting fixes the byte order whatever the host uses: page 258 (0x0102) gives 02 01 00 00.
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(pgno), static_cast<std::uint8_t>(pgno >> 8),
                                static_cast<std::uint8_t>(pgno >> 16), static_cast<std::uint8_t>(pgno >> 24)};
    if (mac_key_->hash == HmacHash::Sha1) {
        Sha1Functions::mac(mac_key_->inner1, mac_key_->outer1, data, size, le, out);
    } else {
        Sha512Functions::mac(mac_key_->inner512, mac_key_->outer512, data, size, le, out);
    }
}

namespace {

void put_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// Pads the rest of a message that already holds `length` bytes (counting
// every block before `tail`) into whole blocks; the tail holds `used` bytes.
// Returns the number of blocks in the tail.
std::size_t pad_sha512(std::uint8_t* tail, std::size_t used, std::uint64_t length) {
    // The 0x80 marker and the 16-byte length need 17 bytes, so up to 111 used bytes fit in one
    // block and 112 already take two. `tail` must have room for that count.
    const std::size_t blocks = used + 1 + 16 <= kSha512Block ? 1 : 2;
    // Zeroing comes first, because the marker and the length are written into the cleared range.
    // It also supplies the upper half of the 128-bit length, of which only the low 64 bits are
    // set.
    std::memset(tail + used, 0, blocks * kSha512Block - used);
    tail[used] = 0x80;
    put_be64(tail + blocks * kSha512Block - 8, length * 8);
    return blocks;
}

}  // namespace

// Gives the same bytes as mac() for each page, but only under SHA-512. All lanes share one `size`,
// so they run through the same number of blocks.
void PageCipher::mac_lanes(std::span<const std::uint8_t* const> data, std::size_t size,
                           std::span<const std::uint32_t> pgnos, std::uint8_t (*out)[64]) const {
    assert(!data.empty() && data.size() <= kSha512Lanes && data.size() == pgnos.size());
    // Unused lanes hash the first page again.
    const auto lane = [&](std::size_t l) { return l < data.size() ? l : 0; };
    Sha512LaneState state;
    // The state is indexed by word first and lane second, so every row holds one chaining word
    // repeated for the eight lanes.
    for (std::size_t w = 0; w < 8; ++w) {
        for (std::size_t l = 0; l < kSha512Lanes; ++l) state[w][l] = mac_key_->inner512.h[w];
    }
    // For a 4096-byte page after page 1, size is 4016 + 16 = 4032: 31 whole blocks (3968 bytes)
    // and a rest of 64.
    const std::size_t whole = size / kSha512Block;
    const std::uint8_t* at[kSha512Lanes];
    // sha512_lanes loads from all eight addresses, so even a lane without a page of its own needs
    // a readable one.
    for (std::size_t l = 0; l < kSha512Lanes; ++l) at[l] = data[lane(l)];
    sha512_lanes(state, at, whole);

    // The rest of the data, the page number, and the padding; the key's
    // inner padding block counts in the length.
    alignas(64) std::uint8_t tail[kSha512Lanes][2 * kSha512Block];
    const std::size_t rest = size - whole * kSha512Block;
    std::size_t tail_blocks = 0;
    for (std::size_t l = 0; l < kSha512Lanes; ++l) {
        const std::uint32_t pgno = pgnos[lane(l)];
        std::memcpy(tail[l], data[lane(l)] + whole * kSha512Block, rest);
        const std::uint8_t le[4] = {static_cast<std::uint8_t>(pgno), static_cast<std::uint8_t>(pgno >> 8),
                                    static_cast<std::uint8_t>(pgno >> 16), static_cast<std::uint8_t>(pgno >> 24)};
        std::memcpy(tail[l] + rest, le, sizeof le);
        // With size 4032 the length is 128 + 4032 + 4 = 4164 bytes. The block count depends only
        // on the rest, so it is equal in every lane and the last assignment holds for all.
        tail_blocks = pad_sha512(tail[l], rest + sizeof le, kSha512Block + size + sizeof le);
        at[l] = tail[l];
    }
    sha512_lanes(state, at, tail_blocks);

    // The outer hash over the inner digest.
    alignas(64) std::uint8_t outer[kSha512Lanes][kSha512Block];
    for (std::size_t l = 0; l < kSha512Lanes; ++l) {
        for (std::size_t w = 0; w < 8; ++w) put_be64(outer[l] + 8 * w, state[w][l]);
        // 64 + 17 bytes fit in one block, which is why `outer` has room for just one and the call
        // below passes 1.
        pad_sha512(outer[l], 64, kSha512Block + 64);
        at[l] = outer[l];
    }
    // The state is reused for the outer hash, so this must come after the inner digests have been
    // copied out.
    for (std::size_t w = 0; w < 8; ++w) {
        for (std::size_t l = 0; l < kSha512Lanes; ++l) state[w][l] = mac_key_->outer512.h[w];
    }
    sha512_lanes(state, at, 1);
    // Results of the filler lanes are dropped; `out` needs only one row per page.
    for (std::size_t l = 0; l < data.size(); ++l) {
        for (std::size_t w = 0; w < 8; ++w) put_be64(out[l] + 8 * w, state[w][l]);
    }
    support::wipe(state, sizeof state);
    support::wipe(tail, sizeof tail);
    support::wipe(outer, sizeof outer);
}

#pragma GCC diagnostic pop

PageCipher::PageCipher(std::shared_ptr<const KeyMaterial> material) : material_(std::move(material)) {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    // A failure leaves ready_ false instead of throwing, and the destructor still frees whichever
    // context was created.
    if (enc_ == nullptr || dec_ == nullptr || material_ == nullptr) return;
    const auto* key = material_->cipher_key.data();
    // Sets the key once, without an IV; each page later supplies only its IV. Padding is off
    // because the body is whole blocks and its ciphertext must have the same size.
    if (EVP_EncryptInit_ex(enc_, EVP_aes_256_cbc(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, EVP_aes_256_cbc(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(enc_, 0) != 1 || EVP_CIPHER_CTX_set_padding(dec_, 0) != 1) {
        return;
    }
    // Comes last, so ready_ implies that both contexts and mac_key_ are usable.
    mac_key_ = std::make_unique<MacKey>(material_->params.hmac, material_->hmac_key);
    ready_ = true;
}

PageCipher::~PageCipher() {
    // Accepts null, so a partly failed construction needs no special case.
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

bool PageCipher::take_random(std::uint8_t* out, std::size_t size) {
    if (size > random_.size()) return support::random_bytes({out, size});
    // random_used_ starts at the buffer's size, so the first call fills it. A remainder that is
    // too short is discarded: 80-byte requests are served 51 times, and the last 16 bytes go
    // unused.
    if (random_used_ + size > random_.size()) {
        if (!support::random_bytes(random_)) return false;
        random_used_ = 0;
    }
    std::memcpy(out, random_.data() + random_used_, size);
    support::wipe(random_.data() + random_used_, size);  // each byte is used once
    random_used_ += size;
    return true;
}

namespace {

// Where the parts of a page lie: the encrypted body (after the salt on page
// 1), then the reserved bytes, which start with the IV and the HMAC.
struct PageLayout {
    // `body` and `reserve` are offsets from the start of the page, and the body ends where the
    // reserve begins.
    std::size_t body;
    std::size_t body_size;
    std::size_t reserve;
    std::size_t reserve_size;
};

PageLayout layout_of(const CipherParams& params, std::uint32_t pgno) {
    const std::size_t reserve_size = params.reserve_size();
    // With 4096-byte pages and 80 reserved, page 1 has its body at 16 with 4000 bytes and other
    // pages at 0 with 4016; the reserve starts at 4016 in both.
    const std::size_t body = pgno == 1 ? kSaltSize : 0;
    return {body, params.page_size - reserve_size - body, params.page_size - reserve_size, reserve_size};
}

}  // namespace

bool PageCipher::mac_matches(const std::uint8_t* page, std::uint32_t pgno) const {
    const PageLayout at = layout_of(material_->params, pgno);
    std::uint8_t computed[64];
    // The IV directly follows the body, so one range covers both. The salt on page 1 lies outside
    // it.
    mac(page + at.body, at.body_size + kIvSize, pgno, computed);
    // Compares only the digest's own length; under SHA-1 the last 12 of the 48 reserved bytes are
    // filler and are not checked.
    return CRYPTO_memcmp(computed, page + at.reserve + kIvSize, hmac_size(material_->params.hmac)) == 0;
}

bool PageCipher::decrypt(std::uint8_t* page, std::uint32_t pgno) {
    // The order matters: mac_matches uses mac_key_, which is null until ready_, and nothing is
    // written before the HMAC has matched.
    return ready_ && mac_matches(page, pgno) && decrypt_verified(page, page, pgno);
}

// Does not check the HMAC itself. If OpenSSL fails midway, `out` may already be partly
// overwritten.
bool PageCipher::decrypt_verified(const std::uint8_t* stored, std::uint8_t* out, std::uint32_t pgno) {
    if (!ready_) return false;
    const PageLayout at = layout_of(material_->params, pgno);
    int out_len = 0;
    int final_len = 0;
    // Null cipher and key arguments keep the key set in the constructor; only the IV is replaced,
    // which also restarts the CBC chain.
    if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, stored + at.reserve) != 1 ||
        EVP_DecryptUpdate(dec_, out + at.body, &out_len, stored + at.body, static_cast<int>(at.body_size)) != 1 ||
        EVP_DecryptFinal_ex(dec_, out + at.body + out_len, &final_len) != 1 ||
        static_cast<std::size_t>(out_len + final_len) != at.body_size) {
        return false;
    }
    // The stored page has the salt in these bytes, where SQLite expects its header text.
    if (pgno == 1) std::memcpy(out, kSqliteHeader, kSaltSize);
    // SQLite checksums whole pages in the WAL, reserved bytes included, and
    // writes back what it read: keep them zero so that every copy of a page
    // checksums alike.
    std::memset(out + at.reserve, 0, at.reserve_size);
    return true;
}

bool PageCipher::use_lanes() const noexcept {
    // The processor is asked once per process, at the first call.
    static const bool available = sha512_lanes_available();
    return material_->params.hmac == HmacHash::Sha512 && available;
}

void PageCipher::verify_pages(std::span<const std::uint8_t* const> pages, std::span<const std::uint32_t> pgnos,
                              std::span<bool> verified) const {
    assert(pages.size() == pgnos.size() && pages.size() == verified.size());
    if (!ready_) {
        std::fill(verified.begin(), verified.end(), false);
        return;
    }
    // Every page after page 1 has this layout.
    const PageLayout at = layout_of(material_->params, 2);
    std::size_t next = 0;
    while (next < pages.size()) {
        const std::uint8_t* lane_pages[kSha512Lanes];
        std::uint32_t lane_pgnos[kSha512Lanes];
        std::size_t index[kSha512Lanes];
        std::size_t lanes = 0;
        for (; next < pages.size() && lanes < kSha512Lanes; ++next) {
            // Page 1 cannot share a group because its body is 16 bytes shorter and starts later.
            // Pages verified here take no lane: for pages 1 to 10, page 1 is done alone, 2 to 9
            // fill one group and 10 forms the next.
            if (!use_lanes() || pgnos[next] == 1) {
                verified[next] = mac_matches(pages[next], pgnos[next]);
                continue;
            }
            lane_pages[lanes] = pages[next];
            lane_pgnos[lanes] = pgnos[next];
            // Remembers the caller's position, since skipped pages make lane numbers and positions
            // differ.
            index[lanes] = next;
            ++lanes;
        }
        // The inner loop stops with no lane filled only at the end of the pages, so this ends the
        // outer loop too; mac_lanes does not accept an empty group.
        if (lanes == 0) continue;
        std::uint8_t computed[kSha512Lanes][64];
        mac_lanes({lane_pages, lanes}, at.body_size + kIvSize, {lane_pgnos, lanes}, computed);
        for (std::size_t l = 0; l < lanes; ++l) {
            verified[index[l]] = CRYPTO_memcmp(computed[l], lane_pages[l] + at.reserve + kIvSize, 64) == 0;
        }
    }
}

bool PageCipher::encrypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t pgno) {
    if (!ready_) return false;
    const PageLayout at = layout_of(material_->params, pgno);
    std::uint8_t* iv = out + at.reserve;
    // The whole reserved area is random; its first 16 bytes are the IV.
    if (!take_random(iv, at.reserve_size)) return false;
    // The salt is stored unencrypted because the HMAC key is derived from it. The first 16 bytes
    // of `in` are not read on page 1.
    if (pgno == 1) std::memcpy(out, material_->salt.data(), kSaltSize);
    int out_len = 0;
    int final_len = 0;
    if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(enc_, out + at.body, &out_len, in + at.body, static_cast<int>(at.body_size)) != 1 ||
        EVP_EncryptFinal_ex(enc_, out + at.body + out_len, &final_len) != 1 ||
        static_cast<std::size_t>(out_len + final_len) != at.body_size) {
        return false;
    }
    // Must follow the encryption, as it covers the ciphertext, and overwrites the random bytes
    // after the IV. SHA-512 fills the rest of the reserve; SHA-1 leaves 12 random bytes.
    mac(out + at.body, at.body_size + kIvSize, pgno, iv + kIvSize);
    return true;
}

std::vector<std::uint8_t> empty_database_page(const CipherParams& params) {
    const std::uint32_t size = params.page_size;
    const std::uint32_t usable = size - params.reserve_size();
    // Zero is the right value for what is not set below, such as the free-page count and the cell
    // count of the schema table.
    std::vector<std::uint8_t> page(size, 0);
    std::memcpy(page.data(), kSqliteHeader, sizeof kSqliteHeader);
    // 65536 does not fit in two bytes; SQLite's format writes it as 1.
    put_be16(page.data() + 16, size == 65536 ? 1 : size);
    page[18] = 1;  // legacy journal; WAL mode is the caller's choice
    page[19] = 1;
    page[20] = static_cast<std::uint8_t>(params.reserve_size());
    page[21] = 64;
    // SQLite requires exactly 64, 32 and 32 for these payload fractions.
    page[22] = 32;
    page[23] = 32;
    put_be32(page.data() + 24, 1);  // change counter
    put_be32(page.data() + 28, 1);  // database size in pages
    // SQLite relies on the stored database size only while this equals the change counter.
    put_be32(page.data() + 92, 1);  // version-valid-for, equal to the change counter
    put_be32(page.data() + 96, static_cast<std::uint32_t>(sqlite3_libversion_number()));
    // The schema table's root: an empty table leaf page after the file header.
    page[100] = 0x0d;
    // Start of the cell content area, at offset 5 of the page header. With no cells it is the end
    // of the usable space, for example 4096 - 80 = 4016.
    put_be16(page.data() + 105, usable == 65536 ? 0 : usable);
    return page;
}

}  // namespace norvalis::cipher::detail
