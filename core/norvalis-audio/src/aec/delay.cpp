/*
 * Finds the lag between the reference and the capture in two stages and then keeps following it.
 * EnvelopeSearch correlates coarse magnitude averages over a long history and yields a rough
 * candidate; DelayEstimator moves the window of CoarseSearch towards it and locks when a coarse
 * estimate agrees, when a coarse estimate is convincing alone, or when a second candidate repeats
 * the first. Once locked, track() compares new estimates with the delay in use and holds,
 * relocates or falls back to searching. Reference samples must be pushed before the capture
 * samples that are compared with them, and both streams must count positions from the same origin.
 */
#include "aec/delay.hpp"

#include <algorithm>
#include <cmath>

#include "saturating.hpp"

namespace norvalis::audio::aec {
namespace {

using detail::distance;
using detail::sat_sub;

// Mean reference envelope a segment must exceed before its correlations are added to the sums.
constexpr double kMinimumSegmentMean = 0.00031622777;
// Correlations of four usable windows are averaged before a lag is judged.
constexpr std::size_t kWindowsPerDecision = 4;
// Counted in windows and raised by four per rejected decision, so 16 rejections in a row mark the
// search as exhausted.
constexpr std::size_t kWindowsBeforeExhausted = 64;
// Least confidence for a coarse estimate to cause a lock without an envelope candidate, or to move
// a delay that is already locked.
constexpr double kConfident = 20.0;
// At two frames per pair the locked sums restart after 16 frames.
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
    // The 4096 spare values let the reference run that far past the end of a capture window before
    // the oldest history that window needs is overwritten.
    reference_.assign(sizes.envelope_window + sizes.envelope_history + 4096, 0.0f);
    window_.assign(sizes.envelope_window, 0.0f);
    // Lags 0 to envelope_history are both included, hence the extra entry.
    lag_sums_.assign(sizes.envelope_history + 1, 0.0);
    segment_.resize(sizes.envelope_window + sizes.envelope_history);
}

// Averages g magnitudes into one ring value. reference_written_ counts values since the last reset
// and serves as the envelope index, so value n covers reference samples n * g to n * g + g - 1. A
// gap in the pushed reference would shift this numbering against the capture positions.
void EnvelopeSearch::push_reference(float magnitude) {
    reference_accumulator_ += magnitude;
    if (++reference_count_ < sizes_.g) return;
    reference_[reference_written_ % reference_.size()] =
        static_cast<float>(reference_accumulator_ / static_cast<double>(sizes_.g));
    ++reference_written_;
    reference_accumulator_ = 0.0;
    reference_count_ = 0;
}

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
    // Groups start at multiples of g, so capture value n spans the same sample positions as
    // reference value n. With g = 16, a stream that begins at position 5 has counted 11 samples at
    // position 15, yields no value there, and starts a full group at 16.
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
    // A window must consist of consecutive envelope values; after a gap the values gathered so far
    // are dropped and this one opens a new window.
    if (window_fill_ > 0 && window_first_ + window_fill_ != index) window_fill_ = 0;
    if (window_fill_ == 0) window_first_ = index;
    window_[window_fill_++] = value;
    if (window_fill_ < window_.size()) return std::nullopt;
    window_fill_ = 0;
    return analyse_window();
}

