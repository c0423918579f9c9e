#include "norvalis/audio/voice_detector.hpp"

#include <algorithm>
#include <cmath>

#include "aec/simd.hpp"

namespace norvalis::audio::activity {
namespace {

// Energy (mean square of samples in -1..1) below which a frame never counts as voice:
// about -70 dBFS.
constexpr double kAbsoluteFloor = 1e-7;
// Noise floor assumed before any frame was seen.
constexpr double kInitialFloor = 1e-7;
constexpr std::size_t kHangoverFrames = 20;  // 320 ms
// Voiced frames in a row before the hangover is armed, so that a lone frame of noise
// does not carry on as speech.
constexpr std::size_t kFramesToArmHangover = 3;

constexpr float kHighPassPole = 0.96f;  // about 100 Hz at 16 kHz
constexpr float kLowPassGain = 0.30f;   // about 900 Hz per stage

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

using Detector = PitchEnergyVoiceDetector;
constexpr std::size_t kWindow = Detector::kWindow;
constexpr std::size_t kFirstLag = Detector::kMinLag - 1;
constexpr std::size_t kSummedLags = Detector::kSummedLags;

// Element l of a vector of four.
[[gnu::always_inline]] inline double element(const aec::simd::Wide::D& v, std::size_t l) { return v[l]; }
[[gnu::always_inline]] inline double element(const aec::simd::Pair::D& v, std::size_t l) {
    return l < 2 ? v.lo[l] : v.hi[l - 2];
}

// The cross and lagged energies of every summed lag: for lag L, xy = sum of
// band[i] band[i + L] and yy = sum of band[i + L]^2 over i + L < kWindow, each
// added up in increasing i. Four neighbouring lags share the vector operations
// of the terms they all have, one lag per element, so every lag's sums see the
// same additions in the same order as a loop over that lag alone; the lags'
// own last terms follow one by one.
template <class Vec>
[[gnu::always_inline]] inline void lag_sums(const float* band, double* xy_out, double* yy_out) {
    using D = typename Vec::D;
    for (std::size_t first = 0; first < kSummedLags; first += 4) {
        const std::size_t lag = kFirstLag + first;
        const std::size_t common = kWindow - (lag + 3);  // terms of the group's longest lag
        D xy = Vec::zero(), yy = Vec::zero();
        for (std::size_t i = 0; i < common; ++i) {
            const D a = Vec::broadcast(static_cast<double>(band[i]));
            const D b = Vec::load_float(band + i + lag);
            xy += a * b;
            yy += b * b;
        }
        for (std::size_t l = 0; l < 4 && first + l < kSummedLags; ++l) {
            double x = element(xy, l), y = element(yy, l);
            for (std::size_t i = common; i + lag + l < kWindow; ++i) {
                const double a = band[i];
                const double b = band[i + lag + l];
                x += a * b;
                y += b * b;
            }
            xy_out[first + l] = x;
            yy_out[first + l] = y;
        }
    }
}

NORVALIS_SIMD_BUILDS(lag_sums)

}  // namespace

PitchEnergyVoiceDetector::PitchEnergyVoiceDetector() { reset(); }

void PitchEnergyVoiceDetector::reset() {
    hp_prev_in_ = hp_prev_out_ = lp1_ = lp2_ = 0.0f;
    band_.fill(0.0f);
    block_minima_.fill(kInitialFloor);
    current_minimum_ = kInitialFloor;
    frames_in_block_ = 0;
    block_index_ = 0;
    hangover_ = 0;
    voiced_run_ = 0;
    voiced_smoothed_ = 0.0f;
}

double PitchEnergyVoiceDetector::update_noise_floor(double energy) {
    current_minimum_ = frames_in_block_ == 0 ? energy : std::min(current_minimum_, energy);
    block_minima_[block_index_] = current_minimum_;
    if (++frames_in_block_ == kFramesPerMinimumBlock) {
        frames_in_block_ = 0;
        block_index_ = (block_index_ + 1) % kMinimumBlocks;
    }
    return *std::min_element(block_minima_.begin(), block_minima_.end());
}

float PitchEnergyVoiceDetector::periodicity() const {
    // Normalised autocorrelation over the pitch lags; only local maxima count, so a
    // correlation that merely decays from lag 0 (low-frequency noise) scores low.
    // The energy of the window's first n values, summed once for all lags in
    // the order each lag would sum them.
    std::array<double, kWindow + 1> head_energy{};
    for (std::size_t i = 0; i < kWindow; ++i) {
        const double a = band_[i];
        head_energy[i + 1] = head_energy[i] + a * a;
    }
    std::array<double, kSummedLags> xy{};
    std::array<double, kSummedLags> yy{};
    lag_sums_any(band_.data(), xy.data(), yy.data());
    std::array<float, kMaxLag + 2> r{};
    for (std::size_t lag = kMinLag - 1; lag <= kMaxLag + 1; ++lag) {
        const double xx = head_energy[kWindow - lag];
        const double denom = std::sqrt(xx * yy[lag - (kMinLag - 1)]);
        r[lag] = denom > 1e-20 ? static_cast<float>(xy[lag - (kMinLag - 1)] / denom) : 0.0f;
    }
    float best = 0.0f;
    for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
        if (r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) best = std::max(best, r[lag]);
    }
    return best;
}

