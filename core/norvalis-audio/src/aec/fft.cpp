#include "norvalis/audio/aec/fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "simd.hpp"

namespace norvalis::audio::aec {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kHalfPi = 0.5 * kPi;

double reduce(double theta) {
    return theta - kTwoPi * std::round(theta / kTwoPi);  // round: half away from zero
}

using simd::Lanes;
using Plan = FftPlan;

using Half = RealFft::Half;

// One radix-2 stage of length b >= 8: x[j] + t and x[j] - t with t = w x[j + b / 2].
template <std::size_t L, bool kSum, bool kDifference>
[[gnu::always_inline]] inline void stage(const Plan& p, double* __restrict re, double* __restrict im, std::size_t b,
                                         double sign) {
    using V = Lanes<L>;
    using D = typename V::D;
    const std::size_t half = b / 2;
    const double* wr = p.stage_re + (half - 1);
    const double* wi = p.stage_im + (half - 1);
    for (std::size_t g = 0; g < p.m; g += b) {
        double* ur = re + g * L;
        double* ui = im + g * L;
        double* vr = re + (g + half) * L;
        double* vi = im + (g + half) * L;
        for (std::size_t j = 0; j < half; ++j) {
            const double twi = sign * wi[j];
            const D xr = V::load(vr + j * L), xi = V::load(vi + j * L);
            const D tr = wr[j] * xr - twi * xi;
            const D ti = wr[j] * xi + twi * xr;
            const D ar = V::load(ur + j * L), ai = V::load(ui + j * L);
            if constexpr (kDifference) {
                V::store(vr + j * L, ar - tr);
                V::store(vi + j * L, ai - ti);
            }
            if constexpr (kSum) {
                V::store(ur + j * L, ar + tr);
                V::store(ui + j * L, ai + ti);
            }
        }
    }
}

// Stages of length 4 .. m of the radix-2 transform over work values that already went
// through the first stage. `last` selects which outputs of the final stage are needed.
template <std::size_t L>
[[gnu::always_inline]] inline void later_stages(const Plan& p, double* __restrict re, double* __restrict im,
                                                bool inverse, Half last) {
    using V = Lanes<L>;
    using D = typename V::D;
    const std::size_t m = p.m;
    if (m < 4) return;
    {
        // Stage of length 4: the twiddles are 1 and -i (forward) or +i (inverse).
        const double s = inverse ? -1.0 : 1.0;
        for (std::size_t g = 0; g < m; g += 4) {
            double* r = re + g * L;
            double* i = im + g * L;
            D ur = V::load(r), ui = V::load(i);
            const D vr = V::load(r + 2 * L), vi = V::load(i + 2 * L);
            V::store(r, ur + vr);
            V::store(i, ui + vi);
            V::store(r + 2 * L, ur - vr);
            V::store(i + 2 * L, ui - vi);
            ur = V::load(r + L);
            ui = V::load(i + L);
            const D tr = s * V::load(i + 3 * L);
            const D ti = -s * V::load(r + 3 * L);
            V::store(r + L, ur + tr);
            V::store(i + L, ui + ti);
            V::store(r + 3 * L, ur - tr);
            V::store(i + 3 * L, ui - ti);
        }
    }
    const double sign = inverse ? -1.0 : 1.0;  // the inverse uses conjugate twiddles
    for (std::size_t b = 8; b <= m; b <<= 1) {
        // Only the final stage may leave out half of its outputs; each choice gets its own
        // loop so that no store is conditional.
        if (b < m || last == Half::Both) {
            stage<L, true, true>(p, re, im, b, sign);
        } else if (last == Half::First) {
            stage<L, true, false>(p, re, im, b, sign);
        } else {
            stage<L, false, true>(p, re, im, b, sign);
        }
    }
}

// in: n samples per lane, sample j of lane l at in[j * L + l]; bin k goes to
// out_re[k * stride] and out_im[k * stride] (a lane vector there).
template <std::size_t L>
[[gnu::always_inline]] inline void forward_kernel(const Plan& p, const float* in, double* out_re, double* out_im,
                                                  std::size_t stride, Half nonzero, double* __restrict re,
                                                  double* __restrict im) {
    using V = Lanes<L>;
    using D = typename V::D;
    const std::size_t m = p.m;
    const D zero = V::zero();
    // Pack z[k] = x[2k] + i x[2k+1] in bit-reversed order, fused with the first stage. The
    // pair at g, g + 1 comes from k and k + m / 2: one from each half of the samples.
    if (m == 1) {
        V::store(re, nonzero == Half::Second ? zero : V::load_float(in));
        V::store(im, nonzero == Half::First ? zero : V::load_float(in + L));
    } else {
        for (std::size_t g = 0; g < m; g += 2) {
            const std::size_t ka = p.bit_reverse[g];
            const std::size_t kb = p.bit_reverse[g + 1];
            D ur = zero, ui = zero, vr = zero, vi = zero;
            if (nonzero != Half::Second) {
                ur = V::load_float(in + 2 * ka * L);
                ui = V::load_float(in + (2 * ka + 1) * L);
            }
            if (nonzero != Half::First) {
                vr = V::load_float(in + 2 * kb * L);
                vi = V::load_float(in + (2 * kb + 1) * L);
            }
            V::store(re + g * L, ur + vr);
            V::store(im + g * L, ui + vi);
            V::store(re + (g + 1) * L, ur - vr);
            V::store(im + (g + 1) * L, ui - vi);
        }
    }
    later_stages<L>(p, re, im, false, Half::Both);
    // Split the complex transform into the spectrum of the real input.
    for (std::size_t k = 0; k <= m; ++k) {
        const std::size_t ka = k == m ? 0 : k;
        const std::size_t kb = k == 0 ? 0 : m - k;
        const D ar = V::load(re + ka * L), ai = V::load(im + ka * L);
        const D br = V::load(re + kb * L), bi = -V::load(im + kb * L);
        const D er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
        // (a - b) / 2i
        const D orr = 0.5 * (ai - bi), oi = -0.5 * (ar - br);
        const double wr = p.split_re[k], wi = p.split_im[k];
        V::store(out_re + k * stride, er + wr * orr - wi * oi);
        V::store(out_im + k * stride, ei + wr * oi + wi * orr);
    }
}

// z[j] of the inverse from bins j and m - j.
template <std::size_t L>
[[gnu::always_inline]] inline void packed_bins(const Plan& p, const double* in_re, const double* in_im,
                                               std::size_t stride, std::size_t j, typename Lanes<L>::D& zr,
                                               typename Lanes<L>::D& zi) {
    using V = Lanes<L>;
    using D = typename V::D;
    const D pr = V::load(in_re + j * stride), pi = V::load(in_im + j * stride);
    const D qr = V::load(in_re + (p.m - j) * stride), qi = V::load(in_im + (p.m - j) * stride);
    const double wr = p.split_re[j], wi = p.split_im[j];
    const D sr = pr + qr, dr = pr - qr;
    const D si = pi + qi, di = pi - qi;
    zr = 0.5 * sr - 0.5 * (si * wr - dr * wi);
    zi = 0.5 * (si * wi + dr * wr) + 0.5 * di;
}

// Bin k of lane l at in_re[k * stride + l]; sample j of lane l goes to out[j * L + l].
template <std::size_t L>
[[gnu::always_inline]] inline void inverse_kernel(const Plan& p, const double* in_re, const double* in_im,
                                                  std::size_t stride, float* out, Half wanted,
                                                  double* __restrict re, double* __restrict im) {
    using V = Lanes<L>;
    using D = typename V::D;
    const std::size_t m = p.m;
    // z placed in bit-reversed order, fused with the first stage.
    if (m == 1) {
        D zr, zi;
        packed_bins<L>(p, in_re, in_im, stride, 0, zr, zi);
        V::store(re, zr);
        V::store(im, zi);
    } else {
        for (std::size_t g = 0; g < m; g += 2) {
            D ur, ui, vr, vi;
            packed_bins<L>(p, in_re, in_im, stride, p.bit_reverse[g], ur, ui);
            packed_bins<L>(p, in_re, in_im, stride, p.bit_reverse[g + 1], vr, vi);
            V::store(re + g * L, ur + vr);
            V::store(im + g * L, ui + vi);
            V::store(re + (g + 1) * L, ur - vr);
            V::store(im + (g + 1) * L, ui - vi);
        }
    }
    // Only the final stage of length 8 or more can leave out half of its outputs.
    later_stages<L>(p, re, im, true, m >= 8 ? wanted : Half::Both);
    const std::size_t from = wanted == Half::Second ? m / 2 : 0;
    const std::size_t to = wanted == Half::First ? m / 2 : m;
    if (m == 1) {
        V::store_float(out, V::load(re) * p.scale);
        V::store_float(out + L, V::load(im) * p.scale);
        return;
    }
    for (std::size_t j = from; j < to; ++j) {
        V::store_float(out + 2 * j * L, V::load(re + j * L) * p.scale);
        V::store_float(out + (2 * j + 1) * L, V::load(im + j * L) * p.scale);
    }
}

NORVALIS_AVX2_CLONES void forward_one(const Plan& p, const float* in, double* out_re, double* out_im,
                                      std::size_t stride, Half nonzero, double* re, double* im) {
    forward_kernel<1>(p, in, out_re, out_im, stride, nonzero, re, im);
}
NORVALIS_AVX2_CLONES void forward_four(const Plan& p, const float* in, double* out_re, double* out_im, Half nonzero,
                                       double* re, double* im) {
    forward_kernel<4>(p, in, out_re, out_im, 4, nonzero, re, im);
}
NORVALIS_AVX2_CLONES void inverse_one(const Plan& p, const double* in_re, const double* in_im, std::size_t stride,
                                      float* out, Half wanted, double* re, double* im) {
    inverse_kernel<1>(p, in_re, in_im, stride, out, wanted, re, im);
}
NORVALIS_AVX2_CLONES void inverse_four(const Plan& p, const double* in_re, const double* in_im, float* out,
                                       Half wanted, double* re, double* im) {
    inverse_kernel<4>(p, in_re, in_im, 4, out, wanted, re, im);
}

}  // namespace

