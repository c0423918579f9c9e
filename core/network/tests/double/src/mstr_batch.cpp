/*
 * Splits a request body into frames and accepts it when each frame passes its field checks and
 * both SHA-256 comparisons. read_batch hashes the recording epoch once, then walks the body from
 * header to header, and the first failing check turns the whole batch into an error string, so a
 * caller gets no partial list. The returned frames hold views into the caller's body, which has to
 * outlive them.
 */
#include "mstr_batch.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/evp.h>

namespace norvalis::network::hosted_double {

namespace {

constexpr std::size_t kHeader = 108;
constexpr std::size_t kMaxPayload = 262'144;
constexpr std::uint64_t kMaxSamples = 192'000;
constexpr std::uint64_t kMaxSilenceSamples = 8'192;

using Digest = std::array<std::uint8_t, 32>;

// Reads at most 8 bytes without loss, since a wider field would push its top bytes out of the
// value. The bytes 01 02 give 0x0102, which is 258.
std::uint64_t big_endian(const std::uint8_t* at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | at[i];
    return value;
}

// Owns its OpenSSL context, so copying is deleted: two destructors would free the same context.
// finish ends the calculation, and nothing may be added after it.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    void add_label(const char* label) { add(label, std::strlen(label) + 1); }  // with its zero byte
    Digest finish() {
        Digest digest{};
        EVP_DigestFinal_ex(context_, digest.data(), nullptr);
        return digest;
    }

private:
    EVP_MD_CTX* context_;
};

Digest epoch_digest(std::string_view epoch) {
    Sha256 sha;
    sha.add_label("tavlin.record.stream.epoch.v2");
    // High byte first: an epoch of 160 characters, the longest that is_valid_recording_epoch
    // accepts, gives 00 A0.
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(epoch.size() >> 8),
                                    static_cast<std::uint8_t>(epoch.size())};
    sha.add(length, 2);
    sha.add(epoch.data(), epoch.size());
    return sha.finish();
}

// Needs the header and payload_size bytes to be readable, which read_batch has checked before it
// calls. The magic and the stored digests are not hashed: the epoch digest comes from the
// argument, and a frame digest cannot cover itself.
Digest frame_digest(const std::uint8_t* frame, const Digest& epoch, std::size_t payload_size) {
    Sha256 sha;
    sha.add_label("tavlin.record.stream.frame.v2");
    sha.add(frame + 4, 2);      // version
    sha.add(epoch.data(), 32);  // the epoch digest before lane and encoding
    sha.add(frame + 6, 2);      // lane, encoding
    sha.add(frame + 8, 32);     // sequence, sample start, sample end, generation
    sha.add(frame + 104, 4);    // payload length
    sha.add(frame + kHeader, payload_size);
    return sha.finish();
}

}  // namespace

bool is_valid_recording_epoch(std::string_view text) noexcept {
    // The two dot names need their own test because the character test below would let them
    // through.
    if (text.empty() || text.size() > 160 || text == "." || text == "..") return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::expected<std::vector<BatchFrame>, std::string> read_batch(std::span<const std::uint8_t> body,
                                                               std::string_view recording_epoch) {
    if (body.empty()) return std::unexpected("empty batch");
    const Digest epoch = epoch_digest(recording_epoch);
    std::vector<BatchFrame> frames;
    std::size_t at = 0;
    while (at < body.size()) {
        if (body.size() - at < kHeader) return std::unexpected("truncated frame header");
        const std::uint8_t* frame = body.data() + at;
        if (std::memcmp(frame, "MSTR", 4) != 0) return std::unexpected("bad magic");
        if (big_endian(frame + 4, 2) != 2) return std::unexpected("bad frame version");
        BatchFrame f;
        f.lane = frame[6];
        f.encoding = frame[7];
        f.sequence = big_endian(frame + 8, 8);
        f.sample_start = big_endian(frame + 16, 8);
        f.sample_end = big_endian(frame + 24, 8);
        f.generation = big_endian(frame + 32, 8);
        const std::uint64_t payload = big_endian(frame + 104, 4);
        if (f.lane != 1 && f.lane != 2) return std::unexpected("bad lane");
        if (f.generation == 0) return std::unexpected("generation 0");
        // The first half keeps the subtraction from wrapping and also refuses an empty span. From
        // 1000 to 193000 is just allowed, one sample more is not.
        if (f.sample_end <= f.sample_start || f.sample_end - f.sample_start > kMaxSamples) {
            return std::unexpected("bad sample span");
        }
        // The header check above keeps this subtraction from going below zero. It must come before
        // frame_digest, which reads that many payload bytes.
        if (payload > kMaxPayload || payload > body.size() - at - kHeader) return std::unexpected("bad payload length");
        const std::uint64_t samples = f.sample_end - f.sample_start;
        switch (f.encoding) {
            case 1:
                // Two bytes a sample, so 960 samples need 1920 bytes. The payload limit therefore
                // caps this encoding at 131072 samples, below kMaxSamples.
                if (payload != 2 * samples) return std::unexpected("pcm length mismatch");
                break;
            case 2:
                if (payload == 0) return std::unexpected("empty opus payload");
                break;
            case 3:
                if (payload != 0 || samples > kMaxSilenceSamples) return std::unexpected("bad silence");
                break;
            default: return std::unexpected("bad encoding");
        }
        if (std::memcmp(frame + 40, epoch.data(), 32) != 0) return std::unexpected("epoch digest mismatch");
        const Digest digest = frame_digest(frame, epoch, static_cast<std::size_t>(payload));
        if (std::memcmp(frame + 72, digest.data(), 32) != 0) return std::unexpected("frame digest mismatch");
        f.bytes = body.subspan(at, kHeader + static_cast<std::size_t>(payload));
        frames.push_back(f);
        // The payload was checked to fit, so the walk can land on the end of the body but not pass
        // it.
        at += kHeader + static_cast<std::size_t>(payload);
    }
    return frames;
}

}  // namespace norvalis::network::hosted_double
