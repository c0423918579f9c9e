#pragma once

// The running recording's side of the core's activity policy: the meter's
// readings taken for the current recording, pause and resume, the requests
// that change no state (a dismissed warning, a continued recording), and
// the policy's tick, whose decisions are applied here: warnings and their
// clearing, the inactivity countdown, a pause for the duration limit, and a
// stop (claimed with `RecordingStops::claimStop` and handed to the stop
// handler; an inactivity or meeting-end stop only while the engine's
// observation was current and still is). A refused tick of a recording
// whose audio the core no longer takes shows the "capture-unhealthy"
// warning and stops the recording with what the core kept, announced as no
// completion; any other refusal is logged once until a tick passes. The
// session check and the stop are `RecordingStops`', the snapshot is read
// from `Snapshots`; the meter's readings come as the stop's event, which
// the policy registers for when it is built. Every member runs on the
// service's actor.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture_activity.hpp"
#include "capture_recording_state.hpp"
#include "capture_recording_stops.hpp"
#include "capture_service_state.hpp"
#include "capture_snapshots.hpp"
#include "norvalis/app/capture_service/capture_service_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "transition_waiters.hpp"

namespace norvalis::app::capture_service {

class ActivityPolicy {
public:
    ActivityPolicy(const CaptureServiceCollaborators& collaborators, ServiceState& state, RecordingActivity& activity,
                   const RecordingIdentity& identity, TransitionWaiters& transitions, const Snapshots& snapshots,
                   RecordingStops& stops, boost::asio::any_io_executor actor);

    // Whether a tick has a recording to ask the core about.
    bool tickApplies() const;
    // A meter reading counts only for the current session and lifecycle
    // generation while a recording is active.
    void applyReading(CaptureActivityReading reading, const std::string& sessionID, std::uint64_t generation);
    // The core's answer to an activity request that changes no state: false
    // (and logged) when it refused.
    bool tell(std::string_view operation);
    // Clears the current warning once the core took its dismissal.
    void dismissWarning();
    // Records on past a "no-meaningful-audio" or "meeting-ended" warning
    // ("There is no recording to continue", "There is no silence warning to
    // continue"); a refusal by the core changes nothing else.
    std::expected<capture_state::CaptureSnapshot, support::NorvalisError> continueRecording(
        const std::optional<std::string>& expected);

    // Pause ("There is no recording to pause" unless recording) or resume
    // ("There is no paused recording to resume"; "Recording resume
    // cancelled" while shutting down or cancelled; none once the mixed
    // audio reached what one recording may upload). An engine that cannot
    // leaves the recording as it was, with the failure's message.
    runtime::Async<std::expected<capture_state::CaptureSnapshot, support::NorvalisError>> changePause(
        bool pausing, std::optional<std::string> expected, std::string reason);
    runtime::Async<std::optional<CaptureRecordingActivityUpdate>> tick(CaptureStopHandler stopHandler);

private:
    const CaptureServiceCollaborators& collaborators_;
    ServiceState& state_;
    RecordingActivity& activity_;
    const RecordingIdentity& identity_;
    TransitionWaiters& transitions_;
    const Snapshots& snapshots_;
    RecordingStops& stops_;
    boost::asio::any_io_executor actor_;
    // The recording and generation whose tick the core last refused.
    using RefusedTick = std::pair<std::string, std::uint64_t>;
    std::optional<RefusedTick> refusedTick_;
};

}  // namespace norvalis::app::capture_service