// Adds the normalised correlation of one full capture window at every lag to lag_sums_, and
// decides after four such windows. A window turned down by the checks at the top leaves the sums
// and windows_used_ as they were, so it neither helps a candidate nor brings exhaustion closer.
std::optional<EnvelopeCandidate> EnvelopeSearch::analyse_window() {
    const std::size_t w = window_.size();
    const std::size_t h = sizes_.envelope_history;
    const std::uint64_t c0 = window_first_;
    const std::uint64_t oldest =
        reference_written_ > reference_.size() ? reference_written_ - reference_.size() : 0;
    // The largest lag reaches h values before the window, and those must exist and still be in the
    // ring. The first test also keeps c0 - h from wrapping below zero.
    if (c0 < h || c0 - h < oldest) return std::nullopt;
    const std::uint64_t start = c0 - h;
    const std::uint64_t end = c0 + w;
    // Up to a quarter of the window may lack reference, 64 of 256 values by default; the loop
    // below reads those as zero.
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
    // A flat capture envelope has no shape to match, and its near-zero variance would make the
    // division below meaningless.
    if (window_var / static_cast<double>(w) <= 1e-12) return std::nullopt;

    for (std::size_t lag = 0; lag <= h; ++lag) {
        // segment_[h] corresponds to the first window value, so stepping back by lag compares the
        // capture with the reference from lag values earlier.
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
        // window_var and rr are both plain sums of squares, which makes this a correlation
        // coefficient from -1 to 1. A flat stretch of reference contributes zero.
        lag_sums_[lag] += rr > 1e-12 ? cross / std::sqrt(window_var * rr) : 0.0;
    }
    if (++windows_used_ < kWindowsPerDecision) return std::nullopt;

    std::size_t best = 0;
    // Lies below any possible average, so the first lag is taken as the initial best.
    double best_value = -2.0;
    for (std::size_t lag = 0; lag <= h; ++lag) {
        const double avg = lag_sums_[lag] / static_cast<double>(windows_used_);
        if (avg > best_value) {
            best_value = avg;
            best = lag;
        }
    }
    // The peak must be strong enough and keep edge_guard lags from the long end, since a maximum
    // there may belong to a peak beyond the history. With the default sizes lag 992 passes and 993
    // does not.
    bool accept = best_value >= 0.25 && best + sizes_.edge_guard <= h;
    if (accept) {
        for (std::size_t lag = 0; lag <= h && accept; ++lag) {
            // Rejects ambiguous peaks: a lag outside the sidelobe range may not come within a
            // factor 1.5 of the best. With a best average of 0.6, a second lag more than 30 away
            // at 0.4 is enough to refuse the candidate.
            if (distance(lag, best) > sizes_.sidelobe &&
                lag_sums_[lag] / static_cast<double>(windows_used_) >= best_value / 1.5) {
                accept = false;
            }
        }
    }
    // Accepted or not, the next decision starts from fresh sums.
    std::fill(lag_sums_.begin(), lag_sums_.end(), 0.0);
    const std::size_t used = windows_used_;
    windows_used_ = 0;
    if (accept) {
        windows_without_candidate_ = 0;
        // Converts envelope lags to samples: lag 100 with g = 16 gives a delay of 1600.
        return EnvelopeCandidate{best * sizes_.g, best_value};
    }
    windows_without_candidate_ += used;
    if (windows_without_candidate_ >= kWindowsBeforeExhausted) exhausted_ = true;
    return std::nullopt;
}

// ---- estimator and tracker ----

DelayEstimator::DelayEstimator(const DelaySizes& sizes)
    : sizes_(sizes), envelope_(sizes), coarse_(sizes.rate, sizes.max_delay, sizes.coarse_fft) {}

void DelayEstimator::push_reference(float sample) { envelope_.push_reference(std::fabs(sample)); }

void DelayEstimator::reset() {
    envelope_.reset();
    coarse_.set_offset(0);
    state_ = TrackerState::Searching;
    reacquiring_ = false;
    lock_kind_.reset();
    trigger_ = ReacquireTrigger::None;
    reacquisitions_ = 0;
    tracking_moves_ = 0;
    last_lock_.reset();
    candidate_.reset();
    pending_candidate_.reset();
    frames_since_candidate_ = 0;
    pending_promotions_ = 0;
    exhausted_frames_ = 0;
    exhausted_backoff_ = 1;
    frames_in_pair_ = 0;
    pairs_since_restart_ = 0;
    pair_used_ = false;
    clear_tracking_counts();
    double_talk_wait_ = 0;
    discontinuity_recovery_ = false;
    pending_move_.reset();
    pending_move_count_ = 0;
    stable_decisions_ = 0;
    throttle_backoff_ = 1;
    previous_estimate_.reset();
}

void DelayEstimator::clear_tracking_counts() {
    misses_ = 0;
    edges_ = 0;
    jumps_ = 0;
}

// Keeps pending_candidate_, so a candidate found before the change can still be confirmed by one
// found after it.
void DelayEstimator::clear_search(bool discontinuity) {
    envelope_.restart();
    coarse_.clear();
    candidate_.reset();
    frames_since_candidate_ = 0;
    frames_in_pair_ = 0;
    pairs_since_restart_ = 0;
    pair_used_ = false;
    if (discontinuity && state_ == TrackerState::Locked) discontinuity_recovery_ = true;
}

