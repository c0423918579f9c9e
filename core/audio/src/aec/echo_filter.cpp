/*
 * Removes the echo of a reference signal from a capture signal, one block at a time, with a
 * partitioned frequency-domain filter. Two weight sets run on the same reference spectra: the
 * background set learns from its own error, while the foreground set makes the output and moves
 * toward the background when that one proves better. run_block sets the order: reference spectra
 * first, then both echo estimates, the double-talk judgement that gates foreground update and step
 * size, adaptation, residual suppression and a loudness guard. The stages share the scratch
 * spectra and time buffer in block_, so a stage may overwrite what an earlier one left there.
 */
#include "aec/echo_filter.hpp"

#include <algorithm>
#include <cmath>

#include "simd.hpp"

namespace norvalis::audio::aec {
namespace {

// A NaN or infinity let through here would spread over a whole transform and then stay in the
// recursive averages, so such a sample counts as silence.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

inline double norm2(double re, double im) { return re * re + im * im; }

constexpr std::size_t kLanes = RealFft::kLanes;
// The kernels use four-element arrays and 4x4 transposes written out by hand, so another lane
// count must fail to compile.
static_assert(kLanes == 4);

// The loops below run over whole partitions of `stride` bins (a multiple of 4), four bins
// to a vector. Each bin sees the same operations in the same order as a plain loop over
// complex numbers would do, partition after partition.

// acc := sum over i of W_i X_i, with X_i at offset x_at[i].
template <class V>
[[gnu::always_inline]] inline void sum_products(const double* w_re, const double* w_im, const double* x_re,
                                                const double* x_im, const std::size_t* x_at, std::size_t partitions,
                                                std::size_t stride, double* acc_re, double* acc_im) {
    using D = typename V::D;
    // Bins form the outer loop, so the two running sums stay in vectors and are stored once per
    // four bins, after the last partition has been added.
    for (std::size_t k = 0; k < stride; k += 4) {
        D sr = V::zero(), si = V::zero();
        for (std::size_t i = 0; i < partitions; ++i) {
            const D ar = V::load(w_re + i * stride + k), ai = V::load(w_im + i * stride + k);
            const D br = V::load(x_re + x_at[i] + k), bi = V::load(x_im + x_at[i] + k);
            sr += ar * br - ai * bi;
            si += ar * bi + ai * br;
        }
        V::store(acc_re + k, sr);
        V::store(acc_im + k, si);
    }
}

// power := sum over i of |X_i|^2.
template <class V>
[[gnu::always_inline]] inline void sum_powers(const double* x_re, const double* x_im, const std::size_t* x_at,
                                              std::size_t partitions, std::size_t stride, double* power) {
    using D = typename V::D;
    for (std::size_t k = 0; k < stride; k += 4) {
        D sum = V::zero();
        for (std::size_t i = 0; i < partitions; ++i) {
            const D br = V::load(x_re + x_at[i] + k), bi = V::load(x_im + x_at[i] + k);
            sum += br * br + bi * bi;
        }
        V::store(power + k, sum);
    }
}

// w2 := w2 + (w1 - w2) * mix (n a multiple of 4)
template <class V>
[[gnu::always_inline]] inline void move_toward(double* w2, const double* w1, std::size_t n, double mix) {
    // A mix of 0 leaves w2 alone and 1 makes it w1. With w2 = 0.2, w1 = 0.6 and mix = 0.75 the
    // result is 0.5.
    for (std::size_t j = 0; j < n; j += 4) {
        const auto w = V::load(w2 + j);
        V::store(w2 + j, w + (V::load(w1 + j) - w) * mix);
    }
}

// The gradients G = mu conj(X_l) E of four partitions side by side (bin k of lane l at
// [k * 4 + l]).
template <class V>
[[gnu::always_inline]] inline void lane_gradients(const double* const* x_re, const double* const* x_im,
                                                  const double* e_re, const double* e_im, const double* mu,
                                                  std::size_t stride, double* g_re, double* g_im) {
    using D = typename V::D;
    for (std::size_t k = 0; k < stride; k += 4) {
        D r[4], n[4];
        for (std::size_t l = 0; l < 4; ++l) {
            r[l] = V::load(x_re[l] + k);
            n[l] = -V::load(x_im[l] + k);  // conj(X)
        }
        // Before the transpose r[l] holds four bins of partition l; after it r[b] holds bin k + b
        // of four partitions. That lets one error bin and one step value scale a whole vector.
        V::transpose(r[0], r[1], r[2], r[3]);
        V::transpose(n[0], n[1], n[2], n[3]);
        for (std::size_t b = 0; b < 4; ++b) {
            const double er = e_re[k + b], ei = e_im[k + b], m = mu[k + b];
            // n already carries the minus sign of the conjugate, so this is an ordinary complex
            // product (r + i n)(er + i ei).
            V::store(g_re + (k + b) * kLanes, (r[b] * er - n[b] * ei) * m);
            V::store(g_im + (k + b) * kLanes, (r[b] * ei + n[b] * er) * m);
        }
    }
}

// W_l += lane l of the side-by-side spectra for the first `lanes` lanes; answers whether a
// weight turned non-finite.
template <class V>
[[gnu::always_inline]] inline bool add_lanes(double* const* w_re, double* const* w_im, std::size_t lanes,
                                             const double* g_re, const double* g_im, std::size_t stride) {
    using D = typename V::D;
    // Non-finite results are collected and reported at the end, when they have already been
    // stored. A caller that gets true must discard the weights.
    typename V::Mask bad{};
    for (std::size_t k = 0; k < stride; k += 4) {
        for (int part = 0; part < 2; ++part) {
            const double* g = part == 0 ? g_re : g_im;
            double* const* w = part == 0 ? w_re : w_im;
            D c[4];
            for (std::size_t b = 0; b < 4; ++b) c[b] = V::load(g + (k + b) * kLanes);
            // Turns the side-by-side layout back, so that c[l] holds four neighbouring bins of
            // partition l and can be added to its weights directly.
            V::transpose(c[0], c[1], c[2], c[3]);
            // Stops at `lanes` because the weight pointers beyond it may be null.
            for (std::size_t l = 0; l < lanes; ++l) {
                const D sum = V::load(w[l] + k) + c[l];
                V::store(w[l] + k, sum);
                bad |= V::non_finite(sum);
            }
        }
    }
    return V::any(bad);
}

// smoothed(k) := mean of gain over bins max(k - 4, 0) ..= min(k, 252) + 4, summed from the
// lowest bin up; the bins whose window lies inside take four at a time.
template <class V>
[[gnu::always_inline]] inline void smooth_gains(const double* gain, double* smoothed) {
    using D = typename V::D;
    constexpr std::size_t bins = EchoFilter::kBins;
    const auto one = [&](std::size_t k) {
        // The window shrinks at both ends and the divisor shrinks with it: bin 2 averages bins 0
        // to 6 over 7, bin 256 averages bins 252 to 256 over 5.
        const std::size_t lo = k >= 4 ? k - 4 : 0;
        const std::size_t hi = std::min<std::size_t>(k, bins - 5) + 4;
        double sum = 0.0;
        for (std::size_t j = lo; j <= hi; ++j) sum += gain[j];
        smoothed[k] = sum / static_cast<double>(hi - lo + 1);
    };
    std::size_t k = 0;
    for (; k < 4; ++k) one(k);
    // The last vector round starts at k = 248 and reads up to gain[255]. Bins 252 to 256 are left
    // to the scalar form.
    for (; k + 4 <= bins - 4; k += 4) {
        D sum = V::zero();
        for (std::size_t j = 0; j < 9; ++j) sum += V::load(gain + k - 4 + j);
        V::store(smoothed + k, sum / 9.0);
    }
    for (; k < bins; ++k) one(k);
}

// Per bin the step from the reference power p: g = min(p / smoothed, 1)^2, at least
// 0.02 (1 before any power was smoothed), and mu = g step / (p + 0.001). Four bins to a
// vector, each bin's division made and its result dropped where nothing was smoothed;
// the last bin alone.
template <class V>
[[gnu::always_inline]] inline void step_sizes(const double* power, double* smoothed, double* step_per_bin, double* mu,
                                              double step) {
    using D = typename V::D;
    const D zero = V::zero(), one = V::broadcast(1.0), floor = V::broadcast(0.02);
    std::size_t k = 0;
    for (; k + 4 <= EchoFilter::kBins; k += 4) {
        const D p = V::load(power + k);
        const D before = V::load(smoothed + k);
        // With nothing smoothed yet this divides by zero; the selection on `before` below replaces
        // the result with 1. A bin at half its average power gets 0.5 squared, so 0.25 of the
        // step; one at a tenth would get 0.01 and is lifted to 0.02.
        const D ratio = p / before;
        const D s = V::if_less(one, ratio, one, ratio);  // std::min(ratio, 1.0)
        const D squared = s * s;
        const D at_least = V::if_less(squared, floor, floor, squared);  // std::max(squared, 0.02)
        const D g = V::if_less(zero, before, at_least, one);            // before > 0.0
        const D stepped = g * step;
        V::store(step_per_bin + k, stepped);
        // The average is updated after the ratio was taken, so a block is compared with its past
        // and not with itself.
        V::store(smoothed + k, 0.98 * before + 0.02 * p);
        V::store(mu + k, stepped / (p + 0.001));
    }
    // Must compute the same as the vector loop above. With 257 bins this covers bin 256.
    for (; k < EchoFilter::kBins; ++k) {
        const double p = power[k];
        double g = 1.0;
        if (smoothed[k] > 0.0) {
            const double s = std::min(p / smoothed[k], 1.0);
            g = std::max(s * s, 0.02);
        }
        step_per_bin[k] = g * step;
        smoothed[k] = 0.98 * smoothed[k] + 0.02 * p;
        // The added 0.001 bounds mu when the reference has no power in this bin.
        mu[k] = step_per_bin[k] / (p + 0.001);
    }
}

// Per bin the smoothed echo and error powers and the gain toward their ratio (1 while
// protected, above 1 or without power; at least 0.1), rising by 0.8 and falling by 0.5
// of the way per block. A plain loop that the compiler vectorises in each build: the
// division and the selections are made for every bin, so no branch stands in the way,
// and a bin's kept value is computed exactly as the branching form computes it.
template <class>
[[gnu::always_inline]] inline void suppression_gains(double* __restrict echo_psd, double* __restrict error_psd,
                                                     double* __restrict gain, const double* y_re, const double* y_im,
                                                     const double* e_re, const double* e_im, double weight,
                                                     bool protection_active) {
    // With weight 1, smoothed echo 3 and error 1 the target is 1 / 4 = 0.25. A gain of 1 then goes
    // to 0.625 in this block and to 0.4375 in the next.
    for (std::size_t k = 0; k < EchoFilter::kBins; ++k) {
        const double echo = 0.7 * echo_psd[k] + 0.3 * norm2(y_re[k], y_im[k]);
        const double error = 0.7 * error_psd[k] + 0.3 * norm2(e_re[k], e_im[k]);
        echo_psd[k] = echo;
        error_psd[k] = error;
        const double t = weight * echo + error;
        const double q = std::max(0.1, error / t);
        // When t is 0 the quotient is NaN, but the test on t selects 1, so it never reaches the
        // gain.
        const double f = t > 0.0 && !protection_active && !(q > 1.0) ? q : 1.0;
        const double a = f > gain[k] ? 0.2 : 0.5;
        gain[k] = gain[k] * a + (1.0 - a) * f;
    }
}

// The classes below call these kernels under their names with _any appended.
NORVALIS_SIMD_BUILDS(sum_products)
NORVALIS_SIMD_BUILDS(sum_powers)
NORVALIS_SIMD_BUILDS(move_toward)
NORVALIS_SIMD_BUILDS(lane_gradients)
NORVALIS_SIMD_BUILDS(add_lanes)
NORVALIS_SIMD_BUILDS(smooth_gains)
NORVALIS_SIMD_BUILDS(step_sizes)
NORVALIS_SIMD_BUILDS(suppression_gains)

std::size_t partitions_for(const EchoFilterConfig& config) {
    // The 64-bit product keeps a long filter at a high rate from overflowing, and at least one tap
    // means at least one partition, which the slot arithmetic relies on. 100 ms at 16000 Hz is
    // 1600 taps, rounded up to 7 blocks of 256.
    const std::uint64_t taps = std::max<std::uint64_t>(1, std::uint64_t{config.filter_ms} * config.sample_rate / 1000);
    return static_cast<std::size_t>((taps + EchoFilter::kBlock - 1) / EchoFilter::kBlock);
}

}  // namespace

// ---- reference spectra ----

EchoFilter::ReferenceSpectra::ReferenceSpectra(std::size_t partitions)
    : partitions_(partitions), re_(partitions * kStride, 0.0), im_(partitions * kStride, 0.0), x_at_(partitions, 0) {}

void EchoFilter::ReferenceSpectra::reset() {
    std::fill(re_.begin(), re_.end(), 0.0);
    std::fill(im_.begin(), im_.end(), 0.0);
    window_.fill(0.0f);
    // push() advances the slot before writing, so starting at the last one puts the first spectrum
    // into slot 0.
    slot_ = partitions_ - 1;
}

// Each transform covers the previous block followed by the new one. This overlap is what lets the
// second half of a filtered window come out as a linear convolution.
void EchoFilter::ReferenceSpectra::push(const Block& x, RealFft& fft) {
    std::copy(window_.begin() + kBlock, window_.end(), window_.begin());
    std::copy(x.begin(), x.end(), window_.begin() + kBlock);
    // The flag latches: after the first non-zero sample the scan is skipped. run_block keeps
    // residual suppression off until then.
    if (!nonzero_) nonzero_ = std::any_of(x.begin(), x.end(), [](float v) { return v != 0.0f; });
    // The slot moves first, then the offsets are renewed, then the new spectrum goes to offset(0).
    // Weight partition 0 thus meets the newest block, and a later partition an older one.
    slot_ = (slot_ + 1) % partitions_;
    for (std::size_t i = 0; i < partitions_; ++i) x_at_[i] = offset(i);
    fft.forward(window_, std::span(re_.data() + offset(0), kBins), std::span(im_.data() + offset(0), kBins));
}

// ---- weights ----

EchoFilter::FilterWeights::FilterWeights(std::size_t values)
    : w1_re(values, 0.0), w1_im(values, 0.0), w2_re(values, 0.0), w2_im(values, 0.0) {}

void EchoFilter::FilterWeights::clear() {
    for (auto* v : {&w1_re, &w1_im, &w2_re, &w2_im}) std::fill(v->begin(), v->end(), 0.0);
}

// The foreground keeps its weights, so the output goes on cancelling echo while the background
// learns again from zero.
void EchoFilter::FilterWeights::clear_background() {
    std::fill(w1_re.begin(), w1_re.end(), 0.0);
    std::fill(w1_im.begin(), w1_im.end(), 0.0);
}

// Used when the background has drifted away: it resumes from the weights that still give the
// smaller error.
void EchoFilter::FilterWeights::copy_foreground_to_background() {
    w1_re = w2_re;
    w1_im = w2_im;
}

void EchoFilter::FilterWeights::move_foreground_toward_background(double mix) {
    move_toward_any(w2_re.data(), w1_re.data(), w2_re.size(), mix);
    move_toward_any(w2_im.data(), w1_im.data(), w2_im.size(), mix);
}

// Halving the weights halves the echo estimate, which backs the filter off without losing what it
// has learned.
void EchoFilter::FilterWeights::halve_foreground() {
    for (double& w : w2_re) w *= 0.5;
    for (double& w : w2_im) w *= 0.5;
}

// ---- background adaptation ----

EchoFilter::BackgroundAdaptation::BackgroundAdaptation() {
    // The bins past kBins stay zero: the transforms neither read nor write them.
    lane_re_.assign(kStride * RealFft::kLanes, 0.0);
    lane_im_.assign(kStride * RealFft::kLanes, 0.0);
    lane_out_re_.assign(kStride * RealFft::kLanes, 0.0);
    lane_out_im_.assign(kStride * RealFft::kLanes, 0.0);
    lane_time_.assign(kWindow * RealFft::kLanes, 0.0f);
}

void EchoFilter::BackgroundAdaptation::reset() {
    // A zero average makes step_sizes use the full step for the first block after a reset.
    bin_power_smoothed_.fill(0.0);
    step_per_bin_.fill(1.0);
}

// Adds one gradient step to the background weights in place, from the error spectrum and the
// stored reference spectra. Returns true if a weight became non-finite; the caller then has to
// clear the background set.
bool EchoFilter::BackgroundAdaptation::adapt(const Bins& e_re, const Bins& e_im, double step, const ReferenceSpectra& x,
                                             FilterWeights& w, RealFft& fft) {
    const std::size_t partitions = x.partitions();
    const std::size_t* x_at = x.offsets();
    sum_powers_any(x.re(), x.im(), x_at, partitions, kStride, bin_power_.data());
    step_sizes_any(bin_power_.data(), bin_power_smoothed_.data(), step_per_bin_.data(), mu_.data(), step);
    // Four partitions at a time: their inverse transforms, the cut to the first half and
    // the forward transforms run side by side.
    bool bad = false;
    for (std::size_t first = 0; first < partitions; first += RealFft::kLanes) {
        // With 7 partitions the first round fills four lanes and the second three.
        const std::size_t lanes = std::min(RealFft::kLanes, partitions - first);
        const double* x_re[RealFft::kLanes];
        const double* x_im[RealFft::kLanes];
        double* w_re[RealFft::kLanes];
        double* w_im[RealFft::kLanes];
        for (std::size_t l = 0; l < RealFft::kLanes; ++l) {
            // Lanes past the last partition transform zeros and are dropped.
            x_re[l] = l < lanes ? x.re() + x_at[first + l] : zeros_.data();
            x_im[l] = l < lanes ? x.im() + x_at[first + l] : zeros_.data();
            // The null pointers are never followed, since add_lanes stops at `lanes`.
            w_re[l] = l < lanes ? w.w1_re.data() + (first + l) * kStride : nullptr;
            w_im[l] = l < lanes ? w.w1_im.data() + (first + l) * kStride : nullptr;
        }
        lane_gradients_any(x_re, x_im, e_re.data(), e_im.data(), mu_.data(), kStride, lane_re_.data(), lane_im_.data());
        const std::size_t values = kBins * RealFft::kLanes;
        // Cutting each gradient to its first half in time keeps a partition's response to kBlock
        // taps. Without the cut, circular wrap-around would build up in the weights.
        fft.inverse_lanes(std::span(lane_re_.data(), values), std::span(lane_im_.data(), values), lane_time_,
                          RealFft::Half::First);
        fft.forward_lanes(lane_time_, std::span(lane_out_re_.data(), values), std::span(lane_out_im_.data(), values),
                          RealFft::Half::First);
        // The call stands left of the || so that it still runs once `bad` is set; the other way
        // round, later partitions would miss their update.
        bad = add_lanes_any(w_re, w_im, lanes, lane_out_re_.data(), lane_out_im_.data(), kStride) || bad;
    }
    return bad;
}

// ---- double-talk detector ----

void EchoFilter::DoubleTalkDetector::reset() { *this = DoubleTalkDetector{}; }

// Takes the block's energies of reference, capture and background echo estimate, and the product
// sum of estimate and capture. From these it sets the step size and the flags that gate the
// foreground update and suppression.
void EchoFilter::DoubleTalkDetector::judge(double r, double cap, double echo, double cross) {
    // The peak does not decay between resets. After a peak of 100, a block counts as active above
    // 0.01, that is within 40 dB of the loudest one.
    reference_peak_energy_ = std::max(reference_peak_energy_, r);
    reference_active_ = reference_peak_energy_ > 0.0 && r > 1e-4 * reference_peak_energy_;

    bool dt = false;
    if (cap <= 0.0) {
        double_talk_state_ = false;
        protection_active_ = false;
        step_ = 1.0;
    } else if (!reference_active_ || echo <= 0.0) {
        // Without a reference or an estimate the coherence has no meaning, so the averages stay as
        // they are and protection holds the suppression gain target at 1.
        double_talk_state_ = false;
        protection_active_ = true;
        step_ = 1.0;
    } else {
        // Squared normalised correlation, between 0 and 1 apart from rounding. Energies of 4 and 4
        // with a cross sum of 3 give 9 / 16 = 0.5625; an estimate in opposite phase counts as 0.
        const double c = cross > 0.0 ? cross * cross / (echo * cap) : 0.0;
        const double fast = coherence_fast_;
        double fast_next;
        if (coherence_fast_ <= 0.0) {
            fast_next = c;
        } else if (c > fast) {
            // Rises quickly and sinks slowly, so the value stays near the recent best coherence.
            // From 0.5 a block at 0.9 lifts it to 0.7; from 0.9 a block at 0.5 lowers it to 0.896.
            fast_next = 0.5 * c + 0.5 * fast;
        } else {
            fast_next = 0.01 * c + 0.99 * fast;
        }
        const double slow_next = 0.2 * c + 0.8 * coherence_slow_;
        // Not called while double talk holds, since the drop would otherwise widen the very
        // threshold it is measured against.
        const auto update_dev = [&] { coherence_dev_ = 0.05 * std::fabs(c - fast_next) + 0.95 * coherence_dev_; };
        if (!converged_) {
            coherence_fast_ = fast_next;
            update_dev();
            coherence_slow_ = slow_next;
            warmup_blocks_ += 1;
            // Warm-up ends at the first block with strong coherence, or after 32 judged blocks at
            // the latest. Until then the step stays at 1 and the foreground is not updated.
            converged_ = c >= 0.81 || warmup_blocks_ >= 32;
            step_ = 1.0;
            protection_active_ = slow_next < 0.2;
        } else {
            coherence_fast_ = fast_next;
            // The floor keeps a very steady coherence from making the threshold vanish: with the
            // fast average at 0.90 and a deviation of 0.01, c has to fall below 0.87 to count as
            // double talk.
            const double dev = std::max(coherence_dev_, 0.01);
            if (double_talk_state_) {
                // The fast average sinks toward c by 1% of the gap per block while the deviation
                // is frozen, so a lasting change of level ends the state too. A gap of 0.4 at a
                // deviation of 0.01 takes about 138 blocks.
                if ((fast_next - c) / dev < 10.0) {
                    double_talk_state_ = false;
                    update_dev();
                } else {
                    dt = true;
                }
            } else if (c < fast - 3.0 * dev) {
                double_talk_state_ = true;
                dt = true;
            } else {
                update_dev();
            }
            coherence_slow_ = slow_next;
            // Double talk nearly freezes adaptation. Otherwise the step follows the slow
            // coherence: 0.3 gives 0.6, and 0.5 or more gives 1.
            step_ = dt ? 0.01 : std::clamp(2.0 * slow_next, 0.01, 1.0);
            protection_active_ = slow_next < 0.2 || dt;
        }
    }
    // The reported flag is wider than double_talk_state_: low slow coherence with an active
    // reference sets it as well.
    double_talk_ = dt ? reference_active_ : (reference_active_ && protection_active_);
}

// ---- divergence guard ----

void EchoFilter::DivergenceGuard::reset() {
    // reset_count_ is left out, so the reported count carries on across resets.
    energy_e1_ = energy_e2_ = 0.0;
    diverged_blocks_ = 0;
    quiet_blocks_ = 0;
    capture_energy_smoothed_ = output_energy_smoothed_ = 0.0;
}

void EchoFilter::DivergenceGuard::background_reset() {
    // The cleared background starts level with the foreground, so its old error energy cannot
    // trigger a copy back at once.
    energy_e1_ = energy_e2_;
    diverged_blocks_ = 0;
    reset_count_ += 1;
}

void EchoFilter::DivergenceGuard::foreground_reset() {
    diverged_blocks_ = 0;
    energy_e1_ = energy_e2_ = 0.0;
    reset_count_ += 1;
}

// Decides from the smoothed error energies of both filters whether the foreground should follow
// the background, the background should be restored from the foreground, or neither. The caller
// has to carry out the returned update, since the counters here already assume it.
EchoFilter::ForegroundUpdate EchoFilter::DivergenceGuard::compare(const Block& e1, const Block& e2, bool disturbed) {
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t n = 0; n < kBlock; ++n) {
        s1 += double(e1[n]) * e1[n];
        s2 += double(e2[n]) * e2[n];
    }
    energy_e1_ = 0.1 * s1 + 0.9 * energy_e1_;
    energy_e2_ = 0.1 * s2 + 0.9 * energy_e2_;
    quiet_blocks_ = disturbed ? 0 : quiet_blocks_ + 1;
    // Eight blocks in a row with over four times the foreground's error energy count as
    // divergence; one block below that starts the count again.
    diverged_blocks_ = energy_e1_ > 4.0 * energy_e2_ ? diverged_blocks_ + 1 : 0;
    if (diverged_blocks_ > 7) {
        energy_e1_ = energy_e2_;
        diverged_blocks_ = 0;
        return {ForegroundUpdate::Kind::CopyBack};
    }
    if (energy_e2_ > 0.0 && quiet_blocks_ >= 8) {
        // The share of error energy the background saves. With energies 6 and 10 it is 0.4 and the
        // mix 0.6; from 0.5 upwards the mix stays at 0.75, and below 0.1 nothing moves.
        const double a = 1.0 - energy_e1_ / energy_e2_;
        if (a >= 0.1) return {ForegroundUpdate::Kind::MoveToward, 0.75 * std::min(2.0 * a, 1.0)};
    }
    return {};
}

