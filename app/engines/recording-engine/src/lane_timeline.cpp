#include "lane_timeline.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace norvalis::app::recording_engine::capture {

void LaneTimeline::reset() {
    originNs_.reset();
    usualLagNs_.reset();
    lastArrivalNs_.reset();
    earlierArrivalNs_.reset();
    lastSamples_ = 0;
    resumed_ = false;
    forgetLateness();
}

std::int64_t LaneTimeline::nanoseconds(std::int64_t count) const {
    return static_cast<std::int64_t>(static_cast<__int128>(count) * 1'000'000'000 / limits_.sampleRate);
}

std::int64_t LaneTimeline::samples(std::int64_t ns) const {
    return static_cast<std::int64_t>(
        std::llround(static_cast<double>(ns) * static_cast<double>(limits_.sampleRate) / 1e9));
}

LaneTimeline::Placement LaneTimeline::place(const Chunk& chunk) {
    assert(chunk.samples >= 0 && limits_.sampleRate > 0);
    // Delivered again after delivering nothing for a while; or at the
    // capture's pace: soon after the chunk before, and not sooner after the
    // one before that than half of what the two last lasts (a source may
    // hand over two chunks at once now and then).
    const bool again = lastArrivalNs_ && chunk.arrivalNs - *lastArrivalNs_ >= limits_.lateJumpNs;
    bool paced = false;
    if (earlierArrivalNs_) {
        paced = chunk.arrivalNs - *earlierArrivalNs_ >= nanoseconds(chunk.samples + lastSamples_) / 2;
    } else if (lastArrivalNs_) {
        paced = chunk.arrivalNs - *lastArrivalNs_ >= nanoseconds(chunk.samples) / 2;
    }
    paced = paced && !again;
    if (again) resumed_ = true;
    // The pace is measured from the delivery that ended a silence on.
    earlierArrivalNs_ = again ? std::nullopt : lastArrivalNs_;
    lastArrivalNs_ = chunk.arrivalNs;
    lastSamples_ = chunk.samples;
    if (!originNs_) {
        originNs_ = chunk.hostNs ? *chunk.hostNs - nanoseconds(position_)
                                 : chunk.arrivalNs - nanoseconds(position_ + chunk.samples);
        run_ = chunk.run;
        usualLagNs_ = chunk.arrivalNs - *originNs_ - nanoseconds(position_ + chunk.samples);
        return {};
    }

    if (chunk.run != run_) {
        run_ = chunk.run;
        forgetLateness();
        if (chunk.hostNs) {
            // The new run stands where its host time says; how late its
            // chunks arrive is measured against its own from here on.
            Placement placement;
            const std::int64_t behindNs = *chunk.hostNs - *originNs_ - nanoseconds(position_);
            if (behindNs > limits_.newRunJumpNs) placement = {samples(behindNs), Gap::newRun};
            usualLagNs_ =
                chunk.arrivalNs - *originNs_ - nanoseconds(position_ + placement.silenceSamples + chunk.samples);
            resumed_ = false;
            return placement;
        }
    }

    const std::int64_t lagNs = chunk.arrivalNs - *originNs_ - nanoseconds(position_ + chunk.samples);
    if (!usualLagNs_ || lagNs < *usualLagNs_) usualLagNs_ = lagNs;
    const std::int64_t excessNs = lagNs - *usualLagNs_;
    if (excessNs <= limits_.lateJumpNs) {
        resumed_ = false;
        forgetLateness();
        return {};
    }
    if (!resumed_) return {};
    lowestExcessNs_ = lowestExcessNs_ ? std::min(*lowestExcessNs_, excessNs) : excessNs;
    if (!paced) {
        pacedSamples_ = 0;
        pacedChunks_ = 0;
        return {};
    }
    pacedSamples_ += chunk.samples;
    pacedChunks_ += 1;
    if (pacedSamples_ <= limits_.confirmSamples || pacedChunks_ < limits_.confirmChunks) return {};
    const Placement placement{samples(*lowestExcessNs_), Gap::lateDelivery};
    resumed_ = false;
    forgetLateness();
    return placement;
}

}  // namespace norvalis::app::recording_engine::capture
