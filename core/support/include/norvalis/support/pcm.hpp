#pragma once

// PCM16 arithmetic shared by the audio processing and the upload outbox
// (which checks the duration of bound audio): little-endian signed 16-bit
// samples, interleaved when there is more than one channel. Kept apart from
// the signal processing so that a module that only measures audio does not
// link the detector and the echo canceller.
//
// `AudioError` is the one error of the PCM conversions and of the activity
// detector built on them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvalis::support {

// Error kinds of the PCM conversions and of the activity detector.
enum class AudioErrorKind {
    OddByteLength,            // value: the byte length
    UnsupportedChannelCount,  // value: the channel count
    PartialFrame,             // value: the sample count, channels: the channel count
    InvalidConfiguration,     // message: why the detector cannot be built
    InvalidArgument,          // message: which argument is wrong
};

struct AudioError {
    AudioErrorKind kind{};
    std::uint64_t value = 0;
    std::uint64_t channels = 0;
    std::string_view message;  // static text for the two message-carrying kinds

    static AudioError odd_byte_length(std::uint64_t length) { return {AudioErrorKind::OddByteLength, length, 0, {}}; }
    static AudioError unsupported_channel_count(std::uint64_t count) {
        return {AudioErrorKind::UnsupportedChannelCount, count, 0, {}};
    }
    static AudioError partial_frame(std::uint64_t samples, std::uint64_t channel_count) {
        return {AudioErrorKind::PartialFrame, samples, channel_count, {}};
    }
    static AudioError invalid_configuration(std::string_view text) {
        return {AudioErrorKind::InvalidConfiguration, 0, 0, text};
    }
    static AudioError invalid_argument(std::string_view text) { return {AudioErrorKind::InvalidArgument, 0, 0, text}; }

    // Readable description for logs.
    std::string to_string() const;

    friend bool operator==(const AudioError&, const AudioError&) = default;
};

namespace pcm {

// Little-endian signed 16-bit samples to floats in -1..1 (value / 32768). A trailing
// odd byte is ignored; interleaved input stays interleaved.
std::vector<float> pcm16le_to_samples(std::span<const std::uint8_t> bytes);

// Duration in milliseconds of `byte_len` bytes of 16-bit PCM, rounded half away from
// zero. The byte count need not hold whole frames.
std::expected<std::uint64_t, AudioError> duration_ms(std::uint64_t byte_len, std::uint32_t sample_rate,
                                                     std::uint16_t channels);

}  // namespace pcm
}  // namespace norvalis::support
