#pragma once

// Short sounds of the application's own, played by name.
//
// `play(name)` stops the sound playing or last played (if any), then starts
// the asset `name` and answers true when it was handed to the sound server
// in full; false when no asset of that name exists, its data cannot be
// decoded or the server refuses it (a refusal leaves nothing playing).
// It blocks while it loads and decodes, so it is called only on the sound
// queue, one call at a time, never on the main thread.
//
// The PulseAudio adapter plays the WAV files of the resource bundle; tests
// use `fakes::FakeSoundPlayback`.

#include <string_view>

namespace norvalis::ports {

class SoundPlayback {
public:
    virtual ~SoundPlayback() = default;
    virtual bool play(std::string_view name) = 0;
};

}  // namespace norvalis::ports