bool EchoFilter::DivergenceGuard::output_too_loud(double capture_energy, double output_energy) {
    capture_energy_smoothed_ = 0.02 * capture_energy + 0.98 * capture_energy_smoothed_;
    output_energy_smoothed_ = 0.02 * output_energy + 0.98 * output_energy_smoothed_;
    // Written as a negated condition, so a NaN average also answers false.
    if (!(capture_energy_smoothed_ > 0.0 && output_energy_smoothed_ > 1.05 * capture_energy_smoothed_)) return false;
    energy_e2_ = capture_energy_smoothed_;
    diverged_blocks_ = 0;
    reset_count_ += 1;
    // Levelling the averages lets the correction take effect; otherwise the slow average would
    // fire again on the following blocks.
    output_energy_smoothed_ = capture_energy_smoothed_;
    return true;
}

// ---- residual suppression ----

void EchoFilter::ResidualSuppressor::reset_gains() {
    echo_psd_.fill(0.0);
    error_psd_.fill(0.0);
    gain_.fill(1.0);
    gain_smoothed_.fill(1.0);
}

void EchoFilter::ResidualSuppressor::reset() {
    error_window_.fill(0.0f);
    reset_gains();
}

// Runs for each block even when suppression is skipped, so that apply() finds the true previous
// error block in the first half.
void EchoFilter::ResidualSuppressor::push_error(const Block& e2) {
    std::copy(error_window_.begin() + kBlock, error_window_.end(), error_window_.begin());
    std::copy(e2.begin(), e2.end(), error_window_.begin() + kBlock);
}

