/*
 * Decodes little-endian 16-bit PCM into float samples, works out playing time from a byte count,
 * and turns audio errors into text. A zero sample rate or channel count comes back as an
 * AudioError value, while decoding reports no errors.
 */
#include "norvalis/support/pcm.hpp"

#include <limits>

namespace norvalis::support {

std::string AudioError::to_string() const {
    switch (kind) {
        case AudioErrorKind::OddByteLength: return "PCM16 chunk has an odd byte length: " + std::to_string(value);
        case AudioErrorKind::UnsupportedChannelCount: return "unsupported channel count: " + std::to_string(value);
        case AudioErrorKind::PartialFrame:
            return "sample count " + std::to_string(value) + " is not a multiple of " + std::to_string(channels) +
                   " channels";
        case AudioErrorKind::InvalidConfiguration:
        case AudioErrorKind::InvalidArgument: return std::string(message);
    }
    return "audio error";
}

namespace pcm {

std::vector<float> pcm16le_to_samples(std::span<const std::uint8_t> bytes) {
    // The division drops a trailing odd byte: 5 bytes give 2 samples, and the loop stays inside
    // the input.
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const auto raw = static_cast<std::uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
        // Going through int16_t recovers the sign: bytes 00 80 form 0x8000, which is -32768 and
        // scales by 1/32768 to exactly -1.0.
        out[k] = static_cast<float>(static_cast<std::int16_t>(raw)) * 3.0517578125e-05f;
    }
    return out;
}

std::expected<std::uint64_t, AudioError> duration_ms(std::uint64_t byte_len, std::uint32_t sample_rate,
                                                     std::uint16_t channels) {
    if (sample_rate == 0) {
        return std::unexpected(AudioError::invalid_argument("sample rate must be positive"));
    }
    if (channels == 0) {
        return std::unexpected(AudioError::unsupported_channel_count(0));
    }
    // Exact integer arithmetic: ms = byte_len * 1000 / bytes_per_second, with an exact
    // half rounded up. Floating point divides first and can land a true .5 just below it.
    using u128 = unsigned __int128;
    const u128 bytes_per_second = static_cast<u128>(channels) * sample_rate * 2;
    // Doubling both sides adds the half without a fraction: 8 mono bytes at 8000 Hz give (16000 +
    // 16000) / 32000 = 1 ms for a true 0.5.
    const u128 rounded = (static_cast<u128>(byte_len) * 2000 + bytes_per_second) / (2 * bytes_per_second);
    // Low rates can exceed 64 bits, as 1 Hz mono yields 500 ms per byte, so the result saturates.
    if (rounded > std::numeric_limits<std::uint64_t>::max()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rounded);
}

}  // namespace pcm
}  // namespace norvalis::support
