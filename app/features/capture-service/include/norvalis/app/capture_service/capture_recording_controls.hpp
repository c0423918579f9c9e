#pragma once

// The running recording's stop, pause and resume: the face of the capture
// service's `RecordingControl` (the stop) and `ActivityPolicy` (pause and
// resume). Reached through `CaptureService::recording`; every member runs on
// the service's actor.
//
// The stop: the observers and the lid end, the engine stops, the core's
// "stop" and durability are asked, and the receipt (under the core's public
// identifier) becomes the last recording. A core that refuses the stop
// leaves "finalization-failed" with
// "capture.stop.could_not_finalize_local_recording" and fails with
// persistenceFailed "Could not finalize local recording". It runs from any
// active status (a claimed one too) unless a stop is already finalizing;
// "There is no active recording" otherwise.
//
// `beginStop` claims the active recording for a stop (status stopping,
// message "capture.stop.finalizing_recording") when no shutdown began and it
// is recording, pausing, paused or resuming; it fails "Recording stop
// cancelled" while shutting down and "There is no active recording"
// otherwise. `stopClaimedRecording` finalizes only a recording so claimed,
// with a core attached ("There is no claimed recording to stop" else). Both
// check the expected session first, as `validateSession`: it passes without
// an expected session; otherwise only for the current session in a valid
// form ("Recording session changed" else).
//
// `pause` pauses a recording with the reason "manual" ("There is no
// recording to pause" unless recording); `resume` resumes a paused one
// ("There is no paused recording to resume"; "Recording resume cancelled"
// while shutting down or cancelled; and no resume once the mixed audio
// reached what one recording may upload). An engine that cannot pause or
// resume leaves the recording as it was, with the failure's message.

#include <expected>
#include <optional>
#include <string>

#include "norvalis/app/capture_service/capture_service_values.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

class ActivityPolicy;
class RecordingControl;
class ServiceActor;

class CaptureRecordingControls {
public:
    // The components it fronts and the actor its members run on; they live
    // as long as the face.
    CaptureRecordingControls(RecordingControl& recording, ActivityPolicy& activityPolicy, const ServiceActor& actor)
        : recording_(recording), activityPolicy_(activityPolicy), actor_(actor) {}
    CaptureRecordingControls(const CaptureRecordingControls&) = delete;
    CaptureRecordingControls& operator=(const CaptureRecordingControls&) = delete;

    using Outcome = std::expected<capture_state::CaptureSnapshot, support::NorvalisError>;
    std::expected<void, support::NorvalisError> validateSession(const std::optional<std::string>& expected) const;
    std::expected<void, support::NorvalisError> beginStop(std::optional<std::string> expectedSessionID);
    runtime::Async<Outcome> stopClaimedRecording(std::optional<std::string> expectedSessionID);
    runtime::Async<Outcome> stopRecording(std::optional<std::string> expectedSessionID);
    runtime::Async<Outcome> pause(std::optional<std::string> expectedSessionID);
    runtime::Async<Outcome> resume(std::optional<std::string> expectedSessionID);

private:
    RecordingControl& recording_;
    ActivityPolicy& activityPolicy_;
    const ServiceActor& actor_;
};

}  // namespace norvalis::app::capture_service
