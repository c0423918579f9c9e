#pragma once

// PCM16 sample helpers: stateless conversions between PCM16 little-endian byte
// buffers and single-precision samples, and level measures.
//
// - A PCM16 buffer holds signed 16-bit little-endian samples; its sample count
//   is its byte count divided by 2, rounded down: an odd trailing byte is
//   ignored everywhere.
// - Decoding: value = int16 / 32768, so -32768 is exactly -1 and 32767 is
//   0.999969...
// - Encoding one value v, in single precision: v >= 1 or not a number gives
//   32767; v < -1 gives -32768; otherwise v x 32767 from zero up and v x 32768
//   below zero, rounded to nearest with halves away from zero (0.49999997 is
//   added with the value's sign, then the value is truncated). So 0.5 gives
//   16384 and -0.5 gives -16384; decoding then encoding gives back every
//   negative value and, for a positive k, k or k - 1.
// - `rms` sums the squares in order in single precision; `rms`, `peak` and
//   `levels` answer 0 for no samples.
// - The `into` forms reuse their destination: it is cleared keeping its
//   capacity, then filled; per-chunk callers on audio paths use them so that
//   nothing is allocated once the buffers have grown.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvalis::app::audio::pcm {

using Bytes = std::vector<std::uint8_t>;

struct Levels {
    float rms = 0;
    float peak = 0;
    friend bool operator==(const Levels&, const Levels&) = default;
};

std::int16_t encodeSample(float value) noexcept;

void decodeFloats(std::span<const std::uint8_t> pcm, std::vector<float>& into);
std::vector<float> decodeFloats(std::span<const std::uint8_t> pcm);

void encodePCM16(std::span<const float> samples, Bytes& into);
Bytes encodePCM16(std::span<const float> samples);

float rms(std::span<const float> samples) noexcept;
float peak(std::span<const float> samples) noexcept;

// Over the decoded samples at indices 0, stride, 2 x stride, ... below the
// sample count, without building an array; a stride below 2 means 1.
Levels levels(std::span<const std::uint8_t> pcm, std::ptrdiff_t stride) noexcept;

}  // namespace norvalis::app::audio::pcm
