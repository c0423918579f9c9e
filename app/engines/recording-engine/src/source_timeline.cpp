/*
 * Collects the first host time of each lane and holds early system audio until the engine can
 * compare the two. The engine asks canHold(), then calls hold(), arms a timer when told to, and
 * finally takes the chunks back with release().
 */
#include "source_timeline.hpp"

#include <algorithm>
#include <utility>

namespace norvalis::app::recording_engine::capture {

namespace {

constexpr std::size_t maximumHeldTimelineBytes = 16384;

}  // namespace

void SourceTimeline::reset(bool bothLanesCaptured) {
    microphoneStart_.reset();
    systemAudioStart_.reset();
    held_.clear();
    heldBytes_ = 0;
    if (timer_) timer_->cancel();
    timer_.reset();
    status_ = bothLanesCaptured ? "pending" : "unavailable";
}

// A host time of 0 is ignored, so the first nonzero one is kept.
void SourceTimeline::noteMicrophoneStart(std::uint64_t hostTime) {
    if (hostTime != 0 && !microphoneStart_) microphoneStart_ = hostTime;
}

void SourceTimeline::noteSystemAudioStart(std::uint64_t hostTime) {
    if (!systemAudioStart_) systemAudioStart_ = hostTime;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> SourceTimeline::startsToAlign() const {
    if (!pending() || !microphoneStart_ || !systemAudioStart_) return std::nullopt;
    return std::make_pair(*microphoneStart_, *systemAudioStart_);
}

// The limit is inclusive: with 16000 bytes held, 384 more fit and 385 do not. hold() does not
// check it, so ask here first.
bool SourceTimeline::canHold(std::size_t bytes) const { return heldBytes_ + bytes <= maximumHeldTimelineBytes; }

bool SourceTimeline::hold(HeldSystemChunk chunk) {
    heldBytes_ += chunk.data.size();
    held_.push_back(std::move(chunk));
    return !timer_.has_value();
}

std::vector<HeldSystemChunk> SourceTimeline::release() {
    // Only a pending timeline is given up; an "aligned" status survives the release.
    if (pending()) status_ = "unavailable";
    if (timer_) timer_->cancel();
    timer_.reset();
    return std::exchange(held_, {});
}

}  // namespace norvalis::app::recording_engine::capture
