/*
 * Runs capture audio through an echo engine in blocks of kBlock, pairing it with reference audio
 * queued in a ring. push_reference fills the queue, and process_capture takes one reference block
 * for a full capture block and returns processed or raw samples, once and in order. A queue
 * overflow, too little reference or an engine failure leads to raw output and a restart. Samples
 * short of a full block wait for the next call, so finish() must come last to drain them.
 */
#include "norvalis/audio/aec.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "aec/engine.hpp"
#include "saturating.hpp"

namespace norvalis::audio::aec {
namespace {

using detail::sat_add;
using detail::sat_sub;

bool finite_nonzero(float v) { return std::isfinite(v) && v != 0.0f; }

}  // namespace

// States are overwritten and event counts are added, so `from` must be the later report.
void AecDiagnostics::merge(AecDiagnostics& into, const AecDiagnostics& from) {
    into.delay_samples = from.delay_samples;
    into.delay_status = from.delay_status;
    into.last_reacquire_trigger = from.last_reacquire_trigger;
    into.erle_db = from.erle_db;
    into.double_talk = from.double_talk;
    into.double_talk_protection_active = from.double_talk_protection_active;
    into.reacquisitions = sat_add(into.reacquisitions, from.reacquisitions);
    into.tracking_moves = sat_add(into.tracking_moves, from.tracking_moves);
    into.reference_starved_samples = sat_add(into.reference_starved_samples, from.reference_starved_samples);
    into.reference_underruns = sat_add(into.reference_underruns, from.reference_underruns);
    into.reference_overflows = sat_add(into.reference_overflows, from.reference_overflows);
    into.engine_errors = sat_add(into.engine_errors, from.engine_errors);
}

std::expected<EchoCanceller, EngineConfigError> EchoCanceller::create(std::uint32_t sample_rate) {
    EchoEngineConfig config;
    config.sample_rate = sample_rate;
    config.filter_ms = 120;
    config.residual_suppression = true;
    config.suppression_weight = 1.0;
    auto engine = EchoEngine::create(config);
    if (!engine) return std::unexpected(engine.error());
    return EchoCanceller(std::make_unique<EchoEngine>(std::move(*engine)), sample_rate);
}

EchoCanceller::EchoCanceller(EchoCanceller&&) noexcept = default;
EchoCanceller& EchoCanceller::operator=(EchoCanceller&&) noexcept = default;
EchoCanceller::~EchoCanceller() = default;

// Ring and backlog limit both hold two seconds, 32000 samples at 16 kHz, so push_reference can
// trim to the limit and append without overrunning the ring.
EchoCanceller::EchoCanceller(std::unique_ptr<EchoEngine> engine, std::uint32_t sample_rate)
    : engine_(std::move(engine)), reference_(2ull * sample_rate), max_backlog_(2ull * sample_rate) {
    engine_out_.reserve(kBlock);
}

void EchoCanceller::SampleFifo::drop_front(std::size_t n) {
    assert(n <= size_);
    head_ = (head_ + n) % values_.size();
    size_ -= n;
}

// Free space may wrap, so the copy goes in two pieces: with 8 slots, head 6 and size 1, three
// samples go to slot 7 and then slots 0 and 1. Callers must make room first.
void EchoCanceller::SampleFifo::append(std::span<const float> samples) {
    assert(size_ + samples.size() <= values_.size());
    const std::size_t at = (head_ + size_) % values_.size();
    const std::size_t first = std::min(samples.size(), values_.size() - at);
    std::copy_n(samples.begin(), first, values_.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), values_.begin());
    size_ += samples.size();
}

// Engine counts are added to the carried totals before the reset, because diagnostics() adds
// carried and current values. started_ stays set, so the reference is not trimmed to a first
// capture call again.
void EchoCanceller::restart() {
    const auto m = engine_->metrics();
    reacquisitions_carried_ = sat_add(reacquisitions_carried_, m.reacquisitions);
    tracking_moves_carried_ = sat_add(tracking_moves_carried_, m.tracking_moves);
    reference_starved_carried_ = sat_add(reference_starved_carried_, m.reference_starved);
    engine_->reset();
    reference_.clear();
    capture_size_ = 0;
    reference_fed_ = 0;
    capture_emitted_ = 0;
    primed_ = reference_active_ = bypass_ = false;
}

