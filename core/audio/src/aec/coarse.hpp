#pragma once

// Coarse delay search of the echo engine: phase-normalised cross-correlation of capture
// frames against the reference ring over a window of max_delay lags, summed over frames.
// Allocates only at construction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "aec/fft.hpp"

namespace norvalis::audio::aec {

struct CoarseEstimate {
    std::uint64_t delay = 0;  // samples
    double confidence = 0.0;  // correlation peak over the mean magnitude
    bool inside = false;      // the peak lies at least 8 ms from both ends of the lags
};

// What a completed coarse frame produced.
struct CoarseFrame {
    bool used = false;                       // false when the frame was dropped (missing or silent reference)
    std::optional<CoarseEstimate> estimate;  // only when asked for
};

// Phase-normalised cross-correlation of capture frames against the reference over a
// window of max_delay lags that starts `offset` samples back.
class CoarseSearch {
public:
    CoarseSearch(std::uint32_t sample_rate, std::size_t max_delay, std::size_t fft_size);

    // Queues one capture sample at its stream position; a completed frame is answered,
    // with the estimate from the sums so far when `with_estimate` is set.
    std::optional<CoarseFrame> push(float sample, std::uint64_t position, const ReferenceRing& ring,
                                    bool with_estimate) {
        if (skip_remaining_ > 0) {
            --skip_remaining_;
            return std::nullopt;
        }
        frame_[fill_++] = sample;
        if (fill_ < frame_length_) return std::nullopt;
        fill_ = 0;
        return analyse(position + 1, ring, with_estimate);
    }
    // The estimate from the sums as they stand (none before two frames were accumulated).
    // Dropped frames leave the sums alone, so this is the estimate of the last frame used.
    std::optional<CoarseEstimate> estimate();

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
    CoarseFrame analyse(std::uint64_t frame_end, const ReferenceRing& ring, bool with_estimate);

    std::size_t max_delay_;
    std::size_t n_;
    std::size_t frame_length_;
    std::size_t edge_;  // 8 ms in samples
    std::size_t earliest_gap_ = 48;
    RealFft fft_;
    std::uint64_t offset_ = 0;
    std::vector<float> frame_;
    std::size_t fill_ = 0;
    std::uint64_t skip_remaining_ = 0;
    // cross spectra summed over the frames, raw and phase-normalised
    std::vector<double> raw_re_, raw_im_, norm_re_, norm_im_;
    std::size_t frames_accumulated_ = 0;
    // scratch
    std::vector<float> time_;
    std::vector<float> reference_;
    std::vector<double> x_re_, x_im_, d_re_, d_im_;
    std::vector<float> norm_lags_;
    std::vector<float> raw_lags_;
};

}  // namespace norvalis::audio::aec
