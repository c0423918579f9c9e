/*
 * Turns an audio chunk into one MSTR frame, a fixed header with big-endian numbers followed by the
 * payload, and holds the text checks for recording epochs and session ids. The encoder runs the
 * chunk check first, then fills the plain header fields, hashes the epoch, and last hashes fields
 * and payload into the frame digest. Sequence number and sample start come from the caller, since
 * nothing here keeps state between frames.
 */
#include "norvalis/network/record_stream_frame.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "norvalis/support/hash.hpp"

namespace norvalis::record_audio_streaming_contract {

namespace {

// Each domain label is followed by one zero byte inside the digest.
constexpr std::string_view kEpochDomain{"tavlin.record.stream.epoch.v2\0", 30};
constexpr std::string_view kFrameDomain{"tavlin.record.stream.frame.v2\0", 30};
static_assert(kEpochDomain.size() == 30 && kFrameDomain.size() == 30);

constexpr std::size_t kMaxEpochBytes = 160;
constexpr std::string_view kSessionPrefix = "rsess:";
constexpr std::size_t kSessionSuffixBytes = 32;

bool is_ascii_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Fills from the last byte back, so 0x0102 in 2 bytes is written as 01, 02. Bits above the given
// width are dropped without an error, so a value must fit its field.
void put_be(std::uint8_t* out, std::uint64_t value, std::size_t bytes) noexcept {
    for (std::size_t i = bytes; i-- > 0;) {
        out[i] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
}

// The first broken rule decides the error: a chunk with generation 0 and an oversized payload is
// refused as ZeroGeneration.
std::optional<FrameEncodeError> check_chunk(std::string_view epoch, const AudioChunk& chunk,
                                            std::uint64_t sample_start) noexcept {
    if (!is_valid_recording_epoch(epoch)) return FrameEncodeError::InvalidRecordingEpoch;
    if (chunk.generation == 0) return FrameEncodeError::ZeroGeneration;
    // The subtraction tests for overflow without overflowing itself. With 480 samples the highest
    // start allowed is the 64-bit maximum minus 480, so the end written in the header cannot wrap.
    if (chunk.sample_count == 0 || chunk.sample_count > kMaxFrameSamples ||
        sample_start > std::numeric_limits<std::uint64_t>::max() - chunk.sample_count) {
        return FrameEncodeError::InvalidSampleSpan;
    }
    const std::size_t n = chunk.payload.size();
    if (n > kMaxFramePayload) return FrameEncodeError::PayloadTooLarge;
    switch (static_cast<AudioEncoding>(chunk.encoding)) {
        case AudioEncoding::PcmS16le:
            // Two bytes per sample: 480 samples need exactly 960 bytes.
            if (n == 0 || n != 2 * chunk.sample_count) return FrameEncodeError::PcmLengthMismatch;
            break;
        case AudioEncoding::Opus:
            if (n == 0) return FrameEncodeError::EmptyOpusPayload;
            break;
        default:
            // Any encoding byte other than PCM or Opus is held to the silence rule: no payload,
            // and a sample count within the silence limit.
            if (n != 0 || chunk.sample_count > kMaxSilenceSamples) return FrameEncodeError::InvalidSilence;
            break;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FrameEncodeError> encode_frame_v2(std::string_view recording_epoch,
                                                                         const AudioChunk& chunk,
                                                                         std::uint64_t sequence,
                                                                         std::uint64_t sample_start) {
    // Refusing before any byte is written means the sum, the doubled sample count and the length
    // fields below work on checked values.
    if (auto refused = check_chunk(recording_epoch, chunk, sample_start)) return std::unexpected(*refused);
    const std::span<const std::uint8_t> payload(chunk.payload);

    // The array is not zeroed, so the writes below must cover every byte: plain fields take 0 to
    // 39 and 104 to 107, the epoch digest 40 to 71, the frame digest 72 to 103.
    std::array<std::uint8_t, kFrameHeaderSize> header;
    std::memcpy(header.data(), "MSTR", 4);
    put_be(header.data() + 4, kFrameVersion, 2);
    header[6] = chunk.lane;
    header[7] = chunk.encoding;
    put_be(header.data() + 8, sequence, 8);
    put_be(header.data() + 16, sample_start, 8);
    // The end is exclusive: a start of 960 with 480 samples gives 1440.
    put_be(header.data() + 24, sample_start + chunk.sample_count, 8);
    put_be(header.data() + 32, chunk.generation, 8);
    put_be(header.data() + 104, payload.size(), 4);

    // A valid epoch has at most 160 bytes, so its length fits the two bytes hashed ahead of the
    // text.
    std::uint8_t epoch_length[2];
    put_be(epoch_length, recording_epoch.size(), 2);
    support::InlineSha256 epoch_hash;
    epoch_hash.update(kEpochDomain);
    epoch_hash.update(std::span<const std::uint8_t>(epoch_length));
    epoch_hash.update(recording_epoch);
    const support::Sha256Digest epoch_digest = epoch_hash.finish();
    std::memcpy(header.data() + 40, epoch_digest.data(), epoch_digest.size());

    // The digest order differs from the header order: the epoch digest follows the version.
    const std::span<const std::uint8_t> fields(header);
    // Covers neither the magic nor the digest's own slot, which is still unwritten here. The spans
    // read straight from the header, so the fields they cover must be filled before this point.
    // Changing the order or the widths changes the digest of every frame.
    support::InlineSha256 frame_hash;
    frame_hash.update(kFrameDomain);
    frame_hash.update(fields.subspan(4, 2));          // version
    frame_hash.update(std::span<const std::uint8_t>(epoch_digest));
    frame_hash.update(fields.subspan(6, 2));          // lane, encoding
    frame_hash.update(fields.subspan(8, 32));         // sequence, sample start, sample end, generation
    frame_hash.update(fields.subspan(104, 4));        // payload length
    frame_hash.update(payload);
    const support::Sha256Digest frame_digest = frame_hash.finish();
    std::memcpy(header.data() + 72, frame_digest.data(), frame_digest.size());

    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeaderSize + payload.size());
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The match is exact and case-sensitive; another name gives Unknown rather than an error.
std::uint8_t encoding_from_name(std::string_view name) noexcept {
    if (name == "pcm_s16le") return static_cast<std::uint8_t>(AudioEncoding::PcmS16le);
    if (name == "opus") return static_cast<std::uint8_t>(AudioEncoding::Opus);
    if (name == "silence") return static_cast<std::uint8_t>(AudioEncoding::Silence);
    return static_cast<std::uint8_t>(AudioEncoding::Unknown);
}

bool is_valid_recording_epoch(std::string_view text) noexcept {
    // Both dot names would pass the character test below, so they are refused by name.
    if (text.empty() || text.size() > kMaxEpochBytes || text == "." || text == "..") return false;
    for (char c : text) {
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool is_valid_session_id(std::string_view text) noexcept {
    // The total must be 38 bytes, 6 for the prefix and 32 after it. Unlike an epoch, the suffix
    // may not contain a dot.
    if (text.size() != kSessionPrefix.size() + kSessionSuffixBytes || !text.starts_with(kSessionPrefix)) return false;
    for (char c : text.substr(kSessionPrefix.size())) {
        if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace norvalis::record_audio_streaming_contract

namespace norvalis::record_stream {

// Checks nothing itself: a zero generation or a sample count out of range is refused only when the
// chunk is encoded.
record_audio_streaming_contract::AudioChunk silence_chunk(std::uint8_t lane, std::uint64_t sample_count,
                                                          std::uint64_t generation) {
    return record_audio_streaming_contract::AudioChunk{
        .payload = {},
        .sample_count = sample_count,
        .generation = generation,
        .lane = lane,
        .encoding = static_cast<std::uint8_t>(record_audio_streaming_contract::AudioEncoding::Silence),
    };
}

}  // namespace norvalis::record_stream
