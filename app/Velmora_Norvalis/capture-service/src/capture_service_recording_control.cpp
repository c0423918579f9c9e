// The faces onto what acts on a running recording after its start: the stop
// (`RecordingControl`'s); pause and resume, the answers to the activity
// policy's warnings and the policy's tick (`ActivityPolicy`'s); the lid
// handlers (`LidStops`'); and the exit reminder shown (`RecordingActivity`'s).

#include <utility>

#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_activity_controls.hpp"
#include "norvalis/app/capture_service/capture_recording_controls.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

std::expected<void, support::NorvalisError> CaptureRecordingControls::validateSession(
    const std::optional<std::string>& expected) const {
    return service_.parts().recording.validateSession(expected);
}

std::expected<void, support::NorvalisError> CaptureRecordingControls::beginStop(std::optional<std::string> expectedSessionID) {
    return service_.parts().recording.claimStop(expectedSessionID);
}

rt::Async<CaptureRecordingControls::Outcome> CaptureRecordingControls::stopClaimedRecording(
    std::optional<std::string> expectedSessionID) {
    auto stopping = service_.parts().recording.stopClaimed(std::move(expectedSessionID));
    co_return co_await std::move(stopping);
}

rt::Async<CaptureRecordingControls::Outcome> CaptureRecordingControls::stopRecording(
    std::optional<std::string> expectedSessionID) {
    auto stopping = service_.parts().recording.stop(std::move(expectedSessionID));
    co_return co_await std::move(stopping);
}

rt::Async<CaptureRecordingControls::Outcome> CaptureRecordingControls::pause(
    std::optional<std::string> expectedSessionID) {
    auto changing = service_.parts().activityPolicy.changePause(true, std::move(expectedSessionID), "manual");
    co_return co_await std::move(changing);
}

rt::Async<CaptureRecordingControls::Outcome> CaptureRecordingControls::resume(
    std::optional<std::string> expectedSessionID) {
    auto changing = service_.parts().activityPolicy.changePause(false, std::move(expectedSessionID), {});
    co_return co_await std::move(changing);
}

rt::Async<capture_state::CaptureSnapshot> CaptureActivityControls::dismissActivityWarning() {
    service_.parts().activityPolicy.dismissWarning();
    co_return service_.makeSnapshot();
}

std::expected<capture_state::CaptureSnapshot, support::NorvalisError> CaptureActivityControls::continueRecording(
    std::optional<std::string> expectedSessionID) {
    return service_.parts().activityPolicy.continueRecording(expectedSessionID);
}

void CaptureActivityControls::setLidHandlers(CaptureService::StopHandler stopHandler,
                                             CaptureService::ActivityUpdatePublisher publisher) {
    service_.parts().lid.setHandlers(std::move(stopHandler), std::move(publisher));
}

rt::Async<std::optional<CaptureService::RecordingActivityUpdate>> CaptureActivityControls::runActivityTick(
    CaptureService::StopHandler stopHandler) {
    auto ticking = service_.parts().activityPolicy.tick(std::move(stopHandler));
    co_return co_await std::move(ticking);
}

void CaptureActivityControls::markExitReminderPresented(std::string episodeID) {
    service_.parts().activity.markExitReminderPresented(std::move(episodeID));
}

std::optional<std::string> CaptureActivityControls::presentedExitReminderEpisodeID() const {
    return service_.parts().activity.presentedExitReminderEpisodeID();
}

}  // namespace norvalis::app::capture_service
