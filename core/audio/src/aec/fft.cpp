#include "aec/fft.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "simd.hpp"

namespace norvalis::audio::aec {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kHalfPi = 0.5 * kPi;

double reduce(double theta) {
    return theta - kTwoPi * std::round(theta / kTwoPi);  // round: half away from zero
}

using Plan = FftPlan;
using Half = RealFft::Half;

// Values of L transforms side by side: one double for a single transform, a vector of four
// for four transforms.
template <std::size_t L, class Vec>
using Lanes = std::conditional_t<L == 1, simd::Scalar, Vec>;

// The stages run on vectors of four: for four transforms side by side (L = 4) a vector is
// one element of each, for a single transform (L = 1) four neighbouring elements. Work
// element e sits at [e * L].

template <std::size_t L, class Vec>
[[gnu::always_inline]] inline typename Vec::D twiddle(const double* table, std::size_t j) {
    if constexpr (L == 4) {
        return Vec::broadcast(table[j]);
    } else {
        return Vec::load(table + j);
    }
}

// t := w x, each part rounded as (wr xr - wi xi, wr xi + wi xr).
template <class W>
[[gnu::always_inline]] inline void rotate(const W& wr, const W& wi, const W& xr, const W& xi, W& tr, W& ti) {
    tr = wr * xr - wi * xi;
    ti = wr * xi + wi * xr;
}

// Stores the butterfly outputs a + t at u and a - t at v that kSum and kDifference ask for.
template <class Vec, bool kSum, bool kDifference, class W>
[[gnu::always_inline]] inline void put(double* __restrict re, double* __restrict im, std::size_t u, std::size_t v,
                                       const W& ar, const W& ai, const W& tr, const W& ti) {
    if constexpr (kSum) {
        Vec::store(re + u, ar + tr);
        Vec::store(im + u, ai + ti);
    }
    if constexpr (kDifference) {
        Vec::store(re + v, ar - tr);
        Vec::store(im + v, ai - ti);
    }
}

// One radix-2 stage of length b >= 8: x[j] + t and x[j] - t with t = w x[j + b / 2].
template <std::size_t L, class Vec, bool kSum, bool kDifference>
[[gnu::always_inline]] inline void radix2_stage(const Plan& p, const double* tw_im, double* __restrict re,
                                                double* __restrict im, std::size_t b) {
    using W = typename Vec::D;
    constexpr std::size_t step = L == 1 ? 4 : 1;
    const std::size_t half = b / 2;
    const double* wr = p.stage_re + (half - 1);
    const double* wi = tw_im + (half - 1);
    for (std::size_t g = 0; g < p.m; g += b) {
        for (std::size_t j = 0; j < half; j += step) {
            const std::size_t u = (g + j) * L, v = (g + j + half) * L;
            W tr, ti;
            rotate(twiddle<L, Vec>(wr, j), twiddle<L, Vec>(wi, j), Vec::load(re + v), Vec::load(im + v), tr, ti);
            put<Vec, kSum, kDifference>(re, im, u, v, Vec::load(re + u), Vec::load(im + u), tr, ti);
        }
    }
}

// The stages of length b and 2b in one pass: each group of four elements goes through both
// with the same operations the two separate stages would apply. kSum and kDifference
// select the outputs of the second stage.
template <std::size_t L, class Vec, bool kSum, bool kDifference>
[[gnu::always_inline]] inline void radix4_pass(const Plan& p, const double* tw_im, double* __restrict re,
                                               double* __restrict im, std::size_t b) {
    using W = typename Vec::D;
    constexpr std::size_t step = L == 1 ? 4 : 1;
    const std::size_t half = b / 2;
    const double* w1r = p.stage_re + (half - 1);
    const double* w1i = tw_im + (half - 1);
    const double* w2r = p.stage_re + (b - 1);
    const double* w2i = tw_im + (b - 1);
    for (std::size_t g = 0; g < p.m; g += 2 * b) {
        for (std::size_t j = 0; j < half; j += step) {
            const std::size_t ia = (g + j) * L, ib = (g + j + half) * L;
            const std::size_t ic = (g + j + b) * L, id = (g + j + b + half) * L;
            const W w1_r = twiddle<L, Vec>(w1r, j), w1_i = twiddle<L, Vec>(w1i, j);
            W tr, ti;
            // stage b: (a, b) and (c, d)
            const W ar = Vec::load(re + ia), ai = Vec::load(im + ia);
            rotate(w1_r, w1_i, Vec::load(re + ib), Vec::load(im + ib), tr, ti);
            const W a1r = ar + tr, a1i = ai + ti, b1r = ar - tr, b1i = ai - ti;
            const W cr = Vec::load(re + ic), ci = Vec::load(im + ic);
            rotate(w1_r, w1_i, Vec::load(re + id), Vec::load(im + id), tr, ti);
            const W c1r = cr + tr, c1i = ci + ti, d1r = cr - tr, d1i = ci - ti;
            // stage 2b: (a, c) with twiddle j, (b, d) with twiddle j + b / 2
            rotate(twiddle<L, Vec>(w2r, j), twiddle<L, Vec>(w2i, j), c1r, c1i, tr, ti);
            put<Vec, kSum, kDifference>(re, im, ia, ic, a1r, a1i, tr, ti);
            rotate(twiddle<L, Vec>(w2r, j + half), twiddle<L, Vec>(w2i, j + half), d1r, d1i, tr, ti);
            put<Vec, kSum, kDifference>(re, im, ib, id, b1r, b1i, tr, ti);
        }
    }
}

// Stages of length 8 .. m. `last` selects which outputs of the final stage are needed;
// each choice gets its own loop so that no store is conditional.
template <std::size_t L, class Vec>
[[gnu::always_inline]] inline void later_stages(const Plan& p, bool inverse, double* __restrict re,
                                                double* __restrict im, Half last) {
    const std::size_t m = p.m;
    if (m < 8) return;
    const double* tw_im = inverse ? p.stage_im_inverse : p.stage_im;
    std::size_t count = 0;
    for (std::size_t b = 8; b <= m; b <<= 1) ++count;
    std::size_t b = 8;
    if (count % 2 == 1) {
        if (b < m || last == Half::Both) {
            radix2_stage<L, Vec, true, true>(p, tw_im, re, im, b);
        } else if (last == Half::First) {
            radix2_stage<L, Vec, true, false>(p, tw_im, re, im, b);
        } else {
            radix2_stage<L, Vec, false, true>(p, tw_im, re, im, b);
        }
        b <<= 1;
    }
    for (; b < m; b <<= 2) {
        if (2 * b < m || last == Half::Both) {
            radix4_pass<L, Vec, true, true>(p, tw_im, re, im, b);
        } else if (last == Half::First) {
            radix4_pass<L, Vec, true, false>(p, tw_im, re, im, b);
        } else {
            radix4_pass<L, Vec, false, true>(p, tw_im, re, im, b);
        }
    }
}

// z[k] = x[2k] + i x[2k+1] of the forward transform, read from the lane-interleaved input.
template <std::size_t L, class Vec>
struct SamplePairs {
    using V = Lanes<L, Vec>;
    using D = typename V::D;
    const float* in;
    [[gnu::always_inline]] void operator()(std::size_t k, D& zr, D& zi) const {
        zr = V::load_float(in + 2 * k * L);
        zi = V::load_float(in + (2 * k + 1) * L);
    }
};

// z[j] of the inverse from bins j and m - j.
template <class V>
[[gnu::always_inline]] inline void pack_bins(const Plan& p, const double* in_re, const double* in_im,
                                             std::size_t stride, std::size_t j, typename V::D& zr, typename V::D& zi) {
    using D = typename V::D;
    const D pr = V::load(in_re + j * stride), pi = V::load(in_im + j * stride);
    const D qr = V::load(in_re + (p.m - j) * stride), qi = V::load(in_im + (p.m - j) * stride);
    const double wr = p.split_re[j], wi = p.split_im[j];
    const D sr = pr + qr, dr = pr - qr;
    const D si = pi + qi, di = pi - qi;
    zr = 0.5 * sr - 0.5 * (si * wr - dr * wi);
    zi = 0.5 * (si * wi + dr * wr) + 0.5 * di;
}

template <std::size_t L, class Vec>
struct PackedBins {
    using D = typename Lanes<L, Vec>::D;
    const Plan* p;
    const double* in_re;
    const double* in_im;
    std::size_t stride;
    [[gnu::always_inline]] void operator()(std::size_t j, D& zr, D& zi) const {
        pack_bins<Lanes<L, Vec>>(*p, in_re, in_im, stride, j, zr, zi);
    }
};

// z[j] already computed, in natural order.
template <std::size_t L, class Vec>
struct Computed {
    using V = Lanes<L, Vec>;
    using D = typename V::D;
    const double* re;
    const double* im;
    [[gnu::always_inline]] void operator()(std::size_t j, D& zr, D& zi) const {
        zr = V::load(re + j * L);
        zi = V::load(im + j * L);
    }
};

// Places z in bit-reversed order and runs the stages of length 2 and 4 on the way. Work
// positions g and g + 1 hold z of the first and of the second half of the indices; with
// `nonzero` First or Second the other half is zero and not read.
template <std::size_t L, class Vec, class Source>
[[gnu::always_inline]] inline void first_stages(const Plan& p, const Source& z, bool inverse, Half nonzero,
                                                double* __restrict re, double* __restrict im) {
    using V = Lanes<L, Vec>;
    using D = typename V::D;
    const std::size_t m = p.m;
    const D zero = V::zero();
    const auto take = [&](std::size_t g, D & zr, D & zi) __attribute__((always_inline)) {
        const bool second = g % 2 == 1;
        if ((second && nonzero == Half::First) || (!second && nonzero == Half::Second)) {
            zr = zero;
            zi = zero;
        } else {
            z(p.bit_reverse[g], zr, zi);
        }
    };
    if (m == 1) {
        // Both halves of the two samples meet in the single value.
        D zr, zi;
        z(0, zr, zi);
        if (nonzero == Half::Second) zr = zero;
        if (nonzero == Half::First) zi = zero;
        V::store(re, zr);
        V::store(im, zi);
        return;
    }
    if (m == 2) {
        D ar, ai, br, bi;
        take(0, ar, ai);
        take(1, br, bi);
        V::store(re, ar + br);
        V::store(im, ai + bi);
        V::store(re + L, ar - br);
        V::store(im + L, ai - bi);
        return;
    }
    // The stage of length 4 has the twiddles 1 and -i (forward) or +i (inverse).
    const double s = inverse ? -1.0 : 1.0;
    for (std::size_t g = 0; g < m; g += 4) {
        D ar, ai, br, bi, cr, ci, dr, di;
        take(g, ar, ai);
        take(g + 1, br, bi);
        take(g + 2, cr, ci);
        take(g + 3, dr, di);
        const D a1r = ar + br, a1i = ai + bi, b1r = ar - br, b1i = ai - bi;
        const D c1r = cr + dr, c1i = ci + di, d1r = cr - dr, d1i = ci - di;
        V::store(re + g * L, a1r + c1r);
        V::store(im + g * L, a1i + c1i);
        V::store(re + (g + 2) * L, a1r - c1r);
        V::store(im + (g + 2) * L, a1i - c1i);
        const D tr = s * d1i;
        const D ti = -s * d1r;
        V::store(re + (g + 1) * L, b1r + tr);
        V::store(im + (g + 1) * L, b1i + ti);
        V::store(re + (g + 3) * L, b1r - tr);
        V::store(im + (g + 3) * L, b1i - ti);
    }
}

// Bin k of the real input's spectrum from z[ka] and z[kb]: ka = k mod m, kb = (m - k) mod m.
template <std::size_t L, class V>
[[gnu::always_inline]] inline void split_bin(const Plan& p, const double* re, const double* im, std::size_t k,
                                             std::size_t ka, std::size_t kb, double* out_re, double* out_im) {
    using D = typename V::D;
    const D ar = V::load(re + ka * L), ai = V::load(im + ka * L);
    const D br = V::load(re + kb * L), bi = -V::load(im + kb * L);
    const D er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
    // (a - b) / 2i
    const D orr = 0.5 * (ai - bi), oi = -0.5 * (ar - br);
    const double wr = p.split_re[k], wi = p.split_im[k];
    V::store(out_re, er + wr * orr - wi * oi);
    V::store(out_im, ei + wr * oi + wi * orr);
}

// in: n samples per lane, sample j of lane l at in[j * L + l]; bin k goes to
// out_re[k * stride] and out_im[k * stride] (a lane vector there).
template <std::size_t L, class Vec>
[[gnu::always_inline]] inline void forward_kernel(const Plan& p, const float* in, double* out_re, double* out_im,
                                                  std::size_t stride, Half nonzero, double* __restrict re,
                                                  double* __restrict im) {
    using W = typename Vec::D;
    const std::size_t m = p.m;
    first_stages<L, Vec>(p, SamplePairs<L, Vec>{in}, false, nonzero, re, im);
    later_stages<L, Vec>(p, false, re, im, Half::Both);
    // Split the complex transform into the spectrum of the real input.
    split_bin<L, Lanes<L, Vec>>(p, re, im, 0, 0, 0, out_re, out_im);
    std::size_t k = 1;
    if constexpr (L == 1) {
        if (stride == 1 && m >= 8) {
            // Four bins at once, their partners m - k read backwards.
            for (; k < 4; ++k) split_bin<1, simd::Scalar>(p, re, im, k, k, m - k, out_re + k, out_im + k);
            for (; k + 4 <= m; k += 4) {
                const W ar = Vec::load(re + k), ai = Vec::load(im + k);
                const W br = Vec::reversed(Vec::load(re + m - k - 3)), bi = -Vec::reversed(Vec::load(im + m - k - 3));
                const W er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
                const W orr = 0.5 * (ai - bi), oi = -0.5 * (ar - br);
                const W wr = Vec::load(p.split_re + k), wi = Vec::load(p.split_im + k);
                Vec::store(out_re + k, er + wr * orr - wi * oi);
                Vec::store(out_im + k, ei + wr * oi + wi * orr);
            }
        }
    }
    for (; k < m; ++k) split_bin<L, Lanes<L, Vec>>(p, re, im, k, k, m - k, out_re + k * stride, out_im + k * stride);
    split_bin<L, Lanes<L, Vec>>(p, re, im, m, 0, 0, out_re + m * stride, out_im + m * stride);
}

// Bin k of lane l at in_re[k * stride + l]; sample j of lane l goes to out[j * L + l].
template <std::size_t L, class Vec>
[[gnu::always_inline]] inline void inverse_kernel(const Plan& p, const double* in_re, const double* in_im,
                                                  std::size_t stride, float* out, Half wanted, double* __restrict re,
                                                  double* __restrict im) {
    using V = Lanes<L, Vec>;
    using W = typename Vec::D;
    const std::size_t m = p.m;
    bool packed = false;
    if constexpr (L == 1) {
        if (stride == 1 && m >= 4) {
            // z in natural order four at a time (bins m - j read backwards) into the spare
            // part of the work space, then placed in bit-reversed order.
            double* zr = re + m;
            double* zi = im + m;
            for (std::size_t j = 0; j < m; j += 4) {
                const W pr = Vec::load(in_re + j), pi = Vec::load(in_im + j);
                const W qr = Vec::reversed(Vec::load(in_re + m - j - 3)),
                        qi = Vec::reversed(Vec::load(in_im + m - j - 3));
                const W wr = Vec::load(p.split_re + j), wi = Vec::load(p.split_im + j);
                const W sr = pr + qr, dr = pr - qr;
                const W si = pi + qi, di = pi - qi;
                Vec::store(zr + j, 0.5 * sr - 0.5 * (si * wr - dr * wi));
                Vec::store(zi + j, 0.5 * (si * wi + dr * wr) + 0.5 * di);
            }
            first_stages<1, Vec>(p, Computed<1, Vec>{zr, zi}, true, Half::Both, re, im);
            packed = true;
        }
    }
    if (!packed) first_stages<L, Vec>(p, PackedBins<L, Vec>{&p, in_re, in_im, stride}, true, Half::Both, re, im);
    later_stages<L, Vec>(p, true, re, im, wanted);
    if (m == 1) {
        V::store_float(out, V::load(re) * p.scale);
        V::store_float(out + L, V::load(im) * p.scale);
        return;
    }
    // Below length 8 every stage computed both halves anyway.
    const std::size_t from = wanted == Half::Second ? m / 2 : 0;
    const std::size_t to = wanted == Half::First ? m / 2 : m;
    for (std::size_t j = from; j < to; ++j) {
        V::store_float(out + 2 * j * L, V::load(re + j * L) * p.scale);
        V::store_float(out + (2 * j + 1) * L, V::load(im + j * L) * p.scale);
    }
}

template <class Vec>
[[gnu::always_inline]] inline void forward_one(const Plan& p, const float* in, double* out_re, double* out_im,
                                               std::size_t stride, Half nonzero, double* re, double* im) {
    forward_kernel<1, Vec>(p, in, out_re, out_im, stride, nonzero, re, im);
}
template <class Vec>
[[gnu::always_inline]] inline void forward_four(const Plan& p, const float* in, double* out_re, double* out_im,
                                                Half nonzero, double* re, double* im) {
    forward_kernel<4, Vec>(p, in, out_re, out_im, 4, nonzero, re, im);
}
template <class Vec>
[[gnu::always_inline]] inline void inverse_one(const Plan& p, const double* in_re, const double* in_im,
                                               std::size_t stride, float* out, Half wanted, double* re, double* im) {
    inverse_kernel<1, Vec>(p, in_re, in_im, stride, out, wanted, re, im);
}
template <class Vec>
[[gnu::always_inline]] inline void inverse_four(const Plan& p, const double* in_re, const double* in_im, float* out,
                                                Half wanted, double* re, double* im) {
    inverse_kernel<4, Vec>(p, in_re, in_im, 4, out, wanted, re, im);
}

NORVALIS_SIMD_BUILDS(forward_one)
NORVALIS_SIMD_BUILDS(forward_four)
NORVALIS_SIMD_BUILDS(inverse_one)
NORVALIS_SIMD_BUILDS(inverse_four)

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
    stage_im_inverse_.assign(stage_re_.size(), 0.0);
    for (std::size_t b = 2; b <= m_; b <<= 1) {
        const std::size_t half = b / 2;
        for (std::size_t j = 0; j < half; ++j) {
            stage_re_[half - 1 + j] = complex_twiddles[j * (m_ / b)].real();
            stage_im_[half - 1 + j] = complex_twiddles[j * (m_ / b)].imag();
            // the inverse uses the conjugate twiddles
            stage_im_inverse_[half - 1 + j] = -complex_twiddles[j * (m_ / b)].imag();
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
    forward_one_any(plan(), input.data(), out, out + 1, 2, Half::Both, work_re_.data(), work_im_.data());
}

void RealFft::inverse(std::span<const Complex> spectrum, std::vector<float>& output) {
    if (spectrum.size() != m_ + 1) throw std::logic_error("real FFT spectrum must have length n/2 + 1");
    output.resize(n_);
    const double* in = reinterpret_cast<const double*>(spectrum.data());
    inverse_one_any(plan(), in, in + 1, 2, output.data(), Half::Both, work_re_.data(), work_im_.data());
}

void RealFft::forward(std::span<const float> input, std::span<double> re, std::span<double> im, Half nonzero) {
    check_lengths(input.size(), re.size(), im.size(), 1);
    forward_one_any(plan(), input.data(), re.data(), im.data(), 1, nonzero, work_re_.data(), work_im_.data());
}

void RealFft::inverse(std::span<const double> re, std::span<const double> im, std::span<float> output, Half wanted) {
    check_lengths(output.size(), re.size(), im.size(), 1);
    inverse_one_any(plan(), re.data(), im.data(), 1, output.data(), wanted, work_re_.data(), work_im_.data());
}

void RealFft::forward_lanes(std::span<const float> input, std::span<double> re, std::span<double> im, Half nonzero) {
    check_lengths(input.size(), re.size(), im.size(), kLanes);
    forward_four_any(plan(), input.data(), re.data(), im.data(), nonzero, work_re_.data(), work_im_.data());
}

void RealFft::inverse_lanes(std::span<const double> re, std::span<const double> im, std::span<float> output,
                            Half wanted) {
    check_lengths(output.size(), re.size(), im.size(), kLanes);
    inverse_four_any(plan(), re.data(), im.data(), output.data(), wanted, work_re_.data(), work_im_.data());
}

FftPlan RealFft::plan() const {
    return {m_,
            bit_reverse_.data(),
            split_re_.data(),
            split_im_.data(),
            stage_re_.data(),
            stage_im_.data(),
            stage_im_inverse_.data(),
            scale_};
}

void RealFft::check_lengths(std::size_t samples, std::size_t re, std::size_t im, std::size_t lanes) const {
    if (samples != n_ * lanes) throw std::logic_error("real FFT input must have length n");
    if (re != (m_ + 1) * lanes || im != re) throw std::logic_error("real FFT spectrum must have length n/2 + 1");
}

ReferenceRing::ReferenceRing(std::size_t capacity) {
    if (capacity == 0) throw std::logic_error("reference ring capacity must be greater than zero");
    values_.assign(capacity, 0.0f);
}

void ReferenceRing::copy(std::uint64_t first, std::span<float> out) const {
    assert(first >= oldest() && first + out.size() <= written_);
    if (out.empty()) return;
    const std::size_t at = static_cast<std::size_t>(first % values_.size());
    const std::size_t head = std::min(out.size(), values_.size() - at);
    std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(at), head, out.begin());
    std::copy_n(values_.begin(), out.size() - head, out.begin() + static_cast<std::ptrdiff_t>(head));
}

void ReferenceRing::push(std::span<const float> values) {
    // Only the newest capacity() values can stay.
    const std::size_t kept = std::min(values.size(), values_.size());
    const std::span<const float> tail = values.subspan(values.size() - kept);
    written_ += values.size() - kept;
    const std::size_t at = static_cast<std::size_t>(written_ % values_.size());
    const std::size_t head = std::min(kept, values_.size() - at);
    std::copy_n(tail.begin(), head, values_.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(tail.begin() + static_cast<std::ptrdiff_t>(head), tail.end(), values_.begin());
    written_ += kept;
}

void ReferenceRing::clear() {
    std::fill(values_.begin(), values_.end(), 0.0f);
    written_ = 0;
}

}  // namespace norvalis::audio::aec
