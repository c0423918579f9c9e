/*
 * Checks audio frames against the stream's rules and has the shared frame writer serialize those
 * that pass. encodeFrame runs every check before it writes, so a refused frame yields an error and
 * no bytes. Compile-time assertions tie this contract's constants to those of the writer. The
 * epoch rule defined at the end also serves the upload association.
 */
#include "norvalis/app/record_stream/mstr_v2.hpp"

#include <limits>

#include "norvalis/support/mstr_frame.hpp"
#include "streaming_coding.hpp"

namespace norvalis::app::record_stream::velmora_norvalis_mstr_v2 {

using support::rawValue;

namespace {

using Error = VelmoraNorvalisAudioStreamingError;
using Encoding = VelmoraNorvalisAudioStreamEncoding;

// Compares lowercase hex with raw bytes, two digits a byte: 0x4d must appear as 4 then d.
// Uppercase digits don't match.
constexpr bool hexSpells(std::string_view hex, std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    if (hex.size() != 2 * bytes.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Without the unsigned cast a byte above 0x7f could be negative and index outside digits.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (hex[2 * i] != digits[byte >> 4] || hex[2 * i + 1] != digits[byte & 0xf]) return false;
    }
    return true;
}
// Each label exists as text and as hex; changing just one of them stops the build.
static_assert(hexSpells(epochDomainLabelHex, epochDomainLabel) && hexSpells(frameDomainLabelHex, frameDomainLabel));
// The writer uses its own constants, so a difference from the contract has to fail here and not in
// the bytes sent.
static_assert(epochDomainLabel == norvalis::support::mstr::kEpochDomainLabel &&
              frameDomainLabel == norvalis::support::mstr::kFrameDomainLabel);
static_assert(headerLength == norvalis::support::mstr::kHeaderSize &&
              mstrFrameVersion == norvalis::support::mstr::kFrameVersion);

Error frameError(std::string_view message) { return Error{Error::invalidFrame{std::string(message)}}; }

// Returns nothing when the frame may be written, otherwise the first rule broken. The epoch comes
// first and is the one case reported as invalidConfiguration; the rest are invalidFrame.
std::optional<Error> refusal(std::string_view epoch, const VelmoraNorvalisAudioStreamFrame& frame,
                             std::uint64_t sampleStart) {
    if (!isValidStreamingEpoch(epoch)) return Error{Error::invalidConfiguration{std::string(epochMessage)}};
    if (frame.generation == 0) return frameError(generationMessage);
    // The limit is subtracted from instead of adding to sampleStart, which could wrap. With 10
    // samples, a start of max - 10 passes and ends at max, while max - 9 would wrap to 0 and is
    // refused.
    if (frame.sampleCount == 0 || frame.sampleCount > static_cast<std::uint64_t>(maximumFrameSamples) ||
        sampleStart > std::numeric_limits<std::uint64_t>::max() - frame.sampleCount) {
        return frameError(sampleSpanMessage);
    }
    const std::size_t bytes = frame.payload.size();
    if (bytes > static_cast<std::size_t>(maximumPayloadBytes)) return frameError(payloadTooLargeMessage);
    switch (frame.encoding) {
        case Encoding::pcmS16LE:
            // Each 16-bit sample takes two bytes, so 3 samples need exactly 6.
            if (bytes == 0 || bytes != 2 * frame.sampleCount) return frameError(pcmLengthMessage);
            break;
        case Encoding::opus:
            if (bytes == 0) return frameError(emptyOpusMessage);
            break;
        case Encoding::silence:
        default:  // only silence is left; a value cast from another number is judged as silence
            // Silence carries its length in sampleCount alone. The general sample limit above has
            // already been applied, so the smaller of the two limits counts.
            if (bytes != 0 || frame.sampleCount > static_cast<std::uint64_t>(maximumSilenceSamples)) {
                return frameError(silenceMessage);
            }
            break;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, VelmoraNorvalisAudioStreamingError> encodeFrame(
    std::string_view recordingEpoch, const VelmoraNorvalisAudioStreamFrame& frame, std::uint64_t sequenceNumber,
    std::uint64_t sampleStart) {
    // Must precede the write: it guarantees that sampleStart + frame.sampleCount below doesn't
    // overflow.
    if (auto refused = refusal(recordingEpoch, frame, sampleStart)) return std::unexpected(std::move(*refused));
    return norvalis::support::mstr::write_frame(recordingEpoch,
                                                {.lane = rawValue(frame.source),
                                                 .encoding = rawValue(frame.encoding),
                                                 .sequence = sequenceNumber,
                                                 .sample_start = sampleStart,
                                                 .sample_end = sampleStart + frame.sampleCount,
                                                 .generation = frame.generation},
                                                frame.payload);
}

// Limits the length only; the character rule for epochs isn't applied, and an empty span is passed
// on to the digest.
std::expected<Digest, VelmoraNorvalisAudioStreamingError> epochDigest(std::span<const std::uint8_t> recordingEpoch) {
    if (recordingEpoch.size() > norvalis::support::mstr::kMaxDigestibleEpochBytes) {
        return std::unexpected(Error{Error::invalidConfiguration{std::string(epochMessage)}});
    }
    return norvalis::support::mstr::epoch_digest(
        std::string_view(reinterpret_cast<const char*>(recordingEpoch.data()), recordingEpoch.size()));
}

}  // namespace norvalis::app::record_stream::velmora_norvalis_mstr_v2

namespace norvalis::app::record_stream {

using support::rawValue;

// Dots are permitted characters, so the loop alone would let "." and ".." through; they are
// refused by name, while "..." and "a.b" pass.
bool isValidStreamingEpoch(std::string_view epoch) noexcept {
    using velmora_norvalis_mstr_v2::maximumRecordingEpochBytes;
    if (epoch.empty() || epoch.size() > static_cast<std::size_t>(maximumRecordingEpochBytes) || epoch == "." ||
        epoch == "..") {
        return false;
    }
    for (char c : epoch) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace norvalis::app::record_stream
