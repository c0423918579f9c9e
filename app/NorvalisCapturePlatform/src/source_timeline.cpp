/*
 * Lines up the two capture lanes by the host time at which each started, and keeps system audio
 * chunks while that is undecided. A reset with both lanes captured makes the timeline pending;
 * align settles it once both start times are known. Release hands the held chunks back in arrival
 * order and turns a still pending timeline unavailable.
 */
#include "source_timeline.hpp"

#include <algorithm>
#include <utility>

namespace norvalis::app::capture {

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

void SourceTimeline::noteMicrophoneStart(std::uint64_t hostTime) {
    if (hostTime != 0 && !microphoneStart_) microphoneStart_ = hostTime;
}

void SourceTimeline::noteSystemAudioStart(std::uint64_t hostTime) {
    if (!systemAudioStart_) systemAudioStart_ = hostTime;
}

std::optional<SourceTimeline::Alignment> SourceTimeline::align(std::int64_t sampleRate,
                                                               std::optional<HostTimebase> timebase) {
    if (!pending() || !microphoneStart_ || !systemAudioStart_) return std::nullopt;
    const auto offset =
        DefaultRecordingEngine::hostTimeOffsetSamples(*microphoneStart_, *systemAudioStart_, sampleRate, timebase);
    // The status stays pending here, so align can be called again until release ends the wait.
    if (!offset || *offset > maximumAlignmentSamples) return std::nullopt;
    status_ = "aligned";
    return Alignment{*offset, *microphoneStart_ < *systemAudioStart_, *systemAudioStart_ < *microphoneStart_};
}

bool SourceTimeline::canHold(std::size_t bytes) const { return heldBytes_ + bytes <= maximumHeldTimelineBytes; }

// The byte limit is not checked here, so canHold has to be asked first. True means no timer is set
// yet.
bool SourceTimeline::hold(HeldSystemChunk chunk) {
    heldBytes_ += chunk.data.size();
    held_.push_back(std::move(chunk));
    return !timer_.has_value();
}

std::vector<HeldSystemChunk> SourceTimeline::release() {
    if (pending()) status_ = "unavailable";
    if (timer_) timer_->cancel();
    timer_.reset();
    return std::exchange(held_, {});
}

}  // namespace norvalis::app::capture