// capture_emitted_ counts samples of the current block already returned while the reference was
// inactive. This appends the remainder, so no sample goes out twice.
void EchoCanceller::append_pending(std::vector<float>& out) const {
    out.insert(out.end(),
               capture_.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(capture_emitted_, capture_size_)),
               capture_.begin() + static_cast<std::ptrdiff_t>(capture_size_));
}

void EchoCanceller::push_reference(std::span<const float> samples) {
    if (finished_ || samples.empty()) return;
    const bool has_signal = std::any_of(samples.begin(), samples.end(), finite_nonzero);
    reference_active_ = reference_active_ || has_signal;
    const std::uint64_t excess = sat_sub(reference_.size() + samples.size(), max_backlog_);
    // Once capture has begun, lost reference breaks the pairing, so the next process_capture call
    // returns raw audio and restarts. Before that the oldest samples are simply dropped.
    if (excess > 0 && started_) {
        if (has_signal || capture_size_ > capture_emitted_) {
            bypass_ = true;
            reference_overflows_ = sat_add(reference_overflows_, 1);
        }
    }
    // The newest samples win: the queue gives way first, then the front of the input. With a limit
    // of 32000, 100 queued and 40000 new, the excess is 8100, so 100 are dropped and 8000 skipped.
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(reference_.size(), excess));
    reference_.drop_front(dropped);
    reference_fed_ = sat_sub(reference_fed_, dropped);
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(excess - dropped, samples.size()));
    reference_.append(samples.subspan(skip));
}

// reference_fed_ counts the samples at the queue front that the engine already has, which is why
// it shrinks with the drops. Samples from there up to limit are pushed, so none is fed twice.
void EchoCanceller::feed_engine(std::size_t limit) {
    if (reference_fed_ < limit) {
        reference_.for_range(static_cast<std::size_t>(reference_fed_), limit,
                             [&](std::span<const float> piece) { engine_->push_reference(piece); });
        reference_fed_ = limit;
    }
}

std::vector<float> EchoCanceller::process_capture(std::span<const float> x) {
    const std::size_t n = x.size();
    if (n == 0) return {};
    if (finished_) return {x.begin(), x.end()};
    if (bypass_) {
        std::vector<float> out;
        out.reserve(capture_size_ + n);
        append_pending(out);
        out.insert(out.end(), x.begin(), x.end());
        restart();
        return out;
    }
    if (!started_) {
        started_ = true;
        // The first capture call keeps just the newest n reference samples, so audio queued long
        // before it does not shift the pairing.
        if (reference_.size() > n) {
            reference_.drop_front(reference_.size() - n);
        }
    }
    if (!reference_active_ && reference_.empty()) {
        capture_size_ = 0;
        capture_emitted_ = 0;
        return {x.begin(), x.end()};
    }
    std::vector<float> out;
    // With a silent reference queued, the input is returned at once, yet its blocks still run
    // through the engine and use up reference.
    if (!reference_active_) {
        out.assign(x.begin(), x.end());
    } else {
        out.reserve(n + kBlock);
    }
    for (std::size_t i = 0; i < n; ++i) {
        capture_[capture_size_++] = x[i];
        if (!reference_active_) capture_emitted_ += 1;
        if (capture_size_ < kBlock) continue;

        // When the reference runs out, the unsent part of this block and the rest of x go out raw.
        // While inactive, out already holds x.
        if (reference_.size() < kBlock) {
            if (reference_active_) {
                reference_underruns_ = sat_add(reference_underruns_, 1);
                append_pending(out);
                out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(i + 1), x.end());
            }
            restart();
            return out;
        }
        const std::array<float, kBlock> block = capture_;
        // If 100 samples of this block went out before the reference turned active, e is 100 and
        // output resumes at index 100.
        const std::size_t e = static_cast<std::size_t>(std::min<std::uint64_t>(capture_emitted_, kBlock));
        capture_emitted_ = 0;
        capture_size_ = 0;
        // The first block after a restart feeds one reference block, later ones up to two, so the
        // engine can hold reference ahead of the capture.
        feed_engine(primed_ ? std::min<std::size_t>(reference_.size(), 2 * kBlock) : kBlock);
        reference_.drop_front(kBlock);
        reference_fed_ = sat_sub(reference_fed_, kBlock);

        engine_out_.clear();
        const auto ran = engine_->process(block, engine_out_);
        // A failed, short or non-finite result is not used; raw capture stands in for this block
        // and the rest of the call.
        if (!ran || engine_out_.size() != kBlock ||
            !std::all_of(engine_out_.begin(), engine_out_.end(), [](float v) { return std::isfinite(v); })) {
            engine_errors_ = sat_add(engine_errors_, 1);
            if (reference_active_) {
                out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(e), block.end());
                out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(i + 1), x.end());
            }
            restart();
            return out;
        }
        primed_ = true;
        if (reference_active_)
            out.insert(out.end(), engine_out_.begin() + static_cast<std::ptrdiff_t>(e), engine_out_.end());
    }
    return out;
}