void EchoFilter::ResidualSuppressor::apply(double weight, bool protection_active, const Bins& y2_re, const Bins& y2_im,
                                           BlockSpectra& block, RealFft& fft, Block& result) {
    // Reuses the spectra that held the background error, so this must come after the background
    // adaptation.
    auto& error_re = block.error_re;
    auto& error_im = block.error_im;
    fft.forward(error_window_, std::span(error_re.data(), kBins), std::span(error_im.data(), kBins));
    suppression_gains_any(echo_psd_.data(), error_psd_.data(), gain_.data(), y2_re.data(), y2_im.data(),
                          error_re.data(), error_im.data(), weight, protection_active);
    smooth_gains_any(gain_.data(), gain_smoothed_.data());
    for (std::size_t k = 0; k < kBins; ++k) {
        error_re[k] *= gain_smoothed_[k];
        error_im[k] *= gain_smoothed_[k];
    }
    fft.inverse(std::span(error_re.data(), kBins), std::span(error_im.data(), kBins), block.time,
                RealFft::Half::Second);
    // The first half belongs to the previous block; the second half is the new output.
    std::copy(block.time.begin() + kBlock, block.time.end(), result.begin());
}

// ---- ERLE ----

void EchoFilter::ErleMeter::reset() { in_ = out_ = 0.0; }

