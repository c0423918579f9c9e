#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvalis::audio::aec {

using Complex = std::complex<double>;

// Sine and cosine from their Taylor series after reduction to [-pi, pi], so that the
// twiddle tables do not depend on the maths library.
double series_sin(double theta);
double series_cos(double theta);

// Real-input FFT of a power-of-two size n, through a complex radix-2 FFT of n / 2.
// Forward is unnormalised; inverse divides by n, so inverse(forward(x)) == x.
class RealFft {
public:
    // Stops the program (std::logic_error) unless n is a power of two of at least 2.
    explicit RealFft(std::size_t n);

    std::size_t size() const { return n_; }
    std::size_t bins() const { return m_ + 1; }

    // output receives n / 2 + 1 bins.
    void forward(std::span<const float> input, std::vector<Complex>& output);
    // output receives n samples.
    void inverse(std::span<const Complex> spectrum, std::vector<float>& output);

private:
    // In place on the split work buffers; the input is already in bit-reversed order.
    void transform(bool inverse);

    std::size_t n_;
    std::size_t m_;
    std::vector<std::uint32_t> bit_reverse_;
    std::vector<Complex> split_twiddles_;
    double scale_;
    // twiddles of each stage laid out one after another (stage of half-length h at h - 1)
    std::vector<double> stage_re_;
    std::vector<double> stage_im_;
    std::vector<double> work_re_;
    std::vector<double> work_im_;
};

// Fixed-capacity store of reference samples addressed by their running position.
class ReferenceRing {
public:
    // Stops the program (std::logic_error) for capacity 0.
    explicit ReferenceRing(std::size_t capacity);

    void push(float value) {
        values_[written_ % values_.size()] = value;
        ++written_;
    }
    std::optional<float> get(std::uint64_t position) const {
        const std::uint64_t cap = values_.size();
        const std::uint64_t oldest = written_ > cap ? written_ - cap : 0;
        if (position < oldest || position >= written_) return std::nullopt;
        return values_[position % cap];
    }
    std::uint64_t written() const { return written_; }
    std::size_t capacity() const { return values_.size(); }
    void clear();

private:
    std::vector<float> values_;
    std::uint64_t written_ = 0;
};

}  // namespace norvalis::audio::aec
