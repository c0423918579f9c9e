#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace norvalis::audio::testing {

// Noise shaped like speech: a resonant filter over random excitation, in syllable-like
// bursts, so envelopes and spectra carry the structure the delay search looks for.
inline std::vector<float> speechlike(std::size_t n, unsigned seed, std::uint32_t rate = 24000) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> out(n);
    float a = 0.0f, b = 0.0f;
    std::size_t burst_left = 0;
    float level = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        if (burst_left == 0) {
            burst_left = static_cast<std::size_t>(rate * (0.08f + 0.25f * u(rng)));
            level = u(rng) < 0.25f ? 0.0f : 0.02f + 0.08f * u(rng);
        }
        --burst_left;
        const float v = g(rng) + 1.6f * a - 0.8f * b;
        b = a;
        a = v;
        out[i] = level * v;
    }
    return out;
}

// The echo path: `delay` samples late through a short decaying response.
inline std::vector<float> echo_of(const std::vector<float>& x, std::size_t delay, float gain = 0.5f) {
    std::vector<float> y(x.size(), 0.0f);
    const float taps[] = {1.0f, -0.5f, 0.25f, 0.1f, -0.05f};
    for (std::size_t i = delay; i < x.size(); ++i) {
        float acc = 0.0f;
        for (std::size_t t = 0; t < 5 && i >= delay + t; ++t) acc += taps[t] * x[i - delay - t];
        y[i] = gain * acc;
    }
    return y;
}

inline double power(const float* x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
    return n ? s / double(n) : 0.0;
}

}  // namespace norvalis::audio::testing
