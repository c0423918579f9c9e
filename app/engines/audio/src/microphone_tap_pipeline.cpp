/*
 * Turns tapped microphone buffers into mono 16-bit PCM at a chosen output rate.
 * MicrophoneTapPipeline::chunkFor passes each buffer to MicrophoneConverter, which averages the
 * channels, resamples with soxr and encodes the result, and then runs the optional conditioner
 * over the bytes. The resampler keeps its filter state between calls, so one converter must see
 * the buffers of a single stream in order.
 */
#include "norvalis/app/audio/microphone_tap_pipeline.hpp"

#include <cmath>
#include <limits>

#include <soxr.h>

#include "norvalis/app/audio/pcm.hpp"

namespace norvalis::app::audio {

struct MicrophoneConverter::Resampler {
    soxr_t handle = nullptr;
    ~Resampler() {
        if (handle != nullptr) soxr_delete(handle);
    }
};

std::unique_ptr<MicrophoneConverter> MicrophoneConverter::make(ports::AudioInputFormat input, double outputRate) {
    // A zero channel count would make convert divide by zero, so it is refused here together with
    // rates that are not finite and positive.
    if (input.channelCount == 0 || !std::isfinite(input.sampleRate) || !(input.sampleRate > 0) ||
        !std::isfinite(outputRate) || !(outputRate > 0)) {
        return nullptr;
    }
    auto resampler = std::make_unique<Resampler>();
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One channel, because convert mixes down before it resamples.
    resampler->handle = soxr_create(input.sampleRate, outputRate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr || resampler->handle == nullptr) return nullptr;
    return std::unique_ptr<MicrophoneConverter>(new MicrophoneConverter(std::move(resampler), input, outputRate));
}

MicrophoneConverter::MicrophoneConverter(std::unique_ptr<Resampler> resampler, ports::AudioInputFormat input,
                                         double outputRate)
    : resampler_(std::move(resampler)), input_(input), outputRate_(outputRate) {}

MicrophoneConverter::~MicrophoneConverter() = default;

const std::vector<std::uint8_t>* MicrophoneConverter::convert(const ports::AudioTapBuffer& buffer) {
    // Room for the expected output plus 32 spare frames, and at least 64: 480 frames from 48000 to
    // 16000 give 160 + 32 = 192. A buffer rate of zero makes this infinite or not a number, which
    // the check below rejects.
    const double frames = std::ceil(static_cast<double>(buffer.frameLength) * outputRate_ / buffer.format.sampleRate);
    const double capacity = std::max(frames + 32, 64.0);
    if (!std::isfinite(capacity) || capacity > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    resampled_.resize(static_cast<std::size_t>(capacity));

    const std::size_t channels = input_.channelCount;
    const std::size_t available = buffer.samples.size() / channels;
    // Reads no further than the samples present, even when frameLength claims more; a trailing
    // partial frame is dropped.
    const std::size_t frameCount = std::min<std::size_t>(buffer.frameLength, available);
    mono_.resize(frameCount);
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t frame = 0; frame < frameCount; ++frame) {
        float sum = 0;
        for (std::size_t channel = 0; channel < channels; ++channel) sum += buffer.samples[frame * channels + channel];
        mono_[frame] = sum * scale;
    }

    std::size_t consumed = 0;
    std::size_t produced = 0;
    const soxr_error_t error = soxr_process(resampler_->handle, mono_.data(), mono_.size(), &consumed,
                                            resampled_.data(), resampled_.size(), &produced);
    // Early buffers can produce nothing while the filter fills, so a null result is not
    // necessarily an error.
    if (error != nullptr || produced == 0) return nullptr;
    pcm::encodePCM16(std::span<const float>(resampled_.data(), produced), pcm_);
    // The pointer refers to pcm_, which the next call overwrites, so callers copy what they keep.
    return &pcm_;
}

MicrophoneTapPipeline::MicrophoneTapPipeline(std::unique_ptr<MicrophoneConverter> converter,
                                             std::optional<InputConditioner> conditioner, bool inputGateEnabled)
    : converter_(std::move(converter)), conditioner_(std::move(conditioner)), inputGateEnabled_(inputGateEnabled) {}

std::optional<std::vector<std::uint8_t>> MicrophoneTapPipeline::chunkFor(const ports::AudioTapBuffer& buffer) {
    const std::vector<std::uint8_t>* converted = converter_->convert(buffer);
    if (converted == nullptr || converted->empty()) return std::nullopt;
    if (!conditioner_) return *converted;
    const auto conditioned = conditioner_->process(*converted, inputGateEnabled_);
    return std::vector<std::uint8_t>(conditioned.begin(), conditioned.end());
}

}  // namespace norvalis::app::audio