void DelayEstimator::note_discontinuity() {
    // Must come before reacquire(), which leaves the Locked state that clear_search() tests to
    // start the discontinuity recovery.
    clear_search(true);
    if (state_ == TrackerState::Locked) reacquire(ReacquireTrigger::Discontinuity);
}

// Returns to searching but keeps last_lock_, which acquire() uses to judge estimates that come
// without a candidate, and leaves discontinuity_recovery_ set for the next lock.
void DelayEstimator::reacquire(ReacquireTrigger trigger) {
    state_ = TrackerState::Searching;
    reacquiring_ = true;
    if (reacquisitions_ < UINT32_MAX) ++reacquisitions_;
    trigger_ = trigger;
    envelope_.restart();
    coarse_.clear();
    candidate_.reset();
    pending_candidate_.reset();
    frames_since_candidate_ = 0;
    pending_promotions_ = 0;
    clear_tracking_counts();
    pending_move_.reset();
    pending_move_count_ = 0;
    stable_decisions_ = 0;
    throttle_backoff_ = 1;
}

void DelayEstimator::recenter(std::uint64_t around) {
    // Places the delay three quarters into the window, leaving more room for earlier arrivals.
    // With max_delay = 4000 a delay of 5000 gives offset 2000 and lags 2000 to 6000; small delays
    // saturate at offset 0. set_offset() also discards the partial frame and the sums, which
    // belong to the old offset.
    coarse_.set_offset(sat_sub(around, sizes_.max_delay * 3 / 4));
}

// Demands 8 ms of room at both ends. With the default sizes and offset 0 that accepts delays from
// 128 to 3872.
bool DelayEstimator::inside_window(std::uint64_t delay) const {
    const std::uint64_t edge = sizes_.ms(8);
    const std::uint64_t lo = coarse_.offset() + edge;
    const std::uint64_t hi = coarse_.offset() + sizes_.max_delay;
    return delay >= lo && delay + edge <= hi;
}

// kind records what led to the lock: 1 for a candidate confirmed by the coarse search, 2 for a
// confident coarse estimate alone, 3 for a repeated envelope candidate.
TrackerDecision DelayEstimator::lock(std::uint64_t delay, int kind) {
    state_ = TrackerState::Locked;
    reacquiring_ = false;
    lock_kind_ = kind;
    last_lock_ = delay;
    candidate_.reset();
    pending_candidate_.reset();
    pending_promotions_ = 0;
    frames_since_candidate_ = 0;
    coarse_.restart_sums();
    clear_tracking_counts();
    // A discontinuity recovery outlives the new lock: it shortens the miss count until
    // a consistent estimate confirms the delay.
    frames_in_pair_ = 0;
    pairs_since_restart_ = 0;
    pair_used_ = false;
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
        // The envelope search pauses while a candidate awaits the coarse search and after
        // exhaustion; on_frame() and acquire() restart it.
        if (state_ != TrackerState::Locked && !candidate_ && !envelope_.exhausted()) {
            if (auto c = envelope_.push_capture(std::fabs(block[i]), pos)) {
                if (auto d = on_candidate(*c); d.kind != TrackerDecision::Kind::None) decision = d;
            }
        }
        // While locked only the last frame of each pair is judged, from the sums as they
        // stand then; the estimates of the other frames would go unused.
        if (auto frame = coarse_.push(block[i], pos, ring, state_ != TrackerState::Locked)) {
            // A decision taken earlier in this block replaces the caller's delay, so tracking does
            // not judge frames against a value that has just been superseded.
            if (auto d = on_frame(*frame, health, decision.kind != TrackerDecision::Kind::None ? decision.delay : delay);
                d.kind != TrackerDecision::Kind::None) {
                decision = d;
            }
        }
    }
    return decision;
}

