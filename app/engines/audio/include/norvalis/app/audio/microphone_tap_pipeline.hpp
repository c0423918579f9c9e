#pragma once

// What the microphone tap does with one buffer: the conversion to the output
// format (mean of the channels, libsoxr to the output rate, PCM16), then the
// input conditioner when there is one. Owned by one capture's tap and used
// only on the layer's tap thread; nothing here logs.
//
// Conversion runs the resampler once per buffer into an output of
// ceil(frames x output rate / buffer rate) + 32 frames, at least 64; a buffer
// that yields no frame (the resampler's start-up delay, an empty buffer, a
// capacity that cannot be met) gives no chunk. The sample buffers are reused;
// each chunk is one new byte buffer.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "norvalis/app/audio/input_conditioner.hpp"
#include "norvalis/app/ports/audio_input.hpp"

namespace norvalis::app::audio {

class MicrophoneConverter {
public:
    // None when the resampler cannot be made for these rates and channels.
    static std::unique_ptr<MicrophoneConverter> make(ports::AudioInputFormat input, double outputRate);
    ~MicrophoneConverter();
    MicrophoneConverter(const MicrophoneConverter&) = delete;
    MicrophoneConverter& operator=(const MicrophoneConverter&) = delete;

    // The PCM16 bytes of one converted buffer, valid until the next call; none
    // when the buffer yields nothing.
    const std::vector<std::uint8_t>* convert(const ports::AudioTapBuffer& buffer);

private:
    struct Resampler;
    MicrophoneConverter(std::unique_ptr<Resampler> resampler, ports::AudioInputFormat input, double outputRate);

    std::unique_ptr<Resampler> resampler_;
    ports::AudioInputFormat input_;
    double outputRate_;
    std::vector<float> mono_;
    std::vector<float> resampled_;
    std::vector<std::uint8_t> pcm_;
};

class MicrophoneTapPipeline {
public:
    MicrophoneTapPipeline(std::unique_ptr<MicrophoneConverter> converter, std::optional<InputConditioner> conditioner,
                          bool inputGateEnabled);

    std::optional<std::vector<std::uint8_t>> chunkFor(const ports::AudioTapBuffer& buffer);

private:
    std::unique_ptr<MicrophoneConverter> converter_;
    std::optional<InputConditioner> conditioner_;
    bool inputGateEnabled_;
};

}  // namespace norvalis::app::audio
