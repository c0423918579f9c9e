#pragma once

// The audio input the microphone capture engine records from: the platform's
// capture authorization and an audio engine with an input tap.
//
// - `AudioInputLayer::authorizationStatus` reads the platform's capture
//   authorization for audio. `makeEngine` makes a new, stopped engine.
// - `AudioInputEngine` stands for one capture of the default input device:
//   `inputFormat` reads the device's format (interleaved 32-bit float samples
//   at its rate and channel count) and fails when the device cannot be
//   reached; `installTap` asks for callbacks of `bufferSize` frames in that
//   format, delivered to `block` once `start` succeeds; `removeTap` ends them
//   (no call of the block is in progress or follows once it returns);
//   `stop` stops the engine. Destroying an engine removes its tap and stops
//   it. Engines are used from one task at a time.
// - The tap block runs on the layer's own thread, one buffer at a time in
//   capture order. The buffer's samples are valid only during the call.
// - A time stamp's host time is CLOCK_MONOTONIC nanoseconds of the buffer's
//   first frame when `hostTimeValid` is set.
// - Failures are platform error records: a domain, a code, the error's
//   readable description and an optional underlying error. Codes in the POSIX
//   domain are errno values, compared by name (EAGAIN, EBUSY).
//
// The Linux layer is `norvalis::app::linux_pulse::PulseAudioInputLayer`
// (app/adapters/linux-pulse); tests use `norvalis::app::fakes::FakeAudioInputLayer`.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace norvalis::app::ports {

// The platform's four authorization values. Another value may be read from
// the platform and stands for an unknown status.
enum class AudioCaptureAuthorization : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

enum class AudioErrorDomain {
    posix,
    // The platform's status-code domain and its audio engine's own domain.
    osStatus,
    audioEngine,
    // The platform's general domain, whose errors wrap an underlying one.
    foundation,
    // A PulseAudio error number with no POSIX meaning.
    pulse,
};

struct AudioError {
    AudioErrorDomain domain = AudioErrorDomain::posix;
    std::int64_t code = 0;
    std::string description;
    std::shared_ptr<const AudioError> underlying;
};

struct AudioInputFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    friend bool operator==(const AudioInputFormat&, const AudioInputFormat&) = default;
};

struct AudioTapBuffer {
    // frameLength x channelCount interleaved samples.
    std::span<const float> samples;
    std::uint32_t frameLength = 0;
    AudioInputFormat format;
};

struct AudioTimeStamp {
    std::uint64_t hostTime = 0;
    bool hostTimeValid = false;
};

using AudioTapBlock = std::function<void(const AudioTapBuffer& buffer, const AudioTimeStamp& when)>;

class AudioInputEngine {
public:
    virtual ~AudioInputEngine() = default;

    virtual std::expected<AudioInputFormat, AudioError> inputFormat() = 0;
    virtual void installTap(std::uint32_t bufferSize, AudioInputFormat format, AudioTapBlock block) = 0;
    virtual void removeTap() = 0;
    virtual std::expected<void, AudioError> start() = 0;
    virtual void stop() = 0;
};

class AudioInputLayer {
public:
    virtual ~AudioInputLayer() = default;

    virtual AudioCaptureAuthorization authorizationStatus() = 0;
    virtual std::unique_ptr<AudioInputEngine> makeEngine() = 0;
};

}  // namespace norvalis::app::ports
