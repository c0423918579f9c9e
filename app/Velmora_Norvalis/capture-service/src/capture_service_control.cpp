// The capture service's control operations: the wait for a transition and
// the idle update hand-off.

#include "norvalis/app/capture_service/capture_service.hpp"

#include "capture_service_parts.hpp"

namespace norvalis::app {
namespace {

rt::Async<void> deliverUpdateDeferredReport(std::function<void()> reporter) {
    reporter();
    co_return;
}

}  // namespace

rt::Async<bool> CaptureService::waitForTransition() { return parts_->transitions.wait(); }

rt::Async<std::optional<CaptureSnapshot>> CaptureService::claimIdleUpdateHandoff() {
    const bool recoverySettled = parts_->recovery.startup().isReady() || canRetryStartupRecovery();
    if (!recoverySettled || parts_->state.permissionRequestsInFlight != 0 || parts_->state.status != RecordingNativeStatus::idle ||
        parts_->state.engine || parts_->state.activeRecordingID || parts_->state.shutdownRequested || parts_->state.updateHandoffClaimed) {
        co_return std::nullopt;
    }
    if (parts_->state.runtime) {
        // A core that cannot say is treated as holding audio in memory.
        const auto answer = parts_->state.runtime->request(R"({"operation":"can_release_volatile_recordings"})");
        std::optional<JSON> parsed;
        if (answer) {
            if (auto document = parseJSON(*answer)) parsed = std::move(*document);
        }
        const bool canRelease = parsed && parsed->is_object() && parsed->contains("canRelease") &&
                                (*parsed)["canRelease"].is_boolean() && (*parsed)["canRelease"].get<bool>();
        if (!canRelease) {
            if (collaborators_.updateDeferredReporter) {
                rt::spawnDetached(collaborators_.blockingPool,
                                  deliverUpdateDeferredReport(collaborators_.updateDeferredReporter));
            }
            co_return std::nullopt;
        }
    }
    parts_->state.updateHandoffClaimed = true;
    parts_->state.shutdownRequested = true;
    parts_->uploads.project(parts_->state.runtime);
    co_return makeSnapshot();
}

rt::Async<void> CaptureService::refreshUploadStatus() {
    if (parts_->state.updateHandoffClaimed) {
        parts_->state.updateHandoffClaimed = false;
        parts_->state.shutdownRequested = false;
    }
    parts_->uploads.project(parts_->state.runtime);
    co_return;
}

}  // namespace norvalis::app
