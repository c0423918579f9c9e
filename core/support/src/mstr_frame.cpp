/*
 * Serialises one frame as a fixed-size header followed by the payload, with big-endian integers
 * and two SHA-256 digests. The integer fields and the epoch digest must be ready first, because
 * the frame digest is computed over them and the payload. Each digest starts from its own domain
 * label constant.
 */
#include "norvalis/support/mstr_frame.hpp"

#include <array>
#include <cassert>
#include <cstring>
#include <limits>

namespace norvalis::support::mstr {

namespace {

// Fills from the last byte backwards, so 0x1234 in 2 bytes becomes 12 34. Bits above the requested
// width are dropped silently, so callers must bound the value first.
void put_be(std::uint8_t* out, std::uint64_t value, std::size_t bytes) noexcept {
    for (std::size_t i = bytes; i-- > 0;) {
        out[i] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
}

}  // namespace

Sha256Digest epoch_digest(std::string_view epoch) noexcept {
    assert(epoch.size() <= kMaxDigestibleEpochBytes);
    std::uint8_t epoch_length[2];
    // A two-byte prefix can represent epoch lengths up to 65,535.
    put_be(epoch_length, epoch.size(), 2);
    InlineSha256 hash;
    hash.update(kEpochDomainLabel);
    hash.update(std::span<const std::uint8_t>(epoch_length));
    hash.update(epoch);
    return hash.finish();
}

std::vector<std::uint8_t> write_frame(std::string_view epoch, const FrameFields& fields,
                                      std::span<const std::uint8_t> payload) {
    assert(payload.size() <= std::numeric_limits<std::uint32_t>::max());
    std::array<std::uint8_t, kHeaderSize> header;
    std::memcpy(header.data(), "MSTR", 4);
    put_be(header.data() + 4, kFrameVersion, 2);
    header[6] = fields.lane;
    header[7] = fields.encoding;
    put_be(header.data() + 8, fields.sequence, 8);
    put_be(header.data() + 16, fields.sample_start, 8);
    put_be(header.data() + 24, fields.sample_end, 8);
    put_be(header.data() + 32, fields.generation, 8);
    // Written ahead of the digests because the frame hash reads these four bytes back from the
    // header.
    put_be(header.data() + 104, payload.size(), 4);

    const Sha256Digest epoch_hash = epoch_digest(epoch);
    std::memcpy(header.data() + 40, epoch_hash.data(), epoch_hash.size());

    // The digest order differs from the header order: the epoch digest follows the version.
    const std::span<const std::uint8_t> bytes(header);
    // Neither the leading "MSTR" nor the digest's own slot at offset 72 goes into the hash.
    InlineSha256 frame_hash;
    frame_hash.update(kFrameDomainLabel);
    frame_hash.update(bytes.subspan(4, 2));  // version
    frame_hash.update(std::span<const std::uint8_t>(epoch_hash));
    frame_hash.update(bytes.subspan(6, 2));    // lane, encoding
    frame_hash.update(bytes.subspan(8, 32));   // sequence, sample start, sample end, generation
    frame_hash.update(bytes.subspan(104, 4));  // payload length
    frame_hash.update(payload);
    const Sha256Digest frame_hash_value = frame_hash.finish();
    std::memcpy(header.data() + 72, frame_hash_value.data(), frame_hash_value.size());

    std::vector<std::uint8_t> frame;
    frame.reserve(kHeaderSize + payload.size());
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

}  // namespace norvalis::support::mstr
