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

    void process(std::span<const float> capture, std::span<const float> reference, std::vector<float>& output) override;
    void flush(std::vector<float>& output) override;
    std::size_t block_size() const override { return kBlock; }
    void reset() override;
    EchoFilterMetrics metrics() const override;

    std::size_t partitions() const { return reference_.partitions(); }

private:
    // Spectra are kept as separate real and imaginary parts, each partition's bins padded
    // to a whole number of vectors (the padding stays zero).
    static constexpr std::size_t kStride = 260;
    using Bins = std::array<double, kStride>;
    using Block = std::array<float, kBlock>;

    // The reference spectra of the last `partitions` blocks, a ring by slot, and the
    // window they are transformed from.
    class ReferenceSpectra {
    public:
        explicit ReferenceSpectra(std::size_t partitions);
        void reset();  // keeps whether a nonzero sample was ever seen
        // Shifts the block into the window and transforms it into the newest slot.
        void push(const Block& x, RealFft& fft);

        std::size_t partitions() const { return partitions_; }
        bool ever_nonzero() const { return nonzero_; }
        const double* re() const { return re_.data(); }
        const double* im() const { return im_.data(); }
        // Offset of X_i in re() and im(), newest first.
        const std::size_t* offsets() const { return x_at_.data(); }

    private:
        std::size_t offset(std::size_t age) const { return ((slot_ + partitions_ - age) % partitions_) * kStride; }

        std::size_t partitions_;
        std::array<float, kWindow> window_{};
        std::vector<double> re_, im_;  // partitions x kStride each
        std::size_t slot_ = 0;
        std::vector<std::size_t> x_at_;
        bool nonzero_ = false;
    };

    // The two weight sets, partitions x kStride each.
    struct FilterWeights {
        std::vector<double> w1_re, w1_im;  // background
        std::vector<double> w2_re, w2_im;  // foreground

        explicit FilterWeights(std::size_t values);
        void clear();
        void clear_background();
        void copy_foreground_to_background();
        void move_foreground_toward_background(double mix);
        void halve_foreground();
    };

    // The background's step control and the scratch its gradients run through.
    class BackgroundAdaptation {
    public:
        BackgroundAdaptation();
        void reset();
        // Per bin the step from the reference power; per partition the gradient
        // mu conj(X_i) E, constrained to the first half of its time response, added to
        // the background weights. Answers whether a weight turned non-finite.
        bool adapt(const Bins& e_re, const Bins& e_im, double step, const ReferenceSpectra& x, FilterWeights& w,
                   RealFft& fft);

    private:
        std::array<double, kBins> bin_power_smoothed_{};
        std::array<double, kBins> step_per_bin_{};
        Bins bin_power_{};
        Bins mu_{};
        std::vector<double> lane_re_, lane_im_, lane_out_re_, lane_out_im_;  // kStride x lanes
        std::vector<float> lane_time_;                                       // kWindow x lanes
        Bins zeros_{};
    };

    // Coherence between the background echo estimate and the capture: whether the
    // reference is active, whether the near end talks over it, and the step size.
    class DoubleTalkDetector {
    public:
        void reset();
        // r, cap, echo: energies of reference, capture and background echo in the block;
        // cross: their echo-capture cross term.
        void judge(double r, double cap, double echo, double cross);

        bool reference_active() const { return reference_active_; }
        bool converged() const { return converged_; }
        bool protection_active() const { return protection_active_; }
        bool double_talk_state() const { return double_talk_state_; }
        bool double_talk() const { return double_talk_; }
        double step() const { return step_; }
        double coherence() const { return coherence_slow_; }

    private:
        double step_ = 1.0;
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
    };

    // What the comparison of the two weight sets asks of the foreground.
    struct ForegroundUpdate {
        enum class Kind { None, CopyBack, MoveToward } kind = Kind::None;
        double mix = 0.0;
    };

    // Error energies of the two weight sets, capture and output energies, and the count
    // of the resets they and non-finite values caused.
    class DivergenceGuard {
    public:
        void reset();  // keeps the reset count
        void background_reset();
        void foreground_reset();
        ForegroundUpdate compare(const Block& e1, const Block& e2, bool disturbed);
        // Answers whether the output outgrew the capture; then the foreground is to be
        // halved and the block to go out unprocessed.
        bool output_too_loud(double capture_energy, double output_energy);
        std::uint64_t reset_count() const { return reset_count_; }

    private:
        double energy_e1_ = 0.0;
        double energy_e2_ = 0.0;
        std::uint32_t diverged_blocks_ = 0;
        std::uint32_t quiet_blocks_ = 0;
        double capture_energy_smoothed_ = 0.0;
        double output_energy_smoothed_ = 0.0;
        std::uint64_t reset_count_ = 0;
    };

    // Spectra and time samples of the block being run.
    struct BlockSpectra {
        Bins y1_re{}, y1_im{};        // Y1 of the current block
        Bins y2_re{}, y2_im{};        // Y2 of the current block
        Bins error_re{}, error_im{};  // E1, then E2
        std::array<float, kWindow> time{};
    };

    // Per-bin gains on the foreground error from the smoothed echo and error spectra.
    class ResidualSuppressor {
    public:
        void reset();  // also forgets the error window
        void reset_gains();
        void push_error(const Block& e2);
        // The error window with the gains applied: its second half into `result`.
        void apply(double weight, bool protection_active, const Bins& y2_re, const Bins& y2_im, BlockSpectra& block,
                   RealFft& fft, Block& result);

    private:
        std::array<double, kBins> echo_psd_{};
        std::array<double, kBins> error_psd_{};
        std::array<double, kBins> gain_{};
        std::array<double, kBins> gain_smoothed_{};
        std::array<float, kWindow> error_window_{};
    };

    // Long-term capture and output energies for the echo return loss enhancement.
    class ErleMeter {
    public:
        void reset();
        void add(const Block& capture, const Block& output);
        float erle_db() const;
        float residual_ratio() const;

    private:
        double in_ = 0.0;
        double out_ = 0.0;
    };

    void run_block(bool adapt, std::span<float, kBlock> out);
    void background_reset();
    // Y := sum over partitions of W_i X_i; y := the second half of its inverse transform.
    void echo_estimate(const std::vector<double>& w_re, const std::vector<double>& w_im, Bins& y_re, Bins& y_im,
                       Block& y);
    void adapt_background(const Block& e1);

    EchoFilterConfig config_;
    RealFft fft_{kWindow};
    ReferenceSpectra reference_;
    FilterWeights weights_;
    BackgroundAdaptation adaptation_;
    DoubleTalkDetector detector_;
    DivergenceGuard guard_;
    ResidualSuppressor suppressor_;
    ErleMeter erle_;
    BlockSpectra block_;
    Block pending_capture_{};
    Block pending_reference_{};
    std::size_t pending_ = 0;
};

}  // namespace norvalis::audio::aec