void EchoCanceller::capture_discontinuity(std::uint64_t position) {
    if (started_ && !finished_) engine_->note_discontinuity(position);
}

// Drains the partial block once. Later calls return nothing, and process_capture then passes its
// input through.
std::vector<float> EchoCanceller::finish() {
    if (finished_) return {};
    finished_ = true;
    std::vector<float> out;
    if (bypass_) {
        append_pending(out);
        restart();
        return out;
    }
    const std::size_t b = capture_size_;
    if (b == 0 || b == capture_emitted_) {
        capture_size_ = 0;
        capture_emitted_ = 0;
        return {};
    }
    if (!reference_active_ || reference_.size() < b) {
        append_pending(out);
        capture_size_ = 0;
        capture_emitted_ = 0;
        return out;
    }
    // The partial block is padded with zeros to kBlock, and a short reference likewise, but just
    // the b real samples are checked and returned, less the e already sent: b = 100 and e = 40
    // give 60.
    std::array<float, kBlock> block{};
    std::copy(capture_.begin(), capture_.begin() + static_cast<std::ptrdiff_t>(b), block.begin());
    const std::size_t e = static_cast<std::size_t>(capture_emitted_);
    capture_emitted_ = 0;
    capture_size_ = 0;
    const std::size_t available = std::min<std::size_t>(reference_.size(), 2 * kBlock);
    feed_engine(available);
    if (reference_.size() < kBlock) {
        static constexpr std::array<float, kBlock> kZeros{};
        engine_->push_reference(std::span(kZeros.data(), kBlock - available));
    }
    reference_.drop_front(b);
    reference_fed_ = sat_sub(reference_fed_, b);
    engine_out_.clear();
    const auto ran = engine_->process(block, engine_out_);
    const bool clean = ran && engine_out_.size() == kBlock &&
                       std::all_of(engine_out_.begin(), engine_out_.begin() + static_cast<std::ptrdiff_t>(b),
                                   [](float v) { return std::isfinite(v); });
    if (clean) {
        out.assign(engine_out_.begin() + static_cast<std::ptrdiff_t>(e),
                   engine_out_.begin() + static_cast<std::ptrdiff_t>(b));
    } else {
        engine_errors_ = sat_add(engine_errors_, 1);
        out.assign(block.begin() + static_cast<std::ptrdiff_t>(e), block.begin() + static_cast<std::ptrdiff_t>(b));
    }
    return out;
}

AecDiagnostics EchoCanceller::diagnostics() const {
    const auto m = engine_->metrics();
    AecDiagnostics d;
    d.delay_samples = m.delay;
    d.delay_status = std::string(delay_status_name(m.status));
    d.last_reacquire_trigger = std::string(trigger_name(m.trigger));
    d.reacquisitions = sat_add(reacquisitions_carried_, m.reacquisitions);
    d.tracking_moves = sat_add(tracking_moves_carried_, m.tracking_moves);
    d.reference_starved_samples = sat_add(reference_starved_carried_, m.reference_starved);
    d.reference_underruns = reference_underruns_;
    d.reference_overflows = reference_overflows_;
    d.engine_errors = engine_errors_;
    d.erle_db = std::isfinite(m.filter.erle_db) ? m.filter.erle_db : 0.0f;
    d.double_talk = m.filter.double_talk;
    d.double_talk_protection_active = m.filter.protection_active;
    return d;
}

}  // namespace norvalis::audio::aec
