// What acts on a running recording after its start, as the service's face:
// the stop (`RecordingControl`'s); pause and resume, the answers to the
// activity policy's warnings and the policy's tick (`ActivityPolicy`'s);
// and the lid handlers (`LidStops`').

#include <utility>

#include "capture_documents.hpp"
#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app {

using namespace capture_service;

std::expected<void, NorvalisError> CaptureService::validateSession(const std::optional<std::string>& expected) const {
    return parts_->recording.validateSession(expected);
}

std::expected<void, NorvalisError> CaptureService::beginStop(std::optional<std::string> expectedSessionID) {
    return parts_->recording.claimStop(expectedSessionID);
}

rt::Async<std::expected<CaptureSnapshot, NorvalisError>> CaptureService::stopClaimedRecording(
    std::optional<std::string> expectedSessionID) {
    auto stopping = parts_->recording.stopClaimed(*this, std::move(expectedSessionID));
    co_return co_await std::move(stopping);
}

rt::Async<std::expected<CaptureSnapshot, NorvalisError>> CaptureService::stopRecording(
    std::optional<std::string> expectedSessionID) {
    auto stopping = parts_->recording.stop(*this, std::move(expectedSessionID));
    co_return co_await std::move(stopping);
}

rt::Async<std::expected<CaptureSnapshot, NorvalisError>> CaptureService::pause(
    std::optional<std::string> expectedSessionID) {
    auto changing = parts_->activityPolicy.changePause(*this, true, std::move(expectedSessionID), "manual");
    co_return co_await std::move(changing);
}

rt::Async<std::expected<CaptureSnapshot, NorvalisError>> CaptureService::resume(
    std::optional<std::string> expectedSessionID) {
    auto changing = parts_->activityPolicy.changePause(*this, false, std::move(expectedSessionID), {});
    co_return co_await std::move(changing);
}

rt::Async<CaptureSnapshot> CaptureService::dismissActivityWarning() {
    parts_->activityPolicy.dismissWarning();
    co_return makeSnapshot();
}

std::expected<CaptureSnapshot, NorvalisError> CaptureService::continueRecording(
    std::optional<std::string> expectedSessionID) {
    return parts_->activityPolicy.continueRecording(*this, expectedSessionID);
}

void CaptureService::setLidHandlers(StopHandler stopHandler, ActivityUpdatePublisher publisher) {
    parts_->lid.setHandlers(std::move(stopHandler), std::move(publisher));
}

rt::Async<std::optional<CaptureService::RecordingActivityUpdate>> CaptureService::runActivityTick(
    StopHandler stopHandler) {
    auto ticking = parts_->activityPolicy.tick(*this, std::move(stopHandler));
    co_return co_await std::move(ticking);
}

}  // namespace norvalis::app
