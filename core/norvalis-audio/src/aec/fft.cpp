#include "norvalis/audio/aec/fft.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace norvalis::audio::aec {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kHalfPi = 0.5 * kPi;

double reduce(double theta) {
    return theta - kTwoPi * std::round(theta / kTwoPi);  // round: half away from zero
}

inline Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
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
    complex_twiddles_.resize(m_ / 2);
    for (std::size_t k = 0; k < m_ / 2; ++k) {
        const double th = -kTwoPi * static_cast<double>(k) / static_cast<double>(m_);
        complex_twiddles_[k] = {series_cos(th), series_sin(th)};
    }
    split_twiddles_.resize(m_ + 1);
    for (std::size_t k = 0; k <= m_; ++k) {
        const double th = -kTwoPi * static_cast<double>(k) / static_cast<double>(n_);
        split_twiddles_[k] = {series_cos(th), series_sin(th)};
    }
    scale_ = 1.0 / static_cast<double>(m_);
    work_.resize(m_);
}

void RealFft::transform(std::span<Complex> x, bool inverse) const {
    if (x.size() != m_) throw std::logic_error("transform buffer must have length n");
    for (std::size_t i = 0; i < m_; ++i) {
        if (i < bit_reverse_[i]) std::swap(x[i], x[bit_reverse_[i]]);
    }
    for (std::size_t b = 2; b <= m_; b <<= 1) {
        const std::size_t half = b / 2;
        const std::size_t stride = m_ / b;
        for (std::size_t g = 0; g < m_; g += b) {
            for (std::size_t j = 0; j < half; ++j) {
                Complex w = complex_twiddles_[j * stride];
                if (inverse) w = {w.real(), -w.imag()};
                const Complex t = mul(w, x[g + j + half]);
                const Complex u = x[g + j];
                x[g + j + half] = {u.real() - t.real(), u.imag() - t.imag()};
                x[g + j] = {u.real() + t.real(), u.imag() + t.imag()};
            }
        }
    }
    if (inverse) {
        for (auto& v : x) v = {v.real() * scale_, v.imag() * scale_};
    }
}

void RealFft::forward(std::span<const float> input, std::vector<Complex>& output) {
    if (input.size() != n_) throw std::logic_error("real FFT input must have length n");
    for (std::size_t k = 0; k < m_; ++k) work_[k] = {input[2 * k], input[2 * k + 1]};
    transform(work_, false);
    output.resize(m_ + 1);
    for (std::size_t k = 0; k <= m_; ++k) {
        const Complex a = work_[k % m_];
        const Complex zb = work_[(m_ - k) % m_];
        const Complex b{zb.real(), -zb.imag()};
        const Complex e{0.5 * (a.real() + b.real()), 0.5 * (a.imag() + b.imag())};
        // (a - b) / 2i
        const Complex o{0.5 * (a.imag() - b.imag()), -0.5 * (a.real() - b.real())};
        const Complex wo = mul(split_twiddles_[k], o);
        output[k] = {e.real() + wo.real(), e.imag() + wo.imag()};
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
        work_[j] = {0.5 * sr - 0.5 * (si * wr - dr * wi), 0.5 * (si * wi + dr * wr) + 0.5 * di};
    }
    transform(work_, true);
    output.resize(n_);
    for (std::size_t j = 0; j < m_; ++j) {
        output[2 * j] = static_cast<float>(work_[j].real());
        output[2 * j + 1] = static_cast<float>(work_[j].imag());
    }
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
