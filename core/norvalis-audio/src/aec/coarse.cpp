/*
 * Estimates how far a captured signal lags a reference by cross-correlating whole frames through
 * an FFT. push() gathers samples into a frame and hands each full one to analyse(), which lines it
 * up with a reference segment read from the ring. Cross-spectra add up over successive frames in
 * two sums, one phase-only and one with magnitudes kept, until restart_sums() or clear() empties
 * them. The phase-only sum finds the main peak, and the other helps look for a shorter delay.
 */
#include "aec/coarse.hpp"

#include <algorithm>
#include <cmath>

namespace norvalis::audio::aec {

CoarseSearch::CoarseSearch(std::uint32_t sample_rate, std::size_t max_delay, std::size_t fft_size)
    : max_delay_(max_delay),
      n_(fft_size),
      frame_length_(std::max<std::size_t>(1, fft_size > max_delay ? fft_size - max_delay : 1)),
      edge_(std::max<std::size_t>(1, sample_rate / 125)),
      fft_(fft_size) {
    // When fft_size exceeds max_delay, frame length plus max_delay equals the FFT size, so a frame
    // shifted by up to max_delay still fits the segment and the circular correlation does not
    // wrap.
    frame_.assign(frame_length_, 0.0f);
    raw_sum_.assign(n_ / 2 + 1, Complex{});
    norm_sum_.assign(n_ / 2 + 1, Complex{});
    time_.resize(n_);
    reference_.resize(n_);
    norm_lags_.resize(max_delay_ + 1);
    raw_lags_.resize(max_delay_ + 1);
}

void CoarseSearch::restart_sums() {
    std::fill(raw_sum_.begin(), raw_sum_.end(), Complex{});
    std::fill(norm_sum_.begin(), norm_sum_.end(), Complex{});
    frames_accumulated_ = 0;
}

void CoarseSearch::clear() {
    // Old samples may stay in frame_, since a full frame overwrites them before the next analysis.
    // offset_ is kept.
    fill_ = 0;
    skip_remaining_ = 0;
    restart_sums();
}

std::optional<CoarseFrame> CoarseSearch::push(float sample, std::uint64_t position, const ReferenceRing& ring) {
    if (skip_remaining_ > 0) {
        --skip_remaining_;
        return std::nullopt;
    }
    frame_[fill_++] = sample;
    if (fill_ < frame_length_) return std::nullopt;
    fill_ = 0;
    // position belongs to the newest sample, so adding one gives the exclusive end of the frame.
    return analyse(position + 1, ring);
}

CoarseFrame CoarseSearch::analyse(std::uint64_t frame_end, const ReferenceRing& ring) {
    // Reference segment [frame_end - offset - N, frame_end - offset).
    const std::int64_t start = static_cast<std::int64_t>(frame_end) - static_cast<std::int64_t>(offset_) -
                               static_cast<std::int64_t>(n_);
    std::size_t missing_after_first = 0;
    bool seen_first = false;
    bool first_missing = false;
    double reference_energy = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
        const std::int64_t pos = start + static_cast<std::int64_t>(i);
        std::optional<float> v;
        // Positions before the start of the stream count as missing.
        if (pos >= 0) v = ring.get(static_cast<std::uint64_t>(pos));
        if (i == 0 && !v) first_missing = true;
        if (v) {
            seen_first = true;
            reference_[i] = *v;
            reference_energy += double(*v) * *v;
        } else {
            reference_[i] = 0.0f;
            if (seen_first) ++missing_after_first;
        }
    }
    double capture_energy = 0.0;
    for (float v : frame_) capture_energy += double(v) * v;
    // A rejected frame returns before the sums and the counter change, so earlier evidence
    // survives.
    if (first_missing || missing_after_first > frame_length_ / 4 || reference_energy < 1e-8 ||
        capture_energy < 1e-8) {
        return {};
    }

    std::copy(frame_.begin(), frame_.end(), time_.begin());
    // The inverse transforms below reuse time_, so the tail must be zeroed again for each frame.
    std::fill(time_.begin() + static_cast<std::ptrdiff_t>(frame_length_), time_.end(), 0.0f);
    fft_.forward(reference_, x_);
    fft_.forward(time_, d_);
    for (std::size_t k = 0; k < x_.size(); ++k) {
        // Conjugate of the reference spectrum times the capture spectrum, which puts lag b at
        // index (N - b) % N.
        const Complex c{x_[k].real() * d_[k].real() + x_[k].imag() * d_[k].imag(),
                        x_[k].real() * d_[k].imag() - x_[k].imag() * d_[k].real()};
        raw_sum_[k] += c;
        // Scales each bin to unit magnitude, so 3+4i adds 0.6+0.8i; the small constant avoids
        // dividing by zero in empty bins.
        norm_sum_[k] += c / (std::sqrt(c.real() * c.real() + c.imag() * c.imag()) + 1e-12);
    }
    ++frames_accumulated_;
    CoarseFrame result{true, std::nullopt};
    if (frames_accumulated_ < 2) return result;

    // Lag b means a delay of offset + max_delay - b.
    fft_.inverse(norm_sum_, time_);
    std::size_t best = 0;
    double peak = -1.0, mean = 0.0;
    for (std::size_t b = 0; b <= max_delay_; ++b) {
        // The absolute value lets a polarity-inverted echo count as well.
        const float v = std::fabs(time_[(n_ - b) % n_]);
        norm_lags_[b] = v;
        mean += v;
        if (v > peak) {
            peak = v;
            best = b;
        }
    }
    mean /= static_cast<double>(max_delay_ + 1);
    if (mean <= 0.0 || peak < 10.0 * mean) return result;

    const std::size_t peak_lag = best;
    bool earlier_found = false;
    if (best < max_delay_) {
        fft_.inverse(raw_sum_, time_);
        double raw_mean = 0.0;
        for (std::size_t b = 0; b <= max_delay_; ++b) {
            raw_lags_[b] = std::fabs(time_[(n_ - b) % n_]);
            raw_mean += raw_lags_[b];
        }
        raw_mean /= static_cast<double>(max_delay_ + 1);
        // A larger lag is a shorter delay. With max_delay 1000 and best 200, the scan stops at
        // 600, so the delay beyond offset_ drops from 800 to no less than 400.
        const std::size_t end = (best + max_delay_) / 2;
        double raw_max = 0.0;
        for (std::size_t b = best; b <= end; ++b) raw_max = std::max(raw_max, double(raw_lags_[b]));
        const double floor = std::max(0.4 * raw_max, 2.0 * raw_mean);
        for (std::size_t b = std::min(best + earliest_gap_, end); b <= end; ++b) {
            const bool local_max = (b == 0 || raw_lags_[b] >= raw_lags_[b - 1]) &&
                                   (b == max_delay_ || raw_lags_[b] >= raw_lags_[b + 1]);
            if (raw_lags_[b] >= floor && norm_lags_[b] >= 1.75 * mean && local_max) {
                // No break here: the last match wins, which is the shortest qualifying delay.
                best = b;
                earlier_found = true;
            }
        }
    }
    std::uint64_t delay = offset_ + max_delay_ - best;
    if (!earlier_found) delay = delay > 16 ? delay - 16 : 0;
    // The edge test uses the original phase-only peak, not the lag moved by the scan.
    result.estimate = CoarseEstimate{delay, peak / mean,
                                     peak_lag >= edge_ && peak_lag + edge_ <= max_delay_};
    return result;
}

}  // namespace norvalis::audio::aec
