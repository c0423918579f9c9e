#pragma once

// The two-lane activity detector: the microphone and the system's audio, fed
// as PCM16LE chunks stamped with their capture time in milliseconds. Each
// lane reports when it last carried signal, speech and loud speech that is
// typical of the speaker (the adaptive stage), and whether it is live; the
// snapshot joins both lanes for the inactivity policy. Feeding and reading
// never block; a malformed chunk is an AudioError and changes nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "norvalis/audio/adaptive_activity.hpp"
#include "norvalis/audio/voice_detector.hpp"
#include "norvalis/support/pcm.hpp"

namespace norvalis::audio {

// The errors of the PCM conversions, which the detectors answer with too.
using support::AudioError;
using support::AudioErrorKind;

}  // namespace norvalis::audio

namespace norvalis::audio::activity {

inline constexpr std::size_t kMicrophoneLane = 0;
inline constexpr std::size_t kSystemLane = 1;
// A real lane without input for this long is no longer live.
inline constexpr std::uint64_t kLivenessMs = 5000;

// Flags over the last N frames; a qualifying frame is sustained once 125 of them are set.
template <std::size_t N>
struct SlidingWindow {
    std::array<std::uint8_t, N> ring{};
    std::uint16_t count = 0;
    std::size_t index = 0;

    bool push(bool flag) {
        count = static_cast<std::uint16_t>(count - ring[index] + (flag ? 1 : 0));
        ring[index] = flag ? 1 : 0;
        index = index + 1 == N ? 0 : index + 1;
        return flag && count >= 125;
    }
    void clear() { *this = SlidingWindow{}; }
};

// What the detector last heard; `baseline_at` absent means the detector was never
// started with reset_tallies (the "not started" form).
struct ActivitySnapshot {
    std::optional<std::uint64_t> last_signal_at;
    std::optional<std::uint64_t> last_speech_at;
    std::optional<std::uint64_t> last_adaptive_at;
    bool microphone_live = false;
    bool system_live = false;
    std::optional<std::uint64_t> baseline_at;

    bool ready() const { return baseline_at.has_value(); }
    friend bool operator==(const ActivitySnapshot&, const ActivitySnapshot&) = default;
};

struct LaneFlags {
    std::optional<std::uint64_t> last_signal_at;
    std::optional<std::uint64_t> last_speech_at;
    std::optional<std::uint64_t> last_adaptive_at;
    bool microphone_live = false;
    bool system_live = false;
};

struct LaneFormat {
    std::uint32_t sample_rate = 24000;
    std::uint64_t channels = 1;
};

struct ActivityLane {
    // presence
    bool present = true;
    bool absence_seen = false;
    std::optional<std::uint64_t> last_fed_at;
    std::unique_ptr<VoiceDetector> detector;
    // resampler to 16 kHz
    std::int64_t accumulator = 0;
    std::uint32_t accumulated = 0;
    std::uint32_t phase = 0;
    // frame being filled
    std::array<std::int16_t, kVoiceFrameSamples> samples{};
    std::uint64_t fill = 0;
    // level statistics of the raw input since the last frame
    std::uint64_t sum_squares = 0;
    std::uint32_t peak = 0;
    std::uint32_t above_31 = 0;
    std::uint32_t above_127 = 0;
    std::uint32_t sample_count = 0;
    // frame stage
    std::optional<std::uint64_t> last_frame_at;
    SlidingWindow<1875> signal_window;
    SlidingWindow<1875> speech_window;
    adaptive_activity::AdaptiveStage adaptive;
    SlidingWindow<313> adaptive_window;
};

class ActivityDetector {
public:
    // Both lanes at `sample_rate` with one channel.
    static std::expected<ActivityDetector, AudioError> create(std::uint32_t sample_rate, bool microphone_real,
                                                              bool system_real);
    // General form: a rate and channel count per lane. `voice_detectors` makes one
    // voice detector per lane; empty means the built-in one.
    static std::expected<ActivityDetector, AudioError> create(LaneFormat microphone, LaneFormat system,
                                                              bool microphone_real, bool system_real,
                                                              const VoiceDetectorFactory& voice_detectors = {});

    // Feeds one PCM16LE chunk of a lane whose last sample was captured at `end_at`.
    // With `reset` the lane's stream restarts and the samples are not looked at.
    std::expected<void, AudioError> process(std::size_t lane, std::span<const std::uint8_t> bytes, std::uint64_t end_at,
                                            bool reset);
    void set_lane_present(std::size_t lane, bool present);
    void reset_tallies(std::uint64_t now);
    LaneFlags lane_flags(std::uint64_t now) const;
    ActivitySnapshot snapshot(std::uint64_t now) const;

    const ActivityLane& lane(std::size_t index) const { return lanes_[index]; }
    std::optional<std::uint64_t> baseline_at() const { return baseline_at_; }

private:
    ActivityDetector() = default;
    void note_input(std::size_t lane, std::uint64_t at);
    void run_piece(std::size_t lane, std::span<const std::int16_t> piece, std::uint64_t piece_end);
    void stream_reset(ActivityLane& lane);
    void lane_reset(ActivityLane& lane);

    std::array<ActivityLane, 2> lanes_;
    std::optional<std::uint64_t> last_signal_at_;
    std::optional<std::uint64_t> last_speech_at_;
    std::optional<std::uint64_t> last_adaptive_at_;
    std::optional<std::uint64_t> baseline_at_;
    std::array<std::uint64_t, 2> channels_{1, 1};
    std::array<std::uint32_t, 2> sample_rate_{24000, 24000};
    std::array<bool, 2> real_source_{true, true};
};

}  // namespace norvalis::audio::activity
