/*
 * Finds the echo delay and then watches it. on_capture sends samples to a coarse search and,
 * before a lock, also to an envelope search that compares averaged magnitudes over a long history.
 * A Lock comes from a coarse estimate that agrees with an envelope candidate, from a confident
 * coarse estimate alone, or from two agreeing candidates. Once locked, track() judges pairs of
 * coarse frames: it keeps the delay, asks for a Relocate, or after repeated bad results goes back
 * to searching. Reference should be pushed first, as windows that lack too much of it are dropped.
 */
#include "aec/delay.hpp"

#include <algorithm>
#include <cmath>

#include "saturating.hpp"

namespace norvalis::audio::aec {
namespace {

using detail::distance;
using detail::sat_sub;

// Mean rectified reference level, about -70 dB from 1.0. At or below it a window is not used.
constexpr double kMinimumSegmentMean = 0.00031622777;
constexpr std::size_t kWindowsPerDecision = 4;
constexpr std::size_t kWindowsBeforeExhausted = 64;
// A coarse estimate exists from a peak of 10 times the mean, but locking on it alone takes 20.
constexpr double kConfident = 20.0;
constexpr std::size_t kPairsPerTrackingSum = 8;

}  // namespace

std::string_view trigger_name(ReacquireTrigger t) {
    switch (t) {
        case ReacquireTrigger::None: return "none";
        case ReacquireTrigger::TrackingEdge: return "tracking_edge";
        case ReacquireTrigger::ConfidenceLost: return "confidence_lost";
        case ReacquireTrigger::EstimatorJumping: return "estimator_jumping";
        case ReacquireTrigger::Discontinuity: return "discontinuity";
    }
    return "none";
}

// ---- envelope search ----

EnvelopeSearch::EnvelopeSearch(const DelaySizes& sizes) : sizes_(sizes) {
    // The ring is indexed by the running envelope count modulo its size. A window plus its history
    // must fit, and 4096 more values leave room for the reference to run ahead.
    reference_.assign(sizes.envelope_window + sizes.envelope_history + 4096, 0.0f);
    window_.assign(sizes.envelope_window, 0.0f);
    lag_sums_.assign(sizes.envelope_history + 1, 0.0);
    segment_.resize(sizes.envelope_window + sizes.envelope_history);
}

void EnvelopeSearch::push_reference(float magnitude) {
    reference_accumulator_ += magnitude;
    if (++reference_count_ < sizes_.g) return;
    reference_[reference_written_ % reference_.size()] =
        static_cast<float>(reference_accumulator_ / static_cast<double>(sizes_.g));
    ++reference_written_;
    reference_accumulator_ = 0.0;
    reference_count_ = 0;
}

// The reference envelope stays, so a new search can compare with past audio at once. reset() drops
// it too.
void EnvelopeSearch::restart() {
    capture_accumulator_ = 0.0;
    capture_count_ = 0;
    window_fill_ = 0;
    std::fill(lag_sums_.begin(), lag_sums_.end(), 0.0);
    windows_used_ = 0;
    windows_without_candidate_ = 0;
    exhausted_ = false;
}

void EnvelopeSearch::reset() {
    restart();
    std::fill(reference_.begin(), reference_.end(), 0.0f);
    reference_written_ = 0;
    reference_accumulator_ = 0.0;
    reference_count_ = 0;
}

std::optional<EnvelopeCandidate> EnvelopeSearch::push_capture(float magnitude, std::uint64_t position) {
    // Groups start at multiples of g in the stream, so they line up with the reference averages.
    // With g = 16, a start at position 5 has 11 values by position 15, too few, and that group is
    // dropped.
    if (position % sizes_.g == 0) {
        capture_accumulator_ = 0.0;
        capture_count_ = 0;
    }
    capture_accumulator_ += magnitude;
    if (++capture_count_ < sizes_.g || position % sizes_.g != sizes_.g - 1) return std::nullopt;
    const std::uint64_t index = position / sizes_.g;
    const float value = static_cast<float>(capture_accumulator_ / static_cast<double>(sizes_.g));
    capture_count_ = 0;
    capture_accumulator_ = 0.0;
    // A missing group breaks the window, so filling starts over from this one.
    if (window_fill_ > 0 && window_first_ + window_fill_ != index) window_fill_ = 0;
    if (window_fill_ == 0) window_first_ = index;
    window_[window_fill_++] = value;
    if (window_fill_ < window_.size()) return std::nullopt;
    window_fill_ = 0;
    return analyse_window();
}

std::optional<EnvelopeCandidate> EnvelopeSearch::analyse_window() {
    const std::size_t w = window_.size();
    const std::size_t h = sizes_.envelope_history;
    const std::uint64_t c0 = window_first_;
    const std::uint64_t oldest = reference_written_ > reference_.size() ? reference_written_ - reference_.size() : 0;
    if (c0 < h || c0 - h < oldest) return std::nullopt;
    const std::uint64_t start = c0 - h;
    const std::uint64_t end = c0 + w;
    if (end > reference_written_ && end - reference_written_ > w / 4) return std::nullopt;
    double segment_sum = 0.0;
    for (std::uint64_t e = start; e < end; ++e) {
        const float v = e < reference_written_ ? reference_[e % reference_.size()] : 0.0f;
        segment_[e - start] = v;
        segment_sum += v;
    }
    if (segment_sum / static_cast<double>(end - start) <= kMinimumSegmentMean) return std::nullopt;
    double window_mean = 0.0;
    for (float v : window_) window_mean += v;
    window_mean /= static_cast<double>(w);
    double window_var = 0.0;
    for (float v : window_) window_var += (v - window_mean) * (v - window_mean);
    // A flat window has no shape to match, and its variance is part of a divisor below.
    if (window_var / static_cast<double>(w) <= 1e-12) return std::nullopt;

    for (std::size_t lag = 0; lag <= h; ++lag) {
        // Lag 0 compares with the newest stretch of the segment and lag h with the oldest.
        // Dividing by both sums of squares gives a correlation from -1 to 1, so loud windows do
        // not outweigh quiet ones in lag_sums_.
        const float* r = &segment_[h - lag];
        double rm = 0.0;
        for (std::size_t i = 0; i < w; ++i) rm += r[i];
        rm /= static_cast<double>(w);
        double cross = 0.0, rr = 0.0;
        for (std::size_t i = 0; i < w; ++i) {
            const double a = window_[i] - window_mean;
            const double b = r[i] - rm;
            cross += a * b;
            rr += b * b;
        }
        lag_sums_[lag] += rr > 1e-12 ? cross / std::sqrt(window_var * rr) : 0.0;
    }
    if (++windows_used_ < kWindowsPerDecision) return std::nullopt;

    std::size_t best = 0;
    double best_value = -2.0;
    for (std::size_t lag = 0; lag <= h; ++lag) {
        const double avg = lag_sums_[lag] / static_cast<double>(windows_used_);
        if (avg > best_value) {
            best_value = avg;
            best = lag;
        }
    }
    // The best lag must average at least 0.25 and keep edge_guard away from the longest lag,
    // beyond which a better match could lie unseen.
    bool accept = best_value >= 0.25 && best + sizes_.edge_guard <= h;
    if (accept) {
        for (std::size_t lag = 0; lag <= h && accept; ++lag) {
            // A rival outside the sidelobe range must stay below two thirds of the best: with a
            // best of 0.6, another lag at 0.45 rejects the decision and one at 0.35 does not.
            if (distance(lag, best) > sizes_.sidelobe &&
                lag_sums_[lag] / static_cast<double>(windows_used_) >= best_value / 1.5) {
                accept = false;
            }
        }
    }
    std::fill(lag_sums_.begin(), lag_sums_.end(), 0.0);
    const std::size_t used = windows_used_;
    windows_used_ = 0;
    if (accept) {
        windows_without_candidate_ = 0;
        return EnvelopeCandidate{best * sizes_.g, best_value};
    }
    // A rejection adds 4 windows, so 16 in a row exhaust the search. on_capture then stops feeding
    // it until restart().
    windows_without_candidate_ += used;
    if (windows_without_candidate_ >= kWindowsBeforeExhausted) exhausted_ = true;
    return std::nullopt;
}

// ---- tracker parts ----

void DelayEstimator::Status::locked(std::uint64_t delay, int kind) {
    state = TrackerState::Locked;
    reacquiring = false;
    lock_kind = kind;
    last_lock = delay;
}

void DelayEstimator::Status::searching_again(ReacquireTrigger why) {
    state = TrackerState::Searching;
    reacquiring = true;
    if (reacquisitions < UINT32_MAX) ++reacquisitions;
    trigger = why;
}

void DelayEstimator::Status::count_move() {
    if (tracking_moves < UINT32_MAX) ++tracking_moves;
}

void DelayEstimator::Acquisition::take(const EnvelopeCandidate& c) {
    candidate = c;
    frames_since_candidate = 0;
}

void DelayEstimator::Acquisition::drop_candidate() {
    candidate.reset();
    frames_since_candidate = 0;
}

void DelayEstimator::Acquisition::forget_candidates() {
    candidate.reset();
    pending_candidate.reset();
    frames_since_candidate = 0;
    pending_promotions = 0;
}

// An unconfirmed candidate becomes the one that a later envelope result has to match. After eight
// promotions the pending one stays fixed until the candidates are forgotten.
void DelayEstimator::Acquisition::promote_candidate() {
    if (pending_promotions < 8) {
        pending_candidate = candidate;
        ++pending_promotions;
    }
    candidate.reset();
    frames_since_candidate = 0;
}

// The wait doubles with repeated failure: a backoff of 2 waits 32 frames, then come 64, 128 and
// 256, where it stays.
bool DelayEstimator::Acquisition::exhausted_restart_due() {
    if (++exhausted_frames < 16 * exhausted_backoff) return false;
    exhausted_frames = 0;
    exhausted_backoff = std::min<std::size_t>(exhausted_backoff * 2, 16);
    return true;
}

std::optional<bool> DelayEstimator::FramePairs::complete(bool used) {
    if (used) pair_used = true;
    if (++frames_in_pair < 2) return std::nullopt;
    frames_in_pair = 0;
    const bool any = pair_used;
    pair_used = false;
    return any;
}

bool DelayEstimator::FramePairs::sums_due() {
    if (++pairs_since_restart < kPairsPerTrackingSum) return false;
    pairs_since_restart = 0;
    return true;
}

void DelayEstimator::LockedTracking::clear_counts() {
    misses = 0;
    edges = 0;
    jumps = 0;
}

void DelayEstimator::LockedTracking::forget_move() {
    pending_move.reset();
    pending_move_count = 0;
}

void DelayEstimator::LockedTracking::not_stable() {
    stable_decisions = 0;
    throttle_backoff = 1;
}

// discontinuity_recovery and double_talk_wait keep their values, so the flag set in clear_search()
// survives reacquire().
void DelayEstimator::LockedTracking::restart() {
    clear_counts();
    forget_move();
    not_stable();
}

// ---- estimator and tracker ----

DelayEstimator::DelayEstimator(const DelaySizes& sizes)
    : sizes_(sizes), envelope_(sizes), coarse_(sizes.rate, sizes.max_delay, sizes.coarse_fft) {}

void DelayEstimator::push_reference(float sample) { envelope_.push_reference(std::fabs(sample)); }

void DelayEstimator::reset() {
    envelope_.reset();
    coarse_.set_offset(0);
    status_ = Status{};
    acquisition_ = Acquisition{};
    pairs_ = FramePairs{};
    tracking_ = LockedTracking{};
}

void DelayEstimator::clear_search(bool discontinuity) {
    envelope_.restart();
    coarse_.clear();
    acquisition_.drop_candidate();
    pairs_ = FramePairs{};
    if (discontinuity && status_.state == TrackerState::Locked) tracking_.discontinuity_recovery = true;
}

// clear_search() must come first: it sets the recovery flag while the state is still Locked, and
// reacquire() ends that state. Before a lock the search merely starts over and no reacquisition is
// counted.
void DelayEstimator::note_discontinuity() {
    clear_search(true);
    if (status_.state == TrackerState::Locked) reacquire(ReacquireTrigger::Discontinuity);
}

void DelayEstimator::reacquire(ReacquireTrigger trigger) {
    status_.searching_again(trigger);
    envelope_.restart();
    coarse_.clear();
    acquisition_.forget_candidates();
    tracking_.restart();
}

// Puts the delay three quarters into the window, which leaves more room for shorter delays: 5000
// with max_delay 4000 gives offset 2000 and a window from 2000 to 6000. Setting the offset also
// clears the coarse frame and sums.
void DelayEstimator::recenter(std::uint64_t around) { coarse_.set_offset(sat_sub(around, sizes_.max_delay * 3 / 4)); }

bool DelayEstimator::inside_window(std::uint64_t delay) const {
    const std::uint64_t edge = sizes_.ms(8);
    const std::uint64_t lo = coarse_.offset() + edge;
    const std::uint64_t hi = coarse_.offset() + sizes_.max_delay;
    return delay >= lo && delay + edge <= hi;
}

// kind records the evidence: 1 for a coarse estimate that agrees with a candidate, 2 for a
// confident coarse estimate alone, 3 for two agreeing candidates.
TrackerDecision DelayEstimator::lock(std::uint64_t delay, int kind) {
    status_.locked(delay, kind);
    acquisition_.forget_candidates();
    coarse_.restart_sums();
    tracking_.clear_counts();
    // A discontinuity recovery outlives the new lock: it shortens the miss count until
    // a consistent estimate confirms the delay.
    pairs_ = FramePairs{};
    // Keep the delay inside the coarse window for tracking.
    if (!inside_window(delay)) recenter(delay);
    return {TrackerDecision::Kind::Lock, delay};
}

TrackerDecision DelayEstimator::on_capture(std::span<const float> block, std::uint64_t position,
                                           const ReferenceRing& ring, const FilterHealth& health,
                                           std::optional<std::uint64_t> delay) {
    TrackerDecision decision;
    for (std::size_t i = 0; i < block.size(); ++i) {
        const std::uint64_t pos = position + i;
        if (status_.state != TrackerState::Locked && !acquisition_.candidate && !envelope_.exhausted()) {
            if (auto c = envelope_.push_capture(std::fabs(block[i]), pos)) {
                if (auto d = on_candidate(*c); d.kind != TrackerDecision::Kind::None) decision = d;
            }
        }
        // While locked only the last frame of each pair is judged, from the sums as they
        // stand then; the estimates of the other frames would go unused.
        if (auto frame = coarse_.push(block[i], pos, ring, status_.state != TrackerState::Locked)) {
            // A decision made earlier in this block replaces the caller's delay, which does not
            // reflect it yet. If several are made, the last one is returned.
            if (auto d =
                    on_frame(*frame, health, decision.kind != TrackerDecision::Kind::None ? decision.delay : delay);
                d.kind != TrackerDecision::Kind::None) {
                decision = d;
            }
        }
    }
    return decision;
}

TrackerDecision DelayEstimator::on_candidate(const EnvelopeCandidate& candidate) {
    const auto& pending = acquisition_.pending_candidate;
    if (pending && distance(candidate.delay, pending->delay) <= sizes_.ms(30)) {
        // Envelope delays come in steps of g, so the lock is placed earlier by one step, 16
        // samples and 64 ms, stopping at zero.
        const std::uint64_t back = sizes_.g + 16 + sizes_.ms(64);
        return lock(sat_sub(candidate.delay, back), 3);
    }
    acquisition_.take(candidate);
    // The window moves once per search: in the Relocated state a further candidate leaves it in
    // place.
    if (status_.state == TrackerState::Searching && !inside_window(candidate.delay)) {
        recenter(candidate.delay);
        status_.state = TrackerState::Relocated;
    }
    return {};
}

TrackerDecision DelayEstimator::on_frame(const CoarseFrame& frame, const FilterHealth& health,
                                         std::optional<std::uint64_t> delay) {
    if (status_.state == TrackerState::Locked) {
        const std::optional<bool> pair = pairs_.complete(frame.used);
        if (!pair) return {};
        const bool used = *pair;
        // The latest estimate of the pair: a dropped frame leaves the sums as the frame
        // before it left them.
        const std::optional<CoarseEstimate> estimate = used && delay ? coarse_.estimate() : std::nullopt;
        // Tracking estimates come from several seconds of sums: a pair of frames of
        // voiced speech alone shows pitch sidelobes as early arrivals.
        if (pairs_.sums_due()) coarse_.restart_sums();
        if (!used || !delay) return {};
        return track(estimate, health, *delay);
    }

    // This runs before the test for a used frame, so dropped frames count toward the wait as well.
    if (envelope_.exhausted() && !acquisition_.candidate) {
        if (acquisition_.exhausted_restart_due()) {
            envelope_.restart();
            status_.state = TrackerState::Searching;
        }
    }
    if (!frame.used) return {};
    return acquire(frame.estimate);
}

TrackerDecision DelayEstimator::acquire(const std::optional<CoarseEstimate>& estimate) {
    if (acquisition_.candidate) {
        ++acquisition_.frames_since_candidate;
        if (estimate) {
            const std::uint64_t c = acquisition_.candidate->delay;
            // The range is lopsided: for a candidate at 200 ms, coarse delays from 72 to 232 ms
            // agree.
            const bool agrees = estimate->delay <= c + sizes_.ms(32) && estimate->delay + sizes_.ms(128) >= c;
            if (agrees) return lock(estimate->delay, 1);
            if (status_.state == TrackerState::Searching) {
                recenter(c);
                status_.state = TrackerState::Relocated;
                return {};
            }
        }
        // Four used frames without agreement retire the candidate, and a fresh envelope search
        // gets the chance to confirm it.
        if (acquisition_.frames_since_candidate >= 4) {
            acquisition_.promote_candidate();
            envelope_.restart();
        }
        return {};
    }
    if (estimate && inside_window(estimate->delay) && estimate->confidence >= kConfident) {
        const auto& last = status_.last_lock;
        // During reacquisition a coarse estimate alone is accepted just within 100 ms of the last
        // lock; a larger change needs an envelope candidate.
        if (!status_.reacquiring || !last || distance(estimate->delay, *last) <= sizes_.ms(100)) {
            return lock(estimate->delay, 2);
        }
    }
    return {};
}

TrackerDecision DelayEstimator::track(const std::optional<CoarseEstimate>& estimate, const FilterHealth& health,
                                      std::uint64_t delay) {
    auto& t = tracking_;
    const std::uint64_t far = sizes_.ms(100);
    // Hold while the filter cannot tell: no reference, or fresh double talk.
    if (!health.reference_active || (health.double_talk && health.protection_active && t.double_talk_wait < 9)) {
        if (health.reference_active) ++t.double_talk_wait;
        t.clear_counts();
        return {};
    }
    if (health.working_well()) {
        // While the filter works well, a weak or distant estimate is ignored and not counted as a
        // miss, so it cannot break the lock.
        const bool usable = estimate && estimate->inside && estimate->confidence >= kConfident &&
                            distance(estimate->delay, delay) <= far;
        if (!usable) return {};
        if (distance(estimate->delay, delay) <= sizes_.ms(4)) t.double_talk_wait = 0;
    }

    if (!estimate) {
        t.not_stable();
        ++t.misses;
        // Eight pairs without an estimate lose the lock, or four during discontinuity recovery. An
        // estimate inside the window starts the count again.
        if (t.misses >= (t.discontinuity_recovery ? 4u : 8u)) {
            reacquire(t.discontinuity_recovery ? ReacquireTrigger::Discontinuity : ReacquireTrigger::ConfidenceLost);
        }
        return {};
    }
    if (!estimate->inside) {
        t.not_stable();
        if (++t.edges >= 3) reacquire(ReacquireTrigger::TrackingEdge);
        return {};
    }
    t.misses = 0;
    t.edges = 0;
    if (distance(estimate->delay, delay) > far) {
        t.not_stable();
        if (++t.jumps >= 4) reacquire(ReacquireTrigger::EstimatorJumping);
        return {};
    }
    // Read before the count is cleared, since the first near estimate after a jump must not count
    // as stable.
    const bool had_jumps = t.jumps > 0;
    t.jumps = 0;
    const std::uint64_t est = estimate->delay;
    TrackerDecision decision;
    // Later estimates get more room than earlier ones: a delay of 100 ms is kept for estimates
    // from 96 to 148 ms.
    if (est + sizes_.ms(4) >= delay && est <= delay + sizes_.ms(48)) {
        const bool stable = !t.pending_move && !t.discontinuity_recovery && !had_jumps &&
                            distance(est, delay) <= sizes_.ms(4) &&
                            (!t.previous_estimate || distance(est, *t.previous_estimate) <= sizes_.ms(4));
        t.forget_move();
        t.discontinuity_recovery = false;
        if (stable) {
            if (++t.stable_decisions >= 4) {
                // From the fourth stable decision on, the coarse search rests for twice
                // throttle_backoff frame lengths: 2, 4, then 8. A steady delay thus costs less
                // work, and an unstable result sets the backoff to 1 again.
                coarse_.skip(2 * t.throttle_backoff * coarse_.frame_length());
                t.throttle_backoff = std::min<std::size_t>(t.throttle_backoff * 2, 4);
            }
        } else {
            t.not_stable();
        }
    } else if (estimate->confidence >= kConfident) {
        t.not_stable();
        // Estimates are compared with the first of the group, so a slow drift cannot stretch it. A
        // move takes four that lie within 24 ms of that first one.
        if (!t.pending_move || distance(est, *t.pending_move) > sizes_.ms(24)) {
            t.pending_move = est;
            t.pending_move_count = 1;
        } else if (++t.pending_move_count >= 4) {
            // A shorter delay is set 8 ms early: with the delay at 100 ms, estimates of 60 ms give
            // 52 ms. A longer one is used as it is.
            const std::uint64_t target = est < delay ? sat_sub(est, sizes_.ms(8)) : est;
            t.forget_move();
            status_.count_move();
            const std::uint64_t centre = coarse_.offset() + sizes_.max_delay / 2;
            // Recentring throws the sums away, so the window moves just when the target is more
            // than a quarter of its length from the middle.
            if (distance(target, centre) > sizes_.max_delay / 4) recenter(target);
            decision = {TrackerDecision::Kind::Relocate, target};
        }
    } else {
        t.not_stable();
    }
    t.previous_estimate = est;
    return decision;
}

}  // namespace norvalis::audio::aec
