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
    std::size_t max_delay = 4000;  // samples
    std::size_t coarse_fft = 8192;
    std::size_t g = 16;  // samples per envelope value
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
    std::uint64_t window_first_ = 0;  // envelope index of window_[0]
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
        return reference_active && !double_talk && !protection_active && coherence >= 0.6f && residual_ratio < 0.2f;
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

    TrackerState state() const { return status_.state; }
    bool reacquiring() const { return status_.reacquiring; }
    ReacquireTrigger last_trigger() const { return status_.trigger; }
    std::uint32_t reacquisitions() const { return status_.reacquisitions; }
    std::uint32_t tracking_moves() const { return status_.tracking_moves; }
    std::optional<std::uint64_t> last_lock() const { return status_.last_lock; }
    std::uint64_t window_offset() const { return coarse_.offset(); }

private:
    // Where the tracker stands and what it did: what the engine reports.
    struct Status {
        TrackerState state = TrackerState::Searching;
        bool reacquiring = false;
        std::optional<int> lock_kind;
        ReacquireTrigger trigger = ReacquireTrigger::None;
        std::uint32_t reacquisitions = 0;
        std::uint32_t tracking_moves = 0;
        std::optional<std::uint64_t> last_lock;

        void locked(std::uint64_t delay, int kind);
        void searching_again(ReacquireTrigger why);
        void count_move();
    };

    // While not locked: the envelope search's candidate the coarse search is to
    // confirm, the candidate kept from an earlier round, and the back-off of an
    // envelope search that found nothing.
    struct Acquisition {
        std::optional<EnvelopeCandidate> candidate;
        std::optional<EnvelopeCandidate> pending_candidate;
        std::size_t frames_since_candidate = 0;
        std::size_t pending_promotions = 0;
        std::size_t exhausted_frames = 0;
        std::size_t exhausted_backoff = 1;

        void take(const EnvelopeCandidate& c);
        void drop_candidate();
        // Drops both candidates; the exhaustion back-off stays.
        void forget_candidates();
        // Keeps the unconfirmed candidate (up to 8 times) for the next one to agree with.
        void promote_candidate();
        // Counts a frame of an exhausted search; true when it is to start over.
        bool exhausted_restart_due();
    };

    // While locked the coarse frames are judged in pairs, from sums restarted every
    // few pairs.
    struct FramePairs {
        std::size_t frames_in_pair = 0;
        std::size_t pairs_since_restart = 0;
        bool pair_used = false;

        // Counts a frame; once a pair is complete, whether any of its frames was used.
        std::optional<bool> complete(bool used);
        // Counts a complete pair; true when the sums are to restart.
        bool sums_due();
    };

    // Locked tracking: the counts that lead to a reacquisition, the move waiting for
    // confirmation, and the throttle of a stable lock.
    struct LockedTracking {
        std::size_t misses = 0;
        std::size_t edges = 0;
        std::size_t jumps = 0;
        std::size_t double_talk_wait = 0;
        bool discontinuity_recovery = false;
        std::optional<std::uint64_t> pending_move;
        std::size_t pending_move_count = 0;
        std::size_t stable_decisions = 0;
        std::size_t throttle_backoff = 1;
        std::optional<std::uint64_t> previous_estimate;

        void clear_counts();
        void forget_move();
        void not_stable();
        // Starting over after a reacquisition: counts, move and throttle.
        void restart();
    };

    TrackerDecision on_candidate(const EnvelopeCandidate& candidate);
    TrackerDecision on_frame(const CoarseFrame& frame, const FilterHealth& health, std::optional<std::uint64_t> delay);
    TrackerDecision acquire(const std::optional<CoarseEstimate>& estimate);
    TrackerDecision track(const std::optional<CoarseEstimate>& estimate, const FilterHealth& health,
                          std::uint64_t delay);
    TrackerDecision lock(std::uint64_t delay, int kind);
    void reacquire(ReacquireTrigger trigger);
    void recenter(std::uint64_t around);
    bool inside_window(std::uint64_t delay) const;

    DelaySizes sizes_;
    EnvelopeSearch envelope_;
    CoarseSearch coarse_;
    Status status_;
    Acquisition acquisition_;
    FramePairs pairs_;
    LockedTracking tracking_;
};

}  // namespace norvalis::audio::aec
