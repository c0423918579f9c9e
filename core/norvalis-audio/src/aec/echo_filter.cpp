/*
 * Removes the echo of the reference from the capture with a partitioned frequency-domain adaptive
 * filter. Samples are gathered into fixed blocks, and run_block() handles a block in numbered
 * steps that build on each other. Two weight sets see the same reference spectra: the background
 * set adapts, while the foreground set produces the output and takes over background weights when
 * those have proved better. A coherence-based detector sets the adaptation step and holds back the
 * exchange and the suppression during double talk. Non-finite results and output louder than the
 * capture lead to partial resets, during which the capture passes through.
 */
#include "aec/echo_filter.hpp"

#include <algorithm>
#include <cmath>

namespace norvalis::audio::aec {
namespace {

// A single NaN or infinity would otherwise stay in the recursive averages and the weights.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

inline Complex cmul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline double norm2(Complex a) { return a.real() * a.real() + a.imag() * a.imag(); }

}  // namespace

EchoFilter::EchoFilter(const EchoFilterConfig& config) : config_(config) {
    // The 64-bit product cannot overflow for 32-bit settings, and the minimum of one tap
    // guarantees at least one partition. Taps are rounded up to whole blocks, so kBlock + 1 taps
    // take two partitions.
    const std::uint64_t taps =
        std::max<std::uint64_t>(1, std::uint64_t{config.filter_ms} * config.sample_rate / 1000);
    partitions_ = static_cast<std::size_t>((taps + kBlock - 1) / kBlock);
    reference_spectra_.assign(partitions_ * kBins, Complex{});
    background_.assign(partitions_ * kBins, Complex{});
    foreground_.assign(partitions_ * kBins, Complex{});
    spectrum_.resize(kBins);
    accum_.resize(kBins);
    time_.resize(kWindow);
    reset();
}

void EchoFilter::suppression_reset() {
    echo_psd_.fill(0.0);
    error_psd_.fill(0.0);
    gain_.fill(1.0);
    gain_smoothed_.fill(1.0);
}

// Returns the filter to its untrained state. Samples waiting in the pending block and reset_count_
// are kept.
void EchoFilter::reset() {
    std::fill(background_.begin(), background_.end(), Complex{});
    std::fill(foreground_.begin(), foreground_.end(), Complex{});
    std::fill(reference_spectra_.begin(), reference_spectra_.end(), Complex{});
    reference_window_.fill(0.0f);
    energy_e1_ = energy_e2_ = 0.0;
    diverged_blocks_ = 0;
    quiet_blocks_ = 0;
    coherence_fast_ = coherence_dev_ = coherence_slow_ = 0.0;
    converged_ = false;
    warmup_blocks_ = 0;
    double_talk_state_ = false;
    protection_active_ = false;
    double_talk_ = false;
    reference_peak_energy_ = 0.0;
    reference_active_ = false;
    bin_power_smoothed_.fill(0.0);
    error_window_.fill(0.0f);
    suppression_reset();
    capture_energy_smoothed_ = output_energy_smoothed_ = 0.0;
    erle_in_ = erle_out_ = 0.0;
    step_ = 1.0;
    // run_block() advances the slot before writing, so the first block lands in slot 0.
    slot_ = partitions_ - 1;
    step_per_bin_.fill(1.0);
}

void EchoFilter::background_reset() {
    std::fill(background_.begin(), background_.end(), Complex{});
    // Starting level with the foreground keeps the old error average from counting as divergence
    // of the cleared weights.
    energy_e1_ = energy_e2_;
    diverged_blocks_ = 0;
    reset_count_ += 1;
}

// Appends whole blocks to output, so a call may add nothing, or more samples than it was given.
// Samples of the longer span beyond the shorter one are ignored.
void EchoFilter::process(std::span<const float> capture, std::span<const float> reference,
                         std::vector<float>& output) {
    const std::size_t pairs = std::min(capture.size(), reference.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        pending_capture_[pending_] = finite_or_zero(capture[i]);
        pending_reference_[pending_] = finite_or_zero(reference[i]);
        if (++pending_ == kBlock) {
            std::array<float, kBlock> out{};
            run_block(true, out);
            output.insert(output.end(), out.begin(), out.end());
            pending_ = 0;
        }
    }
}

void EchoFilter::flush(std::vector<float>& output) {
    if (pending_ == 0) return;
    const std::size_t count = pending_;
    std::fill(pending_capture_.begin() + count, pending_capture_.end(), 0.0f);
    std::fill(pending_reference_.begin() + count, pending_reference_.end(), 0.0f);
    std::array<float, kBlock> out{};
    // The zero padding is not real signal, so the weights must not adapt to it. Only the part of
    // the result that stems from real samples is appended.
    run_block(false, out);
    output.insert(output.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count));
    pending_ = 0;
}

