#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "aec/fft.hpp"

namespace norvalis::audio::aec {

struct EchoFilterMetrics {
    std::uint64_t reset_count = 0;
    float erle_db = 0.0f;
    float coherence = 0.0f;
    float residual_ratio = 0.0f;
    bool double_talk = false;
    bool protection_active = false;
    bool reference_active = false;
};

// What the echo-cancellation engine needs of an adaptive filter.
class AdaptiveEchoFilter {
public:
    virtual ~AdaptiveEchoFilter() = default;
    // Consumes (capture, reference) pairs up to the shorter input; appends one block of
    // output per 256 pairs.
    virtual void process(std::span<const float> capture, std::span<const float> reference,
                         std::vector<float>& output) = 0;
    // Runs the pending pairs as one zero-padded block without adapting.
    virtual void flush(std::vector<float>& output) = 0;
    virtual std::size_t block_size() const = 0;
    virtual void reset() = 0;
    virtual EchoFilterMetrics metrics() const = 0;
};

struct EchoFilterConfig {
    std::uint32_t sample_rate = 16000;
    std::uint16_t filter_ms = 200;
    bool residual_suppression = true;
    double suppression_weight = 0.0003;
};

// Partitioned-block frequency-domain adaptive filter with a background (adapting) and a
// foreground (output) weight set, a coherence-based double-talk detector and optional
// per-bin residual echo suppression.
class EchoFilter final : public AdaptiveEchoFilter {
public:
    static constexpr std::size_t kBlock = 256;
    static constexpr std::size_t kWindow = 512;
    static constexpr std::size_t kBins = 257;

    explicit EchoFilter(const EchoFilterConfig& config);

    void process(std::span<const float> capture, std::span<const float> reference,
                 std::vector<float>& output) override;
    void flush(std::vector<float>& output) override;
    std::size_t block_size() const override { return kBlock; }
    void reset() override;
    EchoFilterMetrics metrics() const override;

    std::size_t partitions() const { return partitions_; }

private:
    void run_block(bool adapt, std::span<float, kBlock> out);
    void background_reset();
    void suppression_reset();
    void echo_estimate(const std::vector<Complex>& weights, std::array<float, kBlock>& y);
    Complex& x_spec(std::size_t age, std::size_t k) {
        return reference_spectra_[((slot_ + partitions_ - age) % partitions_) * kBins + k];
    }

    EchoFilterConfig config_;
    std::size_t partitions_;
    RealFft fft_{kWindow};

    std::array<float, kWindow> reference_window_{};
    std::vector<Complex> reference_spectra_;  // partitions x bins, ring by slot
    std::size_t slot_;
    std::vector<Complex> background_;
    std::vector<Complex> foreground_;
    std::array<double, kBins> bin_power_smoothed_{};
    std::array<double, kBins> step_per_bin_{};
    double step_ = 1.0;
    double energy_e1_ = 0.0;
    double energy_e2_ = 0.0;
    std::uint32_t diverged_blocks_ = 0;
    std::uint32_t quiet_blocks_ = 0;
    double coherence_fast_ = 0.0;
    double coherence_dev_ = 0.0;
    double coherence_slow_ = 0.0;
    bool converged_ = false;
    std::uint32_t warmup_blocks_ = 0;
    bool double_talk_state_ = false;
    bool protection_active_ = false;
    bool double_talk_ = false;
    double reference_peak_energy_ = 0.0;
    bool reference_active_ = false;
    bool reference_nonzero_ = false;
    std::array<double, kBins> echo_psd_{};
    std::array<double, kBins> error_psd_{};
    std::array<double, kBins> gain_{};
    std::array<double, kBins> gain_smoothed_{};
    std::array<float, kWindow> error_window_{};
    double capture_energy_smoothed_ = 0.0;
    double output_energy_smoothed_ = 0.0;
    double erle_in_ = 0.0;
    double erle_out_ = 0.0;
    std::uint64_t reset_count_ = 0;
    std::array<float, kBlock> pending_capture_{};
    std::array<float, kBlock> pending_reference_{};
    std::size_t pending_ = 0;

    // scratch, sized once
    std::vector<Complex> spectrum_;
    std::vector<Complex> accum_;
    std::array<Complex, kBins> echo_spectrum_{};  // Y2 of the current block
    std::vector<float> time_;
    std::array<float, kWindow> window_scratch_{};
    std::array<double, kBins> bin_power_{};
    std::array<double, kBins> mu_{};
};

}  // namespace norvalis::audio::aec
