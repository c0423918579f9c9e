#pragma once

// Partitioned-block frequency-domain adaptive echo filter of the echo engine: 256-sample
// blocks, 512-point transforms, spectra in double precision. process consumes (capture,
// reference) pairs and appends 256 output samples per full block; flush emits the pending
// tail without adapting. After construction it allocates nothing beyond growing the
// caller's output vector.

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
    // Spectra are kept as separate real and imaginary parts, each partition's bins padded
    // to a whole number of vectors (the padding stays zero).
    static constexpr std::size_t kStride = 260;
    using Bins = std::array<double, kStride>;

    void run_block(bool adapt, std::span<float, kBlock> out);
    void background_reset();
    void suppression_reset();
    // Y := sum over partitions of W_i X_i; y := the second half of its inverse transform.
    void echo_estimate(const std::vector<double>& w_re, const std::vector<double>& w_im, Bins& y_re, Bins& y_im,
                       std::array<float, kBlock>& y);
    void adapt_background(const std::array<float, kBlock>& e1);
    std::size_t x_offset(std::size_t age) const { return ((slot_ + partitions_ - age) % partitions_) * kStride; }

    EchoFilterConfig config_;
    std::size_t partitions_;
    RealFft fft_{kWindow};

    std::array<float, kWindow> reference_window_{};
    // partitions x kStride each; the reference spectra are a ring by slot
    std::vector<double> x_re_, x_im_;
    std::size_t slot_;
    std::vector<double> w1_re_, w1_im_;  // background
    std::vector<double> w2_re_, w2_im_;  // foreground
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
    Bins y1_re_{}, y1_im_{};          // Y1 of the current block
    Bins y2_re_{}, y2_im_{};          // Y2 of the current block
    Bins error_re_{}, error_im_{};    // E1, then E2
    std::array<float, kWindow> time_{};
    Bins bin_power_{};
    Bins mu_{};
    std::vector<std::size_t> x_at_;  // offset of X_i, newest first
    std::vector<double> lane_re_, lane_im_, lane_out_re_, lane_out_im_;  // kStride x lanes
    std::vector<float> lane_time_;                                        // kWindow x lanes
    Bins zeros_{};
};

}  // namespace norvalis::audio::aec