// y := second half of the inverse transform of sum_i W_i X_i.
void EchoFilter::echo_estimate(const std::vector<Complex>& weights, std::array<float, kBlock>& y) {
    std::fill(accum_.begin(), accum_.end(), Complex{});
    for (std::size_t i = 0; i < partitions_; ++i) {
        const Complex* w = &weights[i * kBins];
        const Complex* x = &x_spec(i, 0);
        for (std::size_t k = 0; k < kBins; ++k) accum_[k] += cmul(w[k], x[k]);
    }
    fft_.inverse(accum_, time_);
    // Multiplying spectra convolves circularly: the first half of the window holds wrapped
    // samples, and the second half is the valid linear result.
    std::copy(time_.begin() + kBlock, time_.end(), y.begin());
}

void EchoFilter::run_block(bool adapt, std::span<float, kBlock> out) {
    const auto& d = pending_capture_;
    const auto& x = pending_reference_;

    // 1. reference spectra
    std::copy(reference_window_.begin() + kBlock, reference_window_.end(), reference_window_.begin());
    std::copy(x.begin(), x.end(), reference_window_.begin() + kBlock);
    // Stays set once a non-zero reference sample has been seen; until then the suppression in step
    // 8 is bypassed.
    for (float v : x) reference_nonzero_ = reference_nonzero_ || v != 0.0f;
    slot_ = (slot_ + 1) % partitions_;
    fft_.forward(reference_window_, spectrum_);
    std::copy(spectrum_.begin(), spectrum_.end(), &x_spec(0, 0));

    // 2. background echo
    std::array<float, kBlock> y1{}, e1{};
    echo_estimate(background_, y1);
    bool background_was_reset = false;
    for (std::size_t n = 0; n < kBlock; ++n) e1[n] = d[n] - y1[n];
    if (!std::all_of(e1.begin(), e1.end(), [](float v) { return std::isfinite(v); })) {
        background_reset();
        // The zero estimate also gives zero echo energy in step 4, which sends the detector into
        // its branch for a missing echo.
        y1.fill(0.0f);
        e1 = d;
        background_was_reset = true;
    }

    // 3. foreground echo
    std::array<float, kBlock> y2{}, e2{};
    echo_estimate(foreground_, y2);
    // echo_estimate() leaves the summed spectrum in accum_. It is saved here for the suppressor
    // because the adaptation in step 7 overwrites accum_.
    std::copy(accum_.begin(), accum_.end(), echo_spectrum_.begin());
    bool foreground_was_reset = false;
    for (std::size_t n = 0; n < kBlock; ++n) e2[n] = d[n] - y2[n];
    if (!std::all_of(e2.begin(), e2.end(), [](float v) { return std::isfinite(v); })) {
        // The background is cleared as well, so neither set can pass bad weights to the other.
        std::fill(background_.begin(), background_.end(), Complex{});
        std::fill(foreground_.begin(), foreground_.end(), Complex{});
        suppression_reset();
        diverged_blocks_ = 0;
        energy_e1_ = energy_e2_ = 0.0;
        reset_count_ += 1;
        // The block goes out unprocessed rather than as silence.
        e2 = d;
        foreground_was_reset = true;
    }

    // 4. reference activity and energies
    double r = 0.0, cap = 0.0, echo = 0.0, cross = 0.0;
    for (std::size_t n = 0; n < kBlock; ++n) {
        r += double(x[n]) * x[n];
        cap += double(d[n]) * d[n];
        echo += double(y1[n]) * y1[n];
        cross += double(y1[n]) * d[n];
    }
    reference_peak_energy_ = std::max(reference_peak_energy_, r);
    // Active means within 40 dB of the loudest reference block since the last reset.
    reference_active_ = reference_peak_energy_ > 0.0 && r > 1e-4 * reference_peak_energy_;

    // 5. double-talk detector
    bool dt = false;
    if (cap <= 0.0) {
        double_talk_state_ = false;
        protection_active_ = false;
        step_ = 1.0;
    } else if (!reference_active_ || echo <= 0.0) {
        double_talk_state_ = false;
        protection_active_ = true;
        step_ = 1.0;
    } else {
        // Squared normalised correlation of echo estimate and capture, between 0 and 1: near 1
        // when the capture is almost pure echo, lower when other sound is mixed in. A negative
        // correlation counts as no match.
        const double c = cross > 0.0 ? cross * cross / (echo * cap) : 0.0;
        const double fast = coherence_fast_;
        double fast_next;
        if (coherence_fast_ <= 0.0) {
            fast_next = c;
        } else if (c > fast) {
            // Rises quickly and falls slowly, so it follows the recent best coherence. From 0.8, a
            // block at 1.0 gives 0.9, while a block at 0.6 gives 0.798.
            fast_next = 0.5 * c + 0.5 * fast;
        } else {
            fast_next = 0.01 * c + 0.99 * fast;
        }
        const double slow_next = 0.2 * c + 0.8 * coherence_slow_;
        const auto update_dev = [&] { coherence_dev_ = 0.05 * std::fabs(c - fast_next) + 0.95 * coherence_dev_; };
        if (!converged_) {
            coherence_fast_ = fast_next;
            update_dev();
            coherence_slow_ = slow_next;
            warmup_blocks_ += 1;
            // Warm-up ends with one block of high coherence or after 32 blocks; double talk is not
            // detected before that, since an untrained filter has low coherence anyway.
            converged_ = c >= 0.81 || warmup_blocks_ >= 32;
            step_ = 1.0;
            protection_active_ = slow_next < 0.2;
        } else {
            coherence_fast_ = fast_next;
            // The floor of 0.01 means that a drop of less than 0.03 below the fast average never
            // starts double talk.
            const double dev = std::max(coherence_dev_, 0.01);
            if (double_talk_state_) {
                if ((fast_next - c) / dev < 10.0) {
                    double_talk_state_ = false;
                    update_dev();
                } else {
                    dt = true;
                }
            } else if (c < fast - 3.0 * dev) {
                // The deviation is not updated here or while double talk lasts, so the disturbance
                // does not widen the threshold that detects it.
                double_talk_state_ = true;
                dt = true;
            } else {
                update_dev();
            }
            coherence_slow_ = slow_next;
            // The step follows the slow coherence: 0.3 gives 0.6, and 0.5 or more gives the full
            // step. Double talk nearly freezes adaptation at 0.01.
            step_ = dt ? 0.01 : std::clamp(2.0 * slow_next, 0.01, 1.0);
            protection_active_ = slow_next < 0.2 || dt;
        }
    }
    // The reported flag also covers blocks where low coherence alone has switched protection on.
    double_talk_ = dt ? reference_active_ : (reference_active_ && protection_active_);

    // 6. foreground update
    bool copied_back = false;
    if (adapt && !foreground_was_reset && reference_active_ && converged_) {
        double s1 = 0.0, s2 = 0.0;
        for (std::size_t n = 0; n < kBlock; ++n) {
            s1 += double(e1[n]) * e1[n];
            s2 += double(e2[n]) * e2[n];
        }
        energy_e1_ = 0.1 * s1 + 0.9 * energy_e1_;
        energy_e2_ = 0.1 * s2 + 0.9 * energy_e2_;
        // Weights move to the foreground only after eight blocks in a row without protection or
        // double talk.
        quiet_blocks_ = (protection_active_ || double_talk_state_) ? 0 : quiet_blocks_ + 1;
        diverged_blocks_ = energy_e1_ > 4.0 * energy_e2_ ? diverged_blocks_ + 1 : 0;
        // When the background's smoothed error energy has been over four times the foreground's
        // for eight blocks in a row, it restarts from the foreground weights.
        if (diverged_blocks_ > 7) {
            background_ = foreground_;
            energy_e1_ = energy_e2_;
            diverged_blocks_ = 0;
            copied_back = true;
        } else if (energy_e2_ > 0.0 && quiet_blocks_ >= 8) {
            const double a = 1.0 - energy_e1_ / energy_e2_;
            if (a >= 0.1) {
                // The share grows with the improvement. Error energies of 0.8 against 1.0 give a =
                // 0.2 and a mix of 0.3; from a = 0.5 on it stays at 0.75, so a good background
                // takes over within a few blocks without an abrupt switch.
                const double mix = 0.75 * std::min(2.0 * a, 1.0);
                for (std::size_t j = 0; j < foreground_.size(); ++j) {
                    foreground_[j] += (background_[j] - foreground_[j]) * mix;
                }
            }
        }
    }

    // 7. background adaptation
    if (adapt && !background_was_reset && !foreground_was_reset && !copied_back) {
        window_scratch_.fill(0.0f);
        // The error goes in the second half behind zeros, matching the half that echo_estimate()
        // keeps.
        std::copy(e1.begin(), e1.end(), window_scratch_.begin() + kBlock);
        std::vector<Complex>& error_spectrum = spectrum_;
        fft_.forward(window_scratch_, error_spectrum);
        bin_power_.fill(0.0);
        for (std::size_t i = 0; i < partitions_; ++i) {
            const Complex* xi = &x_spec(i, 0);
            for (std::size_t k = 0; k < kBins; ++k) bin_power_[k] += norm2(xi[k]);
        }
        for (std::size_t k = 0; k < kBins; ++k) {
            const double p = bin_power_[k];
            double g = 1.0;
            if (bin_power_smoothed_[k] > 0.0) {
                const double s = std::min(p / bin_power_smoothed_[k], 1.0);
                // Slows bins whose reference power has dropped below its average: half the usual
                // power gives a factor of 0.25, with 0.02 as the floor. The average is updated
                // afterwards, so p is compared with earlier blocks.
                g = std::max(s * s, 0.02);
            }
            step_per_bin_[k] = g * step_;
            bin_power_smoothed_[k] = 0.98 * bin_power_smoothed_[k] + 0.02 * p;
            // Dividing by the power makes the step independent of reference level, and the added
            // constant keeps it finite when the bin is silent.
            mu_[k] = step_per_bin_[k] / (p + 0.001);
        }
        // A non-finite weight turns the running sum non-finite.
        double check = 0.0;
        for (std::size_t i = 0; i < partitions_; ++i) {
            const Complex* xs = &x_spec(i, 0);
            for (std::size_t k = 0; k < kBins; ++k) {
                const Complex xi = xs[k];
                accum_[k] = cmul(Complex{xi.real(), -xi.imag()}, error_spectrum[k]) * mu_[k];
            }
            fft_.inverse(accum_, time_);
            // Clearing the second half limits the update to the kBlock taps of this partition.
            // Without it, circular wrap-around would leak into the weights.
            std::fill(time_.begin() + kBlock, time_.end(), 0.0f);
            fft_.forward(time_, accum_);
            Complex* w = &background_[i * kBins];
            for (std::size_t k = 0; k < kBins; ++k) {
                w[k] += accum_[k];
                check += w[k].real() + w[k].imag();
            }
        }
        if (!std::isfinite(check)) background_reset();
    }

    // 8. output
    std::copy(error_window_.begin() + kBlock, error_window_.end(), error_window_.begin());
    std::copy(e2.begin(), e2.end(), error_window_.begin() + kBlock);
    std::array<float, kBlock> result{};
    if (config_.residual_suppression && reference_nonzero_ && !foreground_was_reset) {
        fft_.forward(error_window_, spectrum_);
        for (std::size_t k = 0; k < kBins; ++k) {
            echo_psd_[k] = 0.7 * echo_psd_[k] + 0.3 * norm2(echo_spectrum_[k]);
            error_psd_[k] = 0.7 * error_psd_[k] + 0.3 * norm2(spectrum_[k]);
            const double t = config_.suppression_weight * echo_psd_[k] + error_psd_[k];
            double f = 1.0;
            if (t > 0.0) {
                // Gain from the share of the error that is not attributed to echo: an error power
                // of 1 against weighted echo of 3 gives 0.25. It never goes below 0.1, and
                // protection holds the target at 1 to spare near-end speech.
                const double q = std::max(0.1, error_psd_[k] / t);
                f = (protection_active_ || q > 1.0) ? 1.0 : q;
            }
            // Opens faster than it closes: towards a target of 1 a gain of 0.1 jumps to 0.82,
            // while from 1 towards 0.1 it goes to 0.55.
            const double a = f > gain_[k] ? 0.2 : 0.5;
            gain_[k] = gain_[k] * a + (1.0 - a) * f;
        }
        // Needs its own loop, because each average reads gains up to four bins ahead that must
        // already be updated. Bins near the ends average fewer neighbours; bin 0 uses five.
        for (std::size_t k = 0; k < kBins; ++k) {
            const std::size_t lo = k >= 4 ? k - 4 : 0;
            const std::size_t hi = std::min<std::size_t>(k, 252) + 4;
            double sum = 0.0;
            for (std::size_t j = lo; j <= hi; ++j) sum += gain_[j];
            gain_smoothed_[k] = sum / static_cast<double>(hi - lo + 1);
            spectrum_[k] *= gain_smoothed_[k];
        }
        fft_.inverse(spectrum_, time_);
        std::copy(time_.begin() + kBlock, time_.end(), result.begin());
    } else {
        result = e2;
    }

    // 9. output guard
    double out_energy = 0.0;
    for (float v : result) out_energy += double(v) * v;
    capture_energy_smoothed_ = 0.02 * cap + 0.98 * capture_energy_smoothed_;
    output_energy_smoothed_ = 0.02 * out_energy + 0.98 * output_energy_smoothed_;
    // Cancelling should not add energy. When the smoothed output exceeds the capture by over 5
    // percent, the foreground weights are halved and the capture goes out instead.
    if (capture_energy_smoothed_ > 0.0 && output_energy_smoothed_ > 1.05 * capture_energy_smoothed_) {
        for (auto& w : foreground_) w *= 0.5;
        suppression_reset();
        energy_e2_ = capture_energy_smoothed_;
        diverged_blocks_ = 0;
        reset_count_ += 1;
        result = d;
        // Levels the two averages, so the guard does not fire again in the next block merely
        // because of past output.
        output_energy_smoothed_ = capture_energy_smoothed_;
    }

    // 10. ERLE figures
    for (std::size_t n = 0; n < kBlock; ++n) {
        erle_in_ = 0.999 * erle_in_ + 0.001 * double(d[n]) * d[n];
        erle_out_ = 0.999 * erle_out_ + 0.001 * double(result[n]) * result[n];
    }
    std::copy(result.begin(), result.end(), out.begin());
}

EchoFilterMetrics EchoFilter::metrics() const {
    EchoFilterMetrics m;
    m.reset_count = reset_count_;
    // Capture energy 0.01 against output energy 0.0001 reads as 20 dB. Near-silent capture reports
    // 0 dB, and the floor on the output bounds the ratio.
    m.erle_db = erle_in_ > 1e-10 ? static_cast<float>(10.0 * std::log10(erle_in_ / std::max(erle_out_, 1e-10))) : 0.0f;
    m.coherence = std::isfinite(coherence_slow_) ? static_cast<float>(std::clamp(coherence_slow_, 0.0, 1.0)) : 0.0f;
    if (std::isfinite(erle_in_) && std::isfinite(erle_out_) && erle_in_ > 1e-10) {
        m.residual_ratio = static_cast<float>(std::clamp(erle_out_ / erle_in_, 0.0, 1.0));
    }
    m.double_talk = double_talk_;
    m.protection_active = protection_active_;
    m.reference_active = reference_active_;
    return m;
}

}  // namespace norvalis::audio::aec