void EchoFilter::ErleMeter::add(const Block& capture, const Block& output) {
    for (std::size_t n = 0; n < kBlock; ++n) {
        in_ = 0.999 * in_ + 0.001 * double(capture[n]) * capture[n];
        out_ = 0.999 * out_ + 0.001 * double(output[n]) * output[n];
    }
}

float EchoFilter::ErleMeter::erle_db() const {
    // Input energy 0.01 and output 0.0001 give 20 dB. Near-silent input gives 0, and the floor
    // under out_ avoids a division by zero.
    return in_ > 1e-10 ? static_cast<float>(10.0 * std::log10(in_ / std::max(out_, 1e-10))) : 0.0f;
}

float EchoFilter::ErleMeter::residual_ratio() const {
    if (std::isfinite(in_) && std::isfinite(out_) && in_ > 1e-10) {
        return static_cast<float>(std::clamp(out_ / in_, 0.0, 1.0));
    }
    // Zero also stands for "nothing measured", so it should be read together with
    // reference_active.
    return 0.0f;
}

// ---- the filter ----

EchoFilter::EchoFilter(const EchoFilterConfig& config)
    : config_(config), reference_(partitions_for(config)), weights_(reference_.partitions() * kStride) {
    // Sets the starting values that are not zero, such as the slot position and the unit gains.
    // weights_ takes its size from reference_, so reference_ has to be declared before it.
    reset();
}

