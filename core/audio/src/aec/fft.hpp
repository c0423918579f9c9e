#pragma once

// Real FFT of the echo canceller and the reference ring it reads far-end samples from.
//
// RealFft: forward is the unnormalised transform of n real samples into n / 2 + 1 bins;
// inverse divides by n, so inverse(forward(x)) == x up to single-precision rounding of the
// samples. Spectra are double precision, samples single precision. Sizes are powers of
// two of at least 2; a wrong size or length is a programming error (std::logic_error).
// The plan holds its scratch space: after construction no call allocates except forward
// and inverse growing their output vectors, and one plan must not be used by two threads
// at once.
//
// Four transforms of one size can run side by side ("lanes"). Every lane computes bit for
// bit what forward or inverse computes for that transform alone, and the forms with
// separate real and imaginary parts or with a half of the samples left out compute bit
// for bit what the plain forms do: running transforms together only lets one
// instruction serve several of them.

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

// The tables of a RealFft as its transform kernels read them.
struct FftPlan {
    std::size_t m;
    const std::uint32_t* bit_reverse;
    const double* split_re;
    const double* split_im;
    const double* stage_re;
    const double* stage_im;
    const double* stage_im_inverse;
    double scale;
};

// Real-input FFT of a power-of-two size n, through a complex radix-2 FFT of n / 2.
class RealFft {
public:
    // Transforms run side by side by forward_lanes and inverse_lanes.
    static constexpr std::size_t kLanes = 4;

    // Which half of the time samples a transform reads as nonzero or writes.
    enum class Half { Both, First, Second };

    // Stops the program (std::logic_error) unless n is a power of two of at least 2.
    explicit RealFft(std::size_t n);

    std::size_t size() const { return n_; }
    std::size_t bins() const { return m_ + 1; }

    // output receives n / 2 + 1 bins.
    void forward(std::span<const float> input, std::vector<Complex>& output);
    // output receives n samples.
    void inverse(std::span<const Complex> spectrum, std::vector<float>& output);

    // The same transforms with the n / 2 + 1 bins as separate real and imaginary parts.
    // With `nonzero` First or Second the other half of the input is taken as zeros
    // without being read; with `wanted` First or Second only that half of the output is
    // written.
    void forward(std::span<const float> input, std::span<double> re, std::span<double> im, Half nonzero = Half::Both);
    void inverse(std::span<const double> re, std::span<const double> im, std::span<float> output,
                 Half wanted = Half::Both);

    // kLanes transforms side by side: value k of transform l at [k * kLanes + l], so the
    // input holds n * kLanes samples and re and im (n / 2 + 1) * kLanes values each.
    void forward_lanes(std::span<const float> input, std::span<double> re, std::span<double> im,
                       Half nonzero = Half::Both);
    void inverse_lanes(std::span<const double> re, std::span<const double> im, std::span<float> output,
                       Half wanted = Half::Both);

private:
    FftPlan plan() const;
    void check_lengths(std::size_t samples, std::size_t re, std::size_t im, std::size_t lanes) const;

    std::size_t n_;
    std::size_t m_;
    std::vector<std::uint32_t> bit_reverse_;
    std::vector<double> split_re_;
    std::vector<double> split_im_;
    double scale_;
    // twiddles of each stage laid out one after another (stage of half-length h at h - 1)
    std::vector<double> stage_re_;
    std::vector<double> stage_im_;
    std::vector<double> stage_im_inverse_;
    // m values for kLanes lanes each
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
    // The values one after another, as push would store them.
    void push(std::span<const float> values);
    std::optional<float> get(std::uint64_t position) const {
        if (position < oldest() || position >= written_) return std::nullopt;
        return values_[position % values_.size()];
    }
    // The values at positions first .. first + out.size(), all of which must be retained
    // (oldest() <= first, first + out.size() <= written()).
    void copy(std::uint64_t first, std::span<float> out) const;
    // The oldest retained position; positions oldest() .. written() - 1 are retained.
    std::uint64_t oldest() const { return written_ > values_.size() ? written_ - values_.size() : 0; }
    std::uint64_t written() const { return written_; }
    std::size_t capacity() const { return values_.size(); }
    void clear();

private:
    std::vector<float> values_;
    std::uint64_t written_ = 0;
};

}  // namespace norvalis::audio::aec
