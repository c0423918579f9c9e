#pragma once

// Short sounds of the application's own, played by name.
//
// `play(name, shouldContinue)` loads the asset `name`, decodes it, stops the
// sound playing or last played (if any) and starts the new one. It asks
// `shouldContinue` before each of those four steps and answers false at the
// first false, going no further (a false before the start leaves nothing
// playing). It answers true when the
// sound was handed to the sound server in full; false when no asset of that
// name exists, its data cannot be decoded or the server refuses it (a
// refusal leaves nothing playing).
//
// It blocks while it loads and decodes, so it is called only on the sound
// queue, one call at a time, never on the main thread.
//
// The PulseAudio adapter plays the WAV files of the resource bundle; tests
// use `norvalis::app::fakes::FakeSoundPlayback`.

#include <functional>
#include <string_view>

namespace norvalis::app::ports {

class SoundPlayback {
public:
    virtual ~SoundPlayback() = default;
    virtual bool play(std::string_view name, const std::function<bool()>& shouldContinue) = 0;
};

}  // namespace norvalis::app::ports