TrackerDecision DelayEstimator::on_candidate(const EnvelopeCandidate& candidate) {
    // The second candidate within 30 ms of one the coarse search could not confirm is enough to
    // lock. The delay is set back by g + 16 samples plus 64 ms, so at the default sizes a
    // candidate of 3000 locks at 3000 - 1056 = 1944.
    if (pending_candidate_ && distance(candidate.delay, pending_candidate_->delay) <= sizes_.ms(30)) {
        const std::uint64_t back = sizes_.g + 16 + sizes_.ms(64);
        return lock(sat_sub(candidate.delay, back), 3);
    }
    candidate_ = candidate;
    frames_since_candidate_ = 0;
    if (state_ == TrackerState::Searching && !inside_window(candidate.delay)) {
        recenter(candidate.delay);
        state_ = TrackerState::Relocated;
    }
    return {};
}

TrackerDecision DelayEstimator::on_frame(const CoarseFrame& frame, const FilterHealth& health,
                                         std::optional<std::uint64_t> delay) {
    if (state_ == TrackerState::Locked) {
        if (frame.used) pair_used_ = true;
        if (++frames_in_pair_ < 2) return {};
        frames_in_pair_ = 0;
        const bool used = pair_used_;
        pair_used_ = false;
        // The latest estimate of the pair: a dropped frame leaves the sums as the frame
        // before it left them.
        const std::optional<CoarseEstimate> estimate = used && delay ? coarse_.estimate() : std::nullopt;
        // Tracking estimates come from several seconds of sums: a pair of frames of
        // voiced speech alone shows pitch sidelobes as early arrivals.
        if (++pairs_since_restart_ >= kPairsPerTrackingSum) {
            pairs_since_restart_ = 0;
            coarse_.restart_sums();
        }
        if (!used || !delay) return {};
        return track(estimate, health, *delay);
    }

    if (envelope_.exhausted() && !candidate_) {
        // Lets an exhausted search try again after a growing pause: 16 coarse frames, then 32, 64,
        // 128 and at most 256. Dropped frames count as well, because this runs before the check of
        // frame.used.
        if (++exhausted_frames_ >= 16 * exhausted_backoff_) {
            exhausted_frames_ = 0;
            exhausted_backoff_ = std::min<std::size_t>(exhausted_backoff_ * 2, 16);
            envelope_.restart();
            state_ = TrackerState::Searching;
        }
    }
    if (!frame.used) return {};
    return acquire(frame.estimate);
}

TrackerDecision DelayEstimator::acquire(const std::optional<CoarseEstimate>& estimate) {
    if (candidate_) {
        ++frames_since_candidate_;
        if (estimate) {
            const std::uint64_t c = candidate_->delay;
            // The estimate may lie up to 128 ms before the candidate but only 32 ms after it.
            // Around a candidate of 3000 at 16 kHz that is 952 to 3512. Adding on both sides
            // avoids an unsigned subtraction that could wrap.
            const bool agrees = estimate->delay <= c + sizes_.ms(32) && estimate->delay + sizes_.ms(128) >= c;
            if (agrees) return lock(estimate->delay, 1);
            // On the first disagreement the window moves to the candidate, and the coarse search
            // gets further frames there before the candidate is given up.
            if (state_ == TrackerState::Searching) {
                recenter(c);
                state_ = TrackerState::Relocated;
                return {};
            }
        }
        // After four used frames without agreement the candidate becomes the pending one and the
        // envelope search resumes; a new candidate near it then locks in on_candidate(). After
        // eight promotions the pending candidate is no longer replaced.
        if (frames_since_candidate_ >= 4) {
            if (pending_promotions_ < 8) {
                pending_candidate_ = candidate_;
                ++pending_promotions_;
            }
            candidate_.reset();
            frames_since_candidate_ = 0;
            envelope_.restart();
        }
        return {};
    }
    if (estimate && inside_window(estimate->delay) && estimate->confidence >= kConfident) {
        // While reacquiring, a coarse peak without a candidate must lie within 100 ms of the
        // previous lock; a peak further away needs an envelope candidate to support it.
        if (!reacquiring_ || !last_lock_ || distance(estimate->delay, *last_lock_) <= sizes_.ms(100)) {
            return lock(estimate->delay, 2);
        }
    }
    return {};
}