double series_sin(double theta) {
    double x = reduce(theta);
    if (x > kHalfPi) x = kPi - x;
    if (x < -kHalfPi) x = -kPi - x;
    double term = x;
    double sum = x;
    for (int k = 1; k <= 11; ++k) {  // through x^23
        term *= -x * x / static_cast<double>((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

double series_cos(double theta) {
    double a = std::fabs(reduce(theta));
    double sign = 1.0;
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
    if (n < 2 || (n & (n - 1)) != 0) {
        throw std::logic_error("real FFT size must be a power of two of at least 2, got " + std::to_string(n));
    }
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < m_) ++bits;
    bit_reverse_.resize(m_);
    for (std::size_t i = 0; i < m_; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
        bit_reverse_[i] = static_cast<std::uint32_t>(r);
    }
    std::vector<Complex> complex_twiddles(m_ / 2);
    for (std::size_t k = 0; k < m_ / 2; ++k) {
        const double th = -kTwoPi * static_cast<double>(k) / static_cast<double>(m_);
        complex_twiddles[k] = {series_cos(th), series_sin(th)};
    }
    split_re_.resize(m_ + 1);
    split_im_.resize(m_ + 1);
    for (std::size_t k = 0; k <= m_; ++k) {
        const double th = -kTwoPi * static_cast<double>(k) / static_cast<double>(n_);
        split_re_[k] = series_cos(th);
        split_im_[k] = series_sin(th);
    }
    scale_ = 1.0 / static_cast<double>(m_);
    // Stage b uses complex_twiddles[j * m / b] for j < b / 2; store them contiguously.
    stage_re_.assign(m_ > 1 ? m_ - 1 : 1, 0.0);
    stage_im_.assign(stage_re_.size(), 0.0);
    for (std::size_t b = 2; b <= m_; b <<= 1) {
        const std::size_t half = b / 2;
        for (std::size_t j = 0; j < half; ++j) {
            stage_re_[half - 1 + j] = complex_twiddles[j * (m_ / b)].real();
            stage_im_[half - 1 + j] = complex_twiddles[j * (m_ / b)].imag();
        }
    }
    work_re_.assign(m_ * kLanes, 0.0);
    work_im_.assign(m_ * kLanes, 0.0);
}

void RealFft::forward(std::span<const float> input, std::vector<Complex>& output) {
    if (input.size() != n_) throw std::logic_error("real FFT input must have length n");
    output.resize(m_ + 1);
    // A complex<double> is laid out as its real and imaginary parts.
    double* out = reinterpret_cast<double*>(output.data());
    forward_one(plan(), input.data(), out, out + 1, 2, Half::Both, work_re_.data(), work_im_.data());
}

void RealFft::inverse(std::span<const Complex> spectrum, std::vector<float>& output) {
    if (spectrum.size() != m_ + 1) throw std::logic_error("real FFT spectrum must have length n/2 + 1");
    output.resize(n_);
    const double* in = reinterpret_cast<const double*>(spectrum.data());
    inverse_one(plan(), in, in + 1, 2, output.data(), Half::Both, work_re_.data(), work_im_.data());
}

void RealFft::forward(std::span<const float> input, std::span<double> re, std::span<double> im, Half nonzero) {
    check_lengths(input.size(), re.size(), im.size(), 1);
    forward_one(plan(), input.data(), re.data(), im.data(), 1, nonzero, work_re_.data(), work_im_.data());
}

void RealFft::inverse(std::span<const double> re, std::span<const double> im, std::span<float> output, Half wanted) {
    check_lengths(output.size(), re.size(), im.size(), 1);
    inverse_one(plan(), re.data(), im.data(), 1, output.data(), wanted, work_re_.data(), work_im_.data());
}

void RealFft::forward_lanes(std::span<const float> input, std::span<double> re, std::span<double> im,
                            Half nonzero) {
    check_lengths(input.size(), re.size(), im.size(), kLanes);
    forward_four(plan(), input.data(), re.data(), im.data(), nonzero, work_re_.data(), work_im_.data());
}

void RealFft::inverse_lanes(std::span<const double> re, std::span<const double> im, std::span<float> output,
                            Half wanted) {
    check_lengths(output.size(), re.size(), im.size(), kLanes);
    inverse_four(plan(), re.data(), im.data(), output.data(), wanted, work_re_.data(), work_im_.data());
}

FftPlan RealFft::plan() const {
    return {m_, bit_reverse_.data(), split_re_.data(), split_im_.data(), stage_re_.data(), stage_im_.data(), scale_};
}

void RealFft::check_lengths(std::size_t samples, std::size_t re, std::size_t im, std::size_t lanes) const {
    if (samples != n_ * lanes) throw std::logic_error("real FFT input must have length n");
    if (re != (m_ + 1) * lanes || im != re) throw std::logic_error("real FFT spectrum must have length n/2 + 1");
}

ReferenceRing::ReferenceRing(std::size_t capacity) {
    if (capacity == 0) throw std::logic_error("reference ring capacity must be greater than zero");
    values_.assign(capacity, 0.0f);
}

void ReferenceRing::clear() {
    std::fill(values_.begin(), values_.end(), 0.0f);
    written_ = 0;
}

}  // namespace norvalis::audio::aec
