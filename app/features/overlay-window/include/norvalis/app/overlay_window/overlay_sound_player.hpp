#pragma once

// The overlay's sounds: when a recording starts, when it stops and when it
// needs attention.
//
// A `RecordingOverlaySoundRequest` is one sound wanted before a deadline on
// the continuous clock (now plus the delay it is made with). It may be
// cancelled from any thread, once and for good; `isWithinDeadline` (any
// thread) is false once it is cancelled or the deadline has come.
// `shouldPlay` (main thread) also asks the request's eligibility function.
//
// `MacRecordingOverlaySoundPlayer` plays requests one at a time on its serial
// queue "velmora-norvalis.overlay-sound", never on the main thread:
// - at most one plays and at most one waits; a request arriving while one
//   waits replaces it, and the replaced one completes with false;
// - a waiting request that is no longer wanted when its turn comes (not
//   eligible, cancelled, past its deadline) is cancelled and completes with
//   false without reaching the queue;
// - on the queue the playback is skipped once the deadline has passed, and
//   the native playback checks it again before loading, decoding, stopping
//   the previous sound and starting the new one;
// - every completion runs on the main executor, with whether the sound
//   really played; while the player exists each request gets exactly one,
//   and a request already on the queue is completed even after the player is
//   gone. Destroying the player completes the waiting request with false.
//
// `play` and the destructor are called on the main executor; the clock, the
// sound playback and the executors outlive the player and the work it has
// handed to its queue.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/sound_playback.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"

namespace norvalis::app::overlay_window {

enum class RecordingOverlaySoundEffect { started, stopped, attention };

// "TolvaneStart", "TolvaneStop", "TolvaneError".
std::string_view recordingOverlaySoundAssetName(RecordingOverlaySoundEffect effect);

class RecordingOverlaySoundRequest {
public:
    RecordingOverlaySoundRequest(RecordingOverlaySoundEffect effect, std::chrono::nanoseconds delay,
                                 std::function<bool()> isEligible, const ports::Clock& clock);

    RecordingOverlaySoundEffect effect() const { return effect_; }
    std::chrono::nanoseconds deadline() const { return deadline_; }

    bool isWithinDeadline() const;
    bool shouldPlay() const;
    void cancel();

private:
    RecordingOverlaySoundEffect effect_;
    const ports::Clock& clock_;
    std::chrono::nanoseconds deadline_;
    std::function<bool()> isEligible_;
    mutable std::mutex lock_;
    bool cancelled_ = false;
};

class MacRecordingOverlaySoundPlayer {
public:
    static constexpr std::string_view queueLabel = "velmora-norvalis.overlay-sound";

    using Playback = std::function<bool(const RecordingOverlaySoundRequest&)>;
    using Completion = std::function<void(bool)>;

    // Plays through the sound port (`NativePlayback`).
    class NativePlayback {
    public:
        explicit NativePlayback(ports::SoundPlayback& sounds) : sounds_(sounds) {}
        bool play(const RecordingOverlaySoundRequest& request) const;

    private:
        ports::SoundPlayback& sounds_;
    };

    MacRecordingOverlaySoundPlayer(ports::SoundPlayback& sounds, boost::asio::any_io_executor mainExecutor,
                                   boost::asio::any_io_executor queuePool);
    MacRecordingOverlaySoundPlayer(Playback playback, boost::asio::any_io_executor mainExecutor,
                                   boost::asio::any_io_executor queuePool);
    ~MacRecordingOverlaySoundPlayer();
    MacRecordingOverlaySoundPlayer(const MacRecordingOverlaySoundPlayer&) = delete;
    MacRecordingOverlaySoundPlayer& operator=(const MacRecordingOverlaySoundPlayer&) = delete;

    void play(std::shared_ptr<RecordingOverlaySoundRequest> request, Completion completion);

    bool isRunning() const;
    bool hasPending() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace norvalis::app::overlay_window
