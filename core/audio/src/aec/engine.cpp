/*
 * Checks an engine configuration, buffers the reference signal and removes its echo from the
 * capture in blocks of 256 samples. Reference samples go into a ring and, when the delay is not
 * fixed, also to the delay estimator. Each capture block is given a position on the ring's own
 * sample count, and that position minus the current delay selects the reference span handed to the
 * adaptive filter. Discontinuity hints and reference leads that stay too large drop the alignment,
 * which the same process call then sets up again. The output is the filtered block, or a blend
 * with the capture while a fade is under way.
 */
#include "aec/engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "saturating.hpp"

namespace norvalis::audio::aec {
namespace {

using detail::distance;
using detail::sat_add;
using detail::sat_sub;

// Gives 1 for 0 and 1, keeps a power of two as it is, and turns 16000 into 16384. The argument
// must not exceed the largest power of two that size_t can hold, or the loop would not end.
std::size_t next_power_of_two(std::size_t v) {
    std::size_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

// At 16 kHz, 128 blocks of 256 samples are about two seconds.
constexpr std::size_t kLeadWindowBlocks = 128;

}  // namespace

std::string EngineConfigError::to_string() const {
    switch (kind) {
        case EngineConfigErrorKind::SampleRate:
            return "unsupported echo canceller sample rate " + std::to_string(value);
        case EngineConfigErrorKind::FilterLength:
            return "echo filter length out of range: " + std::to_string(value) + " ms";
        case EngineConfigErrorKind::MaxDelay:
            return "maximum echo delay out of range: " + std::to_string(value) + " ms";
        case EngineConfigErrorKind::History:
            return "delay history " + std::to_string(value) + " ms must lie between the maximum delay " +
                   std::to_string(second) + " ms and 2000 ms";
        case EngineConfigErrorKind::SuppressionWeight:
            return "suppression weight must be finite and within 0..1, got " + std::to_string(weight);
    }
    return "invalid echo engine configuration";
}

std::string_view delay_status_name(DelayStatus s) {
    switch (s) {
        case DelayStatus::Searching: return "searching";
        case DelayStatus::Relocated: return "relocated";
        case DelayStatus::Locked: return "locked";
        case DelayStatus::Reacquiring: return "reacquiring";
    }
    return "searching";
}

// Reports the first limit that is broken. The history check comes after the maximum delay check,
// so its lower bound is already known to be in range.
std::expected<EchoEngine, EngineConfigError> EchoEngine::create(const EchoEngineConfig& c) {
    using K = EngineConfigErrorKind;
    if (c.sample_rate < 8000 || c.sample_rate > 48000)
        return std::unexpected(EngineConfigError{K::SampleRate, c.sample_rate});
    if (c.filter_ms < 16 || c.filter_ms > 500) return std::unexpected(EngineConfigError{K::FilterLength, c.filter_ms});
    if (c.max_delay_ms < 10 || c.max_delay_ms > 1000)
        return std::unexpected(EngineConfigError{K::MaxDelay, c.max_delay_ms});
    if (c.history_ms < c.max_delay_ms || c.history_ms > 2000) {
        return std::unexpected(EngineConfigError{K::History, c.history_ms, c.max_delay_ms});
    }
    // The isfinite test is needed because a NaN would pass both range comparisons.
    if (!std::isfinite(c.suppression_weight) || c.suppression_weight < 0.0 || c.suppression_weight > 1.0) {
        return std::unexpected(EngineConfigError{K::SuppressionWeight, 0, 0, c.suppression_weight});
    }
    // Four seconds of samples plus the filter length and the maximum delay: 16000 Hz, 200 ms and
    // 500 ms give 64000 + 11200 = 75200.
    const std::uint64_t r = c.sample_rate;
    const std::size_t capacity =
        static_cast<std::size_t>(4 * r + r * (std::uint64_t{c.filter_ms} + c.max_delay_ms) / 1000);
    return EchoEngine(c, capacity);
}

EchoEngine::EchoEngine(const EchoEngineConfig& c, std::size_t ring_capacity) : config_(c), ring_(ring_capacity) {
    const std::uint64_t r = c.sample_rate;
    sizes_.rate = c.sample_rate;
    sizes_.max_delay = std::max<std::size_t>(1, static_cast<std::size_t>(c.max_delay_ms * r / 1000));
    // Twice the longest delay, rounded up: 8000 samples give 16384. At 48 kHz and 1000 ms the
    // 96000 would become 131072, so the upper limit of 65536 applies.
    sizes_.coarse_fft = std::clamp<std::size_t>(next_power_of_two(2 * sizes_.max_delay), 256, 65536);
    // Rounded to the nearest whole number, so 44100 Hz gives 44 and h becomes 1002; 16000 Hz gives
    // 16 and 1000. The sizes below are counted in these coarser steps, not in samples.
    sizes_.g = std::max<std::size_t>(1, static_cast<std::size_t>((r + 500) / 1000));
    const std::size_t h = static_cast<std::size_t>(r) / sizes_.g;
    sizes_.envelope_window = std::max<std::size_t>(1, h * 256 / 1000);
    sizes_.envelope_history = std::max<std::size_t>(1, h * c.history_ms / 1000);
    sizes_.edge_guard = std::max<std::size_t>(1, h / 125);
    sizes_.sidelobe = std::max<std::size_t>(1, h * 30 / 1000);

    // A fixed delay leaves estimator_ null, and the other methods test that pointer to tell the
    // two modes apart.
    if (c.fixed_delay) {
        delay_ = std::uint64_t{std::min(c.fixed_delay_ms, c.max_delay_ms)} * r / 1000;
    } else {
        estimator_ = std::make_unique<DelayEstimator>(sizes_);
    }
    filter_ = std::make_unique<EchoFilter>(
        EchoFilterConfig{c.sample_rate, c.filter_ms, c.residual_suppression, c.suppression_weight});
    if (c.fade) {
        // The steps are per sample: 20 ms at 16000 Hz is 320 samples, hence 1/320. A length of
        // zero counts as one sample, which avoids a division by zero and makes the fade complete
        // in one step.
        fade_.step_down = 1.0f / static_cast<float>(std::max<std::uint64_t>(1, r * c.fade->first / 1000));
        fade_.step_up = 1.0f / static_cast<float>(std::max<std::uint64_t>(1, r * c.fade->second / 1000));
    }
    filtered_.reserve(kBlock);
}

void EchoEngine::push_reference(std::span<const float> samples) {
    // A block at a time into the ring, non-finite samples as 0.
    std::array<float, kBlock> piece;
    for (std::size_t done = 0; done < samples.size(); done += piece.size()) {
        const std::size_t n = std::min(piece.size(), samples.size() - done);
        for (std::size_t i = 0; i < n; ++i) {
            const float v = samples[done + i];
            piece[i] = std::isfinite(v) ? v : 0.0f;
        }
        ring_.push(std::span<const float>(piece.data(), n));
        // The estimator gets the same cleaned samples as the ring, in the same order, so both
        // describe one signal.
        if (estimator_) {
            for (std::size_t i = 0; i < n; ++i) estimator_->push_reference(piece[i]);
        }
    }
}

void LeadStatistics::clear(std::uint64_t ring_position) {
    *this = LeadStatistics{};
    // If this stayed at its default, the next check would take the distance from there to the ring
    // position for the growth of a single block.
    last_ring_position_ = ring_position;
}

// Answers whether the reference has run ahead of the capture for long enough to realign. A lead as
// large as the ring asks for it at once; smaller ones are judged against the range of earlier
// leads, so the first block after a clear only sets that range.
bool LeadStatistics::needs_resync(std::uint64_t position, std::uint64_t lead, std::size_t ring_capacity) {
    const std::uint64_t block = sat_sub(position, last_ring_position_);
    last_ring_position_ = position;
    if (lead >= ring_capacity) return true;
    // Compare with the leads seen before this block (previous and current window).
    std::optional<std::uint64_t> lo = lead_min_, hi = lead_max_;
    if (previous_min_) lo = lo ? std::min(*lo, *previous_min_) : *previous_min_;
    if (previous_max_) hi = hi ? std::max(*hi, *previous_max_) : *previous_max_;
    largest_block_ = std::max(largest_block_, block);
    if (hi) {
        const std::uint64_t largest = std::max<std::uint64_t>({largest_block_, previous_largest_, 1});
        // With leads from 256 to 512 and a largest block of 256, the spread is 256, so a lead
        // above 768 overshoots and four such blocks are needed. A range of 1024 with the same
        // block size needs 1024 / 256 + 3 = 7.
        const std::uint64_t spread = std::max<std::uint64_t>({*hi - *lo, largest, 1});
        if (lead > *hi + spread) {
            // A lead that falls more than the spread below the run's peak starts the count again.
            // Such a restarted run has no quiet blocks before it, so it cannot ask for a resync.
            if (overshoots_ > 0 && lead + spread < overshoot_peak_) overshoots_ = 0;
            if (overshoots_ == 0) {
                overshoot_peak_ = 0;
                quiet_before_run_ = blocks_without_overshoot_;
                blocks_without_overshoot_ = 0;
            }
            ++overshoots_;
            overshoot_peak_ = std::max(overshoot_peak_, lead);
            const std::uint64_t needed = std::max<std::uint64_t>(4, spread / largest + 3);
            // An overshooting block does not widen the statistics it is judged by.
            return quiet_before_run_ > 31 && overshoots_ >= needed;
        }
        overshoots_ = 0;
        overshoot_peak_ = 0;
        ++blocks_without_overshoot_;
    }
    lead_min_ = lead_min_ ? std::min(*lead_min_, lead) : lead;
    lead_max_ = lead_max_ ? std::max(*lead_max_, lead) : lead;
    // Overshooting blocks have returned earlier and do not count here. Keeping the previous window
    // as well means the range is not empty after the switch, while older leads are still
    // forgotten.
    if (++window_blocks_ == kLeadWindowBlocks) {
        previous_min_ = lead_min_;
        previous_max_ = lead_max_;
        previous_largest_ = largest_block_;
        lead_min_.reset();
        lead_max_.reset();
        largest_block_ = 0;
        window_blocks_ = 0;
    }
    return false;
}

// The streak counts consecutive hints that found no delay, not capture blocks; process also clears
// it when the estimator locks or relocates.
void EchoEngine::Counters::hint(bool have_delay) {
    hints = sat_add(hints, 1);
    if (have_delay) {
        blocks_without_delay = 0;
    } else {
        blocks_without_delay = sat_add(blocks_without_delay, 1);
        most_blocks_without_delay = std::max(most_blocks_without_delay, blocks_without_delay);
    }
}

void EchoEngine::clear_lead_statistics() { lead_.clear(ring_.written()); }

// Keeps the delay and the filter weights; only the alignment, the running search and the lead
// statistics start over.
void EchoEngine::resync() {
    counters_.resyncs = sat_add(counters_.resyncs, 1);
    alignment_.aligned = false;
    if (estimator_) estimator_->clear_search(false);
    clear_lead_statistics();
}

FilterHealth EchoEngine::filter_health() const {
    const auto fm = filter_->metrics();
    return {fm.reference_active, fm.double_talk, fm.protection_active, fm.coherence, fm.residual_ratio};
}

void EchoEngine::lead_check() {
    const std::uint64_t position = ring_.written();
    // Saturates at zero when the capture position is ahead of the reference written so far.
    const std::uint64_t lead = sat_sub(position, alignment_.block_position());
    if (lead_.needs_resync(position, lead, ring_.capacity())) resync();
}

// A block of the wrong size is refused before any state changes. On success exactly 256 samples
// are appended to the output.
std::expected<void, std::string> EchoEngine::process(std::span<const float> capture, std::vector<float>& output) {
    if (capture.size() != kBlock) return std::unexpected(std::string("capture block must hold 256 samples"));
    std::array<float, kBlock> c{};
    for (std::size_t k = 0; k < kBlock; ++k) c[k] = std::isfinite(capture[k]) ? capture[k] : 0.0f;

    // 1. capture discontinuity
    if (hint_) {
        counters_.hint(delay_.has_value());
        alignment_.aligned = false;
        if (estimator_) estimator_->clear_search(false);
        clear_lead_statistics();
        hint_ = false;
    }
    // 2. lead check, 3. alignment
    if (alignment_.aligned) lead_check();
    // Also catches an alignment that the hint or the lead check has just dropped, so the block is
    // processed on the new origin rather than lost.
    if (!alignment_.aligned) {
        alignment_.aligned = true;
        alignment_.capture_start = ring_.written();
        alignment_.processed = 0;
        clear_lead_statistics();
    }
    const std::uint64_t block_position = alignment_.block_position();

    // 4. estimation and tracking
    if (estimator_) {
        const auto decision = estimator_->on_capture(c, block_position, ring_, filter_health(), delay_);
        if (decision.kind == TrackerDecision::Kind::Lock) {
            // A first lock, or one more than 8 ms away (128 samples at 16 kHz), makes the learned
            // echo path useless, so the filter restarts. Smaller corrections keep its weights, and
            // so does a relocation.
            if (!(delay_ && distance(*delay_, decision.delay) <= config_.sample_rate / 125)) filter_->reset();
            delay_ = decision.delay;
            counters_.blocks_without_delay = 0;
        } else if (decision.kind == TrackerDecision::Kind::Relocate) {
            delay_ = decision.delay;
            counters_.blocks_without_delay = 0;
        }
    }

    // 5. aligned reference
    std::array<float, kBlock> reference{};
    if (delay_) {
        // Positions block_position + k - delay; those before the stream, no longer or not
        // yet in the ring read as 0 and count as starved.
        const std::uint64_t from = block_position + kBlock > *delay_ ? block_position + kBlock - *delay_ : 0;
        const std::uint64_t first = from >= kBlock ? from - kBlock : 0;  // first position >= 0
        const std::uint64_t lo = std::max(first, ring_.oldest());
        const std::uint64_t hi = std::min(from, ring_.written());
        const std::size_t lead = static_cast<std::size_t>(kBlock - (from - first));  // before position 0
        std::size_t got = 0;
        // Skips the copy when the span has no overlap with the ring, where hi - lo would wrap.
        // With position and written() both 10000 and delay 100, the span is 9900 to 10156: if the
        // ring still holds its start, 100 samples are copied and 156 count as starved.
        if (lo < hi) {
            got = static_cast<std::size_t>(hi - lo);
            ring_.copy(lo, std::span(reference.data() + lead + (lo - first), got));
        }
        counters_.reference_starved = sat_add(counters_.reference_starved, kBlock - got);
    } else {
        counters_.samples_without_delay = sat_add(counters_.samples_without_delay, kBlock);
    }
    alignment_.processed += kBlock;

    // 6. fade target, 7. filter and mix
    bool toward_filtered = true;
    // While the delay is being sought again the output moves toward the plain capture. The
    // exception is a jumping estimator whose last lock is still the delay in use with a filter
    // that works well; that health is from before this block, which is filtered below.
    if (estimator_ && estimator_->reacquiring()) {
        toward_filtered = estimator_->last_trigger() == ReacquireTrigger::EstimatorJumping &&
                          estimator_->last_lock() == delay_ && filter_health().working_well();
    }
    filtered_.clear();
    // Runs even without a delay, then on a silent reference, and during a fade, so the filter sees
    // an unbroken capture.
    filter_->process(c, reference, filtered_);
    if (filtered_.size() != kBlock) return std::unexpected(std::string("echo filter returned a partial block"));
    // Fully faded in and staying so (or without a fade): the block as filtered.
    if (fade_.mix >= 1.0f && (toward_filtered || !config_.fade)) {
        output.insert(output.end(), filtered_.begin(), filtered_.end());
        return {};
    }
    for (std::size_t k = 0; k < kBlock; ++k) {
        // Moves before each sample, so the blend changes gradually within the block; a mix of 0.25
        // gives a quarter filtered and three quarters capture.
        if (config_.fade) fade_.step(toward_filtered);
        const float m = fade_.mix;
        output.push_back(m < 1.0f ? m * filtered_[k] + (1.0f - m) * c[k] : filtered_[k]);
    }
    return {};
}

void EchoEngine::reset() {
    ring_.clear();
    alignment_ = Alignment{};
    clear_lead_statistics();
    hint_ = false;
    if (estimator_) estimator_->reset();
    fade_.mix = 1.0f;
    filter_->reset();
    // A fixed delay is computed only in the constructor, so it has to survive; an estimated one
    // must be found again.
    if (!config_.fixed_delay) delay_.reset();
    counters_ = Counters{};
}

// The engine acts on the hint at the next process call, so several notes before it count as one.
// The estimator is told immediately.
void EchoEngine::note_discontinuity(std::uint64_t /*position*/) {
    hint_ = true;
    if (estimator_) estimator_->note_discontinuity();
}

EngineMetrics EchoEngine::metrics() const {
    EngineMetrics m;
    m.delay = delay_;
    if (estimator_) {
        // A lock takes precedence over a reacquisition still in progress, which in turn hides the
        // searching and relocated states.
        if (estimator_->reacquiring() && estimator_->state() != TrackerState::Locked) {
            m.status = DelayStatus::Reacquiring;
        } else {
            switch (estimator_->state()) {
                case TrackerState::Searching: m.status = DelayStatus::Searching; break;
                case TrackerState::Relocated: m.status = DelayStatus::Relocated; break;
                case TrackerState::Locked: m.status = DelayStatus::Locked; break;
            }
        }
        m.trigger = estimator_->last_trigger();
        m.reacquisitions = estimator_->reacquisitions();
        m.tracking_moves = estimator_->tracking_moves();
    } else {
        m.status = DelayStatus::Locked;
        m.trigger = ReacquireTrigger::None;
    }
    m.reference_starved = counters_.reference_starved;
    m.filter = filter_->metrics();
    return m;
}

}  // namespace norvalis::audio::aec