// Judges one estimate against the delay in use. Missing, edge and far estimates are counted
// separately and each kind can trigger a reacquisition; a near estimate confirms the delay, or
// moves it after repeated agreement on another value.
TrackerDecision DelayEstimator::track(const std::optional<CoarseEstimate>& estimate, const FilterHealth& health,
                                      std::uint64_t delay) {
    const std::uint64_t far = sizes_.ms(100);
    // Hold while the filter cannot tell: no reference, or fresh double talk.
    if (!health.reference_active || (health.double_talk && health.protection_active && double_talk_wait_ < 9)) {
        if (health.reference_active) ++double_talk_wait_;
        clear_tracking_counts();
        return {};
    }
    if (health.working_well()) {
        const bool usable = estimate && estimate->inside && estimate->confidence >= kConfident &&
                            distance(estimate->delay, delay) <= far;
        // A filter that cancels well outweighs a poor estimate, so missing, edge, weak or far
        // estimates are ignored here and add nothing to the counts below.
        if (!usable) return {};
        if (distance(estimate->delay, delay) <= sizes_.ms(4)) double_talk_wait_ = 0;
    }

    const auto not_stable = [&] {
        stable_decisions_ = 0;
        throttle_backoff_ = 1;
    };
    if (!estimate) {
        not_stable();
        ++misses_;
        if (misses_ >= (discontinuity_recovery_ ? 4u : 8u)) {
            reacquire(discontinuity_recovery_ ? ReacquireTrigger::Discontinuity : ReacquireTrigger::ConfidenceLost);
        }
        return {};
    }
    if (!estimate->inside) {
        not_stable();
        if (++edges_ >= 3) reacquire(ReacquireTrigger::TrackingEdge);
        return {};
    }
    // A peak inside the window ends a run of misses and edges, even when it lies too far from the
    // delay and counts as a jump.
    misses_ = 0;
    edges_ = 0;
    if (distance(estimate->delay, delay) > far) {
        not_stable();
        if (++jumps_ >= 4) reacquire(ReacquireTrigger::EstimatorJumping);
        return {};
    }
    const bool had_jumps = jumps_ > 0;
    jumps_ = 0;
    const std::uint64_t est = estimate->delay;
    TrackerDecision decision;
    // The accepted range is lopsided: 4 ms early but 48 ms late. For a delay of 2000 at 16 kHz,
    // estimates from 1936 to 2768 leave it unchanged.
    if (est + sizes_.ms(4) >= delay && est <= delay + sizes_.ms(48)) {
        const bool stable = !pending_move_ && !discontinuity_recovery_ && !had_jumps &&
                            distance(est, delay) <= sizes_.ms(4) &&
                            (!previous_estimate_ || distance(est, *previous_estimate_) <= sizes_.ms(4));
        pending_move_.reset();
        pending_move_count_ = 0;
        discontinuity_recovery_ = false;
        if (stable) {
            // From the fourth stable decision on, each one pauses the coarse search to save work,
            // for 2, then 4, then 8 frame lengths. Anything unstable sets the pause back to the
            // shortest.
            if (++stable_decisions_ >= 4) {
                coarse_.skip(2 * throttle_backoff_ * coarse_.frame_length());
                throttle_backoff_ = std::min<std::size_t>(throttle_backoff_ * 2, 4);
            }
        } else {
            not_stable();
        }
    } else if (estimate->confidence >= kConfident) {
        not_stable();
        // Later estimates are compared with the first one of the move, so a slow drift cannot
        // carry the target along. Four estimates within 24 ms of it are needed.
        if (!pending_move_ || distance(est, *pending_move_) > sizes_.ms(24)) {
            pending_move_ = est;
            pending_move_count_ = 1;
        } else if (++pending_move_count_ >= 4) {
            // A move to an earlier delay gets 8 ms of margin: at 16 kHz an estimate of 1000
            // against a delay of 2000 relocates to 872.
            const std::uint64_t target = est < delay ? sat_sub(est, sizes_.ms(8)) : est;
            pending_move_.reset();
            pending_move_count_ = 0;
            if (tracking_moves_ < UINT32_MAX) ++tracking_moves_;
            const std::uint64_t centre = coarse_.offset() + sizes_.max_delay / 2;
            // The window stays put, sums included, while the target is in its middle half. With
            // offset 0 and max_delay 4000 that means targets from 1000 to 3000.
            if (distance(target, centre) > sizes_.max_delay / 4) recenter(target);
            decision = {TrackerDecision::Kind::Relocate, target};
        }
    } else {
        not_stable();
    }
    previous_estimate_ = est;
    return decision;
}

}  // namespace norvalis::audio::aec
