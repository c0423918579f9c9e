#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "aec/fft.hpp"

namespace norvalis::audio::aec {

struct CoarseEstimate {
    std::uint64_t delay = 0;   // samples
    double confidence = 0.0;   // correlation peak over the mean magnitude
    bool inside = false;       // the peak lies at least 8 ms from both ends of the lags
};

// What a completed coarse frame produced.
struct CoarseFrame {
    bool used = false;  // false when the frame was dropped (missing or silent reference)
    std::optional<CoarseEstimate> estimate;
};

// Phase-normalised cross-correlation of capture frames against the reference over a
// window of max_delay lags that starts `offset` samples back.
class CoarseSearch {
public:
    CoarseSearch(std::uint32_t sample_rate, std::size_t max_delay, std::size_t fft_size);

    // Queues one capture sample at its stream position; a completed frame is answered.
    std::optional<CoarseFrame> push(float sample, std::uint64_t position, const ReferenceRing& ring);

    void restart_sums();
    // Drops the partial frame and the sums.
    void clear();
    void skip(std::uint64_t samples) { skip_remaining_ = samples; }

    std::uint64_t offset() const { return offset_; }
    void set_offset(std::uint64_t offset) {
        offset_ = offset;
        clear();
    }
    std::size_t max_delay() const { return max_delay_; }
    std::size_t frame_length() const { return frame_length_; }
    std::size_t fft_size() const { return n_; }

private:
    CoarseFrame analyse(std::uint64_t frame_end, const ReferenceRing& ring);

    std::size_t max_delay_;
    std::size_t n_;
    std::size_t frame_length_;
    std::size_t edge_;         // 8 ms in samples
    std::size_t earliest_gap_ = 48;
    RealFft fft_;
    std::uint64_t offset_ = 0;
    std::vector<float> frame_;
    std::size_t fill_ = 0;
    std::uint64_t skip_remaining_ = 0;
    std::vector<Complex> raw_sum_;
    std::vector<Complex> norm_sum_;
    std::size_t frames_accumulated_ = 0;
    // scratch
    std::vector<float> time_;
    std::vector<float> reference_;
    std::vector<Complex> x_;
    std::vector<Complex> d_;
    std::vector<float> norm_lags_;
    std::vector<float> raw_lags_;
};

}  // namespace norvalis::audio::aec
