/*
 * Checks a chunk of audio and turns it into the bytes of one frame. Validation comes first and
 * stops at the first broken rule, so the shared frame writer is reached only with a usable epoch,
 * generation, sample span and payload. The caller supplies the sequence and the starting sample;
 * the end of the span is derived here. The remaining functions map encoding names to their numeric
 * codes, check epoch and session identifiers, and build payload-free chunks that can go through
 * the same encoder.
 */
#include "norvalis/network/record_stream_frame.hpp"

#include <limits>
#include <optional>

#include "norvalis/support/ascii.hpp"
#include "norvalis/support/mstr_frame.hpp"

namespace norvalis::network::record_audio_streaming_contract {

// The encoder delegates the layout to the support writer, so the build must fail if this
// contract's header size or version drifts from what that writer uses.
static_assert(kFrameHeaderSize == support::mstr::kHeaderSize && kFrameVersion == support::mstr::kFrameVersion);

namespace {

using support::is_ascii_alnum;

constexpr std::size_t kMaxEpochBytes = 160;
constexpr std::string_view kSessionPrefix = "rsess:";
constexpr std::size_t kSessionSuffixBytes = 32;

// Returns nothing when the chunk is acceptable. The order of the tests decides which error is
// reported when several rules are broken.
std::optional<FrameEncodeError> check_chunk(std::string_view epoch, const AudioChunk& chunk,
                                            std::uint64_t sample_start) noexcept {
    if (!is_valid_recording_epoch(epoch)) return FrameEncodeError::InvalidRecordingEpoch;
    if (chunk.generation == 0) return FrameEncodeError::ZeroGeneration;
    // Subtracting from the maximum avoids the wraparound that adding first could cause. With a
    // start 10 below the maximum, 10 samples are accepted and 11 are refused.
    if (chunk.sample_count == 0 || chunk.sample_count > kMaxFrameSamples ||
        sample_start > std::numeric_limits<std::uint64_t>::max() - chunk.sample_count) {
        return FrameEncodeError::InvalidSampleSpan;
    }
    const std::size_t n = chunk.payload.size();
    if (n > kMaxFramePayload) return FrameEncodeError::PayloadTooLarge;
    switch (static_cast<AudioEncoding>(chunk.encoding)) {
        case AudioEncoding::PcmS16le:
            // Each sample takes two bytes, so 10 samples need exactly 20 bytes.
            if (n == 0 || n != 2 * chunk.sample_count) return FrameEncodeError::PcmLengthMismatch;
            break;
        case AudioEncoding::Opus:
            // The size of compressed audio does not follow from its sample count, so only an empty
            // payload is refused here.
            if (n == 0) return FrameEncodeError::EmptyOpusPayload;
            break;
        // Silence and any value without its own case land here: the payload must be empty, and the
        // span has its own limit.
        default:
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
    if (auto refused = check_chunk(recording_epoch, chunk, sample_start)) return std::unexpected(*refused);
    // The end is exclusive: start 1000 with 10 samples gives 1010. The sum cannot wrap because
    // check_chunk has already bounded it.
    return support::mstr::write_frame(recording_epoch,
                                      {.lane = chunk.lane,
                                       .encoding = chunk.encoding,
                                       .sequence = sequence,
                                       .sample_start = sample_start,
                                       .sample_end = sample_start + chunk.sample_count,
                                       .generation = chunk.generation},
                                      chunk.payload);
}

// Matching is exact and case-sensitive, so "Opus" yields Unknown rather than an error.
std::uint8_t encoding_from_name(std::string_view name) noexcept {
    if (name == "pcm_s16le") return static_cast<std::uint8_t>(AudioEncoding::PcmS16le);
    if (name == "opus") return static_cast<std::uint8_t>(AudioEncoding::Opus);
    if (name == "silence") return static_cast<std::uint8_t>(AudioEncoding::Silence);
    return static_cast<std::uint8_t>(AudioEncoding::Unknown);
}

bool is_valid_recording_epoch(std::string_view text) noexcept {
    // Dots are allowed characters, so "." and ".." need their own refusal; a slash never passes
    // the loop below.
    if (text.empty() || text.size() > kMaxEpochBytes || text == "." || text == "..") return false;
    for (char c : text) {
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool is_valid_session_id(std::string_view text) noexcept {
    // The exact length, 6 + 32 = 38, guarantees that the loop sees a full suffix.
    if (text.size() != kSessionPrefix.size() + kSessionSuffixBytes || !text.starts_with(kSessionPrefix)) return false;
    for (char c : text.substr(kSessionPrefix.size())) {
        if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace norvalis::network::record_audio_streaming_contract

namespace norvalis::network::record_stream {

// Nothing is validated here; a zero generation or an overlong span is refused only when the chunk
// is encoded.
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

}  // namespace norvalis::network::record_stream
