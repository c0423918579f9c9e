#pragma once

// The adaptive stage of the activity detector: after a calibration of about
// two minutes, a 16 ms frame counts as adaptive activity when it is loud
// speech not far below the median level of the speaker's own loud speech
// over the last 20 minutes.

#include <array>
#include <cstdint>
#include <optional>

namespace norvalis::audio::adaptive_activity {

// Loud speech that is not far below the median level of the speaker's own loud speech
// over the last 20 minutes.
struct MinuteHistogram {
    std::uint64_t minute = 0;
    std::array<std::uint32_t, 64> bins{};  // milliseconds of loud speech per level bin
};

struct SecondTally {
    std::uint64_t second = 0;
    std::uint64_t ms = 0;
};

struct AdaptiveStage {
    std::optional<std::uint64_t> first_frame_at;
    std::optional<std::uint64_t> last_adaptive_frame_at;
    std::optional<std::uint64_t> calibration_second;
    bool calibrated = false;
    float median_level = 0.0f;
    std::array<MinuteHistogram, 20> minute_histograms{};
    std::array<SecondTally, 30> second_tally{};

    // The adaptive flag of one 16 kHz frame at time t.
    bool frame(std::uint64_t t, float rms, bool loud, bool speech, float score);
    // Keeps the calibration and the histograms; forgets the recent seconds.
    void stream_reset();
    // Forgets everything.
    void full_reset();
};

}  // namespace norvalis::audio::adaptive_activity
