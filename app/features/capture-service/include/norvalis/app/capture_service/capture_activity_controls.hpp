#pragma once

// The running recording's activity: the answers to the core's activity
// policy (its warnings and the automatic stops it decides) and the exit
// reminder those warnings bring up. The face of the capture service's
// `ActivityPolicy`, `RecordingActivity` and `LidStops`, reached through
// `CaptureService::activity`; every member runs on the service's actor.
//
// `dismissActivityWarning` clears the current warning and tells the core;
// `continueRecording` answers a "no-meaningful-audio" or "meeting-ended"
// warning by recording on ("There is no recording to continue", "There is
// no silence warning to continue"). A core that refuses either is logged as
// "capture:activity-policy-failed" and changes nothing else.
//
// The automatic stops: the stop handler is given a recording the service
// has already claimed with `CaptureRecordingControls::beginStop` and answers
// the snapshot after its stop; the publisher is told of what a lid stop
// changed. `setLidHandlers` replaces both; a lid that closes while none is
// set stops the recording on the service's own. `runActivityTick` runs one
// tick of the core's activity policy for the running (or paused) recording;
// nothing without one or without a core. Warnings and their clearing, the
// inactivity countdown and a pause for the duration limit are applied here;
// a stop the policy decides is claimed and handed to `stopHandler` (an
// inactivity or meeting-end stop only while the engine's observation was
// current and still is). The update carries the snapshot afterwards,
// after a stop the stopped session, and whether the tick changed anything
// the snapshot shows of the recording's activity.
//
// The overlay marks the exit reminder of an episode once it has shown it
// (the last one marked is kept).

#include <optional>
#include <string>

#include "norvalis/app/capture_service/capture_service_values.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

class ActivityPolicy;
class LidStops;
class RecordingActivity;
class ServiceActor;
class Snapshots;

class CaptureActivityControls {
public:
    // The components it fronts and the actor its members run on; they live
    // as long as the face.
    CaptureActivityControls(ActivityPolicy& activityPolicy, LidStops& lid, RecordingActivity& activity,
                            const Snapshots& snapshots, const ServiceActor& actor)
        : activityPolicy_(activityPolicy), lid_(lid), activity_(activity), snapshots_(snapshots), actor_(actor) {}
    CaptureActivityControls(const CaptureActivityControls&) = delete;
    CaptureActivityControls& operator=(const CaptureActivityControls&) = delete;

    runtime::Async<capture_state::CaptureSnapshot> dismissActivityWarning();
    std::expected<capture_state::CaptureSnapshot, support::NorvalisError> continueRecording(
        std::optional<std::string> expectedSessionID);
    void setLidHandlers(CaptureStopHandler stopHandler, CaptureActivityUpdatePublisher publisher);
    runtime::Async<std::optional<CaptureRecordingActivityUpdate>> runActivityTick(CaptureStopHandler stopHandler);
    void markExitReminderPresented(std::string episodeID);
    std::optional<std::string> presentedExitReminderEpisodeID() const;

private:
    ActivityPolicy& activityPolicy_;
    LidStops& lid_;
    RecordingActivity& activity_;
    const Snapshots& snapshots_;
    const ServiceActor& actor_;
};

}  // namespace norvalis::app::capture_service
