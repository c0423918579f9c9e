#pragma once

#include <algorithm>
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

#include "aec/delay.hpp"
#include "aec/echo_filter.hpp"
#include "aec/fft.hpp"
#include "norvalis/audio/aec.hpp"

namespace norvalis::audio::aec {

struct EchoEngineConfig {
    double suppression_weight = 0.0003;
    // (dry_fade_ms, wet_fade_ms): toward unfiltered output and back toward filtered.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> fade = std::pair<std::uint32_t, std::uint32_t>{100, 200};
    bool fixed_delay = false;
    std::uint16_t fixed_delay_ms = 0;
    std::uint32_t sample_rate = 16000;
    std::uint16_t filter_ms = 200;
    std::uint16_t max_delay_ms = 250;
    std::uint16_t history_ms = 1000;
    bool residual_suppression = true;
};

enum class DelayStatus { Searching, Relocated, Locked, Reacquiring };
std::string_view delay_status_name(DelayStatus s);

struct EngineMetrics {
    std::optional<std::uint64_t> delay;
    DelayStatus status = DelayStatus::Searching;
    ReacquireTrigger trigger = ReacquireTrigger::None;
    std::uint64_t reacquisitions = 0;
    std::uint64_t tracking_moves = 0;
    std::uint64_t reference_starved = 0;
    EchoFilterMetrics filter;
};

// How far the reference ring runs ahead of the capture, block by block, over two windows
// of blocks: a lead that leaves the ring or keeps overshooting what was seen means the
// capture is to be lined up anew.
class LeadStatistics {
public:
    // Starts over at the ring's current write position.
    void clear(std::uint64_t ring_position);
    // Takes the ring's write position and the capture block's lead behind it; answers
    // whether the capture is to be lined up anew.
    bool needs_resync(std::uint64_t ring_position, std::uint64_t lead, std::size_t ring_capacity);

private:
    std::uint64_t last_ring_position_ = 0;
    std::size_t window_blocks_ = 0;
    std::optional<std::uint64_t> lead_min_, lead_max_;
    std::uint64_t largest_block_ = 0;
    std::optional<std::uint64_t> previous_min_, previous_max_;
    std::uint64_t previous_largest_ = 0;
    std::size_t blocks_without_overshoot_ = 0;
    std::size_t quiet_before_run_ = 0;
    std::size_t overshoots_ = 0;
    std::uint64_t overshoot_peak_ = 0;
};

// Lines the capture stream up with the reference ring, estimates and tracks the echo
// delay, and runs the adaptive filter over the capture with the delayed reference.
class EchoEngine {
public:
    static constexpr std::size_t kBlock = 256;

    static std::expected<EchoEngine, EngineConfigError> create(const EchoEngineConfig& config);

    void push_reference(std::span<const float> samples);
    // Appends 256 output samples for a 256-sample capture block.
    std::expected<void, std::string> process(std::span<const float> capture, std::vector<float>& output);
    void reset();
    void note_discontinuity(std::uint64_t position);
    EngineMetrics metrics() const;

    // Counters beyond the metrics.
    std::uint64_t samples_without_delay() const { return counters_.samples_without_delay; }
    std::uint64_t resyncs() const { return counters_.resyncs; }
    std::uint64_t hints() const { return counters_.hints; }
    std::uint64_t reference_starved() const { return counters_.reference_starved; }
    float mix() const { return fade_.mix; }
    const EchoEngineConfig& config() const { return config_; }
    std::size_t ring_capacity() const { return ring_.capacity(); }

private:
    // Where the capture stream starts in reference ring positions.
    struct Alignment {
        bool aligned = false;
        std::uint64_t capture_start = 0;
        std::uint64_t processed = 0;

        std::uint64_t block_position() const { return capture_start + processed; }
    };

    // The mix of filtered and unfiltered capture, faded per sample.
    struct Fade {
        float mix = 1.0f;
        float step_down = 0.0f;
        float step_up = 0.0f;

        void step(bool toward_filtered) {
            mix = toward_filtered ? std::min(1.0f, mix + step_up) : std::max(0.0f, mix - step_down);
        }
    };

    struct Counters {
        std::uint64_t reference_starved = 0;
        std::uint64_t samples_without_delay = 0;
        std::uint64_t resyncs = 0;
        std::uint64_t hints = 0;
        std::uint64_t blocks_without_delay = 0;
        std::uint64_t most_blocks_without_delay = 0;

        void hint(bool have_delay);
    };

    EchoEngine(const EchoEngineConfig& config, std::size_t ring_capacity);
    void clear_lead_statistics();
    void lead_check();
    void resync();
    FilterHealth filter_health() const;

    EchoEngineConfig config_;
    DelaySizes sizes_;
    ReferenceRing ring_;
    Alignment alignment_;
    LeadStatistics lead_;
    bool hint_ = false;
    std::optional<std::uint64_t> delay_;
    std::unique_ptr<DelayEstimator> estimator_;
    std::unique_ptr<AdaptiveEchoFilter> filter_;
    Fade fade_;
    Counters counters_;
    std::vector<float> filtered_;
};

}  // namespace norvalis::audio::aec
