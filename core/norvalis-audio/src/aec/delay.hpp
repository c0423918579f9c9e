#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "aec/coarse.hpp"
#include "aec/fft.hpp"

namespace norvalis::audio::aec {

enum class TrackerState { Searching, Relocated, Locked };
enum class ReacquireTrigger { None, TrackingEdge, ConfidenceLost, EstimatorJumping, Discontinuity };

std::string_view trigger_name(ReacquireTrigger t);

// Sizes derived from the engine configuration.
struct DelaySizes {
    std::uint32_t rate = 16000;
    std::size_t max_delay = 4000;     // samples
    std::size_t coarse_fft = 8192;
    std::size_t g = 16;               // samples per envelope value
    std::size_t envelope_window = 256;
    std::size_t envelope_history = 1000;
    std::size_t edge_guard = 8;
    std::size_t sidelobe = 30;

    std::uint64_t ms(std::uint64_t milliseconds) const {
        const std::uint64_t v = milliseconds * rate / 1000;
        return v == 0 ? 1 : v;
    }
};

struct EnvelopeCandidate {
    std::uint64_t delay = 0;
    double correlation = 0.0;
};

// Correlates ~1 ms envelopes of capture and reference over a long history, for a first
// idea of the delay that the coarse search then confirms.
class EnvelopeSearch {
public:
    explicit EnvelopeSearch(const DelaySizes& sizes);

    void push_reference(float magnitude);
    std::optional<EnvelopeCandidate> push_capture(float magnitude, std::uint64_t position);
    // Starts over: sums, partial window and the exhaustion state.
    void restart();
    void reset();  // also forgets the reference envelope
    bool exhausted() const { return exhausted_; }

private:
    std::optional<EnvelopeCandidate> analyse_window();

    DelaySizes sizes_;
    // reference envelope ring, indexed by envelope position
    std::vector<float> reference_;
    std::uint64_t reference_written_ = 0;
    double reference_accumulator_ = 0.0;
    std::size_t reference_count_ = 0;
    // capture envelope
    double capture_accumulator_ = 0.0;
    std::size_t capture_count_ = 0;
    std::vector<float> window_;
    std::uint64_t window_first_ = 0;   // envelope index of window_[0]
    std::size_t window_fill_ = 0;
    // per-lag sums
    std::vector<double> lag_sums_;
    std::size_t windows_used_ = 0;
    std::size_t windows_without_candidate_ = 0;
    bool exhausted_ = false;
    std::vector<float> segment_;
};

// Health of the adaptive filter as the tracker sees it.
struct FilterHealth {
    bool reference_active = false;
    bool double_talk = false;
    bool protection_active = false;
    float coherence = 0.0f;
    float residual_ratio = 0.0f;

    bool working_well() const {
        return reference_active && !double_talk && !protection_active && coherence >= 0.6f &&
               residual_ratio < 0.2f;
    }
};

struct TrackerDecision {
    enum class Kind { None, Lock, Relocate } kind = Kind::None;
    std::uint64_t delay = 0;
};

// Envelope search, coarse search and the tracker that turns their estimates into a
// delay to use.
class DelayEstimator {
public:
    explicit DelayEstimator(const DelaySizes& sizes);

    void push_reference(float sample);
    // Runs the searches over one capture block whose first sample sits at `position`.
    TrackerDecision on_capture(std::span<const float> block, std::uint64_t position, const ReferenceRing& ring,
                               const FilterHealth& health, std::optional<std::uint64_t> delay);
    // Forgets search progress (alignment changed); keeps the tracker state.
    void clear_search(bool discontinuity);
    void note_discontinuity();
    void reset();

    TrackerState state() const { return state_; }
    bool reacquiring() const { return reacquiring_; }
    ReacquireTrigger last_trigger() const { return trigger_; }
    std::uint32_t reacquisitions() const { return reacquisitions_; }
    std::uint32_t tracking_moves() const { return tracking_moves_; }
    std::optional<std::uint64_t> last_lock() const { return last_lock_; }
    std::uint64_t window_offset() const { return coarse_.offset(); }

private:
    TrackerDecision on_candidate(const EnvelopeCandidate& candidate);
    TrackerDecision on_frame(const CoarseFrame& frame, const FilterHealth& health,
                             std::optional<std::uint64_t> delay);
    TrackerDecision acquire(const std::optional<CoarseEstimate>& estimate);
    TrackerDecision track(const std::optional<CoarseEstimate>& estimate, const FilterHealth& health,
                          std::uint64_t delay);
    TrackerDecision lock(std::uint64_t delay, int kind);
    void reacquire(ReacquireTrigger trigger);
    void recenter(std::uint64_t around);
    void clear_tracking_counts();
    bool inside_window(std::uint64_t delay) const;

    DelaySizes sizes_;
    EnvelopeSearch envelope_;
    CoarseSearch coarse_;

    TrackerState state_ = TrackerState::Searching;
    bool reacquiring_ = false;
    std::optional<int> lock_kind_;
    ReacquireTrigger trigger_ = ReacquireTrigger::None;
    std::uint32_t reacquisitions_ = 0;
    std::uint32_t tracking_moves_ = 0;
    std::optional<std::uint64_t> last_lock_;
    std::optional<EnvelopeCandidate> candidate_;
    std::optional<EnvelopeCandidate> pending_candidate_;
    std::size_t frames_since_candidate_ = 0;
    std::size_t pending_promotions_ = 0;
    std::size_t exhausted_frames_ = 0;
    std::size_t exhausted_backoff_ = 1;
    // locked tracking
    std::size_t frames_in_pair_ = 0;
    std::size_t pairs_since_restart_ = 0;
    bool pair_used_ = false;
    std::size_t misses_ = 0;
    std::size_t edges_ = 0;
    std::size_t jumps_ = 0;
    std::size_t double_talk_wait_ = 0;
    bool discontinuity_recovery_ = false;
    std::optional<std::uint64_t> pending_move_;
    std::size_t pending_move_count_ = 0;
    std::size_t stable_decisions_ = 0;
    std::size_t throttle_backoff_ = 1;
    std::optional<std::uint64_t> previous_estimate_;
};

}  // namespace norvalis::audio::aec
