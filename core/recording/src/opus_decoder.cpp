/*
 * Turns one MOP1 block back into the 16-bit samples it was made from, or gives nothing. The header
 * is checked against the chunk's own sample count before a decoder is made; then the packets are
 * walked in order, each filling its own 480-sample slot, and the codec's delay and padding are cut
 * off last. No state outlives a call.
 */
#include <array>
#include <cstring>
#include <memory>

#include <opus.h>

#include "opus_blocks.hpp"

namespace norvalis::recording::opus_decoder {

namespace {

using namespace opus_encoder;

struct DecoderDeleter {
    void operator()(OpusDecoder* decoder) const noexcept { opus_decoder_destroy(decoder); }
};

}  // namespace

std::optional<std::uint16_t> read_u16_be(std::span<const std::uint8_t> block, std::size_t offset) noexcept {
    // Testing the offset first keeps the subtraction from wrapping when it lies past the end.
    if (offset > block.size() || block.size() - offset < 2) return std::nullopt;
    return static_cast<std::uint16_t>((block[offset] << 8) | block[offset + 1]);
}

std::optional<std::vector<std::int16_t>> decode_mop1_block(const AudioChunk& chunk) {
    const std::span<const std::uint8_t> block(chunk.payload);
    const std::uint64_t samples = chunk.sample_count;
    if (chunk.encoding != static_cast<std::uint8_t>(network::record_audio_streaming_contract::AudioEncoding::Opus) ||
        samples == 0 || samples > kMaxBlockSamples) {
        return std::nullopt;
    }
    if (block.size() <= 4 || std::memcmp(block.data(), "MOP1", 4) != 0 || block[4] != 1) return std::nullopt;
    const auto frames = read_u16_be(block, 5);
    const auto pre_skip = read_u16_be(block, 7);
    if (!frames || !pre_skip || *pre_skip > kMaxPreSkip) return std::nullopt;
    // With 7680 samples and a pre-skip of 312 this needs 17 frames, the rounded-up 7992 / 480. It
    // also bounds the allocation below to 22 frames.
    if (*frames != (samples + *pre_skip + kFrameSamples - 1) / kFrameSamples) return std::nullopt;

    int status = OPUS_OK;
    std::unique_ptr<OpusDecoder, DecoderDeleter> decoder(opus_decoder_create(kSampleRate, 1, &status));
    if (status != OPUS_OK || !decoder) return std::nullopt;

    std::vector<std::int16_t> decoded(static_cast<std::size_t>(*frames) * kFrameSamples);
    std::size_t offset = 9;
    for (std::size_t frame = 0; frame < *frames; ++frame) {
        const auto length = read_u16_be(block, offset);
        if (!length || *length == 0 || *length > kMaxPacketBytes) return std::nullopt;
        offset += 2;
        // The length was read in full, so the offset is at most the block's size here.
        if (block.size() - offset < *length) return std::nullopt;
        const int got = opus_decode(decoder.get(), block.data() + offset, *length,
                                    decoded.data() + frame * kFrameSamples, static_cast<int>(kFrameSamples), 0);
        if (got != static_cast<int>(kFrameSamples)) return std::nullopt;
        offset += *length;
    }
    if (offset != block.size()) return std::nullopt;
    // The frame count check guarantees at least pre-skip plus samples values, so the erase stays
    // in range and the resize never adds any.
    decoded.erase(decoded.begin(), decoded.begin() + *pre_skip);
    decoded.resize(static_cast<std::size_t>(samples));
    return decoded;
}

}  // namespace norvalis::recording::opus_decoder
