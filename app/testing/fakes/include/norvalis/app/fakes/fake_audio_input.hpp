#pragma once

// A scripted fake of `norvalis::app::ports::AudioInputLayer` for the microphone capture
// engine's tests.
//
// - Authorization reads answer the scripted statuses in order; the last one
//   repeats (authorized when none was scripted).
// - Every engine reads the scripted input format (48000 Hz stereo unless
//   set) and starts successfully unless a start failure was scripted, which
//   is used by the next start only.
// - `deliver` plays the layer's tap thread: on the calling thread it hands
//   one buffer of interleaved samples in the tap's format to the block of the
//   started engine's tap, and answers false when no tap is running.
// - `calls` lists what the engines were asked, in order, each with the number
//   of the engine it went to: "make 1", "format 1", "tap 1 1024",
//   "start 1", "removeTap 1", "stop 1", "release 1".

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "norvalis/app/ports/audio_input.hpp"

namespace norvalis::app::fakes {

class FakeAudioInputLayer final : public ports::AudioInputLayer {
public:
    FakeAudioInputLayer();
    ~FakeAudioInputLayer() override;

    ports::AudioCaptureAuthorization authorizationStatus() override;
    std::unique_ptr<ports::AudioInputEngine> makeEngine() override;

    void scriptAuthorization(std::vector<ports::AudioCaptureAuthorization> statuses);
    void setInputFormat(std::expected<ports::AudioInputFormat, ports::AudioError> format);
    void failNextStart(ports::AudioError error);

    bool deliver(std::span<const float> interleaved, ports::AudioTimeStamp when);

    std::vector<std::string> calls() const;
    int authorizationReads() const;
    bool tapRunning() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace norvalis::app::fakes
