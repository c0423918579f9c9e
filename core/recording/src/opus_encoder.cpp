/*
 * Splits one captured chunk into pieces of at most 7680 samples and builds the chunks to journal
 * for them. encode_mop1_block checks the input, cuts silence up without an encoder, and passes
 * each PCM piece that is not all zero to encode_block. The lane's encoder is made on the first
 * such piece and stays in the caller's LaneEncoders, the one state that lasts between calls.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include <opus.h>

#include "byte_order.hpp"
#include "opus_blocks.hpp"

namespace norvalis::recording::opus_encoder {

namespace {

namespace contract = network::record_audio_streaming_contract;

// Two bytes per sample, so a piece cut at this size never splits a sample.
constexpr std::size_t kMaxBlockBytes = 2 * kMaxBlockSamples;

std::unexpected<MopError> invalid_chunk() { return std::unexpected(MopError{MopError::Kind::InvalidChunk, 0}); }
// A status of 0 marks an answer outside the limits rather than a call libopus refused.
std::unexpected<MopError> codec(int status = 0) { return std::unexpected(MopError{MopError::Kind::Codec, status}); }

// A fresh encoder with the journal's settings; nothing is kept on failure.
std::expected<EncoderHandle, MopError> make_encoder() {
    int status = OPUS_OK;
    EncoderHandle encoder(opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &status));
    if (status != OPUS_OK || !encoder) return codec(status);
    if ((status = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitrate))) != OPUS_OK ||
        (status = opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(kComplexity))) != OPUS_OK ||
        (status = opus_encoder_ctl(encoder.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE))) != OPUS_OK) {
        return codec(status);
    }
    return encoder;
}

// One MOP1 block of `pcm` (little-endian 16-bit samples, 1..7680 of them).
std::expected<std::vector<std::uint8_t>, MopError> encode_block(OpusEncoder* encoder,
                                                                std::span<const std::uint8_t> pcm) {
    // Every block starts from a reset encoder so that it decodes alone.
    if (const int status = opus_encoder_ctl(encoder, OPUS_RESET_STATE); status != OPUS_OK) return codec(status);
    opus_int32 lookahead = 0;
    if (const int status = opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead)); status != OPUS_OK) {
        return codec(status);
    }
    // The decoder refuses a larger pre-skip, so such a block must not be written.
    if (lookahead < 0 || lookahead > kMaxPreSkip) return codec();
    const std::size_t samples = pcm.size() / 2;
    // The lookahead is added because the encoder's output lags by that much: 1000 samples with a
    // lookahead of 312 need 3 frames, where the samples alone would do with 3 as well, but 1400
    // samples need 4 instead of 3.
    const std::size_t frames = (samples + static_cast<std::size_t>(lookahead) + kFrameSamples - 1) / kFrameSamples;
    if (frames >= 65'536) return codec();

    std::vector<std::uint8_t> block;
    block.reserve(9 + 64 * frames);
    block.resize(9);
    std::memcpy(block.data(), "MOP1", 4);
    block[4] = 1;
    byte_order::put_u16(block.data() + 5, static_cast<std::uint16_t>(frames));
    byte_order::put_u16(block.data() + 7, static_cast<std::uint16_t>(lookahead));

    std::array<opus_int16, kFrameSamples> input;
    std::array<unsigned char, kMaxPacketBytes> packet;
    std::size_t next = 0;  // next sample of the piece
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // Falls to 0 once the samples have run out; the frames left are then pure zeros that push
        // the delayed end of the audio out of the encoder. For 1000 samples the takes are 480, 480
        // and 40.
        const std::size_t take = std::min(kFrameSamples, samples - std::min(samples, next));
        for (std::size_t i = 0; i < take; ++i) {
            const std::uint8_t* at = pcm.data() + 2 * (next + i);
            // Put together from bytes, so neither the machine's byte order nor the payload's
            // alignment matters.
            input[i] = static_cast<opus_int16>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
        }
        // The array is reused, so without this a short frame would end in samples of the frame
        // before.
        std::fill(input.begin() + static_cast<std::ptrdiff_t>(take), input.end(), opus_int16{0});
        next += take;
        const opus_int32 length = opus_encode(encoder, input.data(), static_cast<int>(kFrameSamples), packet.data(),
                                              static_cast<opus_int32>(packet.size()));
        if (length < 0) return codec(length);
        if (length == 0 || static_cast<std::size_t>(length) > kMaxPacketBytes) return codec();
        const std::size_t at = block.size();
        // Growing the vector may move its storage, so the position is kept as an index and the
        // pointer is taken afterwards.
        block.resize(at + 2 + static_cast<std::size_t>(length));
        byte_order::put_u16(block.data() + at, static_cast<std::uint16_t>(length));
        std::memcpy(block.data() + at + 2, packet.data(), static_cast<std::size_t>(length));
    }
    return block;
}

void push_silence(std::vector<AudioChunk>& out, const AudioChunk& chunk, std::uint64_t samples) {
    out.push_back(network::record_stream::silence_chunk(chunk.lane, samples, chunk.generation));
}

}  // namespace

void EncoderDeleter::operator()(OpusEncoder* encoder) const noexcept { opus_encoder_destroy(encoder); }

std::expected<std::vector<AudioChunk>, MopError> encode_mop1_block(LaneEncoders& encoders, const AudioChunk& chunk) {
    if (chunk.sample_count == 0 || chunk.generation == 0) return invalid_chunk();
    std::vector<AudioChunk> out;
    switch (static_cast<contract::AudioEncoding>(chunk.encoding)) {
        case contract::AudioEncoding::Opus: return invalid_chunk();
        case contract::AudioEncoding::PcmS16le:
            // The first comparison keeps the doubling in the second from wrapping around for a
            // huge sample count.
            if (chunk.sample_count > chunk.payload.size() / 2 || chunk.payload.size() != 2 * chunk.sample_count) {
                return invalid_chunk();
            }
            break;
        default: {
            // Any encoding other than opus and PCM lands here and is journaled as silence,
            // provided it carries no payload.
            if (!chunk.payload.empty()) return invalid_chunk();
            std::uint64_t left = chunk.sample_count;
            out.reserve(static_cast<std::size_t>((left + kMaxBlockSamples - 1) / kMaxBlockSamples));
            // The strict comparison leaves 1 to 7680 samples for the last push: 20000 gives 7680,
            // 7680 and 4640, and 15360 gives two full chunks with no empty third.
            for (; left > kMaxBlockSamples; left -= kMaxBlockSamples) push_silence(out, chunk, kMaxBlockSamples);
            push_silence(out, chunk, left);
            return out;
        }
    }

    EncoderHandle& slot = chunk.lane == 1 ? encoders.microphone : encoders.system;
    const std::span<const std::uint8_t> pcm(chunk.payload);
    out.reserve((pcm.size() + kMaxBlockBytes - 1) / kMaxBlockBytes);
    for (std::size_t offset = 0; offset < pcm.size(); offset += kMaxBlockBytes) {
        const auto piece = pcm.subspan(offset, std::min(kMaxBlockBytes, pcm.size() - offset));
        const std::uint64_t samples = piece.size() / 2;
        // Skipping the encoder does not disturb the next piece, since each block starts from a
        // reset anyway.
        if (std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; })) {
            push_silence(out, chunk, samples);
            continue;
        }
        if (!slot) {
            // Left empty on failure, so that the next chunk tries again.
            auto made = make_encoder();
            if (!made) return std::unexpected(made.error());
            slot = std::move(*made);
        }
        auto block = encode_block(slot.get(), piece);
        if (!block) return std::unexpected(block.error());
        // Carries the piece's real sample count, not the padded one; the decoder needs it to check
        // the frame count and to cut the padding.
        out.push_back(AudioChunk{std::move(*block), samples, chunk.generation, chunk.lane,
                                 static_cast<std::uint8_t>(contract::AudioEncoding::Opus)});
    }
    return out;
}

}  // namespace norvalis::recording::opus_encoder
