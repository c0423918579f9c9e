/*
 * Converts between little-endian 16-bit PCM bytes and floats, and measures loudness. The encoders
 * share encodeSample, while the decoders and levels share sampleAt. The overloads that fill a
 * caller's buffer let it be reused between calls.
 */
#include "norvalis/app/audio/pcm.hpp"

#include <algorithm>
#include <cmath>

namespace norvalis::app::audio::pcm {

namespace {

float sampleAt(std::span<const std::uint8_t> pcm, std::size_t index) noexcept {
    const auto low = static_cast<std::uint16_t>(pcm[2 * index]);
    const auto high = static_cast<std::uint16_t>(pcm[2 * index + 1]);
    // The bytes 00 80 give 0x8000, which reads as -32768 and so -1.0; the top value 32767 gives
    // just under 1.0.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    return static_cast<float>(value) / 32768.0f;
}

}  // namespace

std::int16_t encodeSample(float value) noexcept {
    if (!(value < 1.0f)) return 32767;  // also not a number
    if (value < -1.0f) return -32768;
    // Each sign has its own scale so that both ends of the range can be reached: 0.5 becomes
    // 16383.5 and -0.5 becomes -16384.
    const float scaled = value >= 0.0f ? value * 32767.0f : value * 32768.0f;
    // Single precision on purpose: 16383.5 + 0.49999997 rounds to 16384 here,
    // where a double sum would truncate to 16383.
    const float rounded = scaled + (scaled >= 0.0f ? 0.49999997f : -0.49999997f);
    return static_cast<std::int16_t>(std::trunc(rounded));
}

void decodeFloats(std::span<const std::uint8_t> pcm, std::vector<float>& into) {
    into.clear();
    // An odd last byte is ignored: five bytes give two samples.
    const std::size_t count = pcm.size() / 2;
    into.resize(count);
    for (std::size_t i = 0; i < count; ++i) into[i] = sampleAt(pcm, i);
}

std::vector<float> decodeFloats(std::span<const std::uint8_t> pcm) {
    std::vector<float> out;
    decodeFloats(pcm, out);
    return out;
}

void encodePCM16(std::span<const float> samples, Bytes& into) {
    into.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto bits = static_cast<std::uint16_t>(encodeSample(samples[i]));
        into[2 * i] = static_cast<std::uint8_t>(bits & 0xff);
        into[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
}

Bytes encodePCM16(std::span<const float> samples) {
    Bytes out;
    encodePCM16(samples, out);
    return out;
}

float rms(std::span<const float> samples) noexcept {
    if (samples.empty()) return 0;
    float sum = 0;
    for (const float s : samples) sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

float peak(std::span<const float> samples) noexcept {
    float largest = 0;
    // std::max keeps its first argument when the comparison fails, so a sample that is not a
    // number is skipped.
    for (const float s : samples) largest = std::max(largest, std::fabs(s));
    return largest;
}

Levels levels(std::span<const std::uint8_t> pcm, std::ptrdiff_t stride) noexcept {
    const std::size_t count = pcm.size() / 2;
    if (count == 0) return {};
    // Strides below 2, negative ones included, visit every sample; ten samples with stride 4 visit
    // indexes 0, 4 and 8.
    const std::size_t step = stride < 2 ? 1 : static_cast<std::size_t>(stride);
    float sum = 0;
    float largest = 0;
    std::size_t visited = 0;
    for (std::size_t i = 0; i < count; i += step) {
        const float s = sampleAt(pcm, i);
        sum += s * s;
        largest = std::max(largest, std::fabs(s));
        ++visited;
    }
    // The mean is taken over the samples visited, three in that case, not over count.
    return {std::sqrt(sum / static_cast<float>(visited)), largest};
}

}  // namespace norvalis::app::audio::pcm
