#pragma once

// The overlay's sounds on a PulseAudio server (or pipewire-pulse).
//
// `PulseSoundPlayback` plays "<name>.wav" from the folder it is given (the
// resource bundle) to the server's default sink, through one playback stream
// per sound on a threaded mainloop of its own (thread "overlay-sound"),
// connected on first use and again after the server went away. Following
// `norvalis::app::ports::SoundPlayback`, `play` asks its `shouldContinue` before loading the
// file, decoding it, stopping the previous sound (its stream flushed and
// disconnected) and starting the new one; it answers true once the new
// stream is ready and all of the sound's data was written to it. A name that
// is not a plain file name (empty, with "/" or a leading ".") is never looked
// up. It blocks the calling thread (the sound queue) while it reads the file
// and talks to the server, for up to about `serverLimit` per server step; a
// connection is awaited on a deadline of its own, and once one has not
// settled in time (libpulse may block its loop's thread, reading a cookie
// file that never answers) `play` answers false at once until it does.
//
// `decodePCM16WAV` reads the sound files: RIFF/WAVE with a PCM format chunk
// of 16-bit samples, 1 or 2 channels, 8000...192000 Hz, and a data chunk
// (cut to whole frames, at most the bytes the file holds); any other form is
// none.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "norvalis/app/ports/sound_playback.hpp"

namespace norvalis::app::linux_pulse {

struct PCM16Sound {
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    std::vector<std::uint8_t> data;  // interleaved signed 16-bit little-endian frames
    friend bool operator==(const PCM16Sound&, const PCM16Sound&) = default;
};

std::optional<PCM16Sound> decodePCM16WAV(std::span<const std::uint8_t> bytes);

class PulseSoundPlayback final : public ports::SoundPlayback {
public:
    explicit PulseSoundPlayback(std::filesystem::path folder,
                                std::chrono::milliseconds serverLimit = std::chrono::seconds(2));
    ~PulseSoundPlayback() override;
    PulseSoundPlayback(const PulseSoundPlayback&) = delete;
    PulseSoundPlayback& operator=(const PulseSoundPlayback&) = delete;

    bool play(std::string_view name, const std::function<bool()>& shouldContinue) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvalis::app::linux_pulse
