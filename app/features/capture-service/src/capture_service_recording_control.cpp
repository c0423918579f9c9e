// The faces onto what acts on a running recording after its start: the stop
// (`RecordingControl`'s); pause and resume, the answers to the activity
// policy's warnings and the policy's tick (`ActivityPolicy`'s); the lid
// handlers (`LidStops`'); and the exit reminder shown (`RecordingActivity`'s).

#include <cassert>
#include <utility>

#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_activity_controls.hpp"
#include "norvalis/app/capture_service/capture_recording_controls.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

// Only a check: it claims nothing, so a later `beginStop` must still look at its own answer. The
// actor assertion here and in the other methods vanishes in builds with `NDEBUG`; callers have to
// be on the actor regardless.
std::expected<void, support::NorvalisError> CaptureRecordingControls::validateSession(
    const std::optional<std::string>& expected) const {
    assert(actor_.isCurrent());
    return recording_.validateSession(expected);
}

// The first half of a stop in two steps. It does not suspend, so the caller learns at once whether
// the claim succeeded and can then await `stopClaimedRecording`.
std::expected<void, support::NorvalisError> CaptureRecordingControls::beginStop(
    std::optional<std::string> expectedSessionID) {
    assert(actor_.isCurrent());
    return recording_.claimStop(expectedSessionID);
}

// The second half, for a caller whose `beginStop` succeeded. The session ID is moved into the call
// because the work outlasts this statement.
runtime::Async<CaptureRecordingControls::Outcome> CaptureRecordingControls::stopClaimedRecording(
    std::optional<std::string> expectedSessionID) {
    assert(actor_.isCurrent());
    auto stopping = recording_.stopClaimed(std::move(expectedSessionID));
    co_return co_await std::move(stopping);
}

// The stop in a single call, for callers that did not claim it beforehand with `beginStop`.
runtime::Async<CaptureRecordingControls::Outcome> CaptureRecordingControls::stopRecording(
    std::optional<std::string> expectedSessionID) {
    assert(actor_.isCurrent());
    auto stopping = recording_.stop(std::move(expectedSessionID));
    co_return co_await std::move(stopping);
}

// Pause and resume share `changePause`, told apart by its first argument. A pause from here
// carries the reason "manual"; a resume passes an empty one.
runtime::Async<CaptureRecordingControls::Outcome> CaptureRecordingControls::pause(
    std::optional<std::string> expectedSessionID) {
    assert(actor_.isCurrent());
    auto changing = activityPolicy_.changePause(true, std::move(expectedSessionID), "manual");
    co_return co_await std::move(changing);
}

runtime::Async<CaptureRecordingControls::Outcome> CaptureRecordingControls::resume(
    std::optional<std::string> expectedSessionID) {
    assert(actor_.isCurrent());
    auto changing = activityPolicy_.changePause(false, std::move(expectedSessionID), {});
    co_return co_await std::move(changing);
}

// The snapshot is read after the dismissal, with no suspension between, so it shows the state the
// dismissal left.
runtime::Async<capture_state::CaptureSnapshot> CaptureActivityControls::dismissActivityWarning() {
    assert(actor_.isCurrent());
    activityPolicy_.dismissWarning();
    co_return snapshots_.current();
}

// Hands the policy's error through unchanged, so a caller must check the result before using the
// snapshot.
std::expected<capture_state::CaptureSnapshot, support::NorvalisError> CaptureActivityControls::continueRecording(
    std::optional<std::string> expectedSessionID) {
    assert(actor_.isCurrent());
    return activityPolicy_.continueRecording(expectedSessionID);
}

// Both handlers are replaced by the same call, so a new stop handler is not left paired with an
// earlier publisher.
void CaptureActivityControls::setLidHandlers(CaptureService::StopHandler stopHandler,
                                             CaptureService::ActivityUpdatePublisher publisher) {
    assert(actor_.isCurrent());
    lid_.setHandlers(std::move(stopHandler), std::move(publisher));
}

// The stop handler belongs to this one tick, unlike those given to `setLidHandlers`. An empty
// optional is a valid answer, so callers must test it.
runtime::Async<std::optional<CaptureService::RecordingActivityUpdate>> CaptureActivityControls::runActivityTick(
    CaptureService::StopHandler stopHandler) {
    assert(actor_.isCurrent());
    auto ticking = activityPolicy_.tick(std::move(stopHandler));
    co_return co_await std::move(ticking);
}

// Keeps the episode's ID in the recording activity, where `presentedExitReminderEpisodeID` reads
// it back.
void CaptureActivityControls::markExitReminderPresented(std::string episodeID) {
    assert(actor_.isCurrent());
    activity_.markExitReminderPresented(std::move(episodeID));
}

std::optional<std::string> CaptureActivityControls::presentedExitReminderEpisodeID() const {
    assert(actor_.isCurrent());
    return activity_.presentedExitReminderEpisodeID();
}

}  // namespace norvalis::app::capture_service