void EchoFilter::reset() {
    reference_.reset();
    weights_.clear();
    guard_.reset();
    detector_.reset();
    adaptation_.reset();
    suppressor_.reset();
    erle_.reset();
}

void EchoFilter::background_reset() {
    weights_.clear_background();
    guard_.background_reset();
}

// Appends output in whole blocks, so up to kBlock - 1 samples wait for the next call. With 200
// pending, 100 new pairs complete a block with 56 and leave 44. Samples beyond the shorter span
// are ignored.
void EchoFilter::process(std::span<const float> capture, std::span<const float> reference, std::vector<float>& output) {
    const std::size_t pairs = std::min(capture.size(), reference.size());
    for (std::size_t i = 0; i < pairs;) {
        // As many pairs as fit in the pending block.
        const std::size_t n = std::min(kBlock - pending_, pairs - i);
        for (std::size_t j = 0; j < n; ++j) {
            pending_capture_[pending_ + j] = finite_or_zero(capture[i + j]);
            pending_reference_[pending_ + j] = finite_or_zero(reference[i + j]);
        }
        pending_ += n;
        i += n;
        if (pending_ == kBlock) {
            std::array<float, kBlock> out{};
            run_block(true, out);
            output.insert(output.end(), out.begin(), out.end());
            pending_ = 0;
        }
    }
}

