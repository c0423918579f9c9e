/*
 * Transforms n real samples through a complex FFT of half that length, and holds the out-of-line
 * parts of the reference ring. The RealFft constructor computes the bit-reversal and twiddle
 * tables once; forward and inverse then load the work buffers in bit-reversed order, call
 * transform, and convert between the packed half-length form and the real signal's n / 2 + 1 bins.
 * Both directions overwrite the same work buffers, so one RealFft object cannot serve two threads
 * at once.
 */
#include "aec/fft.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace norvalis::audio::aec {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kHalfPi = 0.5 * kPi;

// Removes the nearest whole number of turns: 1.5 pi is 0.75 turns, which rounds to 1 and leaves
// -0.5 pi.
double reduce(double theta) {
    return theta - kTwoPi * std::round(theta / kTwoPi);  // round: half away from zero
}

}  // namespace

double series_sin(double theta) {
    double x = reduce(theta);
    // Folding about pi / 2 keeps the sine, as sin(pi - x) = sin(x), so 0.75 pi becomes 0.25 pi.
    // With the argument at most pi / 2, the first omitted term is far below double rounding.
    if (x > kHalfPi) x = kPi - x;
    if (x < -kHalfPi) x = -kPi - x;
    double term = x;
    double sum = x;
    for (int k = 1; k <= 11; ++k) {  // through x^23
        // Each term comes from the one before, without powers or factorials: k = 1 turns x into
        // -x^3 / 6.
        term *= -x * x / static_cast<double>((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

double series_cos(double theta) {
    double a = std::fabs(reduce(theta));
    double sign = 1.0;
    // Unlike the sine, the cosine changes sign in this fold: cos(0.75 pi) = -cos(0.25 pi).
    if (a > kHalfPi) {
        a = kPi - a;
        sign = -1.0;
    }
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 11; ++k) {  // through a^22
        term *= -a * a / static_cast<double>((2 * k - 1) * (2 * k));
        sum += term;
    }
    return sign * sum;
}

RealFft::RealFft(std::size_t n) : n_(n), m_(n / 2) {
    // A power of two shares no set bit with its predecessor: 512 & 511 is 0, while 6 & 5 is 4.
    if (n < 2 || (n & (n - 1)) != 0) {
        throw std::logic_error("real FFT size must be a power of two of at least 2, got " + std::to_string(n));
    }
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < m_) ++bits;
    bit_reverse_.resize(m_);
    for (std::size_t i = 0; i < m_; ++i) {
        std::size_t r = 0;
        // Bit b moves to bits - 1 - b. With m_ = 256 there are 8 bits, so index 1 maps to 128 and
        // 3 to 192; with m_ = 1 the loop does not run.
        for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
        bit_reverse_[i] = static_cast<std::uint32_t>(r);
    }
    std::vector<Complex> complex_twiddles(m_ / 2);
    for (std::size_t k = 0; k < m_ / 2; ++k) {
        const double th = -kTwoPi * static_cast<double>(k) / static_cast<double>(m_);
        complex_twiddles[k] = {series_cos(th), series_sin(th)};
    }
    // One entry for each output bin, both ends included; these angles divide the circle by n_, not
    // by m_.
    split_twiddles_.resize(m_ + 1);
    for (std::size_t k = 0; k <= m_; ++k) {
        const double th = -kTwoPi * static_cast<double>(k) / static_cast<double>(n_);
        split_twiddles_[k] = {series_cos(th), series_sin(th)};
    }
    // 1 / m_ gives the full division by n, because inverse already halves while it packs the
    // spectrum.
    scale_ = 1.0 / static_cast<double>(m_);
    // Stage b uses complex_twiddles[j * m / b] for j < b / 2; store them contiguously.
    stage_re_.assign(m_ > 1 ? m_ - 1 : 1, 0.0);
    stage_im_.assign(stage_re_.size(), 0.0);
    // The stages before half-length h fill 1 + 2 + ... + h / 2 = h - 1 entries, hence the offset:
    // half = 4 occupies 3 to 6. The step m_ / b picks that stage's coarser angles from the one
    // table.
    for (std::size_t b = 2; b <= m_; b <<= 1) {
        const std::size_t half = b / 2;
        for (std::size_t j = 0; j < half; ++j) {
            stage_re_[half - 1 + j] = complex_twiddles[j * (m_ / b)].real();
            stage_im_[half - 1 + j] = complex_twiddles[j * (m_ / b)].imag();
        }
    }
    work_re_.assign(m_, 0.0);
    work_im_.assign(m_, 0.0);
}

// Merges blocks of doubling length b in place and leaves the result unscaled. b always names the
// next stage to run, so for m_ = 1 or 2 it already exceeds m_ at the general loop, which is then
// skipped.
void RealFft::transform(bool inverse) {
    double* re = work_re_.data();
    double* im = work_im_.data();
    std::size_t b = 2;
    // The first two stages have the twiddles 1 and -i (forward) or +i (inverse).
    if (m_ >= 2) {
        for (std::size_t g = 0; g < m_; g += 2) {
            const double ur = re[g], ui = im[g], vr = re[g + 1], vi = im[g + 1];
            re[g] = ur + vr;
            im[g] = ui + vi;
            re[g + 1] = ur - vr;
            im[g + 1] = ui - vi;
        }
        b = 4;
    }
    if (m_ >= 4) {
        const double s = inverse ? -1.0 : 1.0;
        for (std::size_t g = 0; g < m_; g += 4) {
            double ur = re[g], ui = im[g], vr = re[g + 2], vi = im[g + 2];
            re[g] = ur + vr;
            im[g] = ui + vi;
            re[g + 2] = ur - vr;
            im[g + 2] = ui - vi;
            // t = w * v with w = -i (forward): (vi, -vr); inverse: (-vi, vr)
            ur = re[g + 1];
            ui = im[g + 1];
            const double tr = s * im[g + 3];
            const double ti = -s * re[g + 3];
            re[g + 1] = ur + tr;
            im[g + 1] = ui + ti;
            re[g + 3] = ur - tr;
            im[g + 3] = ui - ti;
        }
        b = 8;
    }
    const double sign = inverse ? -1.0 : 1.0;  // the inverse uses conjugate twiddles
    for (; b <= m_; b <<= 1) {
        const std::size_t half = b / 2;
        const double* wr = &stage_re_[half - 1];
        const double* wi = &stage_im_[half - 1];
        for (std::size_t g = 0; g < m_; g += b) {
            double* ur = re + g;
            double* ui = im + g;
            double* vr = re + g + half;
            double* vi = im + g + half;
            for (std::size_t j = 0; j < half; ++j) {
                const double twi = sign * wi[j];
                const double tr = wr[j] * vr[j] - twi * vi[j];
                const double ti = wr[j] * vi[j] + twi * vr[j];
                // The difference is stored first because it needs ur[j] and ui[j] before the sums
                // overwrite them.
                vr[j] = ur[j] - tr;
                vi[j] = ui[j] - ti;
                ur[j] += tr;
                ui[j] += ti;
            }
        }
    }
}

void RealFft::forward(std::span<const float> input, std::vector<Complex>& output) {
    if (input.size() != n_) throw std::logic_error("real FFT input must have length n");
    for (std::size_t k = 0; k < m_; ++k) {
        // Even samples become real parts and odd samples imaginary parts. For n = 512, samples 2
        // and 3 go to slot 128.
        const std::size_t r = bit_reverse_[k];
        work_re_[r] = input[2 * k];
        work_im_[r] = input[2 * k + 1];
    }
    transform(false);
    output.resize(m_ + 1);
    for (std::size_t k = 0; k <= m_; ++k) {
        // The half-length spectrum repeats every m_ bins, so bin m_ reads entry 0, and entry 0 is
        // its own mirror. For n = 512, bin 1 pairs with 255.
        const std::size_t ka = k == m_ ? 0 : k;
        const std::size_t kb = k == 0 ? 0 : m_ - k;
        const double ar = work_re_[ka], ai = work_im_[ka];
        // Conjugating the mirror bin separates the two interleaved signals: the half sum is the
        // spectrum of the even samples, and the half difference over i that of the odd ones.
        const double br = work_re_[kb], bi = -work_im_[kb];
        const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
        // (a - b) / 2i
        const double orr = 0.5 * (ai - bi), oi = -0.5 * (ar - br);
        const double wr = split_twiddles_[k].real(), wi = split_twiddles_[k].imag();
        // Even spectrum plus twiddle times odd spectrum. At k = 0 this is the sum of all samples,
        // at k = m_ the even sum minus the odd sum.
        output[k] = {er + wr * orr - wi * oi, ei + wr * oi + wi * orr};
    }
}

void RealFft::inverse(std::span<const Complex> spectrum, std::vector<float>& output) {
    if (spectrum.size() != m_ + 1) throw std::logic_error("real FFT spectrum must have length n/2 + 1");
    for (std::size_t j = 0; j < m_; ++j) {
        const Complex p = spectrum[j];
        const Complex q = spectrum[m_ - j];
        const double wr = split_twiddles_[j].real();
        const double wi = split_twiddles_[j].imag();
        const double sr = p.real() + q.real(), dr = p.real() - q.real();
        const double si = p.imag() + q.imag(), di = p.imag() - q.imag();
        const std::size_t r = bit_reverse_[j];
        // Undoes the split of forward, using the conjugate twiddle. Bins 0 and m_ need zero
        // imaginary parts, as a real signal has; other values would leak into the samples.
        work_re_[r] = 0.5 * sr - 0.5 * (si * wr - dr * wi);
        work_im_[r] = 0.5 * (si * wi + dr * wr) + 0.5 * di;
    }
    transform(true);
    output.resize(n_);
    for (std::size_t j = 0; j < m_; ++j) {
        output[2 * j] = static_cast<float>(work_re_[j] * scale_);
        output[2 * j + 1] = static_cast<float>(work_im_[j] * scale_);
    }
}

ReferenceRing::ReferenceRing(std::size_t capacity) {
    // push and get take positions modulo the capacity, so zero would divide by zero.
    if (capacity == 0) throw std::logic_error("reference ring capacity must be greater than zero");
    values_.assign(capacity, 0.0f);
}

void ReferenceRing::clear() {
    std::fill(values_.begin(), values_.end(), 0.0f);
    // Positions start again at 0, and get returns nothing until new samples are pushed; the
    // capacity stays.
    written_ = 0;
}

}  // namespace norvalis::audio::aec
