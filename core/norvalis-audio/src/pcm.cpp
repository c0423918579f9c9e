/*
 * Turns little-endian 16-bit PCM bytes into float samples, works out how many milliseconds a byte
 * count plays for, and puts audio errors into words. The functions share no state; duration_ms
 * reports a zero rate or channel count through its expected result, while the sample conversion
 * has no error path.
 */
#include "norvalis/audio/pcm.hpp"

#include <cmath>
#include <limits>

namespace norvalis::audio {

std::string AudioError::to_string() const {
    switch (kind) {
    case AudioErrorKind::OddByteLength:
        return "PCM16 chunk has an odd byte length: " + std::to_string(value);
    case AudioErrorKind::UnsupportedChannelCount:
        return "unsupported channel count: " + std::to_string(value);
    case AudioErrorKind::PartialFrame:
        return "sample count " + std::to_string(value) + " is not a multiple of " +
               std::to_string(channels) + " channels";
    case AudioErrorKind::InvalidConfiguration:
    case AudioErrorKind::InvalidArgument:
        return std::string(message);
    }
    return "audio error";
}

namespace pcm {

std::vector<float> pcm16le_to_samples(std::span<const std::uint8_t> bytes) {
    // Integer division ignores a trailing odd byte: 5 bytes give 2 samples.
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const auto raw = static_cast<std::uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
        // The factor is 1/32768, so results lie in [-1, 1): bytes 00 80 form 0x8000, read as
        // -32768, giving -1.0.
        out[k] = static_cast<float>(static_cast<std::int16_t>(raw)) * 3.0517578125e-05f;
    }
    return out;
}

std::expected<std::uint64_t, AudioError> duration_ms(std::uint64_t byte_len,
                                                     std::uint32_t sample_rate,
                                                     std::uint16_t channels) {
    if (sample_rate == 0) {
        return std::unexpected(AudioError::invalid_argument("sample rate must be positive"));
    }
    if (channels == 0) {
        return std::unexpected(AudioError::unsupported_channel_count(0));
    }
    const double bytes_per_second =
        static_cast<double>(channels) * static_cast<double>(sample_rate) * 2.0;
    const double x = static_cast<double>(byte_len) / bytes_per_second * 1000.0;
    // Adding exactly 0.5 would carry 0.49999999999999994 up to 1.0; this largest double below 0.5
    // avoids that, and 2.5 still becomes 3.
    const double rounded = std::trunc(x + std::copysign(0.49999999999999994, x));
    if (std::isnan(rounded) || rounded <= 0.0) {
        return 0;
    }
    // The bound is 2^64; casting a double that large to uint64_t is undefined, so the result
    // saturates.
    if (rounded >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rounded);
}

}  // namespace pcm
}  // namespace norvalis::audio
