/*
 * Estimates how far capture lags the reference by summing cross spectra over capture frames and
 * transforming the sums back to lags. push() completes a frame and hands it to analyse(), which
 * adds it to the sums or drops it. estimate() finds the main peak in the phase-normalised sum,
 * then searches the raw sum for an earlier arrival. The sums persist until restart_sums() or
 * clear(), and estimate() reads them without changing them.
 */
#include "aec/coarse.hpp"

#include <algorithm>
#include <cmath>

#include "simd.hpp"

namespace norvalis::audio::aec {
namespace {

// Per bin C = conj(X) D, added to the raw sums as it is and to the normalised sums
// divided by its magnitude; four bins to a vector, the rest one by one, each bin with
// the operations of the plain loop.
template <class V>
[[gnu::always_inline]] inline void accumulate_cross_spectrum(std::size_t bins, const double* x_re, const double* x_im,
                                                             const double* d_re, const double* d_im, double* raw_re,
                                                             double* raw_im, double* norm_re, double* norm_im) {
    std::size_t k = 0;
    for (; k + 4 <= bins; k += 4) {
        const auto xr = V::load(x_re + k), xi = V::load(x_im + k);
        const auto dr = V::load(d_re + k), di = V::load(d_im + k);
        const auto cr = xr * dr + xi * di;
        const auto ci = xr * di - xi * dr;
        V::store(raw_re + k, V::load(raw_re + k) + cr);
        V::store(raw_im + k, V::load(raw_im + k) + ci);
        // The small term keeps a bin with a zero product from dividing by zero.
        const auto magnitude = V::sqrt(cr * cr + ci * ci) + 1e-12;
        V::store(norm_re + k, V::load(norm_re + k) + cr / magnitude);
        V::store(norm_im + k, V::load(norm_im + k) + ci / magnitude);
    }
    // An FFT of 1024 has 513 bins, so 128 vectors leave one bin for this loop.
    for (; k < bins; ++k) {
        const double cr = x_re[k] * d_re[k] + x_im[k] * d_im[k];
        const double ci = x_re[k] * d_im[k] - x_im[k] * d_re[k];
        raw_re[k] += cr;
        raw_im[k] += ci;
        const double magnitude = std::sqrt(cr * cr + ci * ci) + 1e-12;
        norm_re[k] += cr / magnitude;
        norm_im[k] += ci / magnitude;
    }
}

NORVALIS_SIMD_BUILDS(accumulate_cross_spectrum)

}  // namespace

// The frame is max_delay shorter than the FFT, so once padded with zeros it can slide over
// max_delay + 1 lags of the reference without wrapping round. With 4096 points and max_delay 3000,
// a frame has 1096 samples.
CoarseSearch::CoarseSearch(std::uint32_t sample_rate, std::size_t max_delay, std::size_t fft_size)
    : max_delay_(max_delay),
      n_(fft_size),
      frame_length_(std::max<std::size_t>(1, fft_size > max_delay ? fft_size - max_delay : 1)),
      edge_(std::max<std::size_t>(1, sample_rate / 125)),
      fft_(fft_size) {
    frame_.assign(frame_length_, 0.0f);
    const std::size_t bins = n_ / 2 + 1;
    for (auto* v : {&raw_re_, &raw_im_, &norm_re_, &norm_im_, &x_re_, &x_im_, &d_re_, &d_im_}) v->assign(bins, 0.0);
    time_.assign(n_, 0.0f);
    reference_.assign(n_, 0.0f);
    norm_lags_.resize(max_delay_ + 1);
    raw_lags_.resize(max_delay_ + 1);
}

// Leaves the partial frame and the skip count alone; clear() resets those too.
void CoarseSearch::restart_sums() {
    for (auto* v : {&raw_re_, &raw_im_, &norm_re_, &norm_im_}) std::fill(v->begin(), v->end(), 0.0);
    frames_accumulated_ = 0;
}

void CoarseSearch::clear() {
    fill_ = 0;
    skip_remaining_ = 0;
    restart_sums();
}

CoarseFrame CoarseSearch::analyse(std::uint64_t frame_end, const ReferenceRing& ring, bool with_estimate) {
    // Reference segment [frame_end - offset - N, frame_end - offset). It is dropped when
    // its first sample is gone (or before the stream), or when more than a quarter frame
    // of it is not there yet.
    const std::int64_t start =
        static_cast<std::int64_t>(frame_end) - static_cast<std::int64_t>(offset_) - static_cast<std::int64_t>(n_);
    if (start < 0 || static_cast<std::uint64_t>(start) < ring.oldest()) return {};
    const std::uint64_t first = static_cast<std::uint64_t>(start);
    const std::uint64_t available_end = std::min<std::uint64_t>(first + n_, ring.written());
    const std::size_t available = static_cast<std::size_t>(available_end > first ? available_end - first : 0);
    ring.copy(first, std::span(reference_.data(), available));
    std::fill(reference_.begin() + static_cast<std::ptrdiff_t>(available), reference_.end(), 0.0f);
    double reference_energy = 0.0;
    for (std::size_t i = 0; i < available; ++i) reference_energy += double(reference_[i]) * reference_[i];
    double capture_energy = 0.0;
    for (float v : frame_) capture_energy += double(v) * v;
    // Both signals also need some energy. The return comes before the sums are touched, so a
    // dropped frame leaves no trace in them.
    if (n_ - available > frame_length_ / 4 || reference_energy < 1e-8 || capture_energy < 1e-8) return {};

    std::copy(frame_.begin(), frame_.end(), time_.begin());
    std::fill(time_.begin() + static_cast<std::ptrdiff_t>(frame_length_), time_.end(), 0.0f);
    fft_.forward(reference_, x_re_, x_im_);
    fft_.forward(time_, d_re_, d_im_);
    accumulate_cross_spectrum_any(x_re_.size(), x_re_.data(), x_im_.data(), d_re_.data(), d_im_.data(), raw_re_.data(),
                                  raw_im_.data(), norm_re_.data(), norm_im_.data());
    ++frames_accumulated_;
    CoarseFrame result{true, std::nullopt};
    if (with_estimate) result.estimate = estimate();
    return result;
}

std::optional<CoarseEstimate> CoarseSearch::estimate() {
    if (frames_accumulated_ < 2) return std::nullopt;
    // Lag b means a delay of offset + max_delay - b; it sits at index N - b (0 for b = 0).
    const auto at = [&](std::size_t b) { return b == 0 ? 0 : n_ - b; };
    fft_.inverse(norm_re_, norm_im_, time_);
    std::size_t best = 0;
    double peak = -1.0, mean = 0.0;
    for (std::size_t b = 0; b <= max_delay_; ++b) {
        const float v = std::fabs(time_[at(b)]);
        norm_lags_[b] = v;
        mean += v;
        // The strict comparison keeps the lowest lag on a tie, which is the longest delay.
        if (v > peak) {
            peak = v;
            best = b;
        }
    }
    mean /= static_cast<double>(max_delay_ + 1);
    // A peak under ten times the mean gives no estimate. The test on the mean also keeps the later
    // division by it away from zero.
    if (mean <= 0.0 || peak < 10.0 * mean) return std::nullopt;

    const std::size_t peak_lag = best;
    bool earlier_found = false;
    if (best < max_delay_) {
        // This overwrites time_, so the normalised magnitudes had to be saved in norm_lags_ first.
        fft_.inverse(raw_re_, raw_im_, time_);
        double raw_mean = 0.0;
        for (std::size_t b = 0; b <= max_delay_; ++b) {
            raw_lags_[b] = std::fabs(time_[at(b)]);
            raw_mean += raw_lags_[b];
        }
        raw_mean /= static_cast<double>(max_delay_ + 1);
        // Larger lags mean shorter delays. With max_delay 1000, a peak at 400 and a gap of 48,
        // lags 448 to 700 are tried. A local maximum needs 40% of the raw maximum in range, among
        // other floors, and the last one to pass wins, as the earliest arrival.
        const std::size_t end = (best + max_delay_) / 2;
        double raw_max = 0.0;
        for (std::size_t b = best; b <= end; ++b) raw_max = std::max(raw_max, double(raw_lags_[b]));
        const double floor = std::max(0.4 * raw_max, 2.0 * raw_mean);
        for (std::size_t b = std::min(best + earliest_gap_, end); b <= end; ++b) {
            const bool local_max =
                (b == 0 || raw_lags_[b] >= raw_lags_[b - 1]) && (b == max_delay_ || raw_lags_[b] >= raw_lags_[b + 1]);
            if (raw_lags_[b] >= floor && norm_lags_[b] >= 1.75 * mean && local_max) {
                best = b;
                earlier_found = true;
            }
        }
    }
    std::uint64_t delay = offset_ + max_delay_ - best;
    // Without an earlier arrival the delay is set 16 samples short of the peak: with offset 0,
    // max_delay 1000 and a peak at lag 400, 600 becomes 584.
    if (!earlier_found) delay = delay > 16 ? delay - 16 : 0;
    // Confidence and the edge test describe the normalised peak, even when an earlier arrival set
    // the delay.
    return CoarseEstimate{delay, peak / mean, peak_lag >= edge_ && peak_lag + edge_ <= max_delay_};
}

}  // namespace norvalis::audio::aec