// Pads the partial block with zeros and runs it without adaptation, as the padding is no real
// signal to learn from. The padding is cut off again, so the output is as long as the pairs taken
// in.
void EchoFilter::flush(std::vector<float>& output) {
    if (pending_ == 0) return;
    const std::size_t count = pending_;
    std::fill(pending_capture_.begin() + count, pending_capture_.end(), 0.0f);
    std::fill(pending_reference_.begin() + count, pending_reference_.end(), 0.0f);
    std::array<float, kBlock> out{};
    run_block(false, out);
    output.insert(output.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count));
    pending_ = 0;
}

// Multiplies and sums in the frequency domain, then keeps the second half of the inverse
// transform, where the circular product equals the linear convolution. block_.time is overwritten;
// the echo spectrum stays in y_re and y_im for later stages.
void EchoFilter::echo_estimate(const std::vector<double>& w_re, const std::vector<double>& w_im, Bins& y_re, Bins& y_im,
                               Block& y) {
    sum_products_any(w_re.data(), w_im.data(), reference_.re(), reference_.im(), reference_.offsets(),
                     reference_.partitions(), kStride, y_re.data(), y_im.data());
    fft_.inverse(std::span(y_re.data(), kBins), std::span(y_im.data(), kBins), block_.time, RealFft::Half::Second);
    std::copy(block_.time.begin() + kBlock, block_.time.end(), y.begin());
}

