#pragma once

#include <array>
#include <memory>
#include <vector>

#include "norvalis/audio/voice_detector.hpp"

namespace norvalis::audio::testing {

// A voice detector that answers a fixed score and records every frame it was given.
struct VoiceScript {
    float score = 0.0f;
    std::vector<std::array<std::int16_t, 256>> frames;
    int resets = 0;
};

class ScriptedVoiceDetector final : public activity::VoiceDetector {
public:
    explicit ScriptedVoiceDetector(std::shared_ptr<VoiceScript> script) : script_(std::move(script)) {}
    float score(std::span<const std::int16_t, 256> frame) override {
        std::array<std::int16_t, 256> copy{};
        std::copy(frame.begin(), frame.end(), copy.begin());
        script_->frames.push_back(copy);
        return script_->score;
    }
    void reset() override { ++script_->resets; }

private:
    std::shared_ptr<VoiceScript> script_;
};

// One script per lane, handed out in creation order (microphone first).
inline activity::VoiceDetectorFactory scripted_factory(std::shared_ptr<VoiceScript> microphone,
                                                       std::shared_ptr<VoiceScript> system) {
    auto next = std::make_shared<int>(0);
    return [=]() -> std::unique_ptr<activity::VoiceDetector> {
        return std::make_unique<ScriptedVoiceDetector>((*next)++ == 0 ? microphone : system);
    };
}

}  // namespace norvalis::audio::testing