float PitchEnergyVoiceDetector::score(std::span<const std::int16_t, kVoiceFrameSamples> frame) {
    // Shift the band-limited history by one decimated frame.
    std::copy(band_.begin() + kDecimatedFrame, band_.end(), band_.begin());
    double energy = 0.0;
    double band_energy = 0.0;
    for (std::size_t i = 0; i < kVoiceFrameSamples; ++i) {
        const float x = static_cast<float>(frame[i]) * (1.0f / 32768.0f);
        energy += static_cast<double>(x) * x;
        const float hp = kHighPassPole * (hp_prev_out_ + x - hp_prev_in_);
        hp_prev_in_ = x;
        hp_prev_out_ = hp;
        lp1_ += kLowPassGain * (hp - lp1_);
        lp2_ += kLowPassGain * (lp1_ - lp2_);
        if (i % kDecimation == kDecimation - 1) {
            band_[kWindow - kDecimatedFrame + i / kDecimation] = lp2_;
            band_energy += static_cast<double>(lp2_) * lp2_;
        }
    }
    energy /= static_cast<double>(kVoiceFrameSamples);

    band_energy /= static_cast<double>(kDecimatedFrame);

    // Loudness is judged in the pitch band, where voiced speech keeps most of its
    // energy and broadband noise only a part of its own.
    const double floor = update_noise_floor(band_energy);
    const double snr_db = 10.0 * std::log10((band_energy + 1e-12) / (floor + 1e-12));
    const float voiced = clamp01((periodicity() - 0.30f) / 0.20f);
    voiced_smoothed_ = 0.5f * voiced_smoothed_ + 0.5f * voiced;
    const float loudness = clamp01(static_cast<float>((snr_db - 2.0) / 6.0));

    if (energy < kAbsoluteFloor) {
        hangover_ = 0;
        voiced_run_ = 0;
        return 0.0f;
    }
    const float raw = std::max(voiced, voiced_smoothed_) * loudness;
    if (raw >= 0.5f) {
        if (++voiced_run_ >= kFramesToArmHangover) hangover_ = kHangoverFrames;
        return raw;
    }
    voiced_run_ = 0;
    if (hangover_ > 0 && snr_db >= 2.0) {
        --hangover_;
        return 0.5f + 0.4f * static_cast<float>(hangover_) / static_cast<float>(kHangoverFrames);
    }
    hangover_ = 0;
    return raw;
}

std::unique_ptr<VoiceDetector> make_default_voice_detector() { return std::make_unique<PitchEnergyVoiceDetector>(); }

}  // namespace norvalis::audio::activity
