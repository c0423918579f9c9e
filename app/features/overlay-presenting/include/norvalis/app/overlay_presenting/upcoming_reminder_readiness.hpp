#pragma once

// Whether an upcoming-meeting reminder can offer to record now, and what
// stands in the way when it cannot.
//
// `fromCaptureSnapshot` reads one published capture snapshot, first matching
// row:
//    1  a required update (app, Vexil or plug-in)  updateRequired when idle, else busy
//    2  the client policy blocks starts            unavailable
//    3  admission fenced (the service is closing)  unavailable, recorderClosing
//    4  start-up recovery still running            recovering
//    5  recovery gate blocked or unknown           recoveryBlocked (startupBlocked)
//    6  capture not idle                           busy
//    7  a capture plan and ready to record         ready
//    8  microphone unsupported                     unavailable, microphoneUnavailable
//    9  microphone denied or not determined        microphoneSetupNeeded
//   10  system audio unsupported                   unavailable, systemAudioUnavailable
//   11  system audio denied or not determined      systemAudioSetupNeeded
//   12  system audio needs validation on start     systemAudioCheckOnStart
//   13  ready to record                            ready
//   14  otherwise                                  unavailable
// The fenced row comes before recovery and permissions on purpose: a closing
// service will admit nothing whatever else the snapshot says. On Linux the
// microphone permission is never "not determined"; row 9 covers it anyway.
//
// The constructor normalizes: a reason survives only with `unavailable`,
// `recoveryBlocked` always carries `startupBlocked`, and the companion
// update survives only with `updateRequired` (else `none`). So two
// readiness values compare equal exactly when they render alike.
//
// Status lines are localized texts; `updateRequired` reads the required-update
// table ("required" when the companion update is required, else "help") in
// the user's first preferred language, "en" when there is none.
//
// Pure values and functions; main thread by convention, safe anywhere.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"

namespace norvalis::app::overlay_presenting {

using norvalis::app::support::rawValue;

enum class SharedRecordingUnavailableReason {
    recorderClosing,
    startupBlocked,
    microphoneUnavailable,
    systemAudioUnavailable
};

// "recorder-closing", "startup-blocked", "microphone-unavailable", "system-audio-unavailable".
std::string_view rawValue(SharedRecordingUnavailableReason reason);
std::optional<SharedRecordingUnavailableReason> sharedRecordingUnavailableReason(std::string_view text);
const std::array<SharedRecordingUnavailableReason, 4>& allSharedRecordingUnavailableReasons();

struct UpcomingAutoRecordNotificationReadiness {
    enum class Status {
        checking,
        ready,
        nextMeeting,
        systemAudioCheckOnStart,
        recovering,
        recoveryBlocked,
        microphoneSetupNeeded,
        systemAudioSetupNeeded,
        busy,
        unavailable,
        updateRequired
    };

    Status status = Status::checking;
    std::optional<SharedRecordingUnavailableReason> unavailableReason;
    core_bridge::NorvalisRequiredUpdatePolicy::Status companionUpdate =
        core_bridge::NorvalisRequiredUpdatePolicy::Status::none;

    UpcomingAutoRecordNotificationReadiness() = default;
    explicit UpcomingAutoRecordNotificationReadiness(
        Status status, std::optional<SharedRecordingUnavailableReason> reason = std::nullopt,
        core_bridge::NorvalisRequiredUpdatePolicy::Status companionUpdate =
            core_bridge::NorvalisRequiredUpdatePolicy::Status::none);

    // The reminder presenter's starting value.
    static UpcomingAutoRecordNotificationReadiness checking();
    static UpcomingAutoRecordNotificationReadiness fromCaptureSnapshot(const capture_state::CaptureSnapshot& snapshot);

    // In the language of `preferredLanguageIdentifier()`.
    static std::string statusText(const UpcomingAutoRecordNotificationReadiness& readiness);
    static std::string statusText(const UpcomingAutoRecordNotificationReadiness& readiness,
                                  std::string_view updateLanguage);

    friend bool operator==(const UpcomingAutoRecordNotificationReadiness&,
                           const UpcomingAutoRecordNotificationReadiness&) = default;
};

// The case name ("checking", "systemAudioCheckOnStart", ...); reading is exact,
// letter case included.
std::string_view rawValue(UpcomingAutoRecordNotificationReadiness::Status status);
std::optional<UpcomingAutoRecordNotificationReadiness::Status> upcomingReadinessStatus(std::string_view text);

// ready, systemAudioCheckOnStart, nextMeeting.
bool allowsRecordNow(UpcomingAutoRecordNotificationReadiness::Status status);
// allowsRecordNow, or a permission setup the record button leads to.
bool offersRecordButton(UpcomingAutoRecordNotificationReadiness::Status status);

}  // namespace norvalis::app::overlay_presenting