// Background adaptation: E1 := FFT(256 zeros, e1), then the step and gradients on it.
void EchoFilter::adapt_background(const Block& e1) {
    // The first half still holds older samples; Half::Second makes the transform take it as zeros.
    std::copy(e1.begin(), e1.end(), block_.time.begin() + kBlock);
    fft_.forward(block_.time, std::span(block_.error_re.data(), kBins), std::span(block_.error_im.data(), kBins),
                 RealFft::Half::Second);
    if (adaptation_.adapt(block_.error_re, block_.error_im, detector_.step(), reference_, weights_, fft_)) {
        background_reset();
    }
}

// With adapt false the block is still filtered and measured, but neither weight set learns from
// it.
void EchoFilter::run_block(bool adapt, std::span<float, kBlock> out) {
    const auto& d = pending_capture_;
    const auto& x = pending_reference_;

    // 1. reference spectra
    reference_.push(x, fft_);

    // 2. background echo
    Block y1{}, e1{};
    echo_estimate(weights_.w1_re, weights_.w1_im, block_.y1_re, block_.y1_im, y1);
    bool background_was_reset = false;
    for (std::size_t n = 0; n < kBlock; ++n) e1[n] = d[n] - y1[n];
    // Large weights can overflow the float samples. Once the weights are cleared the estimate is
    // zero, so the error is the capture itself, and the detector gets finite sums.
    if (!std::all_of(e1.begin(), e1.end(), [](float v) { return std::isfinite(v); })) {
        background_reset();
        y1.fill(0.0f);
        e1 = d;
        background_was_reset = true;
    }

    // 3. foreground echo
    Block y2{}, e2{};
    echo_estimate(weights_.w2_re, weights_.w2_im, block_.y2_re, block_.y2_im, y2);
    bool foreground_was_reset = false;
    for (std::size_t n = 0; n < kBlock; ++n) e2[n] = d[n] - y2[n];
    if (!std::all_of(e2.begin(), e2.end(), [](float v) { return std::isfinite(v); })) {
        // Clears both weight sets, and the flag below then skips the foreground update, adaptation
        // and suppression for this block.
        weights_.clear();
        suppressor_.reset_gains();
        guard_.foreground_reset();
        // The block goes out unprocessed rather than as silence.
        e2 = d;
        foreground_was_reset = true;
    }

    // 4. reference activity and energies, 5. double-talk detector
    double r = 0.0, cap = 0.0, echo = 0.0, cross = 0.0;
    for (std::size_t n = 0; n < kBlock; ++n) {
        r += double(x[n]) * x[n];
        cap += double(d[n]) * d[n];
        echo += double(y1[n]) * y1[n];
        cross += double(y1[n]) * d[n];
    }
    detector_.judge(r, cap, echo, cross);

    // 6. foreground update
    bool copied_back = false;
    // The guard's error averages and counters advance only under these conditions, so silence and
    // warm-up do not enter the comparison.
    if (adapt && !foreground_was_reset && detector_.reference_active() && detector_.converged()) {
        const ForegroundUpdate update =
            guard_.compare(e1, e2, detector_.protection_active() || detector_.double_talk_state());
        if (update.kind == ForegroundUpdate::Kind::CopyBack) {
            weights_.copy_foreground_to_background();
            copied_back = true;
        } else if (update.kind == ForegroundUpdate::Kind::MoveToward) {
            weights_.move_foreground_toward_background(update.mix);
        }
    }

    // 7. background adaptation
    if (adapt && !background_was_reset && !foreground_was_reset && !copied_back) adapt_background(e1);

    // 8. output
    suppressor_.push_error(e2);
    Block result{};
    if (config_.residual_suppression && reference_.ever_nonzero() && !foreground_was_reset) {
        suppressor_.apply(config_.suppression_weight, detector_.protection_active(), block_.y2_re, block_.y2_im, block_,
                          fft_, result);
    } else {
        result = e2;
    }

    // 9. output guard
    double out_energy = 0.0;
    for (float v : result) out_energy += double(v) * v;
    // Comes after suppression so that it judges what would really go out. On a hit the plain
    // capture replaces the block, and the ERLE figures below count that.
    if (guard_.output_too_loud(cap, out_energy)) {
        weights_.halve_foreground();
        suppressor_.reset_gains();
        result = d;
    }

    // 10. ERLE figures
    erle_.add(d, result);
    std::copy(result.begin(), result.end(), out.begin());
}

EchoFilterMetrics EchoFilter::metrics() const {
    EchoFilterMetrics m;
    m.reset_count = guard_.reset_count();
    m.erle_db = erle_.erle_db();
    const double coherence = detector_.coherence();
    m.coherence = std::isfinite(coherence) ? static_cast<float>(std::clamp(coherence, 0.0, 1.0)) : 0.0f;
    m.residual_ratio = erle_.residual_ratio();
    m.double_talk = detector_.double_talk();
    m.protection_active = detector_.protection_active();
    m.reference_active = detector_.reference_active();
    return m;
}

}  // namespace norvalis::audio::aec
