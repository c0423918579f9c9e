#pragma once

// The state of one recording that the capture service's start, stop and
// activity paths share, grouped by topic: what the recording was started
// for and where its consent start stands. Plain values: the service's members decide every change, on its actor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/capture_service/capture_service_values.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::capture_service {

// What the running recording was started for and when.
struct RecordingIdentity {
    std::optional<std::string> meetingID;
    std::optional<std::string> meetingTitle;
    std::optional<std::string> meetingURL;
    std::optional<std::chrono::system_clock::time_point> calendarEndDate;
    std::optional<std::string> calendarReminderOccurrenceID;
    std::optional<std::string> startedAt;
    // The stop's instant, fixed by the first stop after a start.
    std::optional<std::int64_t> pendingStopOccurredAtMs;
};

// The consent start: at most one pending, the core's countdown, whether
// capture was committed, the attempt and session the last consented
// recording began under, and the attempt the user cancelled.
struct ConsentAttempts {
    struct Pending {
        std::uint64_t id = 0;
        capture_state::CaptureStartContext context;
        bool allowsPartialAudioSources = true;
        std::optional<runtime::Task<CaptureConsentResult<capture_state::CaptureSnapshot>>> task;
    };
    struct Recording {
        std::uint64_t attemptID = 0;
        std::string sessionID;
    };
    std::optional<Pending> pending;
    std::optional<core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot> countdown;
    bool captureCommitted = false;
    std::optional<Recording> lastRecording;
    std::optional<std::uint64_t> userCancelledAttemptID;
};

}  // namespace norvalis::app::capture_service
