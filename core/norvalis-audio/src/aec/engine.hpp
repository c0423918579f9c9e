/*
 * Declares an echo engine that takes its two streams separately: reference samples through
 * push_reference into a ring, and 256-sample capture blocks through process. The delay held
 * between them decides which reference samples the adaptive filter sees beside a capture block.
 * The ring, the stream positions, the lead statistics and the filter all carry over from block to
 * block, so one engine serves one pair of streams. Callers get an engine only from create, and the
 * unique_ptr members make it impossible to copy.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/audio/aec.hpp"
#include "aec/delay.hpp"
#include "aec/echo_filter.hpp"
#include "aec/fft.hpp"

namespace norvalis::audio::aec {

struct EchoEngineConfig {
    // Repeats the default of EchoFilterConfig, as sample_rate, filter_ms and residual_suppression
    // do; a default changed in one struct does not follow in the other.
    double suppression_weight = 0.0003;
    // (dry_fade_ms, wet_fade_ms): toward unfiltered output and back toward filtered.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> fade = std::pair<std::uint32_t, std::uint32_t>{100, 200};
    bool fixed_delay = false;
    std::uint16_t fixed_delay_ms = 0;
    std::uint32_t sample_rate = 16000;
    // At the default rate 200 ms is 3200 samples, which is 12.5 filter blocks of 256.
    std::uint16_t filter_ms = 200;
    std::uint16_t max_delay_ms = 250;
    std::uint16_t history_ms = 1000;
    bool residual_suppression = true;
};

enum class DelayStatus { Searching, Relocated, Locked, Reacquiring };
std::string_view delay_status_name(DelayStatus s);

struct EngineMetrics {
    // Empty means that no delay is held, which differs from a delay of 0.
    std::optional<std::uint64_t> delay;
    DelayStatus status = DelayStatus::Searching;
    ReacquireTrigger trigger = ReacquireTrigger::None;
    std::uint64_t reacquisitions = 0;
    std::uint64_t tracking_moves = 0;
    std::uint64_t reference_starved = 0;
    EchoFilterMetrics filter;
};

// Lines the capture stream up with the reference ring, estimates and tracks the echo
// delay, and runs the adaptive filter over the capture with the delayed reference.
class EchoEngine {
public:
    // Equals EchoFilter::kBlock, so one capture block completes exactly one filter block when no
    // pairs are pending.
    static constexpr std::size_t kBlock = 256;

    static std::expected<EchoEngine, EngineConfigError> create(const EchoEngineConfig& config);

    void push_reference(std::span<const float> samples);
    // Appends 256 output samples for a 256-sample capture block.
    std::expected<void, std::string> process(std::span<const float> capture, std::vector<float>& output);
    void reset();
    void note_discontinuity(std::uint64_t position);
    EngineMetrics metrics() const;

    // Counters beyond the metrics.
    std::uint64_t samples_without_delay() const { return samples_without_delay_; }
    std::uint64_t resyncs() const { return resyncs_; }
    std::uint64_t hints() const { return hints_; }
    std::uint64_t reference_starved() const { return reference_starved_; }
    float mix() const { return mix_; }
    const EchoEngineConfig& config() const { return config_; }
    // Bounds how far back the reference can be read: with a capacity of 16000 and 20000 samples
    // written, only positions 4000 to 19999 are still there.
    std::size_t ring_capacity() const { return ring_.capacity(); }

private:
    EchoEngine(const EchoEngineConfig& config, std::size_t ring_capacity);
    void clear_lead_statistics();
    void lead_check();
    void resync();
    FilterHealth filter_health() const;

    EchoEngineConfig config_;
    DelaySizes sizes_;
    ReferenceRing ring_;
    bool aligned_ = false;
    std::uint64_t capture_start_ = 0;
    std::uint64_t processed_ = 0;
    // lead statistics
    std::uint64_t last_ring_position_ = 0;
    std::size_t window_blocks_ = 0;
    // Empty until a lead is recorded, so that 0 remains a valid minimum or maximum.
    std::optional<std::uint64_t> lead_min_, lead_max_;
    std::uint64_t largest_block_ = 0;
    std::optional<std::uint64_t> previous_min_, previous_max_;
    std::uint64_t previous_largest_ = 0;
    std::size_t blocks_without_overshoot_ = 0;
    std::size_t quiet_before_run_ = 0;
    std::size_t overshoots_ = 0;
    std::uint64_t overshoot_peak_ = 0;

    bool hint_ = false;
    std::optional<std::uint64_t> delay_;
    std::unique_ptr<DelayEstimator> estimator_;
    // Held through the interface, whose virtual destructor lets this pointer delete the concrete
    // filter correctly.
    std::unique_ptr<AdaptiveEchoFilter> filter_;
    float mix_ = 1.0f;
    float step_down_ = 0.0f;
    float step_up_ = 0.0f;
    std::uint64_t reference_starved_ = 0;
    std::uint64_t samples_without_delay_ = 0;
    std::uint64_t resyncs_ = 0;
    std::uint64_t hints_ = 0;
    std::uint64_t blocks_without_delay_ = 0;
    std::uint64_t most_blocks_without_delay_ = 0;
    std::vector<float> filtered_;
};

}  // namespace norvalis::audio::aec
