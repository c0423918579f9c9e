#pragma once

// What the running recording's activity shows: the bytes of mixed audio and
// the levels its activity meter measured, the stretches of active capture
// (a pause ends one, a resume begins the next), and what the core's activity
// policy last said: the warning, the inactivity countdown and the pause
// reason. The levels go back to 0 and the audible instants to none at every
// start; nothing here measures the microphone alone, so its level and the
// audible instants change only through that reset. The service decides which
// recording a reading belongs to. Used on the actor only.

#include <cstdint>
#include <optional>
#include <string>

#include "norvalis/app/capture_state/capture_state.hpp"

namespace norvalis::app::capture_service {

struct ActivityLevels {
    double activity = 0;
    double microphone = 0;
    double systemAudio = 0;
    std::optional<std::uint64_t> lastAudibleMicrophoneAtUptimeNanoseconds;
    std::optional<std::uint64_t> lastAudibleSystemAudioAtUptimeNanoseconds;
    friend bool operator==(const ActivityLevels&, const ActivityLevels&) = default;
};

class RecordingActivity {
public:
    // A new recording: no bytes, levels reset.
    void beginRecording();
    void resetLevels() { levels_ = {}; }
    // One meter reading: the byte count becomes the mixed bytes, the chunk
    // level the activity level and the system-audio level the system-audio
    // level (each level only when given), levels held within 0...1.
    void applyReading(std::int64_t submittedAudioBytes, std::optional<double> activityLevel,
                      std::optional<double> systemAudioLevel);

    // Active capture, in uptime nanoseconds: a stretch begins at the first
    // audio and at every resume, and ends at every pause.
    void beginActiveStretch(std::uint64_t nowNanoseconds, bool first);
    void endActiveStretch(std::uint64_t nowNanoseconds);
    std::uint64_t activeCaptureNanoseconds(std::uint64_t nowNanoseconds) const;

    void pausedFor(std::string reason) { pauseReason_ = std::move(reason); }
    void resumed() { pauseReason_.reset(); }
    void setWarning(std::optional<std::string> warning) { warning_ = std::move(warning); }
    void setInactivityRemainingSeconds(std::optional<std::int64_t> seconds) { inactivityRemainingSeconds_ = seconds; }
    // Back to nothing at the end of a recording (the bytes and levels stay
    // for the snapshot until the next start).
    void endRecording();

    std::int64_t mixedBytes() const { return mixedBytes_; }
    const ActivityLevels& levels() const { return levels_; }
    const std::optional<std::string>& pauseReason() const { return pauseReason_; }
    const std::optional<std::string>& warning() const { return warning_; }
    std::optional<std::int64_t> inactivityRemainingSeconds() const { return inactivityRemainingSeconds_; }

    void fill(capture_state::CaptureSnapshot& snapshot) const;

    // The exit reminder the overlay last showed, by episode; a recording's
    // start and end leave it alone.
    void markExitReminderPresented(std::string episodeID) { presentedExitReminderEpisodeID_ = std::move(episodeID); }
    const std::optional<std::string>& presentedExitReminderEpisodeID() const { return presentedExitReminderEpisodeID_; }

private:
    std::int64_t mixedBytes_ = 0;
    ActivityLevels levels_;
    std::optional<std::uint64_t> activeSince_;
    std::uint64_t activeBeforePause_ = 0;
    std::optional<std::string> pauseReason_;
    std::optional<std::string> warning_;
    std::optional<std::int64_t> inactivityRemainingSeconds_;
    std::optional<std::string> presentedExitReminderEpisodeID_;
};

}  // namespace norvalis::app::capture_service
