/*
 * Keeps the running figures of a recording and copies part of them into the snapshot. Active time
 * is the sum of the closed stretches plus the open one, if any, so it can be asked for during
 * capture and during a pause alike.
 */
#include "capture_activity.hpp"

#include <algorithm>

namespace norvalis::app::capture_service {

void RecordingActivity::beginRecording() {
    mixedBytes_ = 0;
    levels_ = {};
}

void RecordingActivity::applyReading(std::int64_t submittedAudioBytes, std::optional<double> activityLevel,
                                     std::optional<double> systemAudioLevel) {
    mixedBytes_ = std::max<std::int64_t>(submittedAudioBytes, 0);
    if (activityLevel) levels_.activity = std::clamp(*activityLevel, 0.0, 1.0);
    if (systemAudioLevel) levels_.systemAudio = std::clamp(*systemAudioLevel, 0.0, 1.0);
}

void RecordingActivity::beginActiveStretch(std::uint64_t nowNanoseconds, bool first) {
    if (first) activeBeforePause_ = 0;
    activeSince_ = nowNanoseconds;
}

void RecordingActivity::endActiveStretch(std::uint64_t nowNanoseconds) {
    if (!activeSince_) return;
    // Started at 100, paused at 400 and resumed at 900, the total is 300 here and 400 when asked
    // at 1000. Ending twice adds nothing, since the first end clears the start.
    activeBeforePause_ += nowNanoseconds - *activeSince_;
    activeSince_.reset();
}

std::uint64_t RecordingActivity::activeCaptureNanoseconds(std::uint64_t nowNanoseconds) const {
    std::uint64_t active = activeBeforePause_;
    if (activeSince_) active += nowNanoseconds - *activeSince_;
    return active;
}

void RecordingActivity::endRecording() {
    activeSince_.reset();
    activeBeforePause_ = 0;
    pauseReason_.reset();
    warning_.reset();
    inactivityRemainingSeconds_.reset();
}

void RecordingActivity::fill(capture_state::CaptureSnapshot& snapshot) const {
    snapshot.mixedBytes = mixedBytes_;
    snapshot.pauseReason = pauseReason_;
    snapshot.activityWarning = warning_;
    snapshot.inactivityRemainingSeconds = inactivityRemainingSeconds_;
}

}  // namespace norvalis::app::capture_service
